/*
 * Binds a datagram socket to a filesystem path or an abstract name and reads the messages a child
 * process sends to it. Receive waits with poll for one datagram. ReceiveUntil repeats Receive
 * against one shared deadline. When binding fails the descriptor stays -1 and both reads return
 * nothing.
 */
#include "support/NotifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>

namespace pvtest
{

NotifySocket::NotifySocket(const std::string& name) : m_name(name)
{
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // An empty name, or one that would fill sun_path, leaves the socket unopened; the size check
    // keeps room for a path's terminating zero byte.
    if (name.empty() || name.size() >= sizeof address.sun_path)
        return;
    memcpy(address.sun_path, name.data(), name.size());
    // A leading "@" becomes the zero byte that marks the Linux abstract namespace.
    const bool abstract = name[0] == '@';
    if (abstract)
        address.sun_path[0] = '\0';
    // Path names count their terminating zero but abstract names do not: "/tmp/n" gives offset +
    // 7, "@n" gives offset + 2.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd >= 0 && bind(m_fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
    {
        close(m_fd);
        m_fd = -1;
    }
}

NotifySocket::~NotifySocket()
{
    if (m_fd >= 0)
        close(m_fd);
    // Binding to a path left a socket file behind, which is unlinked here; an abstract name goes
    // away with the descriptor.
    if (!m_name.empty() && m_name[0] == '/')
        unlink(m_name.c_str());
}

bool NotifySocket::Receive(std::string& datagram, int timeoutMs)
{
    if (m_fd < 0)
        return false;
    pollfd fd = {m_fd, POLLIN, 0};
    // A time-out (0) and a poll error (negative) both count as no datagram.
    if (poll(&fd, 1, timeoutMs) <= 0)
        return false;
    char buffer[4096];
    const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
    if (got < 0)
        return false;
    datagram.assign(buffer, static_cast<size_t>(got));
    return true;
}

std::vector<std::string> NotifySocket::ReceiveUntil(const std::string& last, int timeoutMs)
{
    std::vector<std::string> received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string datagram;
    for (;;)
    {
        // The time left is measured again each round, so timeoutMs bounds the whole loop rather
        // than each wait; a zero time-out returns an empty list.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || !Receive(datagram, static_cast<int>(left)))
            break;
        received.push_back(datagram);
        if (datagram == last)
            break;
    }
    return received;
}

} // namespace pvtest
