#include "platform/SocketPeer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Accounts.h"
#include "platform/TrustedWay.h"

namespace
{
// What the kernel reports for one TCP socket.
struct pvSocketRow
{
    int state = 0;
    uid_t uid = 0;
    unsigned long inode = 0;
};

enum class pvLookup
{
    Found,
    NotFound,
    Unavailable // the kernel interface cannot be used here
};

// The socket whose local end is `local` and whose remote end is `remote`, asked of the kernel
// by its exact address tuple over NETLINK_SOCK_DIAG.
pvLookup f_DiagLookup(const sockaddr_in& local, const sockaddr_in& remote, pvSocketRow& row)
{
    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return pvLookup::Unavailable;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST; // one socket, not a dump
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = local.sin_port;
    message.request.id.idiag_dport = remote.sin_port;
    message.request.id.idiag_src[0] = local.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    message.request.id.idiag_if = 0;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(message)))
    {
        close(nl);
        return pvLookup::Unavailable;
    }
    alignas(nlmsghdr) char buffer[8192];
    pollfd p{nl, POLLIN, 0};
    const ssize_t n = poll(&p, 1, 2000) == 1 ? recv(nl, buffer, sizeof(buffer), 0) : -1;
    close(nl);
    if (n <= 0)
        return pvLookup::Unavailable;
    auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
    int left = static_cast<int>(n);
    for (; NLMSG_OK(reply, left); reply = NLMSG_NEXT(reply, left))
    {
        if (reply->nlmsg_type == NLMSG_ERROR)
        {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
            // ENOENT: no such socket. Anything else: the query itself is not served here.
            return error->error == -ENOENT ? pvLookup::NotFound : pvLookup::Unavailable;
        }
        if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
        // Without a connection on the tuple the kernel answers with a listener on the port.
        if (found->id.idiag_sport != local.sin_port || found->id.idiag_dport != remote.sin_port ||
            found->id.idiag_src[0] != local.sin_addr.s_addr ||
            found->id.idiag_dst[0] != remote.sin_addr.s_addr)
            return pvLookup::NotFound;
        row.state = found->idiag_state;
        row.uid = found->idiag_uid;
        row.inode = found->idiag_inode;
        return pvLookup::Found;
    }
    return pvLookup::Unavailable;
}

// "0100007F:1093" as /proc/net/tcp writes an IPv4 address (network order read as a host
// integer) and a port.
std::string f_ProcAddress(const sockaddr_in& address)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%08X:%04X", address.sin_addr.s_addr,
                  ntohs(address.sin_port));
    return text;
}

// The same question answered from /proc/net/tcp, for kernels without the netlink query.
pvLookup f_ProcLookup(const sockaddr_in& local, const sockaddr_in& remote, pvSocketRow& row)
{
    std::ifstream table("/proc/net/tcp");
    if (!table)
        return pvLookup::Unavailable;
    const std::string wantLocal = f_ProcAddress(local);
    const std::string wantRemote = f_ProcAddress(remote);
    std::string line;
    std::getline(table, line); // column titles
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits;
        unsigned long owner = 0;
        unsigned long timeouts = 0;
        unsigned long inode = 0;
        if (!(fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >>
              retransmits >> owner >> timeouts >> inode))
            continue;
        // Rows of closing sockets share the tuple with no owner (uid 0): only an established
        // row counts, and the first such row is the connection's own.
        if (localAddress == wantLocal && remoteAddress == wantRemote && state == "01")
        {
            row.state = TCP_ESTABLISHED;
            row.uid = static_cast<uid_t>(owner);
            row.inode = inode;
            return pvLookup::Found;
        }
    }
    return pvLookup::NotFound;
}
} // namespace

bool pvSysGetLoopbackPeerUid(int fd, bool mayBeUnaccepted, uid_t& uid, wxString& why)
{
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET)
    {
        why = "the socket has no IPv4 address";
        return false;
    }
    length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET)
    {
        why = "the peer is gone";
        return false;
    }

    // The other end is the socket whose local end is our peer and whose remote end is us.
    // While this socket stays open no other socket can hold that tuple in the established
    // state, and a socket's owner is fixed when it is created: the answer cannot be swapped
    // for another process's between this check and the bytes read afterwards.
    pvSocketRow row;
    pvLookup found = f_DiagLookup(peer, local, row);
    if (found == pvLookup::Unavailable)
        found = f_ProcLookup(peer, local, row);
    if (found == pvLookup::Unavailable)
    {
        why = "the kernel does not report socket owners";
        return false;
    }
    if (found == pvLookup::NotFound)
    {
        why = "the peer's socket is not found";
        return false;
    }
    if (row.state != TCP_ESTABLISHED)
    {
        why = "the peer's socket is closing or closed";
        return false;
    }
    if (row.inode == 0 && !mayBeUnaccepted)
    {
        why = "no process holds the peer's socket";
        return false;
    }
    uid = row.uid;
    return true;
}

