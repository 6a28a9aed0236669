// The client's requests as an operator meets them: a wizard's Apply taken back by Cancel while
// it waits behind a long command, or while it reads the service's settings again, is never sent
// (the settings file stays as it was, and the main window says the change was not made), while
// one already on its way is told in the log;
// and the next request goes out as soon as the last one's reply has come, while a box still
// tells that reply.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>

#include <wx/button.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include "ClientGuiSupport.h"
#include "DesktopSession.h"
#include "WizardDriving.h"
#include "client_utilities/process_remote_command.h"
#include "connection/IpcChannel.h"
#include "gui/advanced_settings_wizard.h"
#include "gui/downloader_client.h"
#include "gui/log_pane.h"
#include "gui/wizard_support.h"
#include "ipc/ipc_client.h"

namespace
{
using namespace pvtest;

class RequestQueueTest : public DesktopTest
{
};

// A click near the left end of `window`, through the X server.
bool ClickOn(wxWindow* window)
{
    const wxRect rect = window->GetScreenRect();
    return DesktopSession::Click(rect.GetX() + std::min(10, rect.GetWidth() / 2),
                                 rect.GetY() + rect.GetHeight() / 2);
}

wxString LogPane()
{
    return Window()->m_log_text_control->GetValue();
}

struct CancelCase
{
    const char* name;
    // A self test holds the channel first, so that the Apply waits in the queue; otherwise
    // the Apply itself is on its way, waiting for the stopped service.
    bool behindALongCommand;
    // What the main window's status bar says once the wizard has gone.
    const char* told;
    // Whether the service's setting changes, and what the log says once it is known.
    bool changed;
    const char* logged;
    // The wizard opens while the service is down, so that it has read no settings and its
    // Apply goes out at once; otherwise its Apply first reads the service's settings again.
    bool openedWithoutService;
};

std::ostream& operator<<(std::ostream& out, const CancelCase& c)
{
    return out << c.name;
}

const CancelCase kCancels[] = {
    {"queued_apply_is_taken_back", true, PV_APPLY_TAKEN_BACK_TEXT, false, nullptr, false},
    // Its reading of the settings waits for the stopped service: nothing was sent.
    {"reading_apply_is_taken_back", false, PV_APPLY_TAKEN_BACK_TEXT, false, nullptr, false},
    {"apply_on_its_way_is_told", false, PV_APPLY_TOO_LATE_TEXT, true,
     PV_APPLY_MADE_AFTER_CANCEL_TEXT, true},
};

class WizardCancelTest : public RequestQueueTest, public ::testing::WithParamInterface<CancelCase>
{
};

TEST_P(WizardCancelTest, CancelWhileApplyWaits)
{
    const CancelCase& c = GetParam();
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ServiceProcess& service = ClientGuiEnvironment::Service();
    const wxString before = ConfigValue("web_protocol");
    ASSERT_FALSE(before.empty());
    wxString text;
    // A wizard that read nothing shows https: the service's protocol is https then, so that
    // http is a change.
    if (c.openedWithoutService)
    {
        ASSERT_EQ(pvProcessRemoteCommand::ExecuteRemoteCommand(
                      "set_app_settings web_protocol=https", text),
                  0)
            << text;
    }
    const wxString protocol = ConfigValue("web_protocol");
    const wxString other = protocol == "http" ? "https" : "http";
    const size_t logBefore = LogPane().length();
    struct Resume
    {
        ServiceProcess& service;
        ~Resume() { service.Resume(); }
    } resume{service};
    if (c.openedWithoutService)
    {
        ASSERT_EQ(service.Stop(), 0);
        ASSERT_TRUE(PumpUntil([] { return !gIpcClient->IsConnected(); }, 10000));
    }

    DriveFromMenu<pvWizardKernal>(
        ID_MENUITEM_KERNAL_INFO,
        [&](pvWizardKernal* kernal)
        {
            if (c.openedWithoutService)
            {
                std::string started;
                ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(started)) << started;
            }
            pvWizardPageKernal* page = kernal->m_configpage_kernal_settings;
            const std::string window = DesktopSession::FindWindow("WizardKernal", getpid());
            ASSERT_TRUE(DesktopSession::Activate(window));
            ASSERT_TRUE(ClickOn(protocol == "http" ? page->m_use_https : page->m_use_http));
            ASSERT_TRUE(PumpUntil([&] { return ApplyEnabled(kernal); }, 5000));
            // Stopped, not gone: what is sent waits for its reply.
            ASSERT_TRUE(service.Pause());
            if (c.behindALongCommand)
            {
                Send(ID_MENUITEM_RUN_SELF_TEST);
                ASSERT_TRUE(PumpUntil([] { return pvRemoteCommandsWaiting() == 1; }, 5000));
            }
            ASSERT_TRUE(ClickOn(Button(kernal, wxID_FORWARD)));
            ASSERT_TRUE(PumpUntil(
                [&]
                { return StatusLine(kernal, wxID_STATUS_BAR_KERNAL) == "Contacting service..."; },
                5000));
            Pump(500);
            Screenshot(std::string("wizard_cancel_") + c.name, kernal);
            // Cancel stays enabled while Apply waits.
            ASSERT_TRUE(Button(kernal, wxID_CANCEL)->IsEnabled());
            ASSERT_TRUE(ClickOn(Button(kernal, wxID_CANCEL)));
            ASSERT_TRUE(PumpUntil([&] { return !kernal->IsShown(); }, 5000));
        });
    EXPECT_EQ(StatusText(), wxString(c.told));

