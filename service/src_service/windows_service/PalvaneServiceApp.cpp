#include "windows_service/PalvaneServiceApp.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <wx/cmdline.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include "data_structures/Settings.h"
#include "data_structures/delivery_file.h"
#include "database/sqlite3_wrapper.h"
#include "database/tables_config.h"
#include "include/Version.h"
#include "platform/DataFolderLock.h"
#include "platform/EventLog.h"
#include "platform/FolderAt.h"
#include "platform/OwnFolders.h"
#include "platform/RunMark.h"
#include "platform/ServiceDispatcher.h"
#include "platform/ServiceManager.h"
#include "service_utilities/clock_step.h"
#include "utilities/File.h"
#include "utilities/Logging.h"
#include "utilities/Placement.h"
#include "utilities/Utils.h"
#include "windows_service/ServiceCommandLine.h"
#include "windows_service/ServiceEventLog.h"
#include "windows_service/ServiceInstaller.h"

namespace
{

// The event log's source for notices told where the settings may not be read.
wxString f_eventSource;

const char* const f_Hyphens =
    "-----------------------------------------------------------------------------------";

void WriteToConsole(const wxString& text)
{
    const wxCharBuffer utf8 = text.utf8_str();
    std::fputs(utf8.data(), stdout);
    std::fflush(stdout);
}

// A whole number from the environment within [low, high]; `fallback` otherwise.
long EnvNumber(const char* name, long fallback, long low, long high)
{
    const char* value = std::getenv(name);
    int64_t n = 0;
    if (!value || !pvStringToInt64(wxString::FromUTF8(value), n) || n < low || n > high)
        return fallback;
    return static_cast<long>(n);
}

// One line from standard input without echo when it is a terminal.
bool ReadSecretLine(wxString& out)
{
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal)
    {
        WriteToConsole("Share password: ");
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    int c;
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF)
    {
        any = true;
        if (c == '\n')
            break;
        line.push_back(static_cast<char>(c));
    }
    if (terminal)
    {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        WriteToConsole("\n");
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    out = wxString::FromUTF8(line.data(), line.size());
    // Scrub the only plain copy this function made.
    std::fill(line.begin(), line.end(), '\0');
    return any;
}

// The configuration file, read as the service reads it: pvOK, pvNOT_FOUND (none: the defaults),
// or pvERROR with the reasons in `err`.
int f_ReadConfigFile(wxString& err)
{
    int rc = gAppSettings.ReadConfigFile(err);
    // A top folder the distribution would refuse for every file is refused at the start.
    const wxString top = gAppSettings.GetLocalSpotFolder();
    wxString refused;
    if (rc != pvNOT_FOUND && !top.empty() && pvDeliveryFile::CheckTopFolder(top, refused) != pvOK)
    {
        err += "Could not read local_spot_folder in " +
               pvEscapeControlCharacters(gAppSettings.GetConfigFileName()) + ": " + refused + "\n";
        rc = pvERROR;
    }
    return rc;
}

// The settings for a command-line job: the data folders located, none made, and the file read
// if it is there. False, with the reason on the terminal when `tell`, where they cannot be had.
bool f_ReadSettingsForJob(bool tell)
{
    wxString err;
    int rc = gAppSettings.LocateDataFolders(err);
    if (rc == pvOK)
        rc = f_ReadConfigFile(err);
    if (rc == pvOK || rc == pvNOT_FOUND)
        return true;
    if (tell)
        WriteToConsole("Error while reading config file:\n" + err + "\n");
    return false;
}

// Stores the share account in the configuration file, the password in protected form.
int SetShareCredentials(const wxString& domain, const wxString& user)
{
    if (geteuid() != 0)
    {
        WriteToConsole("Only root can store the share credentials: run it as root.\n");
        return 1;
    }
    // Each is one line of text, as the configuration file keeps it.
    for (const auto& [what, value] :
         {std::make_pair("domain", domain), std::make_pair("user", user)})
    {
        const wxString why = pvWhyNoSettingValue(value);
        if (!why.empty())
        {
            WriteToConsole(wxString("The share account is not stored: the ") + what + " \"" +
                           pvEscapeControlCharacters(value) + "\" " + why + ".\n");
            return 1;
        }
    }
    // Only the settings folder is needed: the file is saved there, beside the machine key.
    if (!f_ReadSettingsForJob(true))
        return 1;
    wxString password;
    if (!ReadSecretLine(password))
    {
        WriteToConsole("No password was given on standard input.\n");
        return 1;
    }
    wxString perr;
    gAppSettings.SetShareAuthMode(pvAppSettings::ExplicitCreds);
    gAppSettings.SetShareCreds(domain, user, password, perr);
    if (!perr.empty())
    {
        WriteToConsole("Could not protect the share password: " + perr + "\n");
        return 1;
    }
    // Only the share entries change: what the running service or an admin wrote stays.
    wxString err;
    if (gAppSettings.SaveConfigEntries(
            wxSplit("smb_auth_mode,smb_domain,smb_user,smb_password_b64", ',', '\0'), err) != pvOK)
    {
        WriteToConsole("Could not save the configuration file: " + err + "\n");
        return 1;
    }
    WriteToConsole("Share credentials stored for user " + user +
                   (domain.empty() ? wxString() : " of domain " + domain) + " in " +
                   pvEscapeControlCharacters(gAppSettings.GetConfigFileName()) + ".\n");
    // A running service keeps the account it read at its start.
    const wxString name = gAppSettings.GetServiceName();
    unsigned long state = 0;
    wxString why;
    if (pvSysQueryServiceState(name, state, why) == pvOK &&
        (state == PV_SERVICE_RUNNING || state == PV_SERVICE_START_PENDING))
        WriteToConsole(name +
                       " is running with the share account it read at its start: restart it to "
                       "use this one: systemctl restart " +
                       name + "\n");
    else
        WriteToConsole("A service already running uses the share account it read at its start "
                       "until it is restarted (systemctl restart " +
                       name + ").\n");
    return 0;
}

} // namespace

