/*
 * Tests the pvDatabase wrapper around SQLite: opening, row queries, typed binding, statement
 * reuse, locking, transactions, the journal's name, private copies and judging a damaged file.
 * ProbeDatabase exposes the protected query and binding calls and maps the keys "i", "l" and "t"
 * to column types. The fixtures build a table or a filled delivery table before each test. A
 * separate pvtest::RawDb connection reads back what was stored, holds locks against the wrapper,
 * or changes the file behind its back. Tests that point gAppSettings at another file put the old
 * name back before they end.
 */
#include "database/sqlite3_wrapper.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>
#include <wx/datetime.h>

#include <wx/log.h>

#include "service/database/DatabaseTestSupport.h"

namespace fs = std::filesystem;

namespace
{

// The wrapper's protected operations on a table "probe" with an int, a 64-bit and a text
// column.
class ProbeDatabase : public pvDatabase
{
public:
    using pvDatabase::BindValues;
    using pvDatabase::ExecuteQuery;
    using pvDatabase::ExecuteSql;
    using pvDatabase::PrepareStatement;

protected:
    // Gives the binding code its type per key. Every other key, such as "r" or "n", gets
    // pv_sqlite_type_none, yet the lookup still returns pvOK, so any refusal of such a key comes
    // from the binding step.
    int GetFieldType(const wxString& key, pv_sqlite_type& type) override
    {
        // Built once on first use and shared by every ProbeDatabase.
        static const std::map<wxString, pv_sqlite_type> types = {
            {"i", pv_sqlite_type_int}, {"l", pv_sqlite_type_long_long}, {"t", pv_sqlite_type_text}};
        const auto it = types.find(key);
        type = it == types.end() ? pv_sqlite_type_none : it->second;
        return pvOK;
    }
};

// Turns UTF-8 literals into the wxArrayString form that ExecuteSql takes for its keys and values,
// in the order given.
wxArrayString Strings(std::initializer_list<const char*> items)
{
    wxArrayString out;
    for (const char* item : items)
    {
        out.Add(wxString::FromUTF8(item));
    }
    return out;
}

// Each test starts from a file whose table probe has columns i, l and t that can be bound, plus r
// (REAL) and n (no type), which have no bindable type. So r and n can only be filled through raw
// SQL. t is NOT NULL, so any insert that leaves t out fails.
class WrapperTest : public pvtest::DatabaseTest
{
protected:
    void SetUp() override
    {
        pvtest::DatabaseTest::SetUp();
        // The table is created through a separate connection, before any wrapper object exists.
        pvtest::RawDb raw(DbPath());
        ASSERT_EQ(SQLITE_OK,
                  raw.Exec("CREATE TABLE probe(i INT, l INT, t TEXT NOT NULL, r REAL, n)"));
    }
};

// The database's folder does not exist, so the constructor cannot open a connection. It keeps
// SQLite's text as the last error, and each later call fails without touching its outputs.
TEST(DatabaseOpenTest, MissingFolderLeavesNoConnectionAndEveryOperationFails)
{
    pvtest::TempDir dir;
    const wxString saved = gAppSettings.GetDatabaseFileName();
    gAppSettings.SetDatabaseFileName(wxString::FromUTF8(dir.File("missing/palvane.db")));
    {
        ProbeDatabase db;
        EXPECT_EQ("database open failed: unable to open database file", db.GetLastErrorMessage());
        EXPECT_EQ(pvERROR, db.ExecuteSql("DELETE FROM probe;", wxArrayString(), wxArrayString()));
        EXPECT_EQ("Invalid database handle.", db.GetLastErrorMessage());
        // SafeCopy must leave the path it was given unchanged when it refuses.
        pvSysFileAt copy("untouched");
        wxString err;
        EXPECT_EQ(pvERROR, db.SafeCopy(copy, err));
        EXPECT_EQ("Database is not valid.", err);
        EXPECT_EQ("untouched", copy.Path());
    }
    gAppSettings.SetDatabaseFileName(saved);
}

// The file name is read from gAppSettings when the object is built. Building the object creates
// the file, and DoesFileExist can be called with no object.
TEST(DatabaseOpenTest, ConstructingCreatesTheFile)
{
    pvtest::TempDir dir;
    const wxString saved = gAppSettings.GetDatabaseFileName();
    gAppSettings.SetDatabaseFileName(wxString::FromUTF8(dir.File("palvane.db")));
    EXPECT_FALSE(pvDatabase::DoesFileExist());
    {
        pvDatabase db;
        EXPECT_TRUE(pvDatabase::DoesFileExist());
    }
    // Objects constructed after a change of the setting open the new file.
    gAppSettings.SetDatabaseFileName(wxString::FromUTF8(dir.File("other.db")));
    {
        pvDatabase db;
        EXPECT_TRUE(fs::exists(dir.File("other.db")));
    }
    gAppSettings.SetDatabaseFileName(saved);
}

// ExecuteQuery appends to rows and never clears it: the first query adds 0 rows, the second 1 and
// the third 1, so the total is 2. Each value comes back as text under its column name or alias.
TEST_F(WrapperTest, RowQueriesAppendAndGiveTheTextForms)
{
    pvtest::RawDb raw(DbPath());
    // Checks that long text with multi-byte characters comes back intact from UTF-8.
    const std::string long_text = "Été – 日本語 " + std::string(300, 'x') + " ✓";
    ASSERT_EQ(SQLITE_OK, raw.Exec("INSERT INTO probe(i, l, t, r, n) VALUES (17414816, "
                                  "9950186600, '" +
                                  long_text + "', 0.5, 'x')"));
    ProbeDatabase db;
    pvArrayHashMap rows;
    ASSERT_EQ(pvOK, db.ExecuteQuery("SELECT * FROM probe WHERE i = 0", rows));
    EXPECT_EQ(0u, rows.size());
    ASSERT_EQ(pvOK, db.ExecuteQuery("SELECT i, l, t, r FROM probe", rows));
    ASSERT_EQ(pvOK, db.ExecuteQuery("SELECT i AS second FROM probe", rows));
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("17414816", rows[0].get("i"));
    EXPECT_EQ("9950186600", rows[0].get("l"));
    EXPECT_EQ(wxString::FromUTF8(long_text.c_str()), rows[0].get("t"));
    EXPECT_EQ("0.5", rows[0].get("r"));
    EXPECT_EQ("17414816", rows[1].get("second"));
}

// Row 2 holds NULL in n, so reading it fails. The row read before it stays in rows, and nothing
// from row 3 is added.
TEST_F(WrapperTest, NullValueFailsTheQueryKeepsEarlierRowsAndReleasesTheFile)
{
    pvtest::RawDb raw(DbPath());
    ASSERT_EQ(SQLITE_OK,
              raw.Exec("INSERT INTO probe(i, t, n) VALUES (1, 'a', 'x'), (2, 'b', NULL), "
                       "(3, 'c', 'z')"));
    wxLogNull quiet; // the refusal is also logged as an error
    ProbeDatabase db;
    pvArrayHashMap rows;
    EXPECT_EQ(pvERROR, db.ExecuteQuery("SELECT i, n FROM probe ORDER BY i", rows));
    EXPECT_EQ("Unknown sqlite value type: 5", db.GetLastErrorMessage());
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("1", rows[0].get("i"));
    // The failed read holds no lock: another connection commits at once.
    EXPECT_EQ(SQLITE_OK, raw.Exec("DELETE FROM probe WHERE i = 3")) << raw.Error();
    // A later query on the same object still works.
    EXPECT_EQ(pvOK, db.ExecuteQuery("SELECT i FROM probe", rows));
}

// The form of ExecuteQuery without rows expects a statement that yields no row. A SELECT that
// yields one is an error, and the message names the result and the query.
TEST_F(WrapperTest, SelectThroughThePlainFormFailsWithRowResult)
{
    pvtest::RawDb raw(DbPath());
    ASSERT_EQ(SQLITE_OK, raw.Exec("INSERT INTO probe(i, t) VALUES (1, 'a')"));
    ProbeDatabase db;
    EXPECT_EQ(pvERROR, db.ExecuteQuery("SELECT * FROM probe"));
    EXPECT_EQ("sqlite query returned 100: another row available\nfor query: SELECT * FROM probe",
              db.GetLastErrorMessage());
}

// One binding case: a key and the text value bound to it, and whether the insert should succeed.
struct BindCase
{
    const char* key;
    const char* value;
    bool ok;
    const char* expected; // the stored text when ok, else the error text
};

// Names the case in test listings.
void PrintTo(const BindCase& c, std::ostream* os)
{
    *os << c.key << "='" << c.value << "'";
}

// Runs each BindCase on a fresh probe table.
class BindingTest : public WrapperTest, public ::testing::WithParamInterface<BindCase>
{
};

TEST_P(BindingTest, ConvertsAndRangeChecksByColumnType)
{
    const BindCase& c = GetParam();
    ProbeDatabase db;
    const wxString key = c.key;
    // For any key but "t", the row also sets t to 'row' so that the NOT NULL rule cannot be the
    // cause of a failure.
    const wxString sql = key == "t" ? wxString("INSERT INTO probe(t) VALUES (?)")
                                    : "INSERT INTO probe(t, " + key + ") VALUES ('row', ?)";
    // Exactly one key and one value are bound, so the parameter count matches the SQL built above.
    const int rc = db.ExecuteSql(sql, Strings({c.key}), Strings({c.value}));
    pvtest::RawDb raw(DbPath());
    if (c.ok)
    {
        ASSERT_EQ(pvOK, rc) << db.GetLastErrorMessage();
        EXPECT_EQ(c.expected, raw.Value(std::string("SELECT ") + c.key + " FROM probe"));
    }
    else
    {
        EXPECT_EQ(pvERROR, rc);
        EXPECT_EQ(wxString::FromUTF8(c.expected), db.GetLastErrorMessage());
        // A refused value must leave no row behind.
        EXPECT_EQ("0", raw.Value("SELECT count(*) FROM probe"));
    }
}

// Int values are read past leading blanks and a sign. The range is exactly -2147483648 to
// 2147483647, and one past either end is refused. Empty text, trailing junk and an inner blank are
// refused too. For "l", one past the largest 64-bit value is refused. Text is stored byte for
// byte, including quotes, and "r", which has no type, is refused.
INSTANTIATE_TEST_SUITE_P(
    Values, BindingTest,
    ::testing::Values(
        BindCase{"i", "-1", true, "-1"}, BindCase{"i", " \t42", true, "42"},
        BindCase{"i", "+7", true, "7"}, BindCase{"i", "-2147483648", true, "-2147483648"},
        BindCase{"i", "2147483647", true, "2147483647"},
        BindCase{"i", "", false, "pvDatabase::BindInt: Could not convert  to long for key i"},
        BindCase{"i", "2147483648", false,
                 "pvDatabase::BindInt: Could not convert 2147483648 to long for key i"},
        BindCase{"i", "-2147483649", false,
                 "pvDatabase::BindInt: Could not convert -2147483649 to long for key i"},
        BindCase{"i", "12x", false, "pvDatabase::BindInt: Could not convert 12x to long for key i"},
        BindCase{"i", "4 2", false, "pvDatabase::BindInt: Could not convert 4 2 to long for key i"},
        BindCase{"l", "9950186600", true, "9950186600"},
        BindCase{"l", "9223372036854775808", false,
                 "pvDatabase::BindInt64: Could not convert 9223372036854775808 to long long for "
                 "key l"},
        BindCase{"t", "", true, ""}, BindCase{"t", "it's \"quoted\"", true, "it's \"quoted\""},
        BindCase{"r", "1", false, "pvDeliveryDatabase::BindValues: unknown type 1 for key r"}));

// " -1" is stored as the integer -1, with typeof integer, not as text. The quote in "a'b" is
// stored as given because it is bound, not spliced into the SQL.
TEST_F(WrapperTest, BoundValuesAreStoredAsGiven)
{
    ProbeDatabase db;
    ASSERT_EQ(pvOK, db.ExecuteSql("INSERT INTO probe(i, l, t) VALUES (?, ?, ?)",
                                  Strings({"i", "l", "t"}), Strings({" -1", "9950186600", "a'b"})));
    pvtest::RawDb raw(DbPath());
    EXPECT_EQ((std::vector<std::string>{"-1", "integer", "9950186600", "a'b"}),
              raw.Query("SELECT i, typeof(i), l, t FROM probe")[0]);
}

// The count check runs before the statement is executed, so the row count stays 0.
TEST_F(WrapperTest, FewerValuesThanKeysIsRefusedBeforeAnythingRuns)
{
    ProbeDatabase db;
    EXPECT_EQ(pvERROR, db.ExecuteSql("INSERT INTO probe(i, t) VALUES (?, ?)", Strings({"i", "t"}),
                                     Strings({"1"})));
    EXPECT_EQ("pvDatabase::BindValues: 1 value(s) given for 2 key(s)", db.GetLastErrorMessage());
    pvtest::RawDb raw(DbPath());
    EXPECT_EQ("0", raw.Value("SELECT count(*) FROM probe"));
}

// The second run uses the same SQL text but binds only i. If the earlier values were kept, t would
// still be "first" and the insert would pass. The NOT NULL failure proves that the bindings are
// cleared between runs.
TEST_F(WrapperTest, ReusedStatementKeepsNoValueOfItsLastRun)
{
    ProbeDatabase db;
    const wxString sql = "INSERT INTO probe(i, t) VALUES (?, ?)";
    ASSERT_EQ(pvOK, db.ExecuteSql(sql, Strings({"i", "t"}), Strings({"1", "first"})));
    // Only the first parameter bound this time: the second is NULL, not "first" again.
    EXPECT_EQ(pvERROR, db.ExecuteSql(sql, Strings({"i"}), Strings({"2"})));
    EXPECT_EQ("pvDatabase::ExecuteSql failed: NOT NULL constraint failed: probe.t",
              db.GetLastErrorMessage());
    pvtest::RawDb raw(DbPath());
    EXPECT_EQ("1", raw.Value("SELECT count(*) FROM probe"));
}

// With the cache holding PV_DB_STATEMENT_CACHE_SIZE statements, count distinct SQL texts overflow
// it by 4. The second round runs texts that were pushed out again. After round 0 the table has
// count rows, and after round 1 it has 2 × count.
TEST_F(WrapperTest, MoreStatementsThanTheCacheHoldsRunAgainAndTheConnectionCloses)
{
    ProbeDatabase db;
    const size_t count = PV_DB_STATEMENT_CACHE_SIZE + 4;
    for (size_t round = 0; round < 2; ++round)
    {
        for (size_t n = 0; n < count; ++n)
        {
            // The literal 's%zu' makes each SQL text distinct, so each one is a separate
            // statement.
            const wxString sql = wxString::Format("INSERT INTO probe(i, t) VALUES (?, 's%zu')", n);
            ASSERT_EQ(pvOK, db.ExecuteSql(sql, Strings({"i"}), Strings({"1"})))
                << db.GetLastErrorMessage();
        }
        pvArrayHashMap rows;
        ASSERT_EQ(pvOK, db.ExecuteQuery("SELECT count(*) AS n FROM probe", rows));
        EXPECT_EQ(wxString::Format("%zu", count * (round + 1)), rows[0].get("n"));
    }
    // Initialize closes the connection first; a statement left unfinalised makes that fail.
    EXPECT_EQ(pvOK, db.Initialize()) << db.GetLastErrorMessage();
}

// An UPDATE that matches nothing still counts as success. A constraint failure in between must not
// spoil the next statement on the same object.
TEST_F(WrapperTest, UpdateOfNoRowSucceedsAndFailedChangeLeavesObjectUsable)
{
    ProbeDatabase db;
    EXPECT_EQ(pvOK, db.ExecuteSql("UPDATE probe SET t = ? WHERE i = ?", Strings({"t", "i"}),
                                  Strings({"x", "99"})));
    EXPECT_EQ(pvERROR,
              db.ExecuteSql("INSERT INTO probe(i) VALUES (?)", Strings({"i"}), Strings({"1"})));
    EXPECT_EQ("pvDatabase::ExecuteSql failed: NOT NULL constraint failed: probe.t",
              db.GetLastErrorMessage());
    EXPECT_EQ(pvOK, db.ExecuteSql("INSERT INTO probe(i, t) VALUES (?, ?)", Strings({"i", "t"}),
                                  Strings({"1", "ok"})));
}

// Another thread holds a write lock for 400 ms. The insert should wait it out and then succeed,
// not fail at once.
TEST_F(WrapperTest, WriteWaitsForAnotherConnectionsLockAndSucceeds)
{
    std::atomic<bool> locked{false};
    std::thread holder(
        [&]
        {
            pvtest::RawDb raw(DbPath());
            raw.Exec("BEGIN IMMEDIATE");
            locked = true;
            pvtest::SleepMs(400);
            raw.Exec("COMMIT");
        });
    // The wrapper must not start before the lock is really held, or nothing would be tested.
    while (!locked)
    {
        pvtest::SleepMs(5);
    }
    ProbeDatabase db;
    const wxDateTime start = wxDateTime::UNow();
    EXPECT_EQ(pvOK, db.ExecuteSql("INSERT INTO probe(i, t) VALUES (?, ?)", Strings({"i", "t"}),
                                  Strings({"1", "waited"})))
        << db.GetLastErrorMessage();
    // The bound is 300, not 400, to leave slack for time that passed between taking the lock and
    // reading start.
    EXPECT_GE((wxDateTime::UNow() - start).GetMilliseconds().GetValue(), 300);
    holder.join();
}

// The busy timeout is 50 ms while raw holds a write lock. Both the insert and SafeCopy give up,
// and each reports SQLite's own "database is locked" text. SafeCopy's message shows that it takes
// a write lock of its own, with BEGIN IMMEDIATE, before copying.
TEST_F(WrapperTest, WriteGivesUpAfterAShortTimeOutWithSqlitesText)
{
    pvDatabase::SetBusyTimeout(50);
    pvtest::RawDb raw(DbPath());
    ASSERT_EQ(SQLITE_OK, raw.Exec("BEGIN IMMEDIATE"));
    ProbeDatabase db;
    EXPECT_EQ(pvERROR, db.ExecuteSql("INSERT INTO probe(i, t) VALUES (?, ?)", Strings({"i", "t"}),
                                     Strings({"1", "dropped"})));
    EXPECT_EQ("pvDatabase::ExecuteSql failed: database is locked", db.GetLastErrorMessage());
    pvSysFileAt copy;
    wxString err;
    EXPECT_EQ(pvERROR, db.SafeCopy(copy, err));
    EXPECT_EQ("Could not start write lock: sqlite query returned 5: database is locked\nfor "
              "query: BEGIN IMMEDIATE TRANSACTION;",
              err);
    // Releases raw's write lock before the test ends.
    raw.Exec("ROLLBACK");
}

// The rolled-back row 1 never appears. Rows 2 and 3 are visible only after the commit, so the
// result is "2,3".
TEST_F(WrapperTest, TransactionGroupsChangesAndRollsBack)
{
    ProbeDatabase db;
    ASSERT_EQ(pvOK, db.BeginTransaction());
    db.ExecuteSql("INSERT INTO probe(i, t) VALUES (?, ?)", Strings({"i", "t"}),
                  Strings({"1", "a"}));
    // A second BeginTransaction on the same object works after a rollback.
    ASSERT_EQ(pvOK, db.RollbackTransaction());
    ASSERT_EQ(pvOK, db.BeginTransaction());
    db.ExecuteSql("INSERT INTO probe(i, t) VALUES (?, ?)", Strings({"i", "t"}),
                  Strings({"2", "b"}));
    db.ExecuteSql("INSERT INTO probe(i, t) VALUES (?, ?)", Strings({"i", "t"}),
                  Strings({"3", "c"}));
    {
        // Nothing is visible to others before the commit.
        pvtest::RawDb raw(DbPath());
        EXPECT_EQ("0", raw.Value("SELECT count(*) FROM probe"));
    }
    ASSERT_EQ(pvOK, db.CommitTransaction());
    pvtest::RawDb raw(DbPath());
    EXPECT_EQ("2,3", raw.Value("SELECT group_concat(i) FROM (SELECT i FROM probe ORDER BY i)"));
}

// The reader's open read transaction keeps the commit from finishing within 50 ms. After the
// failure, the pending row 1 must be gone and no lock must be held. A new connection can then
// write at once, and only row 9 is in the table.
TEST_F(WrapperTest, FailedCommitGivesUpTheTransaction)
{
    pvDatabase::SetBusyTimeout(50);
    ProbeDatabase db;
    ASSERT_EQ(pvOK, db.BeginTransaction());
    db.ExecuteSql("INSERT INTO probe(i, t) VALUES (?, ?)", Strings({"i", "t"}),
                  Strings({"1", "a"}));
    pvtest::RawDb reader(DbPath());
    // SELECT inside BEGIN makes the reader take and keep its read lock until COMMIT.
    ASSERT_EQ(SQLITE_OK, reader.Exec("BEGIN; SELECT count(*) FROM probe;"));
    EXPECT_EQ(pvERROR, db.CommitTransaction());
    EXPECT_NE(wxNOT_FOUND, db.GetLastErrorMessage().Find("database is locked"));
    reader.Exec("COMMIT");
    pvtest::RawDb raw(DbPath());
    EXPECT_EQ(SQLITE_OK, raw.Exec("INSERT INTO probe(i, t) VALUES (9, 'free')")) << raw.Error();
    EXPECT_EQ("9", raw.Value("SELECT group_concat(i) FROM probe"));
}

// What stands at the journal's name when a change begins is taken only where it is the
// service's own file of one name: a link to a file elsewhere, another account's file, a second
// name of a file elsewhere or a FIFO is renamed aside as it is, said once in the log, and the
// change is made with a journal of the service's own; the file it named stays as it was, and
// nothing waits on the FIFO. The first is said in the log, those after it within the minute are
// counted.
TEST_F(WrapperTest, WhatIsNotTheServicesOwnAtTheJournalsNameIsSetAsideUntouched)
{
    pvtest::CapturingLog log;
    pvtest::TempDir elsewhere;
    const std::string kept = elsewhere.File("kept");
    const std::string journal = DbPath() + "-journal";
    // Each case plants one kind of entry at the journal's name. The case that hands a file to
    // another account needs root to chown, so it is skipped otherwise.
    const struct
    {
        const char* what;
        std::function<int()> plant;
        bool needsRoot;
    } cases[] = {
        {"a symbolic link", [&] { return symlink(kept.c_str(), journal.c_str()); }, false},
        {"a second name", [&] { return link(kept.c_str(), journal.c_str()); }, false},
        {"another account's file",
         [&]
         {
             pvtest::WriteFile(journal, "");
             return chown(journal.c_str(), 65534, 65534) | chmod(journal.c_str(), 0666);
         },
         true},
        {"a FIFO", [&] { return mkfifo(journal.c_str(), 0600); }, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0)
            continue;
        pvtest::WriteFile(kept, "kept as it was");
        ASSERT_EQ(0, chmod(kept.c_str(), 0644));
        // The inode of what was planted is recorded, so the renamed entry can be matched to it
        // later.
        ASSERT_EQ(0, c.plant());
        struct stat planted;
        ASSERT_EQ(0, lstat(journal.c_str(), &planted));
        {
            ProbeDatabase db;
            EXPECT_EQ(pvOK, db.ExecuteSql("INSERT INTO probe(i, l, t) VALUES (?, ?, ?)",
                                          Strings({"i", "l", "t"}), Strings({"1", "2", "x"})))
                << db.GetLastErrorMessage();
        }
        // What the planted entry pointed to, or shared its inode with, keeps its content, its mode
        // 0644 and its owner.
        EXPECT_EQ(pvtest::ReadFile(kept), "kept as it was");
        struct stat st;
        ASSERT_EQ(0, stat(kept.c_str(), &st));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, geteuid());
        // symlink_status also counts a link that points nowhere, so no kind of entry may be left
        // at the journal's name.
        EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
        // The planted entry itself, renamed beside the database.
        std::vector<std::string> aside;
        // Only names starting "palvane.db-journal." count. Removing the match before the next case
        // keeps the expected count at exactly 1 for each case.
        for (const auto& entry : fs::directory_iterator(fs::path(DbPath()).parent_path()))
            if (entry.path().filename().string().rfind("palvane.db-journal.", 0) == 0)
                aside.push_back(entry.path().string());
        ASSERT_EQ(aside.size(), 1u);
        struct stat moved;
        ASSERT_EQ(0, lstat(aside[0].c_str(), &moved));
        EXPECT_EQ(moved.st_ino, planted.st_ino);
        fs::remove(aside[0]);
        pvtest::RawDb raw(DbPath());
        // The insert was really committed, and it is cleared so that the next case starts empty.
        EXPECT_EQ("1", raw.Value("SELECT count(*) FROM probe"));
        ASSERT_EQ(SQLITE_OK, raw.Exec("DELETE FROM probe"));
    }
    // Counts across all cases together the messages that name this journal path and say it was
    // renamed.
    size_t told = 0;
    for (const wxString& message : log.Messages())
        told += message.Contains("The file " + journal + " beside the database was ") &&
                message.Contains("nothing was written through it; it was renamed to ");
    EXPECT_EQ(told, 1u);
}

