// How long a window goes without answering: the window manager's ping (_NET_WM_PING) is sent
// to it every 100 ms from a thread and an X connection of its own, and GTK answers a ping only
// while its main loop runs. A window of the test program itself is measured as well as one of
// another process; in the test program, the test's own waits must handle events (Pump,
// PumpUntil, DesktopSession::Run) or they count as silence too.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct xcb_connection_t;

namespace pvtest
{

class WindowAnswer
{
public:
    // Starts measuring `window`, an X id as DesktopSession::FindWindow gives it.
    explicit WindowAnswer(const std::string& window);
    ~WindowAnswer();

    // False, with the reason, when the display or the window could not be reached.
    bool Measuring(std::string* why = nullptr) const;

    // Forgets what was measured: the longest silence is counted again from now.
    void Restart();

    // The longest time in ms that one ping waited for its answer since the start (or the last
    // Restart), a ping still waiting now included.
    long LongestSilenceMs() const;

    // The pings answered since the start: 0 where the window never answered at all.
    long Answers() const;

private:
    using Clock = std::chrono::steady_clock;
    void Run();

    std::string m_why;
    xcb_connection_t* m_display = nullptr;
    unsigned m_window = 0;
    unsigned m_root = 0;
    unsigned m_protocols = 0;
    unsigned m_ping = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;

    mutable std::mutex m_lock;
    // The pings still waiting for their answer, by number, with when each went.
    std::map<unsigned, Clock::time_point> m_waiting;
    long m_longestMs = 0;
    long m_answers = 0;
};

} // namespace pvtest
