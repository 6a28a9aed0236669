#include "connection/IpcTransport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "support/ChildProcess.h"
#include "support/PeerSupport.h"

namespace
{
// The server end runs in a process of its own (ipc_peer); this process is the client.
class PeerServer
{
public:
    PeerServer() : PeerServer(10000, 10000) {}
    // With the server's connect and reply time-outs.
    PeerServer(int connectMs, int replyMs)
        : m_process({pvtest::TestProgramPath("ipc_peer"), "server", std::to_string(connectMs),
                     std::to_string(replyMs)})
    {
        std::string line;
        if (m_process.ReadLine(line, 10000) && line.rfind("PORT ", 0) == 0)
            m_port = line.substr(5);
    }
    ~PeerServer()
    {
        m_process.CloseInput();
        if (m_process.Wait(5000) == -1)
            m_process.Stop();
    }
    const std::string& Port() const { return m_port; }
    pid_t Pid() const { return m_process.Pid(); }

private:
    pvtest::ChildProcess m_process;
    std::string m_port;
};

// Collects advises on the client's reading thread.
class RecordingConnection : public pvTCPConnection
{
public:
    bool OnAdvise(const wxString&, const wxString& item, const void* data, size_t size,
                  wxIPCFormat) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_items.push_back(item);
        m_values.push_back(std::string(static_cast<const char*>(data), size));
        return true;
    }
    bool OnDisconnect() override
    {
        m_disconnected = true;
        return true; // the test owns the object
    }
    std::vector<std::string> Values()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_values;
    }
    std::atomic<bool> m_disconnected{false};

private:
    std::mutex m_lock;
    std::vector<wxString> m_items;
    std::vector<std::string> m_values;
};

class RecordingClient : public pvTCPClient
{
public:
    pvTCPConnection* OnMakeConnection() override { return new RecordingConnection(); }
};

std::string RequestText(pvTCPConnection& connection, const wxString& item)
{
    size_t size = 0;
    const void* data = connection.Request(item, &size);
    return data ? std::string(static_cast<const char*>(data), size) : std::string("<null>");
}

// A raw client socket for frames the transport itself would never send.
int RawConnect(const std::string& port, const char* address = "127.0.0.1")
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<char> Header(uint8_t kind, uint32_t textLength, uint32_t dataLength)
{
    std::vector<char> h(PV_IPC_FRAME_HEADER, 0);
    h[0] = static_cast<char>(kind);
    for (int i = 0; i < 4; ++i)
    {
        h[4 + i] = static_cast<char>((textLength >> (8 * i)) & 0xFF);
        h[8 + i] = static_cast<char>((dataLength >> (8 * i)) & 0xFF);
    }
    return h;
}

// True when the peer closes the socket within the time-out.
bool ClosedByPeer(int fd, int timeoutMs)
{
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    for (;;)
    {
        const ssize_t n = recv(fd, &c, 1, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET;
    }
}
} // namespace

