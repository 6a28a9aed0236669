/*
 * Gives the client GUI tests a running client and the programs around it. A global gtest
 * environment makes a temporary root with environment overrides, the web delivery service and the
 * service process, runs the app's OnInit, and starts a timer that handles modal wizards. Tests
 * then reach all of this through the shared state: they start the web service and the service on
 * demand, deliver files, and wait on the wx event loop until a condition holds. Fixtures stand in
 * for message boxes, xdg-open and systemctl. main starts wxWidgets without its own main loop and
 * runs every test inside an activated GUI event loop.
 */
#include "ClientGuiSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <memory>
#include <set>
#include <vector>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/statusbr.h>
#include <wx/timer.h>
#include <wx/wizard.h>

#include "client_utilities/process_remote_command.h"
#include "connection/IpcTransport.h"
#include "controller/palvane_app.h"
#include "data_structures/Settings.h"
#include "gui/command_window.h"
#include "gui/downloader_client.h"
#include "gui/message_box.h"
#include "gui/transfer_data_view.h"
#include "ipc/ipc_client.h"
#include "model/delivery_model.h"
#include "platform/RunProgram.h"
#include "platform/ServiceManager.h"
#include "support/PeerSupport.h"

#ifndef PV_SCREENSHOT_FOLDER
// Screenshots go to the working directory unless the build names a folder.
#define PV_SCREENSHOT_FOLDER "."
#endif

namespace pvtest
{

bool PumpUntil(const std::function<bool()>& condition, int timeoutMs)
{
    // Each check first yields to the event loop, so timers, socket replies and synthetic clicks
    // are handled before the condition is read; Yield(true) does nothing if a yield is already
    // under way instead of nesting one.
    return WaitUntil(
        [&]
        {
            wxTheApp->Yield(true);
            return condition();
        },
        timeoutMs, 20);
}

void Pump(int ms)
{
    // A condition that never holds keeps events running for the whole `ms`.
    PumpUntil([] { return false; }, ms);
}

bool HandlesEvents()
{
    // A 100 ms timer needs about half a second of handled events to tick five times, so this is
    // true only if timer events are dispatched within 5 s; the timer stops when it goes out of
    // scope.
    int ticks = 0;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ++ticks; });
    timer.Start(100);
    return PumpUntil([&] { return ticks >= 5; }, 5000);
}

DownloaderClient* Window()
{
    return wxGetApp().m_downloader_client;
}

wxString StatusText()
{
    return Window()->GetStatusBar()->GetStatusText(0);
}

pvCommandWindow* OpenCommandWindow()
{
    // Children open before the menu command are remembered, so a command window that was already
    // open is not returned; null if the command opened no new child of that type.
    std::set<wxWindow*> before(Window()->GetChildren().begin(), Window()->GetChildren().end());
    wxCommandEvent open(wxEVT_MENU, ID_MENUITEM_OPEN_CMD_WINDOW);
    open.SetEventObject(Window());
    Window()->GetEventHandler()->ProcessEvent(open);
    for (wxWindow* child : Window()->GetChildren())
    {
        auto* window = wxDynamicCast(child, pvCommandWindow);
        if (window && !before.count(child))
            return window;
    }
    return nullptr;
}

// The X server's own picture is taken by ImageMagick's `import` (wxScreenDC under GTK 3 keeps
// giving the first picture it took).
void Screenshot(const std::string& name, wxWindow* window)
{
    if (!window)
        window = Window();
    // Raising and repainting, then pumping 500 ms, lets the drawing reach the X server before
    // `import` reads the root window.
    window->Raise();
    window->Refresh();
    window->Update();
    Pump(500);
    const wxRect rect = window->GetScreenRect();
    const wxString path = std::string(PV_SCREENSHOT_FOLDER) + "/client_" + name + ".png";
    pvSysProgramResult result;
    wxString err;
    // The crop is the window's screen rectangle, e.g. 800x600+10+20, and +repage drops the page
    // offset from the PNG; the run may take up to 20 s.
    const int rc = pvSysRunProgram({"/usr/bin/import", "-window", "root", "-crop",
                                    wxString::Format("%dx%d+%d+%d", rect.GetWidth(),
                                                     rect.GetHeight(), rect.GetX(), rect.GetY()),
                                    "+repage", path},
                                   20000, result, err);
    // A failed picture is a non-fatal expectation, so the test goes on.
    EXPECT_TRUE(rc == pvOK && result.exitCode == 0)
        << "screenshot " << name << ": " << U(err) << U(result.errors);
}

