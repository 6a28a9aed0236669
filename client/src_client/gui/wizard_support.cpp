#include "gui/wizard_support.h"

#include <algorithm>
#include <set>
#include <vector>

#include <wx/button.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/wizard.h>

#include "client_utilities/process_remote_command.h"
#include "gui/downloader_client.h"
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

wxString pvSetAppSettingsLine(const pvHashMap& values, const std::vector<const char*>& keys)
{
    wxString line = "set_app_settings";
    for (const char* key : keys)
    {
        if (values.is_valid_key(key))
            line += wxString(" ") + key + "=" + pvQuoteShellValue(values.get(key));
    }
    return line;
}

namespace
{
// The wizards whose settings have not come yet; GUI thread only.
std::set<const wxWizard*> f_reading;
// The wizards whose Apply waits for its outcome; GUI thread only.
std::set<const wxWizard*> f_applying;
// The wizards whose Apply reads the service's settings before it sends; GUI thread only.
std::set<const wxWizard*> f_checking;

// Tells the operator in the main window (status bar and log): the wizard is gone by then.
void f_TellInMainWindow(wxWizard* wizard, const wxString& text)
{
    wxLogMessage("%s", text);
    if (auto* main = dynamic_cast<DownloaderClient*>(wizard->GetParent()))
        main->SetStatusText(text, PV_APPLY_CANCELLED_SHOWN_SECONDS);
}

// The wizard ends (Cancel, its close box) while its Apply waits: an Apply not sent yet is taken
// back; one already sent cannot be, and its outcome goes to the log.
void f_EndApply(wxWizard* wizard)
{
    // An Apply still reading the settings has sent nothing: it is never sent now.
    if (f_checking.erase(wizard))
    {
        pvTakeBackRemoteCommands(wizard);
        f_TellInMainWindow(wizard, PV_APPLY_TAKEN_BACK_TEXT);
        return;
    }
    if (!f_applying.erase(wizard))
        return;
    // Whatever else it queued (its settings' reading) goes too.
    const size_t taken = pvTakeBackRemoteCommands(wizard);
    wxWindow* main = wizard->GetParent();
    if (taken == 0 && main &&
        pvHandOverRemoteCommand(
            wizard, main,
            [](const std::vector<pvRemoteCommandOutcome>& outcomes)
            {
                const int result = outcomes.empty() ? PV_REMOTE_NO_ANSWER : outcomes[0].Result();
                if (result == PV_REMOTE_SUCCESS)
                    wxLogMessage(PV_APPLY_MADE_AFTER_CANCEL_TEXT);
                else if (result == PV_REMOTE_REFUSED)
                    wxLogMessage("%s", PV_APPLY_NOT_MADE_TEXT + outcomes[0].reply.get("pvSTDOUT"));
                else
                    wxLogError("%s", PV_APPLY_NOT_KNOWN_TEXT +
                                         (outcomes.empty() ? wxString()
                                                           : outcomes[0].reply.get("pvSTDOUT")));
            }))
    {
        f_TellInMainWindow(wizard, PV_APPLY_TOO_LATE_TEXT);
        return;
    }
    f_TellInMainWindow(wizard, PV_APPLY_TAKEN_BACK_TEXT);
}
} // namespace

void pvReadServiceSettings(wxWizard* wizard, pvSettingsReadDone done)
{
    f_reading.insert(wizard);
    // Answered at once by a service that runs: the channel's reply time-out bounds the wait.
    const int rc = DoRemoteCommands(
        wxArrayString(1, wxString("get_app_settings")), wizard,
        [wizard, done](const std::vector<pvRemoteCommandOutcome>& outcomes)
        {
            f_reading.erase(wizard);
            pvHashMap settings;
            wxString why;
            const bool read = !outcomes.empty() && outcomes[0].Result() == PV_REMOTE_SUCCESS;
            if (read)
                settings = outcomes[0].reply;
            else
                why = _("Could not read the settings from the service: ") +
                      (outcomes.empty() ? wxString() : outcomes[0].reply.get("pvSTDOUT"));
            // A failed query's own keys are no settings.
            done(read, settings, why);
        },
        0);
    if (rc != 0 && f_reading.count(wizard))
    {
        f_reading.erase(wizard);
        done(false, pvHashMap(),
             _("Could not read the settings from the service: ") + "No IPC connection to service.");
    }
}

