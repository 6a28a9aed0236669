// The service's end of the local channel: the server that accepts clients on 127.0.0.1, the
// connection of each client, the request replies it keeps until the transport has queued
// them, and the fan-out of advise payloads to the clients that started the delivery advise.
//
// Everything here runs on the main thread (the transport delivers its callbacks there), so
// the connection list has no lock; the kept replies have one.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <wx/string.h>
#include <wx/thread.h>

#include "connection/Connection.h"
#include "connection/IpcChannel.h"
#include "controllers/command_executor.h"
#include "data_structures/hash_map.h"
#include "platform/MonotonicClock.h"

#define PV_TRACE_IPC_CONNECTION "ipc_connection"

// Replaces a value too long for the byte form of a string map.
#define PV_OUTPUT_TRUNCATED "[output truncated]"

// The whole delivery index in byte form, in parts (each the byte form of an array that begins
// with the index's header element), shared by every connection it goes to.
struct pvIndexParts
{
    std::vector<std::shared_ptr<const char[]>> parts;
    std::vector<size_t> sizes;
    size_t size = 0; // the bytes of all parts
    size_t rows = 0;
};
// The size a part of the index is cut at (the next row ends it): far below the channel's
// message limit, so that any row fits, and small enough for the client to read a part at a
// time.
constexpr size_t PV_IPC_INDEX_PART_BYTES = 8 * 1024 * 1024;
// The most bytes a connection's payloads hold of its client's queue: the rest waits here, in
// order, until the client has taken enough, so that an index of any length goes out.
constexpr size_t PV_IPC_ADVISE_QUEUED_BYTES = PV_IPC_MAX_FRAME;
// How often the payloads that wait are looked at (on the monotonic clock).
constexpr int PV_IPC_ADVISE_WAIT_MS = 20;

// What the server needs of the application that runs it.
class pvIpcServerHost
{
public:
    virtual ~pvIpcServerHost() = default;
    // The periodic-tasks timer, whose tick sends the full index to advising clients.
    virtual bool IsServicePeriodicTasksTimerRunning() const = 0;
    // Stops the periodic-tasks timer and starts it one-shot for its period (2 s).
    virtual void StartServicePeriodicTasksTimer() = 0;
    // One error for the event log and the log file (the listener could not be created).
    virtual void LogErrorEvent(const wxString& message) = 0;
    // One information entry for the event log and the log file (it listens again).
    virtual void LogInformationEvent(const wxString& message) = 0;
};

class pvIpcServer;

class pvServerConnection : public pvConnectionBase
{
public:
    pvServerConnection(pvIpcServer* parent, const wxString& topic);
    ~pvServerConnection() override;

    bool Disconnect() override;
    bool OnExecute(const wxString& topic, const void* data, size_t size,
                   wxIPCFormat format) override;
    const void* OnRequest(const wxString& topic, const wxString& item, size_t* size,
                          wxIPCFormat format) override;
    bool OnPoke(const wxString& topic, const wxString& item, const void* data, size_t size,
                wxIPCFormat format) override;
    bool OnStartAdvise(const wxString& topic, const wxString& item) override;
    bool OnStopAdvise(const wxString& topic, const wxString& item) override;
    bool OnDisconnect() override;

    void SetParent(pvIpcServer* parent) { m_parent = parent; }
    bool IsAdviseActive() const { return !m_sAdvise.empty(); }
    // The reply bytes, kept by the server until they are queued, or null; `size` is their
    // count.
    const void* HashToBuf(const pvHashMap& reply, size_t* size);
    const void* ErrorReturn(size_t* size);

    // A value of the reply that would not fit the byte form of a string map is cut and ends
    // with PV_OUTPUT_TRUNCATED. True when anything was cut.
    static bool FitReply(pvHashMap& reply);

protected:
    bool DoAdvise(const wxString& item, const void* data, size_t size, wxIPCFormat format) override;
    bool DoAdviseShared(const wxString& item, std::shared_ptr<const char[]> data, size_t size,
                        wxIPCFormat format) override;

private:
    friend class pvIpcServer;
    friend class pvConnectionUse;

    // False (and logs) when the call's topic is not the one the client connected with.
    bool CheckTopic(const char* operation, const wxString& topic) const;
    // The server lets go of the connection: deleted now, or when the callback or advise loop
    // that uses it ends.
    void Release();

    wxString m_sAdvise;
    pvIpcServer* m_parent;
    wxString m_topic;
    // Sends a payload to the client, after those that wait; true when it went or waits.
    bool SendAdvise(const wxString& item, std::shared_ptr<const char[]> data, size_t size,
                    wxIPCFormat format, const std::shared_ptr<const pvIndexParts>& index = nullptr,
                    bool first = false);
    // Sends what waits while the client's queue has room; true when some still waits.
    bool SendWaiting();
    bool HasWaiting() const { return !m_waiting.empty(); }

