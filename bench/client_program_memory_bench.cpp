// Resident memory of the real client program beside the real service, at 10,000 and 50,000
// delivered rows (run it under `xvfb-run -a`): once the list has been filled, after the list
// has been sorted by a click on its "File" title and searched by a typed file name, after
// fifty indexes that each change some 900 rows (their progress and attempts, as downloads
// under way change them), and after three reconnects (the service stopped and started again,
// the client reconnecting by itself). Between the last two, every row's title changes once, a
// tenth of the rows an index.
// Counters, in MiB: the client's resident memory at each of the five points and its peak, and
// the service's resident memory with the same rows.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchService.h"
#include "connection/IpcTransport.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"
#include "support/ChildProcess.h"
#include "support/PeerSupport.h"

namespace
{
using namespace pvtest;

double Mib(long kb)
{
    return static_cast<double>(kb) / 1024.0;
}

// The client's resident memory at a point of the run, told as it is measured too (a later
// step that fails leaves the figures before it).
long Measured(pid_t pid, const char* point)
{
    const long kb = ProcessStatusKb(pid, "VmRSS");
    std::fprintf(stderr, "client resident %s: %.1f MiB\n", point, Mib(kb));
    return kb;
}

// Waits until `pid` has used almost no CPU for two seconds (at most `timeoutMs`).
bool Settle(pid_t pid, int timeoutMs = 180000)
{
    long last = pvBenchCpuTicks(pid);
    int quiet = 0;
    return WaitUntil(
        [&]
        {
            const long now = pvBenchCpuTicks(pid);
            quiet = now - last <= 3 ? quiet + 1 : 0;
            last = now;
            return quiet >= 4;
        },
        timeoutMs, 500);
}

bool Xdotool(const std::vector<std::string>& args, std::string* output = nullptr)
{
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess xdotool(argv);
    const std::string out = xdotool.ReadAll(30000);
    if (output)
        *output = out;
    const int status = xdotool.Wait(30000);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits until the service has sent the index twice since `from` in its log.
bool WaitSentTwice(const ServiceProcess& service, size_t from)
{
    const std::string sent = "DoClientNotify() done";
    return WaitUntil(
        [&]
        {
            const std::string log = service.Log();
            const size_t first = log.find(sent, from);
            return first != std::string::npos && log.find(sent, first + 1) != std::string::npos;
        },
        60000, 200);
}

bool StartService(ServiceProcess& service, const ServiceProcess::Settings& settings,
                  std::string& err)
{
    return service.Start(settings, err) &&
           pvBenchServiceCommand(service, "add_trace_mask ipc_connection");
}

void BM_ClientResidentMemory(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        DeliveryService web;
        ServiceProcess service;
        std::string err;
        if (!web.Start(err) || !web.SetDeliveries({}))
        {
            state.SkipWithError(("delivery web service: " + err).c_str());
            return;
        }
        ServiceProcess::Settings settings;
        settings.websiteAddress = web.Address();
        settings.accessId = web.AccessCode();
        // The same port at every start, so that the client finds the service again.
        settings.ipcPort = FreeLoopbackPort();
        if (!StartService(service, settings, err) || !web.WaitForRequests("pull", 1, 60000) ||
            !pvBenchFillDeliveredTable(service.DatabaseFile(), rows))
        {
            state.SkipWithError(("service: " + err).c_str());
            return;
        }
        TempDir root;
        ChildProcess::Options options;
        options.environment = {"ALLUSERSPROFILE=" + service.Root() + "/all",
                               "LOCALAPPDATA=" + root.File("local"), "TMPDIR=" + root.Path()};
        options.outputFile = root.File("output.txt");
        ChildProcess client({TestProgramPath("../client/client")}, options);
        std::string window;
        if (!client.Started() || !pvBenchWaitIndexSent(service, client.Pid(), 2) ||
            !Settle(client.Pid()) ||
            !Xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(client.Pid()),
                      "--name", "^Palvane Downloader Client$"},
                     &window))
        {
            state.SkipWithError("the client did not show its list");
            return;
        }
        window = window.substr(0, window.find('\n'));
        const long loadedKb = Measured(client.Pid(), "loaded");

