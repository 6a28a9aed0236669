#include "connection/IpcTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include <wx/log.h>

#include "platform/Accounts.h"
#include "platform/Memory.h"
#include "platform/MonotonicClock.h"
#include "platform/SocketPeer.h"
#include "platform/SystemError.h"
#include "platform/TrustedWay.h"
#include "utilities/Logging.h"
#include "utilities/Utils.h"

namespace
{
std::atomic<int> f_connectTimeoutMs{10000};
std::atomic<int> f_replyTimeoutMs{10000};
// Bytes the server's I/O thread reads from one connection before it turns to the others.
constexpr size_t f_readShare = 1024 * 1024;
// The link whose reading thread this is (client side), so that a call made from one of its
// own callbacks does not wait for that very callback.
thread_local const pvIpcLink* f_readingLink = nullptr;
// Whether the calling thread's last call failed for want of its turn or of its answer in time.
thread_local bool f_lastCallTimedOut = false;

// The most the client's reading buffer keeps between frames.
constexpr size_t f_keptInputBytes = 256 * 1024;

// The client's reading buffer: the room of a large frame (a whole index, every few seconds) is
// a mapping of large pages of its own, made for the frame and gone after it.
template <typename T> struct pvReadingAllocator
{
    using value_type = T;
    pvReadingAllocator() = default;
    template <typename U> pvReadingAllocator(const pvReadingAllocator<U>&) {}
    T* allocate(size_t n)
    {
        const size_t bytes = n * sizeof(T);
        if (bytes <= f_keptInputBytes)
            return static_cast<T*>(::operator new(bytes));
        void* room = pvSysAllocLargeBuffer(bytes);
        if (!room)
            throw std::bad_alloc();
        return static_cast<T*>(room);
    }
    void deallocate(T* p, size_t n)
    {
        const size_t bytes = n * sizeof(T);
        if (bytes <= f_keptInputBytes)
            ::operator delete(p);
        else
            pvSysFreeLargeBuffer(p, bytes);
    }
    template <typename U> bool operator==(const pvReadingAllocator<U>&) const { return true; }
    template <typename U> bool operator!=(const pvReadingAllocator<U>&) const { return false; }
};
using pvReadingBuffer = std::vector<char, pvReadingAllocator<char>>;

struct pvIpcFrame
{
    uint8_t kind = 0;
    uint8_t format = 0;
    wxString text;
    std::vector<char> data;
};

bool f_IsKnownKind(uint8_t kind)
{
    return kind >= pvIPC_CONNECT && kind <= pvIPC_DISCONNECT;
}

void f_PutLE32(char* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32_t f_GetLE32(const char* at)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return value;
}

// The whole size of the frame whose header is at `at`, or 0 when the header cannot be one of
// this protocol.
size_t f_FrameSizeOf(const char* at)
{
    const auto kind = static_cast<uint8_t>(at[0]);
    const uint32_t textLength = f_GetLE32(at + 4);
    const uint32_t dataLength = f_GetLE32(at + 8);
    if (!f_IsKnownKind(kind) || at[2] != 0 || at[3] != 0 || textLength > PV_IPC_MAX_TEXT ||
        static_cast<uint64_t>(textLength) + dataLength > PV_IPC_MAX_FRAME - PV_IPC_FRAME_HEADER)
        return 0;
    return PV_IPC_FRAME_HEADER + textLength + dataLength;
}

// Reads one frame from the front of `buffer`: 1 with the frame and the bytes it used, 0 when
// more bytes are needed, -1 when the bytes cannot be a frame of this protocol. Without
// `copyData` the frame's data is left in the buffer, from `dataStart` to `used`.
template <typename Buffer>
int f_ParseFrame(const Buffer& buffer, pvIpcFrame& frame, size_t& used, bool copyData = true,
                 size_t* dataStart = nullptr)
{
    if (buffer.size() < PV_IPC_FRAME_HEADER)
        return 0;
    const char* at = buffer.data();
    const size_t total = f_FrameSizeOf(at);
    if (total == 0)
        return -1;
    if (buffer.size() < total)
        return 0;
    const uint32_t textLength = f_GetLE32(at + 4);
    if (!pvIsStrictUtf8(at + PV_IPC_FRAME_HEADER, textLength))
        return -1;
    frame.kind = static_cast<uint8_t>(at[0]);
    frame.format = static_cast<uint8_t>(at[1]);
    frame.text = wxString::FromUTF8(at + PV_IPC_FRAME_HEADER, textLength);
    if (copyData)
        frame.data.assign(at + PV_IPC_FRAME_HEADER + textLength, at + total);
    if (dataStart)
        *dataStart = PV_IPC_FRAME_HEADER + textLength;
    used = total;
    return 1;
}

// Writes all bytes within the time-out; works on blocking and non-blocking sockets alike.
bool f_WriteAll(int fd, const char* bytes, size_t count, int timeoutMs)
{
    const int64_t deadline = pvSysMonotonicMs() + timeoutMs;
    while (count > 0)
    {
        const ssize_t sent = send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
        {
            bytes += sent;
            count -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        const int64_t left = deadline - pvSysMonotonicMs();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

// A whole frame; without `data`, only its header and text, for `size` bytes of data that the
// sender writes after them.
std::vector<char> f_BuildFrame(uint8_t kind, wxIPCFormat format, const wxString& text,
                               const void* data, size_t size)
{
    const wxCharBuffer utf8 = text.utf8_str();
    std::vector<char> frame(PV_IPC_FRAME_HEADER + utf8.length() + (data ? size : 0));
    frame[0] = static_cast<char>(kind);
    frame[1] = static_cast<char>(format);
    f_PutLE32(&frame[4], static_cast<uint32_t>(utf8.length()));
    f_PutLE32(&frame[8], static_cast<uint32_t>(size));
    std::memcpy(&frame[PV_IPC_FRAME_HEADER], utf8.data(), utf8.length());
    if (data && size > 0)
        std::memcpy(&frame[PV_IPC_FRAME_HEADER + utf8.length()], data, size);
    return frame;
}

// A frame waiting to be written: its own bytes, then the data a sender shares rather than
// copies.
struct pvOutboundFrame
{
    std::vector<char> head;
    std::shared_ptr<const char[]> shared;
    size_t sharedSize = 0;

    size_t Size() const { return head.size() + sharedSize; }

    // The bytes from `offset` on that lie in one piece, and how many they are.
    const char* Piece(size_t offset, size_t& count) const
    {
        if (offset < head.size())
        {
            count = head.size() - offset;
            return head.data() + offset;
        }
        count = Size() - offset;
        return shared.get() + (offset - head.size());
    }
};

bool f_FrameFits(const wxString& text, size_t size)
{
    return text.utf8_str().length() <= PV_IPC_MAX_TEXT &&
           size <= PV_IPC_MAX_FRAME - PV_IPC_FRAME_HEADER - text.utf8_str().length();
}

// Wakes the server's I/O thread from its poll; -1 once the server has stopped.
void f_Wake(int wakeFd)
{
    const uint64_t one = 1;
    if (wakeFd >= 0)
    {
        [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof(one));
    }
}

// Closes a socket the server refuses or ends unheard with a reset rather than an orderly
// close: no closed connection is kept on the port for a minute afterwards, so that a flood of
// refused connections leaves the kernel's socket table as short as it was (where accounts are
// looked up in /proc/net/tcp, every lookup reads that whole table). What was sent before,
// the reason for a refusal, still reaches the peer first.
void f_CloseAbortively(int fd)
{
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
}

void f_SetNonBlocking(int fd, bool on)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}
} // namespace

struct pvIpcLink;

// What each account's connections hold of frames read but not yet handled (or being read). A
// connection reads the body of a frame only once its whole size is reserved here, within its
// account's share.
struct pvIpcInbound
{
    std::mutex lock;
    std::map<uid_t, size_t> accountBytes;
    bool waiting = false; // the I/O thread waits for room: wake it when some is freed
    int wakeFd = -1;

    // Gives back the room of one frame of `link`.
    void Release(pvIpcLink& link, size_t size);
};

// The socket of one connection and what both ends need around it.
struct pvIpcLink
{
    explicit pvIpcLink(int socketFd, bool isClient) : fd(socketFd), client(isClient) {}
    ~pvIpcLink()
    {
        if (reader.joinable())
            reader.detach(); // only reached when the reader thread itself drops the link
        close(fd);
    }

    // The client writes on the calling thread; the server queues the frame for its I/O
    // thread, so that a peer that reads nothing never holds up the main loop.
    bool Send(uint8_t kind, wxIPCFormat format, const wxString& text, const void* data, size_t size)
    {
        return Send(pvOutboundFrame{f_BuildFrame(kind, format, text, data, size), nullptr, 0});
    }

    // The same with data the caller shares: it is written from where it is, not copied.
    bool Send(uint8_t kind, wxIPCFormat format, const wxString& text,
              std::shared_ptr<const char[]> data, size_t size)
    {
        return Send(pvOutboundFrame{f_BuildFrame(kind, format, text, nullptr, size),
                                    std::move(data), size});
    }

    bool Send(pvOutboundFrame frame)
    {
        std::unique_lock<std::mutex> lock(writeLock);
        if (IsClosed())
            return false;
        if (!client)
        {
            if (outboundBytes + frame.Size() > PV_IPC_MAX_OUTBOUND)
            {
                overflowed = true;
                lock.unlock();
                Drop();
                return false;
            }
            if (outbound.empty())
                outboundSinceMs = pvSysMonotonicMs();
            outboundBytes += frame.Size();
            ownedBytes += frame.head.size();
            outbound.push_back(std::move(frame));
            f_Wake(wakeFd);
            return true;
        }
        const int64_t deadline = pvSysMonotonicMs() + f_replyTimeoutMs.load();
        for (size_t offset = 0, count = 0; offset < frame.Size(); offset += count)
        {
            const char* piece = frame.Piece(offset, count);
            if (!f_WriteAll(fd, piece, count, static_cast<int>(deadline - pvSysMonotonicMs())))
            {
                lock.unlock();
                Drop();
                return false;
            }
        }
        return true;
    }

    // Server side: no more frames in either direction; what is queued is still written (a
    // reply, the refusal of a topic, the disconnect) before the I/O thread closes the socket.
    void Finish()
    {
        std::lock_guard<std::mutex> lock(writeLock);
        {
            std::lock_guard<std::mutex> state(stateLock);
            closed = true;
        }
        flushThenClose = true;
        f_Wake(wakeFd);
    }

    // Ends the connection at the socket; the reading side then sees it closed. Not to be
    // called with writeLock held.
    void Drop()
    {
        {
            std::lock_guard<std::mutex> lock(stateLock);
            closed = true;
        }
        answered.notify_all();
        shutdown(fd, SHUT_RDWR);
        if (!client)
        {
            std::lock_guard<std::mutex> lock(writeLock);
            f_Wake(wakeFd);
        }
    }

    bool IsClosed()
    {
        std::lock_guard<std::mutex> lock(stateLock);
        return closed;
    }

    pvTCPConnection* TakeConnection()
    {
        std::lock_guard<std::mutex> lock(stateLock);
        pvTCPConnection* connection = owner;
        owner = nullptr;
        return connection;
    }

    pvTCPConnection* Connection()
    {
        std::lock_guard<std::mutex> lock(stateLock);
        return owner;
    }

    const int fd;
    const bool client;
    std::mutex writeLock;
    std::mutex stateLock;
    std::condition_variable answered;
    bool closed = false;
    pvTCPConnection* owner = nullptr; // the connection object while it is attached

    // Client side: one call at a time waits for its answer. A call waits for its turn no
    // longer than it would wait for its answer.
    std::timed_mutex exchangeLock;
    // Held by the reading thread while it runs a callback of the connection, so that a
    // Disconnect from another thread returns only when no callback runs on the object any more.
    std::mutex callbackLock;
    bool waiting = false;
    bool haveAnswer = false;
    pvIpcFrame answer;
    std::map<std::thread::id, std::vector<char>> replies;
    std::thread reader;
    // Client side, under stateLock: why the server ended the connection, as it said.
    wxString disconnectReason;

    // Server side, under writeLock: frames waiting for the I/O thread to write them.
    std::deque<pvOutboundFrame> outbound;
    size_t outboundOffset = 0;   // bytes of the first frame written already
    size_t outboundBytes = 0;    // bytes not written yet
    size_t ownedBytes = 0;       // of the frames queued, the bytes copied for them (not shared)
    int64_t outboundSinceMs = 0; // when the peer last took bytes, or the queue was started
    // What the peer had read from its socket when last looked at (see NoteProgress): a peer
    // that reads slowly moves it on although the socket does not yet take more, and is not a
    // peer that has stopped.
    uint64_t peerBytesRead = 0;
    bool peerHasRead = false;
    uint64_t bytesTaken = 0; // all the peer has taken
    bool flushThenClose = false;
    bool overflowed = false;
    int wakeFd = -1; // the server's I/O thread

    // Server side, I/O thread only: the frame being read.
    char header[PV_IPC_FRAME_HEADER] = {};
    size_t headerHave = 0;
    size_t frameSize = 0; // whole size, once its room is reserved
    size_t bodyHave = 0;
    uint32_t textLength = 0;
    std::vector<char> textBytes;
    pvIpcFrame building;
    bool sawConnect = false;
    int64_t openedMs = 0;
    int64_t lastInputMs = 0;
    int64_t frameBeganMs = 0; // the frame being read: its first byte, or its room reserved
    // The account that made the peer's socket, and whether it counts among the connections of
    // root and the server's own account rather than the operators'.
    uid_t peerUid = 0;
    bool ownPool = false;

    // Server side, under pvIpcInbound::lock: frames reserved, read or waiting to be handled.
    size_t unhandledFrames = 0;
    size_t unhandledBytes = 0;

    // Server side, main thread only: the topic has been accepted.
    bool accepted = false;

    // Server side, I/O thread only: ready to read the next frame's header.
    void ForgetFrameInProgress()
    {
        frameSize = 0;
        headerHave = 0;
        textBytes = std::vector<char>();
        building = pvIpcFrame();
    }
};

void pvIpcInbound::Release(pvIpcLink& link, size_t size)
{
    std::lock_guard<std::mutex> hold(lock);
    const auto account = accountBytes.find(link.peerUid);
    if (account != accountBytes.end() && (account->second -= size) == 0)
        accountBytes.erase(account);
    link.unhandledBytes -= size;
    --link.unhandledFrames;
    if (waiting)
    {
        waiting = false;
        f_Wake(wakeFd);
    }
}

namespace
{
// The client's reading thread: advises go to OnAdvise, answers to the waiting call; at the
// end the connection's OnDisconnect runs unless it was the one that disconnected.
void f_ClientReader(std::shared_ptr<pvIpcLink> link, std::vector<char> first)
{
    pvReadingBuffer input(first.begin(), first.end());
    first = std::vector<char>();
    f_readingLink = link.get();
    char chunk[65536];
    bool ok = true;
    while (ok)
    {
        pvIpcFrame frame;
        size_t used = 0;
        size_t dataStart = 0;
        int parsed;
        // An advise's data is read where it came rather than copied out first: an index of
        // many rows would otherwise be held twice.
        while ((parsed = f_ParseFrame(input, frame, used, false, &dataStart)) == 1)
        {
            const auto start = input.begin() + static_cast<std::ptrdiff_t>(dataStart);
            const auto end = input.begin() + static_cast<std::ptrdiff_t>(used);
            if (frame.kind == pvIPC_ADVISE)
            {
                {
                    std::lock_guard<std::mutex> callback(link->callbackLock);
                    if (pvTCPConnection* connection = link->Connection())
                        connection->OnAdvise(connection->GetTopic(), frame.text,
                                             input.data() + dataStart, used - dataStart,
                                             static_cast<wxIPCFormat>(frame.format));
                }
                input.erase(input.begin(), end);
                continue;
            }
            frame.data.assign(start, end);
            input.erase(input.begin(), end);
            if (frame.kind == pvIPC_DISCONNECT)
            {
                if (!frame.text.empty())
                {
                    std::lock_guard<std::mutex> lock(link->stateLock);
                    link->disconnectReason = frame.text;
                }
                ok = false;
                break;
            }
            std::lock_guard<std::mutex> lock(link->stateLock);
            if (link->waiting && !link->haveAnswer)
            {
                link->answer = std::move(frame);
                link->haveAnswer = true;
                link->answered.notify_all();
            }
        }
        if (parsed < 0 || !ok)
            break;
        // The room a large frame took (a whole index) is not kept for the next one: the index
        // comes every few seconds, and the room would stay the client's all the while. A frame
        // under way gets its whole room at once when its size is known, rather than by doubling
        // (each a copy, and room touched for nothing).
        if (input.capacity() > f_keptInputBytes && input.size() <= f_keptInputBytes)
            input.shrink_to_fit();
        if (input.size() >= PV_IPC_FRAME_HEADER)
        {
            const size_t total = f_FrameSizeOf(input.data());
            if (total > input.capacity())
                input.reserve(total);
        }
        const ssize_t n = recv(link->fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        input.insert(input.end(), chunk, chunk + n);
    }
    link->Drop();
    std::lock_guard<std::mutex> callback(link->callbackLock);
    if (pvTCPConnection* connection = link->TakeConnection())
        connection->OnDisconnect();
}
} // namespace

// ---------------------------------------------------------------------------------------
// pvTCPConnection

pvTCPConnection::pvTCPConnection() = default;

pvTCPConnection::~pvTCPConnection()
{
    std::shared_ptr<pvIpcLink> link = m_link;
    if (!link)
        return;
    Disconnect();
    if (link->client && link->reader.joinable())
    {
        if (link->reader.get_id() == std::this_thread::get_id())
            link->reader.detach(); // deleted from its own callback
        else
            link->reader.join();
    }
    m_link.reset();
}

void pvTCPConnection::SetTimeoutsForTesting(int connectMilliseconds, int replyMilliseconds)
{
    f_connectTimeoutMs = connectMilliseconds;
    f_replyTimeoutMs = replyMilliseconds;
}

int pvTCPConnection::GetConnectTimeout()
{
    return f_connectTimeoutMs.load();
}

int pvTCPConnection::GetReplyTimeout()
{
    return f_replyTimeoutMs.load();
}

bool pvTCPConnection::LastCallTimedOut()
{
    return f_lastCallTimedOut;
}

bool pvTCPConnection::IsConnected() const
{
    return m_link && !m_link->IsClosed();
}

bool pvTCPConnection::Disconnect()
{
    const std::shared_ptr<pvIpcLink> link = m_link;
    if (!link)
        return false;
    link->TakeConnection(); // no callback for a disconnect asked for here
    const bool wasConnected = !link->IsClosed();
    if (wasConnected)
        link->Send(pvIPC_DISCONNECT, wxIPC_INVALID, wxString(), nullptr, 0);
    if (link->client)
        link->Drop();
    else
        link->Finish(); // the queue, the disconnect last, is written first
    // An advise callback that the reading thread began before this must end before the
    // caller may delete the object.
    if (link->client && f_readingLink != link.get())
    {
        std::lock_guard<std::mutex> wait(link->callbackLock);
    }
    return wasConnected;
}

bool pvTCPConnection::Exchange(uint8_t kind, const wxString& item, const void* data, size_t size,
                               wxIPCFormat format, uint8_t& answer, const void** reply,
                               size_t* replySize, int replyTimeoutMs)
{
    if (replyTimeoutMs <= 0)
        replyTimeoutMs = f_replyTimeoutMs.load();
    f_lastCallTimedOut = false;
    std::shared_ptr<pvIpcLink> link = m_link;
    if (!link || !link->client || !f_FrameFits(item, size))
        return false;
    // A call that others keep waiting fails without its turn; the connection stays.
    std::unique_lock<std::timed_mutex> exchange(link->exchangeLock, std::defer_lock);
    if (!exchange.try_lock_for(std::chrono::milliseconds(replyTimeoutMs)))
    {
        f_lastCallTimedOut = true;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(link->stateLock);
        if (link->closed)
            return false;
        link->waiting = true;
        link->haveAnswer = false;
    }
    if (!link->Send(kind, format, item, data, size))
    {
        std::lock_guard<std::mutex> lock(link->stateLock);
        link->waiting = false;
        return false;
    }
    std::unique_lock<std::mutex> lock(link->stateLock);
    const bool got = link->answered.wait_for(lock, std::chrono::milliseconds(replyTimeoutMs),
                                             [&] { return link->haveAnswer || link->closed; });
    link->waiting = false;
    if (!got || !link->haveAnswer)
    {
        lock.unlock();
        // A late answer would put the stream out of step: the connection ends here.
        if (!got)
        {
            f_lastCallTimedOut = true;
            link->Drop();
        }
        return false;
    }
    answer = link->answer.kind;
    if (reply)
    {
        std::vector<char>& buffer = link->replies[std::this_thread::get_id()];
        buffer.assign(link->answer.data.begin(), link->answer.data.end());
        buffer.push_back('\0'); // text replies can be read as C strings
        *reply = buffer.data();
        if (replySize)
            *replySize = link->answer.data.size();
    }
    return true;
}

const void* pvTCPConnection::Request(const wxString& item, size_t* size, wxIPCFormat format)
{
    return Request(item, size, format, 0);
}

const void* pvTCPConnection::Request(const wxString& item, size_t* size, wxIPCFormat format,
                                     int replyTimeoutMs)
{
    if (size)
        *size = 0;
    uint8_t answer = 0;
    const void* reply = nullptr;
    size_t replySize = 0;
    if (!Exchange(pvIPC_REQUEST, item, nullptr, 0, format, answer, &reply, &replySize,
                  replyTimeoutMs) ||
        answer != pvIPC_REPLY)
        return nullptr;
    if (size)
        *size = replySize;
    return reply;
}

bool pvTCPConnection::StartAdvise(const wxString& item)
{
    uint8_t answer = 0;
    return Exchange(pvIPC_START_ADVISE, item, nullptr, 0, wxIPC_INVALID, answer, nullptr,
                    nullptr) &&
           answer == pvIPC_ACK;
}

bool pvTCPConnection::StopAdvise(const wxString& item)
{
    uint8_t answer = 0;
    return Exchange(pvIPC_STOP_ADVISE, item, nullptr, 0, wxIPC_INVALID, answer, nullptr, nullptr) &&
           answer == pvIPC_ACK;
}

bool pvTCPConnection::DoExecute(const void* data, size_t size, wxIPCFormat format)
{
    uint8_t answer = 0;
    return Exchange(pvIPC_EXECUTE, wxString(), data, size, format, answer, nullptr, nullptr) &&
           answer == pvIPC_ACK;
}

bool pvTCPConnection::DoPoke(const wxString& item, const void* data, size_t size,
                             wxIPCFormat format)
{
    uint8_t answer = 0;
    return Exchange(pvIPC_POKE, item, data, size, format, answer, nullptr, nullptr) &&
           answer == pvIPC_ACK;
}

wxString pvTCPConnection::GetDisconnectReason() const
{
    const std::shared_ptr<pvIpcLink> link = m_link;
    if (!link || !link->client)
        return wxString();
    std::lock_guard<std::mutex> lock(link->stateLock);
    // The service's own word (its end was checked at the connect), cut short as any text from
    // a peer before it is kept or shown.
    return pvEscapeControlCharacters(link->disconnectReason.Left(PV_IPC_MAX_REASON));
}

size_t pvTCPConnection::GetQueuedBytes() const
{
    const std::shared_ptr<pvIpcLink> link = m_link;
    if (!link || link->client)
        return 0;
    std::lock_guard<std::mutex> lock(link->writeLock);
    return link->outboundBytes;
}

bool pvTCPConnection::DoAdvise(const wxString& item, const void* data, size_t size,
                               wxIPCFormat format)
{
    if (!m_link || m_link->client || !f_FrameFits(item, size))
        return false;
    return m_link->Send(pvIPC_ADVISE, format, item, data, size);
}

bool pvTCPConnection::DoAdviseShared(const wxString& item, std::shared_ptr<const char[]> data,
                                     size_t size, wxIPCFormat format)
{
    if (!m_link || m_link->client || !f_FrameFits(item, size) || (size > 0 && !data))
        return false;
    return m_link->Send(pvIPC_ADVISE, format, item, std::move(data), size);
}

bool pvTCPConnection::OnExec(const wxString&, const wxString&)
{
    return false;
}

bool pvTCPConnection::OnExecute(const wxString& topic, const void* data, size_t size,
                                wxIPCFormat format)
{
    if (format == wxIPC_TEXT || format == wxIPC_UTF8TEXT)
        return OnExec(topic, wxString::FromUTF8(static_cast<const char*>(data), size));
    return false;
}

const void* pvTCPConnection::OnRequest(const wxString&, const wxString&, size_t*, wxIPCFormat)
{
    return nullptr;
}

bool pvTCPConnection::OnPoke(const wxString&, const wxString&, const void*, size_t, wxIPCFormat)
{
    return false;
}

bool pvTCPConnection::OnStartAdvise(const wxString&, const wxString&)
{
    return false;
}

bool pvTCPConnection::OnStopAdvise(const wxString&, const wxString&)
{
    return false;
}

bool pvTCPConnection::OnAdvise(const wxString&, const wxString&, const void*, size_t, wxIPCFormat)
{
    return false;
}

bool pvTCPConnection::OnDisconnect()
{
    delete this;
    return true;
}

// ---------------------------------------------------------------------------------------
// pvTCPServer

namespace
{
// One frame read from a client and queued to the main loop. Its room in the inbound budget is
// given back when it has been handled, or discarded unhandled.
struct pvIpcReceived
{
    pvIpcReceived(std::shared_ptr<pvIpcInbound> budget, std::shared_ptr<pvIpcLink> from,
                  size_t bytes)
        : inbound(std::move(budget)), link(std::move(from)), size(bytes)
    {
    }
    ~pvIpcReceived() { inbound->Release(*link, size); }
    pvIpcReceived(const pvIpcReceived&) = delete;
    pvIpcReceived& operator=(const pvIpcReceived&) = delete;

    std::shared_ptr<pvIpcInbound> inbound;
    std::shared_ptr<pvIpcLink> link;
    size_t size;
    pvIpcFrame frame;
};
} // namespace

namespace
{
// A peer refused before its first byte was read, waiting to be told why.
struct pvRefusedPeer
{
    int fd;
    std::vector<char> answer;
    int64_t untilMs;
};

// Refused peers waiting at one time to be told why.
constexpr size_t PV_IPC_MAX_REFUSED_WAITING = 16;
// How long the group database's verdict on an account is kept: a flood of one account's
// connections asks it once a second, and an account added to the group is served a second later.
constexpr int64_t PV_IPC_LISTED_VERDICT_MS = 1000;
// Verdicts kept at most (a process of root may make sockets of any number of accounts).
constexpr size_t PV_IPC_MAX_LISTED_VERDICTS = 256;
} // namespace

struct pvTCPServer::Impl
{
    explicit Impl(pvTCPServer& server) : m_server(server) {}

    ~Impl() { Stop(); }

    void Stop()
    {
        if (m_io.joinable())
        {
            m_stopping = true;
            f_Wake(m_wake);
            m_io.join();
        }
        StopTableReader();
        {
            std::lock_guard<std::mutex> lock(m_inbound->lock);
            m_inbound->wakeFd = -1;
        }
        std::vector<std::shared_ptr<pvIpcLink>> links;
        {
            std::lock_guard<std::mutex> lock(m_linksLock);
            links.swap(m_links);
        }
        for (auto& link : links)
        {
            {
                std::lock_guard<std::mutex> lock(link->writeLock);
                link->wakeFd = -1;
            }
            link->TakeConnection(); // the application owns and deletes its connections
            link->Drop();
            ReleaseFrameInProgress(link);
        }
        CloseRefusedPeers();
        for (const pvSysPeerQuery& query : m_tableAsked)
            f_CloseAbortively(query.fd);
        for (const pvSysPeerQuery& query : m_tableAnswered)
            f_CloseAbortively(query.fd);
        m_tableAsked.clear();
        m_tableAnswered.clear();
        m_tableOutstanding = 0;
        if (m_listen >= 0)
            close(m_listen);
        if (m_wake >= 0)
            close(m_wake);
        m_listen = m_wake = -1;
    }

    void Run()
    {
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<pvIpcLink>> polled;
        std::vector<bool> resumed;
        while (!m_stopping)
        {
            if (m_closeListen && m_listen >= 0)
            {
                close(m_listen);
                m_listen = -1;
                m_listenClosed = true;
            }
            fds.clear();
            polled.clear();
            fds.push_back({m_wake, POLLIN, 0});
            fds.push_back({TableQueueFull() ? -1 : m_listen, POLLIN, 0});
            int64_t nextDeadline = -1;
            {
                std::lock_guard<std::mutex> lock(m_linksLock);
                polled = m_links;
            }
            resumed.assign(polled.size(), false);
            bool anyResumed = false;
            const int64_t now = pvSysMonotonicMs();
            for (size_t i = 0; i < polled.size(); ++i)
            {
                std::shared_ptr<pvIpcLink>& link = polled[i];
                short events = 0;
                if (!link->IsClosed())
                {
                    // A link held back for want of room reads on once there is some.
                    if (link->headerHave == PV_IPC_FRAME_HEADER && link->frameSize == 0 &&
                        StartFrameBody(link))
                        resumed[i] = anyResumed = true;
                    if (link->headerHave < PV_IPC_FRAME_HEADER || link->frameSize > 0)
                        events |= POLLIN;
                }
                if (HasOutbound(link))
                    events |= POLLOUT;
                fds.push_back({link->fd, events, 0});
                const int64_t deadline = DeadlineOf(link);
                if (deadline >= 0 && (nextDeadline < 0 || deadline < nextDeadline))
                    nextDeadline = deadline;
            }
            const size_t refusedAt = fds.size();
            for (const pvRefusedPeer& peer : m_refusedPeers)
            {
                fds.push_back({peer.fd, POLLIN, 0});
                if (nextDeadline < 0 || peer.untilMs < nextDeadline)
                    nextDeadline = peer.untilMs;
            }
            const size_t refusedCount = m_refusedPeers.size();
            if (!polled.empty() && (nextDeadline < 0 || m_nextMembershipCheckMs < nextDeadline))
                nextDeadline = std::max(m_nextMembershipCheckMs, now);
            const int64_t summaryDue = NextRefusalSummaryMs();
            if (summaryDue >= 0 && (nextDeadline < 0 || summaryDue < nextDeadline))
                nextDeadline = summaryDue;
            int timeout = -1;
            if (anyResumed)
                timeout = 0;
            else if (nextDeadline >= 0)
                timeout = static_cast<int>(std::max<int64_t>(0, nextDeadline - now) + 1);
            if (poll(fds.data(), fds.size(), timeout) < 0)
            {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (m_stopping)
                break;
            if (fds[0].revents & POLLIN)
            {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t n = read(m_wake, &count, sizeof(count));
            }
            PostRefusalSummaries(pvSysMonotonicMs());
            CheckMembership(pvSysMonotonicMs());
            {
                // Those polled: the ones accepted below come after them.
                const int64_t at = pvSysMonotonicMs();
                size_t kept = 0;
                for (size_t j = 0; j < m_refusedPeers.size(); ++j)
                {
                    const pvRefusedPeer& peer = m_refusedPeers[j];
                    const bool polledNow = j < refusedCount;
                    if (polledNow && (fds[refusedAt + j].revents & (POLLIN | POLLHUP | POLLERR)))
                        AnswerRefusedPeer(peer);
                    else if (at >= peer.untilMs)
                        f_CloseAbortively(peer.fd);
                    else
                    {
                        if (kept != j)
                            m_refusedPeers[kept] = std::move(m_refusedPeers[j]);
                        ++kept;
                    }
                }
                m_refusedPeers.resize(kept);
            }
            AcceptFromTable();
            if (fds[1].revents & POLLIN)
                AcceptWaiting();
            for (size_t i = 0; i < polled.size(); ++i)
            {
                std::shared_ptr<pvIpcLink>& link = polled[i];
                const short revents = fds[i + 2].revents;
                // A link ended meanwhile (its account left the group) is read no more.
                const bool reading = (fds[i + 2].events & POLLIN) != 0 && !link->IsClosed();
                bool keep = true;
                if (revents & POLLOUT)
                    keep = Flush(link);
                if (keep && reading && ((revents & (POLLIN | POLLHUP | POLLERR)) || resumed[i]))
                    keep = ReadFrom(link);
                else if (keep && (revents & (POLLHUP | POLLERR)))
                    keep = false; // gone while it is not read
                else if (keep && resumed[i])
                    keep = ReadFrom(link);
                if (keep)
                    keep = CheckState(link);
                if (!keep)
                    Close(link);
            }
        }
    }

    // -1, or when the link must be looked at again even if nothing happens on its socket.
    int64_t DeadlineOf(const std::shared_ptr<pvIpcLink>& link)
    {
        int64_t deadline = -1;
        auto consider = [&deadline](int64_t at)
        {
            if (deadline < 0 || at < deadline)
                deadline = at;
        };
        if (!link->IsClosed())
        {
            if (!link->sawConnect)
                consider(link->openedMs + HandshakeLimitMs());
            if (MidFrame(link))
                consider(link->frameBeganMs + HandshakeLimitMs());
        }
        {
            std::lock_guard<std::mutex> lock(link->writeLock);
            if (!link->outbound.empty())
                consider(link->outboundSinceMs + f_replyTimeoutMs.load());
        }
        return deadline;
    }

    // The peer has begun a frame and owes us the rest (not when we hold back its reading).
    static bool MidFrame(const std::shared_ptr<pvIpcLink>& link)
    {
        return link->headerHave > 0 &&
               (link->headerHave < PV_IPC_FRAME_HEADER || link->frameSize > 0);
    }

    bool HasOutbound(const std::shared_ptr<pvIpcLink>& link)
    {
        std::lock_guard<std::mutex> lock(link->writeLock);
        return !link->outbound.empty();
    }

    // The time limits and the closing of a link; false when it must go now.
    bool CheckState(const std::shared_ptr<pvIpcLink>& link)
    {
        const int64_t now = pvSysMonotonicMs();
        if (!link->IsClosed() && !link->sawConnect && now >= link->openedMs + HandshakeLimitMs())
        {
            // Such sockets come in numbers: said once a burst, then counted.
            Refused(pvCLOSED_NO_TOPIC,
                    [this, &link]
                    {
                        return wxString::Format("IPC connection of %s closed: the peer sent no "
                                                "topic within %lld ms of connecting.",
                                                AccountText(link->peerUid),
                                                static_cast<long long>(HandshakeLimitMs()));
                    });
            // Such sockets come in floods: none is kept on the port once closed.
            const linger reset{1, 0};
            setsockopt(link->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            return false;
        }
        if (!link->IsClosed() && MidFrame(link) && now >= link->frameBeganMs + HandshakeLimitMs())
        {
            // However slowly it trickles, a message begun is whole within the time a topic
            // has: one held open would keep its room from the account's other requests.
            Refused(pvCLOSED_PARTIAL,
                    [this, &link]
                    {
                        return wxString::Format("IPC connection of %s closed: it held a message "
                                                "begun and unfinished for %lld ms.",
                                                AccountText(link->peerUid),
                                                static_cast<long long>(HandshakeLimitMs()));
                    });
            ReleaseFrameInProgress(link);
            TellAndFinish(link, wxString::Format("the service ended the connection: a message "
                                                 "was begun and not finished within %lld ms",
                                                 static_cast<long long>(HandshakeLimitMs())));
        }
        std::lock_guard<std::mutex> lock(link->writeLock);
        if (link->overflowed)
        {
            PostWarning(wxString::Format("IPC connection of %s dropped: the peer does not read "
                                         "its replies (more than %zu bytes waiting).",
                                         AccountText(link->peerUid), PV_IPC_MAX_OUTBOUND));
            return false;
        }
        if (!link->outbound.empty() && now >= link->outboundSinceMs + f_replyTimeoutMs.load())
        {
            // Only a peer that takes nothing at all is dropped: the socket's own queue, or the
            // bytes waiting at the peer, tell one that reads slowly.
            NoteProgress(link);
            if (now >= link->outboundSinceMs + f_replyTimeoutMs.load())
            {
                PostWarning(wxString::Format(
                    "IPC connection of %s dropped: the peer stopped reading; it took none of "
                    "the %zu bytes waiting for it for %d ms (it had taken %llu bytes).",
                    AccountText(link->peerUid), link->outboundBytes, f_replyTimeoutMs.load(),
                    static_cast<unsigned long long>(link->bytesTaken)));
                return false;
            }
        }
        if (link->IsClosed() && !(link->flushThenClose && !link->outbound.empty()))
            return false;
        return true;
    }

    // Writes what the socket takes of the link's queue; false when the socket failed.
    bool Flush(const std::shared_ptr<pvIpcLink>& link)
    {
        std::lock_guard<std::mutex> lock(link->writeLock);
        while (!link->outbound.empty())
        {
            const pvOutboundFrame& front = link->outbound.front();
            size_t count = 0;
            const char* piece = front.Piece(link->outboundOffset, count);
            const ssize_t sent = send(link->fd, piece, count, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0)
            {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return false;
                // The socket is full: what the peer has still to read is where its reading
                // shows from now on.
                NoteProgress(link);
                return true;
            }
            link->outboundOffset += static_cast<size_t>(sent);
            link->outboundBytes -= static_cast<size_t>(sent);
            link->bytesTaken += static_cast<uint64_t>(sent);
            link->outboundSinceMs = pvSysMonotonicMs();
            if (link->outboundOffset == front.Size())
            {
                link->ownedBytes -= front.head.size();
                link->outbound.pop_front();
                link->outboundOffset = 0;
            }
        }
        return true;
    }

    // Under the link's writeLock: what the peer has read from its socket. More than when last
    // looked at means it reads, however slowly, even while the kernel moves nothing more to it
    // (it waits until the peer has read half its queue). Where that cannot be told, only the
    // bytes the socket takes count.
    static void NoteProgress(const std::shared_ptr<pvIpcLink>& link)
    {
        uint64_t bytesRead = 0;
        if (!pvSysGetLoopbackPeerBytesRead(link->fd, bytesRead))
            return;
        if (link->peerHasRead && bytesRead > link->peerBytesRead)
            link->outboundSinceMs = pvSysMonotonicMs();
        link->peerBytesRead = bytesRead;
        link->peerHasRead = true;
    }

    // Reserves room for the frame whose header is in; false while there is none (the link is
    // then not read until a handled frame frees some).
    bool StartFrameBody(const std::shared_ptr<pvIpcLink>& link)
    {
        const size_t size = f_FrameSizeOf(link->header);
        // An account whose clients leave their replies untaken past its share is not read on
        // where replies wait: those requests would only add to them. Its clients that have
        // taken all theirs are still served.
        if (OwnedOutbound(link) > 0 && AccountOutbound(link->peerUid) > PV_IPC_ACCOUNT_OUTBOUND)
            return false;
        {
            std::lock_guard<std::mutex> lock(m_inbound->lock);
            size_t& account = m_inbound->accountBytes[link->peerUid];
            const bool fitsAccount = account == 0 || account + size <= PV_IPC_ACCOUNT_INBOUND;
            const bool fitsLink = link->unhandledFrames < PV_IPC_MAX_UNHANDLED_FRAMES;
            if (!fitsAccount || !fitsLink)
            {
                if (account == 0)
                    m_inbound->accountBytes.erase(link->peerUid);
                m_inbound->waiting = true;
                return false;
            }
            account += size;
            link->unhandledBytes += size;
            ++link->unhandledFrames;
        }
        link->frameSize = size;
        link->bodyHave = 0;
        link->textLength = f_GetLE32(link->header + 4);
        link->textBytes.assign(link->textLength, '\0');
        link->building = pvIpcFrame();
        link->building.kind = static_cast<uint8_t>(link->header[0]);
        link->building.format = static_cast<uint8_t>(link->header[1]);
        link->building.data.assign(size - PV_IPC_FRAME_HEADER - link->textLength, '\0');
        link->lastInputMs = link->frameBeganMs = pvSysMonotonicMs();
        return true;
    }

    static size_t OwnedOutbound(const std::shared_ptr<pvIpcLink>& link)
    {
        std::lock_guard<std::mutex> write(link->writeLock);
        return link->ownedBytes;
    }

    // The reply bytes copied for the account's clients and not yet taken by them.
    size_t AccountOutbound(uid_t uid)
    {
        size_t bytes = 0;
        std::lock_guard<std::mutex> lock(m_linksLock);
        for (const std::shared_ptr<pvIpcLink>& link : m_links)
        {
            if (link->peerUid != uid)
                continue;
            std::lock_guard<std::mutex> write(link->writeLock);
            bytes += link->ownedBytes;
        }
        return bytes;
    }

    void ReleaseFrameInProgress(const std::shared_ptr<pvIpcLink>& link)
    {
        if (link->frameSize == 0)
            return;
        m_inbound->Release(*link, link->frameSize);
        link->ForgetFrameInProgress();
    }

    // Reads what the peer has sent, a frame at a time and never more than the frame's reserved
    // room; false when the link must go (closed by the peer, a malformed frame, a disconnect).
    bool ReadFrom(const std::shared_ptr<pvIpcLink>& link)
    {
        size_t readNow = 0;
        while (readNow < f_readShare)
        {
            char* into = nullptr;
            size_t room = 0;
            if (link->headerHave < PV_IPC_FRAME_HEADER)
            {
                into = link->header + link->headerHave;
                room = PV_IPC_FRAME_HEADER - link->headerHave;
            }
            else if (link->frameSize == 0)
            {
                return true; // waiting for room
            }
            else if (link->bodyHave < link->textLength)
            {
                into = link->textBytes.data() + link->bodyHave;
                room = link->textLength - link->bodyHave;
            }
            else
            {
                const size_t at = link->bodyHave - link->textLength;
                into = link->building.data.data() + at;
                room = link->building.data.size() - at;
            }
            if (room > 0)
            {
                const ssize_t n = recv(link->fd, into, room, MSG_DONTWAIT);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return true;
                if (n <= 0)
                    return false;
                readNow += static_cast<size_t>(n);
                link->lastInputMs = pvSysMonotonicMs();
                if (link->headerHave < PV_IPC_FRAME_HEADER)
                {
                    if (link->headerHave == 0)
                        link->frameBeganMs = link->lastInputMs;
                    link->headerHave += static_cast<size_t>(n);
                    if (link->headerHave < PV_IPC_FRAME_HEADER)
                        continue;
                    const size_t claimed = f_FrameSizeOf(link->header);
                    if (claimed == 0)
                        return Malformed();
                    if (claimed > PV_IPC_MAX_REQUEST)
                    {
                        // Refused on its header: not a byte more of it is read or kept.
                        Refused(pvCLOSED_TOO_LONG,
                                [this, &link, claimed]
                                {
                                    return wxString::Format(
                                        "IPC connection of %s closed: it sent the header of a "
                                        "message of %zu bytes, longer than the longest request "
                                        "(%zu bytes).",
                                        AccountText(link->peerUid), claimed, PV_IPC_MAX_REQUEST);
                                });
                        TellAndFinish(link, wxString::Format(
                                                "the service ended the connection: a message of "
                                                "%zu bytes is longer than the longest request "
                                                "(%zu bytes)",
                                                claimed, PV_IPC_MAX_REQUEST));
                        return true;
                    }
                    // Before its topic is accepted a client may send nothing but it.
                    if ((static_cast<uint8_t>(link->header[0]) == pvIPC_CONNECT) ==
                        link->sawConnect)
                        return false;
                    if (!StartFrameBody(link))
                        return true;
                    if (link->frameSize > PV_IPC_FRAME_HEADER)
                        continue;
                }
                else
                {
                    link->bodyHave += static_cast<size_t>(n);
                    if (link->bodyHave < link->frameSize - PV_IPC_FRAME_HEADER)
                        continue;
                }
            }
            if (!FrameDone(link))
                return false;
        }
        return true;
    }

    // The frame of `link` is complete: it goes to the main loop with its reserved room.
    bool FrameDone(const std::shared_ptr<pvIpcLink>& link)
    {
        if (!pvIsStrictUtf8(link->textBytes.data(), link->textLength))
            return Malformed();
        auto received = std::make_shared<pvIpcReceived>(m_inbound, link, link->frameSize);
        received->frame = std::move(link->building);
        received->frame.text = wxString::FromUTF8(link->textBytes.data(), link->textLength);
        link->ForgetFrameInProgress(); // the room is the received frame's now
        if (received->frame.kind == pvIPC_DISCONNECT)
            return false;
        if (received->frame.kind == pvIPC_CONNECT)
            link->sawConnect = true;
        QueueTurn(std::move(received));
        return true;
    }

    // The frames read and waiting for the main loop, by account. The main loop takes one at a
    // time: root's and the server's own account's first, then the operators' one account after
    // the other, so that one account's queue holds up another's by one frame's work at most.
    void QueueTurn(std::shared_ptr<pvIpcReceived> received)
    {
        const bool own = received->link->ownPool;
        const uid_t uid = received->link->peerUid;
        std::lock_guard<std::mutex> lock(m_turnLock);
        (own ? m_ownTurns : m_operatorTurns)[uid].push_back(std::move(received));
        if (!m_turnPosted)
        {
            m_turnPosted = true;
            Post([this]() { ServeTurn(); });
        }
    }

    // On the main thread: handles the frame whose turn it is, and asks for the next turn after
    // the events that came meanwhile.
    void ServeTurn()
    {
        std::shared_ptr<pvIpcReceived> received;
        {
            std::lock_guard<std::mutex> lock(m_turnLock);
            std::map<uid_t, std::deque<std::shared_ptr<pvIpcReceived>>>* turns = &m_ownTurns;
            auto next = m_ownTurns.begin(); // root, uid 0, before the server's own account
            if (next == m_ownTurns.end())
            {
                turns = &m_operatorTurns;
                next = m_operatorTurns.upper_bound(m_lastOperator);
                if (next == m_operatorTurns.end())
                    next = m_operatorTurns.begin();
                if (next != m_operatorTurns.end())
                    m_lastOperator = next->first;
            }
            if (next != turns->end())
            {
                received = std::move(next->second.front());
                next->second.pop_front();
                if (next->second.empty())
                    turns->erase(next);
            }
            m_turnPosted = !m_ownTurns.empty() || !m_operatorTurns.empty();
            if (m_turnPosted)
                Post([this]() { ServeTurn(); });
        }
        if (received)
            HandleFrame(received->link, received->frame);
    }

    bool Malformed()
    {
        PostWarning("IPC connection dropped: the peer sent a malformed or oversized message.");
        return false;
    }

    void AcceptWaiting()
    {
        // A bounded number per round, so that a crowd of connections cannot starve the others.
        // Their accounts are asked together: where the kernel tells them only through its
        // whole socket table, they are handed to the table's thread (see ReadTable).
        std::vector<pvSysPeerQuery> queries;
        for (int i = 0; i < 2 * PV_IPC_MAX_CONNECTIONS && !TableQueueFull(); ++i)
        {
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                break;
            queries.emplace_back();
            queries.back().fd = fd;
        }
        if (queries.empty())
            return;
        pvSysGetLoopbackPeerUids(queries, false);
        std::vector<pvSysPeerQuery> forTable;
        for (pvSysPeerQuery& query : queries)
        {
            if (query.needsTable)
                forTable.push_back(std::move(query));
            else
                Accept(query);
        }
        if (forTable.empty())
            return;
        m_tableOutstanding += forTable.size();
        {
            std::lock_guard<std::mutex> lock(m_tableLock);
            for (pvSysPeerQuery& query : forTable)
                m_tableAsked.push_back(std::move(query));
        }
        if (!m_tableReader.joinable())
            m_tableReader = std::thread([this]() { ReadTable(); });
        m_tableWake.notify_one();
    }

    // Where only /proc/net/tcp tells accounts, the table is read on a thread of its own: each
    // read walks the kernel's whole socket hash (milliseconds on a large machine), and on this
    // thread it would hold up every connection's frames, root's included. The connections that
    // come during a read join it, and each is judged on this thread as soon as its row is read.
    // At most so many wait for their accounts at a time; the others wait in the listener's
    // queue.
    bool TableQueueFull() const { return m_tableOutstanding >= 2 * PV_IPC_MAX_CONNECTIONS; }

    void ReadTable()
    {
        std::unique_lock<std::mutex> lock(m_tableLock);
        while (true)
        {
            m_tableWake.wait(lock, [this] { return m_tableStopping || !m_tableAsked.empty(); });
            if (m_tableStopping)
                return;
            lock.unlock();
            pvSysAnswerFromTable(
                [this](std::vector<pvSysPeerQuery>& more)
                {
                    std::lock_guard<std::mutex> guard(m_tableLock);
                    if (m_tableStopping)
                        return false;
                    for (pvSysPeerQuery& query : m_tableAsked)
                        more.push_back(std::move(query));
                    m_tableAsked.clear();
                    return true;
                },
                [this](pvSysPeerQuery& query)
                {
                    {
                        std::lock_guard<std::mutex> guard(m_tableLock);
                        m_tableAnswered.push_back(std::move(query));
                    }
                    f_Wake(m_wake);
                });
            lock.lock();
        }
    }

    void StopTableReader()
    {
        if (!m_tableReader.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m_tableLock);
            m_tableStopping = true;
        }
        m_tableWake.notify_one();
        m_tableReader.join();
        m_tableStopping = false;
    }

    // The connections whose accounts the table has told since the last round.
    void AcceptFromTable()
    {
        std::vector<pvSysPeerQuery> answered;
        {
            std::lock_guard<std::mutex> lock(m_tableLock);
            answered.swap(m_tableAnswered);
        }
        m_tableOutstanding -= std::min(m_tableOutstanding, answered.size());
        for (const pvSysPeerQuery& query : answered)
            Accept(query);
    }

    // The time a connection has to send its topic.
    static int64_t HandshakeLimitMs()
    {
        return std::min<int64_t>(PV_IPC_HANDSHAKE_TIMEOUT_MS, f_connectTimeoutMs.load());
    }

    void Accept(const pvSysPeerQuery& query)
    {
        // The peer's account is checked before a single byte of it is read: the account that
        // made the socket, as the kernel keeps it with that socket, whichever process holds it
        // now (a setuid program it was handed to) or none (while it is in flight).
        const int fd = query.fd;
        const uid_t uid = query.uid;
        const wxString& why = query.why;
        if (!query.found)
        {
            f_CloseAbortively(fd);
            Refused(pvREFUSED_UNKNOWN_USER,
                    [&why] {
                        return wxString::Format(
                            "IPC connection refused: the peer's user is not known (%s).", why);
                    });
            return;
        }
        const bool ownPool = pvSysIsTrustedOwner(uid);
        if (!ownPool && !Verdict(uid).listed)
        {
            const wxString name = Verdict(uid).name;
            TellRefusal(fd, wxString::Format("user %s is neither root, the service's account nor "
                                             "listed in the group %s (the group held by a "
                                             "session alone, through sg, newgrp or setpriv, does "
                                             "not count): add it with usermod -aG %s %s and log "
                                             "in again",
                                             name, PALVANE_GROUP_NAME, PALVANE_GROUP_NAME, name));
            Refused(pvREFUSED_USER_NOT_ALLOWED,
                    [uid, name]
                    {
                        return wxString::Format(
                            "IPC connection refused: user %s (uid %lu) is neither root, the "
                            "service's account nor listed in the group %s.",
                            name, static_cast<unsigned long>(uid), PALVANE_GROUP_NAME);
                    });
            return;
        }
        // Root and the server's account have connections of their own; each operator holds at
        // most a share of the others'.
        int inPool = 0;
        int ofAccount = 0;
        {
            std::lock_guard<std::mutex> lock(m_linksLock);
            for (const std::shared_ptr<pvIpcLink>& link : m_links)
            {
                if (link->ownPool != ownPool)
                    continue;
                ++inPool;
                ofAccount += link->peerUid == uid ? 1 : 0;
            }
        }
        if (inPool >= PV_IPC_MAX_CONNECTIONS)
        {
            TellRefusal(fd, wxString::Format("the %d connections the service keeps for "
                                             "operators are all in use; try again once "
                                             "another client has closed",
                                             PV_IPC_MAX_CONNECTIONS));
            Refused(pvREFUSED_OVER_CAP,
                    [uid]
                    {
                        return wxString::Format("IPC connections refused: %d connections are "
                                                "open already (user %s, uid %lu, was refused).",
                                                PV_IPC_MAX_CONNECTIONS, pvSysGetAccountName(uid),
                                                static_cast<unsigned long>(uid));
                    });
            return;
        }
        if (!ownPool && ofAccount >= PV_IPC_MAX_CONNECTIONS_PER_ACCOUNT)
        {
            TellRefusal(fd, wxString::Format("user %s holds %d connections to the service "
                                             "already, its share; close one of its clients",
                                             Verdict(uid).name,
                                             PV_IPC_MAX_CONNECTIONS_PER_ACCOUNT));
            Refused(pvREFUSED_OVER_SHARE,
                    [uid]
                    {
                        return wxString::Format("IPC connections refused: user %s (uid %lu) "
                                                "holds %d connections already, its share.",
                                                pvSysGetAccountName(uid),
                                                static_cast<unsigned long>(uid),
                                                PV_IPC_MAX_CONNECTIONS_PER_ACCOUNT);
                    });
            return;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto link = std::make_shared<pvIpcLink>(fd, false);
        link->wakeFd = m_wake;
        link->openedMs = link->lastInputMs = pvSysMonotonicMs();
        link->peerUid = uid;
        link->ownPool = ownPool;
        std::lock_guard<std::mutex> lock(m_linksLock);
        m_links.push_back(std::move(link));
    }

    // Whether the group database lists `uid` in the group, and the account's name, as the
    // databases said within the last second: a flood of one account's connections asks them
    // once a second, whatever its rate.
    struct pvListedVerdict
    {
        bool listed = false;
        wxString name;
        int64_t untilMs = 0;
    };
    const pvListedVerdict& Verdict(uid_t uid)
    {
        const int64_t now = pvSysMonotonicMs();
        const auto found = m_listed.find(uid);
        if (found != m_listed.end() && now < found->second.untilMs)
            return found->second;
        if (found == m_listed.end() && m_listed.size() >= PV_IPC_MAX_LISTED_VERDICTS)
            m_listed.clear();
        pvListedVerdict& verdict = m_listed[uid];
        verdict.listed = pvSysIsLocalChannelUserAllowed(uid);
        verdict.name = pvSysGetAccountName(uid);
        verdict.untilMs = pvSysMonotonicMs() + PV_IPC_LISTED_VERDICT_MS;
        return verdict;
    }

    // A refused peer is told why in one short frame before its socket closes. The frame goes
    // once the peer has sent its first bytes: a client sends nothing before it has checked that
    // this end is the service's, which it can only while this socket stays open. Its bytes are
    // read and dropped unlooked at. Only a few wait, each for the connect time-out at most; any
    // beyond them are closed at once without a word.
    void TellRefusal(int fd, const wxString& reason)
    {
        if (m_refusedPeers.size() >= PV_IPC_MAX_REFUSED_WAITING)
        {
            f_CloseAbortively(fd);
            return;
        }
        m_refusedPeers.push_back(
            {fd, f_BuildFrame(pvIPC_CONNECT_REFUSED, wxIPC_INVALID, reason, nullptr, 0),
             pvSysMonotonicMs() + f_connectTimeoutMs.load()});
    }

    void AnswerRefusedPeer(const pvRefusedPeer& peer)
    {
        char scratch[4096];
        for (int i = 0; i < 16 && recv(peer.fd, scratch, sizeof(scratch), MSG_DONTWAIT) > 0; ++i)
        {
        }
        [[maybe_unused]] const ssize_t sent =
            send(peer.fd, peer.answer.data(), peer.answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        f_CloseAbortively(peer.fd);
    }

    void CloseRefusedPeers()
    {
        for (const pvRefusedPeer& peer : m_refusedPeers)
            f_CloseAbortively(peer.fd);
        m_refusedPeers.clear();
    }

    // "user NAME (uid N)" for the log (I/O thread only).
    wxString AccountText(uid_t uid)
    {
        return wxString::Format("user %s (uid %lu)", Verdict(uid).name,
                                static_cast<unsigned long>(uid));
    }

    // Tells the peer why the connection ends, after what is queued for it, and reads no more of
    // it; the link goes once that is written. Before its topic is answered a client waits for
    // that answer: it gets a refusal, afterwards a disconnect, each with the reason.
    void TellAndFinish(const std::shared_ptr<pvIpcLink>& link, const wxString& reason)
    {
        link->Send(link->sawConnect ? pvIPC_DISCONNECT : pvIPC_CONNECT_REFUSED, wxIPC_INVALID,
                   reason, nullptr, 0);
        link->Finish();
    }

    // The accounts of the operators' open connections, looked up again: the connections of
    // one the group no longer lists end, with the reason (I/O thread only).
    void CheckMembership(int64_t now)
    {
        if (now < m_nextMembershipCheckMs)
            return;
        m_nextMembershipCheckMs = now + PV_IPC_MEMBERSHIP_CHECK_MS;
        std::vector<std::shared_ptr<pvIpcLink>> links;
        {
            std::lock_guard<std::mutex> lock(m_linksLock);
            links = m_links;
        }
        std::map<uid_t, bool> listed;
        for (const std::shared_ptr<pvIpcLink>& link : links)
        {
            if (link->ownPool || link->IsClosed())
                continue;
            auto known = listed.find(link->peerUid);
            if (known == listed.end())
                known = listed.emplace(link->peerUid, Verdict(link->peerUid).listed).first;
            if (known->second)
                continue;
            const wxString name = Verdict(link->peerUid).name;
            if (m_ended.insert(link->peerUid).second)
                PostWarning(wxString::Format("IPC connections of user %s (uid %lu) closed: the "
                                             "account is no longer listed in the group %s.",
                                             name, static_cast<unsigned long>(link->peerUid),
                                             PALVANE_GROUP_NAME));
            ReleaseFrameInProgress(link);
            TellAndFinish(link, wxString::Format("user %s is no longer listed in the group %s; "
                                                 "the service ended its connection",
                                                 name, PALVANE_GROUP_NAME));
        }
        // An account listed again, then removed again, is said again.
        for (auto it = m_ended.begin(); it != m_ended.end();)
            it = listed.count(*it) ? std::next(it) : m_ended.erase(it);
    }

    // Queues `fn` to the main loop. QueueEvent is called without virtual dispatch: the I/O
    // thread may queue while the derived server's destructor runs, before Stop has joined it.
    template <typename T> void Post(const T& fn)
    {
        m_server.wxEvtHandler::QueueEvent(new wxAsyncMethodCallEventFunctor<T>(&m_server, fn));
    }

    void PostWarning(const wxString& text)
    {
        Post([text]() { wxLogWarning("%s", text); });
    }

    // Why a connection was refused before its first byte was read: an outside party can cause
    // each of them many times a second, so each is logged once a burst and then summarised.
    enum pvRefusal
    {
        pvREFUSED_OVER_CAP,
        pvREFUSED_OVER_SHARE,
        pvREFUSED_UNKNOWN_USER,
        pvREFUSED_USER_NOT_ALLOWED,
        pvCLOSED_NO_TOPIC,
        pvCLOSED_PARTIAL,
        pvCLOSED_TOO_LONG,
        pvREFUSAL_KINDS
    };

    static const char* RefusalSummaryLead(int kind)
    {
        switch (kind)
        {
        case pvREFUSED_OVER_CAP:
            return "IPC connections refused (too many connections open)";
        case pvREFUSED_OVER_SHARE:
            return "IPC connections refused (an account holds its share of connections)";
        case pvREFUSED_UNKNOWN_USER:
            return "IPC connection refused (the peer's user is not known)";
        case pvCLOSED_NO_TOPIC:
            return "IPC connections closed (no topic sent in time)";
        case pvCLOSED_PARTIAL:
            return "IPC connections closed (a message begun and not finished in time)";
        case pvCLOSED_TOO_LONG:
            return "IPC connections closed (a message longer than the longest request)";
        default:
            return "IPC connection refused (the peer's user is not allowed)";
        }
    }

    // The first refusal of a burst is logged with the text `line` makes; the later ones are
    // counted (I/O thread only).
    template <typename Line> void Refused(pvRefusal kind, const Line& line)
    {
        const int64_t now = pvSysMonotonicMs();
        PostRefusalSummaries(now);
        if (m_refusals[kind].Occurred(now))
            PostWarning(line());
    }

    // The summaries that are due at `now` (I/O thread only).
    void PostRefusalSummaries(int64_t now)
    {
        for (int kind = 0; kind < pvREFUSAL_KINDS; ++kind)
        {
            const uint64_t more = m_refusals[kind].TakeDue(now);
            if (more > 0)
                PostWarning(wxString::Format("%s: %llu more connections %s in the last minute.",
                                             RefusalSummaryLead(kind),
                                             static_cast<unsigned long long>(more),
                                             kind >= pvCLOSED_NO_TOPIC ? "closed" : "refused"));
        }
    }

    // The earliest time a refusal summary is due, or -1.
    int64_t NextRefusalSummaryMs() const
    {
        int64_t next = -1;
        for (const pvLogSummary& summary : m_refusals)
        {
            const int64_t due = summary.NextDueMs();
            if (due >= 0 && (next < 0 || due < next))
                next = due;
        }
        return next;
    }

    // The peer has gone (or must go): the connection's OnDisconnect runs on the main loop.
    void Close(const std::shared_ptr<pvIpcLink>& link)
    {
        link->Drop();
        ReleaseFrameInProgress(link);
        {
            std::lock_guard<std::mutex> lock(link->writeLock);
            link->outbound.clear();
            link->outboundBytes = 0;
            link->ownedBytes = 0;
        }
        {
            std::lock_guard<std::mutex> lock(m_linksLock);
            m_links.erase(std::remove(m_links.begin(), m_links.end(), link), m_links.end());
        }
        Post(
            [link]()
            {
                if (pvTCPConnection* connection = link->TakeConnection())
                    connection->OnDisconnect();
            });
    }

    // On the main thread: one frame from a client.
    void HandleFrame(const std::shared_ptr<pvIpcLink>& link, const pvIpcFrame& frame)
    {
        if (link->IsClosed())
            return;
        const auto format = static_cast<wxIPCFormat>(frame.format);
        if (!link->accepted)
        {
            pvTCPConnection* connection =
                frame.kind == pvIPC_CONNECT ? m_server.OnAcceptConnection(frame.text) : nullptr;
            if (!connection)
            {
                link->Send(pvIPC_CONNECT_REFUSED, wxIPC_INVALID, wxString(), nullptr, 0);
                link->Finish();
                return;
            }
            link->accepted = true;
            connection->m_link = link;
            connection->m_topicName = frame.text;
            {
                std::lock_guard<std::mutex> lock(link->stateLock);
                link->owner = connection;
            }
            link->Send(pvIPC_CONNECT_OK, wxIPC_INVALID, wxString(), nullptr, 0);
            return;
        }
        pvTCPConnection* connection = link->Connection();
        if (!connection)
            return; // disconnected from this side; the peer is being told
        const wxString topic = connection->GetTopic();
        bool ok = false;
        switch (frame.kind)
        {
        case pvIPC_REQUEST:
        {
            size_t size = 0;
            const void* reply = connection->OnRequest(topic, frame.text, &size, format);
            // The callback may have disconnected or deleted the connection: only the link is
            // used from here on.
            if (reply && f_FrameFits(wxString(), size))
                link->Send(pvIPC_REPLY, format, wxString(), reply, size);
            else
                link->Send(pvIPC_REPLY_FAIL, wxIPC_INVALID, wxString(), nullptr, 0);
            if (reply)
                m_server.OnReplyQueued(reply);
            return;
        }
        case pvIPC_EXECUTE:
            ok = connection->OnExecute(topic, frame.data.data(), frame.data.size(), format);
            break;
        case pvIPC_POKE:
            ok =
                connection->OnPoke(topic, frame.text, frame.data.data(), frame.data.size(), format);
            break;
        case pvIPC_START_ADVISE:
            ok = connection->OnStartAdvise(topic, frame.text);
            break;
        case pvIPC_STOP_ADVISE:
            ok = connection->OnStopAdvise(topic, frame.text);
            break;
        default:
            // Answers and advises are not a client's to send.
            link->Drop();
            return;
        }
        link->Send(ok ? pvIPC_ACK : pvIPC_NACK, wxIPC_INVALID, wxString(), nullptr, 0);
    }

    pvTCPServer& m_server;
    int m_listen = -1;
    int m_wake = -1;
    std::atomic<bool> m_stopping{false};
    // Asked by StopListening; the I/O thread, which polls the socket, closes it.
    std::atomic<bool> m_closeListen{false};
    std::atomic<bool> m_listenClosed{false};
    std::thread m_io;
    std::mutex m_linksLock;
    std::vector<std::shared_ptr<pvIpcLink>> m_links;
    std::shared_ptr<pvIpcInbound> m_inbound = std::make_shared<pvIpcInbound>();
    pvLogSummary m_refusals[pvREFUSAL_KINDS];  // I/O thread only
    std::vector<pvRefusedPeer> m_refusedPeers; // I/O thread only
    // The group database's verdict on each account lately connected (I/O thread only).
    std::map<uid_t, pvListedVerdict> m_listed;
    // Connections accepted whose accounts wait for a read of /proc/net/tcp (see ReadTable):
    // those handed to its thread, and those it has answered for the I/O thread.
    std::thread m_tableReader;
    std::mutex m_tableLock;
    std::condition_variable m_tableWake;
    bool m_tableStopping = false;
    std::vector<pvSysPeerQuery> m_tableAsked;
    std::vector<pvSysPeerQuery> m_tableAnswered;
    size_t m_tableOutstanding = 0; // handed over and not yet judged (I/O thread only)
    // Accounts whose connections were ended for leaving the group, said once (I/O thread).
    std::set<uid_t> m_ended;
    int64_t m_nextMembershipCheckMs = 0;
    // Frames waiting for their turn on the main loop, by account (see QueueTurn).
    std::mutex m_turnLock;
    std::map<uid_t, std::deque<std::shared_ptr<pvIpcReceived>>> m_ownTurns;
    std::map<uid_t, std::deque<std::shared_ptr<pvIpcReceived>>> m_operatorTurns;
    uid_t m_lastOperator = 0;
    bool m_turnPosted = false;
};

pvTCPServer::pvTCPServer() : m_impl(std::make_unique<Impl>(*this)) {}

pvTCPServer::~pvTCPServer()
{
    // The reading thread must end before queued callbacks are discarded with the handler.
    m_impl->Stop();
}

namespace
{
// Why listening on `port` failed with the error number `code`, in words for the log.
wxString f_ListenError(int code, unsigned long port)
{
    if (code == EADDRINUSE)
    {
        const wxString holder = pvSysDescribePortHolder(static_cast<int>(port));
        return wxString::Format("port %lu is in use", port) +
               (holder.empty() ? wxString(" by another program") : " by " + holder);
    }
    if (code == EACCES || code == EPERM)
        return wxString::Format("no permission to listen on port %lu (ports below 1024 need "
                                "root or the capability CAP_NET_BIND_SERVICE): ",
                                port) +
               pvSysErrorWords(code);
    return pvSysErrorWords(code);
}
} // namespace

bool pvTCPServer::Create(const wxString& serverName)
{
    unsigned long port = 0;
    m_listenError.clear();
    if (m_impl->m_listen >= 0 || !serverName.ToULong(&port) || port > 65535)
    {
        m_listenError = m_impl->m_listen >= 0 ? "it listens already"
                                              : "\"" + serverName + "\" is not a port number";
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        m_listenError = pvSysErrorWords(errno);
        return false;
    }
    // The connections an earlier listener closed wait out their close on the port: with the
    // address reused they keep this one off it no longer.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // never another interface
    auto bound = [&]() { return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)); };
    int rc = bound();
    int error = rc != 0 ? errno : 0;
    // Those of a program that did not reuse its address keep every listener off for a minute
    // even so: they carry nothing, and ending them (where this process may) frees the port.
    if (error == EADDRINUSE && port != 0 &&
        pvSysEndClosedConnectionsOnPort(static_cast<int>(port)))
    {
        rc = bound();
        error = rc != 0 ? errno : 0;
    }
    // The kernel's whole queue: while a flood of connections to be refused waits in it, the
    // next one of an operator or of root still finds room rather than a dropped handshake that
    // its kernel retries only a second later.
    if (rc == 0 && listen(fd, SOMAXCONN) != 0)
        error = errno;
    if (error != 0)
    {
        m_listenError = f_ListenError(error, port);
        close(fd);
        return false;
    }
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
    {
        m_listenError = pvSysErrorWords(errno);
        close(fd);
        return false;
    }
    m_impl->m_listen = fd;
    m_impl->m_wake = wake;
    m_impl->m_inbound->wakeFd = wake;
    m_impl->m_stopping = false;
    m_impl->m_io = std::thread([this]() { m_impl->Run(); });
    return true;
}

void pvTCPServer::StopListening()
{
    if (!m_impl->m_io.joinable() || m_impl->m_listenClosed)
        return;
    m_impl->m_closeListen = true;
    f_Wake(m_impl->m_wake);
    // The I/O thread closes it at its next round, at once when woken.
    for (int i = 0; i < 200 && !m_impl->m_listenClosed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

pvTCPConnection* pvTCPServer::OnAcceptConnection(const wxString&)
{
    return nullptr;
}

void pvTCPServer::OnReplyQueued(const void*) {}

// ---------------------------------------------------------------------------------------
// pvTCPClient

pvTCPClient::pvTCPClient() : m_abortFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

pvTCPClient::~pvTCPClient()
{
    if (m_abortFd >= 0)
        close(m_abortFd);
}

void pvTCPClient::AbortConnects()
{
    m_aborted = true;
    const uint64_t one = 1;
    if (m_abortFd >= 0 && write(m_abortFd, &one, sizeof(one)) < 0)
        wxLogDebug("pvTCPClient::AbortConnects could not wake a connect in progress");
}

bool pvTCPClient::WaitReady(int fd, short events, int64_t deadline)
{
    for (;;)
    {
        const int64_t left = deadline - pvSysMonotonicMs();
        if (m_aborted || left <= 0)
            return false;
        pollfd p[2] = {{fd, events, 0}, {m_abortFd, POLLIN, 0}};
        const int ready = poll(p, m_abortFd >= 0 ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0 && !m_aborted && p[0].revents != 0;
    }
}

bool pvTCPClient::ValidHost(const wxString& host)
{
    return host == "localhost" || host == "127.0.0.1";
}

pvTCPConnection* pvTCPClient::OnMakeConnection()
{
    return new pvTCPConnection();
}

// Before anything is sent: the socket at the server's end of the connection must belong to
// root or the service's account, not to whoever took the port while the service was down.
bool pvTCPClient::CheckServerOwner(int fd, int port, int64_t deadline)
{
    uid_t owner = 0;
    wxString why;
    // The kernel may not have finished the server's end yet when connect returns here.
    while (!pvSysGetLoopbackPeerUid(fd, true, owner, why))
    {
        // A server that closed the connection at once (no room for it) has no end to look at
        // any more; waiting would not bring one.
        pollfd closed{fd, POLLRDHUP, 0};
        if (poll(&closed, 1, 0) == 1 && (closed.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        {
            wxLogDebug("IPC connection to port %d closed by the other end at once.", port);
            return false;
        }
        if (pvSysMonotonicMs() >= deadline)
        {
            wxLogError("IPC connection to port %d refused: the owner of the listening process "
                       "is not known (%s).",
                       port, why);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!pvSysIsTrustedOwner(owner))
    {
        wxLogError("IPC connection to port %d refused: the process listening there belongs to "
                   "user %s (uid %lu), which is not the service's account.",
                   port, pvSysGetAccountName(owner), static_cast<unsigned long>(owner));
        return false;
    }
    return true;
}

wxString pvTCPClient::GetLastRefusal() const
{
    std::lock_guard<std::mutex> lock(m_refusalLock);
    return m_refusal;
}

pvTCPConnection* pvTCPClient::MakeConnection(const wxString& host, const wxString& serverName,
                                             const wxString& topic)
{
    {
        std::lock_guard<std::mutex> lock(m_refusalLock);
        m_refusal.clear();
    }
    unsigned long port = 0;
    if (m_aborted || !ValidHost(host) || !serverName.ToULong(&port) || port == 0 || port > 65535 ||
        topic.utf8_str().length() > PV_IPC_MAX_TEXT)
        return nullptr;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int64_t deadline = pvSysMonotonicMs() + f_connectTimeoutMs.load();
    auto fail = [fd]() -> pvTCPConnection*
    {
        close(fd);
        return nullptr;
    };
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        if (errno != EINPROGRESS)
            return fail();
        int error = 0;
        socklen_t length = sizeof(error);
        if (!WaitReady(fd, POLLOUT, deadline) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return fail();
    }
    if (!CheckServerOwner(fd, static_cast<int>(port), deadline))
        return fail();
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    const std::vector<char> hello = f_BuildFrame(pvIPC_CONNECT, wxIPC_INVALID, topic, nullptr, 0);
    if (!f_WriteAll(fd, hello.data(), hello.size(),
                    static_cast<int>(deadline - pvSysMonotonicMs())))
        return fail();
    // The server's answer to the topic, read here before the reading thread takes over.
    std::vector<char> input;
    pvIpcFrame frame;
    size_t used = 0;
    char chunk[4096];
    for (;;)
    {
        const int parsed = f_ParseFrame(input, frame, used);
        if (parsed < 0)
            return fail();
        if (parsed == 1)
            break;
        if (!WaitReady(fd, POLLIN, deadline))
            return fail();
        const ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return fail();
        input.insert(input.end(), chunk, chunk + n);
    }
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
    // A refusal says why; so does the end of a connection the service will not take after all.
    if ((frame.kind == pvIPC_CONNECT_REFUSED || frame.kind == pvIPC_DISCONNECT) &&
        !frame.text.empty())
    {
        // The service's own word (its end was checked above), cut short as any text from a
        // peer before it is kept or logged.
        const wxString reason = pvEscapeControlCharacters(frame.text.Left(PV_IPC_MAX_REASON));
        wxLogDebug("IPC connection to port %d refused by the service: %s.", static_cast<int>(port),
                   reason);
        std::lock_guard<std::mutex> lock(m_refusalLock);
        m_refusal = reason;
    }
    if (frame.kind != pvIPC_CONNECT_OK)
        return fail();

    pvTCPConnection* connection = OnMakeConnection();
    if (!connection)
    {
        const std::vector<char> bye =
            f_BuildFrame(pvIPC_DISCONNECT, wxIPC_INVALID, wxString(), nullptr, 0);
        f_WriteAll(fd, bye.data(), bye.size(), 1000);
        return fail();
    }
    f_SetNonBlocking(fd, false);
    auto link = std::make_shared<pvIpcLink>(fd, true);
    link->owner = connection;
    connection->m_link = link;
    connection->m_topicName = topic;
    link->reader = std::thread(f_ClientReader, link, std::move(input));
    return connection;
}