int gServiceExitCode = -1;

wxString pvGetFileLocationsAndLibVersions()
{
    wxString text = "Palvane Downloader Service: Version " + pvGetVersionText() + "\n";
    text +=
        wxGetOsDescription() + wxString::Format(" running on %d CPUs\n", wxThread::GetCPUCount());
    text += wxGetApp().GetInvocationCommand();
    text += "\nlibcurl = " + puGetLibcurlVersion();
    text += "\nWeb site: " + gAppSettings.GetPalvaneWebSite();
    text += "\nDatabase filename: " + pvEscapeControlCharacters(gAppSettings.GetDatabaseFileName());
    text += "\n";
    return text;
}

namespace
{
// Why the service does not start, where an operator finds it: standard error, the event log,
// and the log file once it is installed.
void f_RefuseStart(const wxString& msg)
{
    std::fprintf(stderr, "%s\n", static_cast<const char*>(msg.utf8_str()));
    std::fflush(stderr);
    pvAddEventLogEntry(msg, PV_EVENTLOG_ERROR_TYPE);
    if (dynamic_cast<pvLog*>(wxLog::GetActiveTarget()))
        wxLogError("%s", msg);
}

// The data folders hold the settings and the machine key, the log and the database: a way
// another account could change would let it have the service make, write or read them where
// that account chose. True, with the reason told, when one of them cannot serve; nothing of
// them is made or changed then.
bool f_RefuseDataFolderOnUnsafeWay()
{
    wxString err;
    if (gAppSettings.PrepareDataFolders(err) == pvOK)
        return false;
    f_RefuseStart(err);
    return true;
}

// Every web call would fail on an address with a scheme (the protocol is web_protocol's), a
// blank or a control character in it: such a start is refused, naming where the address came
// from. True when refused.
bool f_RefuseWebsiteAddress()
{
    const wxString address = gAppSettings.GetWebsiteAddress();
    const wxString why = pvWhyNoWebsiteAddress(address);
    if (why.empty())
        return false;
    const char* variable = std::getenv(PV_ENV_WEBSITE_ADDRESS);
    const wxString source = variable && *variable
                                ? wxString("the environment variable " PV_ENV_WEBSITE_ADDRESS)
                                : wxString("the build option PALVANE_WEBSITE_ADDRESS");
    f_RefuseStart("The delivery web service's address \"" + pvEscapeControlCharacters(address) +
                  "\" (" + source + ") is not used: " + why +
                  ". Give its host and path alone, such as host.example/ingest_service.");
    return true;
}

// The lines of the log, once they cannot be written, are lost: the operator reads that in the
// event log.
void f_TellLogLoss(const wxString& text)
{
    pvAddEventLogEntry(text, PV_EVENTLOG_ERROR_TYPE);
}

// A storm of reopen signals (a script that sends them in a loop): the first of a burst of each
// signal is said, the others counted and summed up at most once a minute, as the other counted
// notices. By the signal's name.
std::mutex f_reopenLock;
std::map<std::string, pvLogSummary> f_reopenSummaries;

void f_TellReopens(const std::string& signal, uint64_t more)
{
    if (more > 0)
        wxLogMessage("%s", wxString::Format("%s: the log file was reopened %llu more times in the "
                                            "last minute, on signals that were counted, not told "
                                            "one by one; the service goes on.",
                                            signal.c_str(), static_cast<unsigned long long>(more)));
}

// A second service on the same data folders would fetch every file beside the first and remove
// the other's downloads: the first start holds the local data folder for its whole life, and a
// later one ends here, before it has begun any work. False when this start is to end.
bool f_HoldLocalDataFolder()
{
    wxString folder;
    wxString why;
    if (pvSysGetDataFolderPath(pvSysDataFolder::local, folder, why) != 0)
    {
        f_RefuseStart("The local data folder cannot be held for this service: " + why);
        return false;
    }
    pid_t holder = 0;
    const int code = pvSysLockDataFolder(folder, holder, why);
    if (code == 0)
        return true;
    const wxString shown = pvEscapeControlCharacters(folder);
    if (code == ENOLCK)
    {
        pvAddEntryToEventLogAndFile("Only one service per data folder cannot be ensured: " +
                                        pvEscapeControlCharacters(why),
                                    PV_EVENTLOG_WARNING_TYPE);
        return true;
    }
    if (code == EWOULDBLOCK)
        f_RefuseStart("A service (" +
                      (holder > 0 ? wxString::Format("process %ld", static_cast<long>(holder))
                                  : wxString("process id unknown")) +
                      ") already uses the data folder " + shown + "; this start ends.");
    else
        f_RefuseStart("The data folder " + shown +
                      " cannot be held for this service: " + pvEscapeControlCharacters(why));
    return false;
}
} // namespace

