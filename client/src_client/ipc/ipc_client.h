// The client's end of the local channel: at most one connection to the service, the
// delivery advise feed turned into events for the main window, and the requests that carry
// shell commands.
//
// Threads: the client's connection attempt (connect, then start the advise) runs on a thread
// of its own and hands its outcome to the GUI thread, so that a service that does not answer
// never holds the window; connecting and starting the advise wait for the service without the
// client's lock. Stopping the advise and the handling of a lost connection run on the GUI
// thread. Advises and the news of a lost link arrive on the connection's reading thread: an
// advise is decoded and queued to the advise target, a lost link is handed to the GUI thread,
// which forgets and destroys the connection and asks the host to reconnect. Requests may come
// from any thread and take turns on the connection; a request (and the start of the advise)
// pins its connection, so it is destroyed only when no request on it is in progress, while
// forgetting a connection never waits for a request's reply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <wx/buffer.h>
#include <wx/event.h>
#include <wx/string.h>

#include "connection/Connection.h"
#include "connection/IpcChannel.h"
#include "model/advise_payload.h"

#define PV_TRACE_SERVICE_CONNECTION "service_connection"

class pvIpcClient;
class pvIncorporateInfoEvent;

// What the client remembers of a delivery-model payload's bytes: their size and a 64-bit
// hash of them.
struct pvPayloadDigest
{
    size_t size = 0;
    size_t hash = 0;
    bool operator==(const pvPayloadDigest& other) const
    {
        return size == other.size && hash == other.hash;
    }
};

// Set on the GUI thread once the client is closing; read from any thread.
extern std::atomic<bool> gExiting;
// The client's one IPC client object, created and deleted by the application.
extern pvIpcClient* gIpcClient;

class pvClientConnection : public pvConnectionBase
{
public:
    explicit pvClientConnection(pvIpcClient* parent);
    ~pvClientConnection() override;

    const void* Request(const wxString& item, size_t* size = nullptr,
                        wxIPCFormat format = wxIPC_PRIVATE) override;
    // The same with a wait of its own for the reply (0: the transport's reply time-out).
    const void* Request(const wxString& item, size_t* size, wxIPCFormat format, int replyTimeoutMs);
    bool OnAdvise(const wxString& topic, const wxString& item, const void* data, size_t size,
                  wxIPCFormat format) override;
    // Runs on the reading thread: hands the loss to the GUI thread, which destroys this
    // object.
    bool OnDisconnect() override;

    const wxString& GetIpcIdentifier() const { return m_ipc_identifier; }
    void SetIpcIdentifier(const wxString& id) { m_ipc_identifier = id; }
    pvIpcClient* GetParent() const { return m_parent; }
    void SetParent(pvIpcClient* parent) { m_parent = parent; }

private:
    wxString m_ipc_identifier;
    pvIpcClient* m_parent;
    // An index that comes in parts, being put together (reading thread only): the event its
    // rows go in, and the digest of its parts so far.
    std::unique_ptr<pvIncorporateInfoEvent> m_indexParts;
    pvPayloadDigest m_indexDigest;
};

// What one connection attempt came to.
struct pvConnectAttempt
{
    int connectRc = pvERROR; // ServiceConnect's result
    long connectMs = 0;      // the time ServiceConnect took
    int adviseRc = pvERROR;  // StartFeedAdviseDelivery's result, after a connect
    wxString adviseErr;      // and its error text
    wxString refusal;        // why the service refused the connection, in its words, if it did
};
typedef std::function<void(const pvConnectAttempt& attempt)> pvConnectDone;

// What the client needs of the application that runs it.
class pvIpcClientHost
{
public:
    virtual ~pvIpcClientHost() = default;
    // Connects again and restarts the advise feed, retrying while it fails (GUI thread).
    virtual void RestartServiceFeed() = 0;
};

class pvIpcClient : public pvTCPClient, public wxEvtHandler
{
public:
    pvIpcClient();
    // Stops the advise and destroys the connections (GUI thread). A request still waiting
    // for its reply is ended first (it fails), so nothing waits on the service here.
    ~pvIpcClient() override;

    // Not owned; must outlive the client or be reset to null first.
    void SetHost(pvIpcClientHost* host) { m_host = host; }
    // Where advised payloads go as pvIncorporateInfoEvent (the main window), or null while
    // there is none. Safe against advises arriving meanwhile.
    void SetAdviseTarget(wxEvtHandler* target);

