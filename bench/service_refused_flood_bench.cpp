// The service under a flood of connections it must refuse, made by an account outside the
// operators' group. Needs root (the peers run as other accounts).
//
// BM_RefusedConnectionFlood: eight processes connect in a loop for 20 s, each sending its topic
// and reading the refusal until the service ends the connection. Counters: the connections made,
// the service's CPU time for each refusal (what a refusal costs its I/O thread, in microseconds),
// the growth of the service's log over the flood, and over the flood and the minute after it (when
// the summary of the burst is written).
//
// BM_OperatorPingDuringFloodWithManyDescriptors: the outsider's processes hold 200,000
// descriptors between them and connect every 20 ms each; meanwhile an operator (an account the
// group lists) runs the shell command "ping" 20 times, each on a connection of its own, timed
// from before the connect to the reply. Counters: the slowest and the median round trip, in
// milliseconds, and the same quiet, before the flood; and the same for 20 pings on one
// connection the operator holds open through the flood ("session"), timed from the request.
//
// Each runs twice in the same run: with the kernel's sock_diag, and with it taken away from the
// service (the "proc_net_tcp" cases), which then finds each peer's account in /proc/net/tcp as
// on a kernel without it; the fallback's figures are to stay within twice sock_diag's.
//
// PV_BENCH_BASELINE_SERVICE=<path of another build of `service`> runs them with that program
// too (the "baseline" cases).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/service/ipc/IpcServerTestSupport.h"
#include "BenchService.h"
#include "support/ChannelPeers.h"
#include "support/PeerSupport.h"

namespace
{
using namespace pvtest;

constexpr int f_Peers = 8;
constexpr int f_FloodSeconds = 20;
// The burst's summary is due a minute after its first refusal.
constexpr int f_SummarySeconds = 65;

// Forks a peer that runs as `uid`/`gid` and connects to `port`, sends its topic and reads until
// the service ends the connection (or for a second), again and again until `seconds` have
// passed; it writes the number of connections to `out`. The pid.
pid_t StartPeer(uid_t uid, gid_t gid, uint16_t port, int seconds, int out)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        _exit(1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // A CONNECT frame with the topic "pvIpcFlood".
    char hello[PV_IPC_FRAME_HEADER + 10] = {
        pvIPC_CONNECT, 0,   0,   0,   10,  0,   0,   0,   0,   0,  0, 0,
        'p',           'v', 'I', 'p', 'c', 'F', 'l', 'o', 'o', 'd'};
    uint64_t made = 0;
    while (std::chrono::steady_clock::now() < end)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
        {
            ++made;
            // As a client does: its topic, then the service's answer (the refusal) and the end.
            [[maybe_unused]] ssize_t sent = send(fd, hello, sizeof(hello), MSG_NOSIGNAL);
            char answer[512];
            for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 1000) == 1;)
                if (recv(fd, answer, sizeof(answer), 0) <= 0)
                    break;
        }
        if (fd >= 0)
            close(fd);
    }
    [[maybe_unused]] ssize_t n = write(out, &made, sizeof(made));
    _exit(0);
}

// A test account, listed in the group palvane when `member`; false with the reason in `err`.
bool MakeAccount(TempSystemUser& account, const TempDir& dir, const char* prefix, bool member,
                 std::string& err)
{
    if (!account.Create(prefix, "/nonexistent", "/usr/sbin/nologin",
                        dir.File(std::string(prefix) + ".log"), err))
        return false;
    return !member ||
           (EnsurePalvaneGroup() != static_cast<gid_t>(-1) && account.JoinGroup("palvane", err));
}

// `count` pings by the account `member`, each on a connection of its own: the round trips in
// milliseconds, sorted; a ping not answered counts as 60 s.
std::vector<double> SortedPings(const TempSystemUser& member, uint16_t port, int count,
                                bool onOneConnection = false)
{
    std::vector<double> times;
    for (const long ms : TimedPings(member, port, count, onOneConnection))
        times.push_back(ms < 0 ? 60000.0 : static_cast<double>(ms));
    std::sort(times.begin(), times.end());
    return times;
}

// The service's environment: no web call after the first, and sock_diag taken away when
// `withoutSockDiag`.
std::vector<std::string> FloodedServiceEnvironment(bool withoutSockDiag)
{
    std::vector<std::string> environment = {"PALVANE_WEBCALL_PERIOD_MS=600000"};
    if (withoutSockDiag)
        environment.push_back("LD_PRELOAD=" + NoSockDiagLibrary());
    return environment;
}