int pvInitializeLog()
{
    if (f_RefuseDataFolderOnUnsafeWay())
        return 1;
    wxString err;
    const int rc = f_ReadConfigFile(err);
    if (rc != pvOK && rc != pvNOT_FOUND)
    {
        f_RefuseStart("Error while reading config file:\n" + err +
                      "\n\nYou may need to check settings or contact Palvane.");
        return 1;
    }
    // A link at the log's own name serves by the rule of the data folders; the log then writes
    // where it leads, rotations included.
    const wxString name = gAppSettings.GetLogFileName();
    wxString path;
    wxString why;
    if (pvSysResolveDataFile(name, path, why) != 0)
    {
        f_RefuseStart("The log file " + pvEscapeControlCharacters(name) + " is not used: " + why);
        return 1;
    }
    pvSetLogLossHook(&f_TellLogLoss);
    pvLog* log = new pvLog();
    log->Initialize(PALVANE_LOG_LEVEL, path);
    delete wxLog::SetActiveTarget(log);
    wxLogMessage("%s",
                 wxString("Started ") + f_Hyphens + "\n" + pvGetFileLocationsAndLibVersions());
    return 0;
}

// ---------------------------------------------------------------------------------------------

PalvaneServiceApp::PalvaneServiceApp() : m_handshake(std::make_shared<pvServiceHandshake>())
{
    gIpcServer = new pvIpcServer();
    gIpcServer->SetHost(this);
    gIpcServer->SetShellCommandExecutor(&m_shellController);
    m_indexFeed = std::make_unique<pvIndexFeed>(*gIpcServer);
    // Shell commands, from clients and from the web service's pending commands.
    pvSetShellHost(this);
    pvSetPendingCommandExecutorFactory([] { return std::make_unique<pvShellController>(); });
    Bind(pvEVT_STOP_SERVICE, &PalvaneServiceApp::StopService, this);
    Bind(pvEVT_START_SERVICE, &PalvaneServiceApp::StartService, this);
    Bind(pvEVT_PV_UPDATE_FILE_PROGRESS, &PalvaneServiceApp::OnUpdateFileProgress, this);
    Bind(pvEVT_REMOTE_FILES_UPDATED, &PalvaneServiceApp::OnRemoteFilesUpdated, this);
    Bind(pvEVT_SIGNAL, &PalvaneServiceApp::OnSignal, this);
    Bind(pvEVT_DO_CLIENT_NOTIFY, &PalvaneServiceApp::OnDoClientNotify, this);
}

