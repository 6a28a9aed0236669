#include "client_utilities/client_thread.h"

#include <algorithm>

#include <wx/log.h>

#include "ipc/ipc_client.h"

pvClientThreadManager gThreadManager;

pvClientThread::pvClientThread(const wxString& name) : wxThread(wxTHREAD_DETACHED), m_name(name)
{
    gThreadManager.AddThread(this);
}

pvClientThread::~pvClientThread()
{
    gThreadManager.RemoveThread(this);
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
    switch (rc)
    {
    case wxSEMA_INVALID:
        wxLogError("Semaphore hasn't been initialized successfully during shutdown.");
        break;
    case wxSEMA_TIMEOUT:
        wxLogError("Timeout occurred without receiving semaphore during shutdown.");
        break;
    case wxSEMA_MISC_ERROR:
        wxLogError("Miscellaneous semaphore error during shutdown.");
        break;
    default:
        wxLogError("Unknown semaphore error during shutdown.");
        break;
    }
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
    if (CountThreads() == 0)
        return 0;
    m_semAllDone.WaitTimeout(waitMs);
    return CountThreads();
}
