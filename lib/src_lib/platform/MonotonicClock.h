// Time that a step of the wall clock does not move: CLOCK_MONOTONIC. Every period, wait and
// "since" a program measures runs on it (NTP correcting a fast clock, a virtual machine
// restored from a snapshot or an admin setting the time must neither stop nor bunch its work);
// the wall clock is only ever written into rows, logs and messages.
#pragma once

#include <cstdint>
#include <functional>

// Milliseconds on CLOCK_MONOTONIC (since an unspecified start, the boot).
int64_t pvSysMonotonicMs();

class wxEventLoopSource;

// A one-shot timer on CLOCK_MONOTONIC for the event loop of the program's main thread: a
// timerfd the loop watches (wxTimer's Unix scheduler runs on the wall clock, so a clock set
// back an hour would hold it for that hour). `onExpiry` runs on the thread that runs the event
// loop, like a timer event; it may arm the timer again.
class pvSysMonotonicTimer
{
public:
    explicit pvSysMonotonicTimer(std::function<void()> onExpiry);
    ~pvSysMonotonicTimer();
    pvSysMonotonicTimer(const pvSysMonotonicTimer&) = delete;
    pvSysMonotonicTimer& operator=(const pvSysMonotonicTimer&) = delete;

    // Arms the timer to expire once, `ms` milliseconds from now (at least 1); an arming not yet
    // expired is replaced. False when no timer can be made.
    bool StartOnce(unsigned ms);
    // Disarms the timer; an expiry not yet handled is dropped.
    void Stop();
    bool IsRunning() const { return m_armed; }

private:
    class Watcher;
    friend class Watcher;
    // The expiry the event loop saw: taken, then told.
    void Expired();

    std::function<void()> m_onExpiry;
    int m_fd = -1;
    Watcher* m_watcher = nullptr;
    wxEventLoopSource* m_source = nullptr;
    bool m_armed = false;
};