PalvaneServiceApp::~PalvaneServiceApp()
{
    pvSysSetHangUpHandler({});
    pvSysSetDataFolderNoticeHook(nullptr);
    pvSetWebCallNoticeHook(nullptr);
    pvSetWebCallEventTarget(nullptr);
    pvSetPendingCommandExecutorFactory(nullptr);
    pvSetShellHost(nullptr);
    m_timer_webcall.reset();
    m_timer_service_periodic_tasks.reset();
    m_indexFeed.reset();
    delete gIpcServer;
    gIpcServer = nullptr;
}

void PalvaneServiceApp::ApplyEnvironment()
{
    if (const char* address = std::getenv(PV_ENV_WEBSITE_ADDRESS); address && *address)
        gAppSettings.SetWebsiteAddress(wxString::FromUTF8(address));
    gAppSettings.SetMaxIdleTimeForWebCall(static_cast<int>(
        EnvNumber(PV_ENV_MAX_IDLE_TIME, gAppSettings.GetMaxIdleTimeForWebCall(), 1, 24 * 3600)));
    m_webcallPeriodMs = static_cast<unsigned>(
        EnvNumber(PV_ENV_WEBCALL_PERIOD_MS, PV_WEBCALL_PERIOD_MS, 100, 24L * 3600 * 1000));
    pvWebCall::SetWebCallPeriodMs(m_webcallPeriodMs);
    m_periodicPeriodMs = static_cast<unsigned>(
        EnvNumber(PV_ENV_PERIODIC_TASKS_PERIOD_MS, PV_PERIODIC_TASKS_PERIOD_MS, 100, 3600 * 1000));
}

bool PalvaneServiceApp::OnInit()
{
    m_timer_webcall = std::make_unique<pvSysMonotonicTimer>([this] { OnTimerWebcall(); });
    m_timer_service_periodic_tasks =
        std::make_unique<pvSysMonotonicTimer>([this] { OnTimerServicePeriodicTasks(); });

    wxString invoked = "Invoked as: ";
    for (int i = 0; i < argc; ++i)
        invoked += argv[i] + " ";
    invoked.Trim();
    SetInvocationCommand(invoked);

    ApplyEnvironment();
    // With arguments the program does one job (help, version, install, remove, the share
    // account) and ends: it reads and makes only what that job needs, and speaks to the
    // terminal alone, never to the running service's log.
    if (argc > 1)
    {
        wxDisableAsserts();
        return ParseCommandLine();
    }
    // Without arguments the program runs as the service: an address no web call can use is
    // refused before anything else.
    if (argc == 1 && f_RefuseWebsiteAddress())
    {
        gServiceExitCode = 1;
        return false;
    }
    if (pvInitializeLog() != 0)
    {
        gServiceExitCode = 1;
        return false;
    }
    // Only as the service does it hold the data folder.
    if (argc == 1 && !f_HoldLocalDataFolder())
    {
        gServiceExitCode = 1;
        return false;
    }
    // What the settings file says otherwise than it is used is said once, where the admin looks.
    if (argc == 1)
    {
        for (const wxString& notice : gAppSettings.GetReadNotices())
            pvAddEntryToEventLogAndFile(notice, PV_EVENTLOG_WARNING_TYPE);
    }
    // SIGHUP (logrotate's postrotate, a terminal that was closed), SIGUSR1 and SIGUSR2 take the
    // log file anew at its name, and the service goes on.
    pvSysSetHangUpHandler(
        [](const char* signal)
        {
            pvLog::RequestReopen();
            const int64_t now = pvSysMonotonicMs();
            uint64_t more = 0;
            bool own = false;
            {
                std::lock_guard<std::mutex> hold(f_reopenLock);
                pvLogSummary& summary = f_reopenSummaries[signal];
                more = summary.TakeDue(now);
                own = summary.Occurred(now);
            }
            f_TellReopens(signal, more);
            if (own)
                wxLogMessage("%s: the log file is reopened; the service goes on.", signal);
        });
    // A signal that still ends the service (a crash, a signal it does not take) leaves its line
    // in the event log.
    pvSysReportEndingSignals(gAppSettings.GetServiceName());
    // A data folder made anew at the path of the service's own is the service's only with its
    // lock: what the service then does is told where the admin looks (its log may be in that
    // very folder).
    f_eventSource = gAppSettings.GetServiceName();
    pvSysSetDataFolderNoticeHook(
        [](const wxString& notice, bool failed)
        {
            // The source as taken at the start: the hook may run while another thread holds the
            // settings and waits for the log.
            wxString err;
            pvSysReportEvent(f_eventSource,
                             failed ? PV_EVENTLOG_ERROR_TYPE : PV_EVENTLOG_INFORMATION_TYPE, notice,
                             err);
        });
    // The service's own temporary folder, made now: the crash reports go there from here on.
    // Why the temporary folder is not used reaches the operator in the event log too.
    pvSetTempFolderNoticeHook(
        [](const wxString& notice, bool failed) {
            pvAddEventLogEntry(notice, failed ? PV_EVENTLOG_ERROR_TYPE : PV_EVENTLOG_WARNING_TYPE);
        });
    // A top folder the service had to make (a misspelt setting, a blank after the name) is
    // told where the admin looks, once for each time it is made.
    pvSetTopFolderMadeHook([](const wxString& notice)
                           { pvAddEventLogEntry(notice, PV_EVENTLOG_WARNING_TYPE); });
    // A clock found stepped by a web call, or a temporary folder too small for a spot, is told
    // once where the admin looks.
    pvSetWebCallNoticeHook([](const wxString& notice)
                           { pvAddEntryToEventLogAndFile(notice, PV_EVENTLOG_WARNING_TYPE); });
    // A database that stops serving while the service runs, and its return, are told once.
    pvDatabase::SetNoticeHook(
        [](const wxString& notice, bool failed)
        {
            pvAddEntryToEventLogAndFile(notice, failed ? PV_EVENTLOG_ERROR_TYPE
                                                       : PV_EVENTLOG_INFORMATION_TYPE);
        });
    // Where none can be had, the notice has told why; crash reports then go to standard error
    // alone.
    pvGetWindowsTempFolder();
    char crashFolder[PATH_MAX];
    if (pvExceptionHandler::GetTempFolderForCrashReports(crashFolder) == 0)
        wxLogDebug("PALDIAG files (beginning with CrD) will be written to folder: %s",
                   pvEscapeControlCharacters(wxString::FromUTF8(crashFolder)));
    wxLogDebug("OnInit: Start");
    SetAppName("PalvaneDeliveryService");
    SetVendorName("PalvaneDelivery");
    wxDisableAsserts();
    const wxString masks = pvGetTraceMasks();
    if (!masks.empty())
        wxLogVerbose("PalvaneServiceApp::OnInit() trace masks: %s", masks);

    wxString err;
    if (GlobalHttpInit(err) != 0)
    {
        wxLogError("Failed to initialize libcurl.");
        gServiceExitCode = 1;
        return false;
    }
    m_httpInitialised = true;
    return ParseCommandLine();
}