void BM_RefusedConnectionFlood(benchmark::State& state, const std::string& program,
                               bool withoutSockDiag)
{
    for (auto _ : state)
    {
        if (geteuid() != 0)
        {
            state.SkipWithError("needs root to run the peers as another account");
            return;
        }
        TempDir dir;
        TempSystemUser outsider;
        std::string err;
        if (!MakeAccount(outsider, dir, "pvflood", false, err))
        {
            state.SkipWithError(("test account: " + err).c_str());
            return;
        }
        DeliveryService web;
        ServiceProcess service;
        RecorderClient client;
        if (!pvBenchStartService(web, service, FloodedServiceEnvironment(withoutSockDiag), err,
                                 program) ||
            !ConnectWhenListening(client, service.IpcPort(), "pvIpc_bench"))
        {
            state.SkipWithError(("no service to flood: " + err).c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the first cycle's end
        const size_t before = service.Log().size();
        const long ticksBefore = pvBenchCpuTicks(service.Pid());

        int pipeFds[2];
        if (pipe(pipeFds) != 0)
        {
            state.SkipWithError("pipe");
            return;
        }
        std::vector<pid_t> peers;
        for (int i = 0; i < f_Peers; ++i)
            peers.push_back(StartPeer(outsider.Uid(), outsider.Gid(), service.IpcPort(),
                                      f_FloodSeconds, pipeFds[1]));
        close(pipeFds[1]);
        uint64_t connections = 0;
        for (pid_t pid : peers)
        {
            int status = 0;
            waitpid(pid, &status, 0);
            uint64_t made = 0;
            if (read(pipeFds[0], &made, sizeof(made)) == static_cast<ssize_t>(sizeof(made)))
                connections += made;
        }
        close(pipeFds[0]);
        const long ticks = pvBenchCpuTicks(service.Pid()) - ticksBefore;
        // Answered once every refusal before it was handled.
        ConnectWhenListening(client, service.IpcPort(), "pvIpc_bench");
        const size_t afterFlood = service.Log().size();
        std::this_thread::sleep_for(std::chrono::seconds(f_SummarySeconds - f_FloodSeconds));
        const size_t afterSummary = service.Log().size();

        state.counters["connections"] = static_cast<double>(connections);
        if (connections > 0 && ticksBefore >= 0)
            state.counters["service_cpu_us_per_refusal"] =
                1e6 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                static_cast<double>(connections);
        state.counters["log_growth_flood_bytes"] = static_cast<double>(afterFlood - before);
        state.counters["log_growth_with_summary_bytes"] =
            static_cast<double>(afterSummary - before);
        service.Stop();
    }
}

void BM_OperatorPingDuringFloodWithManyDescriptors(benchmark::State& state,
                                                   const std::string& program,
                                                   bool withoutSockDiag)
{
    for (auto _ : state)
    {
        if (geteuid() != 0)
        {
            state.SkipWithError("needs root to run the peers as other accounts");
            return;
        }
        TempDir dir;
        TempSystemUser outsider;
        TempSystemUser member;
        std::string err;
        if (!MakeAccount(outsider, dir, "pvflood", false, err) ||
            !MakeAccount(member, dir, "pvoper", true, err))
        {
            state.SkipWithError(("test account: " + err).c_str());
            return;
        }
        DeliveryService web;
        ServiceProcess service;
        if (!pvBenchStartService(web, service, FloodedServiceEnvironment(withoutSockDiag), err,
                                 program))
        {
            state.SkipWithError(("no service to flood: " + err).c_str());
            return;
        }
        const int count = 20;
        const std::vector<double> quiet = SortedPings(member, service.IpcPort(), count);
        DescriptorFlood flood;
        const long held = flood.Start(outsider, service.IpcPort(), 200000);
        if (held < 200000)
        {
            state.SkipWithError("the outsider's processes could not hold 200,000 descriptors");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the flood under way
        const std::vector<double> flooded = SortedPings(member, service.IpcPort(), count);
        const std::vector<double> session = SortedPings(member, service.IpcPort(), count, true);
        flood.Stop();
        if (quiet.size() != static_cast<size_t>(count) ||
            flooded.size() != static_cast<size_t>(count) ||
            session.size() != static_cast<size_t>(count))
        {
            state.SkipWithError("the operator's pings did not all end");
            return;
        }
        state.counters["descriptors_held"] = static_cast<double>(held);
        state.counters["ping_quiet_median_ms"] = quiet[count / 2];
        state.counters["ping_quiet_max_ms"] = quiet.back();
        state.counters["ping_flood_median_ms"] = flooded[count / 2];
        state.counters["ping_flood_max_ms"] = flooded.back();
        state.counters["ping_session_flood_median_ms"] = session[count / 2];
        state.counters["ping_session_flood_max_ms"] = session.back();
        service.Stop();
    }
}
void Register(const std::string& suffix, const std::string& program)
{
    for (const bool withoutSockDiag : {false, true})
    {
        const std::string kernel = withoutSockDiag ? "/proc_net_tcp" : "/sock_diag";
        benchmark::RegisterBenchmark(("BM_RefusedConnectionFlood" + suffix + kernel).c_str(),
                                     BM_RefusedConnectionFlood, program, withoutSockDiag)
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(
            ("BM_OperatorPingDuringFloodWithManyDescriptors" + suffix + kernel).c_str(),
            BM_OperatorPingDuringFloodWithManyDescriptors, program, withoutSockDiag)
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    }
}
} // namespace

int main(int argc, char** argv)
{
    Register("/built", std::string());
    if (const char* baseline = std::getenv("PV_BENCH_BASELINE_SERVICE"))
        Register("/baseline", baseline);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
