// Two operators' settings windows open at once, each on a client of its own: an Apply sends only
// what its operator changed, and a value changed in the service since the window opened is
// told to the operator before anything is sent, so that neither puts back the other's change.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <wx/filepicker.h>
#include <wx/textctrl.h>

#include "ClientGuiSupport.h"
#include "ClientProgram.h"
#include "DesktopSession.h"
#include "WizardDriving.h"
#include "client_utilities/process_remote_command.h"
#include "gui/downloader_client.h"
#include "gui/settings_wizard.h"
#include "utilities/Utils.h"

namespace
{
using namespace pvtest;

class TwoOperatorsTest : public DesktopTest
{
};

// "Apply" pressed with a click through the X server.
bool PressApply(wxWizard* wizard)
{
    const wxRect rect = Button(wizard, wxID_FORWARD)->GetScreenRect();
    return DesktopSession::Click(rect.GetX() + rect.GetWidth() / 2,
                                 rect.GetY() + rect.GetHeight() / 2);
}

// The status line's words, however they are wrapped to its width.
wxString StatusWords(wxWizard* wizard, int id)
{
    wxString text = StatusLine(wizard, id);
    text.Replace("\n", " ");
    return text;
}

TEST_F(TwoOperatorsTest, AnApplyNeverPutsBackWhatAnotherOperatorChanged)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    const wxString code = ConfigValue("access_id");
    const wxString folder = ConfigValue("local_spot_folder");
    ASSERT_FALSE(folder.empty());
    const std::string newFolder = ClientGuiEnvironment::Root().File("spots of operator one");
    ASSERT_EQ(mkdir(newFolder.c_str(), 0755), 0);
    const std::string newCode = "operator-two-code-8642";

    // The second operator's client, a program of its own.
    ClientProgram other;
    const std::string window = other.MainWindow();
    ASSERT_FALSE(window.empty()) << other.Output();
    ASSERT_TRUE(other.WaitUntilListed()) << other.Output();
    ASSERT_TRUE(
        pvProcessRemoteCommand::ExecuteRemoteCommand("add_trace_mask shell_command").empty());

    DriveFromMenu<pvWizardConfig>(
        ID_MENUITEM_CONFIG_WIZARD,
        [&](pvWizardConfig* mine)
        {
            WizardSetup* page = mine->m_configpage_account_info;
            EXPECT_EQ(page->m_text_access_id->GetValue(), code);

            // Meanwhile the other operator opens Admin > Application Settings and applies a new
            // access code.
            const size_t logged = ClientGuiEnvironment::Service().Log().size();
            ASSERT_TRUE(DesktopSession::Activate(window));
            ASSERT_TRUE(DesktopSession::Keys({"F10", "Down", "Down", "Down", "Return"}));
            const std::string theirs = DesktopSession::FindWindow("Palvane Config", other.Pid());
            ASSERT_FALSE(theirs.empty()) << other.Output();
            // Its fields take input once the service has answered its reading: typed again
            // until the code is saved (Return without a change sends nothing).
            ASSERT_TRUE(PumpUntil(
                [&]
                {
                    return ClientGuiEnvironment::Service().Log().find(
                               "with input: get_app_settings", logged) != std::string::npos;
                },
                20000));
            DesktopSession::Screenshot(theirs, "two_operators_other_opened");
            bool saved = false;
            for (int tries = 0; !saved && tries < 10; ++tries)
            {
                ASSERT_TRUE(DesktopSession::Activate(theirs));
                ASSERT_TRUE(DesktopSession::Keys({"ctrl+a"}));
                ASSERT_TRUE(DesktopSession::Type(newCode));
                ASSERT_TRUE(DesktopSession::Keys({"Return"}));
                saved = PumpUntil([&] { return ConfigValue("access_id") == newCode; }, 3000);
            }
            ASSERT_TRUE(saved) << ConfigValue("access_id");

            // This operator changes the folder only: nothing is sent, since the code this window
            // shows changed in the service; the window shows the new one and keeps the folder.
            ASSERT_TRUE(
                DesktopSession::Activate(DesktopSession::FindWindow("Palvane Config", getpid())));
            page->m_dir_top_level->GetTextCtrl()->SetValue(W(newFolder));
            ASSERT_TRUE(PumpUntil([&] { return ApplyEnabled(mine); }, 3000));
            ASSERT_TRUE(PressApply(mine));
            ASSERT_TRUE(PumpUntil(
                [&]
                {
                    return StatusWords(mine, wxID_STATUS_BAR_CONFIG)
                        .StartsWith("Nothing was sent: access_id changed in the service");
                },
                10000))
                << StatusWords(mine, wxID_STATUS_BAR_CONFIG);
            Screenshot("two_operators_told", mine);
            EXPECT_EQ(page->m_text_access_id->GetValue(), newCode);
            EXPECT_EQ(page->m_dir_top_level->GetPath(), W(newFolder));
            EXPECT_EQ(ConfigValue("access_id"), newCode);
            EXPECT_EQ(ConfigValue("local_spot_folder"), folder);

            // Applied again, only the folder goes.
            ASSERT_TRUE(PumpUntil([&] { return ApplyEnabled(mine); }, 3000));
            ASSERT_TRUE(PressApply(mine));
            EXPECT_TRUE(StatusLineBecomes(mine, wxID_STATUS_BAR_CONFIG,
                                          "Contacting service... done.", 10000));
        });
    EXPECT_EQ(ConfigValue("access_id"), newCode);
    EXPECT_EQ(ConfigValue("local_spot_folder"), W(newFolder));

    pvHashMap reply;
    ASSERT_EQ(pvProcessRemoteCommand::ExecuteRemoteCommand(
                  "set_app_settings access_id=" + pvQuoteShellValue(code) +
                      " local_spot_folder=" + pvQuoteShellValue(folder),
                  reply),
              0);
    EXPECT_EQ(reply.get("retval"), "0") << U(reply.get("pvSTDOUT"));
}

} // namespace