    // pvOK when a connection stands afterwards, pvERROR when the connect failed.
    int ServiceConnect();
    // Forgets the connection and, unless the client is closing, asks the host to reconnect.
    void ServiceDisconnect();
    // GUI thread, as the client closes: closes the link of every connection it has, so that a
    // request waiting for its reply fails at once; no answer can come to a closing client.
    void CloseLinks();
    int StartFeedAdviseDelivery(wxString& err);
    int StopFeedAdviseDelivery(wxString& err);

    // GUI thread: connects and starts the advise (ServiceConnect, then StartFeedAdviseDelivery)
    // on a thread of its own and hands the outcome to `done` on the GUI thread; nothing is
    // handed over once the client is being destroyed. False, with nothing started, while an
    // attempt is under way (until its `done` has run) or when no thread could be started.
    bool StartConnectAttempt(pvConnectDone done);
    bool IsConnectAttemptRunning() const { return m_connectThread.joinable(); }

    bool IsConnected() const;
    bool IsAdviseInProgress() const { return m_advise_in_progress; }
    // The connection or null. Only the GUI thread may use it beyond the moment, until it
    // handles the connection's loss; other threads use RequestReply.
    pvClientConnection* GetConnection() const;
    wxString GetIpcIdentifier() const;

    // Sends one request on the current connection and copies its reply into `reply` (`size`
    // bytes). pvNOT_FOUND with `err` when there is no connection; pvABORT with `err` when
    // neither its turn on the connection nor its reply came within `replyTimeoutMs` (0: the
    // channel's reply time-out) or when the connection was lost before the reply; pvERROR
    // when no reply came otherwise.
    int RequestReply(const wxString& item, wxCharBuffer& reply, size_t& size, wxString& err,
                     int replyTimeoutMs = PV_IPC_SHELL_COMMAND_REPLY_TIMEOUT_MS);

    pvTCPConnection* OnMakeConnection() override;

    // GUI thread: why the service ended the last connection it ended with a reason (the
    // account no longer listed in the group, say), once; empty when it said nothing since.
    wxString TakeDisconnectReason();

private:
    friend class pvClientConnection;

    // Reading thread: the connection `lost` is gone.
    void ConnectionLost(pvClientConnection* lost);
    // Reading thread: true when the last delivery-model payload handed to the advise target
    // had these bytes.
    bool IsLastModelPayload(const pvPayloadDigest& digest);
    // Reading thread: one decoded payload for the advise target; `modelDigest`, when given,
    // is remembered once the payload has been handed over.
    void PostAdvise(std::unique_ptr<pvIncorporateInfoEvent> event,
                    const pvPayloadDigest* modelDigest);
    // GUI thread: forgets `lost` if it is the current connection, then destroys it.
    void HandleConnectionLost(pvClientConnection* lost);
    // Under m_lock: destroys `connection` now, or when its last request is over.
    void DestroyConnection(pvClientConnection* connection);
    // The current connection, kept from destruction until UnpinConnection; null without one.
    pvClientConnection* PinConnection();
    void UnpinConnection(pvClientConnection* connection);
    // The attempt's thread, then the GUI thread with its outcome.
    void RunConnectAttempt();
    void ConnectAttemptDone(const pvConnectAttempt& attempt);

    // Guards the connection pointers and the request counts below.
    mutable std::recursive_mutex m_lock;
    // The requests in progress on each connection that has any.
    std::map<pvClientConnection*, int> m_requests;
    // Connections gone while requests on them were in progress; the last one destroys it.
    std::vector<pvClientConnection*> m_retired;
    std::condition_variable_any m_requestsDone;
    pvClientConnection* m_connection = nullptr;
    // Connections forgotten while still open, destroyed when they close or with the client.
    std::vector<pvClientConnection*> m_forgotten;
    // The topic of the connect in progress.
    wxString m_nextIdentifier;
    // Connections being made, with whether their link was lost before the connect took them.
    std::map<pvClientConnection*, bool> m_connecting;
    // Set as the client is destroyed: no connection is taken any more.
    std::atomic<bool> m_closing{false};
    // The connection attempt's thread and what its outcome goes to (GUI thread only).
    std::thread m_connectThread;
    pvConnectDone m_connectDone;
    std::atomic<bool> m_advise_in_progress{false};
    // GUI thread: the service's reason for ending the current connection, not yet shown.
    wxString m_disconnectReason;

    // Guards the target and the digest of the last delivery-model payload handed to it: the
    // service re-sends the whole index every 2 s, and an index equal to the last one applied
    // is dropped before it is decoded.
    std::mutex m_targetLock;
    wxEvtHandler* m_adviseTarget = nullptr;
    bool m_haveModelDigest = false;
    pvPayloadDigest m_modelDigest;
    pvIpcClientHost* m_host = nullptr;
};
