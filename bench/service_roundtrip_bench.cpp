// How long a client waits for the service while the delivery index is read and sent, measured
// from outside the process: the real program with 1,000, 10,000 or 50,000 delivered rows, one
// client that advises the delivery feed, one row changed every 0.3 s by the service's main
// thread (as progress does during a download; here a "redownload" of the row asked for by a
// third client), so that every 2-second index reads the table again, and a second client that
// sends "ping" every 100 ms and times each round trip.
//
// Each repetition starts the program afresh and measures f_MeasureSeconds of pings. Counters:
// the round trip's median, 99th percentile and maximum (ms), and the indexes the advising
// client received meanwhile; the time shown is the 99th percentile. Repetitions run
// interleaved in a random order, shown as their median, min and max.
//
// PV_BENCH_BASELINE_SERVICE=<path of another build of `service`> runs every case with that
// program too (the "baseline" cases), interleaved with the built one's, so that the load of the
// machine falls on both alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>
#include <wx/log.h>

#include "BenchInterleave.h"
#include "BenchService.h"
#include "connection/IpcChannel.h"
#include "connection/IpcTransport.h"
#include "data_structures/hash_map.h"
#include "support/TestSupport.h"

namespace
{
using namespace pvtest;
using Clock = std::chrono::steady_clock;

constexpr int f_MeasureSeconds = 20;
constexpr auto f_PingPeriod = std::chrono::milliseconds(100);
constexpr auto f_ChangePeriod = std::chrono::milliseconds(300);

// Counts the advises that arrived; decoding them is the desktop client's work, not measured.
class CountingConnection : public pvTCPConnection
{
public:
    bool OnAdvise(const wxString&, const wxString&, const void*, size_t, wxIPCFormat) override
    {
        ++m_received;
        return true;
    }
    bool OnDisconnect() override { return true; } // the benchmark owns the object