        // The "File" title, then a row of the list clicked, then a file name typed.
        std::string geometry;
        Xdotool({"getwindowgeometry", "--shell", window}, &geometry);
        int x = 0;
        int y = 0;
        std::istringstream lines(geometry);
        for (std::string line; std::getline(lines, line);)
        {
            if (line.rfind("X=", 0) == 0)
                x = std::stoi(line.substr(2));
            if (line.rfind("Y=", 0) == 0)
                y = std::stoi(line.substr(2));
        }
        const std::string titleX = std::to_string(x + 200);
        const std::string titleY = std::to_string(y + 45);
        const std::string rowY = std::to_string(y + 120);
        if (!Xdotool({"mousemove", titleX, titleY, "click", "1"}) || !Settle(client.Pid()) ||
            !Xdotool({"mousemove", titleX, rowY, "click", "1"}) ||
            !Xdotool({"type", "--delay", "50", "spot_" + std::to_string(100000 + rows / 2)}) ||
            !Settle(client.Pid()))
        {
            state.SkipWithError("the list could not be sorted and searched");
            return;
        }
        Xdotool({"key", "Escape"});
        Settle(client.Pid());
        const long searchedKb = Measured(client.Pid(), "sorted and searched");

        // Fifty indexes, each changing one row in 55 (its percent and its attempts).
        for (int round = 1; round <= 50; ++round)
        {
            const size_t from = service.Log().size();
            const std::string change =
                "UPDATE delivery SET percent_complete = " + std::to_string(round) +
                ", attempts = attempts + 1 WHERE dfid % 55 = " + std::to_string(round % 55);
            if (!service.Change(change) || !WaitSentTwice(service, from))
            {
                state.SkipWithError("the changed rows were not sent");
                return;
            }
        }
        Settle(client.Pid());
        const long changedKb = Measured(client.Pid(), "after fifty changed indexes");

        // Every row's title changed once, each to a title of its own a little longer, a tenth
        // of the rows an index, as the web service renames spots over time.
        for (int tenth = 0; tenth < 10; ++tenth)
        {
            const size_t from = service.Log().size();
            if (!service.Change("UPDATE delivery SET title = 'Autumn campaign 30s, cut ' || dfid "
                                "WHERE dfid % 10 = " +
                                std::to_string(tenth)) ||
                !WaitSentTwice(service, from))
            {
                state.SkipWithError("the changed titles were not sent");
                return;
            }
        }
        Settle(client.Pid());
        const long titlesKb = Measured(client.Pid(), "after every title changed");

        for (int i = 0; i < 3; ++i)
        {
            const size_t from = service.Log().size();
            service.Stop();
            // The client finds the service gone before it is there again.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            if (!StartService(service, settings, err) ||
                !pvBenchWaitIndexSent(service, client.Pid(), 2, from) || !Settle(client.Pid()))
            {
                state.SkipWithError(("reconnect: " + err).c_str());
                return;
            }
        }
        state.counters["client_loaded_mib"] = Mib(loadedKb);
        state.counters["client_sorted_searched_mib"] = Mib(searchedKb);
        state.counters["client_changed_mib"] = Mib(changedKb);
        state.counters["client_titles_changed_mib"] = Mib(titlesKb);
        state.counters["client_reconnected_mib"] = Mib(ProcessStatusKb(client.Pid(), "VmRSS"));
        state.counters["client_peak_mib"] = Mib(ProcessStatusKb(client.Pid(), "VmHWM"));
        state.counters["service_mib"] = Mib(ProcessStatusKb(service.Pid(), "VmRSS"));
        client.Stop();
        service.Stop();
    }
}
BENCHMARK(BM_ClientResidentMemory)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
