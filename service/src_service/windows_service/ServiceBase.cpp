/*
 * Bridges the service manager's callbacks to one service object and keeps the status it reports.
 * Run stores the object in s_service and blocks in the dispatcher. The dispatcher calls
 * ServiceMain, which registers the control handler and runs Start; stop and shutdown controls
 * reach Stop and Shutdown through ServiceCtrlHandler. Each of these wraps a virtual hook in status
 * reports.
 */
#include "windows_service/ServiceBase.h"

#include <exception>

#include <wx/log.h>

#include "data_structures/Settings.h"
#include "utilities/Utils.h"
#include "utilities/exception.h"
#include "windows_service/ServiceEventLog.h"

// Static callbacks receive no object, so they find the service here; it is null until Run sets it.
std::atomic<pvServiceBase*> pvServiceBase::s_service{nullptr};

namespace
{
// Check points of pending reports, for the life of the process.
std::atomic<unsigned long> f_checkPoint{1};
} // namespace

pvServiceBase::pvServiceBase(bool canStop, bool canShutdown, bool canPauseContinue)
    : m_name(gAppSettings.GetServiceName())
{
    m_status.serviceType = PV_SERVICE_WIN32_OWN_PROCESS;
    m_status.currentState = PV_SERVICE_START_PENDING;
    m_status.controlsAccepted = (canStop ? PV_SERVICE_ACCEPT_STOP : 0) |
                                (canShutdown ? PV_SERVICE_ACCEPT_SHUTDOWN : 0) |
                                (canPauseContinue ? PV_SERVICE_ACCEPT_PAUSE_CONTINUE : 0);
}

pvServiceBase::~pvServiceBase()
{
    // Clears the slot only while it still holds this object, so destroying another instance leaves
    // a running service reachable.
    pvServiceBase* self = this;
    s_service.compare_exchange_strong(self, nullptr);
}

bool pvServiceBase::Run(pvServiceBase& service, wxString& err)
{
    // Stored before the dispatcher starts, because ServiceMain reads it as soon as the manager
    // calls back.
    s_service = &service;
    return pvSysStartServiceCtrlDispatcher(service.m_name, &pvServiceBase::ServiceMain, err,
                                           [] { pvExceptionHandler::PrepareCurrentThread(); });
}

unsigned long pvServiceBase::GetCurrentState() const
{
    std::lock_guard<std::mutex> hold(m_statusLock);
    return m_status.currentState;
}

void pvServiceBase::OnStart(unsigned long, wchar_t**) {}
void pvServiceBase::OnStop() {}
void pvServiceBase::OnPause() {}
void pvServiceBase::OnContinue() {}
void pvServiceBase::OnShutdown() {}

void pvServiceBase::ServiceMain(unsigned long argc, wchar_t** argv)
{
    pvServiceBase* service = s_service;
    if (service == nullptr)
        return;
    wxString err;
    service->m_statusHandle =
        pvSysRegisterServiceCtrlHandler(service->m_name, &pvServiceBase::ServiceCtrlHandler, err);
    if (service->m_statusHandle == nullptr)
    {
        // No status can be reported without a handle; the dispatcher then returns by itself.
        pvLogErrorEvent("Service failed to register its control handler - " + err);
        return;
    }
    service->Start(argc, argv);
}

void pvServiceBase::ServiceCtrlHandler(unsigned long control)
{
    pvServiceBase* service = s_service;
    if (service == nullptr)
        return;
    switch (control)
    {
    case PV_SERVICE_CONTROL_STOP:
        service->Stop();
        break;
    case PV_SERVICE_CONTROL_SHUTDOWN:
        service->Shutdown();
        break;
    // Pause, continue and any other control do nothing here, whatever the constructor accepted.
    default:
        break;
    }
}

void pvServiceBase::Start(unsigned long argc, wchar_t** argv)
{
    try
    {
        SetServiceStatus(PV_SERVICE_START_PENDING);
        OnStart(argc, argv);
        SetServiceStatus(PV_SERVICE_RUNNING);
    }
    catch (...)
    {
        pvLogErrorEvent("Service failed to start -" + pvGetLastSystemError());
        // A hook that throws is reported as stopped, so the manager does not wait on a start that
        // will not finish.
        SetServiceStatus(PV_SERVICE_STOPPED);
    }
}

void pvServiceBase::Stop()
{
    const unsigned long original = GetCurrentState();
    try
    {
        SetServiceStatus(PV_SERVICE_STOP_PENDING);
        OnStop();
        SetServiceStatus(PV_SERVICE_STOPPED);
    }
    catch (...)
    {
        pvLogErrorEvent("Service failed to stop -" + pvGetLastSystemError());
        // A failed stop puts back the state read before the stop began, such as running, instead
        // of leaving it stop pending.
        SetServiceStatus(original);
    }
}

void pvServiceBase::Shutdown()
{
    try
    {
        OnShutdown();
    }
    catch (...)
    {
        // The system is going down; stopped is reported all the same.
    }
    SetServiceStatus(PV_SERVICE_STOPPED);
}

void pvServiceBase::SetServiceStatus(unsigned long state, unsigned long exitCode,
                                     unsigned long waitHint)
{
    pvSysServiceStatus status;
    {
        std::lock_guard<std::mutex> hold(m_statusLock);
        m_status.currentState = state;
        m_status.win32ExitCode = exitCode;
        m_status.waitHint = waitHint;
        // Pending states take the next value of the process-wide counter, and final states take 0.
        // A first Start reports start pending with 1 and running with 0, and a later stop pending
        // gets 2, so check points keep rising across reports.
        m_status.checkPoint =
            (state == PV_SERVICE_RUNNING || state == PV_SERVICE_STOPPED) ? 0 : f_checkPoint++;
        // The status is copied under the lock and reported outside it, so the system call runs
        // without holding m_statusLock.
        status = m_status;
    }
    wxString err;
    if (pvSysSetServiceStatus(m_statusHandle, status, err) != 0)
        wxLogDebug("pvServiceBase::SetServiceStatus: %s", err);
}
