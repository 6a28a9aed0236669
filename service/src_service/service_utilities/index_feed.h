// The whole delivery index for the advising clients: read from the delivery table straight
// into byte form, in parts, and sent to every connection with an active advise. An index read
// without options is kept with the database's data version and the identity of the file at
// the database's name, so that an unchanged table is not read again; a file put in the
// database's place (renamed over it, copied into it, restored) is read again whatever its
// data version says.
//
// The table is read on a thread of its own, with a connection of its own: the main thread
// only asks for the index and, when it is ready, sends it. The other advises made meanwhile
// wait for it, so that the clients get every payload in the order it was made.
//
// An index that cannot be made is logged once (then at most once a minute with a count while
// it goes on failing) and told to the clients; a row whose text is cut for the index is said
// once for that row.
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
#include "platform/FileIdentity.h"
#include "utilities/Logging.h"

class pvIpcServer;
struct pvIndexParts;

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
    // clients once the data version and the database file's identity (and, when either has
    // changed, the table) have been read: the kept index when the table has not changed.
    // Asked while a reading is under way, the index is sent after that one (once for every
    // request meanwhile; "replace" when any asked for it). A table that cannot be read is
    // logged at Error level (once while it goes on failing) and told to the clients as an
    // index that failed.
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

    // Logs a failed index once, then at most once a minute while the same failure goes on,
    // and tells the advising clients.
    void TellFailure(const wxString& err);

    pvIpcServer& m_server;
    // A connection that only watches the data version, used by the readings' threads, and the
    // identity of the file it was opened on.
    std::unique_ptr<pvDatabase> m_watch;
    pvSysFileIdentity m_watchIdentity;
    int64_t m_version = -1;
    // The index kept, shared with the connections that are still sending it, and the identity
    // of the file it was read from.
    std::shared_ptr<const pvIndexParts> m_index;
    pvSysFileIdentity m_identity;
    // The last index's size, the first guess for the next one's buffer.
    size_t m_lastSize = 0;
    // The failure told last, and the count of its repeats.
    wxString m_failure;
    pvLogSummary m_failureSummary;
    // The rows whose texts were cut for the index, each said once.
    pvToldOnce m_cutTold;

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