    std::atomic<long> m_received{0};
};

class CountingClient : public pvTCPClient
{
public:
    pvTCPConnection* OnMakeConnection() override { return new CountingConnection(); }
};

// A shell reply decoded, true when it says success.
bool Decode(const void* data, size_t size, pvHashMap& reply)
{
    size_t count = size;
    wxString err;
    return data && reply.deserialize(static_cast<const char*>(data), count, err) == pvOK &&
           reply["retval"] == "0";
}

// Has the service change one row every f_ChangePeriod, on its main thread through a
// connection of its own as a progress update does, by sending "redownload" with the row's dfid
// over a channel connection of its own, until stopped.
class RowChanger
{
public:
    RowChanger(const wxString& port, int rows)
    {
        m_connection.reset(m_client.MakeConnection("localhost", port, "pvIpc_bench_change"));
        if (!m_connection)
        {
            m_failed = true;
            return;
        }
        m_thread = std::thread(
            [this, rows]()
            {
                auto next = Clock::now();
                for (long n = 0; !m_stop && !m_failed; ++n)
                {
                    const wxString item =
                        wxString::Format(PV_IPC_SHELL_COMMAND " redownload %ld", 1 + n % rows);
                    size_t size = 0;
                    pvHashMap reply;
                    const void* data = m_connection->Request(item, &size, wxIPC_PRIVATE);
                    if (!Decode(data, size, reply))
                    {
                        m_why = data ? reply["pvSTDOUT"].utf8_string() : "no reply";
                        m_failed = true;
                    }
                    next += f_ChangePeriod;
                    while (!m_stop && Clock::now() < next)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
    }
    ~RowChanger() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_connection)
            m_connection->Disconnect();
    }
    bool Failed() const { return m_failed; }
    // The reply of a change that failed, once stopped.
    const std::string& Why() const { return m_why; }

private:
    pvTCPClient m_client;
    std::string m_why;
    std::unique_ptr<pvTCPConnection> m_connection;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::thread m_thread;
};

// The value at `share` (0..1) of `sorted`, by nearest rank.
double Percentile(const std::vector<double>& sorted, double share)
{
    const size_t rank = static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

void BM_RoundTrip(benchmark::State& state, const std::string& program)
{
    const int rows = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        DeliveryService web;
        ServiceProcess service;
        std::string err;
        if (!pvBenchStartService(web, service, {}, err, program))
        {
            state.SkipWithError(err.c_str());
            return;
        }
        err.clear();
        if (!pvBenchFillDeliveredTable(service.DatabaseFile(), rows))
        {
            state.SkipWithError("the delivery table could not be filled");
            return;
        }
        const wxString port = wxString::Format("%u", service.IpcPort());
        CountingClient advising;
        std::unique_ptr<pvTCPConnection> feed(
            advising.MakeConnection("localhost", port, "pvIpc_bench_feed"));
        pvTCPClient pinging;
        std::unique_ptr<pvTCPConnection> pinger(
            pinging.MakeConnection("localhost", port, "pvIpc_bench_ping"));
        if (!feed || !pinger || !feed->StartAdvise(PV_IPC_ADVISE_DELIVERY))
        {
            state.SkipWithError("no connection to the service");
            return;
        }
        auto& counter = static_cast<CountingConnection&>(*feed);
        // The first full index, before the measurement.
        if (!WaitUntil([&]() { return counter.m_received > 0; }, 30000))
        {
            state.SkipWithError("no index arrived");
            return;
        }
        std::vector<double> trips;
        long indexes = 0;
        bool failed = false;
        {
            RowChanger changer(port, rows);
            const long before = counter.m_received;
            const auto end = Clock::now() + std::chrono::seconds(f_MeasureSeconds);
            auto next = Clock::now();
            while (Clock::now() < end && !failed)
            {
                std::this_thread::sleep_until(next);
                const auto start = Clock::now();
                size_t size = 0;
                const void* reply =
                    pinger->Request(PV_IPC_SHELL_COMMAND " ping", &size, wxIPC_PRIVATE);
                const auto arrived = Clock::now();
                pvHashMap map;
                failed = !Decode(reply, size, map);
                trips.push_back(std::chrono::duration<double, std::milli>(arrived - start).count());
                // A late reply does not crowd the next pings together: the period goes on
                // from now.
                next = std::max(next + f_PingPeriod, arrived);
            }
            indexes = counter.m_received - before;
            changer.Stop();
            if (changer.Failed())
                err = "a row change failed: " + changer.Why();
        }
        pinger->Disconnect();
        feed->Disconnect();
        service.Stop();
        if (failed || trips.empty())
            err = "a ping failed";
        if (!err.empty())
        {
            state.SkipWithError(err.c_str());
            return;
        }
        std::sort(trips.begin(), trips.end());
        const double p99 = Percentile(trips, 0.99);
        state.SetIterationTime(p99 / 1000.0);
        state.counters["p50_ms"] = Percentile(trips, 0.50);
        state.counters["p99_ms"] = p99;
        state.counters["max_ms"] = trips.back();
        state.counters["pings"] = static_cast<double>(trips.size());
        state.counters["indexes"] = static_cast<double>(indexes);
    }
}

void Register(const char* name, const std::string& program)
{
    // As pvBenchByMedianOfManualTime, with every repetition kept in a --benchmark_out file.
    benchmark::RegisterBenchmark(name, BM_RoundTrip, program)
        ->Apply(pvBenchRowCounts)
        ->Apply(pvBenchByMedianOfManualTime)
        ->ReportAggregatesOnly(false)
        ->DisplayAggregatesOnly(true);
}
} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    if (!initializer.IsOk())
        return 1;
    wxLog::SetActiveTarget(nullptr);
    Register("BM_RoundTrip/built", std::string());
    if (const char* baseline = std::getenv("PV_BENCH_BASELINE_SERVICE"))
        Register("BM_RoundTrip/baseline", baseline);
    std::vector<char*> args = pvBenchInterleavedArgs(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
