// Runs the service dispatcher the way the service program does, with a stand-in for the
// application's main thread: writes "start" and "stop" lines as the events arrive, handles the
// stop and writes "ended" once the dispatcher thread has finished. Exits 0, or 2 when the
// thread cannot run, 3 when the dispatcher did not end in time, 4 when no event came.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include <wx/init.h>
#include <wx/log.h>

#include "utilities/exception.h"
#include "windows_service/WindowsService.h"

namespace
{

// Takes the events the service callbacks queue; the main thread reads them in order.
class EventInbox : public wxEvtHandler
{
public:
    void QueueEvent(wxEvent* event) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_types.push_back(event->GetEventType());
        delete event;
        m_changed.notify_all();
    }

    bool Next(wxEventType& type, int timeoutMs)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        if (!m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                [this] { return !m_types.empty(); }))
            return false;
        type = m_types.front();
        m_types.pop_front();
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<wxEventType> m_types;
};

void Say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main()
{
    pvExceptionHandler crashHandler;
    wxInitializer initializer;
    if (!initializer.IsOk())
        return 2;
    wxLog::SetActiveTarget(nullptr);

    auto handshake = std::make_shared<pvServiceHandshake>();
    EventInbox inbox;
    auto* thread = new pvServiceThread(handshake, &inbox);
    if (thread->Run() != wxTHREAD_NO_ERROR)
    {
        delete thread;
        return 2;
    }
    for (;;)
    {
        wxEventType type;
        if (!inbox.Next(type, 60000))
            return 4;
        if (type == pvEVT_START_SERVICE && !handshake->IsStopRequested())
            Say("start");
        else if (type == pvEVT_STOP_SERVICE)
        {
            Say("stop");
            handshake->StopHandled();
            break;
        }
    }
    if (!thread->WaitForEnd(PV_SERVICE_DISPATCHER_END_WAIT_MS))
        return 3;
    delete thread;
    Say("ended");
    return 0;
}
