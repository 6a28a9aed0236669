// The service under a flood of connections it must refuse: eight processes of an account
// outside the operators' group connect and close in a loop for 20 s. Counters: the connections
// made, the growth of the service's log over the flood, and over the flood and the minute after
// it (when the summary of the burst is written). Needs root (the peers run as another account).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "../tests/service/ipc/IpcServerTestSupport.h"
#include "BenchService.h"
#include "support/PeerSupport.h"

namespace
{
using namespace pvtest;

constexpr int f_Peers = 8;
constexpr int f_FloodSeconds = 20;
// The burst's summary is due a minute after its first refusal.
constexpr int f_SummarySeconds = 65;

// Forks a peer that runs as `uid`/`gid` and connects to `port` and closes, again and again,
// until `seconds` have passed; it writes the number of connections to `out`. The pid.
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
    uint64_t made = 0;
    while (std::chrono::steady_clock::now() < end)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
            ++made;
        if (fd >= 0)
            close(fd);
    }
    [[maybe_unused]] ssize_t n = write(out, &made, sizeof(made));
    _exit(0);
}

void BM_RefusedConnectionFlood(benchmark::State& state)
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
        if (!outsider.Create("pvflood", "/nonexistent", "/usr/sbin/nologin",
                             dir.File("useradd.log"), err))
        {
            state.SkipWithError(("test account: " + err).c_str());
            return;
        }
        DeliveryService web;
        ServiceProcess service;
        RecorderClient client;
        if (!pvBenchStartService(web, service, {"PALVANE_WEBCALL_PERIOD_MS=600000"}, err) ||
            !ConnectWhenListening(client, service.IpcPort(), "pvIpc_bench"))
        {
            state.SkipWithError(("no service to flood: " + err).c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the first cycle's end
        const size_t before = service.Log().size();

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
        // Answered once every refusal before it was handled.
        ConnectWhenListening(client, service.IpcPort(), "pvIpc_bench");
        const size_t afterFlood = service.Log().size();
        std::this_thread::sleep_for(std::chrono::seconds(f_SummarySeconds - f_FloodSeconds));
        const size_t afterSummary = service.Log().size();

        state.counters["connections"] = static_cast<double>(connections);
        state.counters["log_growth_flood_bytes"] = static_cast<double>(afterFlood - before);
        state.counters["log_growth_with_summary_bytes"] =
            static_cast<double>(afterSummary - before);
        service.Stop();
    }
}
BENCHMARK(BM_RefusedConnectionFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
