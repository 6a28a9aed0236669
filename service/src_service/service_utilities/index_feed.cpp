#include "service_utilities/index_feed.h"

#include <wx/log.h>

#include "connection/IpcChannel.h"
#include "controllers/delivery_controller.h"
#include "ipc/ipc_server.h"
#include "platform/Memory.h"
#include "utilities/Utils.h"

// One reading of the table: what was asked, and what came of it.
struct pvIndexFeed::Reading
{
    wxString options;
    // The data version of the index kept, when there is one.
    bool kept = false;
    int64_t keptVersion = -1;
    // The data version taken before the rows were read (a change in between makes the next
    // tick read them again), valid when `reusable`.
    int64_t version = -1;
    bool reusable = false;
    // The version could not be read: the kept index goes with the watching connection.
    bool dropKept = false;
    // The table has not changed since the kept index was read.
    bool unchanged = false;
    int result = 1;
    wxString err;
    std::shared_ptr<const char[]> bytes;
    size_t size = 0;
};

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
    reading->kept = m_bytes != nullptr;
    reading->keptVersion = m_version;
    const size_t expected = m_lastSize + m_lastSize / 8;
    m_readerFinished = reading;
    m_reader = std::thread([this, reading, expected]() { Read(*reading, expected); });
}

void pvIndexFeed::Read(Reading& reading, size_t expected)
{
    // Even the data version waits for a writer's lock: it is read here too, never on the main
    // thread. The watching connection is used by one reading at a time.
    if (reading.options.empty())
    {
        if (!m_watch)
            m_watch = std::make_unique<pvDatabase>();
        reading.reusable = m_watch->GetDataVersion(reading.version) == pvOK;
        if (!reading.reusable)
        {
            // Versions of two connections do not compare (a new one starts again at 1): the
            // kept index goes with the connection that read its version.
            m_watch.reset();
            reading.dropKept = true;
        }
        reading.unchanged = reading.reusable && reading.kept && reading.version == reading.keptVersion;
    }
    if (!reading.unchanged)
    {
        reading.result = pvDeliveryController().AdvisedIndex(
            reading.options, expected, &m_cancel, reading.bytes, reading.size, reading.err);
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
        m_bytes.reset();
    if (reading->unchanged && m_bytes)
    {
        if (m_server.AdviseIndex(PV_IPC_ADVISE_DELIVERY, m_bytes, m_size))
            wxLogTrace(PV_TRACE_IPC_CONNECTION,
                       "PalvaneServiceApp::DoClientNotify() done (unchanged)");
        else
            wxLogTrace(PV_TRACE_IPC_CONNECTION,
                       "PalvaneServiceApp::DoClientNotify(), AdviseAll returned FALSE");
    }
    else if (reading->result != 0)
    {
        // A database that does not serve has been told once; not again every 2 seconds.
        if (!pvDatabase::IsFailureTold())
            wxLogError("%s", reading->err);
    }
    else
    {
        if (m_server.AdviseIndex(PV_IPC_ADVISE_DELIVERY, reading->bytes, reading->size))
            wxLogTrace(PV_TRACE_IPC_CONNECTION, "PalvaneServiceApp::DoClientNotify() done");
        else
            wxLogTrace(PV_TRACE_IPC_CONNECTION,
                       "PalvaneServiceApp::DoClientNotify(), AdviseAll returned FALSE");
        m_lastSize = reading->size;
        if (reading->reusable)
        {
            m_version = reading->version;
            m_bytes = std::move(reading->bytes);
            m_size = reading->size;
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
