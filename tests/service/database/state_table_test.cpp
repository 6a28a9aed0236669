/*
 * Tests the key/value state table through pvStateDatabase: its insert, update, set, get and
 * existence calls, and the free functions that keep the last server push stamp and the last web
 * call error. Each test starts from the database file the DatabaseTest fixture provides at
 * DbPath(). A separate raw SQLite connection reads rows back, so what is checked is what the file
 * holds, not only what the class reports.
 */
#include "database/state_table.h"

#include <regex>

#include <wx/log.h>

#include "service/database/DatabaseTestSupport.h"

namespace
{

// Builds the two-entry map that the map-based calls take; UpdateItem refuses maps of one or three
// entries, so both "key" and "value" are always set here.
pvHashMap Row(const wxString& key, const wxString& value)
{
    pvHashMap hash;
    hash["key"] = key;
    hash["value"] = value;
    return hash;
}

class StateTableTest : public pvtest::DatabaseTest
{
protected:
    // Opens a new raw connection for each read so it sees what was committed. When zero or several
    // rows match it returns a marker such as "<0 rows>", so a missing key is told apart from an
    // empty value. The key is spliced into the SQL text, so only keys without quotes suit this
    // helper.
    std::string Stored(const std::string& key)
    {
        pvtest::RawDb raw(DbPath());
        const auto rows = raw.Query("SELECT value FROM state WHERE key = '" + key + "'");
        return rows.size() == 1 ? rows[0][0] : "<" + std::to_string(rows.size()) + " rows>";
    }
};

TEST_F(StateTableTest, InsertUpdateAndSetOnPresentAndAbsentKeys)
{
    pvStateDatabase db;
    ASSERT_EQ(pvOK, db.InsertItem(Row("last_server_push_update", "2024-03-18T17:37:54.140Z")));
    pvHashMap read;
    read["key"] = "last_server_push_update";
    read["value"] = "";
    // The map form of GetItem looks up by the "key" entry and fills "value" in place.
    ASSERT_EQ(pvOK, db.GetItem(read));
    EXPECT_EQ("2024-03-18T17:37:54.140Z", read.get("value"));

    ASSERT_EQ(pvOK, db.InsertItem(Row("second", "2024-03-19T00:00:00.000Z")));
    bool found = false;
    EXPECT_EQ(pvOK, db.DoesItemExist("second", found));
    EXPECT_TRUE(found);

    EXPECT_EQ(pvOK, db.UpdateItem(Row("last_server_push_update", "2024-03-19T00:00:00.000Z")));
    EXPECT_EQ("2024-03-19T00:00:00.000Z", Stored("last_server_push_update"));
    // An update of an absent key still returns pvOK and creates no row, as the count check that
    // follows shows.
    EXPECT_EQ(pvOK, db.UpdateItem("absent", "nothing")); // no row: nothing happens
    EXPECT_EQ("<0 rows>", Stored("absent"));

    // A present key is refused by insert, left alone by InsertUnlessKeyExists.
    EXPECT_EQ(pvERROR, db.InsertItem(Row("second", "other")));
    EXPECT_EQ(pvOK, db.InsertUnlessKeyExists(Row("second", "other")));
    EXPECT_EQ("2024-03-19T00:00:00.000Z", Stored("second"));

    // SetItem inserts when the key is absent and replaces the value when it is present.
    EXPECT_EQ(pvOK, db.SetItem("third", "inserted"));
    EXPECT_EQ(pvOK, db.SetItem("third", "replaced"));
    EXPECT_EQ("replaced", Stored("third"));
}

TEST_F(StateTableTest, KeysAreBoundNeverPartOfTheStatement)
{
    pvStateDatabase db;
    // Quotes, column names and an SQL-like condition as keys: if a key were spliced into the
    // statement, a set or get would fail or reach other rows, and the count of four below would
    // change.
    for (const char* key : {"say \"hi\"", "key", "value", "x' OR '1'='1"})
    {
        SCOPED_TRACE(key);
        ASSERT_EQ(pvOK, db.SetItem(key, "first"));
        ASSERT_EQ(pvOK, db.SetItem(key, wxString("second ") + key));
        wxString value;
        bool present = false;
        ASSERT_EQ(pvOK, db.GetItem(key, value, present));
        EXPECT_TRUE(present);
        EXPECT_EQ(wxString("second ") + key, value);
    }
    pvArrayHashMap all;
    ASSERT_EQ(pvOK, db.GetAll(all));
    EXPECT_EQ(4u, all.size());
}

TEST_F(StateTableTest, UnknownColumnsAndWrongSizesAreRefused)
{
    wxLogNull quiet; // the refusal is also logged as an error
    pvStateDatabase db;
    pvHashMap bad = Row("k", "v");
    // The map still has two entries, but "value" is swapped for an unknown column, so the refusal
    // comes from the name check and the message lists only "colour".
    bad.erase("value");
    bad["colour"] = "red";
    EXPECT_EQ(pvERROR, db.InsertItem(bad));
    EXPECT_EQ("unknown StateTable key(s): colour", db.GetLastErrorMessage());
    EXPECT_EQ(pvERROR, db.UpdateItem(bad));
    EXPECT_EQ("unknown StateTable key(s): colour", db.GetLastErrorMessage());
    EXPECT_EQ("<0 rows>", Stored("k"));

    pvHashMap one;
    one["key"] = "k";
    // One entry or three entries are refused by size, even when every name is known.
    EXPECT_EQ(pvERROR, db.UpdateItem(one));
    pvHashMap three = Row("k", "v");
    three["extra"] = "x";
    EXPECT_EQ(pvERROR, db.UpdateItem(three));
}

TEST_F(StateTableTest, AbsentAndEmptyKeys)
{
    pvStateDatabase db;
    // found starts true to show that DoesItemExist clears it even when it refuses an empty key.
    bool found = true;
    EXPECT_EQ(pvERROR, db.DoesItemExist("", found));
    EXPECT_FALSE(found);
    EXPECT_EQ("pvStateDatabase::DoesItemExist requested without key", db.GetLastErrorMessage());
    EXPECT_EQ(pvOK, db.DoesItemExist("absent", found));
    EXPECT_FALSE(found);

    wxString value = "untouched";
    // The single-value GetItem treats an absent key as an error and leaves the output as it was.
    EXPECT_EQ(pvERROR, db.GetItem("absent", value));
    EXPECT_EQ("untouched", value);

    wxString timestamp = "untouched";
    wxString error;
    // The fixture's file has no push stamp row, so the getter fails, its reason is empty after the
    // prefix, and the output keeps its value.
    EXPECT_EQ(pvERROR, pvLastServerPushUpdate_GetTimestamp(timestamp, error));
    EXPECT_EQ("pvGetTimestamp_LastServerPushUpdate failed: ", error);
    EXPECT_EQ("untouched", timestamp);
}

TEST_F(StateTableTest, FreeFunctions)
{
    wxString error;
    ASSERT_EQ(pvOK, pvLastServerPushUpdate_SetTimestamp("2024-03-18T17:37:54.140Z", error))
        << error;
    // A second set overwrites the stamp rather than failing on the existing key.
    ASSERT_EQ(pvOK, pvLastServerPushUpdate_SetTimestamp("2024-03-18T17:40:00.000Z", error))
        << error;
    wxString timestamp;
    ASSERT_EQ(pvOK, pvLastServerPushUpdate_GetTimestamp(timestamp, error)) << error;
    EXPECT_EQ("2024-03-18T17:40:00.000Z", timestamp);

    wxString failure = "first line\nsecond line";
    // The stored text gets a UTC millisecond timestamp and ": " in front, and embedded newlines
    // are kept, as the regex below checks.
    ASSERT_EQ(pvOK, pvSetLastWebcallError(failure));
    wxString stored;
    ASSERT_EQ(pvOK, pvGetLastWebcallError(stored)) << stored;
    EXPECT_TRUE(std::regex_match(
        stored.utf8_string(),
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z: first line\nsecond line)")))
        << stored;
}

} // namespace
