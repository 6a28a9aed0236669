// What the tests of the settings wizards share: a wizard opened from its menu item and driven
// while it runs modally, its buttons and status line, and the service's configuration file
// that "Apply" changes.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include <wx/string.h>
#include <wx/wizard.h>

#include "ClientGuiSupport.h"
#include "gui/downloader_client.h"
#include "gui/wizard_support.h"

class wxButton;

namespace pvtest
{

// A value of the service's configuration file as the service reads it.
wxString ConfigValue(const char* key);

// Opens the wizard behind menu item `id` as the operator does and runs `drive` on it while it
// runs modally; the wizard is cancelled afterwards if it is still open.
template <class Wizard> void DriveFromMenu(int id, const std::function<void(Wizard*)>& drive)
{
    bool driven = false;
    DriveNextWizard(
        [&](wxWizard* wizard)
        {
            driven = true;
            Wizard* ours = wxDynamicCast(wizard, Wizard);
            ASSERT_NE(ours, nullptr);
            // Its fields take input once the service's settings (or why there are none) came.
            ASSERT_TRUE(PumpUntil([&] { return !pvIsReadingSettings(ours); }, 30000));
            drive(ours);
        });
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(Window());
    Window()->GetEventHandler()->ProcessEvent(event);
    EXPECT_TRUE(driven);
    EXPECT_EQ(PendingWizardDrivers(), 0u);
}

wxButton* Button(wxWizard* wizard, int id);
bool ApplyEnabled(wxWizard* wizard);

// The status line's text as it shows ("&" is no mnemonic there).
wxString StatusLine(wxWizard* wizard, int id);

// Waits until the status line `id` reads `text`; a failure tells what it reads.
::testing::AssertionResult StatusLineBecomes(wxWizard* wizard, int id, const wxString& text,
                                             int timeoutMs);

} // namespace pvtest
