// The client as an operator sees it: the real program's application object and main window on
// a display (Xvfb in CI), against the real `service` program and the delivery web service
// fixture. Screenshots of the main states go into the build folder.
#include <gtest/gtest.h>

#include <thread>

#include <wx/log.h>
#include <wx/menu.h>
#include <wx/splitter.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "ClientGuiSupport.h"
#include "client_utilities/process_remote_command.h"
#include "controller/palvane_app.h"
#include "data_structures/Settings.h"
#include "gui/downloader_client.h"
#include "gui/message_box.h"
#include "gui/transfer_data_view.h"
#include "ipc/ipc_client.h"
#include "model/delivery_model.h"
#include "model/incorporate_info_event.h"
#include "support/ChildProcess.h"

namespace
{
using namespace pvtest;

TEST(ClientWindowTest, StartsAloneThenConnectsShowsDeliveriesAndReconnects)
{
    DeliveryService& web = ClientGuiEnvironment::Web();
    ServiceProcess& service = ClientGuiEnvironment::Service();
    ServiceProcess::Settings& settings = ClientGuiEnvironment::Settings();
    std::string err;
    // Another test may have connected the client already: then this one begins without the
    // service, as if it had just gone.
    const bool firstStart = !ClientGuiEnvironment::ServiceEverStarted();
    if (service.Running())
    {
        ASSERT_EQ(service.Stop(), 0);
    }
    if (web.Port() == 0)
    {
        ASSERT_TRUE(web.Start(err)) << err;
        settings.websiteAddress = web.Address();
        settings.accessId = web.AccessCode();
    }
    web.AddFile("one.mxf", "first spot");
    web.AddFile("two.mxf", "second spot");
    web.AddFile("bad.mxf", "third spot");
    ASSERT_TRUE(web.SetDeliveries(
        {Listed(901, "one.mxf"), Listed(902, "two.mxf"), Listed(903, "bad.mxf", "", true)}));

    // The window as first shown: the list alone, the Support menu off the bar.
    if (firstStart)
    {
        wxMenuBar* bar = Window()->GetMenuBar();
        EXPECT_EQ(bar->GetMenuCount(), 2u);
        EXPECT_EQ(bar->FindMenu("Support"), wxNOT_FOUND);
        EXPECT_EQ(bar->GetLabel(ID_MENUITEM_SHOW_SPOT_DETAILS), "Show File Details");
        EXPECT_EQ(bar->GetLabel(ID_MENUITEM_SHOW_LOG), "Show Log");
        EXPECT_TRUE(Window()->IsFirstRunPending());
    }

    // No service yet: connecting, then retrying.
    ASSERT_TRUE(PumpUntil(
        [] { return StatusText().StartsWith("Connecting to windows service..."); }, 3000));
    ASSERT_TRUE(PumpUntil(
        [] { return StatusText() == "Connecting to windows service...  (retrying)"; }, 3000));
    Screenshot("connecting");

    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    EXPECT_FALSE(Window()->IsFirstRunPending());
    EXPECT_EQ(StatusText(), "Connecting to windows service...connected.");

    ASSERT_TRUE(PumpUntil(
        []
        {
            return StatusOf("901") == "downloaded" && StatusOf("902") == "downloaded" &&
                   StatusOf("903").StartsWith("error_state");
        },
        60000))
        << StatusOf("901") << " " << StatusOf("902") << " " << StatusOf("903");
    EXPECT_TRUE(ListShows("901"));
    EXPECT_TRUE(ListShows("902"));
    EXPECT_TRUE(ListShows("903"));
    EXPECT_EQ(Window()->CountTransferDataItems(), 3);
    Screenshot("list_filled");

    // The service goes away: the client retries, the list stays as it was.
    ASSERT_EQ(service.Stop(), 0);
    ASSERT_TRUE(PumpUntil([] { return !gIpcClient->IsConnected(); }, 10000));
    ASSERT_TRUE(PumpUntil(
        [] { return StatusText() == "Connecting to windows service...  (retrying)"; }, 5000));
    Screenshot("disconnected");

    // And comes back: the client reconnects and the feed starts again.
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ASSERT_TRUE(PumpUntil([] { return StatusOf("901") == "downloaded"; }, 10000));
}

void Send(int id)
{
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(Window());
    Window()->GetEventHandler()->ProcessEvent(event);
}

wxWindow* Part(int id)
{
    return Window()->FindWindow(id);
}

// A service that hangs while the client connects to it does not hold the window: the attempt
// waits for the service while the window goes on handling its events; once the service
// answers again the client connects and the feed brings the rows.
TEST(ClientWindowTest, AHungServiceNeverHoldsTheWindowWhileItConnects)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ServiceProcess& service = ClientGuiEnvironment::Service();
    DeliveryService& web = ClientGuiEnvironment::Web();
    ShortChannelTimeouts shortTimeouts;
    {
        HungService hung(service);
        // No reply in time drops the link: the client connects anew, to the hung service.
        // The sync asked for is told as not started, in a box.
        std::vector<std::string> boxes;
        pvSetMessageBoxHandlerForTesting(
            [&](const wxString& message, const wxString& caption, long)
            {
                boxes.push_back(U(caption + ": " + message));
                return wxOK;
            });
        Send(ID_MENUITEM_SYNC_NOW);
        EXPECT_TRUE(PumpUntil([&] { return !boxes.empty(); }, 10000));
        pvSetMessageBoxHandlerForTesting(nullptr);
        EXPECT_EQ(boxes, std::vector<std::string>{
                             "Sync Now: The sync was not started: No reply from service."});
        // The turns of a timer of the window's thread that find it saying that it connects.
        int turnsWhileConnecting = 0;
        wxTimer timer;
        timer.Bind(wxEVT_TIMER,
                   [&](wxTimerEvent&)
                   {
                       if (StatusText() == "Connecting to windows service...")
                           ++turnsWhileConnecting;
                   });
        timer.Start(100);
        EXPECT_TRUE(PumpUntil([&] { return turnsWhileConnecting >= 5; }, 30000))
            << turnsWhileConnecting << " " << U(StatusText());
        EXPECT_FALSE(gIpcClient->IsConnected());
        Screenshot("connecting_to_hung_service");
    }

    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    EXPECT_TRUE(PumpUntil(
        [] { return StatusText() == "Connecting to windows service...connected."; }, 10000))
        << U(StatusText());
    web.AddFile("after_hang.mxf", "a spot after the hang");
    ASSERT_TRUE(web.SetDeliveries({Listed(971, "after_hang.mxf")}));
    EXPECT_EQ(pvProcessRemoteCommand::ExecuteRemoteCommand("webcall"),
              "Call to Palvane servers initiated.");
    EXPECT_TRUE(PumpUntil([] { return ListShows("971"); }, 30000));
}

