// The settings wizards under an operator's keys on a desktop: opened while the service is down
// they say why their fields are empty and send only what the operator typed; a port field
// holding text that is no port keeps "Apply" off and is never saved as a port of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/filepicker.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include "ClientGuiSupport.h"
#include "DesktopSession.h"
#include "WizardDriving.h"
#include "client_utilities/process_remote_command.h"
#include "gui/advanced_settings_wizard.h"
#include "gui/downloader_client.h"
#include "gui/settings_wizard.h"
#include "ipc/ipc_client.h"

namespace
{
using namespace pvtest;

class WizardKeysTest : public DesktopTest
{
};

// A click near the left end of `window` (in a field's text, never on its buttons), through
// the X server.
bool ClickOn(wxWindow* window)
{
    const wxRect rect = window->GetScreenRect();
    return DesktopSession::Click(rect.GetX() + std::min(10, rect.GetWidth() / 2),
                                 rect.GetY() + rect.GetHeight() / 2);
}

// The status line's words, however they are wrapped to its width.
wxString StatusWords(wxWizard* wizard, int id)
{
    wxString text = StatusLine(wizard, id);
    text.Replace("\n", " ");
    return text;
}

TEST_F(WizardKeysTest, OpenedWhileTheServiceIsDownSaysWhyAndSendsOnlyWhatWasTyped)
{
    ServiceProcess& service = ClientGuiEnvironment::Service();
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    const wxString folder = ConfigValue("local_spot_folder");
    const wxString code = ConfigValue("access_id");
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(service.Stop(), 0);
    ASSERT_TRUE(PumpUntil([] { return !gIpcClient->IsConnected(); }, 10000));

    DriveFromMenu<pvWizardConfig>(
        ID_MENUITEM_CONFIG_WIZARD,
        [&](pvWizardConfig* config)
        {
            WizardSetup* page = config->m_configpage_account_info;
            EXPECT_EQ(StatusWords(config, wxID_STATUS_BAR_CONFIG),
                      "Could not read the settings from the service: No IPC connection to "
                      "service.");
            EXPECT_EQ(page->m_text_access_id->GetValue(), "");
            EXPECT_EQ(page->m_dir_top_level->GetPath(), "");
            EXPECT_FALSE(ApplyEnabled(config));
            Screenshot("wizard_service_down", config);

            ASSERT_TRUE(
                DesktopSession::Activate(DesktopSession::FindWindow("Palvane Config", getpid())));
            ASSERT_TRUE(ClickOn(page->m_text_access_id));
            ASSERT_TRUE(DesktopSession::Type("typed-code"));
            ASSERT_TRUE(PumpUntil([&] { return ApplyEnabled(config); }, 5000));

            // The service is back before Apply: the folder it was never asked for stays its
            // own.
            std::string started;
            ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(started)) << started;
            ASSERT_TRUE(ClickOn(Button(config, wxID_FORWARD)));
            EXPECT_TRUE(StatusLineBecomes(config, wxID_STATUS_BAR_CONFIG,
                                          "Contacting service... done.", 10000));
            Screenshot("wizard_service_back_applied", config);
        });
    EXPECT_EQ(ConfigValue("access_id"), "typed-code");
    EXPECT_EQ(ConfigValue("local_spot_folder"), folder);

    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    pvHashMap reply;
    ASSERT_EQ(
        pvProcessRemoteCommand::ExecuteRemoteCommand("set_app_settings access_id=" + code, reply),
        0);
    EXPECT_EQ(ConfigValue("access_id"), code);
}

TEST_F(WizardKeysTest, APortFieldHoldingNoPortKeepsApplyOffAndSavesNothing)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    const wxString port = ConfigValue("ipc_port_number");

    DriveFromMenu<pvWizardKernal>(
        ID_MENUITEM_KERNAL_INFO,
        [&](pvWizardKernal* kernal)
        {
            wxSpinCtrl* field = kernal->m_configpage_kernal_settings->m_tcp_port;
            ASSERT_EQ(wxString::Format("%d", field->GetValue()), port);
            ASSERT_TRUE(
                DesktopSession::Activate(DesktopSession::FindWindow("WizardKernal", getpid())));
            // Letters never enter the field (it takes digits only): "abc" leaves it empty.
            const struct
            {
                const char* typed;
                std::vector<std::string> after; // keys that make the toolkit take the text
            } cases[] = {{"abc", {"Tab"}}, {"0", {"Tab"}}, {"70000", {"Return", "Tab"}}};
            const wxString refused = "The IPC port must be a whole number from 1 to 65534.";
            for (const auto& c : cases)
            {
                SCOPED_TRACE(c.typed);
                ASSERT_TRUE(ClickOn(field));
                ASSERT_TRUE(DesktopSession::Keys({"ctrl+a"}));
                ASSERT_TRUE(DesktopSession::Type(c.typed));
                ASSERT_TRUE(PumpUntil(
                    [&] {
                        return StatusWords(kernal, wxID_STATUS_BAR_KERNAL) == refused &&
                               !ApplyEnabled(kernal);
                    },
                    5000))
                    << "field: " << U(field->GetTextValue()) << ", apply " << ApplyEnabled(kernal);
                Screenshot(std::string("port_field_") + c.typed, kernal);
                // Taken by the toolkit: the field goes back to the port it held.
                ASSERT_TRUE(DesktopSession::Keys(c.after));
                ASSERT_TRUE(PumpUntil([&] { return field->GetTextValue() == port; }, 5000))
                    << U(field->GetTextValue());
                Pump(300);
                EXPECT_EQ(wxString::Format("%d", field->GetValue()), port);
                EXPECT_FALSE(ApplyEnabled(kernal));
            }
        });
    EXPECT_EQ(ConfigValue("ipc_port_number"), port);
}

} // namespace
