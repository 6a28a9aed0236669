// The pull of 10,000 delivery rows: every row inserted through pvDeliveryDatabase (the
// same-name look-up, then the insert), then every row's server-owned fields refreshed; once
// statement by statement (each change its own commit, as the pull has always run) and, the
// figure that counts, inside one transaction. Its like-for-like contender is raw SQLite running
// the same statements on the same file. Each iteration starts from a new database file in the
// temporary folder.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <wx/init.h>

#include "BenchInterleave.h"
#include "BenchRows.h"
#include "RawSqlitePull.h"
#include "data_structures/Settings.h"
#include "data_structures/delivery_file.h"
#include "database/delivery_table.h"
#include "utilities/Utils.h"

namespace
{
constexpr int f_ROWS = 10000;

wxString f_path;
std::vector<pvDeliveryFile> f_files;
std::vector<pvHashMap> f_refresh;
std::vector<pvDeliveryFile> f_refreshed_files;

void MakeRows()
{
    for (int i = 1; i <= f_ROWS; ++i)
    {
        const pvDeliveryFile df = pvBenchDeliveryFile(i);
        f_files.push_back(df);
        pvDeliveryFile changed = df;
        changed.SetTitle("Spring sale (recut)");
        f_refresh.push_back(changed.ToHashMap());
        f_refreshed_files.push_back(changed);
    }
}

bool NewDatabase(benchmark::State& state)
{
    return pvBenchNewDatabase(state, f_path);
}

// The pull: every record inserted, then every row's server-owned fields refreshed, from the
// records or (`from_maps`) from the maps the older callers pass.
bool Pull(pvDeliveryDatabase& db, benchmark::State& state, bool from_maps = true)
{
    for (const pvDeliveryFile& df : f_files)
    {
        if (db.InsertItem(df) != pvOK)
        {
            state.SkipWithError(db.GetLastErrorMessage().utf8_str().data());
            return false;
        }
    }
    for (size_t r = 0; r < f_refresh.size(); ++r)
    {
        const int rc = from_maps ? db.UpdateWithRemoteDatabaseInfo(f_refresh[r])
                                 : db.UpdateWithRemoteDatabaseInfo(f_refreshed_files[r]);
        if (rc != pvOK)
        {
            state.SkipWithError(db.GetLastErrorMessage().utf8_str().data());
            return false;
        }
    }
    return true;
}

void BM_PullStatementByStatement(benchmark::State& state)
{
    for (auto _ : state)
    {
        state.PauseTiming();
        if (!NewDatabase(state))
            break;
        state.ResumeTiming();
        pvDeliveryDatabase db;
        if (!Pull(db, state))
            break;
    }
    state.SetItemsProcessed(state.iterations() * f_ROWS);
}

void PullOneTransaction(benchmark::State& state, bool from_maps)
{
    for (auto _ : state)
    {
        state.PauseTiming();
        if (!NewDatabase(state))
            break;
        state.ResumeTiming();
        pvDeliveryDatabase db;
        if (db.BeginTransaction() != pvOK || !Pull(db, state, from_maps) ||
            db.CommitTransaction() != pvOK)
        {
            state.SkipWithError(db.GetLastErrorMessage().utf8_str().data());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * f_ROWS);
}

void BM_PullOneTransaction(benchmark::State& state)
{
    PullOneTransaction(state, false);
}

void BM_PullOneTransactionFromMaps(benchmark::State& state)
{
    PullOneTransaction(state, true);
}

// The raw SQLite contender (see RawSqlitePull.h) on the same file.
void BM_RawSqlitePullOneTransaction(benchmark::State& state)
{
    pvBenchRunRawSqlitePull(state, pvBenchRawSqlitePull(f_files, f_refreshed_files), f_path,
                            f_ROWS);
}

// Every benchmark runs once per repetition; the repetitions of all of them are interleaved in a
// random order (see main), so that the load of the machine falls on all alike, and the median
// is the figure to compare.
BENCHMARK(BM_PullStatementByStatement)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PullOneTransaction)->Apply(pvBenchByMedian);
BENCHMARK(BM_PullOneTransactionFromMaps)->Apply(pvBenchByMedian);
BENCHMARK(BM_RawSqlitePullOneTransaction)->Apply(pvBenchByMedian);
} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    if (!pvBenchStartDatabaseMain(argc, argv, "pvdbbench_", f_path))
        return 1;
    MakeRows();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(f_path.utf8_str());
    return 0;
}
