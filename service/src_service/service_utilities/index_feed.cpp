#include "service_utilities/index_feed.h"

#include <wx/log.h>

#include "connection/IpcChannel.h"
#include "controllers/delivery_controller.h"
#include "data_structures/delivery_file.h"
#include "ipc/ipc_server.h"
#include "platform/Memory.h"
#include "platform/MonotonicClock.h"
#include "utilities/Utils.h"

// One reading of the table: what was asked, and what came of it.
struct pvIndexFeed::Reading
{
    wxString options;
    // The data version and file identity of the index kept, when there is one.
    bool kept = false;
    int64_t keptVersion = -1;
    pvSysFileIdentity keptIdentity;
    // The data version and file identity taken before the rows were read (a change in
    // between makes the next tick read them again), valid when `reusable`.
    int64_t version = -1;
    pvSysFileIdentity identity;
    bool reusable = false;
    // The version or the file could not be read, or another file stands at the database's
    // name: the kept index goes with the watching connection.
    bool dropKept = false;
    // The table has not changed since the kept index was read.
    bool unchanged = false;
    int result = 1;
    wxString err;
    std::shared_ptr<pvIndexParts> index;
    // The texts cut for the index: the row's dfid, the column and its length in bytes.
    struct Cut
    {
        wxString dfid;
        wxString column;
        size_t bytes;
    };
    std::vector<Cut> cuts;
};

namespace
{
// The same file, whatever was written into it since.
bool f_SameFile(const pvSysFileIdentity& a, const pvSysFileIdentity& b)
{
    return a.device == b.device && a.inode == b.inode;
}
} // namespace

pvIndexFeed::pvIndexFeed(pvIpcServer& server) : m_server(server) {}

pvIndexFeed::~pvIndexFeed()
{
    Stop();
}

void pvIndexFeed::Notify(const wxString& options)
{
    if (m_stopped)
        return;
    if (IsReading())
    {
        // "replace" covers an index without options: the same rows, the list emptied first.
        if (!m_requested || pvIsOptionPresent(options, pvOPTIONS_REPLACE))
            m_requestedOptions = options;
        m_requested = true;
        return;
    }
    auto reading = std::make_shared<Reading>();
    reading->options = options;
    reading->kept = m_index != nullptr;
    reading->keptVersion = m_version;
    reading->keptIdentity = m_identity;
    const size_t expected = m_lastSize + m_lastSize / 8;
    m_readerFinished = reading;
    m_reader = std::thread([this, reading, expected]() { Read(*reading, expected); });
}

void pvIndexFeed::Read(Reading& reading, size_t expected)
{
    // The file at the database's name first: a change to it from here on shows next time.
    const bool identified = pvDatabase::FileIdentity(reading.identity) == 0;
    // Even the data version waits for a writer's lock: it is read here too, never on the main
    // thread. The watching connection is used by one reading at a time.
    if (reading.options.empty())
    {
        // A file put at the database's name (renamed over it, or a restore) is not the one the
        // watching connection holds, whose data version never moves again: it goes.
        if (m_watch && (!identified || !f_SameFile(reading.identity, m_watchIdentity)))
        {
            m_watch.reset();
            reading.dropKept = true;
        }
        if (!m_watch && identified)
        {
            // Taken before the connection opens: a file put in place meanwhile shows next time.
            m_watchIdentity = reading.identity;
            m_watch = std::make_unique<pvDatabase>();
        }
        reading.reusable = m_watch && m_watch->GetDataVersion(reading.version) == pvOK;
        if (!reading.reusable)
        {
            // Versions of two connections do not compare (a new one starts again at 1): the
            // kept index goes with the connection that read its version.
            m_watch.reset();
            reading.dropKept = true;
        }
        // The data version moves only with commits SQLite sees: a file copied over the
        // database with the same change counter shows only in the file's own identity.
        reading.unchanged = reading.reusable && reading.kept &&
                            reading.version == reading.keptVersion &&
                            pvSysIsUnchangedSince(reading.keptIdentity, reading.identity);
    }
    // A file that cannot serve (one of an older layout put in place gives rows without the
    // columns the clients show) is no list: the clients are told why none comes instead, as for
    // any other fault of the database.
    if (!pvDatabase::ServesForReading(reading.err, !reading.unchanged))
    {
        reading.result = 1;
        reading.unchanged = false;
    }
    else if (!reading.unchanged)
    {
        reading.index = std::make_shared<pvIndexParts>();
        reading.result = pvDeliveryController().AdvisedIndex(
            reading.options, expected, PV_IPC_INDEX_PART_BYTES, &m_cancel, *reading.index,
            [&reading](const wxString& dfid, const wxString& column, size_t bytes) {
                reading.cuts.push_back(Reading::Cut{dfid, column, bytes});
            },
            reading.err);
        // What the reading took on the way (its connection's pages, the buffers it grew
        // through) goes back to the system, here rather than on the main thread.
        pvSysReleaseFreeMemory();
    }
    CallAfter([this]() { OnRead(); });
}

