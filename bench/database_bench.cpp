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
#include <sqlite3.h>
#include <wx/init.h>

#include "BenchRows.h"
#include "data_structures/Settings.h"
#include "data_structures/delivery_file.h"
#include "database/delivery_table.h"
#include "database/tables_config.h"
#include "platform/KernelServices.h"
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
    unlink(f_path.utf8_str());
    pvDatabase db;
    if (db.Initialize() != pvOK)
    {
        state.SkipWithError(db.GetLastErrorMessage().utf8_str().data());
        return false;
    }
    return true;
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

// Raw SQLite doing what the pull does, with nothing of the project around it: on the same
// file, created with the same schema and triggers by pvDatabase::Initialize and opened with
// the same settings (default journal and synchronous mode, the same busy time-out), every row
// is looked up by name, inserted with all 24 columns and then gets its server-owned columns
// updated, each statement prepared once, all in one transaction.
void BM_RawSqlitePullOneTransaction(benchmark::State& state)
{
    struct Column
    {
        std::string name;
        pv_sqlite_type type;
    };
    std::vector<Column> insert_columns;
    for (const char* name : NAMES_OF_DELIVERY_COLUMNS)
    {
        insert_columns.push_back({name, pvDeliveryTableFieldType(name)});
    }
    std::vector<Column> update_columns;
    for (const char* name : NAMES_OF_DELIVERY_REMOTE_COLUMNS)
    {
        if (std::string(name) != "dfid")
        {
            update_columns.push_back({name, pvDeliveryTableFieldType(name)});
        }
    }
    std::string insert_sql = "INSERT INTO delivery (";
    std::string marks;
    for (size_t i = 0; i < insert_columns.size(); ++i)
    {
        insert_sql += (i ? ", " : "") + insert_columns[i].name;
        marks += i ? ", ?" : "?";
    }
    insert_sql += ") VALUES (" + marks + ");";
    std::string update_sql = "UPDATE delivery SET ";
    for (size_t i = 0; i < update_columns.size(); ++i)
    {
        update_sql += (i ? ", " : "") + update_columns[i].name + " = ?";
    }
    update_sql += " WHERE dfid = ?;";
    const char* const lookup_sql = "SELECT dfid FROM delivery WHERE file_name = ? COLLATE NOCASE;";

    // The values as the application holds them, converted before the clock runs.
    auto values_of = [](const pvDeliveryFile& df, const std::vector<Column>& columns)
    {
        std::vector<std::string> row;
        for (const Column& column : columns)
        {
            row.push_back(df.GetValueString(column.name).utf8_string());
        }
        return row;
    };
    std::vector<std::vector<std::string>> inserts;
    std::vector<std::vector<std::string>> updates;
    std::vector<std::string> names;
    std::vector<int> dfids;
    for (size_t r = 0; r < f_files.size(); ++r)
    {
        inserts.push_back(values_of(f_files[r], insert_columns));
        updates.push_back(values_of(pvDeliveryFile(f_refresh[r]), update_columns));
        names.push_back(f_files[r].GetFileName().utf8_string());
        dfids.push_back(f_files[r].GetDfid());
    }
    auto bind = [](sqlite3_stmt* stmt, const std::vector<Column>& columns,
                   const std::vector<std::string>& row)
    {
        for (size_t c = 0; c < columns.size(); ++c)
        {
            const std::string& v = row[c];
            const int index = static_cast<int>(c + 1);
            if (columns[c].type == pv_sqlite_type_text)
                sqlite3_bind_text(stmt, index, v.data(), static_cast<int>(v.size()),
                                  SQLITE_TRANSIENT);
            else
                sqlite3_bind_int64(stmt, index, std::stoll(v));
        }
    };

    for (auto _ : state)
    {
        state.PauseTiming();
        if (!NewDatabase(state))
            break;
        state.ResumeTiming();
        sqlite3* db = nullptr;
        sqlite3_stmt* lookup = nullptr;
        sqlite3_stmt* insert = nullptr;
        sqlite3_stmt* update = nullptr;
        bool ok = sqlite3_open(f_path.utf8_str(), &db) == SQLITE_OK &&
                  sqlite3_busy_timeout(db, pvDatabase::GetBusyTimeout()) == SQLITE_OK &&
                  sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION;", nullptr, nullptr, nullptr) ==
                      SQLITE_OK &&
                  sqlite3_prepare_v2(db, lookup_sql, -1, &lookup, nullptr) == SQLITE_OK &&
                  sqlite3_prepare_v2(db, insert_sql.c_str(), -1, &insert, nullptr) == SQLITE_OK &&
                  sqlite3_prepare_v2(db, update_sql.c_str(), -1, &update, nullptr) == SQLITE_OK;
        for (size_t r = 0; ok && r < inserts.size(); ++r)
        {
            sqlite3_bind_text(lookup, 1, names[r].data(), static_cast<int>(names[r].size()),
                              SQLITE_TRANSIENT);
            const int found = sqlite3_step(lookup);
            const bool present = found == SQLITE_ROW;
            ok = (present || found == SQLITE_DONE) && sqlite3_reset(lookup) == SQLITE_OK;
            if (!ok || present)
                continue;
            bind(insert, insert_columns, inserts[r]);
            ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
        }
        for (size_t r = 0; ok && r < updates.size(); ++r)
        {
            bind(update, update_columns, updates[r]);
            sqlite3_bind_int64(update, static_cast<int>(update_columns.size() + 1), dfids[r]);
            ok = sqlite3_step(update) == SQLITE_DONE && sqlite3_reset(update) == SQLITE_OK;
        }
        sqlite3_finalize(lookup);
        sqlite3_finalize(insert);
        sqlite3_finalize(update);
        ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok)
            state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_close(db);
        if (!ok)
            break;
    }
    state.SetItemsProcessed(state.iterations() * f_ROWS);
}

// Every benchmark runs once per repetition; the repetitions of all of them are interleaved in a
// random order (see main), so that the load of the machine falls on all alike, and the median
// is the figure to compare.
constexpr int f_REPETITIONS = 9;

BENCHMARK(BM_PullStatementByStatement)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PullOneTransaction)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(f_REPETITIONS)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PullOneTransactionFromMaps)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(f_REPETITIONS)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSqlitePullOneTransaction)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(f_REPETITIONS)
    ->ReportAggregatesOnly(true);
} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    pvSysUseUtf8FileNames();
    // Interleaved repetitions unless the caller says otherwise.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    bool has_interleave = false;
    for (int i = 1; i < argc; ++i)
        has_interleave = has_interleave || std::string(argv[i]).rfind(
                                               "--benchmark_enable_random_interleaving", 0) == 0;
    if (!has_interleave)
        args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    wxString folder;
    if (pvSysGetTempPath(folder, PV_SYS_MAX_PATH) == 0)
    {
        std::fprintf(stderr, "database_bench: no temporary folder\n");
        return 1;
    }
    f_path = folder + "pvdbbench_" + GetRandomBase32(10) + ".db";
    gAppSettings.SetDatabaseFileName(f_path);
    MakeRows();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(f_path.utf8_str());
    return 0;
}
