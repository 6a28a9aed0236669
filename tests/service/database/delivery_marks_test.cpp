// The download-state marks, one road per sequence the download cycle and the redownload
// command take.
#include <regex>
#include <string>

#include <wx/datetime.h>

#include "database/delivery_table.h"
#include "service/database/DatabaseTestSupport.h"
#include "utilities/Utils.h"

namespace
{

// Times as the tests expect them stored: milliseconds and a trailing Z, as in
// 2023-01-28T19:49:50.416Z. Every field has a fixed width, so comparing two such strings orders
// them in time.
const std::regex f_db_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

// Each test starts with one row, dfid 1 named spot.mpg, inserted by its own object. m_df is the
// caller's record, which the marks also update in place.
class MarksTest : public pvtest::DatabaseTest
{
protected:
    void SetUp() override
    {
        pvtest::DatabaseTest::SetUp();
        m_df = pvtest::MakeDeliveryFile(1, "spot.mpg");
        pvDeliveryDatabase db;
        ASSERT_EQ(pvOK, db.InsertItem(m_df)) << db.GetLastErrorMessage();
    }

    // Reads back through the class under test. A missing row is flagged as a failure, but a
    // default record is still returned.
    pvDeliveryFile Row(int dfid = 1)
    {
        pvDeliveryDatabase db;
        pvDeliveryFile row;
        bool present = false;
        EXPECT_EQ(pvOK, db.GetItem(wxString::Format("%d", dfid), row, present));
        EXPECT_TRUE(present);
        return row;
    }

    // True when the selection returns exactly one row. With only dfid 1 in the table, that means
    // dfid 1 is selected for download.
    bool Selected()
    {
        pvDeliveryDatabase db;
        pvArrayDeliveryFile adf;
        EXPECT_EQ(pvOK, db.GetDownloadItems(adf));
        return adf.size() == 1;
    }

