/*
 * Serves the IPC topic over TCP. The server accepts connections whose topic has the expected
 * prefix, and each pvServerConnection answers shell-command requests through the host's executor
 * and can carry the delivery advise item. The server pushes advise payloads to every advising
 * connection. A payload that would push a connection's send queue past PV_IPC_ADVISE_QUEUED_BYTES
 * waits in that connection's m_waiting list, and a one-shot timer drains these lists later.
 * Lifetime is counted: pvConnectionUse marks a connection as in use, and Release either deletes it
 * at once or defers the delete to the last use. Reply buffers stay in the server's m_bufferList
 * until OnReplyQueued or the server's destructor frees them.
 */
#include "ipc/ipc_server.h"

#include <algorithm>
#include <cstring>

#include <wx/log.h>

#include "data_structures/Settings.h"
#include "utilities/Utils.h"

pvIpcServer* gIpcServer = nullptr;

// Keeps a connection alive while a callback or an advise loop works with it: a disconnect in
// between (a shell command that stops the service, say) defers the delete to the end of the
// use.
class pvConnectionUse
{
public:
    // Each constructor must be matched by the destructor below; the count is what Release
    // consults.
    explicit pvConnectionUse(pvServerConnection* connection) : m_connection(connection)
    {
        ++m_connection->m_useCount;
    }
    ~pvConnectionUse()
    {
        // The object is deleted only when the last use ends and Release has run in the meantime.
        // Example: OnRequest holds a use (count 1), the shell command stops the service,
        // DisconnectAll calls Release, which sets m_deletePending; when OnRequest returns the
        // count drops to 0 and the connection is deleted here.
        if (--m_connection->m_useCount == 0 && m_connection->m_deletePending)
            delete m_connection;
    }
    // Copying is not allowed, so one use can never decrement the count twice.
    pvConnectionUse(const pvConnectionUse&) = delete;
    pvConnectionUse& operator=(const pvConnectionUse&) = delete;

private:
    pvServerConnection* m_connection;
};

