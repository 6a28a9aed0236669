// The service at rest: the real program with a delivery table of 1,000, 10,000 or 50,000 rows
// and one client that advises the delivery feed, measured over 60 s of wall time. Counters: the
// share of one CPU the service used and its resident memory at the end (and its peak), with the part of it that is
// the process's own (anonymous) and the part that is pages of mapped files.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../tests/service/ipc/IpcServerTestSupport.h"
#include "BenchInterleave.h"
#include "BenchService.h"

namespace
{
using namespace pvtest;

constexpr int f_MeasureSeconds = 60;

// utime + stime of the process, in clock ticks.
long long CpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i)
    {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15)
        {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

// A "VmRSS"-style line of /proc/<pid>/status in MiB.
double StatusMiB(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

void BM_ServiceAtRest(benchmark::State& state)
{
    for (auto _ : state)
    {
        DeliveryService web;
        ServiceProcess service;
        std::string err;
        if (!pvBenchStartService(web, service, {}, err))
        {
            state.SkipWithError(err.c_str());
            return;
        }
        if (!pvBenchFillDeliveredTable(service.DatabaseFile(), static_cast<int>(state.range(0))))
        {
            state.SkipWithError("the delivery table could not be filled");
            return;
        }
        RecorderClient client;
        std::unique_ptr<pvTCPConnection> connection(client.MakeConnection(
            "localhost", wxString::Format("%u", service.IpcPort()), "pvIpc_bench"));
        if (!connection || !connection->StartAdvise(PV_IPC_ADVISE_DELIVERY))
        {
            state.SkipWithError("no connection to the service");
            return;
        }
        // The first full index and a few periods before the measurement.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        const long long before = CpuTicks(service.Pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(f_MeasureSeconds));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long long used = CpuTicks(service.Pid()) - before;
        state.counters["cpu_percent_of_one_core"] =
            100.0 * static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
        state.counters["rss_mib"] = StatusMiB(service.Pid(), "VmRSS");
        state.counters["peak_rss_mib"] = StatusMiB(service.Pid(), "VmHWM");
        state.counters["rss_anon_mib"] = StatusMiB(service.Pid(), "RssAnon");
        state.counters["rss_file_mib"] = StatusMiB(service.Pid(), "RssFile");
        state.counters["advises"] =
            static_cast<double>(static_cast<AdviseRecorder*>(connection.get())->PayloadCount());
        connection->Disconnect();
        service.Stop();
    }
}
BENCHMARK(BM_ServiceAtRest)
    ->Apply(pvBenchRowCounts)
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
