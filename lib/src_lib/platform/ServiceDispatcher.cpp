#include "platform/ServiceDispatcher.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "include/Common.h"
#include "platform/EventLog.h"
#include "platform/SystemError.h"

// One running service: what the dispatcher and the service's threads share.
struct pvSysServiceDispatch
{
    wxString name;
    std::mutex lock;
    std::condition_variable changed;
    pvSysServiceControlHandler handler;
    bool registered = false;
    bool stopped = false;
    bool mainDone = false;
};

namespace
{

// How often the dispatcher looks whether the service has stopped by itself.
constexpr auto f_SignalPoll = std::chrono::milliseconds(200);
// How long a stop control waits for the service main to register its handler, and the
// dispatcher for the service main to return, before going on without it.
constexpr auto f_ServiceMainWait = std::chrono::seconds(5);

std::mutex f_activeLock;
std::shared_ptr<pvSysServiceDispatch> f_active;
// What SIGHUP, SIGUSR1 and SIGUSR2 do; guarded by f_activeLock.
std::function<void(const char*)> f_hangUpHandler;

bool f_IsSet(const char* name)
{
    const char* value = getenv(name);
    return value != nullptr && *value != '\0';
}

// The stop control's signals: systemd's SIGTERM, a terminal's Ctrl-C and Ctrl-\.
bool f_IsStopSignal(int signal)
{
    return signal == SIGTERM || signal == SIGINT || signal == SIGQUIT;
}

// The log's signals: logrotate's SIGHUP (and a closed terminal's), and the two user signals,
// which admins send to daemons to have them reopen their logs; by default each would end the
// process mid-download.
bool f_IsLogSignal(int signal)
{
    return signal == SIGHUP || signal == SIGUSR1 || signal == SIGUSR2;
}

// The signals the dispatcher takes.
sigset_t f_TakenSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2})
        sigaddset(&set, signal);
    return set;
}

void f_HangUp(int signal)
{
    std::function<void(const char*)> handler;
    {
        std::lock_guard<std::mutex> hold(f_activeLock);
        handler = f_hangUpHandler;
    }
    if (handler)
        handler(pvSysSignalName(signal));
}

// The entry of a signal that ends the process, then the signal's own course: its default
// action once this handler returns.
void f_EndingSignal(int signal)
{
    char message[96] = "The service ends on signal ";
    size_t used = strlen(message);
    for (const char* name = pvSysSignalName(signal); *name && used + 2 < sizeof(message); ++name)
        message[used++] = *name;
    message[used++] = '.';
    message[used] = '\0';
    pvSysReportEventFromSignal(PV_EVENTLOG_ERROR_TYPE, message);
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
}

wxString f_StatusDatagram(unsigned long state)
{
    switch (state)
    {
    case PV_SERVICE_START_PENDING:
        return "STATUS=Start pending";
    case PV_SERVICE_RUNNING:
        return "READY=1\nSTATUS=Running";
    case PV_SERVICE_STOP_PENDING:
        return "STOPPING=1\nSTATUS=Stop pending";
    case PV_SERVICE_STOPPED:
        return "STATUS=Stopped";
    default:
        return wxString::Format("STATUS=State %lu", state);
    }
}

// Delivers one stop control: waits (bounded) for the service main to register its handler,
// then calls it on this thread.
void f_DeliverStop(const std::shared_ptr<pvSysServiceDispatch>& dispatch)
{
    pvSysServiceControlHandler handler;
    {
        std::unique_lock<std::mutex> hold(dispatch->lock);
        dispatch->changed.wait_for(hold, f_ServiceMainWait,
                                   [&] { return dispatch->registered || dispatch->mainDone; });
        if (dispatch->registered)
            handler = dispatch->handler;
    }
    if (handler)
        handler(PV_SERVICE_CONTROL_STOP);
}

} // namespace

bool pvSysIsServiceManaged()
{
    if (f_IsSet("NOTIFY_SOCKET") || f_IsSet("INVOCATION_ID"))
        return true;
    const char* managed = getenv(PV_SERVICE_MANAGED_VARIABLE);
    return managed != nullptr && strcmp(managed, "1") == 0;
}

bool pvSysIsStartedBySystemd()
{
    return f_IsSet("NOTIFY_SOCKET") || f_IsSet("INVOCATION_ID");
}