void pvIndexFeed::OnRead()
{
    if (m_stopped || !m_reader.joinable())
        return;
    m_reader.join();
    const std::shared_ptr<Reading> reading = std::move(m_readerFinished);
    if (reading->dropKept)
        m_index.reset();
    for (const Reading::Cut& cut : reading->cuts)
    {
        long dfid = 0;
        if (cut.dfid.ToLong(&dfid) && !m_cutTold.FirstTime(dfid))
            continue;
        wxLogWarning("%s",
                     "The delivery with dfid " + pvBoundedText(cut.dfid) + " has a " + cut.column +
                         wxString::Format(
                             " of %zu bytes: the clients are sent its first "
                             "%zu bytes.",
                             cut.bytes,
                             pvDeliveryFile::TextBoundAt(pvDeliveryFile::KeyIndex(cut.column))));
    }
    if (reading->unchanged && m_index)
    {
        if (m_server.AdviseIndex(PV_IPC_ADVISE_DELIVERY, m_index))
            wxLogTrace(PV_TRACE_IPC_CONNECTION,
                       "PalvaneServiceApp::DoClientNotify() done (unchanged)");
        else
            wxLogTrace(PV_TRACE_IPC_CONNECTION,
                       "PalvaneServiceApp::DoClientNotify(), AdviseAll returned FALSE");
    }
    else if (reading->result != 0)
    {
        TellFailure(reading->err);
    }
    else
    {
        m_failure.clear();
        const std::shared_ptr<const pvIndexParts> index = reading->index;
        if (m_server.AdviseIndex(PV_IPC_ADVISE_DELIVERY, index))
            wxLogTrace(PV_TRACE_IPC_CONNECTION, "PalvaneServiceApp::DoClientNotify() done");
        else
            wxLogTrace(PV_TRACE_IPC_CONNECTION,
                       "PalvaneServiceApp::DoClientNotify(), AdviseAll returned FALSE");
        m_lastSize = index->size;
        if (reading->reusable)
        {
            m_version = reading->version;
            m_identity = reading->identity;
            m_index = index;
        }
    }
    SendWaiting();
    if (m_requested)
    {
        // The index asked for meanwhile (unless no client is left to send it to), then what was
        // advised after that request.
        m_requested = false;
        m_waiting.swap(m_waitingNext);
        if (m_server.ConnectionCount() > 0)
            Notify(m_requestedOptions);
        else
            SendWaiting();
    }
}

void pvIndexFeed::TellFailure(const wxString& err)
{
    const int64_t now = pvSysMonotonicMs();
    if (err != m_failure)
    {
        m_failure = err;
        m_failureSummary = pvLogSummary();
    }
    // A database that does not serve has been told once already, in the start's words.
    if (!pvDatabase::IsFailureTold())
    {
        const uint64_t more = m_failureSummary.TakeDue(now);
        if (more > 0)
            wxLogError("%s", wxString::Format("The delivery index could not be made %llu more "
                                              "times in the last minute: ",
                                              static_cast<unsigned long long>(more)) +
                                 err);
        if (m_failureSummary.Occurred(now))
            wxLogError("%s", err);
    }
    // The clients keep the list they have, and tell the operator why no new one comes.
    pvHashMap notice;
    notice[PV_SIGNAL_KEY] = PV_SIGNAL_DELIVERY_MODEL;
    notice[PV_OPTIONS_KEY] = pvOPTIONS_NONE;
    notice[PV_INDEX_KEY] = PV_INDEX_FAILED;
    notice[PV_INDEX_ERROR_KEY] = pvBoundedText(err);
    wxString adviseErr;
    if (!m_server.AdviseAll(PV_IPC_ADVISE_DELIVERY, notice, adviseErr))
        wxLogTrace(PV_TRACE_IPC_CONNECTION, "%s",
                   "PalvaneServiceApp::DoClientNotify(), failure notice not sent: " + adviseErr);
}

void pvIndexFeed::AdviseInOrder(std::function<void()> send)
{
    if (m_stopped)
        return;
    if (m_requested)
        m_waitingNext.push_back(std::move(send));
    else if (IsReading())
        m_waiting.push_back(std::move(send));
    else
        send();
}

void pvIndexFeed::SendWaiting()
{
    std::vector<std::function<void()>> waiting;
    waiting.swap(m_waiting);
    for (const auto& send : waiting)
        send();
}

void pvIndexFeed::Stop()
{
    m_stopped = true;
    m_cancel = true;
    if (m_reader.joinable())
        m_reader.join();
    m_waiting.clear();
    m_waitingNext.clear();
    m_requested = false;
    m_readerFinished.reset();
}
