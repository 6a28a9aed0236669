/*
 * Gives milliseconds on CLOCK_MONOTONIC and a one-shot timer built on a timerfd watched by the wx
 * event loop. The descriptor and its watcher are made on the first StartOnce and kept until
 * destruction. When the descriptor turns readable, Watcher calls Expired, which takes the
 * expiration count and runs the callback only while the timer is still armed.
 */
#include "platform/MonotonicClock.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

int64_t pvSysMonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds folded to milliseconds, e.g. 5 s and 250,000,000 ns give 5250.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What the event loop calls when the timer's descriptor can be read.
class pvSysMonotonicTimer::Watcher : public wxEventLoopSourceHandler
{
public:
    explicit Watcher(pvSysMonotonicTimer& timer) : m_timer(timer) {}
    void OnReadWaiting() override { m_timer.Expired(); }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}

private:
    pvSysMonotonicTimer& m_timer;
};

pvSysMonotonicTimer::pvSysMonotonicTimer(std::function<void()> onExpiry)
    : m_onExpiry(std::move(onExpiry))
{
}

pvSysMonotonicTimer::~pvSysMonotonicTimer()
{
    // The loop stops watching the descriptor before it is closed.
    delete m_source;
    delete m_watcher;
    if (m_fd >= 0)
        close(m_fd);
}

bool pvSysMonotonicTimer::StartOnce(unsigned ms)
{
    if (m_fd < 0)
    {
        // Non-blocking, so the read in Expired returns at once when nothing is pending.
        m_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_fd < 0)
            return false;
        m_watcher = new Watcher(*this);
        m_source = wxEventLoopBase::AddSourceForFD(m_fd, m_watcher, wxEVENT_SOURCE_INPUT);
        // Undone fully, so a later StartOnce tries again from scratch.
        if (!m_source)
        {
            delete m_watcher;
            m_watcher = nullptr;
            close(m_fd);
            m_fd = -1;
            return false;
        }
    }
    itimerspec when{};
    // An all-zero it_value would disarm the timerfd instead of firing at once.
    const unsigned wait = ms == 0 ? 1 : ms;
    when.it_value.tv_sec = wait / 1000;
    when.it_value.tv_nsec = static_cast<long>(wait % 1000) * 1000000;
    if (timerfd_settime(m_fd, 0, &when, nullptr) != 0)
        return false;
    m_armed = true;
    return true;
}

void pvSysMonotonicTimer::Stop()
{
    m_armed = false;
    if (m_fd < 0)
        return;
    itimerspec off{};
    timerfd_settime(m_fd, 0, &off, nullptr);
}

void pvSysMonotonicTimer::Expired()
{
    uint64_t expirations = 0;
    // Nothing to read: disarmed or re-armed since the loop looked.
    if (read(m_fd, &expirations, sizeof(expirations)) !=
            static_cast<ssize_t>(sizeof(expirations)) ||
        expirations == 0 || !m_armed)
        return;
    // Cleared before the callback, so a callback that arms again leaves the timer running.
    m_armed = false;
    if (m_onExpiry)
        m_onExpiry();
}
