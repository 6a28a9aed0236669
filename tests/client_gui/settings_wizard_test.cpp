// The two settings wizards against the real `service`: what they show when they open, what
// "Apply" sends and what the service then holds in its configuration file, the ports the
// advanced wizard refuses, the first run and the "Send Mail" link. Each wizard runs modally as
// in the client and is driven from the shared environment's wizard timer.
#include <gtest/gtest.h>

#include <functional>

#include <wx/button.h>
#include <wx/fileconf.h>
#include <wx/filefn.h>
#include <wx/filepicker.h>
#include <wx/hyperlink.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/wfstream.h>

#include <sys/stat.h>

#include "ClientGuiSupport.h"
#include "WizardDriving.h"
#include "client_utilities/process_remote_command.h"
#include "controller/palvane_app.h"
#include "gui/advanced_settings_wizard.h"
#include "gui/downloader_client.h"
#include "gui/settings_wizard.h"
#include "gui/wizard_support.h"
#include "ipc/ipc_client.h"

namespace
{
using namespace pvtest;

// Puts the service's four changeable settings back as they were when it was made.
class ServiceSettingsRestorer
{
public:
    ServiceSettingsRestorer()
    {
        m_ok = pvProcessRemoteCommand::ExecuteRemoteCommand("get_app_settings", m_settings) == 0 &&
               m_settings.get("retval") == "0";
    }
    ~ServiceSettingsRestorer()
    {
        if (!m_ok)
            return;
        pvHashMap reply;
        pvProcessRemoteCommand::ExecuteRemoteCommand(
            pvSetAppSettingsLine(
                m_settings, {"access_id", "local_spot_folder", "web_protocol", "ipc_port_number"}),
            reply);
        EXPECT_EQ(reply.get("retval"), "0") << U(reply.get("pvSTDOUT"));
    }
    bool Ok() const { return m_ok; }
    wxString Get(const char* key) const { return m_settings.get(key); }

private:
    pvHashMap m_settings;
    bool m_ok = false;
};

// A real click in the middle of `window`.
void Click(wxWindow* window)
{
    wxUIActionSimulator sim;
    sim.MouseMove(window->GetScreenRect().GetPosition() + window->GetSize() / 2);
    Pump(100);
    sim.MouseClick();
    Pump(200);
}

// Typed into `control` in place of its content.
void TypeInto(wxWindow* control, const wxString& keys)
{
    control->SetFocus();
    Pump(150);
    if (wxTextEntry* text = dynamic_cast<wxTextEntry*>(control))
        text->SelectAll();
    else if (wxSpinCtrl* spin = wxDynamicCast(control, wxSpinCtrl))
        spin->SetSelection(-1, -1);
    wxUIActionSimulator sim;
    sim.Text(keys.utf8_str());
    Pump(300);
}

void OpenedAsOnePageApplyWizard(wxWizard* wizard)
{
    EXPECT_EQ(Button(wizard, wxID_FORWARD)->GetLabel(), "Apply");
    EXPECT_FALSE(ApplyEnabled(wizard));
    EXPECT_FALSE(Button(wizard, wxID_BACKWARD)->IsShown());
}

// Every value goes in the shell's quoting, in the wizard's fixed key order, and only the keys
// the map holds.
TEST(SettingsWizardTest, ApplyLineQuotesEveryValue)
{
    pvHashMap values;
    values["local_spot_folder"] = "/srv/spot folder/\"x\" a\\b";
    values["access_id"] = "";
    values["ipc_port_number"] = "5000";
    values["web_protocol"] = "https";
    EXPECT_EQ(pvSetAppSettingsLine(values, {"access_id", "local_spot_folder"}),
              "set_app_settings access_id=\"\" local_spot_folder=\"/srv/spot folder/\\\"x\\\" "
              "a\\\\b\"");
    EXPECT_EQ(pvSetAppSettingsLine(values, {"web_protocol", "ipc_port_number"}),
              "set_app_settings web_protocol=\"https\" ipc_port_number=\"5000\"");
    EXPECT_EQ(pvSetAppSettingsLine(pvHashMap(), {"web_protocol", "ipc_port_number"}),
              "set_app_settings");
}

TEST(SettingsWizardTest, ChangesAccessCodeAndASpotFolderWithBlanks)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ServiceSettingsRestorer restore;
    ASSERT_TRUE(restore.Ok());
    const std::string folder = ClientGuiEnvironment::Root().File("spot folder \"new\" a\\b  two");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const wxString code = "wizard-code-4711";