bool PalvaneServiceApp::ParseCommandLine()
{
    if (argc >= 2 && argv[1] == PV_SET_SHARE_CREDENTIALS_OPTION)
    {
        gServiceExitCode = 1;
        if (argc != 4)
            WriteToConsole("Usage: " PV_SET_SHARE_CREDENTIALS_OPTION
                           " " PV_SET_SHARE_CREDENTIALS_ARGUMENTS
                           " (the password is read from standard input)\n");
        else
            gServiceExitCode = SetShareCredentials(argv[2], argv[3]);
        return false;
    }

    wxCmdLineParser parser(pvServiceCommandLineTable(), argc, argv);
    parser.SetSwitchChars("-");
    // The parser reports an error itself; the usage text is ours, for its synopsis.
    const int parsed = parser.Parse(false);
    if (parsed != 0)
        WriteToConsole(pvServiceUsageText(parser));
    if (parsed == -1)
    {
        gServiceExitCode = 0;
        return false;
    }
    if (parsed == 0 && parser.Found("v"))
    {
        WriteToConsole("Palvane Downloader Service: Version " + pvGetVersionText() + "\n");
        gServiceExitCode = 0;
        return false;
    }
    // Every way out below but running as the service is a refusal unless it says otherwise.
    gServiceExitCode = 1;

    const bool install = parser.Found("i");
    const bool remove = parser.Found("r");
    const bool automatic = parser.Found("a");
    const bool manual = parser.Found("m");
    if (install && remove)
    {
        WriteToConsole("Only one of --install or --remove options should be given\n");
        return false;
    }
    if ((automatic || manual) && !install)
    {
        WriteToConsole(
            "Options --auto or --manual should be used only in conjunction with --install\n");
        return false;
    }
    if (automatic && manual)
    {
        WriteToConsole("Only one of --auto or --manual options should be given\n");
        return false;
    }
    if (install)
    {
        gServiceExitCode = InstallService(PALVANE_SERVICE_NAME, PALVANE_SERVICE_DISPLAY_NAME,
                                          PALVANE_SERVICE_DESCRIPTION,
                                          manual ? PV_SERVICE_DEMAND_START : PV_SERVICE_AUTO_START,
                                          SERVICE_DEPENDENCIES, SERVICE_ACCOUNT, SERVICE_PASSWORD);
        return false;
    }
    if (remove)
    {
        // What stays is told from the settings where they can be read; none are needed to
        // remove the unit.
        f_ReadSettingsForJob(false);
        gServiceExitCode = UninstallService(PALVANE_SERVICE_NAME);
        return false;
    }
    if (argc != 1)
    {
        if (parsed == 0)
            WriteToConsole(pvServiceUsageText(parser));
        return false;
    }

    WriteToConsole(pvServiceUsageText(parser));
    // A service whose database cannot be opened would run and deliver nothing.
    wxString why;
    if (!pvDatabase::CanBeOpened(why))
    {
        f_RefuseStart("The database file " +
                      pvEscapeControlCharacters(gAppSettings.GetDatabaseFileName()) +
                      " cannot be opened: " + why);
        return false;
    }
    auto* thread = new pvServiceThread(m_handshake, this);
    if (thread->Run() != wxTHREAD_NO_ERROR)
    {
        wxLogError("Can't create app thread!");
        delete thread;
        gServiceExitCode = 1;
        return false;
    }
    m_dispatcher = thread;
    gServiceExitCode = -1;
    wxLogDebug("OnInit: end");
    return true;
}

