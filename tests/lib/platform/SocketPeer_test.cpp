#include "platform/SocketPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// A listener on 127.0.0.1 and connections to it made by this process: the accepted ends are
// the server's sockets whose peers' accounts are asked.
class LoopbackPairs
{
public:
    LoopbackPairs()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(m_listen, 64) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_address = address;
    }
    ~LoopbackPairs()
    {
        for (const int fd : m_fds)
            close(fd);
        if (m_listen >= 0)
            close(m_listen);
    }
    // The accepted end of a new connection, whose peer is closed at once when `closePeer`; -1
    // on failure.
    int Make(bool closePeer = false)
    {
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 ||
            connect(client, reinterpret_cast<sockaddr*>(&m_address), sizeof(m_address)) != 0)
            return -1;
        const int accepted = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (closePeer)
            close(client);
        else
            m_fds.push_back(client);
        if (accepted >= 0)
            m_fds.push_back(accepted);
        return accepted;
    }

private:
    int m_listen = -1;
    sockaddr_in m_address{};
    std::vector<int> m_fds;
};

} // namespace

// Where the table is read on a thread of its own, the connections asked while a read is under
// way join it: each is answered once, with the account that made its peer, and one whose peer
// has closed is not found, wherever in the table its row stands.
TEST(SocketPeer, QueriesThatJoinAReadOfTheTableUnderWayAreEachAnsweredOnce)
{
    LoopbackPairs pairs;
    std::vector<std::vector<pvSysPeerQuery>> batches(3);
    std::map<int, bool> live; // each asked socket: its peer still open
    for (size_t batch = 0; batch < batches.size(); ++batch)
    {
        for (int i = 0; i < 4; ++i)
        {
            const bool closePeer = i == 3;
            const int fd = pairs.Make(closePeer);
            ASSERT_GE(fd, 0);
            live[fd] = !closePeer;
            batches[batch].emplace_back();
            batches[batch].back().fd = fd;
            batches[batch].back().needsTable = true;
        }
    }
    size_t taken = 0;
    std::map<int, int> answers; // each asked socket: how many times answered
    std::vector<pvSysPeerQuery> answered;
    pvSysAnswerFromTable(
        [&](std::vector<pvSysPeerQuery>& more)
        {
            // One batch at each chunk of the read, the first before it begins.
            if (taken < batches.size())
                more = batches[taken++];
            return true;
        },
        [&](pvSysPeerQuery& query)
        {
            ++answers[query.fd];
            answered.push_back(query);
        });
    EXPECT_EQ(taken, batches.size());
    ASSERT_EQ(answered.size(), live.size());
    for (const pvSysPeerQuery& query : answered)
    {
        EXPECT_EQ(answers[query.fd], 1) << query.fd;
        EXPECT_FALSE(query.needsTable);
        EXPECT_EQ(query.found, live[query.fd]) << query.why;
        if (live[query.fd])
            EXPECT_EQ(query.uid, geteuid());
        else
            EXPECT_FALSE(query.why.empty());
    }
}

// A stop while queries wait answers each of them, as not found.
TEST(SocketPeer, AStopAnswersTheQueriesLeftAsNotFound)
{
    LoopbackPairs pairs;
    const int fd = pairs.Make();
    ASSERT_GE(fd, 0);
    int calls = 0;
    std::vector<pvSysPeerQuery> answered;
    pvSysAnswerFromTable(
        [&](std::vector<pvSysPeerQuery>& more)
        {
            if (calls++ > 0)
                return false;
            more.emplace_back();
            more.back().fd = fd;
            return true;
        },
        [&](pvSysPeerQuery& query) { answered.push_back(query); });
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].fd, fd);
    // Found in the first chunk, or left when the read was stopped.
    EXPECT_TRUE(answered[0].found || answered[0].why == "the service is stopping")
        << answered[0].why;
}