bool DeliverAndWait(const std::vector<FixtureDelivery>& deliveries, std::string& err)
{
    // The web service and the service are started first if needed; each file gets the content
    // "content of <name>".
    if (!ClientGuiEnvironment::EnsureConnected(err))
        return false;
    DeliveryService& web = ClientGuiEnvironment::Web();
    for (const FixtureDelivery& d : deliveries)
        web.AddFile(d.fileName, "content of " + d.fileName);
    // Set before either early return so that every false result carries a reason.
    err = "the web call did not start, or the deliveries were not all listed in time";
    if (!web.SetDeliveries(deliveries) || pvProcessRemoteCommand::ExecuteRemoteCommand("webcall") !=
                                              "Call to Palvane servers initiated.")
        return false;
    // Waits up to 60 s until every dfid has its final status: a wrong-CRC file "error_state
    // undownloaded", any other "downloaded".
    return PumpUntil(
        [&]
        {
            for (const FixtureDelivery& d : deliveries)
            {
                const wxString status = StatusOf(std::to_string(d.dfid).c_str());
                if (status != (d.wrongCrc ? "error_state undownloaded" : "downloaded"))
                    return false;
            }
            return true;
        },
        60000);
}

ShortChannelTimeouts::ShortChannelTimeouts()
{
    // While this object lives, channel timeouts are 2000 ms each; the destructor sets them to
    // 10000, whatever they were before.
    pvTCPConnection::SetTimeoutsForTesting(2000, 2000);
}

ShortChannelTimeouts::~ShortChannelTimeouts()
{
    pvTCPConnection::SetTimeoutsForTesting(10000, 10000);
}

pvDeliveryFile* Record(const char* dfid)
{
    // Null before the model exists or when no row has that dfid.
    return gDeliveryModel ? gDeliveryModel->FindByDfid(dfid) : nullptr;
}

wxString StatusOf(const char* dfid)
{
    const pvDeliveryFile* record = Record(dfid);
    // "absent" matches no real status word, so waits on a status keep waiting.
    return record ? pvDeliveryModel::GetStatus(record) : wxString("absent");
}

bool ListShows(const char* dfid)
{
    // True only if the row exists, the view shows the global model, and the row has been laid out
    // with a non-empty rectangle.
    pvDeliveryFile* record = Record(dfid);
    return record && Window()->GetTransferDataView()->GetModel() == gDeliveryModel &&
           !Window()->GetTransferDataView()->GetItemRect(gDeliveryModel->ItemOf(record)).IsEmpty();
}

namespace
{
// Hands each wizard that runs modally to its driver, or cancels it.
class WizardWatch : public wxTimer
{
public:
    std::deque<std::function<void(wxWizard*)>> drivers;

