/*
 * Measures how long an X window goes without answering pings. The constructor parses the id, opens
 * its own xcb connection, reads the window's root, looks up the two atoms, watches the root's
 * children and starts Run on a thread. Run sends a numbered ping every 100 ms and records when
 * each went in m_waiting. An answer that reaches the root with our mark settles every ping up to
 * its number, and the wait of the oldest of them can raise m_longestMs. The readers and Restart
 * take the same lock, and the destructor stops and joins the thread before it disconnects.
 */
#include "WindowAnswer.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pvtest
{

namespace
{

// The interval between pings; Run moves its deadline on by this much after each send.
const auto kEvery = std::chrono::milliseconds(100);
// Tells our pings from the window manager's own, whose answers come the same way.
const uint32_t kMark = 0x70764157u;

// XCB_ATOM_NONE when the request gets no reply.
xcb_atom_t Atom(xcb_connection_t* display, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(display, xcb_intern_atom(display, 0, strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

long Milliseconds(std::chrono::steady_clock::duration span)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

} // namespace

WindowAnswer::WindowAnswer(const std::string& window)
{
    char* end = nullptr;
    // Base 0 accepts decimal or 0x-prefixed ids, and `*end` rejects trailing text; X ids are
    // 32-bit, hence the upper bound.
    const unsigned long id = strtoul(window.c_str(), &end, 0);
    if (window.empty() || *end || id == 0 || id > UINT32_MAX)
    {
        m_why = "not a window id: \"" + window + "\"";
        return;
    }
    // From here on, an early return leaves no thread, so Measuring reports false with m_why.
    m_window = static_cast<unsigned>(id);
    // A connection of its own: xcb reports a failed request as an event to this connection
    // alone, where Xlib's error handler would be the whole program's (GTK's included).
    m_display = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(m_display))
    {
        m_why = "the display cannot be opened";
        return;
    }
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(m_display, xcb_get_geometry(m_display, m_window), nullptr);
    if (!geometry)
    {
        m_why = "no window " + window + " on the display";
        return;
    }
    // Answers are matched by arriving at this root.
    m_root = geometry->root;
    free(geometry);
    m_protocols = Atom(m_display, "WM_PROTOCOLS");
    m_ping = Atom(m_display, "_NET_WM_PING");
    // The answer goes to the root window for whoever watches its children there.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_display, m_root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(m_display);
    // Started last, once every field Run reads without the lock is set.
    m_thread = std::thread(&WindowAnswer::Run, this);
}

WindowAnswer::~WindowAnswer()
{
    // Run must have ended before the connection it uses is closed.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_display)
        xcb_disconnect(m_display);
}

bool WindowAnswer::Measuring(std::string* why) const
{
    if (why)
        *why = m_why;
    return m_thread.joinable();
}

void WindowAnswer::Restart()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_waiting.clear();
    m_longestMs = 0;
    m_answers = 0;
}

long WindowAnswer::LongestSilenceMs() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_waiting.empty())
        return m_longestMs;
    // Numbers only grow, so the map's first entry is the oldest unanswered ping.
    return std::max(m_longestMs, Milliseconds(Clock::now() - m_waiting.begin()->second));
}

long WindowAnswer::Answers() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_answers;
}

void WindowAnswer::Run()
{
    const int fd = xcb_get_file_descriptor(m_display);
    uint32_t number = 0;
    // The first ping goes at once.
    Clock::time_point next = Clock::now();
    while (!m_stop && !xcb_connection_has_error(m_display))
    {
        Clock::time_point now = Clock::now();
        if (now >= next)
        {
            xcb_client_message_event_t ping;
            memset(&ping, 0, sizeof(ping));
            ping.response_type = XCB_CLIENT_MESSAGE;
            ping.format = 32;
            ping.window = m_window;
            ping.type = m_protocols;
            ping.data.data32[0] = m_ping;
            ping.data.data32[1] = ++number;
            ping.data.data32[2] = m_window;
            ping.data.data32[3] = kMark;
            ping.data.data32[4] = number;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_waiting.emplace(number, now);
            }
            xcb_send_event(m_display, 0, m_window, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&ping));
            xcb_flush(m_display);
            // After a late send, the deadline does not stay behind `now` for every missed
            // interval.
            next = std::max(next + kEvery, now);
        }
        pollfd wait = {fd, POLLIN, 0};
        // Sleeps until the next ping is due or the connection has data, and at least 1 ms.
        poll(&wait, 1, static_cast<int>(std::max(1L, Milliseconds(next - now))));
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_display))
        {
            const auto* answer = reinterpret_cast<xcb_client_message_event_t*>(event);
            // The 0x80 bit marks events delivered by SendEvent, so it is masked off before the
            // type is compared.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE && answer->window == m_root &&
                answer->type == m_protocols && answer->data.data32[0] == m_ping &&
                answer->data.data32[2] == m_window && answer->data.data32[3] == kMark)
            {
                // Answers come in the order of the pings: one answers every ping before it.
                std::lock_guard<std::mutex> lock(m_lock);
                // Example: with {3, 4, 5} waiting, an answer numbered 4 erases 3 and 4 and
                // measures from 3's time. An answer to a ping already erased finds last == begin
                // and is ignored.
                const auto last = m_waiting.upper_bound(answer->data.data32[4]);
                if (last != m_waiting.begin())
                {
                    m_longestMs = std::max(m_longestMs,
                                           Milliseconds(Clock::now() - m_waiting.begin()->second));
                    ++m_answers;
                    m_waiting.erase(m_waiting.begin(), last);
                }
            }
            // Each event from xcb_poll_for_event is the caller's to free, matched or not.
            free(event);
        }
    }
}

} // namespace pvtest
