// The real service's channel as the accounts it serves and refuses meet it, each acting as
// itself (the peers run as test accounts): an account outside the group palvane gets nothing
// but a refusal, whatever process holds its socket and however many connections and
// descriptors it brings; one operator's connections, messages and requests leave room for root
// and the other operators; an operator removed from the group loses its connections; every
// refusal says why.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../windows_service/ServiceTestSupport.h"
#include "IpcServerTestSupport.h"
#include "fixtures/ServiceProcess.h"
#include "support/ChannelPeers.h"
#include "support/ChildProcess.h"
#include "support/PeerSupport.h"

namespace
{
using namespace pvtest;

class ChannelAccountsTest : public ServiceWithWebServiceTest
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run the peers as other accounts";
        ServiceWithWebServiceTest::SetUp();
        ASSERT_NE(EnsurePalvaneGroup(), static_cast<gid_t>(-1));
    }

    // A test account, listed in the group palvane when `member`; false with the reason in
    // `why` where none can be made (the test is skipped then).
    bool MakeAccount(TempSystemUser& account, const std::string& prefix, bool member,
                     std::string& why)
    {
        if (!account.Create(prefix, "/nonexistent", "/usr/sbin/nologin",
                            m_dir.File(prefix + ".log"), why))
            return false;
        if (member && !account.JoinGroup("palvane", why))
        {
            ADD_FAILURE() << why;
            return false;
        }
        return true;
    }

    // The service, with no timed web call after its first one, answering a client of root's.
    void StartService(ServiceProcess& service)
    {
        std::string err;
        ASSERT_TRUE(service.Start(Settings({"PALVANE_WEBCALL_PERIOD_MS=600000"}), err)) << err;
        RecorderClient client;
        ASSERT_TRUE(ConnectWhenListening(client, service.IpcPort(), "pvIpcReady")) << service.Log();
    }

    TempDir m_dir;
};

// The setuid-root programs that wait for a password, one of which holds the socket.
std::vector<std::string> SetuidHolder()
{
    for (const std::vector<std::string>& program :
         {std::vector<std::string>{"/usr/bin/su", "root"}, {"/usr/bin/chfn"}, {"/usr/bin/passwd"}})
    {
        struct stat st;
        if (stat(program[0].c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & S_ISUID))
            return program;
    }
    return {};
}

