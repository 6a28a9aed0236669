// Shared by the database tests: a fixture that points the service's database (and the
// temporary folder) at a private folder, and a raw SQLite connection that checks what the
// file really holds without going through the classes under test.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "data_structures/Settings.h"
#include "data_structures/delivery_file.h"
#include "database/sqlite3_wrapper.h"
#include "support/TestSupport.h"
#include "utilities/File.h"

namespace pvtest
{

// A plain connection with its own error text; rows come back as vectors of text (NULL as
// "<null>").
class RawDb
{
public:
    explicit RawDb(const std::string& path, int busy_timeout_ms = 0)
    {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        {
            ADD_FAILURE() << "raw open failed for " << path;
        }
        sqlite3_busy_timeout(m_db, busy_timeout_ms);
    }
    ~RawDb() { sqlite3_close(m_db); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    int Exec(const std::string& sql)
    {
        char* message = nullptr;
        const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message);
        m_error = message ? message : "";
        sqlite3_free(message);
        return rc;
    }

    std::vector<std::vector<std::string>> Query(const std::string& sql)
    {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        {
            ADD_FAILURE() << "raw prepare failed: " << sqlite3_errmsg(m_db) << " for " << sql;
            return rows;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW)
        {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c)
            {
                const unsigned char* text = sqlite3_column_text(stmt, c);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(stmt);
        return rows;
    }

    // The one value of a one-row, one-column query ("<none>" without a row).
    std::string Value(const std::string& sql)
    {
        const auto rows = Query(sql);
        return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
    }

    const std::string& Error() const { return m_error; }

private:
    sqlite3* m_db = nullptr;
    std::string m_error;
};

// Every test gets a new database file with the schema in a folder of its own, which is also
// the temporary folder; the settings and the busy time-out are restored afterwards.
class DatabaseTest : public ::testing::Test
{
protected:
    DatabaseTest() : m_tmpdir("TMPDIR", m_dir.Path())
    {
        // Chosen as the service does at start (its crash reports go there too).
        pvGetWindowsTempFolder();
        m_saved_path = gAppSettings.GetDatabaseFileName();
        gAppSettings.SetDatabaseFileName(wxString::FromUTF8(DbPath()));
    }
    ~DatabaseTest() override
    {
        gAppSettings.SetDatabaseFileName(m_saved_path);
        pvDatabase::SetBusyTimeout(PV_DB_BUSY_TIMEOUT_MS);
    }

    void SetUp() override
    {
        pvDatabase db;
        ASSERT_EQ(pvOK, db.Initialize()) << db.GetLastErrorMessage();
    }

    std::string DbPath() const { return m_dir.File("palvane.db"); }

    TempDir m_dir;
    EnvGuard m_tmpdir;
    wxString m_saved_path;
};

// A record as a pull would insert it: the server-owned fields set, the local ones at their
// defaults.
inline pvDeliveryFile MakeDeliveryFile(int32_t dfid, const wxString& file_name,
                                       const wxString& upload_time = "2023-01-28T19:49:50.416Z")
{
    pvDeliveryFile df;
    df.SetDfid(dfid);
    df.SetFileName(file_name);
    df.SetFileUploadTime(upload_time);
    df.SetFileSize(17414816);
    df.SetIsci(wxString::Format("ISCI%04d", dfid));
    df.SetTitle("Title");
    df.SetAdvertiser("Advertiser");
    df.SetTrt(":30");
    df.SetResolution("1280x720");
    df.SetUrl("https://files.example/" + file_name);
    df.SetDirectory("spots");
    df.SetCrc(0x12345678u);
    return df;
}

inline void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace pvtest
