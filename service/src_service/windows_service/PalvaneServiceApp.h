// The service program's application object: settings and log at start-up, the command line,
// the thread that runs the service dispatcher, and on the service's start and stop events the
// IPC server, the database file and the two timers that drive the sync cycle.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <wx/app.h>
#include <wx/event.h>
#include <wx/evtloop.h>

#include "controllers/shell_controller.h"
#include "database/sqlite3_wrapper.h"
#include "ipc/ipc_server.h"
#include "platform/MonotonicClock.h"
#include "service_utilities/index_feed.h"
#include "service_utilities/webcall.h"
#include "service_utilities/webcall_watchdog.h"
#include "utilities/HttpSimple.h"
#include "utilities/exception.h"
#include "windows_service/WindowsService.h"

// Period of the periodic-tasks timer (the web-call timer's is PV_WEBCALL_PERIOD_MS) and the
// first delay after the start, in milliseconds.
constexpr unsigned PV_PERIODIC_TASKS_PERIOD_MS = 2000;
constexpr unsigned PV_FIRST_TICK_DELAY_MS = 2000;

// Environment knobs for tests and trials; each defaults to the value above or the built-in one.
#define PV_ENV_WEBSITE_ADDRESS "PALVANE_WEBSITE_ADDRESS"
#define PV_ENV_MAX_IDLE_TIME "PALVANE_MAX_IDLE_TIME_FOR_WEB_CALL"
#define PV_ENV_WEBCALL_PERIOD_MS "PALVANE_WEBCALL_PERIOD_MS"
#define PV_ENV_PERIODIC_TASKS_PERIOD_MS "PALVANE_PERIODIC_TASKS_PERIOD_MS"

class PalvaneServiceApp : public wxAppConsole, public pvIpcServerHost, public pvShellHost
{
public:
    PalvaneServiceApp();
    ~PalvaneServiceApp() override;

    bool OnInit() override;
    int OnExit() override;

    // Other threads wake the main loop through here (every event they queue, every record they
    // log): only while it runs, never once it has ended and is being torn down.
    void WakeUpIdle() override;
    void OnEventLoopEnter(wxEventLoopBase* loop) override;
    void OnEventLoopExit(wxEventLoopBase* loop) override;

    void StartService(wxThreadEvent& event);
    void StopService(wxThreadEvent& event);

    bool IsHealthyThreadActive();
    void SetInvocationCommand(const wxString& text) { m_invocationCommand = text; }
    const wxString& GetInvocationCommand() const { return m_invocationCommand; }

    // Timers (on the monotonic clock: a step of the wall clock neither holds nor bunches the
    // cycles), web calls and client notification.
    void OnTimerWebcall();
    int DoWebCall(const wxString& command, wxString& err) override;
    int DoSync(wxString& err);
    void OnTimerServicePeriodicTasks();
    void DoClientNotify(const wxString& options);
    void StartWebcallTimer();
    void StartServicePeriodicTasksTimer() override;
    void OnUpdateFileProgress(pveUpdateFileProgress& event);
    void OnRemoteFilesUpdated(pveUpdateRemoteFiles& event);
    void OnDoClientNotify(wxThreadEvent& event);
    void OnSignal(pveSignal& event);

    // What the IPC server needs of the application.
    bool IsServicePeriodicTasksTimerRunning() const override;
    void LogErrorEvent(const wxString& message) override;
    void LogInformationEvent(const wxString& message) override;

private:
    // The command line's decision: true to run as the service.
    bool ParseCommandLine();
    // Takes the environment's knobs into the settings and timer periods.
    void ApplyEnvironment();
    // Listens for clients; a failure is logged once, and the periodic tick tries again.
    void StartIpcServer();
    // The database file ready for the service's work; what was wrong with it is logged. False
    // while it could not be made (a full disk at the first start): `again`, from a web call
    // that comes, tries once more and says only that it serves.
    bool PrepareDatabase(bool again);
    // The local data folder at its path, held by this service: made again where it was
    // removed outright, its lock taken where it was made anew. False while another service
    // holds a folder made anew there (its lock's notice says so), and where it can be neither
    // made nor held: the service then ends with a failure status and the reason
    // (EndOnFailure). `remake` tells whether the database file is missing from the folder held,
    // or empty. Under m_databaseLock; any thread.
    bool KeepDataFolder(bool& remake);
    // The reopen signals counted since their last summary, once a minute has passed: the
    // periodic tick calls it, so that the end of a storm is summed up too.
    static void TellCountedReopens();
    // Says why the service cannot go on where the admin looks and has it stop as a stop
    // control would, with a failure status, so that its service manager starts it again.
    // Once; any thread.
    void EndOnFailure(const wxString& reason);

    std::unique_ptr<pvSysMonotonicTimer> m_timer_webcall;
    std::unique_ptr<pvSysMonotonicTimer> m_timer_service_periodic_tasks;
    pvWebCallWatchdog m_WebCallWatchdog;
    pvExceptionHandler m_exception_handler;
    // Runs the clients' shell requests; it keeps no state between commands.
    pvShellController m_shellController;
    wxString m_invocationCommand;

    // What the service callbacks and the main thread tell each other; no lock is held across
    // threads, so a stop that comes before the start ends the program.
    std::shared_ptr<pvServiceHandshake> m_handshake;
    // Joinable: OnExit waits (bounded) for the dispatcher to return.
    pvServiceThread* m_dispatcher = nullptr;
    bool m_started = false;
    // The database file was made (or found) at the start, or by a web call since; guarded by
    // m_databaseLock, as web calls start on the main thread and on workers alike.
    std::mutex m_databaseLock;
    bool m_databaseReady = false;
    // The data folder the service worked in last (KeepDataFolder), under m_databaseLock.
    bool m_dataFolderSeen = false;
    dev_t m_dataFolderDev = 0;
    ino_t m_dataFolderIno = 0;
    // The service is ending because it cannot go on (EndOnFailure).
    std::atomic<bool> m_endingOnFailure{false};
    bool m_httpInitialised = false;
    // The running event loop that other threads may wake; null before it runs and from the
    // moment it ends. Guarded by m_wakeLock, which a waking thread holds until it is done.
    std::mutex m_wakeLock;
    wxEventLoopBase* m_wakeLoop = nullptr;
    // The index for the advising clients.
    std::unique_ptr<pvIndexFeed> m_indexFeed;
    unsigned m_webcallPeriodMs = PV_WEBCALL_PERIOD_MS;
    unsigned m_periodicPeriodMs = PV_PERIODIC_TASKS_PERIOD_MS;
};

wxDECLARE_APP(PalvaneServiceApp);

// The exit code start-up chose when it ended the program (help 0, a refusal or failure 1, an
// install or removal its result); -1 leaves it to the framework.
extern int gServiceExitCode;

// Settings and file log: 0, or 1 when the configuration cannot be read.
int pvInitializeLog();
// The start-up banner: version, system, invocation, libcurl, web site and database path.
wxString pvGetFileLocationsAndLibVersions();
