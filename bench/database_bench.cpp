// The shape of a pull of 10,000 delivery rows: every row inserted through pvDeliveryDatabase,
// then every row's server-owned fields refreshed, once statement by statement (each change
// its own commit, as the pull has always run) and once inside one transaction; against raw
// SQLite inserting the same rows with one prepared statement in one transaction. Each
// iteration starts from a new database file in the temporary folder.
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

void MakeRows()
{
    for (int i = 1; i <= f_ROWS; ++i)
    {
        const pvDeliveryFile df = pvBenchDeliveryFile(i);
        f_files.push_back(df);
        pvDeliveryFile changed = df;
        changed.SetTitle("Spring sale (recut)");
        f_refresh.push_back(changed.ToHashMap());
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

bool Pull(pvDeliveryDatabase& db, benchmark::State& state)
{
    for (const pvDeliveryFile& df : f_files)
    {
        if (db.InsertItem(df) != pvOK)
        {
            state.SkipWithError(db.GetLastErrorMessage().utf8_str().data());
            return false;
        }
    }
    for (const pvHashMap& hash : f_refresh)
    {
        if (db.UpdateWithRemoteDatabaseInfo(hash) != pvOK)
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

void BM_PullOneTransaction(benchmark::State& state)
{
    for (auto _ : state)
    {
        state.PauseTiming();
        if (!NewDatabase(state))
            break;
        state.ResumeTiming();
        pvDeliveryDatabase db;
        if (db.BeginTransaction() != pvOK || !Pull(db, state) || db.CommitTransaction() != pvOK)
        {
            state.SkipWithError(db.GetLastErrorMessage().utf8_str().data());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * f_ROWS);
}

// The same 24 values per row through one prepared statement, bound by column type.
void BM_RawSqliteInsertOneTransaction(benchmark::State& state)
{
    std::vector<std::pair<std::string, pv_sqlite_type>> columns;
    for (const char* name : NAMES_OF_DELIVERY_COLUMNS)
    {
        columns.emplace_back(name, pvDeliveryTableFieldType(name));
    }
    std::string sql = "INSERT INTO delivery (";
    std::string marks;
    for (size_t i = 0; i < columns.size(); ++i)
    {
        sql += (i ? ", " : "") + columns[i].first;
        marks += i ? ", ?" : "?";
    }
    sql += ") VALUES (" + marks + ")";
    std::vector<std::vector<std::string>> values;
    for (const pvDeliveryFile& df : f_files)
    {
        std::vector<std::string> row;
        for (const auto& column : columns)
        {
            row.push_back(df.GetValueString(column.first).utf8_string());
        }
        values.push_back(row);
    }

    for (auto _ : state)
    {
        state.PauseTiming();
        if (!NewDatabase(state))
            break;
        state.ResumeTiming();
        sqlite3* db = nullptr;
        sqlite3_stmt* stmt = nullptr;
        bool ok = sqlite3_open(f_path.utf8_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
                  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK;
        for (size_t r = 0; ok && r < values.size(); ++r)
        {
            for (size_t c = 0; c < columns.size(); ++c)
            {
                const std::string& v = values[r][c];
                const int index = static_cast<int>(c + 1);
                switch (columns[c].second)
                {
                case pv_sqlite_type_text:
                    sqlite3_bind_text(stmt, index, v.data(), static_cast<int>(v.size()),
                                      SQLITE_TRANSIENT);
                    break;
                default:
                    sqlite3_bind_int64(stmt, index, std::stoll(v));
                    break;
                }
            }
            ok = sqlite3_step(stmt) == SQLITE_DONE && sqlite3_reset(stmt) == SQLITE_OK;
        }
        sqlite3_finalize(stmt);
        ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok)
            state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_close(db);
        if (!ok)
            break;
    }
    state.SetItemsProcessed(state.iterations() * f_ROWS);
}

BENCHMARK(BM_PullStatementByStatement)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PullOneTransaction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RawSqliteInsertOneTransaction)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    pvSysUseUtf8FileNames();
    benchmark::Initialize(&argc, argv);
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