bool pvIsReadingSettings(const wxWizard* wizard)
{
    return f_reading.count(wizard) != 0;
}

void pvForgetSettingsRead(const wxWizard* wizard)
{
    f_reading.erase(wizard);
}

pvHashMap pvValuesToApply(const pvHashMap& values, const pvHashMap& shown)
{
    pvHashMap changed;
    for (const auto& value : values)
    {
        if (!shown.is_valid_key(value.first) || shown.get(value.first) != value.second)
            changed[value.first] = value.second;
    }
    return changed;
}

wxArrayString pvSettingsChangedElsewhere(const pvHashMap& values, const pvHashMap& shown,
                                         const pvHashMap& read, const pvHashMap& now,
                                         std::initializer_list<const char*> keys)
{
    wxArrayString stale;
    for (const char* key : keys)
    {
        const bool mine = values.is_valid_key(key) &&
                          (!shown.is_valid_key(key) || shown.get(key) != values.get(key));
        if (mine || !now.is_valid_key(key) || !read.is_valid_key(key))
            continue;
        if (now.get(key) != read.get(key))
            stale.Add(key);
    }
    return stale;
}

wxString pvChangedElsewhereText(const wxArrayString& keys, const pvHashMap& now)
{
    wxString named;
    for (size_t i = 0; i < keys.size(); ++i)
    {
        if (i > 0)
            named += i + 1 == keys.size() ? " and " : ", ";
        named += keys[i];
        // The access code is never shown in a text.
        if (keys[i] != "access_id")
            named += " (now \"" + now.get(keys[i]) + "\")";
    }
    return wxString::Format(_("Nothing was sent: %s changed in the service since this window "
                              "opened, and the window now shows %s. Apply again to send your "
                              "change."),
                            named, keys.size() == 1 ? _("it") : _("them"));
}

pvHashMap pvTakeSettingsChangedElsewhere(const pvHashMap& now, const wxArrayString& keys,
                                         pvHashMap& read)
{
    pvHashMap taken;
    for (const wxString& key : keys)
    {
        taken[key] = now.get(key);
        read[key] = now.get(key);
    }
    return taken;
}

