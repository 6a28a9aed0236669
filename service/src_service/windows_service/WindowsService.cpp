/*
 * Turns the service manager's start and stop controls into events for the main thread. OnStart and
 * OnStop run on the dispatcher thread and only queue pvEVT_START_SERVICE or pvEVT_STOP_SERVICE to
 * the target handler. The shared pvServiceHandshake records three things under one mutex: a stop
 * was requested, the main thread has handled it, and the run failed. pvServiceThread runs the
 * dispatcher, sends a stop of its own when no stop control came, and then signals its end so that
 * WaitForEnd can join it within a bound.
 */
#include "windows_service/WindowsService.h"

#include <chrono>

#include <wx/app.h>
#include <wx/log.h>

#include "data_structures/Settings.h"
#include "platform/ServiceDispatcher.h"
#include "utilities/Logging.h"
#include "utilities/exception.h"
#include "windows_service/ServiceCommandLine.h"
#include "windows_service/ServiceEventLog.h"

wxDEFINE_EVENT(pvEVT_START_SERVICE, wxThreadEvent);
wxDEFINE_EVENT(pvEVT_STOP_SERVICE, wxThreadEvent);

void pvServiceHandshake::RequestStop()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopRequested = true;
    m_changed.notify_all();
}

bool pvServiceHandshake::IsStopRequested() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stopRequested;
}

void pvServiceHandshake::StopHandled()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopHandled = true;
    m_changed.notify_all();
}

// The predicate covers spurious wake-ups, and it returns true at once when StopHandled already ran
// before the wait began.
bool pvServiceHandshake::WaitStopHandled(int timeoutMs)
{
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                              [this] { return m_stopHandled; });
}

void pvServiceHandshake::RunFailed()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_runFailed = true;
}

bool pvServiceHandshake::HasRunFailed() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_runFailed;
}

pvWindowsService::pvWindowsService(std::shared_ptr<pvServiceHandshake> handshake,
                                   wxEvtHandler* target)
    : pvServiceBase(true, true, false), m_handshake(std::move(handshake)), m_target(target)
{
}

pvWindowsService::~pvWindowsService() = default;

void pvWindowsService::OnStart(unsigned long, wchar_t**)
{
    wxLogDebug("pvWindowsService::OnStart");
    pvAddEntryToEventLogAndFile("Started", PV_EVENTLOG_INFORMATION_TYPE);
    m_target->QueueEvent(new wxThreadEvent(pvEVT_START_SERVICE));
    wxLogDebug("pvWindowsService::OnStart thread started, exiting");
}

void pvWindowsService::OnStop()
{
    wxLogDebug("pvWindowsService::OnStop enter");
    pvAddEntryToEventLogAndFile("Stopped", PV_EVENTLOG_INFORMATION_TYPE);
    // The request is set before the stop event is queued, so a start event still waiting in the
    // queue finds IsStopRequested() true and is ignored.
    m_handshake->RequestStop();
    m_target->QueueEvent(new wxThreadEvent(pvEVT_STOP_SERVICE));
    // On time-out OnStop returns anyway, and the service reports stopped whether or not the main
    // thread has caught up.
    if (!m_handshake->WaitStopHandled(PV_SERVICE_STOP_HANDLED_WAIT_MS))
        wxLogDebug("pvWindowsService::OnStop the stop event was not handled in time");
    wxLogDebug("pvWindowsService::OnStop exiting");
}

pvServiceThread::pvServiceThread(std::shared_ptr<pvServiceHandshake> handshake,
                                 wxEvtHandler* target)
    : wxThread(wxTHREAD_JOINABLE), m_handshake(std::move(handshake)),
      m_target(target != nullptr ? target : wxTheApp)
{
    pvSysBlockStopSignals();
}

pvServiceThread::~pvServiceThread() = default;

bool pvServiceThread::WaitForEnd(int timeoutMs)
{
    {
        std::unique_lock<std::mutex> hold(m_endLock);
        // The thread is joined only once m_ended is set, so Wait() cannot block past `timeoutMs`;
        // on false the thread is neither joined nor detached.
        if (!m_endChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                   [this] { return m_ended; }))
            return false;
    }
    Wait();
    return true;
}

wxThread::ExitCode pvServiceThread::Entry()
{
    pvExceptionHandler::PrepareCurrentThread();
    wxLogDebug("pvServiceThread::Entry() starting");
    bool ran = false;
    {
        // The service object lives only in this scope, so it is destroyed before any fallback stop
        // is sent and before the end is signalled.
        pvWindowsService service(m_handshake, m_target);
        wxString err;
        ran = pvServiceBase::Run(service, err);
        if (!ran)
        {
            pvLogMessageToFileAndConsole(wxString::Format("Service failed to run: %s\n", err));
            // Started by hand: the operator learns the ways it is meant to be started.
            if (!pvSysIsServiceManaged())
                pvLogMessageToFileAndConsole(PV_SERVICE_START_HINT "\n");
        }
    }
    // Without a stop control (the dispatcher could not run, or the service stopped by
    // itself after a failed start) the program must still end.
    if (!m_handshake->IsStopRequested())
    {
        wxLogDebug(ran ? "pvServiceThread::Entry() sending stop msg (the service stopped)"
                       : "pvServiceThread::Entry() sending stop msg (no start was sent)");
        // RunFailed comes before the stop event, so HasRunFailed() is already true by the time the
        // main thread handles that event.
        m_handshake->RunFailed();
        m_handshake->RequestStop();
        m_target->QueueEvent(new wxThreadEvent(pvEVT_STOP_SERVICE));
    }
    wxLogDebug("pvServiceThread::Entry() done");
    // m_ended is set last, so WaitForEnd returning true means Entry has nothing left to do but
    // return.
    std::lock_guard<std::mutex> hold(m_endLock);
    m_ended = true;
    m_endChanged.notify_all();
    return 0;
}