// An account outside the group makes a socket, starts a setuid-root program that inherits it
// and waits for a password, connects, parks its own copy in flight and closes it, so that only
// the setuid program (effective uid root) holds the socket while the service looks; then takes
// it back and asks. Only the account that made the socket is judged: each round ends in the
// refusal that names it and says how an account is let in, and nothing is answered.
TEST_F(ChannelAccountsTest, TheSetuidHolderTrickOfAnOutsiderGetsOnlyARefusal)
{
    const std::vector<std::string> program = SetuidHolder();
    if (program.empty())
        GTEST_SKIP() << "no setuid-root program that waits for a password (su, chfn, passwd)";
    TempSystemUser outsider;
    std::string why;
    if (!MakeAccount(outsider, "pvout", false, why))
    {
        GTEST_SKIP() << why;
    }
    ServiceProcess service;
    StartService(service);

    const int rounds = 5;
    std::vector<std::string> argv = {IpcPeerPath(), "setuid", std::to_string(service.IpcPort()),
                                     std::to_string(rounds)};
    argv.insert(argv.end(), program.begin(), program.end());
    ChildProcess attacker(argv, AsAccount(outsider));
    const std::string refusal =
        "REFUSED user " + outsider.Name() +
        " is neither root, the service's account nor listed in the group palvane (the group held "
        "by a session alone, through sg, newgrp or setpriv, does not count): add it with "
        "usermod -aG palvane " +
        outsider.Name() + " and log in again";
    for (int round = 0; round < rounds; ++round)
    {
        std::string line;
        ASSERT_TRUE(attacker.ReadLine(line, 30000)) << "round " << round;
        EXPECT_EQ(line, refusal) << "round " << round;
    }
    EXPECT_EQ(ExitCode(attacker.Wait(10000)), 0);
    EXPECT_EQ(service.Log().find("pvIpcHolder"), std::string::npos) << service.Log();
    EXPECT_NE(service.Log().find("IPC connection refused: user " + outsider.Name()),
              std::string::npos)
        << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// An account outside the group floods the channel with connections while its processes hold
// more than 200,000 descriptors: what a refusal costs does not depend on what the refused
// account holds, and an operator's ping, connection included, is answered as when all is quiet.
TEST_F(ChannelAccountsTest, AnOutsidersFloodHoldingManyDescriptorsLeavesAnOperatorsPingQuick)
{
    TempSystemUser outsider;
    TempSystemUser member;
    std::string why;
    if (!MakeAccount(outsider, "pvflo", false, why) || !MakeAccount(member, "pvmem", true, why))
    {
        GTEST_SKIP() << why;
    }
    ServiceProcess service;
    StartService(service);

    DescriptorFlood flood;
    ASSERT_GE(flood.Start(outsider, service.IpcPort(), 200000), 200000);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the flood under way

    const int count = 5;
    const std::vector<long> times = TimedPings(member, service.IpcPort(), count);
    ASSERT_EQ(times.size(), static_cast<size_t>(count));
    for (const long ms : times)
    {
        EXPECT_GE(ms, 0) << "not answered";
        EXPECT_LT(ms, 1000);
    }
    const unsigned long connections = flood.Stop();
    EXPECT_GT(connections, 100u) << "the flood did not reach the service";
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// The same where the kernel does not serve sock_diag and the service finds the accounts in
// /proc/net/tcp: who is served stays right (the outsider is refused with its reason, the member
// answered), and the flood costs the member's pings no more than with sock_diag.
TEST_F(ChannelAccountsTest, WithoutSockDiagAnOutsidersFloodLeavesAnOperatorsPingQuick)
{
    TempSystemUser outsider;
    TempSystemUser member;
    std::string why;
    if (!MakeAccount(outsider, "pvfl2", false, why) || !MakeAccount(member, "pvme2", true, why))
    {
        GTEST_SKIP() << why;
    }
    ServiceProcess service;
    std::string err;
    ASSERT_TRUE(service.Start(Settings({"PALVANE_WEBCALL_PERIOD_MS=600000",
                                        "LD_PRELOAD=" + NoSockDiagLibrary()}),
                              err))
        << err;
    RecorderClient client;
    ASSERT_TRUE(ConnectWhenListening(client, service.IpcPort(), "pvIpcReady")) << service.Log();

    ChildProcess refused({IpcPeerPath(), "client", std::to_string(service.IpcPort())},
                         AsAccount(outsider));
    std::string line;
    ASSERT_TRUE(refused.ReadLine(line, 30000));
    EXPECT_EQ(line, "REFUSED");
    ASSERT_TRUE(refused.ReadLine(line, 30000));
    EXPECT_EQ(line.rfind("REASON user " + outsider.Name() + " is neither root", 0), 0u) << line;
    refused.Wait(10000);

    DescriptorFlood flood;
    ASSERT_GE(flood.Start(outsider, service.IpcPort(), 10000), 10000);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the flood under way
    const std::vector<long> times = TimedPings(member, service.IpcPort(), 5);
    ASSERT_EQ(times.size(), 5u);
    for (const long ms : times)
    {
        EXPECT_GE(ms, 0) << "not answered";
        EXPECT_LT(ms, 1000);
    }
    EXPECT_GT(flood.Stop(), 100u) << "the flood did not reach the service";
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// One operator opens 64 connections and leaves them idle: it holds its share of the slots and
// no more, and root and another operator are still served.
TEST_F(ChannelAccountsTest, OneOperatorsIdleConnectionsLeaveRootAndOtherOperatorsServed)
{
    TempSystemUser first;
    TempSystemUser second;
    std::string why;
    if (!MakeAccount(first, "pvone", true, why) || !MakeAccount(second, "pvtwo", true, why))
    {
        GTEST_SKIP() << why;
    }
    ServiceProcess service;
    StartService(service);
    const std::string port = std::to_string(service.IpcPort());

    ChildProcess holder({IpcPeerPath(), "hold", port, "64"}, AsAccount(first));
    std::string line;
    ASSERT_TRUE(holder.ReadLine(line, 60000));
    EXPECT_EQ(line, "HELD " + std::to_string(PV_IPC_MAX_CONNECTIONS_PER_ACCOUNT));

    RecorderClient rootClient;
    std::unique_ptr<pvTCPConnection> rootConnection(
        rootClient.MakeConnection("localhost", port, "pvIpcRoot"));
    ASSERT_TRUE(rootConnection) << "root was refused";
    EXPECT_NE(rootConnection->Request("shell_command ping", nullptr, wxIPC_PRIVATE), nullptr)
        << "root was not answered";
    const std::vector<long> otherTimes = TimedPings(second, service.IpcPort(), 1);
    ASSERT_EQ(otherTimes.size(), 1u);
    EXPECT_GE(otherTimes[0], 0) << "the other operator was not answered";

    holder.CloseInput();
    EXPECT_EQ(ExitCode(holder.Wait(10000)), 0);
    const std::string log = service.Log();
    EXPECT_EQ(Occurrences(log, "IPC connections refused: user " + first.Name()), 1u) << log;
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// Milliseconds root's connection takes to answer a ping; -1 when it is not answered.
long RootPingMs(pvTCPConnection& connection)
{
    const auto began = std::chrono::steady_clock::now();
    const bool answered =
        connection.Request("shell_command ping", nullptr, wxIPC_PRIVATE) != nullptr;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
    return answered ? static_cast<long>(took) : -1;
}

// A member holds messages begun and unfinished on two connections, trickling a byte every 2 s:
// one that claims 64 MiB, more than any request, is ended on its header; one that claims
// 100,000 bytes once it has been held for the handshake time. Meanwhile root's open connection,
// root's new ones and another member are answered within a second, and the log names the
// member that was stopped.
TEST_F(ChannelAccountsTest, AMembersUnfinishedMessagesLeaveRootAndOthersServedAndAreEnded)
{
    struct Case
    {
        unsigned long claimed;
        std::string peerSees;
        std::string logSays;
    };
    const std::vector<Case> cases = {
        {64ul * 1024 * 1024,
         "ENDED the service ended the connection: a message of 67108864 bytes is longer than "
         "the longest request",
         "closed: it sent the header of a message of 67108864 bytes"},
        {100000, "ENDED the service ended the connection: a message was begun and not finished",
         "closed: it held a message begun and unfinished"},
    };
    TempSystemUser first;
    TempSystemUser second;
    std::string why;
    if (!MakeAccount(first, "pvtri", true, why) || !MakeAccount(second, "pvoth", true, why))
    {
        GTEST_SKIP() << why;
    }
    ServiceProcess service;
    StartService(service);
    const std::string port = std::to_string(service.IpcPort());
    RecorderClient rootClient;
    std::unique_ptr<pvTCPConnection> rootOpen(
        rootClient.MakeConnection("localhost", port, "pvIpcRoot"));
    ASSERT_TRUE(rootOpen);

    for (const Case& c : cases)
    {
        ChildProcess trickler({IpcPeerPath(), "trickle", port, "2", std::to_string(c.claimed)},
                              AsAccount(first));
        std::string line;
        ASSERT_TRUE(trickler.ReadLine(line, 30000)) << c.claimed;
        ASSERT_EQ(line, "CONNECTED 2") << c.claimed;
        for (int i = 0; i < 6; ++i)
        {
            EXPECT_LT(RootPingMs(*rootOpen), 1000) << c.claimed << " root's open connection";
            RecorderClient fresh;
            std::unique_ptr<pvTCPConnection> rootNew(
                fresh.MakeConnection("localhost", port, "pvIpcRootNew"));
            ASSERT_TRUE(rootNew) << c.claimed << " root's new connection refused";
            const long ms = RootPingMs(*rootNew);
            EXPECT_GE(ms, 0) << c.claimed;
            EXPECT_LT(ms, 1000) << c.claimed;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        for (const long ms : TimedPings(second, service.IpcPort(), 3))
        {
            EXPECT_GE(ms, 0) << c.claimed << " the other member was not answered";
            EXPECT_LT(ms, 1000) << c.claimed;
        }
        for (int i = 0; i < 2; ++i)
        {
            ASSERT_TRUE(trickler.ReadLine(line, 30000)) << c.claimed;
            EXPECT_EQ(line.rfind(c.peerSees, 0), 0u) << line;
        }
        trickler.CloseInput();
        EXPECT_EQ(ExitCode(trickler.Wait(10000)), 0);
        EXPECT_NE(service.Log().find("IPC connection of user " + first.Name() + " (uid " +
                                     std::to_string(first.Uid()) + ") " + c.logSays),
                  std::string::npos)
            << service.Log();
    }
    EXPECT_EQ(service.Log().find("user " + second.Name() + " (uid"), std::string::npos)
        << "the log blames the member that was not stopped:\n"
        << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// A member keeps requests for the whole table of 400 rows waiting on its 16 connections, 16 on
// each and one more for each reply it reads: root's ping waits for one of them at most, not for
// the queue (256 such requests take the service seconds).
TEST_F(ChannelAccountsTest, AMembersQueueOfHeavyRequestsDelaysRootsPingByOneRequestAtMost)
{
    TempSystemUser member;
    std::string why;
    if (!MakeAccount(member, "pvhvy", true, why))
    {
        GTEST_SKIP() << why;
    }
    ServiceProcess service;
    StartService(service);
    ASSERT_TRUE(service.Change(DeliveredRowsSql(1, 400)));
    const std::string port = std::to_string(service.IpcPort());
    RecorderClient rootClient;
    std::unique_ptr<pvTCPConnection> root(rootClient.MakeConnection("localhost", port, "pvIpcRoot"));
    ASSERT_TRUE(root);

    ChildProcess heavy({IpcPeerPath(), "heavy", port, "16", "16",
                        "shell_command get_all_deliveries"},
                       AsAccount(member));
    std::string line;
    ASSERT_TRUE(heavy.ReadLine(line, 30000));
    ASSERT_EQ(line, "QUEUED 256");
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the queue under way
    for (int i = 0; i < 10; ++i)
    {
        const long ms = RootPingMs(*root);
        EXPECT_GE(ms, 0) << "root's ping not answered";
        EXPECT_LT(ms, 1000);
    }
    heavy.CloseInput();
    ASSERT_TRUE(heavy.ReadLine(line, 30000));
    EXPECT_GT(std::stoul(line.substr(line.find(' ') + 1)), 256u)
        << line << ": the member was served too";
    EXPECT_EQ(ExitCode(heavy.Wait(10000)), 0);
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// A member connected while it is removed from the group: its connection ends within a few
// seconds with the reason, its next connection is refused with the reason the client shows, and
// the log says so once.
TEST_F(ChannelAccountsTest, AMemberRemovedFromTheGroupLosesItsConnectionAndIsToldWhy)
{
    TempSystemUser member;
    std::string why;
    if (!MakeAccount(member, "pvrem", true, why))
    {
        GTEST_SKIP() << why;
    }
    ServiceProcess service;
    StartService(service);
    ChildProcess stay({IpcPeerPath(), "stay", std::to_string(service.IpcPort())},
                      AsAccount(member));
    std::string line;
    ASSERT_TRUE(stay.ReadLine(line, 30000));
    ASSERT_EQ(line, "CONNECTED");
    std::string err;
    ASSERT_TRUE(RunProgram({"gpasswd", "-d", member.Name(), "palvane"}, err)) << err;
    const auto removed = std::chrono::steady_clock::now();
    ASSERT_TRUE(stay.ReadLine(line, 30000)) << service.Log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - removed)
                          .count();
    EXPECT_EQ(line, "ENDED user " + member.Name() +
                        " is no longer listed in the group palvane; the service ended its "
                        "connection");
    EXPECT_LT(took, 5000);
    ASSERT_TRUE(stay.ReadLine(line, 30000));
    EXPECT_EQ(line.rfind("REFUSED user " + member.Name() + " is neither root", 0), 0u) << line;
    EXPECT_EQ(ExitCode(stay.Wait(10000)), 0);
    EXPECT_EQ(Occurrences(service.Log(), "IPC connections of user " + member.Name() +
                                             " (uid " + std::to_string(member.Uid()) +
                                             ") closed: the account is no longer listed in the "
                                             "group palvane."),
              1u)
        << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// Four operators hold all 64 of the operators' connections: a fifth operator's client is told
// why it is refused, and root is still served.
TEST_F(ChannelAccountsTest, AFullOperatorPoolTellsTheNextOperatorWhy)
{
    std::vector<std::unique_ptr<TempSystemUser>> operators;
    std::string why;
    for (int i = 0; i < 5; ++i)
    {
        operators.push_back(std::make_unique<TempSystemUser>());
        if (!MakeAccount(*operators.back(), "pvpo" + std::to_string(i), true, why))
        {
            GTEST_SKIP() << why;
        }
    }
    ServiceProcess service;
    StartService(service);
    const std::string port = std::to_string(service.IpcPort());
    std::vector<std::unique_ptr<ChildProcess>> holders;
    for (int i = 0; i < 4; ++i)
    {
        holders.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{IpcPeerPath(), "hold", port,
                                     std::to_string(PV_IPC_MAX_CONNECTIONS_PER_ACCOUNT)},
            AsAccount(*operators[static_cast<size_t>(i)])));
        std::string line;
        ASSERT_TRUE(holders.back()->ReadLine(line, 60000));
        ASSERT_EQ(line, "HELD " + std::to_string(PV_IPC_MAX_CONNECTIONS_PER_ACCOUNT));
    }
    ChildProcess fifth({IpcPeerPath(), "client", port}, AsAccount(*operators[4]));
    std::string line;
    ASSERT_TRUE(fifth.ReadLine(line, 30000));
    EXPECT_EQ(line, "REFUSED");
    ASSERT_TRUE(fifth.ReadLine(line, 30000));
    EXPECT_EQ(line, "REASON the 64 connections the service keeps for operators are all in use; "
                    "try again once another client has closed");
    fifth.Wait(10000);
    RecorderClient rootClient;
    std::unique_ptr<pvTCPConnection> root(rootClient.MakeConnection("localhost", port, "pvIpcRoot"));
    ASSERT_TRUE(root);
    EXPECT_GE(RootPingMs(*root), 0);
    for (auto& holder : holders)
    {
        holder->CloseInput();
        EXPECT_EQ(ExitCode(holder->Wait(10000)), 0);
    }
    EXPECT_NE(service.Log().find("IPC connections refused: 64 connections are open already (user " +
                                 operators[4]->Name()),
              std::string::npos)
        << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

} // namespace