TEST(IpcTransport, CallsBetweenTwoProcesses)
{
    PeerServer server;
    ASSERT_FALSE(server.Port().empty()) << "ipc_peer did not start";
    RecordingClient client;

    // Topics: the server's rule refuses another prefix.
    EXPECT_EQ(client.MakeConnection("localhost", server.Port(), "PVIPC1"), nullptr);
    EXPECT_EQ(client.MakeConnection("example.com", server.Port(), "pvIpc1"), nullptr);

    std::unique_ptr<pvTCPConnection> connection(
        client.MakeConnection("localhost", server.Port(), "pvIpc42_0x1"));
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->GetTopic(), "pvIpc42_0x1");

    EXPECT_EQ(RequestText(*connection, wxString::FromUTF8("echo hello wörld")), "hello wörld");
    EXPECT_EQ(RequestText(*connection, "unknown"), "<null>");
    EXPECT_TRUE(connection->Execute("anything", 8));
    EXPECT_TRUE(connection->Poke("poke", "payload", 7));
    EXPECT_FALSE(connection->Poke("other", "x", 1));
    EXPECT_EQ(RequestText(*connection, "poked"), "payload");
    EXPECT_FALSE(connection->StartAdvise("nothing"));

    // Advises arrive in order while the advise is on, and stop after it.
    auto* recorder = static_cast<RecordingConnection*>(connection.get());
    ASSERT_TRUE(connection->StartAdvise("feed"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(connection->StopAdvise("feed"));
    const std::string sent = RequestText(*connection, "sent");
    const std::vector<std::string> values = recorder->Values();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(std::to_string(values.size()), sent);
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(values[i], std::to_string(i + 1));

    EXPECT_TRUE(connection->Disconnect());
    EXPECT_FALSE(connection->IsConnected());
    EXPECT_EQ(RequestText(*connection, "echo again"), "<null>");
    EXPECT_FALSE(recorder->m_disconnected) << "no callback for our own disconnect";
}

TEST(IpcTransport, SharedAdviseBytesArriveWholeAndInOrder)
{
    PeerServer server;
    ASSERT_FALSE(server.Port().empty()) << "ipc_peer did not start";
    RecordingClient client;
    std::unique_ptr<pvTCPConnection> connection(
        client.MakeConnection("localhost", server.Port(), "pvIpcShared"));
    ASSERT_NE(connection, nullptr);
    auto* recorder = static_cast<RecordingConnection*>(connection.get());

    // More than the socket buffers hold, so that the frames go out in many pieces.
    const size_t size = 3000000;
    ASSERT_TRUE(connection->StartAdvise(wxString::Format("shared %zu", size)));
    pvtest::WaitUntil([&] { return recorder->Values().size() >= 3; }, 10000, 20);

    std::string expected(size, '\0');
    for (size_t i = 0; i < size; ++i)
        expected[i] = static_cast<char>(i % 251);
    const std::vector<std::string> values = recorder->Values();
    ASSERT_EQ(values.size(), 3u);
    EXPECT_TRUE(values[0] == expected) << "first payload differs, size " << values[0].size();
    EXPECT_TRUE(values[1] == expected) << "second payload differs, size " << values[1].size();
    EXPECT_EQ(values[2], "end");
}

TEST(IpcTransport, RequestsFromTwoThreadsCrossAdvisesWithoutLosingStep)
{
    PeerServer server;
    ASSERT_FALSE(server.Port().empty());
    RecordingClient client;
    std::unique_ptr<pvTCPConnection> connection(
        client.MakeConnection("localhost", server.Port(), "pvIpcLoad"));
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->StartAdvise("feed"));

    std::atomic<int> failures{0};
    auto worker = [&](int id)
    {
        for (int i = 0; i < 1000; ++i)
        {
            const std::string text = std::to_string(id) + ":" + std::to_string(i);
            if (RequestText(*connection, "echo " + text) != text)
                ++failures;
        }
    };
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    ASSERT_TRUE(connection->StopAdvise("feed"));
    EXPECT_EQ(failures.load(), 0);

    const std::vector<std::string> values =
        static_cast<RecordingConnection*>(connection.get())->Values();
    EXPECT_EQ(std::to_string(values.size()), RequestText(*connection, "sent"));
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(values[i], std::to_string(i + 1)) << "advise lost or out of order";
}