    DriveFromMenu<pvWizardConfig>(
        ID_MENUITEM_CONFIG_WIZARD,
        [&](pvWizardConfig* config)
        {
            WizardSetup* page = config->m_configpage_account_info;
            EXPECT_EQ(config->GetTitle(), "Palvane Config");
            OpenedAsOnePageApplyWizard(config);
            EXPECT_EQ(page->m_text_access_id->GetValue(), restore.Get("access_id"));
            EXPECT_EQ(page->m_dir_top_level->GetPath(), restore.Get("local_spot_folder"));
            EXPECT_EQ(StatusLine(config, wxID_STATUS_BAR_CONFIG), "");
            Screenshot("settings_wizard", config);

            // An edit undone, or blanks at the ends, is no change.
            page->m_text_access_id->SetFocus();
            Pump(150);
            page->m_text_access_id->SetInsertionPointEnd();
            wxUIActionSimulator sim;
            sim.Char('x');
            ASSERT_TRUE(PumpUntil([&] { return ApplyEnabled(config); }, 3000));
            sim.Char(WXK_BACK);
            ASSERT_TRUE(PumpUntil([&] { return !ApplyEnabled(config); }, 3000));
            sim.Text("  ");
            Pump(300);
            EXPECT_FALSE(ApplyEnabled(config));

            TypeInto(page->m_text_access_id, code);
            EXPECT_EQ(page->m_text_access_id->GetValue(), code);
            EXPECT_TRUE(ApplyEnabled(config));
            page->m_dir_top_level->GetTextCtrl()->SetValue(W(folder));
            Pump(200);
            EXPECT_EQ(page->m_dir_top_level->GetPath(), W(folder));
            Screenshot("settings_wizard_changed", config);

            Click(Button(config, wxID_FORWARD));
            ASSERT_TRUE(StatusLineBecomes(config, wxID_STATUS_BAR_CONFIG,
                                          "Contacting service... done.", 10000));
            // Open a while yet, then closed by itself.
            EXPECT_TRUE(config->IsModal());
            EXPECT_TRUE(ApplyEnabled(config));
            EXPECT_TRUE(PumpUntil([&] { return !config->IsModal(); }, 5000));
        });

    EXPECT_EQ(ConfigValue("access_id"), code);
    EXPECT_EQ(ConfigValue("local_spot_folder"), W(folder));
}

// The text's characters, blanks and line breaks left out: what wrapping must keep.
std::string Glyphs(const wxString& text)
{
    std::string out;
    for (const char c : U(text))
        if (c != ' ' && c != '\n')
            out += c;
    return out;
}

// The status line `id` shows `text` whole: every line of it fits the line's width, and the line
// lies within the wizard as the screen shows it.
::testing::AssertionResult ReadsWhole(wxWizard* wizard, int id, const wxString& text)
{
    wxStaticText* status = wxDynamicCast(wizard->FindWindow(id), wxStaticText);
    const wxString shown = status->GetLabelText();
    if (Glyphs(shown) != Glyphs(text))
        return ::testing::AssertionFailure() << "shows: " << U(shown);
    const wxRect client(wizard->ClientToScreen(wxPoint(0, 0)), wizard->GetClientSize());
    const wxRect line = status->GetScreenRect();
    if (!client.Contains(line))
        return ::testing::AssertionFailure()
               << "the status line " << line.GetX() << "," << line.GetY() << " " << line.GetWidth()
               << "x" << line.GetHeight() << " is not within the wizard " << client.GetX() << ","
               << client.GetY() << " " << client.GetWidth() << "x" << client.GetHeight();
    int height = 0;
    for (const wxString& row : wxSplit(shown, '\n', '\0'))
    {
        const wxSize extent = status->GetTextExtent(row.empty() ? wxString("x") : row);
        height += extent.GetHeight();
        if (extent.GetWidth() > line.GetWidth())
            return ::testing::AssertionFailure() << "wider than the line (" << extent.GetWidth()
                                                 << " > " << line.GetWidth() << "): " << U(row);
    }
    if (height > line.GetHeight())
        return ::testing::AssertionFailure()
               << "taller than the line (" << height << " > " << line.GetHeight() << ")";
    return ::testing::AssertionSuccess();
}