// The lower panes open at the sizes they are meant for: the transfer list over the upper half,
// the two lower panes side by side at half the width each, whichever shows first; a resize
// keeps those proportions.
TEST(ClientWindowTest, TheLowerPanesOpenAtHalfTheAreaAndKeepItOnResize)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    if (Window()->CountTransferDataItems() == 0)
    {
        DeliveryService& web = ClientGuiEnvironment::Web();
        web.AddFile("pane.mxf", "a spot for the panes");
        ASSERT_TRUE(web.SetDeliveries({Listed(961, "pane.mxf")}));
        EXPECT_EQ(pvProcessRemoteCommand::ExecuteRemoteCommand("webcall"),
                  "Call to Palvane servers initiated.");
        ASSERT_TRUE(PumpUntil([] { return Window()->CountTransferDataItems() > 0; }, 30000));
    }
    Window()->SetSplitterConfiguration(false, false);
    Window()->GetTransferDataView()->UnselectAll();
    wxLogMessage("A line for the log pane's picture.");
    // Wholly on the screen for the pictures.
    const wxRect place = Window()->GetRect();
    Window()->Move(0, 0);

    auto* main = wxDynamicCast(Part(ID_SPLITTERWINDOW_MAIN), wxSplitterWindow);
    auto* lower = wxDynamicCast(Part(ID_SPLITTERWINDOW_AUXILIARY_INFO), wxSplitterWindow);
    ASSERT_NE(main, nullptr);
    ASSERT_NE(lower, nullptr);
    wxWindow* list = Part(ID_TRANSFER_DATA_VIEW);
    wxWindow* details = Part(ID_LISTCTRL_SPOT_DETAILS);
    wxWindow* log = Part(ID_TEXTCTRL_LOG);
    // Within the sash and the splitters' borders.
    const int slack = main->GetSashSize() + 8;
    const auto expectHalves = [&](bool withDetails, bool withLog)
    {
        Pump(300);
        SCOPED_TRACE(std::string(withDetails ? "details " : "") + (withLog ? "log" : ""));
        ASSERT_TRUE(main->IsSplit());
        EXPECT_EQ(details->IsShown(), withDetails);
        EXPECT_EQ(log->IsShown(), withLog);
        const int height = main->GetClientSize().GetHeight();
        EXPECT_NEAR(list->GetSize().GetHeight(), height / 2, slack);
        EXPECT_NEAR(lower->GetSize().GetHeight(), height / 2, slack);
        const int width = lower->GetClientSize().GetWidth();
        for (wxWindow* pane : {details, log})
        {
            if (pane->IsShown())
            {
                EXPECT_NEAR(pane->GetSize().GetWidth(), withDetails && withLog ? width / 2 : width,
                            slack)
                    << pane->GetName();
            }
        }
    };

    Send(ID_MENUITEM_SHOW_LOG);
    expectHalves(false, true);
    Screenshot("pane_log");
    Send(ID_MENUITEM_SHOW_LOG);
    Send(ID_MENUITEM_SHOW_SPOT_DETAILS);
    expectHalves(true, false);
    Screenshot("pane_details");
    Send(ID_MENUITEM_SHOW_LOG);
    expectHalves(true, true);
    Screenshot("panes_both");

    Window()->SetSize(Window()->FromDIP(wxSize(800, 450)));
    expectHalves(true, true);
    Screenshot("panes_both_smaller");
    // Hidden while the window grows, then shown again: still halves.
    Window()->SetSplitterConfiguration(false, false);
    Window()->SetSize(Window()->FromDIP(wxSize(1100, 750)));
    Pump(300);
    Window()->SetSplitterConfiguration(true, true);
    expectHalves(true, true);

    Window()->SetSplitterConfiguration(false, false);
    Window()->SetSize(place);
    Window()->GetTransferDataView()->UnselectAll();
}

