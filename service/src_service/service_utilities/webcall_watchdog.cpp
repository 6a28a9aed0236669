#include "service_utilities/webcall_watchdog.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <wx/log.h>
#include <wx/tokenzr.h>

#include "data_structures/Settings.h"
#include "platform/MonotonicClock.h"
#include "service_utilities/webcall.h"
#include "utilities/Logging.h"
#include "utilities/Utils.h"

// Default bounds of the waits for ending workers.
constexpr long PV_WEBCALL_STOP_WAIT_MS = 5000;
constexpr long PV_WEBCALL_SHUTDOWN_WAIT_MS = 5000;
// The watchdog's own tick, and the gap between two ticks that means the process could not run
// (stopped, frozen with its cgroup, a paused virtual machine, a debugger).
constexpr int64_t PV_WATCHDOG_TICK_MS = 500;
constexpr int64_t PV_WATCHDOG_GAP_MS = 3000;

// The watchdog's state. Workers keep it alive, so that a worker left running at shutdown can
// still take itself off the list after the application object is gone.
class pvWebCallShared
{
public:
    struct Listed
    {
        pvWebCall* worker;
        bool abandoned;
    };

    // Under m_lock, at `now`: a gap since the last tick longer than PV_WATCHDOG_GAP_MS was time
    // in which no worker could run, so each worker's idle count starts again.
    void Tick(int64_t now)
    {
        const int64_t gap = now - m_lastTickMs;
        m_lastTickMs = now;
        if (gap <= PV_WATCHDOG_GAP_MS || m_threads.empty())
            return;
        for (const Listed& entry : m_threads)
            if (!entry.abandoned)
                entry.worker->UpdateHeartbeat();
        wxLogMessage("%s", wxString::Format("The web call's watchdog could not run for %lld "
                                            "seconds (the process was stopped or frozen): the "
                                            "idle count of the running web call starts again.",
                                            static_cast<long long>(gap / 1000)));
    }