// The service's refusal of a top folder quotes the folder, however long the operator typed it:
// one long word of a path, and a path of many words, "&" among them.
TEST(SettingsWizardTest, TheServicesRefusalReadsWholeInTheStatusLine)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ServiceSettingsRestorer restore;
    ASSERT_TRUE(restore.Ok());
    // The longest folder the picker's text field takes (512 characters), more than the page has
    // room for: the wizard grows.
    wxString oneWord = "relative";
    for (int i = 0; oneWord.length() < 512; ++i)
        oneWord += wxString::Format("/folder-of-the-station-number-%02d", i);
    oneWord.Truncate(512);
    wxString manyWords = "station spots";
    for (int i = 0; i < 12; ++i)
        manyWords += wxString::Format("/News & Sports %02d of the day", i);

    DriveFromMenu<pvWizardConfig>(
        ID_MENUITEM_CONFIG_WIZARD,
        [&](pvWizardConfig* config)
        {
            WizardSetup* page = config->m_configpage_account_info;
            const wxSize opened = config->GetSize();
            int shot = 0;
            for (const wxString& folder : {oneWord, manyWords})
            {
                page->m_dir_top_level->GetTextCtrl()->SetValue(folder);
                Pump(200);
                ASSERT_EQ(page->m_dir_top_level->GetPath(), folder);
                ASSERT_TRUE(PumpUntil([&] { return ApplyEnabled(config); }, 3000));
                Click(Button(config, wxID_FORWARD));
                const wxString refusal =
                    "Settings not changed: local_spot_folder refused: Top folder is not an "
                    "absolute path: \"" +
                    folder + "\"";
                ASSERT_TRUE(PumpUntil(
                    [&] {
                        return Glyphs(StatusLine(config, wxID_STATUS_BAR_CONFIG)) ==
                               Glyphs(refusal);
                    },
                    10000))
                    << U(StatusLine(config, wxID_STATUS_BAR_CONFIG));
                Pump(300);
                EXPECT_TRUE(ReadsWhole(config, wxID_STATUS_BAR_CONFIG, refusal));
                // Wrapped within the width the wizard had; only its height may grow.
                EXPECT_EQ(config->GetSize().GetWidth(), opened.GetWidth());
                if (folder == oneWord)
                {
                    EXPECT_GT(config->GetSize().GetHeight(), opened.GetHeight());
                }
                Screenshot("settings_wizard_refusal_" + std::to_string(++shot), config);
                EXPECT_TRUE(config->IsModal());
                EXPECT_TRUE(ApplyEnabled(config));
            }
        });
    EXPECT_EQ(ConfigValue("local_spot_folder"), restore.Get("local_spot_folder"));
}

// The service's own line breaks stay (a save failure's reason follows on a line of its own),
// and each line is broken again where it is wider than the status line.
TEST(SettingsWizardTest, WrappingKeepsTheTextsLineBreaks)
{
    const wxString text = "Settings updated but failed to save: Could not save config file:\n"
                          "Could not create the folder /var/lib/a-long-folder-name/PalvaneApp for "
                          "the file PalvaneConfig.ini: Permission denied\n\nlast";
    const int width = 200;
    const wxString wrapped = pvWrapTextToWidth(Window(), text, width);
    const wxArrayString rows = wxSplit(wrapped, '\n', '\0');
    EXPECT_GT(rows.size(), 5u) << U(wrapped);
    for (const wxString& row : rows)
        EXPECT_LE(Window()->GetTextExtent(row).GetWidth(), width) << U(row);
    EXPECT_EQ(Glyphs(wrapped), Glyphs(text));
    EXPECT_TRUE(wrapped.StartsWith("Settings updated but failed"));
    EXPECT_TRUE(wrapped.Contains("file:\nCould not")) << U(wrapped);
    EXPECT_TRUE(wrapped.EndsWith("\n\nlast")) << U(wrapped);
    // Nothing to do for a text that fits, nor without a width.
    EXPECT_EQ(pvWrapTextToWidth(Window(), "Contacting service... done.", 1000),
              "Contacting service... done.");
    EXPECT_EQ(pvWrapTextToWidth(Window(), text, 0), text);
}