    // Runs every 100 ms. A driver may run nested event loops that fire this timer again; m_busy
    // keeps those nested ticks from handling the same wizard twice.
    void Notify() override
    {
        if (m_busy)
            return;
        wxWizard* wizard = nullptr;
        // With several modal wizards open, the last one in the top-level list is taken.
        for (wxWindow* window : wxTopLevelWindows)
        {
            wxWizard* candidate = wxDynamicCast(window, wxWizard);
            if (candidate && candidate->IsModal())
                wizard = candidate;
        }
        if (!wizard)
            return;
        m_busy = true;
        // Drivers are used first in, first out, one per wizard; a wizard with no driver is
        // cancelled.
        if (!drivers.empty())
        {
            const std::function<void(wxWizard*)> drive = drivers.front();
            drivers.pop_front();
            drive(wizard);
        }
        // The wizard's modal run has not returned while this runs inside it: it still exists.
        if (wizard->IsModal())
            wizard->EndModal(wxID_CANCEL);
        m_busy = false;
    }

private:
    bool m_busy = false;
};

// Owned by the environment from SetUp to TearDown; TearDown releases it in the reverse order.
struct Shared
{
    std::unique_ptr<TempDir> root;
    std::vector<std::unique_ptr<EnvGuard>> env;
    std::unique_ptr<DeliveryService> web;
    std::unique_ptr<ServiceProcess> service;
    ServiceProcess::Settings settings;
    bool serviceEverStarted = false;
    std::unique_ptr<WizardWatch> wizardWatch;
};
Shared* gShared = nullptr;

class Environment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        gShared = new Shared();
        gShared->root.reset(new TempDir());
        // These variables point the app's data and temporary files into the test root.
        gShared->env.emplace_back(new EnvGuard("ALLUSERSPROFILE", gShared->root->File("all")));
        gShared->env.emplace_back(new EnvGuard("LOCALAPPDATA", gShared->root->File("local")));
        gShared->env.emplace_back(new EnvGuard("TMPDIR", gShared->root->Path()));
        gShared->web.reset(new DeliveryService());
        gShared->service.reset(new ServiceProcess());
        // A port of 0 means none was free, and the setup stops there.
        gShared->settings.ipcPort = FreeLoopbackPort();
        ASSERT_NE(gShared->settings.ipcPort, 0);
        // OnInit runs by hand because the wx main loop is never entered.
        ASSERT_TRUE(wxTheApp->CallOnInit());
        gShared->wizardWatch.reset(new WizardWatch());
        gShared->wizardWatch->Start(100);
        // The connection starts shortly after start-up: point it at the service's port.
        gAppSettings.SetIpcPortNumber(gShared->settings.ipcPort);
    }
    // Stops the service and waits up to 10 s for the disconnect. It stops the wizard timer before
    // the window goes, then pumps 200 ms so the deferred destruction of the top-level window runs
    // before OnExit.
    void TearDown() override
    {
        // The link goes first, while events still run, as when the operator closes the client.
        gShared->service->Stop();
        PumpUntil([] { return !gIpcClient->IsConnected(); }, 10000);
        gShared->wizardWatch.reset();
        if (Window())
            Window()->Destroy();
        Pump(200);
        wxTheApp->OnExit();
        gShared->service.reset();
        gShared->web.reset();
        gShared->env.clear();
        gShared->root.reset();
        delete gShared;
        gShared = nullptr;
    }
};
} // namespace

void DriveNextWizard(std::function<void(wxWizard*)> drive)
{
    // Queued for the next modal wizard; PendingWizardDrivers counts those still unused.
    gShared->wizardWatch->drivers.push_back(std::move(drive));
}

size_t PendingWizardDrivers()
{
    return gShared->wizardWatch->drivers.size();
}

DeliveryService& ClientGuiEnvironment::Web()
{
    return *gShared->web;
}

ServiceProcess& ClientGuiEnvironment::Service()
{
    return *gShared->service;
}

ServiceProcess::Settings& ClientGuiEnvironment::Settings()
{
    return gShared->settings;
}

const TempDir& ClientGuiEnvironment::Root()
{
    return *gShared->root;
}

bool ClientGuiEnvironment::ServiceEverStarted()
{
    return gShared->serviceEverStarted;
}

bool ClientGuiEnvironment::EnsureConnected(std::string& err)
{
    Shared& s = *gShared;
    // A port of 0 means the web service has not started; its address and access code go into the
    // settings before the service is started with them.
    if (s.web->Port() == 0)
    {
        if (!s.web->Start(err))
            return false;
        s.settings.websiteAddress = s.web->Address();
        s.settings.accessId = s.web->AccessCode();
    }
    // Calling this again once the service runs starts nothing new; it only waits again for the
    // connection.
    if (!s.service->Running())
    {
        if (!s.service->Start(s.settings, err))
            return false;
        s.serviceEverStarted = true;
    }
    // Connected alone is not enough: the delivery feed's advise must also be in progress.
    if (!PumpUntil([] { return gIpcClient->IsAdviseInProgress() && gIpcClient->IsConnected(); },
                   20000))
    {
        err = "the client did not connect to the service";
        return false;
    }
    return true;
}

void Send(int id, int payload, wxWindow* window)
{
    // The menu command is handled synchronously by the given window, or by the main window when
    // none is given, with `payload` readable through GetInt.
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetInt(payload);
    event.SetEventObject(window ? window : Window());
    (window ? window : Window())->GetEventHandler()->ProcessEvent(event);
}

