// The local channel between the client and the service: a small inter-process transport over
// TCP on 127.0.0.1 with the model of wxWidgets' IPC classes (a server accepting connections
// by topic; execute, request and reply, poke, start and stop advise, advise, disconnect).
//
// Wire format: every message is one frame.
//   offset 0  1 byte   kind (pvIpcFrameKind)
//   offset 1  1 byte   data format (wxIPCFormat)
//   offset 2  2 bytes  zero
//   offset 4  4 bytes  length of the text part (topic or item), little-endian
//   offset 8  4 bytes  length of the data part, little-endian
//   offset 12          the text as UTF-8, then the data
// A frame whose kind is unknown, whose text is not strict UTF-8 or longer than 64 KiB, or whose
// whole size exceeds PV_IPC_MAX_FRAME (PV_IPC_MAX_REQUEST for a frame a server reads)
// disconnects that peer alone.
//
// The client sends CONNECT with its topic and gets CONNECT_OK or CONNECT_REFUSED (whose text,
// when there is one, says why: the server tells a peer whose account it refuses, once the peer
// has sent its first bytes, before it closes the socket); after that
// it sends EXECUTE, REQUEST, POKE, START_ADVISE and STOP_ADVISE, each answered by the server
// with ACK, NACK, REPLY (request with data) or REPLY_FAIL; the server sends ADVISE at any
// time; either side may send DISCONNECT before closing. The server's DISCONNECT, and its
// CONNECT_REFUSED, may carry a text saying why it ends the connection (the client keeps it).
//
// The server hands the frames it reads to the main loop in turn across accounts: root's and
// its own account's first, then one frame of each operator's in a round, so that one account's
// queue of heavy requests holds up another's by about one request's work.
//
// Server callbacks run on the main thread's event loop. A client connection reads on a
// thread of its own: advises and the disconnect callback run on that thread, and a request
// waits for its reply while advises keep arriving. A callback on that thread must not make
// calls on its own connection (the reply could only come through the thread it blocks), and
// a client connection that another thread deletes is disconnected first, so that no callback
// still runs on the object being destroyed.
#pragma once

#include <wx/event.h>
#include <wx/ipcbase.h> // the wxIPCFormat numbers only
#include <wx/string.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

// Largest frame accepted from a peer, header included.
constexpr size_t PV_IPC_MAX_FRAME = 64u * 1024u * 1024u;
// Largest topic or item text.
constexpr size_t PV_IPC_MAX_TEXT = 64u * 1024u;
constexpr size_t PV_IPC_FRAME_HEADER = 12;
// Longest reason for a refusal a client keeps and shows.
constexpr size_t PV_IPC_MAX_REASON = 300;
// The longest frame a server reads from a client: a text as long as any (the topic, an item,
// a shell command line) and as much data again. A client or the shell sends none longer; a
// header that claims more ends that connection at once, with the reason.
constexpr size_t PV_IPC_MAX_REQUEST = PV_IPC_FRAME_HEADER + 2 * PV_IPC_MAX_TEXT;
// A server's bounds. Bytes queued to one client and not yet taken by it: beyond this the
// client is dropped (as is one that takes nothing for the reply time-out).
constexpr size_t PV_IPC_MAX_OUTBOUND = 2 * PV_IPC_MAX_FRAME;
// Each account's share of what the server holds for it, counted over all its connections:
// frames read (or being read) and not yet handled, and reply bytes copied for it and not yet
// taken. An account over either share is not read on until its frames are handled and its
// clients take their replies; the others, root and the server's own account first among them,
// are read and served meanwhile, since each account has a share of its own.
constexpr size_t PV_IPC_ACCOUNT_INBOUND = 16 * PV_IPC_MAX_REQUEST;
constexpr size_t PV_IPC_ACCOUNT_OUTBOUND = PV_IPC_MAX_FRAME;
// Frames of one client read and not yet handled: it is not read on while it has this many.
constexpr size_t PV_IPC_MAX_UNHANDLED_FRAMES = 16;
// Open connections of the accounts the group palvane lists together; further ones are refused
// with the reason. Root and the server's own account have as many again of their own, so that
// no operator, however many connections it opens, keeps them out.
constexpr int PV_IPC_MAX_CONNECTIONS = 64;
// The share of those one account may hold: one operator's stray clients leave room for the
// others.
constexpr int PV_IPC_MAX_CONNECTIONS_PER_ACCOUNT = 16;
// How often the accounts of open connections are looked up in the group database again: an
// account no longer listed in the group palvane loses its connections, with the reason.
constexpr int PV_IPC_MEMBERSHIP_CHECK_MS = 2000;
// The time a connection has to send its topic (the handshake); at most the connect time-out.
constexpr int PV_IPC_HANDSHAKE_TIMEOUT_MS = 3000;

