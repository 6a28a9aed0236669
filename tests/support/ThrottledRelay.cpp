/*
 * Implements the relay with one acceptor thread and one thread per connection. Start binds a
 * listening socket on a port the kernel picks and starts Accept. For each client, Accept starts a
 * Relay thread that connects to the target and copies both directions at the set rate. m_lock
 * guards m_sockets and m_relays, which Accept, Relay and Stop share. Stop sets m_stopping, shuts
 * sockets down to wake blocked calls, joins every thread, and only then closes descriptors.
 */
#include "support/ThrottledRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace pvtest
{
namespace
{
// Bytes passed on at a time: small, so the rate holds within a fraction of a second.
constexpr size_t f_piece = 16 * 1024;

// Port 0 asks the kernel for any free port when binding.
sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool SendAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which would end the test process.
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // A zero return is treated as failure so the loop cannot spin without progress.
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}
} // namespace

ThrottledRelay::~ThrottledRelay()
{
    Stop();
}

bool ThrottledRelay::Start(uint16_t target, size_t bytesPerSecond, std::string& why)
{
    m_target = target;
    m_rate = bytesPerSecond;
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof(address);
    // getsockname after binding reads back the port the kernel chose.
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_listen, 16) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        // errno comes from whichever call failed first. A socket that was opened is closed later
        // by Stop.
        why = std::string("relay: ") + std::strerror(errno);
        return false;
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
    return true;
}

void ThrottledRelay::Stop()
{
    // Set first so the acceptor and relay loops see it when their poll or sleep returns.
    m_stopping = true;
    if (m_listen >= 0)
        shutdown(m_listen, SHUT_RDWR);
    // The acceptor is joined first, so no new threads or sockets are added while Stop walks the
    // vectors.
    if (m_acceptor.joinable())
        m_acceptor.join();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Shutting every socket down makes blocked recv or send calls in relay threads return, so
        // the joins below finish.
        for (int fd : m_sockets)
            shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& relay : m_relays)
        relay.join();
    m_relays.clear();
    // Descriptors are closed only after all threads end, so no thread can use a number the system
    // has reused.
    for (int fd : m_sockets)
        close(fd);
    m_sockets.clear();
    if (m_listen >= 0)
        close(m_listen);
    m_listen = -1;
}

void ThrottledRelay::Accept()
{
    while (!m_stopping)
    {
        pollfd ready = {m_listen, POLLIN, 0};
        // The 100 ms timeout bounds how long the loop takes to notice m_stopping.
        if (poll(&ready, 1, 100) <= 0)
            continue;
        const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Held while pushing because Stop reads m_sockets under the same lock.
        std::lock_guard<std::mutex> lock(m_lock);
        m_sockets.push_back(client);
        m_relays.emplace_back([this, client] { Relay(client); });
    }
}

void ThrottledRelay::Relay(int client)
{
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(m_target);
    if (server < 0 ||
        connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        if (server >= 0)
            close(server);
        // The client descriptor is left open for Stop to close, since it is already in m_sockets.
        shutdown(client, SHUT_RDWR);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_sockets.push_back(server);
    }
    // Each direction keeps to the rate on its own, without credit for idle time: a piece is
    // passed on no sooner than its bytes take at the rate after the piece before.
    std::chrono::steady_clock::time_point next[2] = {std::chrono::steady_clock::now(),
                                                     std::chrono::steady_clock::now()};
    const int from[2] = {client, server};
    const int to[2] = {server, client};
    char buffer[f_piece];
    while (!m_stopping)
    {
        pollfd ready[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(ready, 2, 100) <= 0)
            continue;
        for (int side = 0; side < 2; ++side)
        {
            // POLLHUP and POLLERR are handled as readable, so recv returns 0 or an error and the
            // pair is ended.
            if (!(ready[side].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = recv(from[side], buffer, sizeof(buffer), 0);
            // A zero read is an orderly close by either side. Shutting both sockets ends both
            // directions together.
            if (got <= 0 || !SendAll(to[side], buffer, static_cast<size_t>(got)))
            {
                shutdown(client, SHUT_RDWR);
                shutdown(server, SHUT_RDWR);
                return;
            }
            // The wait is got × 1,000,000 / m_rate microseconds. For example, at 16384 bytes a
            // second, a full piece waits 1,000,000 µs and 4096 bytes wait 250,000 µs. Taking the
            // max with now keeps idle time from building credit.
            next[side] = std::max(next[side], std::chrono::steady_clock::now()) +
                         std::chrono::microseconds(static_cast<int64_t>(got) * 1000000 /
                                                   static_cast<int64_t>(m_rate));
            // Sleeping in 5 ms steps lets Stop cut a long wait short.
            while (!m_stopping && std::chrono::steady_clock::now() < next[side])
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

} // namespace pvtest
