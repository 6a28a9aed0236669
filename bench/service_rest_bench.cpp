// The service at rest: the real program with a delivery table of 1,000, 10,000 or 50,000 rows
// and one client that advises the delivery feed, measured over 60 s of wall time. Counters: the
// share of one CPU the service used and its resident memory at the end (and its peak), with the part of it that is
// the process's own (anonymous) and the part that is pages of mapped files.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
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

bool FillTable(const std::string& file, int rows)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        return false;
    sqlite3_busy_timeout(db, 10000);
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(
                   db,
                   "INSERT INTO delivery(dfid, file_name, file_upload_time, file_size, is_deleted, "
                   "isci, title, advertiser, trt, resolution, url, full_path, directory, "
                   "server_download_start, server_download_attempts, download_begin_time, "
                   "percent_complete, download_end_time, download_success_history, attempts, crc, "
                   "has_error, error_message) VALUES(?, ?, strftime('%Y-%m-%dT%H:%M:%SZ','now'), "
                   "52428800, 0, ?, 'Spring campaign 30s', 'Advertiser Inc', '00:00:30', "
                   "'1920x1080', ?, ?, '', '', 0, '2026-12-14T10:00:00Z', 401, "
                   "'2026-12-14T10:01:00Z', '2026-12-14T10:01:00Z', 1, 123456789, 0, '')",
                   -1, &insert, nullptr) == SQLITE_OK;
    for (int i = 1; ok && i <= rows; ++i)
    {
        const std::string name = "SPOT_" + std::to_string(100000 + i) + "_HD.mxf";
        const std::string isci = "ABCD" + std::to_string(100000 + i);
        const std::string url = "https://cdn.example/files/" + name;
        const std::string path = "/srv/spots/" + name;
        sqlite3_bind_int(insert, 1, i);
        sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, isci.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, path.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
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
        if (!FillTable(service.DatabaseFile(), static_cast<int>(state.range(0))))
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