void PalvaneServiceApp::StartService(wxThreadEvent&)
{
    wxLogDebug("PalvaneServiceApp::StartService");
    if (m_handshake->IsStopRequested() || m_started)
        return;
    m_started = true;

    StartIpcServer();

    PrepareDatabase(false);

    // The timers run whether or not clients can connect: deliveries do not depend on them.
    if (!m_timer_webcall->StartOnce(PV_FIRST_TICK_DELAY_MS))
        wxLogDebug("PalvaneServiceApp::StartService: Error starting webcall timer.!");
    m_timer_service_periodic_tasks->StartOnce(PV_FIRST_TICK_DELAY_MS);

    // Started in a terminal, the usage text alone would look like a refused start.
    if (!pvSysIsStartedBySystemd())
    {
        const char* events = getenv(PV_EVENT_LOG_FILE_VARIABLE);
        WriteToConsole(wxString::Format(
            "The service is running in the foreground. It logs to %s; start, stop and failures "
            "also go to %s. Ctrl-C stops it.\n",
            pvEscapeControlCharacters(gAppSettings.GetLogFileName()),
            events != nullptr && *events != '\0'
                ? pvEscapeControlCharacters(wxString::FromUTF8(events))
                : wxString("syslog")));
    }
}

namespace
{
// What stands at the database file's name, as far as a web call needs to know.
enum class f_DatabaseFile
{
    missing,
    empty,
    holds,
    unknown
};

f_DatabaseFile f_LookAtDatabaseFile()
{
    if (!pvDatabase::DoesFileExist())
        return f_DatabaseFile::missing;
    wxFileOffset length = 0;
    wxString err;
    // A length that cannot be read tells nothing: the file is kept as it is.
    if (pvGetFileLength(pvSysFileAt(gAppSettings.GetDatabaseFileName()), length, err) != pvOK)
        return f_DatabaseFile::unknown;
    return length == 0 ? f_DatabaseFile::empty : f_DatabaseFile::holds;
}
} // namespace

bool PalvaneServiceApp::KeepDataFolder(bool& remake)
{
    remake = false;
    wxString path;
    wxString why;
    pvSysShownOwner shown;
    int code = 0;
    int fd = pvSysOpenDataFolder(pvSysDataFolder::local, false, {}, path, shown, code, why);
    // A folder that stands but is refused (its way made unsafe meanwhile) is left as it is: the
    // connections refuse it and say so once, and the service goes on once it is safe again.
    if (fd < 0 && code != ENOENT)
        return true;
    if (fd < 0)
        fd = pvSysOpenDataFolder(pvSysDataFolder::local, true, {}, path, shown, code, why);
    if (fd >= 0)
    {
        code = pvSysCheckHeldDataFolder(path.utf8_string(), fd, shown, why);
        // The database file, looked at in the folder held (never through a link at the folder's
        // name): gone with its folder or alone, or, in a folder made anew, left empty by a
        // connection that found none. An empty file in the folder the service worked in is
        // left alone: a copy being put in its place (a restore) begins empty.
        const wxFileName database(gAppSettings.GetDatabaseFileName());
        struct stat folder;
        struct stat st;
        if (code == 0 && database.GetPath() == path && fstat(fd, &folder) == 0)
        {
            const bool anew = m_dataFolderSeen && (folder.st_dev != m_dataFolderDev ||
                                                   folder.st_ino != m_dataFolderIno);
            const int looked = pvSysStatAt(fd, database.GetFullName().utf8_string(), st);
            remake =
                looked == ENOENT || (anew && looked == 0 && S_ISREG(st.st_mode) && st.st_size == 0);
            // The folder counts as the one worked in once its file serves.
            if (!remake)
            {
                m_dataFolderSeen = true;
                m_dataFolderDev = folder.st_dev;
                m_dataFolderIno = folder.st_ino;
            }
        }
        pvSysClose(fd);
        // Another service made it and holds it: the lock's notice said so, and this one waits
        // for the folder it started with, or for that lock to be free.
        if (code == 0 || code == EWOULDBLOCK)
            return code == 0;
    }
    EndOnFailure("The data folder " +
                 (path.empty() ? wxString() : pvEscapeControlCharacters(path) + " ") +
                 "is gone and cannot be made again and held for this service: " +
                 pvEscapeControlCharacters(why) + ". The service ends so that it is started anew.");
    return false;
}

