// The settings wizards under an operator's keys on a desktop: opened while the service is down
// they say why their fields are empty and send only what the operator typed; Return alone
// changes no setting, and a blank access code is refused; a port field holding text that is
// no whole number from 1 to 65534 keeps "Apply" off and is never saved, whole or in part.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/filepicker.h>
#include <wx/radiobut.h>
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

// The four settings "set_app_settings" may change, as the service has stored them.
std::vector<wxString> StoredSettings()
{
    std::vector<wxString> values;
    for (const char* key : {"access_id", "local_spot_folder", "web_protocol", "ipc_port_number"})
        values.push_back(wxString(key) + "=" + ConfigValue(key));
    return values;
}

struct ReturnCase
{
    const char* name;
    int menuItem;
    const char* title;
    const char* storedProtocol;    // the protocol the service holds when the wizard opens
    std::vector<std::string> keys; // pressed as soon as the wizard shows
    const char* status;            // what its status line then says
};

std::ostream& operator<<(std::ostream& out, const ReturnCase& c)
{
    return out << c.name;
}

const ReturnCase kReturnCases[] = {
    {"settings_return_return",
     ID_MENUITEM_CONFIG_WIZARD,
     "Palvane Config",
     "https",
     {"Return", "Return"},
     ""},
    {"settings_blank_code",
     ID_MENUITEM_CONFIG_WIZARD,
     "Palvane Config",
     "https",
     {"ctrl+a", "space", "Return", "Return"},
     "The AccessID cannot be empty."},
    {"kernal_http_return_return",
     ID_MENUITEM_KERNAL_INFO,
     "WizardKernal",
     "http",
     {"Return", "Return"},
     ""},
    {"kernal_https_return_return",
     ID_MENUITEM_KERNAL_INFO,
     "WizardKernal",
     "https",
     {"Return", "Return"},
     ""},
};

class WizardReturnTest : public WizardKeysTest, public ::testing::WithParamInterface<ReturnCase>
{
};

TEST_P(WizardReturnTest, ReturnAloneSavesNothingNew)
{
    const ReturnCase& c = GetParam();
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    // Put back at the end: the suite's service makes its web calls with it.
    const wxString protocol = ConfigValue("web_protocol");
    pvHashMap reply;
    ASSERT_EQ(pvProcessRemoteCommand::ExecuteRemoteCommand(
                  wxString("set_app_settings web_protocol=") + c.storedProtocol, reply),
              0);
    ASSERT_EQ(ConfigValue("web_protocol"), c.storedProtocol);
    const wxString code = ConfigValue("access_id");
    ASSERT_NE(code, "");
    const std::vector<wxString> stored = StoredSettings();

    // `first`: where the focus is when the wizard shows, the field or the choice shown.
    const auto drive = [&](wxWizard* wizard, int statusId, wxWindow* first)
    {
        ASSERT_TRUE(DesktopSession::Activate(DesktopSession::FindWindow(c.title, getpid())));
        Pump(300);
        Screenshot(std::string("wizard_opened_") + c.name, wizard);
        EXPECT_EQ(wxWindow::FindFocus(), first);
        ASSERT_TRUE(DesktopSession::Keys(c.keys));
        // Longer than a successful apply takes to say so.
        Pump(1500);
        Screenshot(std::string("wizard_after_keys_") + c.name, wizard);
        EXPECT_EQ(StatusWords(wizard, statusId), c.status);
    };
    if (c.menuItem == ID_MENUITEM_CONFIG_WIZARD)
        DriveFromMenu<pvWizardConfig>(c.menuItem,
                                      [&](pvWizardConfig* config) {
                                          drive(
                                              config, wxID_STATUS_BAR_CONFIG,
                                              config->m_configpage_account_info->m_text_access_id);
                                      });
    else
        DriveFromMenu<pvWizardKernal>(
            c.menuItem,
            [&](pvWizardKernal* kernal)
            {
                pvWizardPageKernal* page = kernal->m_configpage_kernal_settings;
                drive(kernal, wxID_STATUS_BAR_KERNAL,
                      wxString(c.storedProtocol) == "http" ? page->m_use_http : page->m_use_https);
            });
    EXPECT_EQ(StoredSettings(), stored);
    pvProcessRemoteCommand::ExecuteRemoteCommand(
        "set_app_settings web_protocol=" + protocol + " access_id=" + code, reply);
}

INSTANTIATE_TEST_SUITE_P(Wizards, WizardReturnTest, ::testing::ValuesIn(kReturnCases),
                         [](const ::testing::TestParamInfo<ReturnCase>& info)
                         { return std::string(info.param.name); });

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
            // Each text whole, then Return (which would apply) and Tab (which makes the toolkit
            // take the text).
            const char* const texts[] = {"1.5",   "1e3",   "0x10", "4243x", " 5000",
                                         "+5000", "5000 ", "abc",  "0",     "70000"};
            const wxString refused = "The IPC port must be a whole number from 1 to 65534.";
            for (const char* typed : texts)
            {
                SCOPED_TRACE(std::string("\"") + typed + "\"");
                ASSERT_TRUE(ClickOn(field));
                ASSERT_TRUE(DesktopSession::Keys({"ctrl+a"}));
                ASSERT_TRUE(DesktopSession::Type(typed));
                // Return must find "Apply" off.
                ASSERT_TRUE(PumpUntil(
                    [&] {
                        return StatusWords(kernal, wxID_STATUS_BAR_KERNAL) == refused &&
                               !ApplyEnabled(kernal);
                    },
                    5000))
                    << "field: " << U(field->GetTextValue()) << ", apply " << ApplyEnabled(kernal)
                    << ", status: " << U(StatusWords(kernal, wxID_STATUS_BAR_KERNAL));
                Screenshot(std::string("port_field_") + typed, kernal);
                ASSERT_TRUE(DesktopSession::Keys({"Return", "Tab"}));
                Pump(500);
                // The text typed, or the port the field held; never a port of its own.
                EXPECT_TRUE(field->GetTextValue() == port ||
                            field->GetTextValue() == wxString::FromUTF8(typed))
                    << U(field->GetTextValue());
                EXPECT_EQ(wxString::Format("%d", field->GetValue()), port);
                EXPECT_FALSE(ApplyEnabled(kernal));
                EXPECT_NE(StatusWords(kernal, wxID_STATUS_BAR_KERNAL),
                          "Contacting service... done.");
            }
        });
    EXPECT_EQ(ConfigValue("ipc_port_number"), port);
}

} // namespace
