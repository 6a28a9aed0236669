// One web-call cycle of the real service against the delivery web service fixture with many
// rows: the web service lists N spots the service has delivered already, so each pull renews
// every listed row and each push carries all N rows back. The argument is N. Per cycle, started
// by the shell's "sync" on a service whose timer stays quiet:
//   body_mib              the push's text (the plain reference's body, the same rows)
//   rest_before_mib       the service's resident memory before the cycle
//   peak_above_rest_mib   its highest resident memory during the cycle, less rest_before
//   rest_after_mib        its resident memory once the cycle's worker has ended
//   cycle_cpu_s           the CPU (user and system) the service used for the cycle
//   reference_cpu_s       in the same run, the plain reference: SQLite and nlohmann-json in
//                         this program reading the N rows and writing the body, then reading
//                         the same pull reply's list and making the N updates (on a copy of
//                         the database, in one transaction, statements prepared once)
// and the ratios peak_per_body (peak_above_rest / body) and cpu_per_reference.
// Run by hand: service_cycle_rows_bench [--benchmark_filter=...]; 200,000 rows take minutes.
// PV_BENCH_BASELINE_SERVICE=<path of another build of `service`> runs that program as well.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <wx/init.h>
#include <wx/log.h>

#include "BenchService.h"
#include "database/tables_config.h"
#include "utilities/HttpSimple.h"

