/*
 * Tests pvDeliveryDatabase against a fresh database per test. Covered are inserts under the
 * same-name rule, updates split into local and server-owned fields, selection for download, reads
 * into maps, records and byte form, retention deletes, progress updates and the data version.
 * Results are mostly checked through RawDb, a separate connection, so what is checked is the
 * file's content rather than the class's own reading. Some raw connections take exclusive locks or
 * add triggers, to show that a call left no transaction or read lock open or that a failure rolled
 * back. The last tests use threads and SQLite's progress and busy handlers to meet a reader and a
 * writer at a chosen point.
 */
#include "database/delivery_table.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <wx/datetime.h>

#include "database/tables_config.h"
#include "service/database/DatabaseTestSupport.h"

namespace
{

// The retention rule with a cut-off of the test's choosing.
class RetentionDatabase : public pvDeliveryDatabase
{
public:
    using pvDeliveryDatabase::DeleteItemsOlderThanDays;
};

// The helpers read and write through objects separate from the one a test checks, and the raw
// reads bypass the class entirely.
class DeliveryTableTest : public pvtest::DatabaseTest
{
protected:
    // A new object for each insert, as a pull would use.
    void Insert(const pvDeliveryFile& df)
    {
        pvDeliveryDatabase db;
        ASSERT_EQ(pvOK, db.InsertItem(df)) << db.GetLastErrorMessage();
    }

    // "dfid:file_name" of every row, in dfid order.
    std::vector<std::string> Rows()
    {
        std::vector<std::string> out;
        pvtest::RawDb raw(DbPath());
        for (const auto& row : raw.Query("SELECT dfid, file_name FROM delivery ORDER BY dfid"))
        {
            out.push_back(row[0] + ":" + row[1]);
        }
        return out;
    }