namespace
{
bool f_IsSeparator(wxUniChar c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The command line of a request item whose first word is "shell_command": what follows the
// word and the one separator after it. False for any other first word.
bool f_ShellCommandLine(const wxString& item, wxString& commandLine)
{
    // Example: for the item "␣␣W␣␣status" where W is the 13-character command word, start is 2 and
    // end is 15. The command line is item.substr(16), which is "␣status": one separator is dropped
    // and any further ones stay. When W is the whole item, end equals the length and the command
    // line is empty.
    size_t start = 0;
    while (start < item.length() && f_IsSeparator(item[start]))
        ++start;
    size_t end = start;
    while (end < item.length() && !f_IsSeparator(item[end]))
        ++end;
    // The comparison is exact, so a different letter case is not a shell command.
    if (item.substr(start, end - start) != PV_IPC_SHELL_COMMAND)
        return false;
    commandLine = end < item.length() ? item.substr(end + 1) : wxString();
    return true;
}

// An advise item is one name, not a command line: masked as one word.
wxString f_AdviseItemForLog(const wxString& item)
{
    return pvMaskedBoundedText(pvMaskAccessIdWord(item));
}
} // namespace

// ---------------------------------------------------------------------------------------
// pvServerConnection

pvServerConnection::pvServerConnection(pvIpcServer* parent, const wxString& topic)
    : m_parent(parent), m_topic(topic)
{
}

pvServerConnection::~pvServerConnection()
{
    m_parent = nullptr;
}

bool pvServerConnection::Disconnect()
{
    return pvConnectionBase::Disconnect();
}

// On a mismatch the masked topics are logged and false is returned, so every caller refuses the
// call.
bool pvServerConnection::CheckTopic(const char* operation, const wxString& topic) const
{
    if (topic == m_topic)
        return true;
    wxLogMessage("%s", wxString("pvServerConnection::") + operation +
                           " called with mismatched topic \"" + pvMaskedBoundedText(topic) +
                           "\" for connection topic " + pvMaskedBoundedText(m_topic) + "\"");
    return false;
}

// This only logs the execute call and reports success; the data is not acted on.
bool pvServerConnection::OnExecute(const wxString& topic, const void* data, size_t size,
                                   wxIPCFormat format)
{
    pvConnectionUse use(this);
    wxLogTrace(PV_TRACE_IPC_CONNECTION, "pvServerConnection::OnExecute start");
    Log("OnExecute", topic, wxString(), data, size, format);
    return true;
}

// This logs the poke and refuses it by returning false.
bool pvServerConnection::OnPoke(const wxString& topic, const wxString& item, const void* data,
                                size_t size, wxIPCFormat format)
{
    pvConnectionUse use(this);
    wxLogTrace(PV_TRACE_IPC_CONNECTION, "pvServerConnection::OnPoke start");
    Log("OnPoke", topic, item, data, size, format);
    return false;
}

// Returns null with *size 0 for a wrong topic, for an item that is not a shell command, or when
// there is no executor. Otherwise the reply map is serialised by HashToBuf into a buffer that the
// server keeps until OnReplyQueued.
const void* pvServerConnection::OnRequest(const wxString& topic, const wxString& item, size_t* size,
                                          wxIPCFormat format)
{
    pvConnectionUse use(this);
    wxLogTrace(PV_TRACE_IPC_CONNECTION, "%s",
               "pvServerConnection::OnRequest for item " + pvMaskedBoundedText(item) +
                   " in format " + wxIPCFormat_to_wxString(format));
    if (!CheckTopic("OnRequest", topic))
        return ErrorReturn(size);
    wxString commandLine;
    if (!f_ShellCommandLine(item, commandLine))
        return ErrorReturn(size);
    // m_parent is null once Release has run, so a released connection gets no executor and answers
    // with an error.
    pvCommandExecutor* executor = m_parent ? m_parent->GetShellCommandExecutor() : nullptr;
    if (!executor)
    {
        wxLogMessage("pvServerConnection::OnRequest no shell interpreter for the command.");
        return ErrorReturn(size);
    }
    pvHashMap reply;
    executor->ExecuteCommand(commandLine, reply);
    return HashToBuf(reply, size);
}

// Only the delivery item is accepted, and it is recorded in m_sAdvise; any other item is logged as
// a warning and refused.
bool pvServerConnection::OnStartAdvise(const wxString& topic, const wxString& item)
{
    pvConnectionUse use(this);
    wxLogTrace(PV_TRACE_IPC_CONNECTION, "%s",
               "pvServerConnection::OnStartAdvise topic = " + topic +
                   " item = " + f_AdviseItemForLog(item));
    if (!CheckTopic("OnStartAdvise", topic))
        return false;
    if (item != PV_IPC_ADVISE_DELIVERY)
    {
        wxLogWarning("%s",
                     "pvServerConnection::OnStartAdvise Unknown item " + f_AdviseItemForLog(item));
        return false;
    }
    m_sAdvise = item;
    m_heldIndex.reset(); // the next index goes whole
    // The next periodic tick brings the full index within 2 s. A tick already armed is never
    // postponed: a client restarting its advise again and again would otherwise keep it (and
    // the log rotation and temporary-download sweep it runs) from ever coming.
    pvIpcServerHost* host = m_parent ? m_parent->GetHost() : nullptr;
    if (host && !host->IsServicePeriodicTasksTimerRunning())
        host->StartServicePeriodicTasksTimer();
    wxLogTrace(PV_TRACE_IPC_CONNECTION, "pvServerConnection::OnStartAdvise end");
    return true;
}

bool pvServerConnection::OnStopAdvise(const wxString& topic, const wxString& item)
{
    pvConnectionUse use(this);
    wxLogTrace(PV_TRACE_IPC_CONNECTION, "%s",
               "pvServerConnection::OnStopAdvise topic = " + topic +
                   " item = " + f_AdviseItemForLog(item));
    if (!CheckTopic("OnStopAdvise", topic))
        return false;
    m_sAdvise.clear();
    wxLogTrace(PV_TRACE_IPC_CONNECTION, "pvServerConnection::OnStopAdvise end");
    return true;
}

// With a parent, the server takes the connection out of its list and releases it. A connection
// that has already been released releases itself, which deletes it now or once its last use ends.
bool pvServerConnection::OnDisconnect()
{
    wxLogTrace(PV_TRACE_IPC_CONNECTION, "pvServerConnection::OnDisconnect");
    if (m_parent)
        m_parent->Disconnect(this);
    else
        Release();
    return true;
}

bool pvServerConnection::DoAdvise(const wxString& item, const void* data, size_t size,
                                  wxIPCFormat format)
{
    wxLogTrace(PV_TRACE_IPC_CONNECTION, "pvServerConnection::DoAdvise start");
    Log("Advise", wxString(), item, data, size, format);
    return pvConnectionBase::DoAdvise(item, data, size, format);
}

// The shared bytes are moved on to the base class together with their owner, not copied.
bool pvServerConnection::DoAdviseShared(const wxString& item, std::shared_ptr<const char[]> data,
                                        size_t size, wxIPCFormat format)
{
    wxLogTrace(PV_TRACE_IPC_CONNECTION, "pvServerConnection::DoAdviseShared start");
    Log("Advise", wxString(), item, data.get(), size, format);
    return pvConnectionBase::DoAdviseShared(item, std::move(data), size, format);
}

// Example with a limit of 10 and a marker of 4 bytes: keep is 6. If bytes 5 and 6 make up one
// two-byte character, byte 6 is a continuation byte (10xxxxxx), so end steps back to 5. Bytes 0 to
// 4 are kept, the marker is added, and no character is split. Returns whether any value was cut.
bool pvServerConnection::FitReply(pvHashMap& reply)
{
    // A value with its terminator must stay below BUFFER_MAX bytes.
    const size_t limit = BUFFER_MAX - 2;
    const wxString marker = "\n" PV_OUTPUT_TRUNCATED;
    const size_t keep = limit - marker.length();
    bool cut = false;
    for (auto& pair : reply)
    {
        const wxCharBuffer utf8 = pair.second.utf8_str();
        const size_t length = std::strlen(utf8.data()); // the byte form ends a text at a zero
        if (length <= limit)
            continue;
        size_t end = keep;
        while (end > 0 && (static_cast<unsigned char>(utf8.data()[end]) & 0xC0) == 0x80)
            --end; // not within a character
        pair.second = wxString::FromUTF8(utf8.data(), end) + marker;
        cut = true;
    }
    return cut;
}

// *size is set to 0 first, so every failure returns null with a zero size. The fitting works on a
// copy, so the caller's map is left unchanged.
const void* pvServerConnection::HashToBuf(const pvHashMap& reply, size_t* size)
{
    *size = 0;
    if (!m_parent)
    {
        wxLogMessage("%s", "pvShellController::HashToBuf no parent for memory allocation.\nhash: " +
                               MaskedMap(reply).format());
        return nullptr;
    }
    pvHashMap fitted = reply;
    if (FitReply(fitted))
        wxLogMessage("pvServerConnection::HashToBuf reply truncated to fit the byte form.");
    char* buffer = nullptr;
    size_t count = 0;
    wxString err;
    if (fitted.serialize(&buffer, count, err) != pvOK)
    {
        // delete[] frees whatever serialize allocated before it failed; it does nothing on null.
        delete[] buffer;
        wxLogMessage("%s", "pvShellController::HashToBuf failed to serialize return hash: " + err +
                               "\nhash: " + MaskedMap(fitted).format());
        return nullptr;
    }
    // The server owns the buffer from here on, because the caller only gets a const pointer to it.
    m_parent->StoreTempBufPtr(buffer);
    *size = count;
    return buffer;
}

// When a first part arrives, any earlier index whose first part is still waiting, so that none of
// it has gone out, is dropped whole. An index that has partly gone out stays, so that the client
// gets the rest of it. A payload goes out directly only when nothing waits and the send queue is
// empty or has room, so the order of payloads is kept. Example: with a limit of 120 and 100 bytes
// queued, a payload of 50 bytes waits.
bool pvServerConnection::SendAdvise(const wxString& item, std::shared_ptr<const char[]> data,
                                    size_t size, wxIPCFormat format,
                                    const std::shared_ptr<const pvIndexParts>& index, bool first)
{
    if (first && !m_waiting.empty())
    {
        // An earlier index none of which has gone out is this one's older state: dropped, so
        // that a client slow to take them never has one index after another waiting for it.
        std::vector<const pvIndexParts*> unsent;
        for (const Waiting& waiting : m_waiting)
            if (waiting.first)
                unsent.push_back(waiting.index.get());
        m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                       [&](const Waiting& waiting)
                                       {
                                           return waiting.index &&
                                                  std::find(unsent.begin(), unsent.end(),
                                                            waiting.index.get()) != unsent.end();
                                       }),
                        m_waiting.end());
    }
    if (m_waiting.empty())
    {
        const size_t queued = GetQueuedBytes();
        // An empty queue takes a payload of any size; otherwise one larger than the limit could
        // never be sent.
        if (queued == 0 || queued + size <= PV_IPC_ADVISE_QUEUED_BYTES)
            return AdviseShared(item, std::move(data), size, format);
    }
    // A connection that is gone queues nothing and reports the failure.
    if (!IsConnected())
        return false;
    m_waiting.push_back(Waiting{item, std::move(data), size, format, index, first});
    if (m_parent)
        m_parent->WatchWaiting();
    return true;
}

