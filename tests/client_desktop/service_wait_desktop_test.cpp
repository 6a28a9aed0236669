// The window while the service keeps it waiting: a Sync Now asked for while an upload holds
// the channel, and a wizard's Apply while the service is stopped (not gone), each leave the
// window answering the window manager; the status bar says the client waits for the service,
// the sync goes out once the upload is over, and the failed Apply is told; a Sync Now the
// service never answers is told in a box, with the wait no longer shown behind it. Verify All
// Settings leaves the window answering while the service manager is slow to answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/radiobut.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include "ClientGuiSupport.h"
#include "DesktopSession.h"
#include "WindowAnswer.h"
#include "WizardDriving.h"
#include "client_utilities/process_remote_command.h"
#include "gui/advanced_settings_wizard.h"
#include "gui/command_window.h"
#include "gui/downloader_client.h"

namespace
{
using namespace pvtest;

// The longest the window may go without answering while the service keeps it waiting.
constexpr long kAnswerWithinMs = 2000;

class ServiceWaitTest : public DesktopTest
{
};

// The status bar's field that says the client waits for the service.
wxString WaitingText()
{
    wxStatusBar* bar = Window()->GetStatusBar();
    return bar && bar->GetFieldsCount() > 1 ? bar->GetStatusText(1) : wxString();
}

// A click near the left end of `window`, through the X server.
bool ClickOn(wxWindow* window)
{
    const wxRect rect = window->GetScreenRect();
    return DesktopSession::Click(rect.GetX() + std::min(10, rect.GetWidth() / 2),
                                 rect.GetY() + rect.GetHeight() / 2);
}

TEST_F(ServiceWaitTest, SyncNowBehindAnUploadLeavesTheWindowFreeAndSyncsAfterwards)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    DeliveryService& web = ClientGuiEnvironment::Web();
    const std::string main = DesktopSession::FindWindow("Palvane Downloader Client", getpid());
    ASSERT_FALSE(main.empty());

    // The operator uploads the service's log; the web service does not answer it yet, so the
    // service's answer, and the channel, wait for it.
    ASSERT_TRUE(web.SetReplyFault("upload", ReplyFault::Hang));
    const size_t uploads = web.Requests("upload").size();
    pvCommandWindow* commands = OpenCommandWindow();
    ASSERT_NE(commands, nullptr);
    ASSERT_TRUE(
        DesktopSession::Activate(DesktopSession::FindWindow("Palvane Command Window", getpid())));
    ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == commands->GetTextCtrl(); }, 5000));
    ASSERT_TRUE(DesktopSession::Type("upload_log_file"));
    ASSERT_TRUE(DesktopSession::Keys({"Return"}));
    ASSERT_TRUE(PumpUntil([&] { return web.Requests("upload").size() > uploads; }, 20000));

    WindowAnswer answer(main);
    ASSERT_TRUE(answer.Measuring(&err)) << err;
    ASSERT_TRUE(DesktopSession::Activate(main));
    const size_t pulls = web.Requests("pull").size();
    answer.Restart();
    Send(ID_MENUITEM_SYNC_NOW);
    EXPECT_TRUE(
        PumpUntil([] { return WaitingText().StartsWith(PV_WAITING_FOR_SERVICE_TEXT); }, 5000))
        << WaitingText();
    Pump(2500);
    Screenshot("sync_waits_behind_upload");
    EXPECT_LT(answer.LongestSilenceMs(), kAnswerWithinMs);
    EXPECT_GT(answer.Answers(), 0);

    // The web service lets the upload go: the sync goes out behind it and is carried out.
    ASSERT_TRUE(web.SetReplyFault("upload", ReplyFault::None));
    EXPECT_TRUE(
        PumpUntil([] { return StatusText() == "Call to Palvane servers initiated."; }, 30000))
        << StatusText();
    EXPECT_TRUE(PumpUntil([&] { return web.Requests("pull").size() > pulls; }, 30000));
    EXPECT_TRUE(PumpUntil([] { return WaitingText().empty(); }, 5000)) << WaitingText();
    Screenshot("sync_carried_out_after_upload");
    EXPECT_LT(answer.LongestSilenceMs(), kAnswerWithinMs);
    commands->Close();
    Pump(200);
}

