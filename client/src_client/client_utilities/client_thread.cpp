#include "client_utilities/client_thread.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include <wx/time.h>

#include <wx/app.h>
#include <wx/log.h>

#include "ipc/ipc_client.h"
#include "utilities/Logging.h"

pvClientThreadManager gThreadManager;

namespace
{
// Workers past their last code whose threads have not ended yet. After a worker's object and
// registry entry are gone, the toolkit still ends the thread with its own code, which uses what
// the toolkit's clean-up at the end of the process frees. A plain atomic, so that it outlives
// every other object of the process.
std::atomic<int> f_endingThreads{0};

// Destroyed as its thread ends, after the toolkit's end of the thread.
struct pvThreadGone
{
    bool counted = false;
    ~pvThreadGone()
    {
        if (counted)
            --f_endingThreads;
    }
};
thread_local pvThreadGone f_threadGone;

// What runs on the GUI thread once each worker's work is done, by the worker's number: kept
// here, so that nothing of it is copied or destroyed on the worker.
std::map<unsigned long, std::function<void()>> f_afterWork;
unsigned long f_lastWork = 0;

void f_WorkDone(unsigned long number)
{
    const auto found = f_afterWork.find(number);
    if (found == f_afterWork.end())
        return;
    const std::function<void()> done = std::move(found->second);
    f_afterWork.erase(found);
    if (!gExiting && done)
        done();
}

class f_Worker : public pvClientThread
{
public:
    f_Worker(const wxString& name, unsigned long number, std::function<void()> work)
        : pvClientThread(name), m_number(number), m_work(std::move(work))
    {
    }

protected:
    ExitCode Entry() override
    {
        if (m_work)
            m_work();
        const unsigned long number = m_number;
        if (!gExiting && wxTheApp)
            wxTheApp->CallAfter([number] { f_WorkDone(number); });
        return 0;
    }

private:
    const unsigned long m_number;
    std::function<void()> m_work;
};
} // namespace

void pvRunOffGuiThread(const wxString& name, std::function<void()> work, std::function<void()> done)
{
    const unsigned long number = ++f_lastWork;
    f_afterWork[number] = std::move(done);
    auto* worker = new f_Worker(name, number, work);
    if (worker->Run() == wxTHREAD_NO_ERROR)
        return;
    delete worker;
    wxLogError("%s",
               "Could not start the worker \"" + name + "\"; it runs on the window's thread.");
    if (work)
        work();
    f_WorkDone(number);
}

pvClientThread::pvClientThread(const wxString& name) : wxThread(wxTHREAD_DETACHED), m_name(name)
{
    gThreadManager.AddThread(this);
}

pvClientThread::~pvClientThread()
{
    gThreadManager.RemoveThread(this);
}

void pvClientThread::OnExit()
{
    gThreadManager.ThreadEnding();
}

pvClientThreadManager::pvClientThreadManager() : m_semAllDone(0, 0) {}

void pvClientThreadManager::AddThread(pvClientThread* thread)
{
    wxCriticalSectionLocker lock(m_thread_management_critical_section);
    m_threads.push_back(thread);
}

void pvClientThreadManager::RemoveThread(pvClientThread* thread)
{
    wxCriticalSectionLocker lock(m_thread_management_critical_section);
    wxLogTrace(PV_TRACE_THREAD, "pvClientThreadManager::RemoveThread %zu thread(s) before",
               m_threads.size());
    auto it = std::find(m_threads.begin(), m_threads.end(), thread);
    if (it == m_threads.end())
        wxLogMessage("pvClientThread thread not found.");
    else
        m_threads.erase(it);
    wxLogTrace(PV_TRACE_THREAD, "pvClientThreadManager::RemoveThread %zu thread(s) after",
               m_threads.size());
    if (m_threads.empty() && gExiting)
        m_semAllDone.Post();
}

size_t pvClientThreadManager::CountThreads()
{
    wxCriticalSectionLocker lock(m_thread_management_critical_section);
    return m_threads.size();
}

size_t pvClientThreadManager::Shutdown(int waitMs)
{
    wxLog::FlushActive();
    // A post left from an earlier emptying must not end this wait.
    while (m_semAllDone.TryWait() == wxSEMA_NO_ERROR)
    {
    }
    // Set before the count is read, so a worker ending in between still posts.
    gExiting = true;
    const size_t running = CountThreads();
    if (running == 0)
    {
        wxLogTrace(PV_TRACE_APPLICATION_EXIT,
                   "pvClientThreadManager::Shutdown  Exiting with no threads running.");
        return 0;
    }
    wxLogTrace(PV_TRACE_APPLICATION_EXIT,
               "pvClientThreadManager::Shutdown  Waiting for %u thread(s) to stop.",
               (unsigned)running);
    const wxSemaError rc = m_semAllDone.WaitTimeout(waitMs);
    if (rc == wxSEMA_NO_ERROR)
    {
        wxLogTrace(PV_TRACE_THREAD, "pvClientThreadManager::Shutdown wxSEMA_NO_ERROR. Exiting.");
        return 0;
    }
    pvLogShutdownWaitError(rc);
    size_t left = 0;
    {
        wxCriticalSectionLocker lock(m_thread_management_critical_section);
        left = m_threads.size();
        wxLogTrace(PV_TRACE_APPLICATION_EXIT,
                   "pvClientThreadManager::Shutdown Post Semaphore - %u thread(s) running",
                   (unsigned)left);
        for (pvClientThread* thread : m_threads)
            wxLogTrace(PV_TRACE_APPLICATION_EXIT,
                       "pvClientThreadManager::Shutdown leaving thread %p (%s) to the end of "
                       "the process",
                       (void*)thread, thread->GetName());
    }
    wxLog::FlushActive();
    return left;
}

size_t pvClientThreadManager::WaitForThreads(int waitMs)
{
    const wxLongLong deadline = wxGetLocalTimeMillis() + waitMs;
    // A post left from an earlier emptying ends a wait early: the count decides.
    for (wxLongLong left = waitMs; CountThreads() > 0 && left > 0;
         left = deadline - wxGetLocalTimeMillis())
        m_semAllDone.WaitTimeout(static_cast<unsigned long>(left.GetValue()));
    // The end of a thread out of the registry takes no time worth a signal of its own.
    while (f_endingThreads > 0 && wxGetLocalTimeMillis() < deadline)
        wxMilliSleep(1);
    return std::max(CountThreads(), static_cast<size_t>(std::max(0, f_endingThreads.load())));
}

void pvClientThreadManager::ThreadEnding()
{
    if (!f_threadGone.counted)
    {
        f_threadGone.counted = true;
        ++f_endingThreads;
    }
}