// Returns true while payloads are still waiting, so the timer arms again. Returns false once the
// list is drained, or once a failed send has emptied it.
bool pvServerConnection::SendWaiting()
{
    while (!m_waiting.empty())
    {
        const size_t queued = GetQueuedBytes();
        if (queued != 0 && queued + m_waiting.front().size > PV_IPC_ADVISE_QUEUED_BYTES)
            return true;
        Waiting next = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (!AdviseShared(next.item, std::move(next.data), next.size, next.format))
        {
            // The client is being dropped: nothing more goes to it.
            m_waiting.clear();
            return false;
        }
    }
    return false;
}

const void* pvServerConnection::ErrorReturn(size_t* size)
{
    *size = 0;
    return nullptr;
}

// Detaching first makes ForEachAdvising, OnWaitingTimer and OnRequest skip this connection from
// now on, even while a pending use still keeps it alive.
void pvServerConnection::Release()
{
    m_parent = nullptr;
    if (m_useCount > 0)
        m_deletePending = true;
    else
        delete this;
}

// ---------------------------------------------------------------------------------------
// pvIpcServer

pvIpcServer::pvIpcServer() : m_waitingTimer([this]() { OnWaitingTimer(); }) {}

pvIpcServer::~pvIpcServer()
{
    if (!m_connection_ptrarray.empty())
        DisconnectAll();
    // The lock keeps StoreTempBufPtr and OnReplyQueued from touching the buffer list while it is
    // being freed.
    wxCriticalSectionLocker lock(m_cs_assign_buffer);
    m_bufferList.clear();
}