// A successful SafeCopy leaves err unchanged. The copy is made under the fixture's folder, with a
// timestamped name, mode 0600, the rows of the database and auto_vacuum set to 1 in the copy. Its
// write lock is released afterwards.
TEST_F(WrapperTest, SafeCopyMakesAPrivateConsistentCopy)
{
    pvtest::RawDb raw(DbPath());
    ASSERT_EQ(SQLITE_OK, raw.Exec("INSERT INTO probe(i, t) VALUES (1, 'copied')"));
    pvDatabase db;
    pvSysFileAt held;
    wxString err = "untouched";
    ASSERT_EQ(pvOK, db.SafeCopy(held, err)) << err;
    EXPECT_EQ("untouched", err);
    // Named in the temporary folder held since it was chosen.
    EXPECT_TRUE(held.IsInHeldFolder());
    const wxString copy = held.Path();
    const std::string name = fs::path(copy.utf8_string()).filename().string();
    EXPECT_EQ(fs::path(m_dir.Path()), fs::path(copy.utf8_string()).parent_path());
    // The name has 8 date digits, "T", 6 time digits, then "_" and 8 more characters, so the name
    // cannot be told from the time alone.
    EXPECT_TRUE(wxString(name).Matches("palvane_backup_copy_????????T??????_????????.sqlite"))
        << name;
    struct stat st;
    ASSERT_EQ(0, stat(copy.utf8_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    pvtest::RawDb copied(copy.utf8_string());
    EXPECT_EQ("copied", copied.Value("SELECT t FROM probe"));
    EXPECT_EQ("1", copied.Value("PRAGMA auto_vacuum"));
    // The lock is given back: others write again.
    EXPECT_EQ(SQLITE_OK, raw.Exec("INSERT INTO probe(i, t) VALUES (2, 'after')")) << raw.Error();
}

// The copy's name cannot be told in advance: what another account put at the names a copy of
// this second or the next once had (and at their journals) is neither removed nor written
// through, two copies of one second keep names of their own, and no journal is ever made beside
// a copy.
TEST_F(WrapperTest, SafeCopyTakesNoNameSomeoneCouldPlantAndMakesNoJournal)
{
    // victim is the file that the planted links point at. It must still read "keep" at the end.
    pvtest::WriteFile(m_dir.File("victim"), "keep");
    std::vector<std::string> planted;
    const wxDateTime now = wxDateTime::Now();
    // Plants entries for this second and the next, swapping which name gets the link and which
    // gets the foreign file, so both the copy's name and its journal's name are covered both ways.
    for (int s = 0; s <= 1; ++s)
    {
        const std::string stamp =
            (now + wxTimeSpan::Seconds(s)).Format("%Y%m%dT%H%M%S").utf8_string();
        const std::string name = m_dir.File("palvane_backup_copy_" + stamp + ".sqlite");
        fs::create_symlink(m_dir.File("victim"), name + (s == 0 ? "" : "-journal"));
        const std::string file = s == 0 ? name + "-journal" : name;
        pvtest::WriteFile(file, "another account's");
        ASSERT_EQ(0, chown(file.c_str(), 65534, 65534));
        planted.push_back(name);
        planted.push_back(name + "-journal");
    }
    // Records the names created in the folder from here on, so any journal made beside a copy
    // would show up.
    pvtest::CreatedNames created(m_dir.Path());
    wxString copies[2];
    for (wxString& copy : copies)
    {
        pvDatabase db;
        wxString err;
        pvSysFileAt held;
        ASSERT_EQ(pvOK, db.SafeCopy(held, err)) << err;
        copy = held.Path();
        pvtest::RawDb copied(copy.utf8_string());
        EXPECT_EQ("1", copied.Value("PRAGMA auto_vacuum"));
    }
    // Two copies made in quick succession still get different names.
    EXPECT_NE(copies[0], copies[1]);
    for (const std::string& name : created.Names())
        EXPECT_EQ(std::string::npos, name.find("-journal")) << name;
    EXPECT_EQ("keep", pvtest::ReadFile(m_dir.File("victim")));
    // Links are skipped. Any other planted file must keep its owner 65534 and its content, which
    // shows it was not replaced or written.
    for (const std::string& name : planted)
    {
        struct stat st;
        ASSERT_EQ(0, lstat(name.c_str(), &st)) << name;
        if (S_ISLNK(st.st_mode))
            continue;
        EXPECT_EQ(65534u, st.st_uid) << name;
        EXPECT_EQ("another account's", pvtest::ReadFile(name)) << name;
    }
}

// TMPDIR and LOCALAPPDATA point at folders that do not exist, so SafeCopy cannot choose a
// temporary folder. It must fail with a message naming the first folder, leave copy as it was, and
// keep no lock.
TEST_F(WrapperTest, FailedSafeCopyLeavesNoFileAndNoLock)
{
    // No temporary folder can be used: neither the one named nor one in the data folder.
    pvtest::EnvGuard tmp("TMPDIR", m_dir.File("missing"));
    pvtest::EnvGuard local("LOCALAPPDATA", m_dir.File("missing-data"));
    pvDatabase db;
    pvSysFileAt copy("untouched");
    wxString err;
    EXPECT_EQ(pvERROR, db.SafeCopy(copy, err));
    EXPECT_TRUE(err.StartsWith("The temporary folder " + m_dir.File("missing") +
                               "/ is not used: it is missing; "))
        << err;
    EXPECT_EQ("untouched", copy.Path());
    pvtest::RawDb raw(DbPath());
    EXPECT_EQ(SQLITE_OK, raw.Exec("INSERT INTO probe(i, t) VALUES (1, 'free')")) << raw.Error();
}

// A database file as a disk fault or an interrupted first start leaves it, and what SQLite
// says of it.
struct DamagedFile
{
    const char* what;
    std::function<void(const std::string& path)> damage;
    const char* reason;
};

// A file changed by SQL of its own.
std::function<void(const std::string& path)> Changed(const std::string& sql)
{
    return [sql](const std::string& path)
    {
        pvtest::RawDb raw(path);
        ASSERT_EQ(SQLITE_OK, raw.Exec(sql)) << raw.Error();
    };
}

// Starts from the full schema with 3000 delivery rows, each title 200 characters long. That is
// roughly 600 KB of titles, far beyond the 64 KiB that the "truncated" case keeps, so the cut
// lands inside table data.
class UnusableFileTest : public pvtest::DatabaseTest
{
protected:
    void SetUp() override
    {
        pvtest::DatabaseTest::SetUp();
        // Enough rows for the table to span many pages.
        pvtest::RawDb raw(DbPath());
        ASSERT_EQ(SQLITE_OK, raw.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                      "FROM n WHERE i < 3000) INSERT INTO delivery(dfid, "
                                      "file_name, file_upload_time, file_size, is_deleted, isci, "
                                      "title, advertiser, trt, resolution, url, crc) SELECT i, "
                                      "'spot' || i, '', 1, 0, '', printf('%.200c', 't'), '', '', "
                                      "'', '', 1 FROM n;"))
            << raw.Error();
    }
};

// Ten cases. Two leave the file usable ("ours", and a first start missing the state table and a
// trigger), and the other eight are each judged unusable and set aside.
TEST_F(UnusableFileTest, OnlyAFileThatIsNotOursIsSetAsideAndItIsKept)
{
    const DamagedFile cases[] = {
        {"ours", [](const std::string&) {}, ""},
        {"empty", [](const std::string& path) { pvtest::WriteFile(path, ""); },
         "no such table: delivery"},
        {"garbage",
         [](const std::string& path) { pvtest::WriteFile(path, std::string(9000, 'g')); },
         "file is not a database"},
        {"truncated",
         [](const std::string& path) { ASSERT_EQ(0, truncate(path.c_str(), 64 * 1024)); },
         "database disk image is malformed"},
        {"without the delivery table", Changed("DROP TABLE delivery;"), "no such table: delivery"},
        // A first start cut short: what is missing is made, the rest is used.
        {"without the state table and a trigger",
         Changed("DROP TABLE state; DROP TRIGGER delivery_item_last_modified_insert;"), ""},
        // Names of the schema taken by something else are not ours to change.
        {"a state table without its value",
         Changed("DROP TABLE state; CREATE TABLE state(key TEXT NOT NULL UNIQUE);"),
         "table state lacks the column value"},
        {"a delivery table with a column of someone else",
         Changed("ALTER TABLE delivery ADD COLUMN extra TEXT;"),
         "table delivery has the unknown column extra"},
        {"a view in the place of the state table",
         Changed("DROP TABLE state; CREATE VIEW State AS SELECT 1 AS key, 2 AS value;"),
         "state is a view, not a table"},
        {"the name index on another table",
         Changed("DROP INDEX idx_delivery_file_name; "
                 "CREATE INDEX idx_delivery_file_name ON user_message(message);"),
         "index idx_delivery_file_name is on user_message, not on delivery"},
    };
    for (const DamagedFile& c : cases)
    {
        SCOPED_TRACE(c.what);
        {
            pvDatabase db;
            // Initialize makes a fresh file with the full schema in place of the one set aside by
            // the previous case, before SetUp fills it again.
            ASSERT_EQ(pvOK, db.Initialize()) << db.GetLastErrorMessage();
        }
        SetUp();
        c.damage(DbPath());
        const std::string before = pvtest::ReadFile(DbPath());

        wxString reason;
        // IsFileUnusable returns true when the file cannot be used. It puts SQLite's or the schema
        // check's reason into reason, and leaves reason empty when the file is usable.
        const bool usable = !pvDatabase::IsFileUnusable(reason);
        EXPECT_EQ(std::string(c.reason).empty(), usable);
        EXPECT_EQ(c.reason, reason);
        // Judging a file must not change a byte of it.
        EXPECT_TRUE(before == pvtest::ReadFile(DbPath()));
        if (usable)
            continue;

        // A journal left beside it goes with it.
        pvtest::WriteFile(DbPath() + "-journal", "its journal");
        wxString aside;
        wxString err;
        // SetFileAside moves both the file and its journal under a name "palvane." plus 14 digits,
        // with "_n" added when that name is taken. The database's own name and its journal are
        // then free, and both files keep their content.
        ASSERT_EQ(pvOK, pvDatabase::SetFileAside(aside, err)) << err;
        EXPECT_FALSE(fs::exists(DbPath()));
        EXPECT_FALSE(fs::exists(DbPath() + "-journal"));
        EXPECT_TRUE(
            std::regex_match(pvtest::U(aside), std::regex(R"(.*/palvane\.\d{14}(_\d+)?\.db)")))
            << aside;
        EXPECT_TRUE(before == pvtest::ReadFile(pvtest::U(aside)));
        EXPECT_EQ("its journal", pvtest::ReadFile(pvtest::U(aside) + "-journal"));
    }
    // A file another holder keeps locked is not judged.
    {
        pvDatabase db;
        ASSERT_EQ(pvOK, db.Initialize()) << db.GetLastErrorMessage();
    }
    // While another connection holds an exclusive lock, the check cannot read the file within 50
    // ms, and the file is then reported as usable.
    pvDatabase::SetBusyTimeout(50);
    pvtest::RawDb holder(DbPath());
    ASSERT_EQ(SQLITE_OK, holder.Exec("BEGIN EXCLUSIVE;"));
    wxString reason;
    EXPECT_FALSE(pvDatabase::IsFileUnusable(reason)) << reason;
    // Set aside within one second, each keeps a name of its own.
    size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(m_dir.Path()))
        kept += std::regex_match(entry.path().filename().string(),
                                 std::regex(R"(palvane\.\d{14}(_\d+)?\.db)"))
                    ? 1
                    : 0;
    // The 8 cases judged unusable each left one file under a set-aside name, even though several
    // were made within the same second.
    EXPECT_EQ(8u, kept);
}

// Each enumerator is named by its own spelling. An out-of-range value gets the text "unknown
// pv_sqlite_type_none!".
TEST(DatabaseFieldTypeTest, NamesEveryEnumerator)
{
    EXPECT_EQ("pv_sqlite_type_key", pvDatabaseFieldTypeToString(pv_sqlite_type_key));
    EXPECT_EQ("pv_sqlite_type_long_long", pvDatabaseFieldTypeToString(pv_sqlite_type_long_long));
    EXPECT_EQ("pv_sqlite_type_none", pvDatabaseFieldTypeToString(pv_sqlite_type_none));
    EXPECT_EQ("unknown pv_sqlite_type_none!",
              pvDatabaseFieldTypeToString(static_cast<pv_sqlite_type>(9)));
}

} // namespace
