// The client's worker threads and the registry that knows every one that runs, so that the
// close of the client can wait for them.
#pragma once

#include <functional>
#include <vector>

#include <wx/string.h>
#include <wx/thread.h>

#define PV_TRACE_THREAD "thread"
#define PV_TRACE_APPLICATION_EXIT "application_exit"

// A detached worker: the object deletes itself when its work ends. It is in the registry from
// its construction until its destruction, and counted as ending from its last code until its
// thread is gone.
class pvClientThread : public wxThread
{
public:
    explicit pvClientThread(const wxString& name);
    ~pvClientThread() override;

    const wxString& GetName() const { return m_name; }

protected:
    // Runs in the worker just before its object goes. A subclass that overrides it calls it.
    void OnExit() override;

    wxString m_name;
};

typedef std::vector<pvClientThread*> pvArrayClientThread;

class pvClientThreadManager
{
public:
    pvClientThreadManager();

    void AddThread(pvClientThread* thread);
    void RemoveThread(pvClientThread* thread);
    size_t CountThreads();

    // Called once by the close of the client: sets gExiting, then waits up to `waitMs` for the
    // registered workers to end. Workers still running are left to the end of the process:
    // killing a thread that may hold the connection's lock or the heap's would hang or
    // corrupt what the exit still needs. Returns the number left running.
    size_t Shutdown(int waitMs = 5000);
    // After Shutdown, once the connection is gone (which fails the requests still waiting):
    // waits up to `waitMs` for the workers to end and their threads to be gone, so that none
    // is still ending while the toolkit winds down. Returns the number still running.
    size_t WaitForThreads(int waitMs);

    // Called in a worker as its object is about to go; its thread counts as ending until it
    // has run out of the toolkit's code as well.
    void ThreadEnding();

private:
    wxCriticalSection m_thread_management_critical_section;
    pvArrayClientThread m_threads;
    wxSemaphore m_semAllDone;
};

extern pvClientThreadManager gThreadManager;

// Runs `work` on a worker of its own, then `done` on the GUI thread, unless the client closes
// meanwhile. `done` never leaves the GUI thread; what `work` hands to it goes through what both
// hold (a shared pointer). A worker that cannot be started: `work` runs here, then `done`.
// GUI thread only.
void pvRunOffGuiThread(const wxString& name, std::function<void()> work,
                       std::function<void()> done);