// Returns 0 while listening and 1 otherwise, and does nothing while the server already listens.
// Clearing m_stopped lets OnAcceptConnection take connections again after a Stop.
int pvIpcServer::Start()
{
    if (m_listening)
        return 0;
    const wxString port = gAppSettings.GetIpcPortNumberString();
    if (Create(port))
    {
        m_listening = true;
        m_stopped = false;
        wxLogDebug("%s IPC server started on %s", "TCP", port);
        // Success after a reported failure is logged once, so the log shows when listening
        // resumed.
        if (m_listenFailureReported)
        {
            m_listenFailureReported = false;
            const wxString text = "The IPC server listens on port " + port + ".";
            if (m_host)
                m_host->LogInformationEvent(text);
            else
                wxLogMessage("%s", text);
        }
        return 0;
    }
    // Retried on every periodic tick: reported once, with its cause, until listening succeeds
    // again.
    if (m_listenFailureReported)
        return 1;
    m_listenFailureReported = true;
    const wxString text = wxString::Format("%s IPC server failed to start on %s: %s", "TCP", port,
                                           GetListenError());
    if (m_host)
        m_host->LogErrorEvent(text);
    wxLogError("%s", text);
    return 1;
}

void pvIpcServer::Stop()
{
    // m_stopped is set first, so a connection that arrives while the others are being dropped is
    // refused.
    m_stopped = true;
    DisconnectAll();
    // A stopped service listens no more: its port is free for the next start.
    StopListening();
    m_listening = false;
}

// Returning null refuses the connection. An accepted connection is kept in m_connection_ptrarray,
// and it is freed only through Release.
pvTCPConnection* pvIpcServer::OnAcceptConnection(const wxString& topic)
{
    wxLogDebug("%s", "OnAcceptConnection(\"" + pvMaskedBoundedText(topic) + "\")");
    if (m_stopped)
    {
        wxLogDebug("Connection refused: the IPC server is stopped.");
        return nullptr;
    }
    if (!topic.StartsWith(PV_IPC_TOPIC_PREFIX))
    {
        wxLogError("Unknown connect topic");
        return nullptr;
    }
    auto* connection = new pvServerConnection(this, topic);
    m_connection_ptrarray.push_back(connection);
    wxLogDebug("Connection accepted");
    return connection;
}

