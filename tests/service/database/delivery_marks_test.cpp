// The download-state marks, one road per sequence the download cycle and the redownload
// command take.
#include <regex>

#include "database/delivery_table.h"
#include "service/database/DatabaseTestSupport.h"
#include "utilities/Utils.h"

namespace
{

const std::regex f_db_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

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

    pvDeliveryFile Row(int dfid = 1)
    {
        pvDeliveryDatabase db;
        pvDeliveryFile row;
        bool present = false;
        EXPECT_EQ(pvOK, db.GetItem(wxString::Format("%d", dfid), row, present));
        EXPECT_TRUE(present);
        return row;
    }

    bool Selected()
    {
        pvDeliveryDatabase db;
        pvArrayDeliveryFile adf;
        EXPECT_EQ(pvOK, db.GetDownloadItems(adf));
        return adf.size() == 1;
    }

    pvDeliveryFile m_df;
};

TEST_F(MarksTest, BeginEndCrcOkDelivered)
{
    pvDeliveryDatabase db;
    ASSERT_TRUE(Selected());
    ASSERT_EQ(pvOK, db.MarkDownloadBegin(m_df)) << db.GetLastErrorMessage();
    EXPECT_EQ(0, m_df.GetPercentComplete());
    EXPECT_EQ(1, m_df.GetAttempts());
    pvDeliveryFile row = Row();
    EXPECT_TRUE(std::regex_match(row.GetDownloadBeginTime().utf8_string(), f_db_time));
    EXPECT_EQ(m_df.GetDownloadBeginTime(), row.GetDownloadBeginTime());
    EXPECT_EQ("", row.GetDownloadEndTime());
    EXPECT_EQ(0, row.GetPercentComplete());
    EXPECT_EQ(1, row.GetAttempts());
    EXPECT_TRUE(Selected()); // still running: a new cycle would take it up again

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
    EXPECT_FALSE(Selected());

    // A second delivery adds to the history.
    const wxString first = row.GetDownloadSuccessHistory();
    ASSERT_EQ(pvOK, db.MarkFinalDestination(m_df, "/spots/spot.mpg"));
    row = Row();
    EXPECT_TRUE(row.GetDownloadSuccessHistory().StartsWith(first + "; "));
    EXPECT_TRUE(std::regex_match(
        row.GetDownloadSuccessHistory().Mid(first.length() + 2).utf8_string(), f_db_time));
}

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
    EXPECT_EQ(1, m_df.GetAttempts());
    // Not delivered: the cycle takes it again (when, after failures, is the cycle's choice).
    EXPECT_TRUE(Selected());

    // The next attempt counts as the second one; success clears the flag, not the text.
    ASSERT_EQ(pvOK, db.MarkDownloadBegin(m_df));
    ASSERT_EQ(pvOK, db.MarkDownloadEnd(m_df));
    EXPECT_EQ(2, Row().GetAttempts());
    EXPECT_FALSE(Row().HasError());
    EXPECT_EQ("CRC mismatch", Row().GetErrorMessage());
}

// A failure's text too long for any row is kept cut, with a note of its whole length.
TEST_F(MarksTest, AFailuresTextIsKeptWithinItsBound)
{
    pvDeliveryDatabase db;
    const wxString reason(L'\u00E9', 3000); // 6000 bytes
    ASSERT_EQ(pvOK, db.MarkError(m_df, reason));
    const wxString kept = Row().GetErrorMessage();
    EXPECT_TRUE(kept.StartsWith(reason.Left(100)));
    EXPECT_TRUE(kept.EndsWith("... (6000 bytes)")) << kept.Right(40);
    EXPECT_LE(pvUtf8Length(kept), PV_DELIVERY_TEXT_MAX_BYTES);
    ASSERT_EQ(pvOK, db.MarkError(m_df, reason.Left(2048)));
    EXPECT_EQ(Row().GetErrorMessage(), reason.Left(2048));
}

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

    ASSERT_EQ(pvOK, db.MarkItemUndownloaded("1"));
    const pvDeliveryFile row = Row();
    EXPECT_EQ("", row.GetDownloadBeginTime());
    EXPECT_EQ("", row.GetDownloadEndTime());
    EXPECT_EQ(PV_PERCENT_UNSTARTED, row.GetPercentComplete());
    EXPECT_EQ(1, row.GetAttempts());
    EXPECT_EQ("/spots/spot.mpg", row.GetFullPath());
    EXPECT_EQ(m_df.GetDownloadSuccessHistory(), row.GetDownloadSuccessHistory());
    EXPECT_TRUE(Selected());

    EXPECT_EQ(pvERROR, db.MarkItemUndownloaded("1; DELETE FROM delivery"));
    EXPECT_EQ(1u, pvtest::RawDb(DbPath()).Query("SELECT dfid FROM delivery").size());
}

TEST_F(MarksTest, RecordSkipsEmptyValuesTheRowTakesThem)
{
    pvDeliveryDatabase db;
    m_df.SetFullPath("/kept/in/record");
    ASSERT_EQ(pvOK, db.MarkCrcOk(m_df, ""));
    EXPECT_EQ("/kept/in/record", m_df.GetFullPath());
    EXPECT_EQ("", Row().GetFullPath());
}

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

TEST_F(MarksTest, FailedBeginLeavesTheRecordAlone)
{
    pvtest::TempDir elsewhere;
    gAppSettings.SetDatabaseFileName(wxString::FromUTF8(elsewhere.File("missing/palvane.db")));
    pvDeliveryDatabase db;
    const pvDeliveryFile before = m_df;
    EXPECT_EQ(pvERROR, db.MarkDownloadBegin(m_df));
    EXPECT_EQ("pvDeliveryDatabase::MarkDownloadBegin UpdateItem failed: Invalid database handle.",
              db.GetLastErrorMessage());
    EXPECT_TRUE(before.bEq(m_df));
}

} // namespace