    // The service goes on and answers what it was sent; a request made now is answered after
    // them, so the settings file is as it stays.
    service.Resume();
    ASSERT_TRUE(PumpUntil([] { return pvRemoteCommandsWaiting() == 0; }, 60000));
    ASSERT_EQ(pvProcessRemoteCommand::ExecuteRemoteCommand("ping", text), 0) << text;
    Pump(500);
    EXPECT_EQ(ConfigValue("web_protocol"), c.changed ? other : protocol);
    const wxString logged = LogPane().Mid(logBefore);
    if (c.logged)
        EXPECT_NE(logged.Find(c.logged), wxNOT_FOUND) << logged;
    else
        EXPECT_EQ(logged.Find("Settings changed"), wxNOT_FOUND) << logged;

    // The setting as it was.
    ASSERT_EQ(pvProcessRemoteCommand::ExecuteRemoteCommand(
                  "set_app_settings web_protocol=" + before, text),
              0)
        << text;
    EXPECT_EQ(ConfigValue("web_protocol"), before);
}

INSTANTIATE_TEST_SUITE_P(Cancels, WizardCancelTest, ::testing::ValuesIn(kCancels),
                         [](const ::testing::TestParamInfo<CancelCase>& info)
                         { return std::string(info.param.name); });

TEST_F(RequestQueueTest, TheNextRequestRunsWhileAnOutcomeIsShownInABox)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ServiceProcess& service = ClientGuiEnvironment::Service();
    // The service traces each request it is asked, naming its command.
    ASSERT_TRUE(
        pvProcessRemoteCommand::ExecuteRemoteCommand("add_trace_mask ipc_connection").empty());
    FakeSystemctl systemctl;
    systemctl.SetState(std::to_string(service.Pid()));
    struct Resume
    {
        ServiceProcess& service;
        ~Resume() { service.Resume(); }
    } resume{service};

    // Verify's self test waits for the stopped service, and a sync waits behind it.
    ASSERT_TRUE(service.Pause());
    Send(ID_MENUITEM_VERIFY_CONFIG);
    ASSERT_TRUE(PumpUntil([] { return pvRemoteCommandsWaiting() == 1; }, 30000));
    Send(ID_MENUITEM_SYNC_NOW);
    ASSERT_TRUE(PumpUntil([] { return pvRemoteCommandsWaiting() == 2; }, 5000));

    // The self test's outcome is told in a box. While it stands (the window's loop waits for
    // the operator), the sync has gone out: the service is asked for it (its trace of the
    // request names it; a pull of the service's own, as its first cycle after a start makes,
    // would not tell) and its web call reaches the web service.
    DeliveryService& web = ClientGuiEnvironment::Web();
    const size_t pulls = web.Requests("pull").size();
    const size_t logBefore = service.Log().size();
    const std::string asked = "OnRequest for item " PV_IPC_SHELL_COMMAND " webcall";
    ShownBoxes boxes;
    bool askedUnderTheBox = false;
    bool syncedUnderTheBox = false;
    boxes.onShown = [&]
    {
        if (boxes.texts.size() != 1)
            return;
        askedUnderTheBox = WaitUntil(
            [&] { return service.Log().find(asked, logBefore) != std::string::npos; }, 15000, 50);
        syncedUnderTheBox =
            WaitUntil([&] { return web.Requests("pull").size() > pulls; }, 15000, 50);
    };
    service.Resume();
    ASSERT_TRUE(PumpUntil([&] { return !boxes.texts.empty(); }, 60000));
    EXPECT_EQ(boxes.texts[0], "Verify Success: Self-test OK");
    EXPECT_TRUE(askedUnderTheBox) << "the service was not asked for the sync under the box";
    EXPECT_TRUE(syncedUnderTheBox);
    EXPECT_TRUE(
        PumpUntil([] { return StatusText() == "Call to Palvane servers initiated."; }, 30000))
        << StatusText();
    EXPECT_TRUE(PumpUntil([] { return pvRemoteCommandsWaiting() == 0; }, 30000));
    pvProcessRemoteCommand::ExecuteRemoteCommand("remove_trace_mask ipc_connection");
}

} // namespace