void pvSysBlockStopSignals()
{
    const sigset_t set = f_TakenSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void pvSysSetHangUpHandler(const std::function<void(const char* signal)>& handler)
{
    std::lock_guard<std::mutex> hold(f_activeLock);
    f_hangUpHandler = handler;
}

void pvSysReportEndingSignals(const wxString& source)
{
    pvSysPrepareEventLogForSignals(source);
    std::vector<int> signals = {SIGALRM,   SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                                SIGSTKFLT, SIGXCPU,   SIGXFSZ, SIGSYS};
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        signals.push_back(signal);
    for (int signal : signals)
    {
        struct sigaction current = {};
        // Only a signal still at its default: one a parent ignored, or one another part of the
        // program handles, keeps its course.
        if (sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL)
            continue;
        struct sigaction action = {};
        action.sa_handler = f_EndingSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(signal, &action, nullptr);
    }
}

void pvSysRequestOwnStop()
{
    kill(getpid(), SIGTERM);
}

int pvSysNotifyServiceManager(const wxString& state, wxString& err)
{
    const char* socketName = getenv("NOTIFY_SOCKET");
    if (socketName == nullptr || *socketName == '\0')
        return pvOK;
    const size_t length = strlen(socketName);
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const bool abstract = socketName[0] == '@';
    if ((!abstract && socketName[0] != '/') ||
        length + (abstract ? 0 : 1) > sizeof address.sun_path)
    {
        err = wxString("NOTIFY_SOCKET names no usable socket: ") + wxString::FromUTF8(socketName);
        return pvERROR;
    }
    memcpy(address.sun_path, socketName, length);
    if (abstract)
        address.sun_path[0] = '\0';
    const socklen_t addressLength =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (abstract ? 0 : 1));

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        err = "could not create the notification socket: " + pvGetLastSystemError();
        return pvERROR;
    }
    const wxCharBuffer bytes = state.utf8_str();
    const ssize_t sent = sendto(fd, bytes.data(), bytes.length(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), addressLength);
    const int saved = errno;
    close(fd);
    if (sent != static_cast<ssize_t>(bytes.length()))
    {
        err = "could not notify systemd: " +
              pvGetStringForErrorCode(static_cast<unsigned long>(sent < 0 ? saved : EMSGSIZE));
        return pvERROR;
    }
    return pvOK;
}

bool pvSysStartServiceCtrlDispatcher(const wxString& name, const pvSysServiceMain& serviceMain,
                                     wxString& err, const std::function<void()>& threadStart)
{
    if (!pvSysIsServiceManaged())
    {
        err = "The service process could not connect to the service manager: it was not started "
              "by systemd (NOTIFY_SOCKET and INVOCATION_ID are not set).";
        return false;
    }
    auto dispatch = std::make_shared<pvSysServiceDispatch>();
    dispatch->name = name;
    {
        std::lock_guard<std::mutex> hold(f_activeLock);
        if (f_active)
        {
            err = "The service dispatcher is running already.";
            return false;
        }
        f_active = dispatch;
    }

    // The signals must stay pending for sigtimedwait on this thread, and the service main's
    // thread inherits the block.
    const sigset_t takenSignals = f_TakenSignals();
    pthread_sigmask(SIG_BLOCK, &takenSignals, nullptr);

    std::thread mainThread;
    try
    {
        mainThread = std::thread(
            [dispatch, serviceMain, threadStart]
            {
                if (threadStart)
                    threadStart();
                std::wstring argument(dispatch->name.wc_str());
                wchar_t* argv[] = {argument.data(), nullptr};
                serviceMain(1, argv);
                std::lock_guard<std::mutex> hold(dispatch->lock);
                dispatch->mainDone = true;
                dispatch->changed.notify_all();
            });
    }
    catch (const std::system_error& e)
    {
        err = wxString("could not start the service's thread: ") + e.what();
        std::lock_guard<std::mutex> hold(f_activeLock);
        f_active.reset();
        return false;
    }

    for (;;)
    {
        {
            std::lock_guard<std::mutex> hold(dispatch->lock);
            if (dispatch->stopped || (dispatch->mainDone && !dispatch->registered))
                break;
        }
        timespec wait;
        wait.tv_sec = 0;
        wait.tv_nsec = std::chrono::nanoseconds(f_SignalPoll).count();
        const int signal = sigtimedwait(&takenSignals, nullptr, &wait);
        if (f_IsStopSignal(signal))
            f_DeliverStop(dispatch);
        else if (f_IsLogSignal(signal))
            f_HangUp(signal);
    }

    bool mainDone = false;
    {
        std::unique_lock<std::mutex> hold(dispatch->lock);
        mainDone =
            dispatch->changed.wait_for(hold, f_ServiceMainWait, [&] { return dispatch->mainDone; });
    }
    // A service main that is still busy is left to end with the process; it keeps its own
    // reference to what it shares with the dispatcher.
    if (mainDone)
        mainThread.join();
    else
        mainThread.detach();
    std::lock_guard<std::mutex> hold(f_activeLock);
    f_active.reset();
    return true;
}

pvSysServiceStatusHandle pvSysRegisterServiceCtrlHandler(const wxString& name,
                                                         const pvSysServiceControlHandler& handler,
                                                         wxString& err)
{
    std::shared_ptr<pvSysServiceDispatch> dispatch;
    {
        std::lock_guard<std::mutex> hold(f_activeLock);
        dispatch = f_active;
    }
    if (!dispatch || dispatch->name != name)
    {
        err = "No service dispatcher runs the service " + name + ".";
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(dispatch->lock);
    dispatch->handler = handler;
    dispatch->registered = true;
    dispatch->changed.notify_all();
    return dispatch.get();
}

int pvSysSetServiceStatus(pvSysServiceStatusHandle handle, const pvSysServiceStatus& status,
                          wxString& err)
{
    if (handle == nullptr)
    {
        err = "The service has no status handle.";
        return pvERROR;
    }
    const int sent = pvSysNotifyServiceManager(f_StatusDatagram(status.currentState), err);
    if (status.currentState == PV_SERVICE_STOPPED)
    {
        std::lock_guard<std::mutex> hold(handle->lock);
        handle->stopped = true;
        handle->changed.notify_all();
    }
    return sent;
}