TEST(IpcTransport, DisconnectWaitsForARunningAdviseCallback)
{
    // An advise callback that takes its time, as one that decodes a large list would.
    class SlowConnection : public pvTCPConnection
    {
    public:
        bool OnAdvise(const wxString&, const wxString&, const void*, size_t, wxIPCFormat) override
        {
            m_inCallback = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            m_inCallback = false;
            return true;
        }
        std::atomic<bool> m_inCallback{false};
    };
    class SlowClient : public pvTCPClient
    {
    public:
        pvTCPConnection* OnMakeConnection() override { return new SlowConnection(); }
    };

    PeerServer server;
    ASSERT_FALSE(server.Port().empty());
    SlowClient client;
    std::unique_ptr<pvTCPConnection> connection(
        client.MakeConnection("localhost", server.Port(), "pvIpcSlow"));
    ASSERT_NE(connection, nullptr);
    auto* slow = static_cast<SlowConnection*>(connection.get());
    ASSERT_TRUE(connection->StartAdvise("feed"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!slow->m_inCallback && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(slow->m_inCallback);

    EXPECT_TRUE(connection->Disconnect());
    EXPECT_FALSE(slow->m_inCallback) << "the object could be deleted under its callback";
}

TEST(IpcTransport, BadFramesDropOnlyThatPeer)
{
    PeerServer server;
    ASSERT_FALSE(server.Port().empty());
    RecordingClient client;
    std::unique_ptr<pvTCPConnection> good(
        client.MakeConnection("localhost", server.Port(), "pvIpcGood"));
    ASSERT_NE(good, nullptr);

    struct Case
    {
        const char* what;
        std::vector<char> bytes;
    };
    std::vector<char> oversized = Header(pvIPC_CONNECT, 0, 65u * 1024u * 1024u);
    std::vector<char> unknownKind = Header(99, 0, 0);
    std::vector<char> longText = Header(pvIPC_CONNECT, 70000, 0);
    std::vector<char> notUtf8 = Header(pvIPC_CONNECT, 2, 0);
    notUtf8.push_back(static_cast<char>(0xC3));
    notUtf8.push_back(static_cast<char>(0x28));
    std::vector<char> surrogate = Header(pvIPC_CONNECT, 8, 0);
    surrogate.insert(surrogate.end(), {'p', 'v', 'I', 'p', 'c', '\xED', '\xA0', '\x80'});
    std::vector<char> overlong = Header(pvIPC_CONNECT, 7, 0);
    overlong.insert(overlong.end(), {'p', 'v', 'I', 'p', 'c', '\xC0', '\xAF'});
    std::vector<char> requestFirst = Header(pvIPC_REQUEST, 4, 0);
    requestFirst.insert(requestFirst.end(), {'e', 'c', 'h', 'o'});
    const std::vector<Case> cases = {
        {"oversized", oversized},
        {"unknown kind", unknownKind},
        {"long text", longText},
        {"not UTF-8", notUtf8},
        {"UTF-16 surrogate in UTF-8", surrogate},
        {"overlong UTF-8", overlong},
        {"request before connect", requestFirst},
    };
    for (const Case& c : cases)
    {
        const int fd = RawConnect(server.Port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(ClosedByPeer(fd, 5000)) << c.what;
        close(fd);
        EXPECT_EQ(RequestText(*good, "echo still here"), "still here") << c.what;
    }
}

TEST(IpcTransport, ListensOnLoopbackAddressOnly)
{
    PeerServer server;
    ASSERT_FALSE(server.Port().empty());
    // 127.0.0.2 is this machine too: a listener bound to every interface would answer there.
    const int fd = RawConnect(server.Port(), "127.0.0.2");
    if (fd >= 0)
        close(fd);
    EXPECT_LT(fd, 0);
    const int ok = RawConnect(server.Port());
    EXPECT_GE(ok, 0);
    if (ok >= 0)
        close(ok);
}

namespace
{
// A server that accepts the topic and then never answers; it ends when its client closes.
class SilentServer
{
public:
    SilentServer()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(m_listener, 1) != 0)
            return;
        socklen_t length = sizeof(a);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = std::to_string(ntohs(a.sin_port));
        m_thread = std::thread(
            [this]()
            {
                const int fd = accept(m_listener, nullptr, nullptr);
                char buffer[256];
                recv(fd, buffer, sizeof(buffer), 0); // the topic
                const std::vector<char> ok = Header(pvIPC_CONNECT_OK, 0, 0);
                send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
                for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
                    m_received += static_cast<size_t>(n);
                close(fd);
            });
    }
    ~SilentServer()
    {
        if (m_thread.joinable())
            m_thread.join();
        close(m_listener);
    }
    // Empty when it could not listen.
    const std::string& Port() const { return m_port; }
    // Bytes received after the topic.
    size_t Received() const { return m_received; }

private:
    std::atomic<size_t> m_received{0};
    int m_listener = -1;
    std::string m_port;
    std::thread m_thread;
};
} // namespace

TEST(IpcTransport, RequestToASilentServerTimesOutAndDrops)
{
    SilentServer silent;
    ASSERT_FALSE(silent.Port().empty());
    pvTCPConnection::SetTimeoutsForTesting(2000, 500);
    RecordingClient client;
    std::unique_ptr<pvTCPConnection> connection(
        client.MakeConnection("localhost", silent.Port(), "pvIpcSilent"));
    ASSERT_NE(connection, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection->Request("echo x"), nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    EXPECT_FALSE(connection->IsConnected());
    EXPECT_TRUE(pvTCPConnection::LastCallTimedOut());
    pvTCPConnection::SetTimeoutsForTesting(10000, 10000);
    connection.reset();
}

// While one call waits for its answer, another waits for its turn no longer than its own
// time-out, and fails without touching the connection.
TEST(IpcTransport, ACallWithoutItsTurnInTimeFailsAndLeavesTheConnection)
{
    SilentServer silent;
    ASSERT_FALSE(silent.Port().empty());
    RecordingClient client;
    std::unique_ptr<pvTCPConnection> connection(
        client.MakeConnection("localhost", silent.Port(), "pvIpcSilent"));
    ASSERT_NE(connection, nullptr);
    std::atomic<bool> firstTimedOut{false};
    std::thread first(
        [&]
        {
            EXPECT_EQ(connection->Request("slow", nullptr, wxIPC_PRIVATE, 3000), nullptr);
            firstTimedOut = pvTCPConnection::LastCallTimedOut();
        });
    // The first call has the connection once the silent server has its frame.
    EXPECT_TRUE(pvtest::WaitUntil([&] { return silent.Received() > 0; }, 3000));
    EXPECT_EQ(connection->Request("quick", nullptr, wxIPC_PRIVATE, 300), nullptr);
    EXPECT_TRUE(pvTCPConnection::LastCallTimedOut());
    EXPECT_TRUE(connection->IsConnected());
    first.join();
    EXPECT_TRUE(firstTimedOut);
    EXPECT_FALSE(connection->IsConnected());
    // A call on a closed connection fails at once, for another reason.
    EXPECT_EQ(connection->Request("late", nullptr, wxIPC_PRIVATE, 300), nullptr);
    EXPECT_FALSE(pvTCPConnection::LastCallTimedOut());
    connection.reset();
}

TEST(IpcTransport, RefusesAUserOutsideTheGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the client as another account";
    const char* user = "pvipc_outsider";
    if (std::system("useradd -M -N -s /usr/sbin/nologin pvipc_outsider >/dev/null 2>&1") != 0 &&
        getpwnam(user) == nullptr)
        GTEST_SKIP() << "cannot create a test account (useradd)";
    struct Cleanup
    {
        ~Cleanup() { std::system("userdel pvipc_outsider >/dev/null 2>&1"); }
    } cleanup;
    const passwd* pw = getpwnam(user);
    ASSERT_NE(pw, nullptr);
    if (group* g = getgrnam("palvane"))
    {
        for (char** member = g->gr_mem; member && *member; ++member)
            ASSERT_STRNE(*member, user);
    }

    PeerServer server;
    ASSERT_FALSE(server.Port().empty());
    pvtest::ChildProcess::Options options;
    options.uid = pw->pw_uid;
    options.gid = pw->pw_gid;
    pvtest::ChildProcess outsider({pvtest::TestProgramPath("ipc_peer"), "client", server.Port()},
                                  options);
    std::string line;
    ASSERT_TRUE(outsider.ReadLine(line, 15000));
    EXPECT_EQ(line, "REFUSED");

    pvtest::ChildProcess insider({pvtest::TestProgramPath("ipc_peer"), "client", server.Port()});
    ASSERT_TRUE(insider.ReadLine(line, 15000));
    EXPECT_EQ(line, "CONNECTED");
}

// The account that made the socket is judged as the group database lists it, not the groups
// its process holds: a listed account is served whether its session holds the group (sg,
// newgrp) or not (added since it logged in); an account the database does not list is refused
// whatever group its process holds (a group password, setpriv), and told why and how it is let
// in, before the channel closes, without upsetting its own check of the service's end.
TEST(IpcTransport, JudgesTheListedAccountNotTheGroupsOfItsProcessAndTellsARefusedPeerWhy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the client as another account";
    pvtest::TempDir dir;
    pvtest::TempSystemUser outsider;
    pvtest::TempSystemUser listed;
    std::string why;
    if (!outsider.Create("pvgrp", "/nonexistent", "/usr/sbin/nologin", dir.File("useradd.log"),
                         why) ||
        !listed.Create("pvlst", "/nonexistent", "/usr/sbin/nologin", dir.File("useradd.log"), why))
        GTEST_SKIP() << why;
    const gid_t palvane = pvtest::EnsurePalvaneGroup();
    ASSERT_NE(palvane, static_cast<gid_t>(-1));
    ASSERT_TRUE(listed.JoinGroup("palvane", why)) << why;
    const std::string palvaneGid = std::to_string(palvane);

    PeerServer server;
    ASSERT_FALSE(server.Port().empty());
    const struct
    {
        const pvtest::TempSystemUser& account;
        std::vector<std::string> ids; // setpriv's group options
        const char* answer;
    } cases[] = {
        {outsider, {"--regid=" + std::to_string(outsider.Gid()), "--clear-groups"}, "REFUSED"},
        {outsider,
         {"--regid=" + std::to_string(outsider.Gid()), "--groups=" + palvaneGid},
         "REFUSED"},                                                        // as after sg
        {outsider, {"--regid=" + palvaneGid, "--clear-groups"}, "REFUSED"}, // as after newgrp
        {listed, {"--regid=" + std::to_string(listed.Gid()), "--clear-groups"}, "CONNECTED"},
        {listed,
         {"--regid=" + std::to_string(listed.Gid()), "--groups=" + palvaneGid},
         "CONNECTED"},
        {listed, {"--regid=" + palvaneGid, "--clear-groups"}, "CONNECTED"},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> argv = {"/usr/bin/setpriv",
                                         "--reuid=" + std::to_string(c.account.Uid())};
        argv.insert(argv.end(), c.ids.begin(), c.ids.end());
        argv.insert(argv.end(), {pvtest::TestProgramPath("ipc_peer"), "client", server.Port()});
        SCOPED_TRACE(c.account.Name() + " " + c.ids.front() + " " + c.ids.back());
        pvtest::ChildProcess::Options options;
        options.mergeStderr = true;
        pvtest::ChildProcess peer(argv, options);
        const std::string output = peer.ReadAll(15000);
        EXPECT_NE(output.find(std::string(c.answer) + "\n"), std::string::npos) << output;
        if (std::string(c.answer) == "REFUSED")
        {
            EXPECT_NE(output.find("REASON user " + outsider.Name() +
                                  " is neither root, the service's account nor listed in the "
                                  "group palvane (the group held by a session alone, through "
                                  "sg, newgrp or setpriv, does not count): add it with usermod "
                                  "-aG palvane " +
                                  outsider.Name() + " and log in again\n"),
                      std::string::npos)
                << output;
            EXPECT_EQ(output.find("listening process is not known"), std::string::npos) << output;
        }
    }
}

namespace
{
// An account outside the group palvane for the other end of an attack; the test is skipped
// when it cannot be made here (not root, no passwd tools).
class Outsider
{
public:
    bool Create(std::string& why)
    {
        if (geteuid() != 0)
        {
            why = "needs root to run a peer as another account";
            return false;
        }
        return m_account.Create("pvipc", "/nonexistent", "/usr/sbin/nologin",
                                m_dir.File("useradd.log"), why);
    }
    pvtest::ChildProcess::Options AsOutsider() const
    {
        pvtest::ChildProcess::Options options;
        options.uid = m_account.Uid();
        options.gid = m_account.Gid();
        return options;
    }

private:
    pvtest::TempDir m_dir;
    pvtest::TempSystemUser m_account;
};

class CapturingLog : public wxLog
{
public:
    CapturingLog() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~CapturingLog() override { wxLog::SetActiveTarget(m_previous); }
    bool Holds(const wxString& part) const
    {
        for (const wxString& message : m_messages)
        {
            if (message.Contains(part))
                return true;
        }
        return false;
    }

protected:
    void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override
    {
        m_messages.push_back(message);
    }

private:
    wxLog* m_previous;
    std::vector<wxString> m_messages;
};

std::vector<char> Frame(uint8_t kind, const std::string& text, size_t dataSize, char fill = 'd')
{
    std::vector<char> frame =
        Header(kind, static_cast<uint32_t>(text.size()), static_cast<uint32_t>(dataSize));
    frame.insert(frame.end(), text.begin(), text.end());
    frame.insert(frame.end(), dataSize, fill);
    return frame;
}

// Writes every byte; false when the peer closed or reset the connection, or nothing could be
// written for `stuckMs`.
bool SendAll(int fd, const std::vector<char>& bytes, int stuckMs)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, stuckMs) != 1)
            return false;
        const ssize_t n =
            send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A raw connection that has sent its topic and read the server's CONNECT_OK.
int RawConnected(const std::string& port)
{
    const int fd = RawConnect(port);
    if (fd < 0)
        return -1;
    const std::vector<char> hello = Frame(pvIPC_CONNECT, "pvIpcRaw", 0);
    char answer[PV_IPC_FRAME_HEADER];
    if (!SendAll(fd, hello, 5000) ||
        recv(fd, answer, sizeof(answer), MSG_WAITALL) != static_cast<ssize_t>(sizeof(answer)) ||
        answer[0] != pvIPC_CONNECT_OK)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer ends the connection; the bytes read, or -1 when it stays open.
long ReadUntilClosed(int fd, int timeoutMs)
{
    long total = 0;
    std::vector<char> buffer(1 << 20);
    for (;;)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return -1;
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return total;
        if (n > 0)
            total += n;
    }
}

// Reads until `want` bytes have come, the peer closes, or nothing comes for `timeoutMs`: the
// bytes read.
long ReadUntilClosedOrAll(int fd, long want, int timeoutMs)
{
    long total = 0;
    std::vector<char> buffer(1 << 20);
    while (total < want)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            break;
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
        if (n > 0)
            total += n;
    }
    return total;
}

