// The like-for-like raw SQLite contender of the pull, for the benchmarks that compare with it:
// raw SQLite doing what the pull does, with nothing of the project around it. On the file of
// the configured path, created with the same schema and triggers by pvDatabase::Initialize and
// opened with the same settings (default journal and synchronous mode, the same busy
// time-out), every row is looked up by name, inserted with all 24 columns and then gets its
// server-owned columns updated, each statement prepared once, all in one transaction.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "BenchFolder.h"
#include "BenchInterleave.h"
#include "data_structures/Settings.h"
#include "data_structures/delivery_file.h"
#include "database/sqlite3_wrapper.h"
#include "database/tables_config.h"
#include "platform/FileNames.h"
#include "utilities/Utils.h"

class pvBenchRawSqlitePull
{
public:
    // The rows to insert and, in the same order, the same rows with their refreshed values.
    // The values are converted to what SQLite binds here, before any clock runs.
    pvBenchRawSqlitePull(const std::vector<pvDeliveryFile>& files,
                         const std::vector<pvDeliveryFile>& refreshed)
    {
        for (const char* name : NAMES_OF_DELIVERY_COLUMNS)
        {
            m_insert_columns.push_back({name, pvDeliveryTableFieldType(name)});
        }
        for (const char* name : NAMES_OF_DELIVERY_REMOTE_COLUMNS)
        {
            if (std::string(name) != "dfid")
            {
                m_update_columns.push_back({name, pvDeliveryTableFieldType(name)});
            }
        }
        m_insert_sql = "INSERT INTO delivery (";
        std::string marks;
        for (size_t i = 0; i < m_insert_columns.size(); ++i)
        {
            m_insert_sql += (i ? ", " : "") + m_insert_columns[i].name;
            marks += i ? ", ?" : "?";
        }
        m_insert_sql += ") VALUES (" + marks + ");";
        m_update_sql = "UPDATE delivery SET ";
        for (size_t i = 0; i < m_update_columns.size(); ++i)
        {
            m_update_sql += (i ? ", " : "") + m_update_columns[i].name + " = ?";
        }
        m_update_sql += " WHERE dfid = ?;";
        for (size_t r = 0; r < files.size(); ++r)
        {
            m_inserts.push_back(ValuesOf(files[r], m_insert_columns));
            m_updates.push_back(ValuesOf(refreshed[r], m_update_columns));
            m_names.push_back(files[r].GetFileName().utf8_string());
            m_dfids.push_back(files[r].GetDfid());
        }
    }

    // The pull on the database file at `path`; false with SQLite's text in `error`.
    bool Run(const wxString& path, std::string& error) const
    {
        const char* const lookup_sql =
            "SELECT dfid FROM delivery WHERE file_name = ? COLLATE NOCASE;";
        sqlite3* db = nullptr;
        sqlite3_stmt* lookup = nullptr;
        sqlite3_stmt* insert = nullptr;
        sqlite3_stmt* update = nullptr;
        bool ok = sqlite3_open(path.utf8_str(), &db) == SQLITE_OK &&
                  sqlite3_busy_timeout(db, pvDatabase::GetBusyTimeout()) == SQLITE_OK &&
                  sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION;", nullptr, nullptr, nullptr) ==
                      SQLITE_OK &&
                  sqlite3_prepare_v2(db, lookup_sql, -1, &lookup, nullptr) == SQLITE_OK &&
                  sqlite3_prepare_v2(db, m_insert_sql.c_str(), -1, &insert, nullptr) == SQLITE_OK &&
                  sqlite3_prepare_v2(db, m_update_sql.c_str(), -1, &update, nullptr) == SQLITE_OK;
        for (size_t r = 0; ok && r < m_inserts.size(); ++r)
        {
            sqlite3_bind_text(lookup, 1, m_names[r].data(), static_cast<int>(m_names[r].size()),
                              SQLITE_TRANSIENT);
            const int found = sqlite3_step(lookup);
            const bool present = found == SQLITE_ROW;
            ok = (present || found == SQLITE_DONE) && sqlite3_reset(lookup) == SQLITE_OK;
            if (!ok || present)
                continue;
            Bind(insert, m_insert_columns, m_inserts[r]);
            ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
        }
        for (size_t r = 0; ok && r < m_updates.size(); ++r)
        {
            Bind(update, m_update_columns, m_updates[r]);
            sqlite3_bind_int64(update, static_cast<int>(m_update_columns.size() + 1), m_dfids[r]);
            ok = sqlite3_step(update) == SQLITE_DONE && sqlite3_reset(update) == SQLITE_OK;
        }
        sqlite3_finalize(lookup);
        sqlite3_finalize(insert);
        sqlite3_finalize(update);
        ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok)
            error = sqlite3_errmsg(db);
        sqlite3_close(db);
        return ok;
    }

private:
    struct Column
    {
        std::string name;
        pv_sqlite_type type;
    };

    // The values as the application holds them.
    static std::vector<std::string> ValuesOf(const pvDeliveryFile& df,
                                             const std::vector<Column>& columns)
    {
        std::vector<std::string> row;
        for (const Column& column : columns)
        {
            row.push_back(df.GetValueString(column.name).utf8_string());
        }
        return row;
    }

    static void Bind(sqlite3_stmt* stmt, const std::vector<Column>& columns,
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
    }

    std::vector<Column> m_insert_columns;
    std::vector<Column> m_update_columns;
    std::string m_insert_sql;
    std::string m_update_sql;
    std::vector<std::vector<std::string>> m_inserts;
    std::vector<std::vector<std::string>> m_updates;
    std::vector<std::string> m_names;
    std::vector<int> m_dfids;
};

// The start of a database benchmark's main: file names as UTF-8, the benchmark library with
// interleaved repetitions, and a new database path in the temporary folder made the
// configured one. False (with the reason on standard error) without a temporary folder.
inline bool pvBenchStartDatabaseMain(int argc, char** argv, const char* prefix, wxString& path)
{
    pvSysUseUtf8FileNames();
    std::vector<char*> args = pvBenchInterleavedArgs(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    static pvBenchPrivateFolder folder;
    if (!folder.Make(prefix))
    {
        std::fprintf(stderr, "%s: no folder of its own in the temporary folder\n", argv[0]);
        return false;
    }
    path = folder.Path() + prefix + GetRandomBase32(10) + ".db";
    gAppSettings.SetDatabaseFileName(path);
    return true;
}

// A new database file at `path`, made with the schema by pvDatabase::Initialize; false (and
// the benchmark skipped with the reason) when it cannot be made.
inline bool pvBenchNewDatabase(benchmark::State& state, const wxString& path)
{
    unlink(path.utf8_str());
    pvDatabase db;
    if (db.Initialize() != pvOK)
    {
        state.SkipWithError(db.GetLastErrorMessage().utf8_str().data());
        return false;
    }
    return true;
}

// The contender's benchmark: each iteration on a new database file (made untimed) at `path`,
// which must be the configured database file.
inline void pvBenchRunRawSqlitePull(benchmark::State& state, const pvBenchRawSqlitePull& contender,
                                    const wxString& path, int rows)
{
    for (auto _ : state)
    {
        state.PauseTiming();
        if (!pvBenchNewDatabase(state, path))
            break;
        state.ResumeTiming();
        std::string error;
        if (!contender.Run(path, error))
        {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
