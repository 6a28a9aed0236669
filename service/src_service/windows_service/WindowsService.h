// The service's binding to the application: the start and stop controls become events queued
// to the application object, which handles them on its main thread; the dispatcher runs on a
// thread of its own beside the main loop.
//
// The application, on its main thread:
// - makes one pvServiceHandshake (shared) and runs a pvServiceThread with it; a thread that
//   cannot be run ends start-up;
// - on pvEVT_START_SERVICE does nothing when IsStopRequested() (a stop came first), else
//   starts its work;
// - on pvEVT_STOP_SERVICE ends its work, asks the main loop to end and calls StopHandled();
// - in OnExit calls WaitForEnd() on the thread before its final clean-up, and deletes the
//   thread object when that returned true; HasRunFailed() then tells whether the program ends
//   because the service could not run.
// Every wait is bounded; no lock is held across threads.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include <wx/event.h>
#include <wx/thread.h>

#include "windows_service/ServiceBase.h"

// Queued to the application by the service callbacks; wxThreadEvent, id any.
wxDECLARE_EVENT(pvEVT_START_SERVICE, wxThreadEvent);
wxDECLARE_EVENT(pvEVT_STOP_SERVICE, wxThreadEvent);

// How long the stop control waits for the main thread to handle the stop event, and how long
// the application waits for the dispatcher thread to end, in milliseconds.
constexpr int PV_SERVICE_STOP_HANDLED_WAIT_MS = 30000;
constexpr int PV_SERVICE_DISPATCHER_END_WAIT_MS = 10000;

// What the service callbacks and the application's main thread tell each other.
class pvServiceHandshake
{
public:
    // Set before the stop event is queued; never cleared.
    void RequestStop();
    bool IsStopRequested() const;

    // The main thread has handled the stop event.
    void StopHandled();
    // True once StopHandled was called, false after `timeoutMs`.
    bool WaitStopHandled(int timeoutMs);

    // The dispatcher ended without a stop control: it could not run (the program was started
    // by hand), or the service stopped by itself after a failed start.
    void RunFailed();
    bool HasRunFailed() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopRequested = false;
    bool m_stopHandled = false;
    bool m_runFailed = false;
};

class pvWindowsService : public pvServiceBase
{
public:
    // Stop and shutdown accepted, pause and continue not. Events go to `target`.
    pvWindowsService(std::shared_ptr<pvServiceHandshake> handshake, wxEvtHandler* target);
    ~pvWindowsService() override;

protected:
    // Writes "Started" and queues pvEVT_START_SERVICE; the service reports running at once.
    void OnStart(unsigned long argc, wchar_t** argv) override;
    // Writes "Stopped", queues pvEVT_STOP_SERVICE and waits (bounded) until the main thread
    // has handled it; the service then reports stopped.
    void OnStop() override;

private:
    std::shared_ptr<pvServiceHandshake> m_handshake;
    wxEvtHandler* m_target;
};

// The thread that runs the dispatcher (joinable: the application waits for its end, so the
// thread never runs on while the framework is being torn down). Constructing it blocks the
// stop signals on the constructing thread (pvSysBlockStopSignals), so construct it on the main
// thread before any other thread is started, or call pvSysBlockStopSignals earlier still.
class pvServiceThread : public wxThread
{
public:
    // Events go to `target`, the application object (wxTheApp) when null.
    explicit pvServiceThread(std::shared_ptr<pvServiceHandshake> handshake,
                             wxEvtHandler* target = nullptr);
    ~pvServiceThread() override;

    // Waits at most `timeoutMs` for the dispatcher to return and then joins the thread. True
    // when it has ended (the object may then be deleted); false when it is still running, and
    // is then left to end with the process.
    bool WaitForEnd(int timeoutMs);

protected:
    ExitCode Entry() override;

private:
    std::shared_ptr<pvServiceHandshake> m_handshake;
    wxEvtHandler* m_target;
    std::mutex m_endLock;
    std::condition_variable m_endChanged;
    bool m_ended = false;
};