    bool HasActiveWorker() const
    {
        if (m_starting)
            return true;
        for (const Listed& entry : m_threads)
            if (!entry.abandoned)
                return true;
        return false;
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Listed> m_threads;
    bool m_shuttingDown = false;
    // A worker is being made and started; it counts as running.
    bool m_starting = false;
    bool m_hasQueued = false;
    wxString m_queuedOptions;
    long m_stopWaitMs = PV_WEBCALL_STOP_WAIT_MS;
    long m_shutdownWaitMs = PV_WEBCALL_SHUTDOWN_WAIT_MS;
    // The ticks: the last one's time, whether the ticking thread runs, and its end asked for.
    int64_t m_lastTickMs = pvSysMonotonicMs();
    bool m_ticking = false;
    bool m_tickerEnds = false;
    std::condition_variable m_tickerWake;
};

// The watchdog's ticks, on a thread of their own: a thread of the process that runs whenever
// the process can, unlike the main loop, which a long command may hold.
static void TickUntilEnded(std::shared_ptr<pvWebCallShared> shared)
{
    std::unique_lock<std::mutex> lock(shared->m_lock);
    while (!shared->m_tickerEnds)
    {
        shared->m_tickerWake.wait_for(lock, std::chrono::milliseconds(PV_WATCHDOG_TICK_MS));
        shared->Tick(pvSysMonotonicMs());
    }
}

// The option words of both texts, each once (compared without regard to case), in order.
static wxString MergeOptions(const wxString& first, const wxString& second)
{
    wxArrayString words;
    for (const wxString& text : {first, second})
    {
        wxStringTokenizer tokens(text, " \t,;");
        while (tokens.HasMoreTokens())
        {
            const wxString word = tokens.GetNextToken();
            bool present = false;
            for (const wxString& known : words)
                present = present || known.IsSameAs(word, false);
            if (!present)
                words.Add(word);
        }
    }
    return wxJoin(words, ' ', '\0');
}

static int ThreadErrorText(wxThreadError code, wxString& error)
{
    switch (code)
    {
    case wxTHREAD_NO_ERROR:
        return 0;
    case wxTHREAD_NO_RESOURCE:
        error = "Insufficient resources to create pvWebCall thread.";
        break;
    case wxTHREAD_RUNNING:
        error = "Thread already running.";
        break;
    case wxTHREAD_NOT_RUNNING:
        error = "Thread isn't running.";
        break;
    case wxTHREAD_KILLED:
        error = "Waiting for thread that had to be killed.";
        break;
    case wxTHREAD_MISC_ERROR:
        error = "Miscellaneous thread error.";
        break;
    default:
        error = "Unknown return in pvWebCallWatchdog::ThreadReturnHasError.";
        break;
    }
    return 1;
}

int pvWebCallWatchdog::StartWorker(const std::shared_ptr<pvWebCallShared>& shared,
                                   const wxString& options, wxString& error, bool* pQueued,
                                   bool handedOver)
{
    wxLogTrace("thread", "pvWebCallWatchdog::StartWebCall at start.");
    if (pQueued)
        *pQueued = false;
    wxString cycle_options = options;
    {
        std::lock_guard<std::mutex> lock(shared->m_lock);
        if (shared->m_shuttingDown)
        {
            if (handedOver)
            {
                shared->m_starting = false;
                shared->m_changed.notify_all();
            }
            error = "The service is shutting down.";
            return pvERROR;
        }
        if (!handedOver && shared->HasActiveWorker())
        {
            // One cycle at a time: two cycles would select the same rows.
            // Empty while nothing is queued.
            shared->m_queuedOptions = MergeOptions(shared->m_queuedOptions, options);
            shared->m_hasQueued = true;
            wxLogTrace("thread", "%s",
                       "pvWebCallWatchdog::StartWebCall a cycle runs; merged into the next one: " +
                           pvBoundedText(shared->m_queuedOptions));
            if (pQueued)
                *pQueued = true;
            return pvOK;
        }
        if (shared->m_hasQueued)
        {
            cycle_options = MergeOptions(shared->m_queuedOptions, options);
            shared->m_hasQueued = false;
            shared->m_queuedOptions.clear();
        }
        shared->m_starting = true;
    }

    auto finish_start = [&shared]()
    {
        std::lock_guard<std::mutex> lock(shared->m_lock);
        shared->m_starting = false;
        shared->m_changed.notify_all();
    };

    auto* worker = new pvWebCall(cycle_options);
    wxLogTrace("thread", "pvWebCallWatchdog::StartWebCall at thread->Create().");
    if (ThreadErrorText(worker->Create(), error) != 0)
    {
        finish_start();
        delete worker;
        return pvERROR;
    }
    {
        std::lock_guard<std::mutex> lock(shared->m_lock);
        worker->m_shared = shared;
        shared->m_threads.push_back({worker, false});
        shared->m_starting = false;
    }
    wxLogTrace("thread", "pvWebCallWatchdog::StartWebCall at thread->Run().");
    if (ThreadErrorText(worker->Run(), error) != 0)
    {
        // Its destruction takes it off the list.
        delete worker;
        return pvERROR;
    }
    wxLogTrace("thread", "pvWebCallWatchdog::StartWebCall completed successfully.");
    return pvOK;
}

pvWebCallWatchdog::pvWebCallWatchdog() : m_shared(std::make_shared<pvWebCallShared>()) {}

pvWebCallWatchdog::~pvWebCallWatchdog()
{
    EndTicks();
}

void pvWebCallWatchdog::StartTicks()
{
    std::lock_guard<std::mutex> ticker_lock(m_tickerLock);
    if (m_ticker.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_shared->m_lock);
        if (m_shared->m_shuttingDown)
            return;
        m_shared->m_tickerEnds = false;
        m_shared->m_lastTickMs = pvSysMonotonicMs();
        m_shared->m_ticking = true;
    }
    try
    {
        m_ticker = std::thread(TickUntilEnded, m_shared);
    }
    catch (const std::system_error& e)
    {
        std::lock_guard<std::mutex> lock(m_shared->m_lock);
        m_shared->m_ticking = false;
        wxLogWarning("%s", wxString("The web call's watchdog has no ticks of its own (") +
                               e.what() +
                               "): a process stopped longer than the idle limit ends its "
                               "web call when it goes on.");
    }
}

