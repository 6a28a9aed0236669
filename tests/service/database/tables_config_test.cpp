#include "database/tables_config.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include <wx/datetime.h>

#include "database/delivery_table.h"
#include "database/state_table.h"
#include "service/database/DatabaseTestSupport.h"
#include "service/database/KilledWrites.h"

namespace fs = std::filesystem;

namespace
{

// One schema object: its sqlite_master type and name, the function returning its creation
// statement, and the exact text that must end up stored.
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
    // Strips trailing blanks first and then at most one ";", so "CREATE X;  " becomes "CREATE X".
    // Blanks before the semicolon stay, because SQLite keeps them in the stored text.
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

// The database time shape: UTC date and time with milliseconds, a "T" between them and a closing
// "Z".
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
        // The generator's text and the text in the file must both equal the listed form, so any
        // change of blanks in a generator fails here.
        EXPECT_EQ(object.stored, UpToClosingSemicolon(object.statement()));
        EXPECT_EQ(object.stored,
                  raw.Value(std::string("SELECT sql FROM sqlite_master WHERE type='") +
                            object.type + "' AND name='" + object.name + "'"));
    }
    // Besides them only SQLite's automatic unique indexes (delivery.dfid, user_message, state.key).
    EXPECT_EQ("9", raw.Value("SELECT count(*) FROM sqlite_master"));
    EXPECT_EQ("1", raw.Value("PRAGMA auto_vacuum"));
    // Rollback journal in delete mode: the journal file is what the failure test below blocks with
    // a folder, and what lets a killed start roll back.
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
    // Initialize replaces the file that held a row, then closes its connection, so later calls on
    // the same object fail with the handle error below.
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
    // The file must exist before Initialize, so its absence afterwards shows that Initialize
    // removed the file it could not finish.
    ASSERT_TRUE(fs::exists(DbPath()));
    ASSERT_EQ(pvERROR, db.Initialize());
    // The reason combines the failed step, SQLite's result code and text, and the query after a
    // newline.
    EXPECT_EQ("Failed to set sql mode - Autovacuum: sqlite query returned 14: unable to open "
              "database file\nfor query: PRAGMA auto_vacuum = FULL;",
              db.GetLastErrorMessage());
    EXPECT_FALSE(fs::exists(DbPath()));
}

TEST(SchemaOpenTest, FailedOpenKeepsSqlitesReason)
{
    pvtest::TempDir dir;
    // Points the global setting at a file in a folder that does not exist, so SQLite's open fails.
    // Only EXPECTs follow, so the saved name is put back even when they fail.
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
    // The three inserts give no last_modified, an empty one, and one far in the future; the insert
    // trigger must overwrite each of them.
    ASSERT_EQ(SQLITE_OK,
              raw.Exec(columns + ") VALUES (1, 'a', '', 0, 0, '', '', '', '', '', '', 0)"));
    ASSERT_EQ(
        SQLITE_OK,
        raw.Exec(columns +
                 ", last_modified) VALUES (2, 'b', '', 0, 0, '', '', '', '', '', '', 0, '')"));
    ASSERT_EQ(SQLITE_OK,
              raw.Exec(columns + ", last_modified) VALUES (3, 'c', '', 0, 0, '', '', '', "
                                 "'', '', '', 0, '2099-01-01T00:00:00.000Z')"));
    // A window of five seconds either side of now. Plain string comparison orders these stamps
    // because every field has a fixed width and the most significant field comes first.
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
        // The stamp has millisecond resolution, so a 50 ms pause makes the renewed value strictly
        // greater.
        pvtest::SleepMs(50);
        // The second change writes an old last_modified directly, and the update trigger replaces
        // it with the current time again.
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
    // 4294967295 is the largest 32-bit unsigned value; it must come back whole and be stored with
    // integer type. An empty title passes NOT NULL because an empty string is not null.
    df.SetCrc(4294967295u);
    df.SetTitle("");
    ASSERT_EQ(pvOK, db.InsertItem(df)) << db.GetLastErrorMessage();
    pvtest::RawDb raw(DbPath());
    EXPECT_EQ((std::vector<std::string>{"4294967295", "integer", ""}),
              raw.Query("SELECT crc, typeof(crc), title FROM delivery")[0]);
    pvHashMap update;
    update["dfid"] = "1";
    // An empty string for an INT column is accepted and reads back as empty through
    // GetAllDeliveries.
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
    // The lookup returns the binding type used for each column, which is not always the declared
    // type: crc and server_download_attempts are INT in the table but bound as text. Names are
    // matched case-sensitively, so "DFID" and "Key" get none.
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
    // 24 delivery fields in all; 15 of them can come from the server, and percent_complete is not
    // one of these.
    EXPECT_EQ(24u, gDELIVERY_TABLE_FIELDS.size());
    EXPECT_EQ(15u, gDELIVERY_TABLE_REMOTE_FIELDS.size());
    EXPECT_FALSE(pvIsValidDeliveryTableRemoteKey("percent_complete"));
    EXPECT_TRUE(pvIsValidDeliveryTableRemoteKey("directory"));
    EXPECT_TRUE(pvIsValidDeliveryTableKey("full_path"));
    EXPECT_EQ(pv_sqlite_type_text, pvStateTableFieldType("value"));
    EXPECT_EQ(pv_sqlite_type_none, pvStateTableFieldType("Key"));
    EXPECT_TRUE(pvIsStringStateTableField("key"));
}

