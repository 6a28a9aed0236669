// The client as an operator sees it: the real program's application object and main window on
// a display (Xvfb in CI), against the real `service` program and the delivery web service
// fixture. Screenshots of the main states go into the build folder.
#include <gtest/gtest.h>

#include "platform/RunProgram.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/statusbr.h>
#include <wx/uiaction.h>

#include "controller/palvane_app.h"
#include "data_structures/Settings.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"
#include "gui/downloader_client.h"
#include "gui/transfer_data_view.h"
#include "model/delivery_model.h"
#include "support/PeerSupport.h"

#ifndef PV_SCREENSHOT_FOLDER
#define PV_SCREENSHOT_FOLDER "."
#endif

namespace
{
using namespace pvtest;

bool PumpUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        wxTheApp->Yield(true);
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Pump(int ms)
{
    PumpUntil([] { return false; }, ms);
}

DownloaderClient* Window()
{
    return wxGetApp().m_downloader_client;
}

wxString StatusText()
{
    return Window()->GetStatusBar()->GetStatusText(0);
}

// The window as the screen shows it, written as PNG into the build folder. The X server's
// own picture is taken by ImageMagick's `import` (wxScreenDC under GTK 3 keeps giving the
// first picture it took).
void Screenshot(const std::string& name)
{
    Window()->Raise();
    Window()->Refresh();
    Window()->Update();
    Pump(500);
    const wxRect rect = Window()->GetScreenRect();
    const wxString path = std::string(PV_SCREENSHOT_FOLDER) + "/client_" + name + ".png";
    pvSysProgramResult result;
    wxString err;
    const int rc = pvSysRunProgram(
        {"/usr/bin/import", "-window", "root", "-crop",
         wxString::Format("%dx%d+%d+%d", rect.GetWidth(), rect.GetHeight(), rect.GetX(),
                          rect.GetY()),
         "+repage", path},
        20000, result, err);
    EXPECT_TRUE(rc == pvOK && result.exitCode == 0)
        << "screenshot " << name << ": " << U(err) << U(result.errors);
}

FixtureDelivery D(long dfid, const std::string& name, bool wrongCrc = false)
{
    FixtureDelivery d;
    d.dfid = dfid;
    d.fileName = name;
    d.wrongCrc = wrongCrc;
    return d;
}

wxString StatusOf(const char* dfid)
{
    const pvDeliveryFile* record = gDeliveryModel ? gDeliveryModel->FindByDfid(dfid) : nullptr;
    return record ? pvDeliveryModel::GetStatus(record) : wxString("absent");
}

bool ListShows(const char* dfid)
{
    const pvDeliveryFile* record = gDeliveryModel ? gDeliveryModel->FindByDfid(dfid) : nullptr;
    return record && Window()->GetTransferDataView()->GetModel() == gDeliveryModel &&
           !Window()
                ->GetTransferDataView()
                ->GetItemRect(wxDataViewItem(const_cast<pvDeliveryFile*>(record)))
                .IsEmpty();
}

// The client's own folders: no configuration file, so this is a first run on defaults.
class ClientWindowTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_root = new TempDir();
        s_env.emplace_back(new EnvGuard("ALLUSERSPROFILE", s_root->File("all")));
        s_env.emplace_back(new EnvGuard("LOCALAPPDATA", s_root->File("local")));
        s_env.emplace_back(new EnvGuard("TMPDIR", s_root->Path()));
        s_web = new DeliveryService();
        s_service = new ServiceProcess();
        ASSERT_TRUE(wxTheApp->CallOnInit());
    }
    static void TearDownTestSuite()
    {
        // The link goes first, while events still run, as when the operator closes the client.
        s_service->Stop();
        PumpUntil([] { return !gIpcClient->IsConnected(); }, 10000);
        if (Window())
            Window()->Destroy();
        Pump(200);
        wxTheApp->OnExit();
        delete s_service;
        delete s_web;
        s_env.clear();
        delete s_root;
    }

    static TempDir* s_root;
    static std::vector<std::unique_ptr<EnvGuard>> s_env;
    // Left running by the first test, so that later ones see a steady connection.
    static DeliveryService* s_web;
    static ServiceProcess* s_service;
};
DeliveryService* ClientWindowTest::s_web = nullptr;
ServiceProcess* ClientWindowTest::s_service = nullptr;
TempDir* ClientWindowTest::s_root = nullptr;
std::vector<std::unique_ptr<EnvGuard>> ClientWindowTest::s_env;