void pvWebCallWatchdog::EndTicks()
{
    std::lock_guard<std::mutex> ticker_lock(m_tickerLock);
    {
        std::lock_guard<std::mutex> lock(m_shared->m_lock);
        m_shared->m_tickerEnds = true;
        m_shared->m_ticking = false;
    }
    m_shared->m_tickerWake.notify_all();
    if (m_ticker.joinable())
        m_ticker.join();
}

int pvWebCallWatchdog::StartWebCall(const wxString& options, wxString& error, bool* pQueued)
{
    StartTicks();
    return StartWorker(m_shared, options, error, pQueued);
}

void pvWebCallWatchdog::EndThread(const std::shared_ptr<pvWebCallShared>& shared, pvWebCall* worker)
{
    bool start_queued = false;
    wxString queued_options;
    {
        std::lock_guard<std::mutex> lock(shared->m_lock);
        auto& threads = shared->m_threads;
        wxLogTrace("thread", "pvWebCallWatchdog::EndThread %u thread(s) running",
                   static_cast<unsigned>(threads.size()));
        bool found = false;
        for (auto it = threads.begin(); it != threads.end(); ++it)
        {
            if (it->worker == worker)
            {
                threads.erase(it);
                found = true;
                break;
            }
        }
        if (!found)
            wxLogMessage("WebCall thread not found.");
        wxLogTrace("thread", "pvWebCallWatchdog::EndThread after remove. %u thread(s) running",
                   static_cast<unsigned>(threads.size()));
        if (!shared->m_shuttingDown && shared->m_hasQueued && !shared->HasActiveWorker())
        {
            start_queued = true;
            queued_options = shared->m_queuedOptions;
            shared->m_hasQueued = false;
            shared->m_queuedOptions.clear();
            // Under way from here: the queue is empty and this worker unlisted, so without it
            // the watchdog would look idle until the next cycle's worker is listed.
            shared->m_starting = true;
        }
        shared->m_changed.notify_all();
    }
    if (start_queued)
    {
        wxString error;
        if (StartWorker(shared, queued_options, error, nullptr, true) != pvOK)
            wxLogError("%s",
                       "Could not start the web call asked for during the last one: " + error);
    }
}

bool pvWebCallWatchdog::IsHealthyThreadRunning()
{
    std::lock_guard<std::mutex> lock(m_shared->m_lock);
    // The process may just have been let go on: the gap counts before any idle time is
    // judged, whichever thread the process runs first.
    if (m_shared->m_ticking)
        m_shared->Tick(pvSysMonotonicMs());
    bool healthy = m_shared->m_starting;
    auto& threads = m_shared->m_threads;
    for (size_t i = threads.size(); i-- > 0;)
    {
        pvWebCallShared::Listed& entry = threads[i];
        if (entry.abandoned)
            continue;
        if (entry.worker->IsHealthy())
        {
            healthy = true;
            continue;
        }
        // Never waited for: a worker held up in an exchange may take long to notice. Its
        // transfer stops at the next progress callback, and it leaves the list when it ends.
        wxLogTrace("thread",
                   "pvWebCallWatchdog::IsHealthyThreadRunning abandoning unhealthy "
                   "thread %p",
                   entry.worker);
        const int64_t idle_ms = entry.worker->IdleMs();
        wxLogWarning("%s", wxString::Format("Web call interrupted: no progress for %lld seconds "
                                            "(the idle limit is %d seconds).",
                                            static_cast<long long>(idle_ms / 1000),
                                            gAppSettings.GetMaxIdleTimeForWebCall()));
        entry.worker->SetThreadStalled(idle_ms);
        entry.abandoned = true;
    }
    return healthy;
}

void pvWebCallWatchdog::SetAllWebCallInterrupts()
{
    std::lock_guard<std::mutex> lock(m_shared->m_lock);
    for (pvWebCallShared::Listed& entry : m_shared->m_threads)
    {
        wxLogTrace("thread", "pvWebCallWatchdog::SetAllWebCallInterrupts setting %p", entry.worker);
        // The service stops: what this cuts short is no failure.
        entry.worker->SetThreadStopping();
    }
}