TEST_F(ServiceWaitTest, AnApplyWithTheServiceStoppedLeavesTheWizardFreeAndSaysItFailed)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ServiceProcess& service = ClientGuiEnvironment::Service();
    const wxString protocol = ConfigValue("web_protocol");
    ASSERT_FALSE(protocol.empty());

    DriveFromMenu<pvWizardKernal>(
        ID_MENUITEM_KERNAL_INFO,
        [&](pvWizardKernal* kernal)
        {
            pvWizardPageKernal* page = kernal->m_configpage_kernal_settings;
            const std::string window = DesktopSession::FindWindow("WizardKernal", getpid());
            ASSERT_TRUE(DesktopSession::Activate(window));
            ASSERT_TRUE(ClickOn(protocol == "http" ? page->m_use_https : page->m_use_http));
            ASSERT_TRUE(PumpUntil([&] { return ApplyEnabled(kernal); }, 5000));

            WindowAnswer answer(window);
            ASSERT_TRUE(answer.Measuring(&err)) << err;
            // Stopped, not gone: the connection stands and nothing answers on it.
            ASSERT_TRUE(service.Pause());
            struct Resume
            {
                ServiceProcess& service;
                ~Resume() { service.Resume(); }
            } resume{service};
            answer.Restart();
            ASSERT_TRUE(ClickOn(Button(kernal, wxID_FORWARD)));
            Pump(2500);
            EXPECT_EQ(StatusLine(kernal, wxID_STATUS_BAR_KERNAL), "Contacting service...");
            EXPECT_TRUE(WaitingText().StartsWith(PV_WAITING_FOR_SERVICE_TEXT)) << WaitingText();
            Screenshot("wizard_apply_waits_for_stopped_service", kernal);
            EXPECT_TRUE(StatusLineBecomes(kernal, wxID_STATUS_BAR_KERNAL,
                                          "Failed to connect to service.", 30000));
            EXPECT_LT(answer.LongestSilenceMs(), kAnswerWithinMs);
            EXPECT_GT(answer.Answers(), 0);
            // Tried again once the operator sees it failed.
            EXPECT_TRUE(ApplyEnabled(kernal));
            Screenshot("wizard_apply_failed", kernal);
        });

    // The service, running again, may still read the request it was sent: its setting is put
    // back.
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    wxString text;
    ASSERT_EQ(pvProcessRemoteCommand::ExecuteRemoteCommand(
                  "set_app_settings web_protocol=" + protocol, text),
              0)
        << text;
    EXPECT_EQ(ConfigValue("web_protocol"), protocol);
}

TEST_F(ServiceWaitTest, ASyncNowTheServiceNeverAnswersIsToldWithTheWaitOver)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ServiceProcess& service = ClientGuiEnvironment::Service();
    // The box's text, and what the status bar said of the wait behind it.
    ShownBoxes boxes;
    wxString waitingBehind = "no box";
    boxes.onShown = [&] { waitingBehind = WaitingText(); };
    struct Resume
    {
        ServiceProcess& service;
        ~Resume() { service.Resume(); }
    } resume{service};
    ASSERT_TRUE(service.Pause());
    Send(ID_MENUITEM_SYNC_NOW);
    EXPECT_TRUE(
        PumpUntil([] { return WaitingText().StartsWith(PV_WAITING_FOR_SERVICE_TEXT); }, 5000))
        << WaitingText();
    ASSERT_TRUE(PumpUntil([&] { return !boxes.texts.empty(); }, 30000));
    EXPECT_EQ(boxes.texts[0], "Sync Now: The sync was not started: No reply from service.");
    EXPECT_EQ(waitingBehind, "");
}

TEST_F(ServiceWaitTest, VerifyWhileTheServiceManagerIsSlowLeavesTheWindowFree)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    const std::string main = DesktopSession::FindWindow("Palvane Downloader Client", getpid());
    ASSERT_FALSE(main.empty());
    // Each of its answers (whether systemd runs, then the unit's state) takes 3 s.
    FakeSystemctl systemctl;
    systemctl.SetState(std::to_string(ClientGuiEnvironment::Service().Pid()));
    systemctl.SetDelaySeconds(3);
    ShownBoxes boxes;

    WindowAnswer answer(main);
    ASSERT_TRUE(answer.Measuring(&err)) << err;
    ASSERT_TRUE(DesktopSession::Activate(main));
    answer.Restart();
    Send(ID_MENUITEM_VERIFY_CONFIG);
    ASSERT_TRUE(PumpUntil([&] { return !boxes.texts.empty(); }, 60000));
    EXPECT_EQ(boxes.texts[0], "Verify Success: Self-test OK");
    EXPECT_LT(answer.LongestSilenceMs(), kAnswerWithinMs);
    EXPECT_GT(answer.Answers(), 0);
}

} // namespace