void pvIpcServer::Disconnect(pvServerConnection* connection)
{
    const size_t before = m_connection_ptrarray.size();
    auto it = std::find(m_connection_ptrarray.begin(), m_connection_ptrarray.end(), connection);
    if (it != m_connection_ptrarray.end())
        m_connection_ptrarray.erase(it);
    // The size check detects a connection that was not in the list; it is still disconnected and
    // released.
    if (m_connection_ptrarray.size() + 1 != before)
        wxLogMessage("m_connection_ptrarray.Remove failed to find connection.");
    connection->Disconnect();
    connection->Release();
}

void pvIpcServer::DisconnectAll()
{
    pvServerConnectionPtrArray connections;
    // The swap empties the member list before any connection is dropped, so no released connection
    // remains listed while the loop runs.
    connections.swap(m_connection_ptrarray);
    for (pvServerConnection* connection : connections)
    {
        connection->Disconnect();
        connection->Release();
    }
}

// A connection with nothing waiting is advised directly from the caller's bytes. Connections that
// have payloads waiting share one copy, made on the first such connection; with a size of 0 no
// copy is made.
bool pvIpcServer::AdviseAll(const wxString& item, const void* data, size_t size, wxIPCFormat format)
{
    // Copied once for the connections whose payloads wait, and only when one does.
    std::shared_ptr<const char[]> copy;
    return ForEachAdvising(
        [&](pvServerConnection* connection)
        {
            // Rows or signals after the index: the client's list may differ from it now.
            connection->m_heldIndex.reset();
            if (!connection->HasWaiting())
                return connection->Advise(item, data, size, format);
            if (!copy && size > 0)
            {
                char* bytes = new char[size];
                memcpy(bytes, data, size);
                copy.reset(bytes);
            }
            return connection->SendAdvise(item, copy, size, format);
        });
}

void pvIpcServer::WatchWaiting()
{
    // Not restarted while running: many calls within one wait give one tick.
    if (!m_waitingTimer.IsRunning())
        m_waitingTimer.StartOnce(PV_IPC_ADVISE_WAIT_MS);
}

// Released connections (m_parent not this) are skipped. The timer arms again while any connection
// still has payloads waiting.
void pvIpcServer::OnWaitingTimer()
{
    // The loop works on its own list, and every connection in it stays alive to the end.
    const pvServerConnectionPtrArray connections = m_connection_ptrarray;
    std::vector<std::unique_ptr<pvConnectionUse>> uses;
    for (pvServerConnection* connection : connections)
        uses.push_back(std::make_unique<pvConnectionUse>(connection));
    bool waiting = false;
    for (pvServerConnection* connection : connections)
    {
        if (connection->m_parent == this && connection->SendWaiting())
            waiting = true;
    }
    if (waiting)
        WatchWaiting();
}

bool pvIpcServer::AdviseIndex(const wxString& item,
                              const std::shared_ptr<const pvIndexParts>& index)
{
    // The "unchanged index" message is serialised on the first call and kept. If serialising fails
    // the cache stays empty, the next call tries again, and meanwhile clients get the full index.
    if (!m_unchangedIndex)
    {
        pvArrayHashMap header;
        header.Add(pvHashMap());
        header[0]["signal"] = PV_SIGNAL_DELIVERY_MODEL;
        header[0]["options"] = pvOPTIONS_NONE;
        header[0][PV_INDEX_KEY] = PV_INDEX_UNCHANGED;
        char* buffer = nullptr;
        wxString err;
        if (header.serialize(&buffer, m_unchangedIndexSize, err) != pvOK)
            delete[] buffer;
        else
            m_unchangedIndex.reset(buffer);
    }
    return ForEachAdvising(
        [&](pvServerConnection* connection)
        {
            // The same index, not merely one at the same address: the kept reference tells.
            const std::weak_ptr<const pvIndexParts>& held = connection->m_heldIndex;
            // Comparing owners checks the control block, so a new index that was allocated at a
            // freed index's address does not count as the same index. An expired reference never
            // holds.
            const bool holds =
                !held.expired() && !held.owner_before(index) && !index.owner_before(held);
            if (holds && m_unchangedIndex)
                return connection->SendAdvise(item, m_unchangedIndex, m_unchangedIndexSize,
                                              wxIPC_PRIVATE);
            // Parts go out in order, and only part 0 is flagged first; the loop stops at the first
            // failure. The index is remembered only when every part was sent or queued, so after a
            // failure the next index goes out whole.
            bool sent = true;
            for (size_t i = 0; sent && i < index->parts.size(); ++i)
                sent = connection->SendAdvise(item, index->parts[i], index->sizes[i], wxIPC_PRIVATE,
                                              index, i == 0);
            if (sent)
                connection->m_heldIndex = index;
            else
                connection->m_heldIndex.reset();
            return sent;
        });
}