    std::string Column(int dfid, const std::string& column)
    {
        pvtest::RawDb raw(DbPath());
        return raw.Value("SELECT " + column +
                         " FROM delivery WHERE dfid = " + std::to_string(dfid));
    }
};

// The pull's first pass finds no row and inserts each one. The second pass finds them and
// refreshes with the full map. Row 3's local fields (percent, attempts, path, error) must survive
// the refresh, while the server's fields change and last_modified rises.
TEST_F(DeliveryTableTest, PullInsertsThenRefreshesOnlyServerOwnedFields)
{
    pvDeliveryDatabase db;
    for (int dfid = 1; dfid <= 6; ++dfid)
    {
        bool present = true;
        ASSERT_EQ(pvOK, db.DoesItemExist(wxString::Format("%d", dfid), present));
        EXPECT_FALSE(present);
        ASSERT_EQ(pvOK, db.InsertItem(
                            pvtest::MakeDeliveryFile(dfid, wxString::Format("spot%d.mpg", dfid))))
            << db.GetLastErrorMessage();
    }
    pvHashMap local;
    local["dfid"] = "3";
    local["percent_complete"] = "401";
    local["attempts"] = "2";
    local["full_path"] = "/spots/spot3.mpg";
    local["error_message"] = "old failure";
    ASSERT_EQ(pvOK, db.UpdateItem(local));
    const std::string stamp_before = Column(3, "last_modified");
    pvtest::SleepMs(20);

    for (int dfid = 1; dfid <= 6; ++dfid)
    {
        bool present = false;
        ASSERT_EQ(pvOK, db.DoesItemExist(wxString::Format("%d", dfid), present));
        EXPECT_TRUE(present);
        pvDeliveryFile fresh = pvtest::MakeDeliveryFile(dfid, wxString::Format("new%d.mpg", dfid));
        // 9950186600 does not fit in 32 bits, and 0xDEADBEEF is above the largest int32, so both
        // check the width of what is stored.
        fresh.SetFileSize(9950186600LL);
        fresh.SetCrc(0xDEADBEEFu);
        fresh.SetDeleted(true);
        fresh.SetResolution("1920x1080");
        pvHashMap all = fresh.ToHashMap(); // the pull passes all 24 keys
        ASSERT_EQ(pvOK, db.UpdateWithRemoteDatabaseInfo(all)) << db.GetLastErrorMessage();
    }
    pvDeliveryFile row;
    bool present = false;
    ASSERT_EQ(pvOK, db.GetItem("3", row, present));
    ASSERT_TRUE(present);
    EXPECT_EQ("new3.mpg", row.GetFileName());
    EXPECT_EQ(9950186600LL, row.GetFileSize());
    EXPECT_EQ(0xDEADBEEFu, row.GetCrc());
    EXPECT_TRUE(row.IsDeleted());
    EXPECT_EQ("1920x1080", row.GetResolution());
    EXPECT_EQ(401, row.GetPercentComplete());
    EXPECT_EQ(2, row.GetAttempts());
    EXPECT_EQ("/spots/spot3.mpg", row.GetFullPath());
    EXPECT_EQ("old failure", row.GetErrorMessage());
    EXPECT_GT(Column(3, "last_modified"), stamp_before);
}

// A refresh from a map and a refresh from a record must leave identical rows, down to SQLite's
// storage type of each value.
TEST_F(DeliveryTableTest, RefreshFromTheRecordStoresWhatTheMapStores)
{
    pvDeliveryDatabase db;
    pvHashMap local;
    local["percent_complete"] = "401";
    local["attempts"] = "2";
    local["full_path"] = "/spots/spot.mpg";
    for (int dfid = 1; dfid <= 2; ++dfid)
    {
        ASSERT_EQ(pvOK, db.InsertItem(
                            pvtest::MakeDeliveryFile(dfid, wxString::Format("spot%d.mpg", dfid))))
            << db.GetLastErrorMessage();
        local["dfid"] = wxString::Format("%d", dfid);
        ASSERT_EQ(pvOK, db.UpdateItem(local)) << db.GetLastErrorMessage();
    }
    auto fresh = [](int dfid)
    {
        pvDeliveryFile df = pvtest::MakeDeliveryFile(dfid, "new.mpg");
        df.SetIsci("ISCI");
        df.SetFileSize(9950186600LL);
        df.SetCrc(0xDEADBEEFu);
        df.SetDeleted(true);
        df.SetServerDownloadStart("2024-03-18T17:37:54.140Z");
        df.SetServerDownloadAttempts(3);
        // Local fields of the record are not the server's: they must not reach the row.
        df.SetPercentComplete(7);
        df.SetFullPath("/elsewhere");
        return df;
    };
    ASSERT_EQ(pvOK, db.UpdateWithRemoteDatabaseInfo(fresh(1).ToHashMap()))
        << db.GetLastErrorMessage();
    ASSERT_EQ(pvOK, db.UpdateWithRemoteDatabaseInfo(fresh(2))) << db.GetLastErrorMessage();

    std::string columns;
    // Builds "name, typeof(name)" for every column except dfid and last_modified, which differ
    // between the two rows by construction.
    for (const char* name : NAMES_OF_DELIVERY_COLUMNS)
    {
        if (std::string(name) != "dfid" && std::string(name) != "last_modified")
        {
            columns += std::string(columns.empty() ? "" : ", ") + name + ", typeof(" + name + ")";
        }
    }
    pvtest::RawDb raw(DbPath());
    const auto rows = raw.Query("SELECT " + columns + " FROM delivery ORDER BY dfid");
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(rows[0], rows[1]);
    // 0xDEADBEEF read as unsigned is 3735928559, stored as an integer rather than as text or a
    // negative number.
    EXPECT_EQ("integer", raw.Value("SELECT typeof(crc) FROM delivery WHERE dfid = 2"));
    EXPECT_EQ("3735928559", raw.Value("SELECT crc FROM delivery WHERE dfid = 2"));
    EXPECT_EQ("401", raw.Value("SELECT percent_complete FROM delivery WHERE dfid = 2"));
    EXPECT_EQ("/spots/spot.mpg", raw.Value("SELECT full_path FROM delivery WHERE dfid = 2"));
}

// dfid 4 named SPOT.mpg loses to the stored dfid 5 spot.mpg: same name ignoring ASCII case, lower
// dfid. Nothing is inserted, and the call still returns OK.
TEST_F(DeliveryTableTest, SkippedInsertLeavesNoLockBehind)
{
    Insert(pvtest::MakeDeliveryFile(5, "spot.mpg"));
    pvDeliveryDatabase db;
    ASSERT_EQ(pvOK, db.InsertItem(pvtest::MakeDeliveryFile(4, "SPOT.mpg")));
    // The look-up found a row; its statement must not keep the file open for reading while
    // the object lives on.
    pvtest::RawDb raw(DbPath());
    // With RawDb's busy time-out of 0, the exclusive transaction fails at once if the insert's
    // look-up still holds a read lock.
    EXPECT_EQ(SQLITE_OK, raw.Exec("BEGIN EXCLUSIVE; DELETE FROM delivery; COMMIT;")) << raw.Error();
    EXPECT_TRUE(Rows().empty());
}

struct SameNameCase
{
    const char* stored_name;
    int stored_dfid;
    const char* new_name;
    int new_dfid;
    std::vector<std::string> rows; // afterwards, "dfid:name" in dfid order
};

// Names each case in the test output by both rows.
void PrintTo(const SameNameCase& c, std::ostream* os)
{
    *os << c.stored_dfid << ":" << c.stored_name << " then " << c.new_dfid << ":" << c.new_name;
}

class SameNameTest : public DeliveryTableTest, public ::testing::WithParamInterface<SameNameCase>
{
};

// Traced: stored 5 SPOT.MPG, then 7 Spot.mpg, and 7 replaces it. With equal dfids the stored row
// stays. Row 100, of another name, shows that only the same name is touched.
TEST_P(SameNameTest, HigherDfidWins)
{
    const SameNameCase& c = GetParam();
    Insert(pvtest::MakeDeliveryFile(c.stored_dfid, wxString::FromUTF8(c.stored_name)));
    Insert(pvtest::MakeDeliveryFile(100, "other.mpg"));
    std::vector<std::string> expected = c.rows;
    expected.push_back("100:other.mpg");
    const pvDeliveryFile incoming =
        pvtest::MakeDeliveryFile(c.new_dfid, wxString::FromUTF8(c.new_name));
    {
        pvDeliveryDatabase db;
        EXPECT_EQ(pvOK, db.InsertItem(incoming)) << db.GetLastErrorMessage();
    }
    EXPECT_EQ(expected, Rows());

    // The same rule without the savepoint, inside the caller's transaction.
    pvDeliveryDatabase setup;
    // The table is emptied so the second pass starts from the same two rows.
    ASSERT_EQ(pvOK, setup.DeleteAllItems());
    Insert(pvtest::MakeDeliveryFile(c.stored_dfid, wxString::FromUTF8(c.stored_name)));
    Insert(pvtest::MakeDeliveryFile(100, "other.mpg"));
    pvDeliveryDatabase db;
    ASSERT_EQ(pvOK, db.BeginTransaction());
    EXPECT_EQ(pvOK, db.InsertItemInTransaction(incoming)) << db.GetLastErrorMessage();
    ASSERT_EQ(pvOK, db.CommitTransaction());
    EXPECT_EQ(expected, Rows());
}

// Quote marks and SQL-like text in names are compared as values, and two ASCII-case variants of
// one name still match.
INSTANTIATE_TEST_SUITE_P(
    Cases, SameNameTest,
    ::testing::Values(SameNameCase{"SPOT.MPG", 5, "Spot.mpg", 7, {"7:Spot.mpg"}},
                      SameNameCase{"SPOT.MPG", 7, "Spot.mpg", 7, {"7:SPOT.MPG"}},
                      SameNameCase{"SPOT.MPG", 7, "Spot.mpg", 3, {"7:SPOT.MPG"}},
                      SameNameCase{
                          "it's o'clock.mpg", 1, "IT'S O'CLOCK.mpg", 2, {"2:IT'S O'CLOCK.mpg"}},
                      SameNameCase{"say \"hi\".mpg", 4, "say \"hi\".mpg", 3, {"4:say \"hi\".mpg"}},
                      SameNameCase{"x' OR '1'='1", 1, "x' OR '1'='1", 2, {"2:x' OR '1'='1"}},
                      // Only ASCII letters compare without case.
                      SameNameCase{"été.mpg", 1, "ÉTÉ.mpg", 2, {"1:été.mpg", "2:ÉTÉ.mpg"}},
                      SameNameCase{"a.mpg", 1, "b.mpg", 2, {"1:a.mpg", "2:b.mpg"}}));

// dfid 9 with name A.MPG is higher than 5, so it would replace a.mpg. Its insert fails on dfid 9,
// already held by b.mpg, and the removal of a.mpg is undone with it.
TEST_F(DeliveryTableTest, FailedInsertKeepsTheOlderRowOfTheName)
{
    Insert(pvtest::MakeDeliveryFile(5, "a.mpg"));
    Insert(pvtest::MakeDeliveryFile(9, "b.mpg"));
    pvDeliveryDatabase db;
    // dfid 9 supersedes a.mpg, but its insert fails on the key held by b.mpg.
    EXPECT_EQ(pvERROR, db.InsertItem(pvtest::MakeDeliveryFile(9, "A.MPG")));
    EXPECT_TRUE(db.GetLastErrorMessage().StartsWith(
        "INSERT failed: pvDatabase::ExecuteSql failed: UNIQUE constraint failed: delivery.dfid"))
        << db.GetLastErrorMessage();
    EXPECT_EQ((std::vector<std::string>{"5:a.mpg", "9:b.mpg"}), Rows());
    // No transaction stays open.
    pvtest::RawDb raw(DbPath());
    // This write succeeds only if the failed insert left no transaction open, since RawDb does not
    // wait for locks.
    EXPECT_EQ(SQLITE_OK, raw.Exec("DELETE FROM delivery WHERE dfid = 9")) << raw.Error();
}

// Inside the caller's transaction, a failed insert undoes only its own part. The inserts before
// and after it commit. 12 B.mpg replaces 9 b.mpg, and a.mpg survives the failed replace.
TEST_F(DeliveryTableTest, InsertInsideTheCallersTransaction)
{
    Insert(pvtest::MakeDeliveryFile(5, "a.mpg"));
    Insert(pvtest::MakeDeliveryFile(9, "b.mpg"));
    pvDeliveryDatabase db;
    ASSERT_EQ(pvOK, db.BeginTransaction());
    EXPECT_EQ(pvOK, db.InsertItem(pvtest::MakeDeliveryFile(11, "c.mpg")));
    EXPECT_EQ(pvERROR, db.InsertItem(pvtest::MakeDeliveryFile(9, "A.MPG")));
    EXPECT_EQ(pvOK, db.InsertItem(pvtest::MakeDeliveryFile(12, "B.mpg")));
    ASSERT_EQ(pvOK, db.CommitTransaction()) << db.GetLastErrorMessage();
    EXPECT_EQ((std::vector<std::string>{"5:a.mpg", "11:c.mpg", "12:B.mpg"}), Rows());
}

TEST_F(DeliveryTableTest, InsertWithoutFileNameFails)
{
    pvDeliveryDatabase db;
    EXPECT_EQ(pvERROR, db.InsertItem(pvtest::MakeDeliveryFile(1, "")));
    EXPECT_EQ("pvDeliveryDatabase::InsertItem missing file_name", db.GetLastErrorMessage());
}

// UpdateItem stores text as given, without checking it is a time, and bumps last_modified. It
// refuses unknown keys and changes nothing then. It refuses a map without dfid or with nothing
// else to set. It accepts an absent dfid. The remote refresh ignores local keys.
TEST_F(DeliveryTableTest, UpdateItemCases)
{
    Insert(pvtest::MakeDeliveryFile(1, "a.mpg"));
    pvDeliveryDatabase db;
    const std::string stamp = Column(1, "last_modified");
    pvtest::SleepMs(20);

    pvHashMap bogus;
    bogus["dfid"] = "1";
    bogus["download_end_time"] = "A bogus Time";
    EXPECT_EQ(pvOK, db.UpdateItem(bogus));
    EXPECT_EQ("A bogus Time", Column(1, "download_end_time"));
    EXPECT_GT(Column(1, "last_modified"), stamp);

    pvHashMap unknown;
    unknown["dfid"] = "1";
    unknown["foo"] = "x";
    unknown["bar"] = "y";
    unknown["title"] = "changed";
    // The expected message lists the unknown keys in the map's own iteration order, the same order
    // the class meets them in, whatever the hash order.
    wxString expected = "unknown DeliveryTable key(s):";
    for (const auto& entry : unknown)
    {
        if (entry.first == "foo" || entry.first == "bar")
        {
            expected += " " + entry.first;
        }
    }
    EXPECT_EQ(pvERROR, db.UpdateItem(unknown));
    EXPECT_EQ(expected, db.GetLastErrorMessage());
    EXPECT_EQ("Title", Column(1, "title"));

    pvHashMap no_dfid;
    no_dfid["percent_complete"] = "5";
    EXPECT_EQ(pvERROR, db.UpdateItem(no_dfid));
    EXPECT_EQ("UPDATE of delivery table requested without dfid", db.GetLastErrorMessage());

    pvHashMap only_dfid;
    only_dfid["dfid"] = "1";
    EXPECT_EQ(pvERROR, db.UpdateItem(only_dfid));

    pvHashMap absent;
    absent["dfid"] = "77";
    absent["title"] = "none";
    EXPECT_EQ(pvOK, db.UpdateItem(absent));
    EXPECT_EQ((std::vector<std::string>{"1:a.mpg"}), Rows());

    pvHashMap remote;
    remote["dfid"] = "1";
    remote["percent_complete"] = "401";
    remote["title"] = "server title";
    EXPECT_EQ(pvOK, db.UpdateWithRemoteDatabaseInfo(remote));
    // percent_complete is local, so the remote refresh leaves the 0 from the insert.
    EXPECT_EQ("0", Column(1, "percent_complete"));
    EXPECT_EQ("server title", Column(1, "title"));
}

struct SelectionRow
{
    const char* begin;
    const char* end;
    const char* server_start;
    int percent;
    bool selected;
};

// Going by the table, a row is selected when it was never begun, never ended, not at 401, or asked
// for by the server after its last end.
TEST_F(DeliveryTableTest, DownloadSelection)
{
    const SelectionRow table[] = {
        {"", "", "", 0, true},                                                    // never begun
        {"2024-03-18T10:00:00.000Z", "", "", 50, true},                           // never ended
        {"2024-03-18T10:00:00.000Z", "2024-03-18T10:05:00.000Z", "", 401, false}, // delivered
        {"2024-03-18T10:00:00.000Z", "2024-03-18T10:05:00.000Z", "2024-03-19T08:00:00.000Z", 401,
         true}, // asked for again
        {"2024-03-18T10:00:00.000Z", "2024-03-18T10:05:00.000Z", "2024-03-18T09:00:00.000Z", 401,
         false}, // asked for before the last download
        {"2024-03-18T10:00:00.000Z", "2024-03-18T10:05:00.000Z", "", -1, true}, // CRC failed
        {"2024-03-18T10:00:00.000Z", "2024-03-18T10:05:00.000Z", "", 201,
         true}, // left during the check
        {"2024-03-18T10:00:00.000Z", "2024-03-18T10:05:00.000Z", "", 301,
         true}, // left during the copies
    };
    // Inserted in descending dfid order; the selection comes back ascending.
    const int count = static_cast<int>(sizeof(table) / sizeof(table[0]));
    std::vector<int> expected;
    // Rows are inserted in descending dfid order, so an ascending result comes from the query, not
    // from the insert order.
    for (int i = count - 1; i >= 0; --i)
    {
        pvDeliveryFile df = pvtest::MakeDeliveryFile(i + 1, wxString::Format("f%d.mpg", i + 1));
        df.SetDownloadBeginTime(table[i].begin);
        df.SetDownloadEndTime(table[i].end);
        df.SetServerDownloadStart(table[i].server_start);
        df.SetPercentComplete(table[i].percent);
        Insert(df);
    }
    for (int i = 0; i < count; ++i)
    {
        if (table[i].selected)
        {
            expected.push_back(i + 1);
        }
    }
    pvDeliveryDatabase db;
    pvArrayDeliveryFile adf;
    // The element already in the array stays first, and selected rows are appended after it.
    adf.Add(pvtest::MakeDeliveryFile(999, "kept.mpg"));
    ASSERT_EQ(pvOK, db.GetDownloadItems(adf)) << db.GetLastErrorMessage();
    std::vector<int> got;
    for (size_t i = 1; i < adf.size(); ++i)
    {
        got.push_back(adf[i].GetDfid());
    }
    EXPECT_EQ(999, adf[0].GetDfid());
    EXPECT_EQ(expected, got);

    pvArrayDeliveryFile all;
    // GetAllDownloadItems returns every row, selected or not.
    ASSERT_EQ(pvOK, db.GetAllDownloadItems(all));
    EXPECT_EQ(static_cast<size_t>(count), all.size());
}

// The caller's header map stays first, and each row map that follows holds all 24 columns.
TEST_F(DeliveryTableTest, ReadsAppendAfterTheCallersElements)
{
    Insert(pvtest::MakeDeliveryFile(1, "a.mpg"));
    Insert(pvtest::MakeDeliveryFile(2, "b.mpg"));
    pvDeliveryDatabase db;
    pvArrayHashMap ahm;
    pvHashMap header;
    header["signal"] = "delivery_model";
    ahm.Add(header);
    ASSERT_EQ(pvOK, db.GetAllDeliveries(ahm));
    ASSERT_EQ(3u, ahm.size());
    EXPECT_EQ("delivery_model", ahm[0].get("signal"));
    EXPECT_EQ(24u, ahm[1].size());

    pvArrayDeliveryFile adf;
    ASSERT_EQ(pvOK, db.GetAllDeliveries(adf));
    EXPECT_EQ(2u, adf.size());
}

// Each record must equal a record built from the matching row map. The compared values include a
// text with a percent sign, the deleted flag and a percent of -1.
TEST_F(DeliveryTableTest, RecordsReadAsFromTheirRowMaps)
{
    pvDeliveryFile marked = pvtest::MakeDeliveryFile(2, "b.mpg");
    marked.SetErrorMessage("100% failed");
    marked.SetDeleted(true);
    marked.SetPercentComplete(-1);
    Insert(pvtest::MakeDeliveryFile(1, "a.mpg"));
    Insert(marked);
    Insert(pvtest::MakeDeliveryFile(3, "c.mpg"));
    pvDeliveryDatabase db;
    pvArrayHashMap maps;
    pvArrayDeliveryFile records;
    ASSERT_EQ(pvOK, db.GetAllDeliveries(maps));
    ASSERT_EQ(pvOK, db.GetAllDeliveries(records));
    ASSERT_EQ(3u, records.size());
    for (size_t i = 0; i < maps.size(); ++i)
    {
        EXPECT_TRUE(records[i].bEq(pvDeliveryFile(maps[i]))) << maps[i].format();
    }

    // A row whose number does not read is left out, the others are read, the call fails.
    pvtest::RawDb raw(DbPath());
    // A file size that does not read as a number makes that row fail to convert.
    ASSERT_EQ(SQLITE_OK, raw.Exec("UPDATE delivery SET file_size = 'big' WHERE dfid = 2;"));
    pvArrayDeliveryFile partial;
    EXPECT_EQ(pvERROR, db.GetAllDeliveries(partial));
    ASSERT_EQ(2u, partial.size());
    EXPECT_EQ(1, partial[0].GetDfid());
    EXPECT_EQ(3, partial[1].GetDfid());
}

// The 20 ms pauses keep the stamps apart. Only rows changed strictly after row 1's stamp come
// back, which is row 2 alone. An empty stamp returns every row.
TEST_F(DeliveryTableTest, ChangedSinceTimestamp)
{
    for (int dfid = 1; dfid <= 4; ++dfid)
    {
        Insert(pvtest::MakeDeliveryFile(dfid, wxString::Format("f%d.mpg", dfid)));
    }
    pvtest::SleepMs(20);
    pvDeliveryDatabase db;
    for (const char* dfid : {"1", "2"})
    {
        pvHashMap change;
        change["dfid"] = dfid;
        change["title"] = "changed";
        ASSERT_EQ(pvOK, db.UpdateItem(change));
        pvtest::SleepMs(20);
    }
    pvArrayHashMap after_first;
    ASSERT_EQ(pvOK, db.GetAllDeliveriesAfterTimestamp(
                        wxString::FromUTF8(Column(1, "last_modified")), after_first));
    ASSERT_EQ(1u, after_first.size());
    EXPECT_EQ("2", after_first[0].get("dfid"));
    EXPECT_EQ(24u, after_first[0].size());

    pvArrayHashMap all;
    ASSERT_EQ(pvOK, db.GetAllDeliveriesAfterTimestamp("", all));
    EXPECT_EQ(4u, all.size());
}

// DeleteItem works by the record's dfid. An absent row leaves the caller's record as it was (dfid
// 42 here), and a second delete of the same dfid is still OK. An empty dfid is an error. Text that
// is not a number is refused at binding, so it never becomes part of the SQL.
TEST_F(DeliveryTableTest, LookupsByDfid)
{
    Insert(pvtest::MakeDeliveryFile(1, "a.mpg"));
    Insert(pvtest::MakeDeliveryFile(2, "b.mpg"));
    pvDeliveryDatabase db;
    pvDeliveryFile df = pvtest::MakeDeliveryFile(42, "untouched.mpg");
    bool present = true;

    EXPECT_EQ(pvOK, db.DeleteItem(pvtest::MakeDeliveryFile(1, "a.mpg")));
    EXPECT_EQ(pvOK, db.DoesItemExist("1", present));
    EXPECT_FALSE(present);
    present = true;
    EXPECT_EQ(pvOK, db.GetItem("1", df, present));
    EXPECT_FALSE(present);
    EXPECT_EQ(42, df.GetDfid());

    EXPECT_EQ(pvOK, db.GetItem("2", df, present));
    EXPECT_TRUE(present);
    EXPECT_EQ("b.mpg", df.GetFileName());
    EXPECT_EQ(pvOK, db.DeleteItem(df));
    EXPECT_EQ(pvOK, db.DeleteItem(df)); // no row left: still fine
    EXPECT_TRUE(Rows().empty());

    present = true;
    EXPECT_EQ(pvERROR, db.GetItem("", df, present));
    EXPECT_FALSE(present);
    EXPECT_EQ("pvDeliveryDatabase::GetItem request without dfid", db.GetLastErrorMessage());
    present = true;
    EXPECT_EQ(pvERROR, db.DoesItemExist("", present));
    EXPECT_FALSE(present);
    EXPECT_EQ("pvDatabaseDeliveryTableExists requested without dfid", db.GetLastErrorMessage());
    EXPECT_EQ(pvERROR, db.DoesItemExist("1 OR 1=1", present));
    EXPECT_EQ("pvDatabase::BindInt: Could not convert 1 OR 1=1 to long for key dfid",
              db.GetLastErrorMessage());
}

struct RetentionCase
{
    const char* upload_time;
    bool kept;
};

// The trigger aborts the deletion of dfid 2. Three rows remaining shows that the deletion of dfid
// 1 was rolled back with it. The given now, 1710936000000 ms, puts the cut-off two days back, well
// after the rows' 2020 upload times.
TEST_F(DeliveryTableTest, RetentionIsAllOrNothing)
{
    for (int dfid = 1; dfid <= 3; ++dfid)
    {
        Insert(pvtest::MakeDeliveryFile(dfid, wxString::Format("old%d.mpg", dfid),
                                        "2020-01-01T00:00:00.000Z"));
    }
    {
        // The second deletion fails: the first must not stay deleted.
        pvtest::RawDb raw(DbPath());
        ASSERT_EQ(SQLITE_OK, raw.Exec("CREATE TRIGGER refuse BEFORE DELETE ON delivery WHEN "
                                      "old.dfid = 2 BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    RetentionDatabase db;
    EXPECT_EQ(pvERROR, db.DeleteItemsOlderThanDays(2, 1710936000000LL));
    EXPECT_NE(db.GetLastErrorMessage().Find("refused"), wxNOT_FOUND) << db.GetLastErrorMessage();
    pvtest::RawDb raw(DbPath());
    EXPECT_EQ(3u, raw.Query("SELECT dfid FROM delivery").size());
}

TEST_F(DeliveryTableTest, RetentionBoundariesAreUtc)
{
    // Declared before the guard, so it runs after TZ is back: the C library keeps the zone it
    // read until tzset() runs again, and later tests in this process expect their own zone.
    struct ZoneReload
    {
        // Declared before the TZ guard, so it is destroyed after the guard restores TZ and reloads
        // the restored zone.
        ~ZoneReload() { tzset(); }
    } reload;
    // A zone far from UTC: a local reading of the stored times would move the cut-off by hours.
    pvtest::EnvGuard tz("TZ", std::string("America/New_York"));
    // The C library reads the zone only on tzset, so the change takes effect here.
    tzset();
    // New York is UTC-4 on these dates. Read as local time, 10:00 would be 14:00Z and 11:59:59.999
    // would be 15:59:59.999Z, both past the 12:00Z cut-off, so a local reading would wrongly keep
    // them. Only times in the stored form with milliseconds and a real day can be deleted.
    const RetentionCase table[] = {
        {"2024-03-18T12:00:00.000Z", true},  // exactly at the cut-off
        {"2024-03-18T11:59:59.999Z", false}, // one millisecond earlier
        {"2024-03-18T16:59:59.999Z", true},  // later
        {"2024-03-18T10:00:00.000Z", false}, // earlier, though not when read as New York time
        {"2023-01-28T19:49:50Z", true},      // no milliseconds: not a stored time, kept
        {"", true},                          // no upload time
        {"2024-02-30T00:00:00.000Z", true},  // no such day
    };
    const int count = static_cast<int>(sizeof(table) / sizeof(table[0]));
    for (int i = 0; i < count; ++i)
    {
        Insert(pvtest::MakeDeliveryFile(i + 1, wxString::Format("f%d.mpg", i + 1),
                                        table[i].upload_time));
    }
    // Now is 2024-03-20T12:00:00.000Z; two days back is the cut-off.
    const int64_t now_ms = 1710936000000LL;
    RetentionDatabase db;
    // The explicit now makes the cut-off independent of the test machine's clock.
    ASSERT_EQ(pvOK, db.DeleteItemsOlderThanDays(2, now_ms)) << db.GetLastErrorMessage();
    std::set<int> remaining;
    pvtest::RawDb raw(DbPath());
    for (const auto& row : raw.Query("SELECT dfid FROM delivery"))
    {
        remaining.insert(std::stoi(row[0]));
    }
    for (int i = 0; i < count; ++i)
    {
        EXPECT_EQ(table[i].kept, remaining.count(i + 1) == 1) << table[i].upload_time;
    }
}

// These calls use the real clock. Negative days are refused with a message. 10000 days reaches
// back before 2023, so both rows stay. 0 days puts the cut-off at now, and both 2023 rows are
// older.
TEST_F(DeliveryTableTest, RetentionDaysZeroAndNegative)
{
    Insert(pvtest::MakeDeliveryFile(1, "a.mpg", "2023-01-28T19:49:50.416Z"));
    Insert(pvtest::MakeDeliveryFile(2, "b.mpg", "2023-06-01T00:00:00.000Z"));
    pvDeliveryDatabase db;
    EXPECT_EQ(pvERROR, db.DeleteItemsOlderThanDays(-1));
    EXPECT_EQ("pvDeliveryDatabase::DeleteItemsOlderThanDays: days must be non-negative",
              db.GetLastErrorMessage());
    EXPECT_EQ(pvOK, db.DeleteItemsOlderThanDays(10000));
    EXPECT_EQ(2u, Rows().size());
    EXPECT_EQ(pvOK, db.DeleteItemsOlderThanDays(0));
    EXPECT_TRUE(Rows().empty());
}

// Listed dfids stay even with 0 days. Listing 9, which has no row, changes nothing. The deleted
// list reports 1 and 3 in ascending order.
TEST_F(DeliveryTableTest, RetentionKeepsTheRowsJustListedWhateverTheirAge)
{
    for (int dfid = 1; dfid <= 4; ++dfid)
        Insert(pvtest::MakeDeliveryFile(dfid, wxString::Format("f%d.mpg", dfid),
                                        "2023-01-28T19:49:50.416Z"));
    pvDeliveryDatabase db;
    const std::vector<int32_t> listed = {2, 4, 9};
    std::vector<int32_t> deleted;
    ASSERT_EQ(pvOK, db.DeleteItemsOlderThanDays(0, &deleted, &listed)) << db.GetLastErrorMessage();
    EXPECT_EQ(std::vector<int32_t>({1, 3}), deleted);
    std::set<int> remaining;
    for (const auto& row : pvtest::RawDb(DbPath()).Query("SELECT dfid FROM delivery"))
        remaining.insert(std::stoi(row[0]));
    EXPECT_EQ(std::set<int>({2, 4}), remaining);
}

struct ProgressCase
{
    int stored;
    int written;
    int expected;
    bool changed;
};

void PrintTo(const ProgressCase& c, std::ostream* os)
{
    *os << c.stored << " then " << c.written;
}

class ProgressTest : public DeliveryTableTest, public ::testing::WithParamInterface<ProgressCase>
{
};

// changed starts opposite to the expected value, so the check sees that the call wrote it. Traced:
// 150 is clamped to 100 and -5 to 0. Writing 100 over 100 still reports a change. Rows at 201,
// 301, 401 or -1 are not downloading, so they are left alone and reported unchanged.
TEST_P(ProgressTest, OnlyWhileDownloading)
{
    const ProgressCase& c = GetParam();
    pvDeliveryFile df = pvtest::MakeDeliveryFile(1, "a.mpg");
    df.SetPercentComplete(c.stored);
    Insert(df);
    pvDeliveryDatabase db;
    bool changed = !c.changed;
    ASSERT_EQ(pvOK, db.UpdateProgress("1", c.written, changed)) << db.GetLastErrorMessage();
    EXPECT_EQ(c.changed, changed);
    EXPECT_EQ(std::to_string(c.expected), Column(1, "percent_complete"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressTest,
    ::testing::Values(ProgressCase{0, 50, 50, true}, ProgressCase{50, 100, 100, true},
                      ProgressCase{50, 150, 100, true}, ProgressCase{50, -5, 0, true},
                      ProgressCase{100, 100, 100, true}, ProgressCase{201, 60, 201, false},
                      ProgressCase{301, 60, 301, false}, ProgressCase{401, 60, 401, false},
                      ProgressCase{-1, 10, -1, false}));

// A missing row gives OK with nothing changed. An empty dfid is an error.
TEST_F(DeliveryTableTest, ProgressForAnAbsentRowChangesNothing)
{
    pvDeliveryDatabase db;
    bool changed = true;
    EXPECT_EQ(pvOK, db.UpdateProgress("5", 10, changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(pvERROR, db.UpdateProgress("", 10, changed));
}

// Vacuum runs after emptying and must succeed with no rows.
TEST_F(DeliveryTableTest, EmptyingAndVacuum)
{
    Insert(pvtest::MakeDeliveryFile(1, "a.mpg"));
    pvDeliveryDatabase db;
    EXPECT_EQ(pvOK, db.DeleteAllItems());
    EXPECT_EQ(pvOK, db.Vacuum()) << db.GetLastErrorMessage();
    EXPECT_TRUE(Rows().empty());
}

} // namespace

namespace
{
// The index is sent again without reading the table as long as the data version seen by a
// watching connection stays: it must change with every committed change by another connection.
TEST_F(DeliveryTableTest, DataVersionFollowsEveryChangeOfTheTable)
{
    // The version comes from the watch connection. Only equality between readings matters, never
    // the number itself.
    pvDeliveryDatabase watch;
    auto version = [&]
    {
        int64_t v = -1;
        EXPECT_EQ(pvOK, watch.GetDataVersion(v)) << watch.GetLastErrorMessage();
        return v;
    };
    const int64_t empty = version();
    // Reading twice with no change in between gives the same version.
    EXPECT_EQ(empty, version());
    Insert(pvtest::MakeDeliveryFile(1, "one.mpg"));
    const int64_t one = version();
    EXPECT_NE(empty, one);
    EXPECT_EQ(one, version());
    pvtest::RawDb raw(DbPath());
    // Changes committed by a raw connection, outside the class, must also move the version.
    raw.Exec("UPDATE delivery SET percent_complete = 50 WHERE dfid = 1");
    const int64_t changed = version();
    EXPECT_NE(one, changed);
    raw.Exec("DELETE FROM delivery WHERE dfid = 1");
    EXPECT_NE(changed, version());
    // Reading changes nothing.
    pvArrayHashMap rows;
    const int64_t before = version();
    pvDeliveryDatabase reader;
    ASSERT_EQ(pvOK, reader.GetAllDeliveries(rows));
    EXPECT_EQ(before, version());
}

// The whole table in byte form, as the clients' index reads it, is the table read as maps,
// whatever the number of rows (the table is read a few hundred rows at a time).
TEST_F(DeliveryTableTest, TheTableInByteFormIsEveryRowAsItsMap)
{
    int inserted = 0;
    // The counts fall on both sides of 256 and 512. inserted carries over between steps, so each
    // step adds rows to the same table instead of starting again.
    for (int rows : {0, 1, 255, 256, 257, 512, 700})
    {
        pvDeliveryDatabase db;
        ASSERT_EQ(pvOK, db.BeginTransaction());
        for (; inserted < rows; ++inserted)
        {
            ASSERT_EQ(pvOK, db.InsertItem(pvtest::MakeDeliveryFile(
                                inserted + 1, wxString::Format("f%d.mpg", inserted + 1))))
                << db.GetLastErrorMessage();
        }
        ASSERT_EQ(pvOK, db.CommitTransaction());
        pvArrayHashMap maps;
        ASSERT_EQ(pvOK, db.GetAllDeliveries(maps)) << db.GetLastErrorMessage();
        char* buffer = nullptr;
        size_t size = 0;
        wxString err;
        // serialize allocates the buffer, and the caller frees it with delete[].
        ASSERT_EQ(pvOK, maps.serialize(&buffer, size, err)) << err;
        const std::string want(buffer, size);
        delete[] buffer;
        pvArrayHashMapWriter out;
        ASSERT_EQ(pvOK, db.GetAllDeliveries(out, nullptr, err)) << db.GetLastErrorMessage();
        // Finish hands over the written bytes as a shared buffer and sets size to their length.
        const std::shared_ptr<const char[]> bytes = out.Finish(size);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(bytes.get(), size), want) << rows << " rows";
    }
}

// A reader of the whole table that lets the test act while it holds the file's read lock.
class ObservedReader : public pvDeliveryDatabase
{
public:
    // Exposes the protected connection so the test can attach SQLite handlers to it.
    sqlite3* Connection() const { return m_db; }
};

// The clients' index reads the whole table every 2 seconds, tens of thousands of rows, while
// progress updates and commands write rows through other connections on the main thread: a
// writer waits for the rows being read, not for the whole table. Here a writer asks to commit
// while the reading holds its read lock; the rows read after that show its change, and every
// row is read once.
TEST_F(DeliveryTableTest, AWriterCommitsWhileTheWholeTableIsRead)
{
    // 2000 rows make the read last long enough for the progress handler, called every 1000 steps,
    // to fire during it.
    constexpr int rows = 2000;
    {
        pvDeliveryDatabase db;
        ASSERT_EQ(pvOK, db.BeginTransaction());
        for (int dfid = 1; dfid <= rows; ++dfid)
        {
            ASSERT_EQ(pvOK, db.InsertItem(
                                pvtest::MakeDeliveryFile(dfid, wxString::Format("f%d.mpg", dfid))))
                << db.GetLastErrorMessage();
        }
        ASSERT_EQ(pvOK, db.CommitTransaction());
    }
    struct Meeting
    {
        std::mutex lock;
        std::condition_variable changed;
        bool reading = false;     // the reader holds its read lock
        bool writerWaits = false; // the writer's commit has met it
    } meeting;
    const std::string path = DbPath();
    int writeResult = -1;
    std::thread writer(
        [&]()
        {
            {
                // The writer starts only once the reader holds its read lock, or gives up after 30
                // s.
                std::unique_lock<std::mutex> hold(meeting.lock);
                if (!meeting.changed.wait_for(hold, std::chrono::seconds(30),
                                              [&] { return meeting.reading; }))
                    return;
            }
            sqlite3* db = nullptr;
            ASSERT_EQ(SQLITE_OK,
                      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
            // Tries again every millisecond for up to a minute, telling the reader it waits.
            sqlite3_busy_handler(
                db,
                [](void* context, int tries)
                {
                    // SQLite calls this handler while the lock it needs is held. It tells the
                    // reader the writer is waiting, then retries after 1 ms; returning 0 after
                    // 60000 tries ends the wait after about a minute.
                    auto* m = static_cast<Meeting*>(context);
                    {
                        std::lock_guard<std::mutex> hold(m->lock);
                        m->writerWaits = true;
                    }
                    m->changed.notify_all();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return tries < 60000 ? 1 : 0;
                },
                &meeting);
            // SQLITE_OK here means the writer committed while the read was still going, since the
            // reader waited for the writer before going on.
            writeResult = sqlite3_exec(db, "UPDATE delivery SET title = 'changed'", nullptr,
                                       nullptr, nullptr);
            sqlite3_close(db);
        });
    ObservedReader reader;
    bool met = false;
    // The first call comes while the reader holds its read lock: the writer is let go, and
    // the reading goes on once the writer's commit has met that lock.
    sqlite3_progress_handler(
        reader.Connection(), 1000,
        [](void* context)
        {
            // Only the first call does anything. It marks the read lock as held, wakes the writer,
            // and blocks until the writer reports waiting, or 30 s pass. Returning 0 lets the
            // statement go on; a nonzero return would interrupt it.
            auto* m = static_cast<Meeting*>(context);
            std::unique_lock<std::mutex> hold(m->lock);
            if (!m->reading)
            {
                m->reading = true;
                m->changed.notify_all();
                m->changed.wait_for(hold, std::chrono::seconds(30), [&] { return m->writerWaits; });
            }
            return 0;
        },
        &meeting);
    pvArrayHashMapWriter out;
    wxString err;
    const int readResult = reader.GetAllDeliveries(out, nullptr, err);
    // The handler is removed before joining, so the reader's connection no longer calls into the
    // shared meeting state.
    sqlite3_progress_handler(reader.Connection(), 0, nullptr, nullptr);
    writer.join();
    {
        std::lock_guard<std::mutex> hold(meeting.lock);
        met = meeting.writerWaits;
    }
    ASSERT_EQ(pvOK, readResult) << reader.GetLastErrorMessage();
    ASSERT_TRUE(met);
    EXPECT_EQ(SQLITE_OK, writeResult);
    size_t size = 0;
    const std::shared_ptr<const char[]> bytes = out.Finish(size);
    ASSERT_TRUE(bytes);
    pvArrayHashMap index;
    // Deserialising checks that each dfid appears once, in order. The first row was read before
    // the change and the last row after it.
    ASSERT_EQ(pvOK, index.deserialize(bytes.get(), size, err)) << err;
    ASSERT_EQ(static_cast<size_t>(rows), index.GetCount());
    for (int i = 0; i < rows; ++i)
        ASSERT_EQ(wxString::Format("%d", i + 1), index[i].get("dfid")) << i;
    EXPECT_EQ("Title", index[0].get("title"));
    EXPECT_EQ("changed", index[rows - 1].get("title"));
}
} // namespace
