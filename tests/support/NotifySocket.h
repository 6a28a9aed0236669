// The receiving end of systemd's notification socket, opened by a test: a datagram socket at
// a path or under an abstract name, whose name goes into NOTIFY_SOCKET.
#pragma once

#include <string>
#include <vector>

namespace pvtest
{

class NotifySocket
{
public:
    // Binds to `name`: a path, or an abstract name when it begins with "@".
    explicit NotifySocket(const std::string& name);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    // The value for NOTIFY_SOCKET.
    const std::string& Name() const { return m_name; }

    // One datagram; false when none came within the time-out.
    bool Receive(std::string& datagram, int timeoutMs);
    // Datagrams until one equals `last` (included) or the time-out passes.
    std::vector<std::string> ReceiveUntil(const std::string& last, int timeoutMs);

private:
    std::string m_name;
    int m_fd = -1;
};

} // namespace pvtest