ShownBoxes::ShownBoxes()
{
    // While this object lives, no box is shown: each is recorded as "caption: message", calls
    // onShown if set, and is answered wxOK. The destructor hands a default-constructed handler
    // back.
    pvSetMessageBoxHandlerForTesting(
        [this](const wxString& message, const wxString& caption, long)
        {
            texts.push_back(U(caption + ": " + message));
            if (onShown)
                onShown();
            return wxOK;
        });
}

ShownBoxes::~ShownBoxes()
{
    pvSetMessageBoxHandlerForTesting(pvMessageBoxHandler());
}

StandInOpener::StandInOpener(int exitCode)
{
    const std::string script = m_dir.File("xdg-open");
    WriteFile(script, exitCode == 0
                          ? "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + m_dir.File("opened") + "'\n"
                          : "#!/bin/sh\nexit " + std::to_string(exitCode) + "\n");
    chmod(script.c_str(), 0755);
    const char* path = getenv("PATH");
    // The script's folder comes first in PATH so the client finds it before any real xdg-open;
    // /usr/bin:/bin is used when PATH is unset.
    m_path =
        std::make_unique<EnvGuard>("PATH", m_dir.Path() + ":" + (path ? path : "/usr/bin:/bin"));
}

std::string StandInOpener::Opened() const
{
    return ReadFile(m_dir.File("opened"));
}

FakeSystemctl::FakeSystemctl()
{
    m_script = m_dir.File("systemctl");
    // Each call's arguments are appended to "calls", and the script sleeps for "delay" seconds (0
    // without that file). "offline" fails like a system not booted with systemd; otherwise
    // is-system-running prints "running". "not-found" reports an unloaded unit, and a state that
    // is a live process id reports it active. Anything else, including a missing state file,
    // reports loaded and inactive.
    WriteFile(m_script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + m_dir.File("calls") +
                            "'\nsleep \"$(cat '" + m_dir.File("delay") +
                            "' 2>/dev/null || echo 0)\"\n"
                            "state=$(cat '" +
                            m_dir.File("state") +
                            "')\n"
                            "if [ \"$state\" = offline ]; then\n"
                            "  if [ \"$1\" = is-system-running ]; then echo offline; fi\n"
                            "  echo 'System has not been booted with systemd as init "
                            "system (PID 1). Can'\\''t operate.' >&2\n"
                            "  exit 1\n"
                            "elif [ \"$1\" = is-system-running ]; then\n"
                            "  echo running\n"
                            "elif [ \"$state\" = not-found ]; then\n"
                            "  printf 'LoadState=not-found\\nActiveState=inactive\\n'\n"
                            "elif kill -0 \"$state\" 2>/dev/null; then\n"
                            "  printf 'LoadState=loaded\\nActiveState=active\\n'\n"
                            "else\n"
                            "  printf 'LoadState=loaded\\nActiveState=inactive\\n'\n"
                            "fi\n");
    chmod(m_script.c_str(), 0755);
    pvSysSetServiceToolsForTesting(W(m_script), wxString());
}

FakeSystemctl::~FakeSystemctl()
{
    pvSysSetServiceToolsForTesting(wxString(), wxString());
}

void FakeSystemctl::SetState(const std::string& state)
{
    WriteFile(m_dir.File("state"), state);
}

void FakeSystemctl::SetDelaySeconds(int seconds)
{
    WriteFile(m_dir.File("delay"), std::to_string(seconds));
}

std::string FakeSystemctl::Calls() const
{
    return ReadFile(m_dir.File("calls"));
}

} // namespace pvtest

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // gtest takes its own arguments first, so wxWidgets only sees what is left.
    if (!wxEntryStart(argc, argv))
    {
        fprintf(stderr, "wxWidgets could not be initialised (no display?)\n");
        return 1;
    }
    // Screenshots and any images the client loads need the image handlers.
    wxInitAllImageHandlers();
    // Log lines go to the test's output, never into a message box that waits for a click.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    ::testing::AddGlobalTestEnvironment(new pvtest::Environment());
    int rc = 0;
    {
        // The loop is activated so that Yield and timers work in every test; it ends before
        // wxEntryCleanup.
        wxGUIEventLoop loop;
        wxEventLoopActivator activate(&loop);
        rc = RUN_ALL_TESTS();
    }
    wxEntryCleanup();
    return rc;
}
