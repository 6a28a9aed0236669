#include "gui/wizard_support.h"

#include <algorithm>
#include <vector>

#include <wx/button.h>
#include <wx/wizard.h>

#include "client_utilities/process_remote_command.h"
#include "utilities/Utils.h"

#define PV_WIZARD_CLOSE_DELAY_MS 2000

// The pending timers; touched only on the GUI thread.
static std::vector<CloseTimer*> f_pending;

CloseTimer::CloseTimer(wxWindow* w) : win(w)
{
    f_pending.push_back(this);
}

CloseTimer::~CloseTimer()
{
    f_pending.erase(std::remove(f_pending.begin(), f_pending.end(), this), f_pending.end());
}

void CloseTimer::Notify()
{
    // As the Cancel button: a dialog's close emulates it.
    if (win)
        win->Close();
    delete this;
}

void CloseTimer::ReleaseFor(wxWindow* w)
{
    const std::vector<CloseTimer*> pending = f_pending;
    for (CloseTimer* timer : pending)
    {
        if (timer->win == w)
        {
            timer->Stop();
            delete timer;
        }
    }
}

wxString pvSetAppSettingsLine(const pvHashMap& values, std::initializer_list<const char*> keys)
{
    wxString line = "set_app_settings";
    for (const char* key : keys)
    {
        if (values.is_valid_key(key))
            line += wxString(" ") + key + "=" + pvQuoteShellValue(values.get(key));
    }
    return line;
}

bool pvRunOnePageWizard(wxWizard* wizard)
{
    wxWizardPage* page = nullptr;
    for (wxWindow* child : wizard->GetChildren())
    {
        page = wxDynamicCast(child, wxWizardPage);
        if (page)
            break;
    }
    if (!page)
        return false;
    const bool finished = wizard->RunWizard(page);
    // A close still pending must not reach a wizard that has ended.
    CloseTimer::ReleaseFor(wizard);
    return finished;
}

void pvEnableWizardForward(wxWizard* wizard, bool enable)
{
    wxWindow* forward = wizard->FindWindow(wxID_FORWARD);
    if (forward)
        forward->Enable(enable);
}

void pvShowApplyButton(wxWizard* wizard)
{
    wxWindow* forward = wizard->FindWindow(wxID_FORWARD);
    if (forward)
        forward->SetLabel(_("Apply"));
    wxWindow* back = wizard->FindWindow(wxID_BACKWARD);
    if (back)
        back->Hide();
    wizard->Layout();
}

void pvApplyWizardSettings(wxWizard* wizard, const wxString& command,
                           const std::function<void(const wxString&)>& status)
{
    status(_("Contacting service..."));
    pvHashMap reply;
    if (pvProcessRemoteCommand::ExecuteRemoteCommand(command, reply) != pvOK)
    {
        status(_("Failed to connect to service."));
        return;
    }
    if (reply.get("retval") != "0")
    {
        status(reply.get("pvSTDOUT"));
        return;
    }
    status(_("Contacting service... done."));
    CloseTimer* timer = new CloseTimer(wizard);
    timer->StartOnce(PV_WIZARD_CLOSE_DELAY_MS);
}