TEST(ClientWindowTest, AltSTogglesTheSupportMenuBetweenAdminAndHelp)
{
    wxMenuBar* bar = Window()->GetMenuBar();
    Window()->Raise();
    Window()->SetFocus();
    Pump(300);
    wxUIActionSimulator sim;
    sim.Char('s', wxMOD_ALT);
    ASSERT_TRUE(PumpUntil([&] { return bar->FindMenu("Support") != wxNOT_FOUND; }, 3000));
    EXPECT_EQ(bar->GetMenuCount(), 3u);
    EXPECT_EQ(bar->FindMenu("Support"), 1);
    sim.Char('s', wxMOD_ALT);
    ASSERT_TRUE(PumpUntil([&] { return bar->FindMenu("Support") == wxNOT_FOUND; }, 3000));
}

TEST(ClientWindowTest, TimedStatusTextsReplaceAndClearThemselves)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    Window()->SetStatusText("kept", -1);
    Window()->SetStatusText("first", 1);
    EXPECT_EQ(StatusText(), "first");
    Window()->SetStatusText("second", -1);
    Pump(1500);
    EXPECT_EQ(StatusText(), "second");
    Window()->SetStatusText("gone", 0);
    ASSERT_TRUE(PumpUntil([] { return StatusText().IsEmpty(); }, 2000));
}

