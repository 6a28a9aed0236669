// The real client program at rest beside the real service (run it under `xvfb-run -a`), at
// 10,000 and 50,000 delivered rows: once its list holds the service's rows and nothing changes,
// the service still sends the whole index every 2 s. The time reported is the client's CPU time
// over 30 s of rest; the counter "client_core_percent" is that time as a share of one core (the
// goal: at most 1 %), "service_core_percent" the service's over the same 30 s.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "BenchService.h"
#include "connection/IpcTransport.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"
#include "support/ChildProcess.h"
#include "support/PeerSupport.h"

namespace
{
using namespace pvtest;

void BM_ClientAtRest(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (auto _ : state)
    {
        DeliveryService web;
        ServiceProcess service;
        std::string err;
        if (!pvBenchStartService(web, service, {}, err) ||
            !pvBenchServiceCommand(service, "add_trace_mask ipc_connection") ||
            !pvBenchFillDeliveredTable(service.DatabaseFile(), rows))
        {
            state.SkipWithError(err.c_str());
            return;
        }
        TempDir root;
        ChildProcess::Options options;
        options.environment = {"ALLUSERSPROFILE=" + service.Root() + "/all",
                               "LOCALAPPDATA=" + root.File("local"), "TMPDIR=" + root.Path()};
        options.outputFile = root.File("output.txt");
        ChildProcess client({TestProgramPath("../client/client")}, options);
        if (!client.Started() || !pvBenchWaitIndexSent(service, client.Pid(), 3))
        {
            state.SkipWithError("the client did not list the service's rows");
            return;
        }
        // A few more indexes, so that any work left from the first is over.
        std::this_thread::sleep_for(std::chrono::seconds(6));

        const int seconds = 30;
        const long clientBefore = pvBenchCpuTicks(client.Pid());
        const long serviceBefore = pvBenchCpuTicks(service.Pid());
        const auto began = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const double clientCpu = (pvBenchCpuTicks(client.Pid()) - clientBefore) / ticksPerSecond;
        const double serviceCpu = (pvBenchCpuTicks(service.Pid()) - serviceBefore) / ticksPerSecond;
        state.SetIterationTime(clientCpu);
        state.counters["client_core_percent"] = 100.0 * clientCpu / elapsed;
        state.counters["service_core_percent"] = 100.0 * serviceCpu / elapsed;
        client.Stop();
    }
}

BENCHMARK(BM_ClientAtRest)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