// "Send Mail" hands the support mail to the desktop's opener, the wizard left as it was; on a
// desktop without a mail program (the opener ends without having opened it) the operator is told
// so in a box, with the address to write to.
TEST(SettingsWizardTest, SendMailOpensTheSupportMailWithXdgOpen)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    for (const int exitCode : {0, 3})
    {
        SCOPED_TRACE(exitCode);
        StandInOpener opener(exitCode);
        ShownBoxes boxes;
        wxString url;
        DriveFromMenu<pvWizardConfig>(
            ID_MENUITEM_CONFIG_WIZARD,
            [&](pvWizardConfig* wizard)
            {
                wxHyperlinkCtrl* link =
                    wxDynamicCast(wizard->FindWindow(ID_HYPERLINKCTRL2), wxHyperlinkCtrl);
                ASSERT_NE(link, nullptr);
                EXPECT_EQ(link->GetLabel(), "Send Mail");
                url = link->GetURL();
                Click(link);
                EXPECT_TRUE(PumpUntil(
                    [&] { return !opener.Opened().empty() || !boxes.texts.empty(); }, 10000));
                // The wizard stays as it was.
                EXPECT_TRUE(wizard->IsModal());
            });

        EXPECT_TRUE(url.StartsWith("mailto:"));
        EXPECT_TRUE(url.Contains("@"));
        EXPECT_TRUE(url.EndsWith("?subject=Please%20send%20an%20access%20code&body=Let%20us%20"
                                 "know%20your%20station%20or%20broadcast%20ID(s)%3A"));
        Pump(300);
        EXPECT_EQ(opener.Opened(), exitCode == 0 ? U(url) + "\n" : "");
        EXPECT_EQ(boxes.texts,
                  exitCode == 0
                      ? std::vector<std::string>{}
                      : std::vector<std::string>{
                            "Send Mail: Could not open the mail link: no mail program could be "
                            "started (xdg-open ended with 3). Write to " PALVANE_SUPPORT_EMAIL
                            " from the mail program you use."});
    }
}

TEST(SettingsWizardTest, WithoutTheServiceFieldsStayEmptyAndApplyFails)
{
    ServiceProcess& service = ClientGuiEnvironment::Service();
    if (service.Running())
    {
        ASSERT_EQ(service.Stop(), 0);
    }
    ASSERT_TRUE(PumpUntil([] { return !gIpcClient->IsConnected(); }, 10000));

    DriveFromMenu<pvWizardConfig>(ID_MENUITEM_CONFIG_WIZARD,
                                  [&](pvWizardConfig* config)
                                  {
                                      WizardSetup* page = config->m_configpage_account_info;
                                      OpenedAsOnePageApplyWizard(config);
                                      EXPECT_EQ(page->m_text_access_id->GetValue(), "");
                                      EXPECT_EQ(page->m_dir_top_level->GetPath(), "");
                                      TypeInto(page->m_text_access_id, "abc");
                                      ASSERT_TRUE(ApplyEnabled(config));
                                      Click(Button(config, wxID_FORWARD));
                                      ASSERT_TRUE(StatusLineBecomes(config, wxID_STATUS_BAR_CONFIG,
                                                                    "Failed to connect to service.",
                                                                    5000));
                                      Pump(300);
                                      EXPECT_TRUE(config->IsModal());
                                      EXPECT_TRUE(ApplyEnabled(config));
                                  });

    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
}

TEST(SettingsWizardTest, FirstRunOpensTheWizardOnceTheConnectionStands)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    const wxString code = W(ClientGuiEnvironment::Settings().accessId);
    int opened = 0;
    DriveNextWizard(
        [&](wxWizard* wizard)
        {
            ++opened;
            pvWizardConfig* config = wxDynamicCast(wizard, pvWizardConfig);
            ASSERT_NE(config, nullptr);
            // Already consumed while the wizard is open.
            EXPECT_FALSE(Window()->IsFirstRunPending());
            // Its fields are filled once the service's settings came.
            ASSERT_TRUE(PumpUntil([&] { return !pvIsReadingSettings(config); }, 30000));
            EXPECT_EQ(config->m_configpage_account_info->m_text_access_id->GetValue(), code);
        });
    Window()->TriggerFirstRunActions();
    // The service comes back: the connection stands again and the first run's wizard opens.
    ASSERT_EQ(ClientGuiEnvironment::Service().Stop(), 0);
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ASSERT_TRUE(PumpUntil([&] { return opened > 0; }, 5000));
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(Window()->IsFirstRunPending());
}