// A text longer than the status bar's field, such as the reason the service refused an
// account, ends in "..." (and shows whole in the field's tooltip), never cut without a sign.
TEST(ClientWindowTest, AStatusTextLongerThanItsFieldEndsInAnEllipsis)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    wxStatusBar* bar = Window()->GetStatusBar();
    const wxString text =
        "The Palvane service refused the connection: user pvcli2b224219 is neither root, the "
        "service's account nor a member of the group palvane.";
    ASSERT_GT(bar->GetTextExtent(text).GetWidth(), bar->GetSize().GetWidth() / 2);
    Window()->SetStatusText(text, -1);
    bar->Refresh();
    bar->Update();
    Screenshot("status_bar_long_text");
    // Drawn ending in "...", which tells the operator that the tooltip holds the rest.
    ASSERT_TRUE(PumpUntil([&] { return bar->GetField(0).IsEllipsized(); }, 3000));
    EXPECT_EQ(StatusText(), text);
    Window()->SetStatusText("short", -1);
    bar->Refresh();
    bar->Update();
    EXPECT_TRUE(PumpUntil([&] { return !bar->GetField(0).IsEllipsized(); }, 3000));
    Window()->SetStatusText("", -1);
}

// A large advise does not hold the window: its rows come read already (as the connection's
// reading thread reads them), the window applies them a slice a turn of its event loop, and
// an event queued behind the advise is handled while the advise is still being applied.
TEST(ClientWindowTest, ALargeAdviseIsAppliedASliceATurnOfTheEventLoop)
{
    const int rows = 3 * static_cast<int>(PV_MODEL_SLICE_NOTICES);
    const auto payload = [rows](bool deleted)
    {
        pvArrayHashMap index;
        index.Add(pvHashMap());
        index[0]["signal"] = "delivery_model";
        for (int i = 1; i <= rows; ++i)
        {
            pvHashMap row;
            row["dfid"] = wxString::Format("%d", 910000 + i);
            row["file_name"] = wxString::Format("large_%d.mxf", i);
            row["is_deleted"] = deleted ? "1" : "0";
            index.Add(row);
        }
        auto* event = new pvIncorporateInfoEvent(EVT_INCORPORATE_INFO, 0);
        event->SetData(index);
        std::thread([event] { event->GetData().PrepareRows(); }).join();
        return event;
    };
    const wxString last = wxString::Format("%d", 910000 + rows);
    bool handled = false;
    bool applying = false;
    Window()->GetEventHandler()->QueueEvent(payload(false));
    Window()->CallAfter(
        [&]
        {
            handled = true;
            applying = gDeliveryModel->IsApplying();
        });
    ASSERT_TRUE(PumpUntil(
        [&] { return handled && !gDeliveryModel->IsApplying() && Record(last.c_str()); }, 30000));
    EXPECT_TRUE(applying);
    EXPECT_TRUE(Record("910001"));

    // Gone again, for the tests that follow.
    Window()->GetEventHandler()->QueueEvent(payload(true));
    ASSERT_TRUE(PumpUntil(
        [&] { return !gDeliveryModel->IsApplying() && !Record("910001") && !Record(last.c_str()); },
        30000));
}

// The shipped program itself, not only its code in this test program: it must bring up its own
// application object and keep running until it is told to end.
TEST(ClientProgramTest, StartsItsWindowAndRunsUntilStopped)
{
    TempDir root;
    ChildProcess::Options options;
    options.environment = {"ALLUSERSPROFILE=" + root.File("all"),
                           "LOCALAPPDATA=" + root.File("local"), "TMPDIR=" + root.Path()};
    options.mergeStderr = true;
    ChildProcess client({TestProgramPath("../client/client")}, options);
    ASSERT_TRUE(client.Started());
    EXPECT_EQ(client.Wait(3000), -1) << "the client ended at once:\n" << client.ReadAll(1000);
    client.Stop();
    EXPECT_EQ(client.ReadAll(1000).find("assert"), std::string::npos);
}

} // namespace