namespace
{
using namespace pvtest;

constexpr int f_Cycles = 2;
const char* const f_UploadTime = "2026-12-14T09:00:00Z";

long StatusKb(pid_t pid, const char* key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
    {
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

double Mib(double kb)
{
    return kb / 1024.0;
}

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The listing of the rows pvBenchFillDeliveredTable writes, with the same values, so that a
// pull renews them without anything to download.
std::vector<FixtureDelivery> Listing(int rows)
{
    std::vector<FixtureDelivery> list;
    list.reserve(static_cast<size_t>(rows));
    for (int i = 1; i <= rows; ++i)
    {
        const std::string n = std::to_string(100000 + i);
        FixtureDelivery d;
        d.dfid = i;
        d.fileName = "SPOT_" + n + "_HD.mxf";
        d.members = {{"url", "\"https://cdn.example/files/SPOT_" + n + "_HD.mxf\""},
                     {"crc", "123456789"},
                     {"file_size", "52428800"},
                     {"file_upload_time", std::string("\"") + f_UploadTime + "\""},
                     {"isci", "\"ABCD" + n + "\""},
                     {"title", "\"Spring campaign 30s\""},
                     {"advertiser", "\"Advertiser Inc\""},
                     {"trt", "\"00:00:30\""},
                     {"resolution", "\"1920x1080\""}};
        list.push_back(d);
    }
    return list;
}

// The reference's push: every row read and written as the request's JSON text.
size_t ReferencePush(const std::string& file, const std::string& accessCode)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM delivery", -1, &select, nullptr);
    nlohmann::ordered_json request;
    request["client_request"] = "push_local_database_to_master";
    nlohmann::ordered_json& files = request["delivery_files"] = nlohmann::ordered_json::array();
    const int columns = sqlite3_column_count(select);
    while (sqlite3_step(select) == SQLITE_ROW)
    {
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        for (int c = 0; c < columns; ++c)
        {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(select, c));
            row[sqlite3_column_name(select, c)] = text ? text : "";
        }
        files.push_back(std::move(row));
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    request["access_code"] = accessCode;
    std::string body = request.dump(3);
    body += '\0';
    return body.size();
}

// The reference's pull: the reply's list read and every listed row updated.
void ReferencePull(const std::string& file, const std::string& reply)
{
    const nlohmann::json outer = nlohmann::json::parse(reply);
    const nlohmann::json list = nlohmann::json::parse(outer["delivery_files"].get<std::string>());
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    std::vector<std::string> names;
    std::string set;
    for (const char* name : NAMES_OF_DELIVERY_REMOTE_COLUMNS)
    {
        if (std::string(name) == "dfid")
            continue;
        set += (set.empty() ? "" : ", ") + std::string(name) + " = ?";
        names.push_back(name);
    }
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, ("UPDATE delivery SET " + set + " WHERE dfid = ?").c_str(), -1, &update,
                       nullptr);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& element : list)
    {
        int at = 1;
        for (const std::string& name : names)
        {
            const auto found = element.find(name);
            const std::string value =
                found == element.end()
                    ? std::string()
                    : (found->is_string() ? found->get<std::string>() : found->dump());
            sqlite3_bind_text(update, at++, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT);
        }
        sqlite3_bind_int64(update, at, element["dfid"].get<int64_t>());
        sqlite3_step(update);
        sqlite3_reset(update);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(update);
    sqlite3_close(db);
}

// The pull reply the service receives, fetched the service's way.
std::string PullReply(const DeliveryService& web)
{
    std::string body =
        "{\"client_request\": \"pull_master_database_to_local\", \"access_code\": \"" +
        web.AccessCode() + "\"}";
    body += '\0';
    std::string reply;
    wxString err;
    puHttpSimpleSendBodyBytes(web.Url(), body.data(), body.size(), nullptr, reply, err);
    return reply;
}

long Threads(pid_t pid)
{
    return StatusKb(pid, "Threads");
}

void BM_ServiceCycleRows(benchmark::State& state, const std::string& program)
{
    const int rows = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        DeliveryService web;
        ServiceProcess service;
        std::string err;
        const std::vector<std::string> quiet = {"PALVANE_WEBCALL_PERIOD_MS=600000"};
        if (!pvBenchStartService(web, service, quiet, err, program) ||
            !WaitUntil([&] { return web.RequestCount("pull") >= 1; }, 60000))
        {
            state.SkipWithError(err.c_str());
            return;
        }
        service.Stop();
        if (!pvBenchFillDeliveredTable(service.DatabaseFile(), rows) ||
            !web.SetDeliveries(Listing(rows)))
        {
            state.SkipWithError("the rows could not be written");
            return;
        }
        ServiceProcess::Settings settings;
        settings.websiteAddress = web.Address();
        settings.accessId = web.AccessCode();
        settings.environment = quiet;
        settings.program = program;
        web.ClearRequests();
        if (!service.Start(settings, err) ||
            !WaitUntil([&] { return web.RequestCount("push") >= 1; }, 600000, 200))
        {
            state.SkipWithError(("first cycle: " + err).c_str());
            return;
        }
        const pid_t pid = service.Pid();
        // The start's own cycle ends; the threads that stay are the resting ones.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long restingThreads = Threads(pid);

        double peakAbove = 0, restBefore = 0, restAfter = 0, cpu = 0;
        for (int cycle = 1; cycle <= f_Cycles; ++cycle)
        {
            const long before = StatusKb(pid, "VmRSS");
            std::ofstream(("/proc/" + std::to_string(pid) + "/clear_refs").c_str()) << "5";
            const long ticks = pvBenchCpuTicks(pid);
            if (!pvBenchServiceCommand(service, "sync") ||
                !WaitUntil([&]
                           { return web.RequestCount("push") >= static_cast<size_t>(1 + cycle); },
                           600000, 50) ||
                !WaitUntil([&] { return Threads(pid) <= restingThreads; }, 60000, 10))
            {
                state.SkipWithError("a cycle did not end");
                return;
            }
            const long used = pvBenchCpuTicks(pid) - ticks;
            const long peak = StatusKb(pid, "VmHWM");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const long after = StatusKb(pid, "VmRSS");
            peakAbove = std::max(peakAbove, static_cast<double>(peak - before));
            restBefore = static_cast<double>(before);
            restAfter = static_cast<double>(after);
            cpu = std::max(cpu,
                           static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)));
        }

        // The reference, on the same rows and the same reply, in this run.
        const std::string copy = service.Root() + "/reference.db";
        std::filesystem::copy_file(service.DatabaseFile(), copy,
                                   std::filesystem::copy_options::overwrite_existing);
        const std::string reply = PullReply(web);
        const double start = ThreadCpuSeconds();
        const size_t body = ReferencePush(copy, web.AccessCode());
        ReferencePull(copy, reply);
        const double reference = ThreadCpuSeconds() - start;
        service.Stop();

        state.counters["rows"] = rows;
        state.counters["body_mib"] = static_cast<double>(body) / (1024.0 * 1024.0);
        state.counters["rest_before_mib"] = Mib(restBefore);
        state.counters["peak_above_rest_mib"] = Mib(peakAbove);
        state.counters["rest_after_mib"] = Mib(restAfter);
        state.counters["cycle_cpu_s"] = cpu;
        state.counters["reference_cpu_s"] = reference;
        state.counters["peak_per_body"] = Mib(peakAbove) / (static_cast<double>(body) / 1048576.0);
        state.counters["cpu_per_reference"] = cpu / reference;
    }
}
void Register(const std::string& suffix, const std::string& program)
{
    benchmark::RegisterBenchmark(("BM_ServiceCycleRows" + suffix).c_str(), BM_ServiceCycleRows,
                                 program)
        ->Arg(10000)
        ->Arg(50000)
        ->Arg(200000)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
}

} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    wxLog::SetActiveTarget(nullptr);
    wxString err;
    GlobalHttpInit(err);
    Register("/built", std::string());
    if (const char* baseline = std::getenv("PV_BENCH_BASELINE_SERVICE"))
        Register("/baseline", baseline);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    GlobalHttpTerminate();
    return 0;
}
