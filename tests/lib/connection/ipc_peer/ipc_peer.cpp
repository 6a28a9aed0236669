// The other end of the local channel for the transport tests, run as a process of its own.
//
//   ipc_peer server [CONNECT_MS REPLY_MS]
//                          listens on a free port of 127.0.0.1, prints "PORT <n>" and
//                          serves until its standard input closes, with the time-outs given
//   ipc_peer client PORT   connects with the topic "pvIpcPeer" and prints "CONNECTED" or
//                          "REFUSED", then "REASON <text>" when the server said why
//   ipc_peer squat         listens on a free port of 127.0.0.1 with plain sockets, prints
//                          "PORT <n>", and when its standard input closes prints
//                          "RECEIVED <bytes>" (all that its callers sent)
//   ipc_peer attack PORT PAIRS ROUNDS
//                          makes PAIRS loopback connections of its own (a long socket
//                          table), then ROUNDS times connects to PORT, sends its topic and an
//                          execute, and closes at once; prints "DONE"
//
// Server behaviour: topics must begin with "pvIpc"; request "echo TEXT" replies TEXT,
// "sent" replies how many advises were sent, "executed" how many executes were accepted,
// "blob N" replies N bytes, "sleep MS" keeps the main loop busy for MS milliseconds and
// replies "slept", anything else fails; execute is accepted; poke is accepted for the item
// "poke" and its data kept for the request "poked"; start advise on "feed" sends the numbers
// 1, 2, 3, ... as advises every millisecond until stop advise; start advise on "shared N"
// sends N bytes (byte i is i % 251) twice from one shared buffer, then the advise "end".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/timer.h>

#include "connection/IpcTransport.h"

namespace
{
unsigned long f_executed = 0;

class PeerConnection : public pvTCPConnection
{
public:
    const void* OnRequest(const wxString&, const wxString& item, size_t* size, wxIPCFormat) override
    {
        wxString rest;
        unsigned long number = 0;
        if (item.StartsWith("blob ", &rest) && rest.ToULong(&number))
        {
            m_blob.assign(number, 'b');
            *size = m_blob.size();
            return m_blob.data();
        }
        if (item.StartsWith("sleep ", &rest) && rest.ToULong(&number))
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(number));
            m_reply = "slept";
        }
        else if (item == "executed")
            m_reply = wxString::Format("%lu", f_executed);
        else if (item.StartsWith("echo ", &rest))
            m_reply = rest;
        else if (item == "sent")
            m_reply = wxString::Format("%lu", m_sent);
        else if (item == "poked")
            m_reply = m_poked;
        else
            return nullptr;
        m_bytes = m_reply.utf8_str();
        *size = m_bytes.length();
        return m_bytes.data();
    }

    bool OnExecute(const wxString&, const void*, size_t, wxIPCFormat) override
    {
        ++f_executed;
        return true;
    }

    bool OnPoke(const wxString&, const wxString& item, const void* data, size_t size,
                wxIPCFormat) override
    {
        if (item != "poke")
            return false;
        m_poked = wxString::FromUTF8(static_cast<const char*>(data), size);
        return true;
    }

    bool OnStartAdvise(const wxString&, const wxString& item) override
    {
        wxString rest;
        unsigned long size = 0;
        if (item.StartsWith("shared ", &rest) && rest.ToULong(&size))
        {
            m_sharedTimer.Bind(wxEVT_TIMER, [this, size](wxTimerEvent&) { SendShared(size); });
            m_sharedTimer.StartOnce(1);
            return true;
        }
        if (item != "feed")
            return false;
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Feed(); });
        m_timer.Start(1);
        return true;
    }

    bool OnStopAdvise(const wxString&, const wxString&) override
    {
        m_timer.Stop();
        return true;
    }

    bool OnDisconnect() override
    {
        m_timer.Stop();
        return pvTCPConnection::OnDisconnect();
    }

private:
    void SendShared(size_t size)
    {
        std::shared_ptr<char[]> bytes(new char[size]);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i % 251);
        AdviseShared("shared", bytes, size, wxIPC_PRIVATE);
        AdviseShared("shared", bytes, size, wxIPC_PRIVATE);
        Advise("shared", "end", 3, wxIPC_TEXT);
    }

    void Feed()
    {
        const std::string number = std::to_string(m_sent + 1);
        if (Advise("feed", number.data(), number.size(), wxIPC_TEXT))
            ++m_sent;
    }

    wxTimer m_timer;
    wxTimer m_sharedTimer;
    unsigned long m_sent = 0;
    wxString m_reply;
    wxString m_poked;
    wxCharBuffer m_bytes;
    std::vector<char> m_blob;
};