enum pvIpcFrameKind : uint8_t
{
    pvIPC_CONNECT = 1,
    pvIPC_CONNECT_OK = 2,
    pvIPC_CONNECT_REFUSED = 3,
    pvIPC_EXECUTE = 4,
    pvIPC_REQUEST = 5,
    pvIPC_POKE = 6,
    pvIPC_START_ADVISE = 7,
    pvIPC_STOP_ADVISE = 8,
    pvIPC_ADVISE = 9,
    pvIPC_ACK = 10,
    pvIPC_NACK = 11,
    pvIPC_REPLY = 12,
    pvIPC_REPLY_FAIL = 13,
    pvIPC_DISCONNECT = 14,
};

class pvTCPServer;
class pvTCPClient;
struct pvIpcLink;

// One end of an established connection. The server side's object comes from
// pvTCPServer::OnAcceptConnection, the client side's from pvTCPClient::OnMakeConnection.
class pvTCPConnection
{
public:
    pvTCPConnection();
    virtual ~pvTCPConnection();
    pvTCPConnection(const pvTCPConnection&) = delete;
    pvTCPConnection& operator=(const pvTCPConnection&) = delete;

    // Calls a client makes; each waits for the server's answer (at most the reply time-out,
    // after which the connection is dropped). Calls from several threads take turns; a call
    // waits for its turn at most as long as for its answer, and fails without it.
    bool Execute(const void* data, size_t size, wxIPCFormat format = wxIPC_PRIVATE)
    {
        return DoExecute(data, size, format);
    }
    // The reply data, or null when the server refused or the call failed. The buffer belongs
    // to the connection and stays valid until the calling thread's next request on it.
    virtual const void* Request(const wxString& item, size_t* size = nullptr,
                                wxIPCFormat format = wxIPC_TEXT);
    // The same with a wait of its own for this reply (0: the reply time-out), for requests the
    // server needs long to answer.
    const void* Request(const wxString& item, size_t* size, wxIPCFormat format, int replyTimeoutMs);
    bool Poke(const wxString& item, const void* data, size_t size,
              wxIPCFormat format = wxIPC_PRIVATE)
    {
        return DoPoke(item, data, size, format);
    }
    virtual bool StartAdvise(const wxString& item);
    virtual bool StopAdvise(const wxString& item);

    // The server's push of data to its client.
    bool Advise(const wxString& item, const void* data, size_t size,
                wxIPCFormat format = wxIPC_PRIVATE)
    {
        return DoAdvise(item, data, size, format);
    }
    // The same with bytes the caller shares: they are written from where they are rather than
    // copied, so that a large payload pushed to every client again and again costs no memory
    // of its own. The bytes must not change once handed over.
    bool AdviseShared(const wxString& item, std::shared_ptr<const char[]> data, size_t size,
                      wxIPCFormat format = wxIPC_PRIVATE)
    {
        return DoAdviseShared(item, std::move(data), size, format);
    }

    // Tells the peer and closes the connection; no callback follows, and a callback already
    // running on the client's reading thread has ended when this returns. True when it was
    // connected.
    virtual bool Disconnect();
    bool IsConnected() const;
    // Server side: the bytes of the frames queued for the client and not yet taken by it (a
    // sender that paces a long run of payloads keeps this below its own bound, well inside
    // PV_IPC_MAX_OUTBOUND). 0 on the client side.
    size_t GetQueuedBytes() const;
    const wxString& GetTopic() const { return m_topicName; }
    // Client side: why the server ended the connection, in its own words, once it has said so
    // (its account no longer listed, a message too long); empty otherwise.
    wxString GetDisconnectReason() const;

    // Callbacks. The defaults refuse (false or null); OnExecute passes text formats on to
    // OnExec; OnDisconnect deletes the connection object and returns true.
    virtual bool OnExec(const wxString& topic, const wxString& data);
    virtual bool OnExecute(const wxString& topic, const void* data, size_t size,
                           wxIPCFormat format);
    virtual const void* OnRequest(const wxString& topic, const wxString& item, size_t* size,
                                  wxIPCFormat format);
    virtual bool OnPoke(const wxString& topic, const wxString& item, const void* data, size_t size,
                        wxIPCFormat format);
    virtual bool OnStartAdvise(const wxString& topic, const wxString& item);
    virtual bool OnStopAdvise(const wxString& topic, const wxString& item);
    virtual bool OnAdvise(const wxString& topic, const wxString& item, const void* data,
                          size_t size, wxIPCFormat format);
    virtual bool OnDisconnect();

