// Resident memory of the real service under a client that asks for large replies: a spot folder
// of 12,000 files and `spot_folder_listing` requested again and again (the argument: how many
// times). Counters: the reply's size, the service's resident memory before the first request and
// after the last (and its peak), in MiB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../tests/service/ipc/IpcServerTestSupport.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"

namespace
{
using namespace pvtest;

constexpr int f_Files = 12000;

bool FillSpotFolder(const std::string& folder)
{
    for (int i = 0; i < f_Files; ++i)
    {
        const std::string name =
            folder + "/SPOT_" + std::to_string(100000 + i) + "_station_promo_30s_hd.mxf";
        const int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0)
            return false;
        close(fd);
    }
    return true;
}

double Mib(long kb)
{
    return static_cast<double>(kb) / 1024.0;
}

void BM_ServiceLargeReplies(benchmark::State& state)
{
    const int requests = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        DeliveryService web;
        std::string err;
        if (!web.Start(err) || !web.SetDeliveries({}))
        {
            state.SkipWithError(("delivery web service: " + err).c_str());
            return;
        }
        ServiceProcess service;
        ServiceProcess::Settings settings;
        settings.websiteAddress = web.Address();
        settings.accessId = web.AccessCode();
        if (!service.Start(settings, err) || !web.WaitForRequests("pull", 1, 60000) ||
            !FillSpotFolder(service.Spot()))
        {
            state.SkipWithError(("service: " + err).c_str());
            return;
        }
        RecorderClient client;
        std::unique_ptr<pvTCPConnection> connection(client.MakeConnection(
            "localhost", wxString::Format("%u", service.IpcPort()), "pvIpc_bench"));
        if (!connection)
        {
            state.SkipWithError("no connection to the service");
            return;
        }
        // The first cycle's work done before the measurement.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long startKb = ProcessStatusKb(service.Pid(), "VmRSS");
        size_t replyBytes = 0;
        for (int i = 0; i < requests; ++i)
        {
            if (!connection->Request("shell_command spot_folder_listing", &replyBytes,
                                     wxIPC_PRIVATE))
            {
                state.SkipWithError("a request failed");
                return;
            }
        }
        state.counters["reply_kib"] = static_cast<double>(replyBytes) / 1024.0;
        state.counters["rss_start_mib"] = Mib(startKb);
        state.counters["rss_end_mib"] = Mib(ProcessStatusKb(service.Pid(), "VmRSS"));
        state.counters["peak_rss_mib"] = Mib(ProcessStatusKb(service.Pid(), "VmHWM"));
        connection->Disconnect();
        service.Stop();
    }
}
BENCHMARK(BM_ServiceLargeReplies)
    ->Arg(300)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
