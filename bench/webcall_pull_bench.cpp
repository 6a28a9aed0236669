// The pull of 1,000, 10,000 and 50,000 delivery rows through the service's own pull code: the
// reply text parsed, its list converted and every row written (new rows, then the same list
// again as updates), against the like-for-like raw SQLite contender of database_bench
// (RawSqlitePull.h: the same rows looked up, inserted and refreshed, in one transaction). The
// repetitions of all of them run interleaved; the medians and the ratio of each pull to the
// contender of its row count are printed last. Each iteration starts from a new database file
// in the temporary folder.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <wx/init.h>

#include "BenchInterleave.h"
#include "BenchRows.h"
#include "RawSqlitePull.h"
#include "data_structures/Settings.h"
#include "data_structures/delivery_file.h"
#include "database/sqlite3_wrapper.h"
#include "service_utilities/webcall.h"
#include "utilities/Utils.h"
#include "utilities/json.h"

namespace
{
wxString f_path;

// The reply of a row count, its rows and the same rows with their refreshed values.
struct Pull
{
    wxString reply;
    std::vector<pvDeliveryFile> files;
    std::vector<pvDeliveryFile> refreshed_files;
    std::unique_ptr<pvBenchRawSqlitePull> contender;
};
std::map<int, Pull> f_pulls;

// The rows, uploaded now (the pull's retention keeps them), as the reply lists them.
const Pull& PullOf(int rows)
{
    auto known = f_pulls.find(rows);
    if (known != f_pulls.end())
        return known->second;
    Pull& pull = f_pulls[rows];
    const wxString now = pvGetDatabaseTimeNow();
    pvJsonValue list = pvJsonValue::Array();
    for (int i = 1; i <= rows; ++i)
    {
        pvDeliveryFile df = pvBenchDeliveryFile(i);
        df.SetFileUploadTime(now);
        pull.files.push_back(df);
        pvDeliveryFile changed = df;
        changed.SetTitle("Spring sale (recut)");
        pull.refreshed_files.push_back(changed);

        pvJsonValue element = pvJsonValue::Object();
        element["dfid"] = df.GetDfid();
        element["file_name"] = df.GetFileName();
        element["file_upload_time"] = df.GetFileUploadTime();
        element["file_size"] = static_cast<int64_t>(df.GetFileSize());
        element["isci"] = df.GetIsci();
        element["title"] = df.GetTitle();
        element["advertiser"] = df.GetAdvertiser();
        element["trt"] = df.GetTrt();
        element["resolution"] = df.GetResolution();
        element["url"] = df.GetUrl();
        element["directory"] = df.GetDirectory();
        element["crc"] = static_cast<int64_t>(df.GetCrc());
        list.Append(element);
    }
    pvJsonValue reply = pvJsonValue::Object();
    reply["response"] = "ok";
    reply["delivery_files"] = list.ToCompactString();
    pull.reply = reply.ToCompactString();
    pull.contender = std::make_unique<pvBenchRawSqlitePull>(pull.files, pull.refreshed_files);
    return pull;
}

bool NewDatabase(benchmark::State& state)
{
    return pvBenchNewDatabase(state, f_path);
}

bool StoreReply(benchmark::State& state, const Pull& pull)
{
    pvWebCall webcall("sync");
    pvJsonValue reply;
    wxString err;
    if (pvJsonParse(pull.reply, reply, err) != pvOK || webcall.StoreDeliveryList(reply, err) != pvOK)
    {
        state.SkipWithError(err.utf8_str().data());
        return false;
    }
    return true;
}

void BM_PullInsert(benchmark::State& state)
{
    const Pull& pull = PullOf(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        state.PauseTiming();
        if (!NewDatabase(state))
            break;
        state.ResumeTiming();
        if (!StoreReply(state, pull))
            break;
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PullUpdate(benchmark::State& state)
{
    const Pull& pull = PullOf(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        state.PauseTiming();
        if (!NewDatabase(state) || !StoreReply(state, pull))
            break;
        state.ResumeTiming();
        if (!StoreReply(state, pull))
            break;
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RawSqlitePullOneTransaction(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    pvBenchRunRawSqlitePull(state, *PullOf(rows).contender, f_path, rows);
}

void PullArgs(benchmark::internal::Benchmark* benchmark)
{
    pvBenchRowCounts(benchmark);
    pvBenchByMedian(benchmark);
}

BENCHMARK(BM_PullInsert)->Apply(PullArgs);
BENCHMARK(BM_PullUpdate)->Apply(PullArgs);
BENCHMARK(BM_RawSqlitePullOneTransaction)->Apply(PullArgs);

// The console report, keeping every median for the comparison printed at the end.
class MedianReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                m_medians[run.run_name.function_name + "/" + run.run_name.args] =
                    run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintComparison() const
    {
        std::printf("\nMedians against the raw SQLite contender, goal at most 2.5x:\n");
        for (const int rows : {1000, 10000, 50000})
        {
            const std::string arg = "/" + std::to_string(rows);
            const auto contender = m_medians.find("BM_RawSqlitePullOneTransaction" + arg);
            if (contender == m_medians.end() || contender->second <= 0)
                continue;
            std::printf("  %6d rows: contender %6.0f ms\n", rows, contender->second);
            for (const char* name : {"BM_PullInsert", "BM_PullUpdate"})
            {
                const auto pull = m_medians.find(name + arg);
                if (pull != m_medians.end())
                    std::printf("    %-16s %6.0f ms  %5.2fx\n", name, pull->second,
                                pull->second / contender->second);
            }
        }
    }

private:
    std::map<std::string, double> m_medians;
};
} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    if (!pvBenchStartDatabaseMain(argc, argv, "pvpullbench_", f_path))
        return 1;
    // Nothing receives the clients' notices here.
    pvSetWebCallEventTarget(nullptr);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintComparison();
    benchmark::Shutdown();
    unlink(f_path.utf8_str());
    return 0;
}