class PeerServer : public pvTCPServer
{
public:
    pvTCPConnection* OnAcceptConnection(const wxString& topic) override
    {
        return topic.StartsWith("pvIpc") ? new PeerConnection() : nullptr;
    }
};

class PeerApp : public wxAppConsole
{
public:
    bool OnInit() override
    {
        if (argc >= 4)
            pvTCPConnection::SetTimeoutsForTesting(std::atoi(argv[2].utf8_str()),
                                                   std::atoi(argv[3].utf8_str()));
        if (!m_server.Create("0"))
            return false;
        std::printf("PORT %d\n", m_server.GetPort());
        std::fflush(stdout);
        // The test ends the server by closing our standard input.
        std::thread(
            [this]()
            {
                char c;
                while (read(0, &c, 1) > 0)
                {
                }
                CallAfter([this]() { ExitMainLoop(); });
            })
            .detach();
        return true;
    }

private:
    PeerServer m_server;
};

// A plain socket listening on a free port of 127.0.0.1; -1 on failure.
int ListenOnFreePort(int& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(fd, 4096) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return -1;
    port = ntohs(a.sin_port);
    return fd;
}

int ConnectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

std::string Frame(uint8_t kind, const std::string& text, const std::string& data)
{
    std::string frame(PV_IPC_FRAME_HEADER, '\0');
    frame[0] = static_cast<char>(kind);
    for (int i = 0; i < 4; ++i)
    {
        frame[4 + i] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
        frame[8 + i] = static_cast<char>((data.size() >> (8 * i)) & 0xFF);
    }
    return frame + text + data;
}

int RunSquatter()
{
    int port = 0;
    const int listener = ListenOnFreePort(port);
    if (listener < 0)
        return 1;
    std::printf("PORT %d\n", port);
    std::fflush(stdout);
    std::vector<pollfd> fds = {{0, POLLIN, 0}, {listener, POLLIN, 0}};
    unsigned long received = 0;
    for (;;)
    {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        char buffer[4096];
        if (fds[0].revents && read(0, buffer, sizeof(buffer)) <= 0)
            break;
        if (fds[1].revents & POLLIN)
        {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        }
        for (size_t i = 2; i < fds.size(); ++i)
        {
            if (fds[i].revents == 0 || fds[i].fd < 0)
                continue;
            const ssize_t n = recv(fds[i].fd, buffer, sizeof(buffer), 0);
            if (n > 0)
                received += static_cast<unsigned long>(n);
            else
            {
                close(fds[i].fd);
                fds[i].fd = -1; // poll skips it
            }
        }
    }
    std::printf("RECEIVED %lu\n", received);
    return 0;
}

int RunAttack(int port, int pairs, int rounds)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    int ownPort = 0;
    const int listener = ListenOnFreePort(ownPort);
    std::vector<int> table;
    for (int i = 0; i < pairs && listener >= 0; ++i)
    {
        const int a = ConnectTo(ownPort);
        const int b = a >= 0 ? accept(listener, nullptr, nullptr) : -1;
        if (b < 0)
            break;
        table.push_back(a);
        table.push_back(b);
    }
    const std::string frames =
        Frame(pvIPC_CONNECT, "pvIpcAttack", "") + Frame(pvIPC_EXECUTE, "", "attack");
    for (int i = 0; i < rounds; ++i)
    {
        const int fd = ConnectTo(port);
        if (fd < 0)
            continue;
        [[maybe_unused]] ssize_t n = send(fd, frames.data(), frames.size(), MSG_NOSIGNAL);
        close(fd);
    }
    std::printf("DONE %zu\n", table.size() / 2);
    return 0;
}

int RunClient(const char* port)
{
    wxInitializer init;
    pvTCPClient client;
    pvTCPConnection* connection = client.MakeConnection("localhost", port, "pvIpcPeer");
    const bool connected = connection != nullptr;
    std::printf("%s\n", connected ? "CONNECTED" : "REFUSED");
    if (!connected && !client.GetLastRefusal().empty())
        std::printf("REASON %s\n", static_cast<const char*>(client.GetLastRefusal().utf8_str()));
    delete connection;
    return connected ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "client") == 0)
        return RunClient(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "squat") == 0)
        return RunSquatter();
    if (argc >= 5 && std::strcmp(argv[1], "attack") == 0)
        return RunAttack(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc >= 2 && std::strcmp(argv[1], "server") == 0)
    {
        wxApp::SetInstance(new PeerApp());
        return wxEntry(argc, argv);
    }
    std::fprintf(stderr, "usage: ipc_peer server [CONNECT_MS REPLY_MS] | client PORT | squat | "
                         "attack PORT PAIRS ROUNDS\n");
    return 2;
}
