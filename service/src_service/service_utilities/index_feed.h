// The whole delivery index for the advising clients: read from the delivery table straight
// into byte form and sent to every connection with an active advise. An index read without
// options is kept with the database's data version, so that an unchanged table is not read
// again.
//
// The table is read on a thread of its own, with a connection of its own: the main thread
// only asks for the index and, when it is ready, sends it. The other advises made meanwhile
// wait for it, so that the clients get every payload in the order it was made.
//
// Called on the main thread only, like the IPC server it sends through.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <wx/event.h>
#include <wx/string.h>

#include "database/sqlite3_wrapper.h"

class pvIpcServer;

class pvIndexFeed : public wxEvtHandler
{
public:
    // `server` must outlive the feed.
    explicit pvIndexFeed(pvIpcServer& server);
    // Ends a reading under way, without sending it.
    ~pvIndexFeed() override;
    pvIndexFeed(const pvIndexFeed&) = delete;
    pvIndexFeed& operator=(const pvIndexFeed&) = delete;

    // Sends the index with `options` (empty, or "replace" after a rebuild) to the advising
    // clients once the data version (and, when it has changed, the table) has been read: the
    // kept index when the table has not changed. Asked while a reading is under way, the index is sent after that one
    // (once for every request meanwhile; "replace" when any asked for it). A table that cannot
    // be read is logged at Error level and nothing is sent.
    void Notify(const wxString& options);

    // Another advise to the clients (`send` makes it): made now, or after the indexes asked
    // for before it, in the order asked.
    void AdviseInOrder(std::function<void()> send);

    // Ends a reading under way and drops what waits; nothing is sent afterwards.
    void Stop();

    // True while the table is being read.
    bool IsReading() const { return m_reader.joinable(); }

private:
    struct Reading;
    // The reading's own thread: the data version and, unless the kept index is current, the
    // rows.
    void Read(Reading& reading, size_t expected);
    // Main thread: the reading has ended.
    void OnRead();
    // The advises that waited for the index just sent, in their order.
    void SendWaiting();

    pvIpcServer& m_server;
    // A connection that only watches the data version, used by the readings' threads.
    std::unique_ptr<pvDatabase> m_watch;
    int64_t m_version = -1;
    // Shared with the connections that are still writing it.
    std::shared_ptr<const char[]> m_bytes;
    size_t m_size = 0;
    // The last index's size, the first guess for the next one's buffer.
    size_t m_lastSize = 0;

    std::thread m_reader;
    // What the reading under way has found, once its thread has ended.
    std::shared_ptr<Reading> m_readerFinished;
    std::atomic<bool> m_cancel{false};
    bool m_stopped = false;
    // A request made while the table was being read.
    bool m_requested = false;
    wxString m_requestedOptions;
    // Advises waiting for the index being read, and those made after a request meanwhile,
    // which wait for that request's index.
    std::vector<std::function<void()>> m_waiting;
    std::vector<std::function<void()>> m_waitingNext;
};
