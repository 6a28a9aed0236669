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
//   ipc_peer ping PORT COUNT [session]
//                          COUNT times connects, asks the shell command "ping" and
//                          disconnects; prints "PING <milliseconds> ANSWERED" (or "FAILED")
//                          for each, measured from before the connect to the reply; with
//                          "session", connects once and asks COUNT times on that connection,
//                          each measured from before the request
//   ipc_peer hold PORT COUNT
//                          makes COUNT connections and leaves them idle; prints "HELD <n>"
//                          (those the server accepted), and closes them all once its standard
//                          input closes
//   ipc_peer flood PORT DESCRIPTORS INTERVAL_MS
//                          holds DESCRIPTORS descriptors open (as many as its limit allows),
//                          prints "HOLDING <n>", then connects to PORT every INTERVAL_MS
//                          milliseconds, each connection kept until the server ends it, until
//                          its standard input closes; prints "CONNECTIONS <n>"
//   ipc_peer trickle PORT COUNT BYTES
//                          makes COUNT connections, each of which sends its topic and then the
//                          header of a request that claims BYTES bytes, then trickles 1 byte every
//                          2 s; prints "CONNECTED <n>", then "ENDED <reason>" for each as the
//                          server ends it ("ENDED -" without a reason), until its standard
//                          input closes
//   ipc_peer heavy PORT COUNT QUEUED ITEM
//                          makes COUNT connections and keeps QUEUED requests ITEM waiting on
//                          each (one more for each reply it reads); prints "QUEUED <n>", and
//                          "REPLIES <n>" once its standard input closes
//   ipc_peer stay PORT     connects, prints "CONNECTED", waits until the server ends the
//                          connection and prints "ENDED <reason>", then connects again and
//                          prints "CONNECTED" or "REFUSED <reason>"
//   ipc_peer setuid PORT ROUNDS PROGRAM [ARGUMENTS...]
//                          ROUNDS times: makes a socket, starts the setuid program PROGRAM,
//                          which inherits it and waits for a password, connects the socket to
//                          PORT, parks its own copy in flight in a socketpair and closes it
//                          (so that only the setuid program holds it), takes it back a moment
//                          later and sends its topic; prints "CONNECT_OK", "REFUSED <reason>"
//                          or "CLOSED" for each round (after CONNECT_OK it asks the shell
//                          command "get_app_settings" and prints "ANSWERED <bytes>" when it is
//                          answered)
//
// Server behaviour: topics must begin with "pvIpc"; request "echo TEXT" replies TEXT,
// "sent" replies how many advises were sent, "executed" how many executes were accepted,
// "blob N" replies N bytes, "sleep MS" keeps the main loop busy for MS milliseconds and
// replies "slept", anything else fails; execute is accepted; poke is accepted for the item
// "poke" and its data kept for the request "poked"; start advise on "feed" sends the numbers
// 1, 2, 3, ... as advises every millisecond until stop advise; start advise on "shared N"
// sends N bytes (byte i is i % 251) twice from one shared buffer, then the advise "end".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// As many descriptors as the process may have.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int RunAttack(int port, int pairs, int rounds)
{
    RaiseDescriptorLimit();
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

// Whether the standard input is closed (or has ended), without waiting.
bool InputClosed()
{
    pollfd p{0, POLLIN, 0};
    char c;
    return poll(&p, 1, 0) == 1 && read(0, &c, 1) <= 0;
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int RunPing(const char* port, int count, bool session)
{
    wxInitializer init;
    pvTCPClient client;
    std::unique_ptr<pvTCPConnection> connection;
    if (session)
        connection.reset(client.MakeConnection("localhost", port, "pvIpcPing"));
    for (int i = 0; i < count; ++i)
    {
        const int64_t began = NowMs();
        if (!session)
            connection.reset(client.MakeConnection("localhost", port, "pvIpcPing"));
        size_t size = 0;
        const bool answered =
            connection && connection->Request("shell_command ping", &size, wxIPC_PRIVATE);
        std::printf("PING %lld %s\n", static_cast<long long>(NowMs() - began),
                    answered ? "ANSWERED" : "FAILED");
        std::fflush(stdout);
        if (!session)
            connection.reset(); // gone before the next one is timed
    }
    return 0;
}

int RunHold(const char* port, int count)
{
    wxInitializer init;
    pvTCPClient client;
    std::vector<std::unique_ptr<pvTCPConnection>> held;
    for (int i = 0; i < count; ++i)
    {
        std::unique_ptr<pvTCPConnection> connection(
            client.MakeConnection("localhost", port, "pvIpcHold"));
        if (connection)
            held.push_back(std::move(connection));
    }
    std::printf("HELD %zu\n", held.size());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0)
    {
    }
    return 0;
}

int RunFlood(int port, int descriptors, int intervalMs)
{
    RaiseDescriptorLimit();
    // Copies of one socket: each is an entry of its own in the process's descriptor table.
    const int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int held = first >= 0 ? 1 : 0;
    while (first >= 0 && held < descriptors && fcntl(first, F_DUPFD_CLOEXEC, 0) >= 0)
        ++held;
    // Room for the connections themselves.
    for (int fd = first + held - 1; held > 16 && fd >= first + held - 16; --fd)
        close(fd);
    std::printf("HOLDING %d\n", held > 16 ? held - 16 : held);
    std::fflush(stdout);
    // Each connection stays open until the server ends it (or for a second), as a client that
    // waits for its answer does: the server must look at a live peer each time.
    std::vector<pollfd> open;
    unsigned long connections = 0;
    int64_t next = NowMs();
    while (!InputClosed())
    {
        if (NowMs() >= next && open.size() < 64)
        {
            next = NowMs() + intervalMs;
            const int fd = ConnectTo(port);
            if (fd >= 0)
            {
                ++connections;
                open.push_back({fd, POLLIN, static_cast<short>(0)});
            }
        }
        poll(open.data(), open.size(), std::max<int>(1, static_cast<int>(next - NowMs())));
        for (size_t i = 0; i < open.size();)
        {
            if (open[i].revents != 0)
            {
                close(open[i].fd);
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
            }
            else
                ++i;
        }
    }
    for (const pollfd& p : open)
        close(p.fd);
    std::printf("CONNECTIONS %lu\n", connections);
    return 0;
}

// A message of one byte with room for one descriptor.
struct DescriptorMessage
{
    DescriptorMessage()
    {
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    char byte = 'd';
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

// Sends `fd` over the socket `through`; false when it could not.
bool SendDescriptor(int through, int fd)
{
    DescriptorMessage m;
    cmsghdr* header = CMSG_FIRSTHDR(&m.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    return sendmsg(through, &m.message, 0) == 1;
}

// The descriptor waiting on the socket `from`, or -1.
int ReceiveDescriptor(int from)
{
    DescriptorMessage m;
    if (recvmsg(from, &m.message, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    cmsghdr* header = CMSG_FIRSTHDR(&m.message);
    if (!header || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    return fd;
}

// Starts the setuid program `argv` with the socket `inherited` among its descriptors, its
// standard input a pipe it waits on; returns once it asks for its password (or after 5 s).
pid_t StartHolder(char** argv, int inherited, int& input)
{
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        fcntl(inherited, F_SETFD, 0); // kept across exec
        execv(argv[0], argv);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input = in[1];
    std::string said;
    const int64_t deadline = NowMs() + 5000;
    while (said.find("assword") == std::string::npos && NowMs() < deadline)
    {
        pollfd p{out[0], POLLIN, 0};
        char chunk[256];
        if (poll(&p, 1, 100) == 1)
        {
            const ssize_t n = read(out[0], chunk, sizeof(chunk));
            if (n <= 0)
                break;
            said.append(chunk, static_cast<size_t>(n));
        }
    }
    close(out[0]);
    return pid;
}

// The server's answer to the topic on `fd`: its kind and text; false when none came.
bool ReadAnswer(int fd, uint8_t& kind, std::string& text)
{
    std::string input;
    const int64_t deadline = NowMs() + 10000;
    while (NowMs() < deadline)
    {
        if (input.size() >= PV_IPC_FRAME_HEADER)
        {
            uint32_t textLength = 0;
            for (int i = 0; i < 4; ++i)
                textLength |= static_cast<uint32_t>(static_cast<unsigned char>(input[4 + i]))
                              << (8 * i);
            if (input.size() >= PV_IPC_FRAME_HEADER + textLength)
            {
                kind = static_cast<uint8_t>(input[0]);
                text = input.substr(PV_IPC_FRAME_HEADER, textLength);
                return true;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1)
            continue;
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0)
            return false;
        input.append(chunk, static_cast<size_t>(n));
    }
    return false;
}

int RunSetuidHolder(int port, int rounds, char** program)
{
    for (int round = 0; round < rounds; ++round)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        int pair[2];
        if (fd < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return 1;
        int input = -1;
        const pid_t holder = StartHolder(program, fd, input);
        if (holder < 0)
            return 1;
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        // In flight, a descriptor is in no process's table: the setuid program alone holds
        // the socket while the server looks.
        ok = ok && SendDescriptor(pair[0], fd);
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int back = ok ? ReceiveDescriptor(pair[1]) : -1;
        const std::string hello = Frame(pvIPC_CONNECT, "pvIpcHolder", "");
        uint8_t kind = 0;
        std::string text;
        if (back >= 0 &&
            send(back, hello.data(), hello.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(hello.size()) &&
            ReadAnswer(back, kind, text))
        {
            if (kind == pvIPC_CONNECT_OK)
            {
                std::printf("CONNECT_OK\n");
                const std::string ask = Frame(pvIPC_REQUEST, "shell_command get_app_settings", "");
                if (send(back, ask.data(), ask.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(ask.size()) &&
                    ReadAnswer(back, kind, text) && kind == pvIPC_REPLY)
                    std::printf("ANSWERED\n");
            }
            else
                std::printf("REFUSED %s\n", text.c_str());
        }
        else
            std::printf("CLOSED\n");
        std::fflush(stdout);
        if (back >= 0)
            close(back);
        close(pair[0]);
        close(pair[1]);
        close(input);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    return 0;
}

// A raw connection that has sent its topic and had it accepted; -1 otherwise.
int ConnectWithTopic(int port, const std::string& topic)
{
    const int fd = ConnectTo(port);
    if (fd < 0)
        return -1;
    const std::string hello = Frame(pvIPC_CONNECT, topic, "");
    uint8_t kind = 0;
    std::string text;
    if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()) ||
        !ReadAnswer(fd, kind, text) || kind != pvIPC_CONNECT_OK)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// The frames read from one raw connection: their kinds and texts, as they complete.
struct FrameReader
{
    std::string input;

    // Reads what is there; false once the peer has closed.
    bool Read(int fd)
    {
        char chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (n > 0)
            input.append(chunk, static_cast<size_t>(n));
        return true;
    }

    // The next whole frame; false while there is none.
    bool Next(uint8_t& kind, std::string& text)
    {
        if (input.size() < PV_IPC_FRAME_HEADER)
            return false;
        uint32_t lengths[2] = {0, 0};
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 4; ++i)
                lengths[j] |= static_cast<uint32_t>(static_cast<unsigned char>(input[4 + 4 * j + i]))
                              << (8 * i);
        const size_t total = PV_IPC_FRAME_HEADER + lengths[0] + lengths[1];
        if (input.size() < total)
            return false;
        kind = static_cast<uint8_t>(input[0]);
        text = input.substr(PV_IPC_FRAME_HEADER, lengths[0]);
        input.erase(0, total);
        return true;
    }
};

int RunTrickle(int port, int count, uint32_t bytes)
{
    std::vector<int> fds;
    // A request that claims `bytes` bytes, of which only its header is sent now.
    std::string header = Frame(pvIPC_REQUEST, "", "");
    const uint32_t claimed = bytes - PV_IPC_FRAME_HEADER;
    for (int i = 0; i < 4; ++i)
        header[8 + i] = static_cast<char>((claimed >> (8 * i)) & 0xFF);
    for (int i = 0; i < count; ++i)
    {
        const int fd = ConnectWithTopic(port, "pvIpcTrickle");
        if (fd >= 0 &&
            send(fd, header.data(), header.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(header.size()))
            fds.push_back(fd);
        else if (fd >= 0)
            close(fd);
    }
    std::printf("CONNECTED %zu\n", fds.size());
    std::fflush(stdout);
    std::vector<FrameReader> readers(fds.size());
    std::vector<bool> ended(fds.size(), false);
    size_t left = fds.size();
    int64_t next = NowMs() + 2000;
    while (left > 0 && !InputClosed())
    {
        std::vector<pollfd> polled;
        for (size_t i = 0; i < fds.size(); ++i)
            polled.push_back({ended[i] ? -1 : fds[i], POLLIN, 0});
        poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(1, next - NowMs())));
        for (size_t i = 0; i < fds.size(); ++i)
        {
            if (ended[i] || polled[i].revents == 0)
                continue;
            const bool open = readers[i].Read(fds[i]);
            uint8_t kind = 0;
            std::string text;
            std::string reason;
            while (readers[i].Next(kind, text))
                if (kind == pvIPC_DISCONNECT && !text.empty())
                    reason = text;
            if (!open || !reason.empty())
            {
                std::printf("ENDED %s\n", reason.empty() ? "-" : reason.c_str());
                std::fflush(stdout);
                ended[i] = true;
                --left;
            }
        }
        if (NowMs() >= next)
        {
            next = NowMs() + 2000;
            for (size_t i = 0; i < fds.size(); ++i)
                if (!ended[i])
                    [[maybe_unused]] ssize_t n = send(fds[i], "x", 1, MSG_NOSIGNAL);
        }
    }
    for (const int fd : fds)
        close(fd);
    return 0;
}

int RunHeavy(int port, int count, int queued, const std::string& item)
{
    const std::string request = Frame(pvIPC_REQUEST, item, "");
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
    {
        const int fd = ConnectWithTopic(port, "pvIpcHeavy");
        if (fd < 0)
            continue;
        for (int j = 0; j < queued; ++j)
            [[maybe_unused]] ssize_t n = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    std::printf("QUEUED %zu\n", fds.size() * static_cast<size_t>(queued));
    std::fflush(stdout);
    std::vector<FrameReader> readers(fds.size());
    unsigned long replies = 0;
    uint64_t bytes = 0;
    while (!InputClosed())
    {
        std::vector<pollfd> polled;
        for (const int fd : fds)
            polled.push_back({fd, POLLIN, 0});
        poll(polled.data(), polled.size(), 100);
        for (size_t i = 0; i < fds.size(); ++i)
        {
            if (polled[i].revents == 0 || fds[i] < 0)
                continue;
            if (!readers[i].Read(fds[i]))
            {
                close(fds[i]);
                fds[i] = -1;
                continue;
            }
            uint8_t kind = 0;
            std::string text;
            const size_t before = readers[i].input.size();
            while (readers[i].Next(kind, text))
            {
                ++replies;
                bytes += before; // roughly: what this read completed
                [[maybe_unused]] ssize_t n =
                    send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
            }
        }
    }
    for (const int fd : fds)
        if (fd >= 0)
            close(fd);
    std::printf("REPLIES %lu BYTES %llu\n", replies, static_cast<unsigned long long>(bytes));
    return 0;
}

// A client whose connections stay this program's to delete when the server ends them.
class KeptClient : public pvTCPClient
{
    class Kept : public pvTCPConnection
    {
        bool OnDisconnect() override { return true; }
    };

public:
    pvTCPConnection* OnMakeConnection() override { return new Kept(); }
};

int RunStay(const char* port)
{
    wxInitializer init;
    KeptClient client;
    std::unique_ptr<pvTCPConnection> connection(
        client.MakeConnection("localhost", port, "pvIpcStay"));
    if (!connection)
    {
        std::printf("REFUSED %s\n", static_cast<const char*>(client.GetLastRefusal().utf8_str()));
        return 1;
    }
    std::printf("CONNECTED\n");
    std::fflush(stdout);
    while (connection->IsConnected() && !InputClosed())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("ENDED %s\n", static_cast<const char*>(connection->GetDisconnectReason().utf8_str()));
    connection.reset();
    connection.reset(client.MakeConnection("localhost", port, "pvIpcStay"));
    if (connection)
        std::printf("CONNECTED\n");
    else
        std::printf("REFUSED %s\n", static_cast<const char*>(client.GetLastRefusal().utf8_str()));
    std::fflush(stdout);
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
    if (argc >= 4 && std::strcmp(argv[1], "ping") == 0)
        return RunPing(argv[2], std::atoi(argv[3]),
                       argc >= 5 && std::strcmp(argv[4], "session") == 0);
    if (argc >= 4 && std::strcmp(argv[1], "hold") == 0)
        return RunHold(argv[2], std::atoi(argv[3]));
    if (argc >= 5 && std::strcmp(argv[1], "flood") == 0)
        return RunFlood(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc >= 5 && std::strcmp(argv[1], "trickle") == 0)
        return RunTrickle(std::atoi(argv[2]), std::atoi(argv[3]),
                          static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
    if (argc >= 6 && std::strcmp(argv[1], "heavy") == 0)
        return RunHeavy(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    if (argc >= 3 && std::strcmp(argv[1], "stay") == 0)
        return RunStay(argv[2]);
    if (argc >= 5 && std::strcmp(argv[1], "setuid") == 0)
        return RunSetuidHolder(std::atoi(argv[2]), std::atoi(argv[3]), argv + 4);
    if (argc >= 2 && std::strcmp(argv[1], "server") == 0)
    {
        wxApp::SetInstance(new PeerApp());
        return wxEntry(argc, argv);
    }
    std::fprintf(stderr, "usage: ipc_peer server [CONNECT_MS REPLY_MS] | client PORT | squat | "
                         "attack PORT PAIRS ROUNDS | ping PORT COUNT | hold PORT COUNT | "
                         "flood PORT DESCRIPTORS INTERVAL_MS | trickle PORT COUNT BYTES | "
                         "heavy PORT COUNT QUEUED ITEM | stay PORT | "
                         "setuid PORT ROUNDS PROGRAM [ARGUMENTS...]\n");
    return 2;
}