struct TimeoutsForTesting
{
    TimeoutsForTesting(int connectMs, int replyMs)
    {
        pvTCPConnection::SetTimeoutsForTesting(connectMs, replyMs);
    }
    ~TimeoutsForTesting() { pvTCPConnection::SetTimeoutsForTesting(10000, 10000); }
};
} // namespace

TEST(IpcTransport, CloseAtOnceAttackFromAnOutsiderNeverGetsAFrameHandled)
{
    Outsider outsider;
    std::string why;
    if (!outsider.Create(why))
        GTEST_SKIP() << why;
    PeerServer server;
    ASSERT_FALSE(server.Port().empty());

    // Connect, send the topic and an execute, close at once: the closed socket's row says
    // root. A long socket table of its own gives the server time to read the wrong row.
    pvtest::ChildProcess attacker(
        {pvtest::TestProgramPath("ipc_peer"), "attack", server.Port(), "1500", "60"},
        outsider.AsOutsider());
    std::string line;
    ASSERT_TRUE(attacker.ReadLine(line, 60000));
    EXPECT_EQ(line.rfind("DONE ", 0), 0u) << line;
    EXPECT_EQ(attacker.Wait(10000), 0);

    RecordingClient client;
    std::unique_ptr<pvTCPConnection> connection(
        client.MakeConnection("localhost", server.Port(), "pvIpcCheck"));
    ASSERT_NE(connection, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // late frames would be in
    EXPECT_EQ(RequestText(*connection, "executed"), "0");
    EXPECT_TRUE(connection->Execute("mine", 4));
    EXPECT_EQ(RequestText(*connection, "executed"), "1") << "the count works";
}

TEST(IpcTransport, ClientRefusesAListenerOfAnotherAccount)
{
    Outsider outsider;
    std::string why;
    if (!outsider.Create(why))
        GTEST_SKIP() << why;
    // Takes a port while the service is down.
    pvtest::ChildProcess squatter({pvtest::TestProgramPath("ipc_peer"), "squat"},
                                  outsider.AsOutsider());
    std::string line;
    ASSERT_TRUE(squatter.ReadLine(line, 10000));
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    const std::string port = line.substr(5);

    {
        CapturingLog log;
        RecordingClient client;
        EXPECT_EQ(client.MakeConnection("localhost", port, "pvIpcSecret"), nullptr);
        EXPECT_TRUE(log.Holds("is not the service's")) << "the refusal says why";
    }
    squatter.CloseInput();
    ASSERT_TRUE(squatter.ReadLine(line, 10000));
    EXPECT_EQ(line, "RECEIVED 0") << "the client sent nothing to the squatter";
}

TEST(IpcTransport, ANonReadingClientDoesNotHoldUpAnother)
{
    // The server drops a client that takes nothing for 4 s; a client here gives up after 2 s.
    PeerServer server(10000, 4000);
    ASSERT_FALSE(server.Port().empty());
    TimeoutsForTesting timeouts(2000, 2000);

    const int stuck = RawConnected(server.Port());
    ASSERT_GE(stuck, 0);
    // 80 MB of replies that it never reads: more than the socket buffers hold.
    const int requests = 20;
    const long replyBytes = 4000000;
    for (int i = 0; i < requests; ++i)
        ASSERT_TRUE(SendAll(stuck, Frame(pvIPC_REQUEST, "blob 4000000", 0), 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Were the replies written on the main loop, it would wait on the stuck client past the
    // other client's time-out.
    RecordingClient client;
    std::unique_ptr<pvTCPConnection> other(
        client.MakeConnection("localhost", server.Port(), "pvIpcOther"));
    ASSERT_NE(other, nullptr);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(RequestText(*other, "echo " + std::to_string(i)), std::to_string(i));

    // The stuck client is dropped after the server's reply time-out, its replies unsent.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    const long got = ReadUntilClosed(stuck, 5000);
    EXPECT_GE(got, 0) << "still connected";
    EXPECT_LT(got, requests * (replyBytes + static_cast<long>(PV_IPC_FRAME_HEADER)));
    close(stuck);
    EXPECT_EQ(RequestText(*other, "echo after"), "after");
}

// A client that reads a long reply slowly but steadily takes longer than the server's reply
// time-out between two moments its socket would take more: it is not a client that has
// stopped, and gets its reply whole.
TEST(IpcTransport, ASlowButSteadyReaderIsNotDropped)
{
    PeerServer server(10000, 2000);
    ASSERT_FALSE(server.Port().empty());
    const int slow = RawConnected(server.Port());
    ASSERT_GE(slow, 0);
    const long replyBytes = 24000000;
    ASSERT_TRUE(SendAll(slow, Frame(pvIPC_REQUEST, "blob " + std::to_string(replyBytes), 0), 5000));
    // 64 KiB every quarter of a second: 256 KiB/s, for three times the reply time-out.
    std::vector<char> buffer(64 * 1024);
    long taken = 0;
    for (int i = 0; i < 24; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const ssize_t n = recv(slow, buffer.data(), buffer.size(), MSG_DONTWAIT);
        ASSERT_NE(n, 0) << "dropped after " << taken << " bytes";
        if (n > 0)
            taken += n;
    }
    const long rest = ReadUntilClosedOrAll(slow, replyBytes + PV_IPC_FRAME_HEADER - taken, 10000);
    EXPECT_EQ(taken + rest, replyBytes + static_cast<long>(PV_IPC_FRAME_HEADER));
    close(slow);
}

TEST(IpcTransport, AFloodingClientIsDroppedAndTheServerStaysWithinItsMemoryBound)
{
    PeerServer server(10000, 3000);
    ASSERT_FALSE(server.Port().empty());
    const long startKb = pvtest::ProcessStatusKb(server.Pid(), "VmRSS");
    ASSERT_GT(startKb, 0);

    const int flood = RawConnected(server.Port());
    ASSERT_GE(flood, 0);
    // The main loop is busy while frames near the size cap pour in, with requests for large
    // replies that are never read.
    ASSERT_TRUE(SendAll(flood, Frame(pvIPC_REQUEST, "sleep 6000", 0), 5000));
    const size_t big = 60u * 1024u * 1024u;
    const std::vector<char> execute = Frame(pvIPC_EXECUTE, "", big);
    const std::vector<char> request = Frame(pvIPC_REQUEST, "blob " + std::to_string(big), 0);
    uint64_t sent = 0;
    bool dropped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!dropped && std::chrono::steady_clock::now() < deadline)
    {
        // Written until the server stops reading (back-pressure) or ends the connection.
        dropped = !SendAll(flood, execute, 10000) || !SendAll(flood, request, 10000);
        sent += execute.size() + request.size();
    }
    EXPECT_TRUE(dropped) << "sent " << sent << " bytes without being dropped";
    EXPECT_GE(ReadUntilClosed(flood, 10000), 0) << "not dropped, only slow";
    close(flood);

    // Inbound frames, outbound queue and the application's reply: a few frame caps at most.
    const long peakKb = pvtest::ProcessStatusKb(server.Pid(), "VmHWM");
    const long boundKb = startKb + static_cast<long>(8 * PV_IPC_MAX_FRAME / 1024);
    EXPECT_LT(peakKb, boundKb) << "peak resident " << peakKb << " KiB, bound " << boundKb
                               << " KiB, after " << sent << " bytes sent";

    RecordingClient client;
    std::unique_ptr<pvTCPConnection> other(
        client.MakeConnection("localhost", server.Port(), "pvIpcOther"));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(RequestText(*other, "echo alive"), "alive");
}

TEST(IpcTransport, IdleSocketsBeyondTheCapDoNotLockOutTheClient)
{
    // Connections must send their topic within 1 s.
    PeerServer server(1000, 10000);
    ASSERT_FALSE(server.Port().empty());
    const int idleCount = 300;
    std::vector<int> idle;
    for (int i = 0; i < idleCount; ++i)
    {
        const int fd = RawConnect(server.Port());
        if (fd >= 0)
            idle.push_back(fd);
    }
    EXPECT_GE(idle.size(), static_cast<size_t>(2 * PV_IPC_MAX_CONNECTIONS));

    // The server holds no more than its cap, whatever number wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string fdDir = "/proc/" + std::to_string(server.Pid()) + "/fd";
    int descriptors = 0;
    if (DIR* dir = opendir(fdDir.c_str()))
    {
        while (readdir(dir))
            ++descriptors;
        closedir(dir);
    }
    EXPECT_LT(descriptors, PV_IPC_MAX_CONNECTIONS + 40);

    // Every idle socket is closed: beyond the cap at once, within it after the time-out.
    for (const int fd : idle)
    {
        EXPECT_TRUE(ClosedByPeer(fd, 5000));
        close(fd);
    }

    RecordingClient client;
    std::unique_ptr<pvTCPConnection> connection(
        client.MakeConnection("localhost", server.Port(), "pvIpcReal"));
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(RequestText(*connection, "echo in"), "in");
}