void PalvaneServiceApp::TellCountedReopens()
{
    std::vector<std::pair<std::string, uint64_t>> due;
    {
        std::lock_guard<std::mutex> hold(f_reopenLock);
        const int64_t now = pvSysMonotonicMs();
        for (auto& [signal, summary] : f_reopenSummaries)
            if (const uint64_t more = summary.TakeDue(now))
                due.emplace_back(signal, more);
    }
    for (const auto& [signal, more] : due)
        f_TellReopens(signal, more);
}

void PalvaneServiceApp::EndOnFailure(const wxString& reason)
{
    if (m_endingOnFailure.exchange(true))
        return;
    f_RefuseStart(reason);
    pvSysRequestOwnStop();
}

bool PalvaneServiceApp::PrepareDatabase(bool again)
{
    std::lock_guard<std::mutex> hold(m_databaseLock);
    // Each web call finds the data folder it works in: one removed or made anew under the
    // running service is this service's again, with its lock, before anything is made in it.
    bool remake = false;
    if (again && !KeepDataFolder(remake))
        return false;
    // A file gone with its folder (or alone), or made empty by a connection that found none,
    // is made as at the first start: no cycle runs without the tables.
    if (m_databaseReady && !remake)
        return true;
    m_databaseReady = false;
    const f_DatabaseFile file = again ? f_LookAtDatabaseFile() : f_DatabaseFile::holds;
    const wxString path = pvEscapeControlCharacters(gAppSettings.GetDatabaseFileName());
    // An empty file holds nothing to keep: a connection (a client's command, say) made it while
    // none could be made. It is made anew in place, not set aside at each try.
    if (file == f_DatabaseFile::empty)
    {
        pvDatabase fresh;
        if (fresh.Initialize() != pvOK)
            return false;
    }
    pvDatabaseFileCheck check;
    wxString err;
    const int result = pvPrepareDatabaseFile(check, err);
    const bool made = result == pvOK && (check.unusable_reason.empty() || !check.aside.empty());
    // What kept it from being made was said at the start; a cycle that tries again in vain
    // says nothing.
    if (again && !made)
        return false;
    if (!check.unusable_reason.empty())
    {
        const wxString reason = pvBoundedText(check.unusable_reason);
        const wxString text =
            check.aside.empty()
                ? "The database file " + path + " cannot be used (" + reason + "): " + err
                : "The database file " + path + " cannot be used (" + reason +
                      "); it was renamed to " + check.aside + " and a new one is created.";
        pvLogErrorEvent(text);
        wxLogError("%s", text);
        if (check.aside.empty())
            return false;
    }
    if (result != pvOK)
    {
        // A full disk at the very first start, say: each cycle tries again, and the service
        // goes on by itself once the file can be made.
        pvLogErrorEvent("The database file " + path + " could not be made: " + pvBoundedText(err) +
                        "; it is tried again when a web call comes.");
        return false;
    }
    if (!check.created.empty())
    {
        // A first start cut short: until now every push failed on what was missing.
        wxString names;
        for (const wxString& name : check.created)
            names += (names.empty() ? "" : ", ") + name;
        pvAddEntryToEventLogAndFile("The database file " + path + " lacked " + names +
                                        "; they were created.",
                                    PV_EVENTLOG_WARNING_TYPE);
    }
    wxString verify_err;
    if (pvSqlStateTableVerify(verify_err) != pvOK)
        wxLogError("%s", verify_err);
    if (again)
        pvAddEntryToEventLogAndFile("The database file " + path +
                                        " is made now; the service goes on with its work.",
                                    PV_EVENTLOG_INFORMATION_TYPE);
    m_databaseReady = true;
    return true;
}