// Every object of the schema is in the file, as ours.
void ExpectWholeSchema()
{
    // Sorted by type, then name, to match the query's ORDER BY. The query skips rows whose sql is
    // NULL, which excludes SQLite's automatic unique indexes.
    std::vector<std::vector<std::string>> expected;
    for (const SchemaObject& object : f_schema)
        expected.push_back({object.type, object.name, object.stored});
    std::sort(expected.begin(), expected.end());
    pvtest::RawDb raw(pvtest::U(gAppSettings.GetDatabaseFileName()));
    EXPECT_EQ(expected, raw.Query("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT "
                                  "NULL ORDER BY type, name"));
}

// What a push relies on works: its stamp is read and written, and the rows inserted or
// updated after it (`updated` among them when not 0) are the ones selected.
void ExpectPushWorks(int32_t updated)
{
    wxString err;
    wxString stamp;
    // Verify seeds the push stamp when it is missing, so the getter that follows has a row to
    // read.
    ASSERT_EQ(pvOK, pvSqlStateTableVerify(err)) << err;
    ASSERT_EQ(pvOK, pvLastServerPushUpdate_GetTimestamp(stamp, err)) << err;
    // The pause makes rows written next carry a strictly later last_modified than the stamp.
    pvtest::SleepMs(5);
    pvDeliveryDatabase db;
    ASSERT_EQ(pvOK, db.InsertItem(pvtest::MakeDeliveryFile(900, "after the start.mxf")))
        << db.GetLastErrorMessage();
    std::set<std::string> expected = {"900"};
    if (updated != 0)
    {
        pvHashMap change;
        change["dfid"] = wxString::Format("%d", updated);
        // Any value change fires the update trigger, which renews last_modified and so puts this
        // row after the stamp.
        change["percent_complete"] = "401";
        ASSERT_EQ(pvOK, db.UpdateItem(change)) << db.GetLastErrorMessage();
        expected.insert(std::to_string(updated));
    }
    pvArrayHashMap changed;
    // Exactly the new row, plus the updated one when there is one, must be newer than the stamp;
    // the three rows seeded earlier must not be.
    ASSERT_EQ(pvOK, db.GetAllDeliveriesAfterTimestamp(stamp, changed)) << db.GetLastErrorMessage();
    std::set<std::string> selected;
    for (size_t i = 0; i < changed.GetCount(); ++i)
    {
        selected.insert(pvtest::U(changed[i].get("dfid")));
        EXPECT_TRUE(std::regex_match(pvtest::U(changed[i].get("last_modified")), f_db_time));
    }
    EXPECT_EQ(expected, selected);
    // After the stamp is moved to now, nothing is newer, which is what keeps the next push from
    // sending rows again.
    ASSERT_EQ(pvOK, pvLastServerPushUpdate_SetTimestamp(pvGetDatabaseTimeNow(), err)) << err;
    ASSERT_EQ(pvOK, pvLastServerPushUpdate_GetTimestamp(stamp, err)) << err;
    pvArrayHashMap later;
    ASSERT_EQ(pvOK, db.GetAllDeliveriesAfterTimestamp(stamp, later));
    EXPECT_EQ(0u, later.GetCount());
}

