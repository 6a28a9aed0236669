// Starts the web-call workers and watches them. One cycle runs at a time: a web call asked for
// while one runs is merged into the next cycle (options joined), which starts as soon as the
// running one ends. A worker whose heartbeat grew older than the idle limit is interrupted
// (its transfer stops at the next progress callback), marked abandoned and no longer counted;
// it leaves the list when it ends. Only time in which the process could run counts as idle: a
// gap in the watchdog's own ticks (the process stopped or frozen) starts the idle count again.
// Workers are never killed: shutdown waits a bounded time and leaves a worker that still runs to
// the end of the process.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include <wx/string.h>
#include <wx/thread.h>

class pvWebCall;
class pvWebCallShared;

class pvWebCallWatchdog
{
public:
    pvWebCallWatchdog();
    ~pvWebCallWatchdog();
    pvWebCallWatchdog(const pvWebCallWatchdog&) = delete;
    pvWebCallWatchdog& operator=(const pvWebCallWatchdog&) = delete;

    // Starts a cycle with `options`, or, while a cycle runs, merges the options into the next
    // one (`*pQueued` then true). pvOK either way; pvERROR with the reason when no thread could
    // be started, or after Shutdown ("The service is shutting down.").
    int StartWebCall(const wxString& options, wxString& error, bool* pQueued = nullptr);
    // Whether a healthy cycle runs. Interrupts and abandons the workers that are not healthy;
    // never waits for them.
    bool IsHealthyThreadRunning();
    // The service stops: interrupts every worker and waits until all have ended, at most the
    // stop wait; pvERROR "Could not delete WebCall" when some still run. What the stop cuts
    // short is not recorded as a failure.
    int StopWebCall(wxString& error);
    void SetAllWebCallInterrupts();
    // Drops the merged request, stops the workers with a bounded wait and leaves those that
    // still run to the end of the process.
    void Shutdown();

    // Workers listed (running, abandoned or not, and one being started), and whether a merged
    // request waits.
    size_t GetThreadCount() const;
    bool HasQueuedWebCall() const;

    int ThreadReturnHasError(wxThreadError code, wxString& error) const;

    // Called by a worker's destructor, on the thread that destroys it: takes it off the list
    // and starts the merged request once no cycle runs any more.
    static void EndThread(const std::shared_ptr<pvWebCallShared>& shared, pvWebCall* worker);

    // The bounds of the stop's wait and of shutdown's final wait (tests shorten them).
    void SetWaitMilliseconds(long stop_wait_ms, long shutdown_wait_ms);

private:
    // `handedOver`: the worker that ended has marked this start as under way already, so that
    // no observer sees the watchdog idle between the two cycles.
    static int StartWorker(const std::shared_ptr<pvWebCallShared>& shared, const wxString& options,
                           wxString& error, bool* pQueued, bool handedOver = false);

    // The watchdog's ticks run from the first start to the shutdown (or the destruction).
    void StartTicks();
    void EndTicks();

    std::shared_ptr<pvWebCallShared> m_shared;
    std::mutex m_tickerLock;
    std::thread m_ticker;
};