    // Time-outs of connecting and of waiting for a reply; 10 s unless a test lowers them.
    static void SetTimeoutsForTesting(int connectMilliseconds, int replyMilliseconds);
    static int GetConnectTimeout();
    static int GetReplyTimeout();
    // True when the calling thread's last call failed because its turn or its answer did not
    // come within its time-out.
    static bool LastCallTimedOut();

protected:
    virtual bool DoExecute(const void* data, size_t size, wxIPCFormat format);
    virtual bool DoPoke(const wxString& item, const void* data, size_t size, wxIPCFormat format);
    virtual bool DoAdvise(const wxString& item, const void* data, size_t size, wxIPCFormat format);
    virtual bool DoAdviseShared(const wxString& item, std::shared_ptr<const char[]> data,
                                size_t size, wxIPCFormat format);

private:
    friend class pvTCPServer;
    friend class pvTCPClient;
    friend struct pvIpcLink;

    // Sends a call and waits for its answer frame; false when none came.
    bool Exchange(uint8_t kind, const wxString& item, const void* data, size_t size,
                  wxIPCFormat format, uint8_t& answer, const void** reply, size_t* replySize,
                  int replyTimeoutMs = 0);

    std::shared_ptr<pvIpcLink> m_link;
    wxString m_topicName;
};

// Listens on 127.0.0.1 and hands every connection request to OnAcceptConnection on the main
// thread's event loop. Before a byte of a connection is read, the kernel must report the
// client's socket of that very connection as established and made by root, the server's own
// account or an account the group database lists in the group palvane
// (pvSysIsLocalChannelUserAllowed); others are told why, closed and logged. Each refusal costs
// the I/O thread one question to the kernel and a look at the group database (kept for a
// second), whatever the peer holds or does. An I/O thread reads and writes every socket within
// the bounds above; a connection that has not sent its topic within the handshake time-out, or
// holds a frame begun and unfinished for as long, whatever it trickles, is closed; so are the
// connections of an account the group no longer lists, within PV_IPC_MEMBERSHIP_CHECK_MS. Each
// such end, a full pool and a too long message are told to the peer and logged with the
// account they stopped.
class pvTCPServer : public wxEvtHandler
{
public:
    pvTCPServer();
    ~pvTCPServer() override;

    // Listens on the port given as decimal text (the address reused, so that connections of an
    // earlier listener waiting out their close do not keep it off the port). False when it
    // cannot, with the cause in GetListenError.
    virtual bool Create(const wxString& serverName);
    // Why the last Create failed: the port in use (and by which program, where the system
    // shows it), no permission, or the system's words; empty after a success.
    const wxString& GetListenError() const { return m_listenError; }
    // Closes the listening socket, so the port is free again; connections made stay. Waits
    // (at most a second) until it is closed.
    void StopListening();
    // The connection for a client that asked for `topic`, or null to refuse it.
    virtual pvTCPConnection* OnAcceptConnection(const wxString& topic);
    // Called once the bytes a connection's OnRequest returned have been copied into the frame
    // queued for its client (or refused): the buffer is no longer needed. The default does
    // nothing.
    virtual void OnReplyQueued(const void* reply);

    // The port listened on (useful when Create was given "0").
    int GetPort() const { return m_port; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
    wxString m_listenError;
};

// Makes connections to a server on this machine.
class pvTCPClient
{
public:
    pvTCPClient();
    virtual ~pvTCPClient();

    // Connects to the port `serverName` (decimal text) of `host` ("localhost" or
    // "127.0.0.1"; other hosts are refused) with `topic`. The connection, or null when the
    // server cannot be reached, refuses the topic or does not answer in time. Nothing is sent
    // unless the kernel reports the server's end of the connection as owned by root or the
    // service's account (pvSysIsTrustedOwner); a refusal is logged as an error.
    virtual pvTCPConnection* MakeConnection(const wxString& host, const wxString& serverName,
                                            const wxString& topic);
    // The object for a new connection; the default is a plain pvTCPConnection.
    virtual pvTCPConnection* OnMakeConnection();
    // True for the hosts MakeConnection accepts.
    virtual bool ValidHost(const wxString& host);
    // Ends a MakeConnection waiting on another thread at once (it fails) and makes every later
    // one fail, so that the end of the object need not wait for a server that does not answer.
    void AbortConnects();
    // Why the service refused the last MakeConnection, in its own words (it tells a peer it
    // refuses for its account); empty when it did not say or did not refuse.
    wxString GetLastRefusal() const;

private:
    static bool CheckServerOwner(int fd, int port, int64_t deadline);
    // Waits until `fd` is ready for `events`; false at the deadline or once aborted.
    bool WaitReady(int fd, short events, int64_t deadline);

    std::atomic<bool> m_aborted{false};
    // Readable once aborted, so that a wait ends at once.
    int m_abortFd = -1;
    mutable std::mutex m_refusalLock;
    wxString m_refusal;
};