TEST(AdvancedSettingsWizardTest, RefusesPortsOutsideOneTo65534AndAppliesAChange)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ServiceSettingsRestorer restore;
    ASSERT_TRUE(restore.Ok());
    const int port = ClientGuiEnvironment::Service().IpcPort();
    const int newPort = port == 5000 ? 5001 : 5000;

    DriveFromMenu<pvWizardKernal>(
        ID_MENUITEM_KERNAL_INFO,
        [&](pvWizardKernal* kernal)
        {
            pvWizardPageKernal* page = kernal->m_configpage_kernal_settings;
            EXPECT_EQ(kernal->GetTitle(), "WizardKernal");
            OpenedAsOnePageApplyWizard(kernal);
            EXPECT_FALSE(page->m_use_https->GetValue());
            EXPECT_TRUE(page->m_use_http->GetValue());
            EXPECT_EQ(page->m_tcp_port->GetValue(), port);
            EXPECT_EQ(page->m_tcp_port->GetMin(), 1);
            EXPECT_EQ(page->m_tcp_port->GetMax(), 65534);
            Screenshot("advanced_wizard", kernal);

            // A number outside the range is no port: the field goes back to the one it held.
            for (const char* typed : {"0", "65535", "70000"})
            {
                TypeInto(page->m_tcp_port, typed);
                EXPECT_FALSE(ApplyEnabled(kernal)) << typed;
                wxUIActionSimulator().Char(WXK_TAB);
                EXPECT_TRUE(PumpUntil(
                    [&]
                    { return page->m_tcp_port->GetTextValue() == wxString::Format("%d", port); },
                    3000))
                    << typed;
                EXPECT_EQ(page->m_tcp_port->GetValue(), port) << typed;
                EXPECT_FALSE(ApplyEnabled(kernal)) << typed;
            }
            TypeInto(page->m_tcp_port, wxString::Format("%d", port));
            wxUIActionSimulator().Char(WXK_TAB);
            ASSERT_TRUE(PumpUntil([&] { return page->m_tcp_port->GetValue() == port; }, 3000));
            Pump(200);
            EXPECT_FALSE(ApplyEnabled(kernal));

            TypeInto(page->m_tcp_port, wxString::Format("%d", newPort));
            wxUIActionSimulator().Char(WXK_TAB);
            ASSERT_TRUE(PumpUntil([&] { return ApplyEnabled(kernal); }, 3000));
            Click(Button(kernal, wxID_FORWARD));
            ASSERT_TRUE(StatusLineBecomes(kernal, wxID_STATUS_BAR_KERNAL,
                                          "Contacting service... done.", 10000));
            // Cancel before the wizard closes itself: it ends at once.
            Click(Button(kernal, wxID_CANCEL));
            EXPECT_TRUE(PumpUntil([&] { return !kernal->IsModal(); }, 1000));
        });
    // The close that was pending has gone with the wizard.
    Pump(2500);
    EXPECT_EQ(ConfigValue("ipc_port_number"), wxString::Format("%d", newPort));
    EXPECT_EQ(ConfigValue("web_protocol"), "http");
}

// A protocol the service does not take is refused by it, and the wizard shows the one in use.
TEST(AdvancedSettingsWizardTest, AnUnknownProtocolIsRefusedAndTheOneInUseIsShown)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ServiceSettingsRestorer restore;
    ASSERT_TRUE(restore.Ok());
    pvHashMap reply;
    ASSERT_EQ(
        pvProcessRemoteCommand::ExecuteRemoteCommand("set_app_settings web_protocol=https", reply),
        0);
    ASSERT_EQ(
        pvProcessRemoteCommand::ExecuteRemoteCommand("set_app_settings web_protocol=gopher", reply),
        0);
    EXPECT_EQ(reply.get("retval"), "1");
    EXPECT_EQ(U(reply.get("pvSTDOUT")),
              "Settings not changed: web_protocol \"gopher\" is neither http nor https");

    DriveFromMenu<pvWizardKernal>(ID_MENUITEM_KERNAL_INFO,
                                  [&](pvWizardKernal* kernal)
                                  {
                                      pvWizardPageKernal* page =
                                          kernal->m_configpage_kernal_settings;
                                      EXPECT_TRUE(page->m_use_https->GetValue());
                                      EXPECT_FALSE(page->m_use_http->GetValue());
                                      EXPECT_FALSE(ApplyEnabled(kernal));
                                      Screenshot("advanced_wizard_protocol_in_use", kernal);
                                  });
}

} // namespace