int pvWebCallWatchdog::StopWebCall(wxString& error)
{
    SetAllWebCallInterrupts();
    std::unique_lock<std::mutex> lock(m_shared->m_lock);
    m_shared->m_hasQueued = false;
    m_shared->m_queuedOptions.clear();
    for (const pvWebCallShared::Listed& entry : m_shared->m_threads)
        wxLogTrace("thread", "pvWebCallWatchdog:StopWebCall deleting %p", entry.worker);
    const bool ended = m_shared->m_changed.wait_for(
        lock, std::chrono::milliseconds(m_shared->m_stopWaitMs),
        [this] { return m_shared->m_threads.empty() && !m_shared->m_starting; });
    if (!ended)
    {
        error = "Could not delete WebCall";
        return pvERROR;
    }
    return pvOK;
}

void pvWebCallWatchdog::Shutdown()
{
    wxLog::FlushActive();
    {
        std::lock_guard<std::mutex> lock(m_shared->m_lock);
        m_shared->m_shuttingDown = true;
    }
    EndTicks();
    wxString error;
    if (StopWebCall(error) != pvOK)
        wxLogError("%s", "During Shutdown: " + error);

    {
        std::lock_guard<std::mutex> lock(m_shared->m_lock);
        const unsigned count = static_cast<unsigned>(m_shared->m_threads.size());
        wxLogTrace("thread", "pvWebCallWatchdog::Shutdown %u thread(s) running", count);
        if (count == 0)
        {
            wxLogTrace("thread", "pvWebCallWatchdog::Shutdown  Exiting with no threads running.");
            return;
        }
        wxLogTrace("thread", "pvWebCallWatchdog::Shutdown  Stopping threads.");
    }
    // Waited on the monotonic clock, as every wait of the service: a wall clock set back
    // meanwhile does not hold the stop.
    bool all_done = false;
    {
        std::unique_lock<std::mutex> lock(m_shared->m_lock);
        all_done = m_shared->m_changed.wait_for(
            lock, std::chrono::milliseconds(m_shared->m_shutdownWaitMs),
            [this] { return m_shared->m_threads.empty(); });
    }
    if (all_done)
    {
        wxLogTrace("thread", "pvWebCallWatchdog::Shutdown wxSEMA_NO_ERROR. Exiting.");
        return;
    }
    pvLogShutdownWaitError(wxSEMA_TIMEOUT);
    {
        std::lock_guard<std::mutex> lock(m_shared->m_lock);
        wxLogTrace("thread", "pvWebCallWatchdog::Shutdown Post Semaphore - %u thread(s) running",
                   static_cast<unsigned>(m_shared->m_threads.size()));
        // Killing a thread leaves its locks and connection in an unknown state; it ends with
        // the process instead.
        for (const pvWebCallShared::Listed& entry : m_shared->m_threads)
            wxLogWarning("pvWebCall thread %p still running: left to the end of the process",
                         entry.worker);
    }
    wxLog::FlushActive();
}

size_t pvWebCallWatchdog::GetThreadCount() const
{
    std::lock_guard<std::mutex> lock(m_shared->m_lock);
    return m_shared->m_threads.size() + (m_shared->m_starting ? 1 : 0);
}

bool pvWebCallWatchdog::HasQueuedWebCall() const
{
    std::lock_guard<std::mutex> lock(m_shared->m_lock);
    return m_shared->m_hasQueued;
}

int pvWebCallWatchdog::ThreadReturnHasError(wxThreadError code, wxString& error) const
{
    return ThreadErrorText(code, error);
}

void pvWebCallWatchdog::SetWaitMilliseconds(long stop_wait_ms, long shutdown_wait_ms)
{
    std::lock_guard<std::mutex> lock(m_shared->m_lock);
    m_shared->m_stopWaitMs = stop_wait_ms;
    m_shared->m_shutdownWaitMs = shutdown_wait_ms;
}