void pvApplyChangedSettings(wxWizard* wizard, const pvHashMap& values, const pvHashMap& shown,
                            const pvHashMap& read, bool settingsRead,
                            std::initializer_list<const char*> keys,
                            const std::function<void(const wxString&)>& status,
                            const std::function<void()>& done, const pvSettingsStale& stale)
{
    const pvHashMap changed = pvValuesToApply(values, shown);
    const std::vector<const char*> order(keys);
    const auto send = [wizard, changed, order, status, done]
    { pvApplyWizardSettings(wizard, pvSetAppSettingsLine(changed, order), status, done); };
    if (!settingsRead)
    {
        send();
        return;
    }
    // Another operator (or an admin by hand) may have changed what this window shows since it
    // read it: the operator is told before anything is sent.
    status(_("Contacting service..."));
    pvEnableWizardForward(wizard, false);
    f_checking.insert(wizard);
    pvReadServiceSettings(
        wizard,
        [wizard, values, shown, read, order, status, done, stale,
         send](bool readNow, const pvHashMap& now, const wxString&)
        {
            // Cancelled meanwhile: nothing goes.
            if (!f_checking.erase(wizard))
                return;
            wxArrayString elsewhere;
            if (readNow)
            {
                for (const char* key : order)
                {
                    if (!pvSettingsChangedElsewhere(values, shown, read, now, {key}).empty())
                        elsewhere.Add(key);
                }
            }
            if (elsewhere.empty())
            {
                send();
                return;
            }
            stale(now, elsewhere);
            status(pvChangedElsewhereText(elsewhere, now));
            done();
        });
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
    // Cancel and the close box end an Apply that waits before the wizard goes.
    wizard->Bind(wxEVT_WIZARD_CANCEL,
                 [wizard](wxWizardEvent& event)
                 {
                     event.Skip();
                     f_EndApply(wizard);
                 });
    const bool finished = wizard->RunWizard(page);
    f_EndApply(wizard);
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

bool pvWizardForwardEnabled(wxWizard* wizard)
{
    wxWindow* forward = wizard->FindWindow(wxID_FORWARD);
    return forward && forward->IsThisEnabled();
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

void pvFocusWhenShown(wxWizard* wizard, wxWindow* field)
{
    if (!field)
        return;
    field->SetFocus();
    wizard->CallAfter([field] { field->SetFocus(); });
}

void pvApplyWizardSettings(wxWizard* wizard, const wxString& command,
                           const std::function<void(const wxString&)>& status,
                           const std::function<void()>& done)
{
    status(_("Contacting service..."));
    // One apply at a time: the wizard goes on meanwhile, its outcome comes when the service
    // answers or the wait is over. Cancel takes it back while it is not sent.
    pvEnableWizardForward(wizard, false);
    f_applying.insert(wizard);
    const int rc = DoRemoteCommands(
        wxArrayString(1, &command), wizard,
        [wizard, status, done](const std::vector<pvRemoteCommandOutcome>& outcomes)
        {
            f_applying.erase(wizard);
            const int result = outcomes.empty() ? PV_REMOTE_NO_ANSWER : outcomes[0].Result();
            if (result == PV_REMOTE_NO_ANSWER)
                status(_("Failed to connect to service."));
            else if (outcomes[0].reply.get("retval") != "0")
                status(outcomes[0].reply.get("pvSTDOUT"));
            else
            {
                status(_("Contacting service... done."));
                CloseTimer* timer = new CloseTimer(wizard);
                timer->StartOnce(PV_WIZARD_CLOSE_DELAY_MS);
            }
            done();
        },
        0);
    // Not queued (the client closes): nothing waits.
    if (rc != 0 && !pvIsRemoteCommandSent(wizard))
        f_applying.erase(wizard);
}

namespace
{

int TextWidth(const wxWindow* window, const wxString& text)
{
    return window->GetTextExtent(text).GetWidth();
}

// How many characters of `word` (at least one) go on a line of `width` pixels: up to the last
// path separator that fits, else as many as fit.
size_t WordPieceLength(const wxWindow* window, const wxString& word, int width)
{
    // A path may be long: the widest piece that fits is searched by halves.
    size_t fit = 1;
    size_t over = word.length();
    while (over - fit > 1)
    {
        const size_t middle = fit + (over - fit) / 2;
        if (TextWidth(window, word.Left(middle)) <= width)
            fit = middle;
        else
            over = middle;
    }
    const size_t separator = word.Left(fit).find_last_of("/\\");
    if (separator != wxString::npos && separator + 1 < fit)
        return separator + 1;
    return fit;
}

} // namespace

wxString pvWrapTextToWidth(const wxWindow* window, const wxString& text, int width)
{
    if (width <= 0)
        return text;
    wxArrayString lines;
    for (const wxString& paragraph : wxSplit(text, '\n', '\0'))
    {
        wxString line;
        for (wxString word : wxSplit(paragraph, ' ', '\0'))
        {
            const wxString joined = line.empty() ? word : line + " " + word;
            if (TextWidth(window, joined) <= width)
            {
                line = joined;
                continue;
            }
            if (!line.empty())
                lines.Add(line);
            while (word.length() > 1 && TextWidth(window, word) > width)
            {
                const size_t piece = WordPieceLength(window, word, width);
                lines.Add(word.Left(piece));
                word = word.Mid(piece);
            }
            line = word;
        }
        lines.Add(line);
    }
    return wxJoin(lines, '\n', '\0');
}

void pvSetWizardStatus(wxWizard* wizard, wxStaticText* line, const wxString& text)
{
    if (!line)
        return;
    // The width the page's sizer gives the line, not the line's own: a label resizes its
    // window to the text.
    int width = line->GetClientSize().GetWidth();
    if (wxSizer* sizer = line->GetContainingSizer())
    {
        if (wxSizerItem* item = sizer->GetItem(line))
            width = item->GetRect().GetWidth();
    }
    // As text: an "&" in a path is no mnemonic.
    line->SetLabelText(pvWrapTextToWidth(line, text, width));
    if (wxSizer* top = wizard ? wizard->GetSizer() : nullptr)
    {
        // Taller, never wider (the text is wrapped to the width it has) nor smaller: the
        // operator may have made it larger.
        const wxSize now = wizard->GetSize();
        const int height = top->ComputeFittingWindowSize(wizard).GetHeight();
        if (height > now.GetHeight())
            wizard->SetSize(now.GetWidth(), height);
        wizard->Layout();
    }
    if (line->GetParent())
        line->GetParent()->Layout();
}
