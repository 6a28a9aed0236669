#include "database/tables_config.h"

#include <filesystem>
#include <regex>

#include <wx/datetime.h>

#include "database/delivery_table.h"
#include "database/state_table.h"
#include "service/database/DatabaseTestSupport.h"

namespace fs = std::filesystem;

namespace
{

struct SchemaObject
{
    const char* type;
    const char* name;
    wxString (*statement)();
    const char* stored; // what SQLite keeps in sqlite_master.sql: the text up to its ";"
};

// The file format, blanks included.
// clang-format off
const SchemaObject f_schema[] = {
    {"table", "delivery", pvSqlDeliveryTableCreate,
     "CREATE TABLE delivery(dfid INT PRIMARY         KEY      NOT NULL, file_name                TEXT     NOT NULL, file_upload_time         TEXT     NOT NULL, file_size                INT      NOT NULL, is_deleted               INT      NOT NULL, isci                     TEXT     NOT NULL, title                    TEXT     NOT NULL, advertiser               TEXT     NOT NULL, trt                      TEXT     NOT NULL, resolution               TEXT     NOT NULL, url                      TEXT     NOT NULL, full_path                TEXT, directory                TEXT, server_download_start    TEXT, server_download_attempts INT, download_begin_time      TEXT, percent_complete         INT,  download_end_time        TEXT, download_success_history TEXT, attempts                 INT,  crc                      INT      NOT NULL,has_error                INT,  error_message            TEXT,  last_modified            TEXT NOT NULL DEFAULT(STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW')))"},
    {"trigger", "delivery_item_last_modified_update", pvSqlDeliveryTableUpdateTriggerCreate,
     "CREATE TRIGGER delivery_item_last_modified_update AFTER UPDATE ON delivery FOR EACH ROW BEGIN    UPDATE delivery SET last_modified = STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'NOW') WHERE dfid = old.dfid; END"},
    {"trigger", "delivery_item_last_modified_insert", pvSqlDeliveryTableInsertTriggerCreate,
     "CREATE TRIGGER delivery_item_last_modified_insert AFTER INSERT ON delivery FOR EACH ROW BEGIN    UPDATE delivery SET last_modified = STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW') WHERE dfid = new.dfid; END"},
    {"index", "idx_delivery_file_name", pvSqlDeliveryTableIndexFileName,
     "CREATE INDEX idx_delivery_file_name ON delivery(file_name COLLATE NOCASE)"},
    {"table", "user_message", pvSqlUserMessageTableCreate,
     "CREATE TABLE user_message(user_message_id  INT PRIMARY    KEY      NOT NULL, message          TEXT     NOT NULL, type             INT      NOT NULL, priority         INT      NOT NULL, time             TEXT)"},
    {"table", "state", pvSqlStateTableCreate,
     "CREATE TABLE state(key   TEXT NOT NULL UNIQUE,value TEXT)"},
};
// clang-format on

// The text of a statement without its closing ";" and the blanks after it.
std::string UpToClosingSemicolon(const wxString& statement)
{
    std::string text = statement.utf8_string();
    while (!text.empty() && text.back() == ' ')
    {
        text.pop_back();
    }
    if (!text.empty() && text.back() == ';')
    {
        text.pop_back();
    }
    return text;
}

const std::regex f_db_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

class SchemaTest : public pvtest::DatabaseTest
{
};

TEST_F(SchemaTest, StoredCreateTextsAreTheFileFormat)
{
    pvtest::RawDb raw(DbPath());
    for (const SchemaObject& object : f_schema)
    {
        SCOPED_TRACE(object.name);
        EXPECT_EQ(object.stored, UpToClosingSemicolon(object.statement()));
        EXPECT_EQ(object.stored,
                  raw.Value(std::string("SELECT sql FROM sqlite_master WHERE type='") +
                            object.type + "' AND name='" + object.name + "'"));
    }
    // Besides them only SQLite's automatic unique indexes (delivery.dfid, user_message, state.key).
    EXPECT_EQ("9", raw.Value("SELECT count(*) FROM sqlite_master"));
    EXPECT_EQ("1", raw.Value("PRAGMA auto_vacuum"));
    EXPECT_EQ("delete", raw.Value("PRAGMA journal_mode"));
    EXPECT_EQ("PRAGMA recursive_triggers = false;", pvSqlSetModeRecursiveTrigger());
    EXPECT_EQ("PRAGMA auto_vacuum = FULL;", pvSqlSetModeAutovacuum());
}

TEST_F(SchemaTest, InitializeReplacesTheFileAndLeavesNoConnection)
{
    {
        pvtest::RawDb raw(DbPath());
        ASSERT_EQ(SQLITE_OK, raw.Exec("INSERT INTO state(key, value) VALUES ('k', 'v')"));
    }
    pvStateDatabase db;
    ASSERT_EQ(pvOK, db.Initialize()) << db.GetLastErrorMessage();
    bool found = true;
    EXPECT_EQ(pvERROR, db.DoesItemExist("k", found));
    EXPECT_EQ("Invalid database handle.", db.GetLastErrorMessage());
    pvtest::RawDb raw(DbPath());
    EXPECT_EQ("0", raw.Value("SELECT count(*) FROM state"));
}

TEST_F(SchemaTest, FailedInitializeRemovesTheHalfMadeFileAndKeepsTheReason)
{
    // A folder where the rollback journal belongs makes the schema statements fail after
    // SQLite created the database file.
    fs::remove(DbPath());
    fs::create_directory(DbPath() + "-journal");
    pvDatabase db;
    ASSERT_TRUE(fs::exists(DbPath()));
    ASSERT_EQ(pvERROR, db.Initialize());
    EXPECT_EQ("Failed to set sql mode - Autovacuum: sqlite query returned 14: unable to open "
              "database file\nfor query: PRAGMA auto_vacuum = FULL;",
              db.GetLastErrorMessage());
    EXPECT_FALSE(fs::exists(DbPath()));
}

TEST(SchemaOpenTest, FailedOpenKeepsSqlitesReason)
{
    pvtest::TempDir dir;
    const wxString saved = gAppSettings.GetDatabaseFileName();
    gAppSettings.SetDatabaseFileName(wxString::FromUTF8(dir.File("missing/palvane.db")));
    pvDatabase db;
    EXPECT_EQ(pvERROR, db.Initialize());
    EXPECT_EQ("database open failed: unable to open database file", db.GetLastErrorMessage());
    gAppSettings.SetDatabaseFileName(saved);
}

TEST_F(SchemaTest, InsertStampsLastModifiedInUtcWhateverTheInsertGave)
{
    pvtest::RawDb raw(DbPath());
    const std::string columns =
        "INSERT INTO delivery(dfid, file_name, file_upload_time, file_size, "
        "is_deleted, isci, title, advertiser, trt, resolution, url, crc";
    ASSERT_EQ(SQLITE_OK,
              raw.Exec(columns + ") VALUES (1, 'a', '', 0, 0, '', '', '', '', '', '', 0)"));
    ASSERT_EQ(
        SQLITE_OK,
        raw.Exec(columns +
                 ", last_modified) VALUES (2, 'b', '', 0, 0, '', '', '', '', '', '', 0, '')"));
    ASSERT_EQ(SQLITE_OK,
              raw.Exec(columns + ", last_modified) VALUES (3, 'c', '', 0, 0, '', '', '', "
                                 "'', '', '', 0, '2099-01-01T00:00:00.000Z')"));
    const wxString before = wxDateTime::UNow()
                                .Subtract(wxTimeSpan::Seconds(5))
                                .Format(PV_DB_TIME_FORMAT_STRING, wxDateTime::UTC);
    const wxString after = wxDateTime::UNow()
                               .Add(wxTimeSpan::Seconds(5))
                               .Format(PV_DB_TIME_FORMAT_STRING, wxDateTime::UTC);
    for (const auto& row : raw.Query("SELECT last_modified FROM delivery"))
    {
        EXPECT_TRUE(std::regex_match(row[0], f_db_time)) << row[0];
        EXPECT_GT(row[0], before.utf8_string());
        EXPECT_LT(row[0], after.utf8_string());
    }
}

TEST_F(SchemaTest, EveryUpdateRenewsLastModified)
{
    pvtest::RawDb raw(DbPath());
    ASSERT_EQ(SQLITE_OK,
              raw.Exec("INSERT INTO delivery(dfid, file_name, file_upload_time, file_size, "
                       "is_deleted, isci, title, advertiser, trt, resolution, url, crc) "
                       "VALUES (1, 'a', '', 0, 0, '', '', '', '', '', '', 0)"));
    std::string last = raw.Value("SELECT last_modified FROM delivery");
    for (const char* change : {"UPDATE delivery SET download_end_time = 'x'",
                               "UPDATE delivery SET last_modified = '1999-01-01T00:00:00.000Z'"})
    {
        pvtest::SleepMs(50);
        ASSERT_EQ(SQLITE_OK, raw.Exec(change));
        const std::string now = raw.Value("SELECT last_modified FROM delivery");
        EXPECT_TRUE(std::regex_match(now, f_db_time)) << now;
        EXPECT_GT(now, last) << change;
        last = now;
    }
}

TEST_F(SchemaTest, ColumnConstraintsAndIntegerAffinity)
{
    pvDeliveryDatabase db;
    pvDeliveryFile df = pvtest::MakeDeliveryFile(1, "a.mpg");
    df.SetCrc(4294967295u);
    df.SetTitle("");
    ASSERT_EQ(pvOK, db.InsertItem(df)) << db.GetLastErrorMessage();
    pvtest::RawDb raw(DbPath());
    EXPECT_EQ((std::vector<std::string>{"4294967295", "integer", ""}),
              raw.Query("SELECT crc, typeof(crc), title FROM delivery")[0]);
    pvHashMap update;
    update["dfid"] = "1";
    update["server_download_attempts"] = "";
    ASSERT_EQ(pvOK, db.UpdateItem(update)) << db.GetLastErrorMessage();
    pvArrayHashMap rows;
    ASSERT_EQ(pvOK, db.GetAllDeliveries(rows));
    EXPECT_EQ("4294967295", rows[0].get("crc"));
    EXPECT_EQ("", rows[0].get("server_download_attempts"));
    // The same dfid under another name is refused by the key.
    EXPECT_EQ(SQLITE_CONSTRAINT,
              raw.Exec("INSERT INTO delivery(dfid, file_name, file_upload_time, file_size, "
                       "is_deleted, isci, title, advertiser, trt, resolution, url, crc) "
                       "VALUES (1, 'b', '', 0, 0, '', '', '', '', '', '', 0)"));
    EXPECT_EQ("UNIQUE constraint failed: delivery.dfid", raw.Error());
}

TEST(ColumnTableTest, BindingTypesAndKeySets)
{
    EXPECT_EQ(pv_sqlite_type_key, pvDeliveryTableFieldType("dfid"));
    for (const char* key : {"is_deleted", "percent_complete", "attempts", "has_error"})
    {
        EXPECT_EQ(pv_sqlite_type_int, pvDeliveryTableFieldType(key)) << key;
    }
    EXPECT_EQ(pv_sqlite_type_long_long, pvDeliveryTableFieldType("file_size"));
    for (const char* key : {"crc", "server_download_attempts", "last_modified", "file_name"})
    {
        EXPECT_EQ(pv_sqlite_type_text, pvDeliveryTableFieldType(key)) << key;
    }
    EXPECT_EQ(pv_sqlite_type_none, pvDeliveryTableFieldType("DFID"));
    EXPECT_EQ(pv_sqlite_type_none, pvDeliveryTableFieldType("key"));
    EXPECT_EQ(24u, gDELIVERY_TABLE_FIELDS.size());
    EXPECT_EQ(15u, gDELIVERY_TABLE_REMOTE_FIELDS.size());
    EXPECT_FALSE(pvIsValidDeliveryTableRemoteKey("percent_complete"));
    EXPECT_TRUE(pvIsValidDeliveryTableRemoteKey("directory"));
    EXPECT_TRUE(pvIsValidDeliveryTableKey("full_path"));
    EXPECT_EQ(pv_sqlite_type_text, pvStateTableFieldType("value"));
    EXPECT_EQ(pv_sqlite_type_none, pvStateTableFieldType("Key"));
    EXPECT_TRUE(pvIsStringStateTableField("key"));
}

TEST_F(SchemaTest, StateRowSeedingIsIdempotent)
{
    wxString error = "untouched";
    ASSERT_EQ(pvOK, pvSqlStateTableVerify(error)) << error;
    EXPECT_EQ("untouched", error);
    pvtest::RawDb raw(DbPath());
    const std::string seeded =
        raw.Value("SELECT value FROM state WHERE key = 'last_server_push_update'");
    EXPECT_TRUE(std::regex_match(seeded, f_db_time)) << seeded;
    pvtest::SleepMs(20);
    ASSERT_EQ(pvOK, pvSqlStateTableVerify(error)) << error;
    EXPECT_EQ(seeded, raw.Value("SELECT value FROM state WHERE key = 'last_server_push_update'"));
    EXPECT_EQ("1", raw.Value("SELECT count(*) FROM state"));
}

} // namespace
