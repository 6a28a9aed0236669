/*
 * Helpers for the settings wizard tests: they read the service's configuration file, find a
 * wizard's buttons and status lines by id, and wait for a status line to reach a text.
 */
#include "WizardDriving.h"

#include <wx/button.h>
#include <wx/fileconf.h>
#include <wx/stattext.h>
#include <wx/wfstream.h>

namespace pvtest
{

wxString ConfigValue(const char* key)
{
    wxFileInputStream in(W(ClientGuiEnvironment::Service().ConfigFile()));
    // Distinct markers for a missing file and a missing key, so a failed comparison shows which.
    if (!in.IsOk())
        return "<no file>";
    wxFileConfig config(in);
    wxString value;
    return config.Read(key, &value) ? value : wxString("<absent>");
}

wxButton* Button(wxWizard* wizard, int id)
{
    return wxDynamicCast(wizard->FindWindow(id), wxButton);
}

bool ApplyEnabled(wxWizard* wizard)
{
    // IsThisEnabled reads the button's own state, not its parent's.
    return Button(wizard, wxID_FORWARD)->IsThisEnabled();
}

wxString StatusLine(wxWizard* wizard, int id)
{
    return wxDynamicCast(wizard->FindWindow(id), wxStaticText)->GetLabelText();
}

::testing::AssertionResult StatusLineBecomes(wxWizard* wizard, int id, const wxString& text,
                                             int timeoutMs)
{
    if (PumpUntil([&] { return StatusLine(wizard, id) == text; }, timeoutMs))
        return ::testing::AssertionSuccess();
    // The failure carries the text last read.
    return ::testing::AssertionFailure() << U(StatusLine(wizard, id));
}

} // namespace pvtest
