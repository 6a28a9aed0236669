#include "platform/SocketPeer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// "0100007F:1093" as /proc/net/tcp writes an IPv4 address (network order read as a host
// integer) and a port.
std::string f_ProcAddress(const sockaddr_in& address)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%08X:%04X", address.sin_addr.s_addr,
                  ntohs(address.sin_port));
    return text;
}
} // namespace

bool pvSysGetLoopbackPeerUid(int fd, uid_t& uid)
{
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET)
        return false;
    length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET)
        return false;

    // The peer's own socket is the row whose local end is our peer and whose remote end is
    // us; its uid column is the account that created it.
    const std::string peerLocal = f_ProcAddress(peer);
    const std::string peerRemote = f_ProcAddress(local);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // column titles
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits;
        unsigned long owner = 0;
        if (!(fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >>
              retransmits >> owner))
            continue;
        if (localAddress == peerLocal && remoteAddress == peerRemote)
        {
            uid = static_cast<uid_t>(owner);
            return true;
        }
    }
    return false;
}

bool pvSysIsLocalChannelUserAllowed(uid_t uid)
{
    if (uid == 0 || uid == geteuid())
        return true;

    std::vector<char> buffer(16384);
    struct group grp;
    struct group* groupResult = nullptr;
    if (getgrnam_r(PALVANE_GROUP_NAME, &grp, buffer.data(), buffer.size(), &groupResult) != 0 ||
        !groupResult)
        return false;
    const gid_t channelGroup = groupResult->gr_gid;

    std::vector<char> userBuffer(16384);
    struct passwd pw;
    struct passwd* userResult = nullptr;
    if (getpwuid_r(uid, &pw, userBuffer.data(), userBuffer.size(), &userResult) != 0 || !userResult)
        return false;
    if (userResult->pw_gid == channelGroup)
        return true;

    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(userResult->pw_name, userResult->pw_gid, groups.data(), &count) < 0)
    {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(userResult->pw_name, userResult->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    for (int i = 0; i < count; ++i)
    {
        if (groups[static_cast<size_t>(i)] == channelGroup)
            return true;
    }
    return false;
}

wxString pvSysUserNameOf(uid_t uid)
{
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_name)
        return wxString::FromUTF8(result->pw_name);
    return wxString::Format("%lu", static_cast<unsigned long>(uid));
}