// The row a pull inserts for the record, written past the classes (the file may lack the
// triggers).
std::string RawInsert(const pvDeliveryFile& df)
{
    // Every value goes in quoted as text, with single quotes doubled, so a name such as O'Neil is
    // written as 'O''Neil'.
    std::string names;
    std::string values;
    for (const auto& [key, value] : df.ToHashMap())
    {
        names += (names.empty() ? "" : ", ") + pvtest::U(key);
        values += (values.empty() ? "'" : ", '") +
                  std::regex_replace(pvtest::U(value), std::regex("'"), "''") + "'";
    }
    return "INSERT INTO delivery(" + names + ") VALUES (" + values + ")";
}

// Files made by earlier versions ran each statement of the creation on its own, so a kill
// could leave any first part of them.
const size_t f_statement_count = 8;
const size_t f_delivery_made = 3;

// A file holding the first `made` statements of such a creation and, once the delivery table
// is there, three rows; the rows as the file holds them.
std::vector<std::vector<std::string>> MakeFileOfFirstStatements(size_t made)
{
    const wxString statements[f_statement_count] = {
        pvSqlSetModeRecursiveTrigger(),
        pvSqlSetModeAutovacuum(),
        pvSqlDeliveryTableCreate(),
        pvSqlDeliveryTableUpdateTriggerCreate(),
        pvSqlDeliveryTableInsertTriggerCreate(),
        pvSqlDeliveryTableIndexFileName(),
        pvSqlUserMessageTableCreate(),
        pvSqlStateTableCreate(),
    };
    const std::string path = pvtest::U(gAppSettings.GetDatabaseFileName());
    // The file is removed and then written empty, so even with made at 0 the raw connection starts
    // from an empty file at that path.
    fs::remove(path);
    pvtest::WriteFile(path, "");
    pvtest::RawDb raw(path);
    for (size_t i = 0; i < made; ++i)
        EXPECT_EQ(SQLITE_OK, raw.Exec(statements[i].utf8_string())) << raw.Error();
    // Without the delivery table there is nowhere to put rows, so the expected rows are none.
    if (made < f_delivery_made)
        return {};
    for (int32_t dfid = 1; dfid <= 3; ++dfid)
    {
        pvDeliveryFile df = pvtest::MakeDeliveryFile(dfid, wxString::Format("%d.mxf", dfid));
        // Rows differ in percent_complete and full_path, so a preparation that rewrote or dropped
        // any of them would change the row comparison.
        df.SetPercentComplete(dfid == 1 ? 401 : dfid == 2 ? 301 : 0);
        df.SetFullPath(dfid == 1 ? "/spot/1.mxf" : "");
        EXPECT_EQ(SQLITE_OK, raw.Exec(RawInsert(df))) << raw.Error();
    }
    return raw.Query("SELECT * FROM delivery ORDER BY dfid");
}

TEST_F(SchemaTest, AFileCutShortAtAnyStatementOfItsCreationIsCompletedWithItsRows)
{
    for (size_t made = 0; made <= f_statement_count; ++made)
    {
        SCOPED_TRACE(made);
        const auto rows = MakeFileOfFirstStatements(made);
        // With made at 3 or more the file holds the three rows; below that it holds none.
        EXPECT_EQ(made >= f_delivery_made ? 3u : 0u, rows.size());

        pvDatabaseFileCheck check;
        wxString err;
        ASSERT_EQ(pvOK, pvPrepareDatabaseFile(check, err)) << err;
        // A file without the delivery table is not taken for ours; a new one replaces it.
        EXPECT_EQ(made < f_delivery_made, !check.unusable_reason.empty()) << check.unusable_reason;
        // The objects are the statements after the two settings.
        wxArrayString missing;
        for (size_t i = made; made >= f_delivery_made && i < f_statement_count; ++i)
            missing.Add(f_schema[i - 2].name);
        EXPECT_EQ(missing, check.created);
        ExpectWholeSchema();
        pvtest::RawDb raw(DbPath());
        EXPECT_EQ(rows, raw.Query("SELECT * FROM delivery ORDER BY dfid"));
        // dfid 2 exists to be updated only when the rows were kept.
        ExpectPushWorks(made >= f_delivery_made ? 2 : 0);
    }
}