// All connections share the caller's bytes without a copy. The held index is forgotten because
// other data follows it.
bool pvIpcServer::AdviseAllShared(const wxString& item, const std::shared_ptr<const char[]>& data,
                                  size_t size, wxIPCFormat format)
{
    return ForEachAdvising(
        [&](pvServerConnection* connection)
        {
            connection->m_heldIndex.reset();
            return connection->SendAdvise(item, data, size, format);
        });
}

// The copied list keeps iteration valid when a send disconnects a connection, and the uses keep
// each connection alive until the loop ends. A failed send makes the result false, but the other
// connections are still served.
bool pvIpcServer::ForEachAdvising(const std::function<bool(pvServerConnection*)>& send)
{
    // The loop works on its own list, and every connection in it stays alive to the end.
    const pvServerConnectionPtrArray connections = m_connection_ptrarray;
    std::vector<std::unique_ptr<pvConnectionUse>> uses;
    uses.reserve(connections.size());
    for (pvServerConnection* connection : connections)
        uses.push_back(std::make_unique<pvConnectionUse>(connection));
    bool ok = true;
    for (pvServerConnection* connection : connections)
    {
        if (connection->m_parent != this || !connection->IsAdviseActive())
            continue;
        if (!send(connection))
            ok = false;
    }
    return ok;
}

bool pvIpcServer::AdviseAll(const wxString& item, const pvArrayHashMap& ahm, wxString& err)
{
    // With no connections this returns false and leaves err untouched, so callers cannot tell this
    // case from a send failure by err.
    if (m_connection_ptrarray.empty())
        return false;
    char* buffer = nullptr;
    size_t count = 0;
    wxString serializeErr;
    if (ahm.serialize(&buffer, count, serializeErr) != pvOK)
    {
        delete[] buffer;
        err = "pvIpcServer::Index failed to serialize deliveries: " + serializeErr;
        return false;
    }
    // The shared_ptr takes ownership of the serialised buffer and frees it once the last holder is
    // done.
    return AdviseAll(item, std::shared_ptr<const char[]>(buffer), count, err);
}

bool pvIpcServer::AdviseAll(const wxString& item, const std::shared_ptr<const char[]>& data,
                            size_t size, wxString& err)
{
    if (m_connection_ptrarray.empty())
        return false;
    // Copied for each connection, as ever (the connection's trace tells a copy from shared
    // bytes).
    const bool ok = AdviseAll(item, data.get(), size, wxIPC_PRIVATE);
    if (!ok)
        err = "IPC Server failed to advise client.";
    return ok;
}

// A single map is sent as an array of one, in the same byte form as a full list.
bool pvIpcServer::AdviseAll(const wxString& item, const pvHashMap& hm, wxString& err)
{
    pvArrayHashMap ahm;
    ahm.Add(hm);
    return AdviseAll(item, ahm, err);
}

void pvIpcServer::StoreTempBufPtr(char* buffer)
{
    wxCriticalSectionLocker lock(m_cs_assign_buffer);
    // Takes ownership of the buffer; the same critical section guards this list in OnReplyQueued
    // and in the destructor.
    m_bufferList.emplace_back(buffer);
}

void pvIpcServer::OnReplyQueued(const void* reply)
{
    // Frees the reply buffer once it has been handed on; a pointer not found in the list is
    // ignored.
    wxCriticalSectionLocker lock(m_cs_assign_buffer);
    auto it =
        std::find_if(m_bufferList.begin(), m_bufferList.end(),
                     [reply](const std::unique_ptr<char[]>& kept) { return kept.get() == reply; });
    if (it != m_bufferList.end())
        m_bufferList.erase(it);
}