bool pvSysIsLocalChannelUserAllowed(uid_t uid)
{
    if (pvSysIsTrustedOwner(uid))
        return true;

    unsigned groupId = 0;
    if (!pvSysGetGroupId(PALVANE_GROUP_NAME, groupId))
        return false;
    const auto channelGroup = static_cast<gid_t>(groupId);

    pvSysAccount account;
    if (!pvSysGetAccount(static_cast<unsigned>(uid), account))
        return false;
    const auto primary = static_cast<gid_t>(account.gid);
    if (primary == channelGroup)
        return true;

    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(account.name.c_str(), primary, groups.data(), &count) < 0)
    {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(account.name.c_str(), primary, groups.data(), &count) < 0)
            return false;
    }
    for (int i = 0; i < count; ++i)
    {
        if (groups[static_cast<size_t>(i)] == channelGroup)
            return true;
    }
    return false;
}

namespace
{
// The process holding the socket of inode `inode`, found among /proc's descriptors (those of
// processes this one may look into); false where none is seen.
bool f_SocketHolder(unsigned long inode, long& pid, std::string& name)
{
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* processes = opendir("/proc");
    if (!processes)
        return false;
    bool found = false;
    while (!found)
    {
        const dirent* entry = readdir(processes);
        if (!entry)
            break;
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        if (id <= 0 || *end != '\0')
            continue;
        const std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
        DIR* descriptors = opendir(fdFolder.c_str());
        if (!descriptors)
            continue;
        while (const dirent* fd = readdir(descriptors))
        {
            char target[64];
            const std::string link = fdFolder + "/" + fd->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            if (wanted == target)
            {
                found = true;
                pid = id;
                std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
                std::getline(comm, name);
                break;
            }
        }
        closedir(descriptors);
    }
    closedir(processes);
    return found;
}
} // namespace

wxString pvSysDescribePortHolder(int port)
{
    std::ifstream table("/proc/net/tcp");
    if (!table)
        return wxString();
    std::string line;
    std::getline(table, line); // column titles
    bool closing = false;
    while (std::getline(table, line))
    {
        unsigned address = 0;
        unsigned localPort = 0;
        unsigned state = 0;
        unsigned long owner = 0;
        unsigned long inode = 0;
        // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode"
        if (std::sscanf(line.c_str(), " %*s %8X:%4X %*s %2X %*s %*s %*s %lu %*s %lu", &address,
                        &localPort, &state, &owner, &inode) != 5 ||
            static_cast<int>(localPort) != port)
            continue;
        if (state == 0x0A) // listening
        {
            long pid = 0;
            std::string name;
            const wxString account = pvSysGetAccountName(static_cast<unsigned>(owner));
            if (inode != 0 && f_SocketHolder(inode, pid, name))
                return wxString::Format("a program listening there, %s (pid %ld, user %s)",
                                        wxString::FromUTF8(name.c_str()), pid, account);
            return "a program of user " + account + " listening there";
        }
        if (state == TCP_TIME_WAIT)
            closing = true;
    }
    if (closing)
        return "connections of a program that has ended, which the system keeps for up to a "
               "minute";
    return wxString();
}

bool pvSysEndClosedConnectionsOnPort(int port)
{
    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return false;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_TIME_WAIT;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(message)))
    {
        close(nl);
        return false;
    }
    // The closed connections on the port, as the dump lists them.
    std::vector<inet_diag_sockid> closed;
    alignas(nlmsghdr) char buffer[16384];
    bool done = false;
    while (!done)
    {
        pollfd p{nl, POLLIN, 0};
        const ssize_t n = poll(&p, 1, 2000) == 1 ? recv(nl, buffer, sizeof(buffer), 0) : -1;
        if (n <= 0)
            break;
        int left = static_cast<int>(n);
        for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, left);
             reply = NLMSG_NEXT(reply, left))
        {
            if (reply->nlmsg_type == NLMSG_DONE || reply->nlmsg_type == NLMSG_ERROR)
            {
                done = true;
                break;
            }
            if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
            if (ntohs(found->id.idiag_sport) == port &&
                found->id.idiag_src[0] == htonl(INADDR_LOOPBACK))
                closed.push_back(found->id);
        }
    }
    bool ended = false;
    for (const inet_diag_sockid& id : closed)
    {
        message = {};
        message.header.nlmsg_len = sizeof(message);
        message.header.nlmsg_type = SOCK_DESTROY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        message.header.nlmsg_seq = 2;
        message.request.sdiag_family = AF_INET;
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = 1u << TCP_TIME_WAIT;
        message.request.id = id;
        if (sendto(nl, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
                   sizeof(kernel)) != static_cast<ssize_t>(sizeof(message)))
            break;
        pollfd p{nl, POLLIN, 0};
        const ssize_t n = poll(&p, 1, 2000) == 1 ? recv(nl, buffer, sizeof(buffer), 0) : -1;
        if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))))
            break;
        const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
        if (reply->nlmsg_type == NLMSG_ERROR &&
            static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error == 0)
            ended = true;
    }
    close(nl);
    return ended;
}