    pvDeliveryFile m_df;
};

// Follows the success path in order: begin, end, CRC ok, final destination.
TEST_F(MarksTest, BeginEndCrcOkDelivered)
{
    pvDeliveryDatabase db;
    ASSERT_TRUE(Selected());
    ASSERT_EQ(pvOK, db.MarkDownloadBegin(m_df)) << db.GetLastErrorMessage();
    // MarkDownloadBegin also updates the caller's record: percent goes to 0 and attempts from 0 to
    // 1.
    EXPECT_EQ(0, m_df.GetPercentComplete());
    EXPECT_EQ(1, m_df.GetAttempts());
    pvDeliveryFile row = Row();
    EXPECT_TRUE(std::regex_match(row.GetDownloadBeginTime().utf8_string(), f_db_time));
    EXPECT_EQ(m_df.GetDownloadBeginTime(), row.GetDownloadBeginTime());
    EXPECT_EQ("", row.GetDownloadEndTime());
    EXPECT_EQ(0, row.GetPercentComplete());
    EXPECT_EQ(1, row.GetAttempts());
    EXPECT_TRUE(Selected()); // still running: a new cycle would take it up again

    // The pause makes the end time strictly later than the begin time at millisecond resolution.
    pvtest::SleepMs(5);
    ASSERT_EQ(pvOK, db.MarkDownloadEnd(m_df));
    row = Row();
    EXPECT_EQ(PV_PERCENT_CRC_CHECK, m_df.GetPercentComplete());
    EXPECT_EQ(PV_PERCENT_CRC_CHECK, row.GetPercentComplete());
    EXPECT_EQ(m_df.GetDownloadEndTime(), row.GetDownloadEndTime());
    EXPECT_GT(row.GetDownloadEndTime(), row.GetDownloadBeginTime());
    EXPECT_EQ(1, row.GetAttempts());

    ASSERT_EQ(pvOK, db.MarkCrcOk(m_df, "/tmp/palvane_download_x_spot.mpg"));
    row = Row();
    EXPECT_EQ(PV_PERCENT_CRC_OK, row.GetPercentComplete());
    EXPECT_EQ("/tmp/palvane_download_x_spot.mpg", row.GetFullPath());
    EXPECT_FALSE(row.HasError());
    EXPECT_EQ("", row.GetErrorMessage());
    EXPECT_EQ(m_df.GetUrl(), row.GetUrl());

    // last_modified is read through a raw connection before the final mark. The 50 ms pause makes
    // the next stamp compare greater.
    const wxString stamp = wxString::FromUTF8(
        pvtest::RawDb(DbPath()).Value("SELECT last_modified FROM delivery").c_str());
    pvtest::SleepMs(50);
    ASSERT_EQ(pvOK, db.MarkFinalDestination(m_df, "/spots/spot.mpg"));
    row = Row();
    EXPECT_EQ(PV_PERCENT_FINAL_DESTINATION, row.GetPercentComplete());
    EXPECT_EQ("/spots/spot.mpg", row.GetFullPath());
    EXPECT_FALSE(row.HasError());
    EXPECT_EQ(m_df.GetDownloadSuccessHistory(), row.GetDownloadSuccessHistory());
    EXPECT_TRUE(std::regex_match(row.GetDownloadSuccessHistory().utf8_string(), f_db_time));
    EXPECT_GT(row.GetLastModified(), stamp);
    // Once at its final destination, the row drops out of the selection.
    EXPECT_FALSE(Selected());

    // A second delivery adds to the history.
    const wxString first = row.GetDownloadSuccessHistory();
    // A second delivery appends "; " and a new time after the first entry.
    ASSERT_EQ(pvOK, db.MarkFinalDestination(m_df, "/spots/spot.mpg"));
    row = Row();
    EXPECT_TRUE(row.GetDownloadSuccessHistory().StartsWith(first + "; "));
    EXPECT_TRUE(std::regex_match(
        row.GetDownloadSuccessHistory().Mid(first.length() + 2).utf8_string(), f_db_time));
}

// The attempt is counted when the download begins, not again when it ends or fails.
TEST_F(MarksTest, BeginEndErrorCountsTheAttemptOnce)
{
    pvDeliveryDatabase db;
    ASSERT_EQ(pvOK, db.MarkDownloadBegin(m_df));
    ASSERT_EQ(pvOK, db.MarkDownloadEnd(m_df));
    ASSERT_EQ(pvOK, db.MarkError(m_df, "CRC mismatch"));
    const pvDeliveryFile row = Row();
    EXPECT_EQ(PV_PERCENT_UNSTARTED, row.GetPercentComplete());
    EXPECT_TRUE(row.HasError());
    EXPECT_EQ("CRC mismatch", row.GetErrorMessage());
    EXPECT_EQ(1, row.GetAttempts());
    EXPECT_EQ(m_df.GetUrl(), row.GetUrl());
    EXPECT_EQ(m_df.GetDownloadBeginTime(), row.GetDownloadBeginTime());
    EXPECT_EQ(m_df.GetDownloadEndTime(), row.GetDownloadEndTime());
    // The caller's record is not changed by the error.
    EXPECT_EQ(PV_PERCENT_CRC_CHECK, m_df.GetPercentComplete());
    // The error leaves the caller's record as MarkDownloadEnd set it: CRC-check percent and one
    // attempt.
    EXPECT_EQ(1, m_df.GetAttempts());
    // Not delivered: the cycle takes it again (when, after failures, is the cycle's choice).
    EXPECT_TRUE(Selected());

    // The next attempt counts as the second one; success clears the flag, not the text.
    ASSERT_EQ(pvOK, db.MarkDownloadBegin(m_df));
    // The second begin raises attempts to 2. The end that follows clears the error flag, while the
    // error text stays in the row.
    ASSERT_EQ(pvOK, db.MarkDownloadEnd(m_df));
    EXPECT_EQ(2, Row().GetAttempts());
    EXPECT_FALSE(Row().HasError());
    EXPECT_EQ("CRC mismatch", Row().GetErrorMessage());
}

// A failure's text too long for any row is kept cut, with a note of its whole length.
TEST_F(MarksTest, AFailuresTextIsKeptWithinItsBound)
{
    pvDeliveryDatabase db;
    // U+00E9 takes two bytes in UTF-8, so 3000 of them are 6000 bytes. The length note counts
    // bytes, not characters.
    const wxString reason(L'\u00E9', 3000); // 6000 bytes
    ASSERT_EQ(pvOK, db.MarkError(m_df, reason));
    const wxString kept = Row().GetErrorMessage();
    EXPECT_TRUE(kept.StartsWith(reason.Left(100)));
    EXPECT_TRUE(kept.EndsWith("... (6000 bytes)")) << kept.Right(40);
    EXPECT_LE(pvUtf8Length(kept), PV_DELIVERY_TEXT_MAX_BYTES);
    // A 2048-character text (4096 bytes) comes back unchanged, so that length is within the bound.
    ASSERT_EQ(pvOK, db.MarkError(m_df, reason.Left(2048)));
    EXPECT_EQ(Row().GetErrorMessage(), reason.Left(2048));
}

// A failure after begin, without an end, still counts one attempt and leaves the row selected.
TEST_F(MarksTest, FailedTransferIsSelectedAgain)
{
    pvDeliveryDatabase db;
    ASSERT_EQ(pvOK, db.MarkDownloadBegin(m_df));
    ASSERT_EQ(pvOK, db.MarkError(m_df, "(error 28) Timeout"));
    EXPECT_EQ(1, Row().GetAttempts());
    EXPECT_TRUE(Selected());
}

TEST_F(MarksTest, RedownloadMakesADeliveredRowSelectableAgain)
{
    pvDeliveryDatabase db;
    ASSERT_EQ(pvOK, db.MarkDownloadBegin(m_df));
    ASSERT_EQ(pvOK, db.MarkDownloadEnd(m_df));
    ASSERT_EQ(pvOK, db.MarkCrcOk(m_df, "/tmp/t"));
    ASSERT_EQ(pvOK, db.MarkFinalDestination(m_df, "/spots/spot.mpg"));
    ASSERT_FALSE(Selected());

    // Redownload clears the times and the percent but keeps attempts, path and success history.
    ASSERT_EQ(pvOK, db.MarkItemUndownloaded("1"));
    const pvDeliveryFile row = Row();
    EXPECT_EQ("", row.GetDownloadBeginTime());
    EXPECT_EQ("", row.GetDownloadEndTime());
    EXPECT_EQ(PV_PERCENT_UNSTARTED, row.GetPercentComplete());
    EXPECT_EQ(1, row.GetAttempts());
    EXPECT_EQ("/spots/spot.mpg", row.GetFullPath());
    EXPECT_EQ(m_df.GetDownloadSuccessHistory(), row.GetDownloadSuccessHistory());
    EXPECT_TRUE(Selected());

    // Text that is not a plain number is refused. The raw row count shows the appended statement
    // never ran.
    EXPECT_EQ(pvERROR, db.MarkItemUndownloaded("1; DELETE FROM delivery"));
    EXPECT_EQ(1u, pvtest::RawDb(DbPath()).Query("SELECT dfid FROM delivery").size());
}

// An empty path is written to the row as empty, while the caller's record keeps its own path.
TEST_F(MarksTest, RecordSkipsEmptyValuesTheRowTakesThem)
{
    pvDeliveryDatabase db;
    m_df.SetFullPath("/kept/in/record");
    ASSERT_EQ(pvOK, db.MarkCrcOk(m_df, ""));
    EXPECT_EQ("/kept/in/record", m_df.GetFullPath());
    EXPECT_EQ("", Row().GetFullPath());
}

// A mark for a dfid with no row still returns OK and updates the caller's record. The only row's
// last_modified stays the same.
TEST_F(MarksTest, MarkForAnAbsentDfidChangesNoRow)
{
    pvDeliveryDatabase db;
    pvDeliveryFile other = pvtest::MakeDeliveryFile(77, "other.mpg");
    const std::string before = pvtest::RawDb(DbPath()).Value("SELECT last_modified FROM delivery");
    pvtest::SleepMs(5);
    EXPECT_EQ(pvOK, db.MarkDownloadEnd(other));
    EXPECT_EQ(PV_PERCENT_CRC_CHECK, other.GetPercentComplete());
    EXPECT_EQ(before, pvtest::RawDb(DbPath()).Value("SELECT last_modified FROM delivery"));
}

// The setting points into a folder that does not exist, so the connection cannot open. The
// fixture's destructor restores the setting afterwards.
TEST_F(MarksTest, FailedBeginLeavesTheRecordAlone)
{
    pvtest::TempDir elsewhere;
    gAppSettings.SetDatabaseFileName(wxString::FromUTF8(elsewhere.File("missing/palvane.db")));
    pvDeliveryDatabase db;
    const pvDeliveryFile before = m_df;
    EXPECT_EQ(pvERROR, db.MarkDownloadBegin(m_df));
    EXPECT_EQ("pvDeliveryDatabase::MarkDownloadBegin UpdateItem failed: Invalid database handle.",
              db.GetLastErrorMessage());
    // bEq compares the whole record, showing nothing was set before the failure.
    EXPECT_TRUE(before.bEq(m_df));
}

} // namespace

