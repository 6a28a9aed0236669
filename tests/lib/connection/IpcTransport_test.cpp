#include "connection/IpcTransport.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"

namespace
{
// The server end runs in a process of its own (ipc_peer); this process is the client.
class PeerServer
{
public:
    PeerServer() : m_process({pvtest::TestProgramPath("ipc_peer"), "server"})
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
    std::vector<char> requestFirst = Header(pvIPC_REQUEST, 4, 0);
    requestFirst.insert(requestFirst.end(), {'e', 'c', 'h', 'o'});
    const std::vector<Case> cases = {
        {"oversized", oversized},
        {"unknown kind", unknownKind},
        {"long text", longText},
        {"not UTF-8", notUtf8},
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

TEST(IpcTransport, RequestToASilentServerTimesOutAndDrops)
{
    // A server that accepts the topic and then never answers.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    const std::string port = std::to_string(ntohs(a.sin_port));
    std::thread silent(
        [listener]()
        {
            const int fd = accept(listener, nullptr, nullptr);
            char buffer[256];
            recv(fd, buffer, sizeof(buffer), 0); // the topic
            const std::vector<char> ok = Header(pvIPC_CONNECT_OK, 0, 0);
            send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
            while (recv(fd, buffer, sizeof(buffer), 0) > 0)
            {
            }
            close(fd);
        });

    pvTCPConnection::SetTimeoutsForTesting(2000, 500);
    RecordingClient client;
    std::unique_ptr<pvTCPConnection> connection(
        client.MakeConnection("localhost", port, "pvIpcSilent"));
    ASSERT_NE(connection, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection->Request("echo x"), nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    EXPECT_FALSE(connection->IsConnected());
    pvTCPConnection::SetTimeoutsForTesting(10000, 10000);
    connection.reset();
    silent.join();
    close(listener);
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