    // The index this client holds as sent, while no other delivery payload has come after it:
    // the same index again need not be sent whole.
    std::weak_ptr<const pvIndexParts> m_heldIndex;
    // Payloads waiting for room in the client's queue, in order; a part of an index names it.
    struct Waiting
    {
        wxString item;
        std::shared_ptr<const char[]> data;
        size_t size = 0;
        wxIPCFormat format = wxIPC_PRIVATE;
        std::shared_ptr<const pvIndexParts> index;
        bool first = false; // the index's first part
    };
    std::deque<Waiting> m_waiting;
    int m_useCount = 0;
    bool m_deletePending = false;
};

using pvServerConnectionPtrArray = std::vector<pvServerConnection*>;

class pvIpcServer : public pvTCPServer
{
public:
    pvIpcServer();
    ~pvIpcServer() override;

    // Neither is owned; both must outlive the server or be reset to null first.
    void SetHost(pvIpcServerHost* host) { m_host = host; }
    void SetShellCommandExecutor(pvCommandExecutor* executor) { m_executor = executor; }
    pvIpcServerHost* GetHost() const { return m_host; }
    pvCommandExecutor* GetShellCommandExecutor() const { return m_executor; }

    // Listens on 127.0.0.1 at the configured IPC port: 0 when it listens (also when it did
    // already), 1 when it cannot. Called again and again while the port is taken: the first
    // failure is reported (event log and log file), the later ones are not, and the first
    // success after them is reported once.
    int Start();
    // Disconnects and deletes every connection and closes the listening socket; no topic is
    // accepted afterwards.
    void Stop();
    bool IsListening() const { return m_listening; }
    bool IsStopped() const { return m_stopped; }

    pvTCPConnection* OnAcceptConnection(const wxString& topic) override;
    // Frees the reply buffer: its bytes are in the client's outgoing frame.
    void OnReplyQueued(const void* reply) override;

    void Disconnect(pvServerConnection* connection);
    void DisconnectAll();
    bool IsConnected() const { return !m_connection_ptrarray.empty(); }
    size_t ConnectionCount() const { return m_connection_ptrarray.size(); }

    // Sends to every connection with an active advise; true when every send succeeded (also
    // when none was sent).
    bool AdviseAll(const wxString& item, const void* data, size_t size, wxIPCFormat format);
    // The same with bytes shared by every connection instead of copied for each.
    bool AdviseAllShared(const wxString& item, const std::shared_ptr<const char[]>& data,
                         size_t size, wxIPCFormat format);
    // The whole delivery index, its parts shared by every connection and sent one after the
    // other as the client takes them. A client that holds this very index already, with no
    // other delivery payload since, gets the index's header alone (no rows: nothing to add or
    // change; its "index" says "unchanged"), so that a table at rest costs neither side the
    // whole index every period. A client still waiting for an earlier index none of which has
    // gone out gets this one in its place. Results as AdviseAllShared.
    bool AdviseIndex(const wxString& item, const std::shared_ptr<const pvIndexParts>& index);
    // Serialises once and sends with wxIPC_PRIVATE; false without any connection (the error
    // text untouched then), when it cannot be serialised or when a send failed.
    bool AdviseAll(const wxString& item, const pvArrayHashMap& ahm, wxString& err);
    // Bytes in that form already (an array's), shared, with the same results and texts.
    bool AdviseAll(const wxString& item, const std::shared_ptr<const char[]>& data, size_t size,
                   wxString& err);
    bool AdviseAll(const wxString& item, const pvHashMap& hm, wxString& err);

    // Keeps a reply buffer (allocated with new[]) until the transport has queued its bytes.
    // A reply of up to a megabyte per request must not outlive its sending: kept any longer,
    // a client could pin as much memory as it has requests.
    void StoreTempBufPtr(char* buffer);

    // Looks at the payloads that wait again after PV_IPC_ADVISE_WAIT_MS, unless it will.
    void WatchWaiting();

private:
    // Calls `send` for every connection with an active advise; true when every call succeeded.
    bool ForEachAdvising(const std::function<bool(pvServerConnection*)>& send);
    void OnWaitingTimer();

    pvServerConnectionPtrArray m_connection_ptrarray;
    // The index's header alone, for a client that holds the index (made once).
    std::shared_ptr<const char[]> m_unchangedIndex;
    size_t m_unchangedIndexSize = 0;
    std::vector<std::unique_ptr<char[]>> m_bufferList;
    wxCriticalSection m_cs_assign_buffer;

    pvIpcServerHost* m_host = nullptr;
    pvCommandExecutor* m_executor = nullptr;
    bool m_listening = false;
    bool m_stopped = false;
    bool m_listenFailureReported = false;
    // Paces the payloads that wait on the monotonic clock: a clock set back must not hold a
    // client's index for as long as it was set back.
    pvSysMonotonicTimer m_waitingTimer;
};

extern pvIpcServer* gIpcServer;
