// The real service's channel as the accounts it serves and refuses meet it, each acting as
// itself (the peers run as test accounts): an account outside the group palvane gets nothing
// but a refusal, whatever process holds its socket and however many connections and
// descriptors it brings; one operator's connections leave room for root and the other
// operators.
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

} // namespace