void PalvaneServiceApp::StartIpcServer()
{
    if (!gIpcServer || gIpcServer->IsListening() || gIpcServer->IsStopped())
        return;
    // The server reports its first failure and its recovery itself; retries are quiet.
    gIpcServer->Start();
}

void PalvaneServiceApp::StopService(wxThreadEvent&)
{
    wxLogDebug("PalvaneServiceApp::StopService exec");
    if (wxLog* log = wxLog::GetActiveTarget())
        log->Flush();
    if (gIpcServer)
        gIpcServer->Stop();
    if (m_timer_webcall)
        m_timer_webcall->Stop();
    if (m_timer_service_periodic_tasks)
        m_timer_service_periodic_tasks->Stop();
    ExitMainLoop();
    m_handshake->StopHandled();
}

bool PalvaneServiceApp::IsHealthyThreadActive()
{
    return m_WebCallWatchdog.IsHealthyThreadRunning();
}

int PalvaneServiceApp::OnExit()
{
    wxLogDebug("PalvaneServiceApp::OnExit: Begin");
    // The event loop has ended: the timers go while its descriptors' watch still stands.
    m_timer_webcall.reset();
    m_timer_service_periodic_tasks.reset();
    m_indexFeed->Stop();
    m_WebCallWatchdog.Shutdown();
    // What this run leaves in the temporary folder is told by its age from now on.
    pvSysRemoveRunMarks();
    wxLogDebug("PalvaneServiceApp::OnExit enter stop-wait state");
    // With the records the workers made before they ended: the main loop that would pass them
    // on has ended.
    wxLog::FlushActive();
    if (m_dispatcher)
    {
        if (m_dispatcher->WaitForEnd(PV_SERVICE_DISPATCHER_END_WAIT_MS))
            delete m_dispatcher;
        else
            wxLogWarning("PalvaneServiceApp::OnExit: the service dispatcher did not end in time.");
        m_dispatcher = nullptr;
    }
    wxLogDebug("PalvaneServiceApp::OnExit exit stop-wait state");
    // A worker left running past the shutdown wait may still be in a transfer: libcurl's
    // global state stays until the process ends.
    if (m_httpInitialised && m_WebCallWatchdog.GetThreadCount() == 0)
        GlobalHttpTerminate();
    // A script or unit that checks the status must not take a service that never ran for one
    // that ended well.
    if (m_handshake->HasRunFailed() || m_endingOnFailure.load())
        gServiceExitCode = 1;
    wxLogDebug("OnExit:  End");
    wxLog::FlushActive();
    return 0;
}

void PalvaneServiceApp::OnEventLoopEnter(wxEventLoopBase* loop)
{
    wxAppConsole::OnEventLoopEnter(loop);
    // Also called with null when the loop ended and no other is active.
    std::lock_guard<std::mutex> hold(m_wakeLock);
    m_wakeLoop = loop;
}

void PalvaneServiceApp::OnEventLoopExit(wxEventLoopBase* loop)
{
    {
        // Taken before the loop's object is destroyed: a thread that is waking it has done so
        // when this returns, and none wakes it afterwards.
        std::lock_guard<std::mutex> hold(m_wakeLock);
        if (m_wakeLoop == loop)
            m_wakeLoop = nullptr;
    }
    wxAppConsole::OnEventLoopExit(loop);
}

void PalvaneServiceApp::WakeUpIdle()
{
    // The stop control queues its event and then wakes the loop; meanwhile the main thread may
    // have handled the event, ended the loop and destroyed its object with the wake-up pipe's
    // lock. The loop is woken only under m_wakeLock, while it is known to run.
    std::lock_guard<std::mutex> hold(m_wakeLock);
    if (m_wakeLoop)
        m_wakeLoop->WakeUp();
}

bool PalvaneServiceApp::IsServicePeriodicTasksTimerRunning() const
{
    return m_timer_service_periodic_tasks && m_timer_service_periodic_tasks->IsRunning();
}

void PalvaneServiceApp::LogErrorEvent(const wxString& message)
{
    pvLogErrorEvent(message);
}

void PalvaneServiceApp::LogInformationEvent(const wxString& message)
{
    pvAddEntryToEventLogAndFile(message, PV_EVENTLOG_INFORMATION_TYPE);
}