TEST_F(SchemaTest, AStartKilledAtAnyChangeOfTheFileLeavesItAsItWasOrWhole)
{
    // One kind of start to kill. objects_before is the sqlite_master count of the untouched file:
    // "0" with no file, and "2" after three statements (the delivery table and its automatic dfid
    // index).
    struct Start
    {
        const char* what;
        size_t made; // statements of an earlier creation in the file; none: no file
        const char* objects_before;
    };
    const Start starts[] = {
        {"the first start", 0, "0"},
        {"a start that completes a file cut short", f_delivery_made, "2"},
    };
    for (const Start& start : starts)
    {
        SCOPED_TRACE(start.what);
        int change = 1;
        // Pass n kills the preparation at its n-th change of the file; the loop ends on the first
        // pass whose run finishes before that change is reached.
        for (;; ++change)
        {
            SCOPED_TRACE(change);
            fs::remove(DbPath());
            // The journal is removed as well, so a leftover from the previous killed pass is not
            // rolled back into the new file.
            fs::remove(DbPath() + "-journal");
            const auto rows = start.made == 0 ? std::vector<std::vector<std::string>>()
                                              : MakeFileOfFirstStatements(start.made);
            const pvtest::KillOutcome outcome =
                pvtest::RunKilledAtChange(change,
                                          []
                                          {
                                              pvDatabaseFileCheck check;
                                              wxString err;
                                              pvPrepareDatabaseFile(check, err);
                                          });
            ASSERT_NE(pvtest::KillOutcome::Failed, outcome);
            if (outcome == pvtest::KillOutcome::Finished)
                break;
            if (fs::exists(DbPath()))
            {
                // Opening it rolls back what the journal says was under way.
                pvtest::RawDb raw(DbPath());
                const std::string objects = raw.Value("SELECT count(*) FROM sqlite_master");
                // The file is either as it was before the start or holds all nine objects: the six
                // listed plus three automatic unique indexes.
                EXPECT_TRUE(objects == start.objects_before || objects == "9") << objects;
                if (!rows.empty())
                {
                    EXPECT_EQ(rows, raw.Query("SELECT * FROM delivery ORDER BY dfid"));
                }
            }
            // The next start makes a file the service can work with.
            pvDatabaseFileCheck check;
            wxString err;
            ASSERT_EQ(pvOK, pvPrepareDatabaseFile(check, err)) << err;
            ExpectWholeSchema();
            ExpectPushWorks(rows.empty() ? 0 : 2);
        }
        // The work was cut at each of its changes, not only before or after it.
        EXPECT_GT(change, 8);
    }
}

TEST_F(SchemaTest, StateRowSeedingIsIdempotent)
{
    // A successful verify leaves the error string unchanged.
    wxString error = "untouched";
    ASSERT_EQ(pvOK, pvSqlStateTableVerify(error)) << error;
    EXPECT_EQ("untouched", error);
    pvtest::RawDb raw(DbPath());
    const std::string seeded =
        raw.Value("SELECT value FROM state WHERE key = 'last_server_push_update'");
    EXPECT_TRUE(std::regex_match(seeded, f_db_time)) << seeded;
    pvtest::SleepMs(20);
    // The second verify, 20 ms later, must keep the seeded stamp rather than renew it, and the
    // state table must still hold exactly one row.
    ASSERT_EQ(pvOK, pvSqlStateTableVerify(error)) << error;
    EXPECT_EQ(seeded, raw.Value("SELECT value FROM state WHERE key = 'last_server_push_update'"));
    EXPECT_EQ("1", raw.Value("SELECT count(*) FROM state"));
}

} // namespace