// Times in the database's form, `seconds` from now.
static wxString DbTimeFromNow(long seconds)
{
    // UNow carries milliseconds. Formatting in UTC gives the stored form whatever the local zone.
    return (wxDateTime::UNow() + wxTimeSpan::Seconds(seconds))
        .Format(PV_DB_TIME_FORMAT_STRING, wxDateTime::UTC);
}

// A download's end time is never earlier than its begin (a clock set back during the download)
// nor than the web service's request it answered (a clock behind the web service's): the row is
// not selected again until a later request, however the clocks stand.
TEST_F(MarksTest, AnEndNeverComesBeforeItsBeginOrTheRequestItAnswered)
{
    // begin and request are offsets from now. The two flags say which of them the end must equal.
    struct Case
    {
        const char* name;
        long begin;   // seconds from now
        long request; // seconds from now; 0: no request
        bool endIsBegin;
        bool endIsRequest;
    };
    // Cases traced: set back an hour puts the begin 3600 s ahead, so the end becomes the begin. An
    // hour behind the web service puts the request 3600 s ahead, so the end becomes the request.
    // Begun later still, the begin at 7200 is later than the request at 3600, so the end is the
    // begin.
    const Case cases[] = {
        {"clocks agree", -10, -5, false, false},
        {"set back an hour during the download", 3600, 0, true, false},
        {"an hour behind the web service", -10, 3600, false, true},
        {"behind the web service, begun later still", 7200, 3600, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        pvDeliveryDatabase db;
        pvDeliveryFile df = m_df;
        const wxString request = c.request ? DbTimeFromNow(c.request) : wxString();
        // The request time reaches the row through the same refresh a pull uses.
        df.SetServerDownloadStart(request);
        ASSERT_EQ(pvOK, db.UpdateWithRemoteDatabaseInfo(df)) << db.GetLastErrorMessage();
        ASSERT_EQ(pvOK, db.MarkDownloadBegin(df));
        const wxString begin = DbTimeFromNow(c.begin);
        pvHashMap hash;
        hash["dfid"] = "1";
        hash["download_begin_time"] = begin;
        // MarkDownloadBegin stamps the current time, so the case's begin time is written over it
        // directly.
        ASSERT_EQ(pvOK, db.UpdateItem(hash));
        df.SetDownloadBeginTime(begin);
        // Taken just before the end mark, so the end must be at least the clock at the call.
        const wxString before = pvGetDatabaseTimeNow();
        ASSERT_EQ(pvOK, db.MarkDownloadEnd(df));
        const pvDeliveryFile row = Row();
        const wxString end = row.GetDownloadEndTime();
        EXPECT_EQ(df.GetDownloadEndTime(), end);
        EXPECT_GE(end, row.GetDownloadBeginTime());
        EXPECT_GE(end, before);
        if (c.endIsBegin) {
            EXPECT_EQ(begin, end);
        }
        if (c.endIsRequest) {
            EXPECT_EQ(request, end);
        }
        if (!request.empty()) {
            EXPECT_GE(end, request);
        }
        ASSERT_EQ(pvOK, db.MarkCrcOk(df, "/tmp/t"));
        ASSERT_EQ(pvOK, db.MarkFinalDestination(df, "/spots/spot.mpg"));
        // Whichever rule set the end, the delivered row is not selected again.
        EXPECT_FALSE(Selected());
    }
}

// After a step back, end times ahead of the clock are taken as now, so that the web service's
// next request is honoured; an end time equal to the request it answered (a clock behind the
// web service's) stays, so that the request is not answered twice.
TEST_F(MarksTest, EndTimesAheadOfTheClockAreTakenAsNowOnce)
{
    struct Stored
    {
        long dfid;
        const char* begin; // "" or seconds from now as text
        long end;
        long request; // 0: none; 1: the same as the end
    };
    // Rows traced: dfid 2 has begin and end about ten years ahead with no request, so both become
    // now. dfid 3's end is an hour ahead but equals its request, so it stays. dfid 4's end is in
    // the past and stays. dfid 5's end is ahead with a request a day ago, so the end becomes now
    // and the begin stays in the past. Two rows are taken.
    const Stored rows[] = {{2, "315360000", 315360000, 0},
                           {3, "-60", 3600, 1},
                           {4, "-60", -30, 0},
                           {5, "-60", 315360000, -86400}};
    pvDeliveryDatabase db;
    for (const Stored& r : rows)
    {
        pvDeliveryFile df = pvtest::MakeDeliveryFile(r.dfid, "spot" + std::to_string(r.dfid));
        const wxString end = DbTimeFromNow(r.end);
        // A request of 1 means the same text as the end; 0 means none; any other value is an
        // offset from now.
        df.SetServerDownloadStart(r.request == 1   ? end
                                  : r.request == 0 ? wxString()
                                                   : DbTimeFromNow(r.request));
        df.SetDownloadBeginTime(DbTimeFromNow(std::stol(r.begin)));
        df.SetDownloadEndTime(end);
        df.SetPercentComplete(PV_PERCENT_FINAL_DESTINATION);
        ASSERT_EQ(pvOK, db.InsertItem(df)) << db.GetLastErrorMessage();
    }
    const wxString now = pvGetDatabaseTimeNow();
    int taken = -1;
    // taken reports how many rows were changed, set even when it is zero.
    ASSERT_EQ(pvOK, db.TakeFutureEndTimesAsNow(now, taken)) << db.GetLastErrorMessage();
    EXPECT_EQ(2, taken);
    EXPECT_EQ(now, Row(2).GetDownloadEndTime());
    EXPECT_EQ(now, Row(2).GetDownloadBeginTime());
    EXPECT_EQ(now, Row(5).GetDownloadEndTime());
    EXPECT_LT(Row(5).GetDownloadBeginTime(), now);
    EXPECT_GT(Row(3).GetDownloadEndTime(), now);
    EXPECT_LT(Row(4).GetDownloadEndTime(), now);
    // With the same now, the changed rows are equal to now, not ahead of it, so a second run takes
    // none.
    ASSERT_EQ(pvOK, db.TakeFutureEndTimesAsNow(now, taken));
    EXPECT_EQ(0, taken);

    // A request made after the step back selects the row, once.
    pvDeliveryFile df = Row(2);
    // A request one second after now is later than row 2's new end, so row 2 is selected. Row 1,
    // never begun, is selected too, and the selection comes back in ascending dfid order. Row 3's
    // end equals its request, so it stays out.
    df.SetServerDownloadStart(DbTimeFromNow(1));
    ASSERT_EQ(pvOK, db.UpdateWithRemoteDatabaseInfo(df));
    pvArrayDeliveryFile selected;
    ASSERT_EQ(pvOK, db.GetDownloadItems(selected));
    ASSERT_EQ(2u, selected.size());
    EXPECT_EQ(1, selected[0].GetDfid());
    EXPECT_EQ(2, selected[1].GetDfid());
}
