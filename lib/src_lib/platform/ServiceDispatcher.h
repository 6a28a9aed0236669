// Running as a service under systemd, in the shape of a service control dispatcher: the
// dispatcher runs on a thread of the program's choosing and blocks until the service has
// stopped; the service main runs on a thread of its own, registers a control handler and
// reports its states. SIGTERM, SIGINT and SIGQUIT are the stop control, and SIGHUP, SIGUSR1 and
// SIGUSR2 ask for the log to be reopened (none of them ends the service at once): they are
// taken with sigwait on the dispatcher's thread, so every other thread must have them blocked
// (pvSysBlockStopSignals). Status reports go to systemd as sd_notify datagrams.
#pragma once

#include <functional>

#include <wx/string.h>

#include "platform/ServiceManager.h"

// Service type, accepted controls and control codes, in the numbering the callers use.
constexpr unsigned long PV_SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr unsigned long PV_SERVICE_ACCEPT_STOP = 1;
constexpr unsigned long PV_SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
constexpr unsigned long PV_SERVICE_ACCEPT_SHUTDOWN = 4;
constexpr unsigned long PV_SERVICE_CONTROL_STOP = 1;
constexpr unsigned long PV_SERVICE_CONTROL_PAUSE = 2;
constexpr unsigned long PV_SERVICE_CONTROL_CONTINUE = 3;
constexpr unsigned long PV_SERVICE_CONTROL_INTERROGATE = 4;
constexpr unsigned long PV_SERVICE_CONTROL_SHUTDOWN = 5;

// Variables that say the process runs as a service: set by systemd, or by tests and the
// demo that run the program in the foreground as if systemd had started it.
#define PV_SERVICE_MANAGED_VARIABLE "PALVANE_SERVICE_MANAGED"

// A service's status as it reports it.
struct pvSysServiceStatus
{
    unsigned long serviceType = PV_SERVICE_WIN32_OWN_PROCESS;
    unsigned long currentState = PV_SERVICE_START_PENDING;
    unsigned long controlsAccepted = 0;
    unsigned long win32ExitCode = 0;
    unsigned long serviceSpecificExitCode = 0;
    unsigned long checkPoint = 0;
    unsigned long waitHint = 0;
};

// The service main: the argument count and vector (the service name first), valid for the
// call.
using pvSysServiceMain = std::function<void(unsigned long argc, wchar_t** argv)>;
// The control handler, called on the dispatcher's thread with a PV_SERVICE_CONTROL_* code.
using pvSysServiceControlHandler = std::function<void(unsigned long control)>;

// Names the service whose status is reported; null when no handler is registered.
using pvSysServiceStatusHandle = struct pvSysServiceDispatch*;

// True when systemd started the process (NOTIFY_SOCKET or INVOCATION_ID set) or
// PALVANE_SERVICE_MANAGED is "1".
bool pvSysIsServiceManaged();

// True when systemd itself started the process (NOTIFY_SOCKET or INVOCATION_ID set); false for
// a foreground run with PALVANE_SERVICE_MANAGED=1.
bool pvSysIsStartedBySystemd();

// Blocks the signals the dispatcher takes (the stop control's and the log's) on the calling
// thread; threads it starts afterwards inherit the block. The program calls it on its main
// thread before it starts any thread, so that only the dispatcher takes those signals.
void pvSysBlockStopSignals();

// What the dispatcher does on SIGHUP, SIGUSR1 or SIGUSR2, on its own thread, with the signal's
// name (empty: nothing; these signals never end the process). One that comes while no
// dispatcher runs waits for the next one.
void pvSysSetHangUpHandler(const std::function<void(const char* signal)>& handler);

// Has the running service stopped as its service manager's stop would (SIGTERM to the process,
// which the dispatcher takes): for a service that cannot go on. Any thread.
void pvSysRequestOwnStop();

// Every other signal that ends the process unless it is taken (SIGALRM, SIGPROF, SIGIO, a
// real-time signal, ...; those whose action is still the default) ends it as before, but with
// the entry "The service ends on signal <name>." in the event log of `source` first; the crash
// signals leave theirs from the crash handler. The event log is readied for it
// (pvSysPrepareEventLogForSignals).
void pvSysReportEndingSignals(const wxString& source);

// Sends one sd_notify datagram ("READY=1", "STOPPING=1", "STATUS=...", lines joined by "\n")
// to the socket named by NOTIFY_SOCKET (a path, or an abstract name after "@"). pvOK, also
// when NOTIFY_SOCKET is not set; pvERROR with the reason when the datagram cannot be sent.
int pvSysNotifyServiceManager(const wxString& state, wxString& err);

// Runs the dispatcher for the service `name` on the calling thread: starts `serviceMain` on a
// thread of its own, turns every SIGTERM, SIGINT or SIGQUIT into the stop control of the
// registered handler and every SIGHUP, SIGUSR1 or SIGUSR2 into a call of the hang-up handler,
// and returns true once the service
// has reported itself stopped (or its main ended without registering a handler). False at once,
// with the reason in `err`, when the process is not managed or a dispatcher runs already.
// `threadStart`, when given, runs first on the service main's thread: the program's own preparation
// of every thread it runs (its crash handler's, say).
bool pvSysStartServiceCtrlDispatcher(const wxString& name, const pvSysServiceMain& serviceMain,
                                     wxString& err, const std::function<void()>& threadStart = {});

// Registers the control handler of the running service `name` (called from its service
// main). Null, with the reason in `err`, when no dispatcher runs that service.
pvSysServiceStatusHandle pvSysRegisterServiceCtrlHandler(const wxString& name,
                                                         const pvSysServiceControlHandler& handler,
                                                         wxString& err);

// Reports `status`: running sends "READY=1", stop pending "STOPPING=1", each with a
// "STATUS=" text; stopped ends the dispatcher once the current control has returned.
// pvERROR with the reason when the handle is null or the report cannot be sent.
int pvSysSetServiceStatus(pvSysServiceStatusHandle handle, const pvSysServiceStatus& status,
                          wxString& err);