TEST_F(ClientWindowTest, StartsAloneThenConnectsShowsDeliveriesAndReconnects)
{
    // The connection starts 150 ms after start-up: point it at the service first.
    DeliveryService& web = *s_web;
    std::string err;
    ASSERT_TRUE(web.Start(err)) << err;
    web.AddFile("one.mxf", "first spot");
    web.AddFile("two.mxf", "second spot");
    web.AddFile("bad.mxf", "third spot");
    ASSERT_TRUE(web.SetDeliveries({D(901, "one.mxf"), D(902, "two.mxf"), D(903, "bad.mxf", true)}));
    ServiceProcess::Settings settings;
    settings.websiteAddress = web.Address();
    settings.accessId = web.AccessCode();
    settings.ipcPort = FreeLoopbackPort();
    ASSERT_NE(settings.ipcPort, 0);
    gAppSettings.SetIpcPortNumber(settings.ipcPort);

    // The window as first shown: the list alone, the Support menu off the bar.
    wxMenuBar* bar = Window()->GetMenuBar();
    EXPECT_EQ(bar->GetMenuCount(), 2u);
    EXPECT_EQ(bar->FindMenu("Support"), wxNOT_FOUND);
    EXPECT_EQ(bar->GetLabel(ID_MENUITEM_SHOW_SPOT_DETAILS), "Show File Details");
    EXPECT_EQ(bar->GetLabel(ID_MENUITEM_SHOW_LOG), "Show Log");
    EXPECT_TRUE(Window()->IsFirstRunPending());

    // No service yet: connecting, then retrying.
    ASSERT_TRUE(PumpUntil(
        [] { return StatusText().StartsWith("Connecting to windows service..."); }, 3000));
    ASSERT_TRUE(PumpUntil(
        [] { return StatusText() == "Connecting to windows service...  (retrying)"; }, 3000));
    Screenshot("connecting");

    ServiceProcess& service = *s_service;
    ASSERT_TRUE(service.Start(settings, err)) << err;
    ASSERT_TRUE(PumpUntil([] { return gIpcClient->IsAdviseInProgress(); }, 15000));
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
    ASSERT_TRUE(service.Start(settings, err)) << err;
    ASSERT_TRUE(PumpUntil(
        [] { return gIpcClient->IsAdviseInProgress() && gIpcClient->IsConnected(); }, 15000));
    ASSERT_TRUE(PumpUntil([] { return StatusOf("901") == "downloaded"; }, 10000));
}

TEST_F(ClientWindowTest, AltSTogglesTheSupportMenuBetweenAdminAndHelp)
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

TEST_F(ClientWindowTest, TimedStatusTextsReplaceAndClearThemselves)
{
    ASSERT_TRUE(PumpUntil([] { return gIpcClient->IsConnected(); }, 5000));
    Window()->SetStatusText("kept", -1);
    Window()->SetStatusText("first", 1);
    EXPECT_EQ(StatusText(), "first");
    Window()->SetStatusText("second", -1);
    Pump(1500);
    EXPECT_EQ(StatusText(), "second");
    Window()->SetStatusText("gone", 0);
    ASSERT_TRUE(PumpUntil([] { return StatusText().IsEmpty(); }, 2000));
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!wxEntryStart(argc, argv))
    {
        fprintf(stderr, "wxWidgets could not be initialised (no display?)\n");
        return 1;
    }
    wxInitAllImageHandlers();
    // Log lines go to the test's output, never into a message box that waits for a click.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    int rc = 0;
    {
        wxGUIEventLoop loop;
        wxEventLoopActivator activate(&loop);
        rc = RUN_ALL_TESTS();
    }
    wxEntryCleanup();
    return rc;
}
