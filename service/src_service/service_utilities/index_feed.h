// The whole delivery index for the advising clients: read from the delivery table, put in byte
// form and sent to every connection with an active advise. An index read without options is
// kept with the database's data version, so that an unchanged table is not read again.
//
// Main thread only, like the IPC server it sends through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <wx/string.h>

#include "database/sqlite3_wrapper.h"

class pvIpcServer;

class pvIndexFeed
{
public:
    // `server` must outlive the feed.
    explicit pvIndexFeed(pvIpcServer& server);
    ~pvIndexFeed();
    pvIndexFeed(const pvIndexFeed&) = delete;
    pvIndexFeed& operator=(const pvIndexFeed&) = delete;

    // Sends the index with `options` (empty, or "replace" after a rebuild) to the advising
    // clients. A table that cannot be read is logged at Error level and nothing is sent.
    void Notify(const wxString& options);

private:
    pvIpcServer& m_server;
    // A connection that only watches the data version.
    std::unique_ptr<pvDatabase> m_watch;
    int64_t m_version = -1;
    // Shared with the connections that are still writing it.
    std::shared_ptr<const char[]> m_bytes;
    size_t m_size = 0;
};
