#include "platform/SocketPeer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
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
#include <functional>
#include <list>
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
    unsigned long unread = 0; // bytes in its receive queue
    // All it has received (the kernel's tcp_info), when asked for; -1 when not told.
    long long received = -1;
};

// Where the kernel's struct tcp_info (linux/tcp.h, which only ever grows at its end) keeps
// tcpi_bytes_received; the C library's copy of the struct stops before it.
constexpr size_t f_TcpInfoBytesReceivedAt = 128;

enum class pvLookup
{
    Found,
    NotFound,
    Unavailable // the kernel interface cannot be used here
};

// A request of the kernel's sock_diag for TCP over IPv4.
struct pvDiagMessage
{
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// A request of `type` with `flags` for the sockets in `states` (a mask of TCP states).
pvDiagMessage f_DiagMessage(uint16_t type, uint16_t flags, uint32_t states)
{
    pvDiagMessage message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = flags;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;
    return message;
}

// The socket whose local end is `local` and whose remote end is `remote`, asked of the kernel
// by its exact address tuple over NETLINK_SOCK_DIAG.
pvLookup f_DiagLookup(const sockaddr_in& local, const sockaddr_in& remote, pvSocketRow& row,
                      bool withInfo = false)
{
    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return pvLookup::Unavailable;
    pvDiagMessage message = f_DiagMessage(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, ~0u); // one socket
    if (withInfo)
        message.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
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
        row.unread = found->idiag_rqueue;
        int attributesLeft = static_cast<int>(reply->nlmsg_len - NLMSG_LENGTH(sizeof(*found)));
        for (auto* attribute = reinterpret_cast<const rtattr*>(found + 1);
             RTA_OK(attribute, attributesLeft); attribute = RTA_NEXT(attribute, attributesLeft))
        {
            if (attribute->rta_type != INET_DIAG_INFO ||
                RTA_PAYLOAD(attribute) < f_TcpInfoBytesReceivedAt + sizeof(uint64_t))
                continue;
            uint64_t received = 0;
            std::memcpy(&received,
                        static_cast<const char*>(RTA_DATA(attribute)) + f_TcpInfoBytesReceivedAt,
                        sizeof(received));
            row.received = static_cast<long long>(received);
        }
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

// One socket asked of /proc/net/tcp: its row's two addresses as the table writes them, and
// where the answer goes.
struct pvProcQuestion
{
    std::string addresses; // "<local> <remote>", 27 characters
    pvSocketRow* row = nullptr;
    pvLookup* found = nullptr;
    // The bytes of the read under way before it was asked: the table is made as it is read, so
    // only the rows after them show the socket as it was once asked.
    uint64_t from = 0;
};

// Answers the question of `questions` that the line `text` of /proc/net/tcp, at `at` bytes into
// the read, answers; its index, or -1.
long f_AnswerFromLine(const std::string& text, uint64_t lineAt,
                      std::vector<pvProcQuestion>& questions)
{
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return -1;
    const size_t at = colon + 2; // ": "
    // The two addresses and the state: "0100007F:1093 0100007F:9C40 01". Rows of closing
    // sockets share the tuple with no owner (uid 0): only an established row counts, and the
    // first such row is the connection's own.
    if (at + 30 > text.size() || text.compare(at + 28, 2, "01") != 0)
        return -1;
    for (size_t i = 0; i < questions.size(); ++i)
    {
        pvProcQuestion& question = questions[i];
        if (*question.found != pvLookup::NotFound || lineAt < question.from ||
            text.compare(at, question.addresses.size(), question.addresses) != 0)
            continue;
        unsigned long owner = 0;
        unsigned long inode = 0;
        if (std::sscanf(text.c_str() + at + 30, " %*s %*s %*s %lu %*s %lu", &owner, &inode) != 2)
            continue;
        question.row->state = TCP_ESTABLISHED;
        question.row->uid = static_cast<uid_t>(owner);
        question.row->inode = inode;
        *question.found = pvLookup::Found;
        return static_cast<long>(i);
    }
    return -1;
}

// One read of /proc/net/tcp, for kernels without the netlink query. The kernel makes the table
// as it is read, walking its whole socket hash (milliseconds on a large machine), so the read
// stops as soon as every question is answered; each line is looked at only as far as its
// addresses and state, and only the lines asked for are read on to their owner and inode.
// Before each chunk `join` may add questions (asked from the bytes read so far on), or end the
// read by returning false; each answer found goes to `answered` at once. False when the table
// cannot be read.
bool f_ProcRead(std::vector<pvProcQuestion>& questions,
                const std::function<bool(uint64_t)>& join,
                const std::function<void(size_t)>& answered)
{
    const int fd = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string pending;
    uint64_t pendingAt = 0; // where `pending` begins in the read
    uint64_t read_ = 0;
    bool titles = true; // the first line names the columns
    char chunk[16384];
    while (true)
    {
        if (!join(read_))
            break;
        // The read goes on while a question asked from its start is open; those asked later
        // are answered on the way or by the next read, which begins at once, sooner than this
        // one would come round to their rows.
        bool open_ = false;
        for (const pvProcQuestion& question : questions)
            open_ = open_ || (*question.found == pvLookup::NotFound && question.from == 0);
        if (!open_)
            break;
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        read_ += static_cast<uint64_t>(n);
        pending.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
        {
            if (!titles)
            {
                const long i = f_AnswerFromLine(pending.substr(start, end - start),
                                                pendingAt + start, questions);
                if (i >= 0)
                    answered(static_cast<size_t>(i));
            }
            titles = false;
        }
        pending.erase(0, start);
        pendingAt += start;
    }
    close(fd);
    return true;
}

// The answers to every question from one read of /proc/net/tcp.
void f_ProcLookup(std::vector<pvProcQuestion>& questions)
{
    for (pvProcQuestion& question : questions)
        *question.found = pvLookup::NotFound;
    if (!f_ProcRead(questions, [](uint64_t) { return true; }, [](size_t) {}))
        for (pvProcQuestion& question : questions)
            *question.found = pvLookup::Unavailable;
}

// The addresses of the connected socket `fd`: false with the reason in `why`.
bool f_Endpoints(int fd, sockaddr_in& local, sockaddr_in& peer, wxString& why)
{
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
    return true;
}

// The answer of a query from what the kernel reported.
void f_Judge(pvSysPeerQuery& query, pvLookup found, const pvSocketRow& row)
{
    query.found = false;
    if (found == pvLookup::Unavailable)
        query.why = "the kernel does not report socket owners";
    else if (found == pvLookup::NotFound)
        query.why = "the peer's socket is not found";
    else if (row.state != TCP_ESTABLISHED)
        query.why = "the peer's socket is closing or closed";
    else if (row.inode == 0 && !query.mayBeUnaccepted)
        query.why = "no process holds the peer's socket";
    else
    {
        query.uid = row.uid;
        query.found = true;
    }
}
} // namespace

void pvSysGetLoopbackPeerUids(std::vector<pvSysPeerQuery>& queries, bool readTable)
{
    // The other end is the socket whose local end is our peer and whose remote end is us.
    // While this socket stays open no other socket can hold that tuple in the established
    // state, and a socket's owner is fixed when it is created: the answer cannot be swapped
    // for another process's between this check and the bytes read afterwards.
    std::vector<pvSocketRow> rows(queries.size());
    std::vector<pvLookup> found(queries.size(), pvLookup::NotFound);
    std::vector<bool> asked(queries.size(), false);
    std::vector<pvProcQuestion> fromTable;
    bool diagServed = true;
    for (size_t i = 0; i < queries.size(); ++i)
    {
        sockaddr_in local{};
        sockaddr_in peer{};
        if (!f_Endpoints(queries[i].fd, local, peer, queries[i].why))
            continue;
        asked[i] = true;
        // Once the netlink query is not served here, it is not tried for the others.
        found[i] = diagServed ? f_DiagLookup(peer, local, rows[i]) : pvLookup::Unavailable;
        if (found[i] != pvLookup::Unavailable)
            continue;
        diagServed = false;
        fromTable.push_back({f_ProcAddress(peer) + " " + f_ProcAddress(local), &rows[i], &found[i]});
    }
    if (!fromTable.empty() && readTable)
        f_ProcLookup(fromTable);
    for (size_t i = 0; i < queries.size(); ++i)
    {
        queries[i].needsTable = asked[i] && !readTable && found[i] == pvLookup::Unavailable;
        if (asked[i] && !queries[i].needsTable)
            f_Judge(queries[i], found[i], rows[i]);
        else
            queries[i].found = false;
    }
}

void pvSysAnswerFromTable(const std::function<bool(std::vector<pvSysPeerQuery>&)>& take,
                          const std::function<void(pvSysPeerQuery&)>& answered)
{
    // Each asked socket with its answer; a list, so that the questions' pointers into it hold
    // while others join.
    struct pvAsked
    {
        pvSysPeerQuery query;
        pvSocketRow row;
        pvLookup found = pvLookup::NotFound;
        std::string addresses;
        bool whole = false; // asked before the read under way began
        bool given = false;
    };
    std::list<pvAsked> asked;
    bool stopping = false;
    auto give = [&answered](pvAsked& one)
    {
        f_Judge(one.query, one.found, one.row);
        one.query.needsTable = false;
        answered(one.query);
        one.given = true;
    };
    while (!stopping)
    {
        // Those carried over from the last read are asked from this one's start.
        std::vector<pvProcQuestion> questions;
        std::vector<pvAsked*> of; // each question's own
        for (pvAsked& one : asked)
        {
            one.whole = true;
            questions.push_back({one.addresses, &one.row, &one.found, 0});
            of.push_back(&one);
        }
        auto join = [&](uint64_t at)
        {
            std::vector<pvSysPeerQuery> arrived;
            if (stopping || !take(arrived))
            {
                stopping = true;
                return false;
            }
            for (pvSysPeerQuery& query : arrived)
            {
                sockaddr_in local{};
                sockaddr_in peer{};
                if (!f_Endpoints(query.fd, local, peer, query.why))
                {
                    query.found = false;
                    query.needsTable = false;
                    answered(query);
                    continue;
                }
                asked.push_back({std::move(query), {}, pvLookup::NotFound,
                                 f_ProcAddress(peer) + " " + f_ProcAddress(local), at == 0});
                questions.push_back({asked.back().addresses, &asked.back().row,
                                     &asked.back().found, at});
                of.push_back(&asked.back());
            }
            return true;
        };
        const bool readable =
            f_ProcRead(questions, join, [&give, &of](size_t i) { give(*of[i]); });
        if (stopping)
            break;
        if (questions.empty())
            return; // nothing asked: the caller waits for more
        for (pvAsked& one : asked)
        {
            if (one.given)
                continue;
            if (!readable)
                one.found = pvLookup::Unavailable;
            // Not in a whole read: gone, or never a connection of this machine.
            if (!readable || one.whole)
                give(one);
        }
        asked.remove_if([](const pvAsked& one) { return one.given; });
    }
    for (pvAsked& one : asked)
    {
        if (one.given)
            continue;
        one.query.found = false;
        one.query.needsTable = false;
        one.query.why = "the service is stopping";
        answered(one.query);
    }
}

bool pvSysGetLoopbackPeerBytesRead(int fd, uint64_t& bytesRead)
{
    sockaddr_in local{};
    sockaddr_in peer{};
    wxString why;
    if (!f_Endpoints(fd, local, peer, why))
        return false;
    pvSocketRow row;
    if (f_DiagLookup(peer, local, row, true) != pvLookup::Found || row.received < 0 ||
        static_cast<unsigned long long>(row.received) < row.unread)
        return false;
    bytesRead = static_cast<uint64_t>(row.received) - row.unread;
    return true;
}

bool pvSysGetLoopbackPeerUid(int fd, bool mayBeUnaccepted, uid_t& uid, wxString& why)
{
    std::vector<pvSysPeerQuery> queries(1);
    queries[0].fd = fd;
    queries[0].mayBeUnaccepted = mayBeUnaccepted;
    pvSysGetLoopbackPeerUids(queries);
    uid = queries[0].uid;
    why = queries[0].why;
    return queries[0].found;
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
    pvDiagMessage message =
        f_DiagMessage(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, 1u << TCP_TIME_WAIT);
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
        message = f_DiagMessage(SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK, 1u << TCP_TIME_WAIT);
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
