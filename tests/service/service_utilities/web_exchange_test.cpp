// The exchanges of a web-call cycle against the delivery web service fixture: the pull with
// its pending commands, rebuild and refusals, and the push.
#include <gtest/gtest.h>

#include "database/state_table.h"
#include "service/service_utilities/WebCallTestSupport.h"
#include "utilities/Utils.h"

namespace
{

using namespace pvtest;

// Runs single pull and push exchanges of pvWebCall against the web service fixture m_service and
// checks their effects in three places: the delivery table read back through RawDb and Column, the
// client signals recorded in m_events, and the requests the fixture recorded. Each test first sets
// what the fixture replies (its deliveries, extra reply members or a one-shot fault) and only then
// calls Pull or Push, since the exchange reads that state. The database at DbPath persists between
// exchanges within a test, so a later pull sees the rows that earlier pulls or raw updates left.
class WebExchangeTest : public WebCallTest
{
protected:
    // A fresh pvWebCall per call, so options such as "sync rebuild_database" hold for this pull
    // only; the result is pvOK or pvERROR with err filled.
    int Pull(const wxString& options, wxString& err)
    {
        pvWebCall webcall(options);
        return webcall.PullMasterDatabaseToLocal(err);
    }

    int Push(wxString& err)
    {
        // Every push uses the plain "sync" options.
        pvWebCall webcall("sync");
        return webcall.PushLocalDatabaseToMaster(err);
    }

    // Three listed files with dfids 101, 102 and 103 in folder "spots", each also made available
    // through Serve so that a download could fetch it.
    std::vector<FixtureDelivery> ThreeFiles()
    {
        std::vector<FixtureDelivery> list(3);
        const char* names[] = {"a.mxf", "b.mxf", "c.mxf"};
        for (int i = 0; i < 3; ++i)
        {
            list[i].dfid = 101 + i;
            list[i].fileName = names[i];
            list[i].directory = "spots";
            Serve(names[i], 100, i);
        }
        return list;
    }
};

TEST_F(WebExchangeTest, PullInsertsNewRowsUpdatesServerColumnsAndReportsThem)
{
    auto list = ThreeFiles();
    ASSERT_TRUE(m_service.SetDeliveries(list));
    wxString err;
    ASSERT_EQ(pvOK, Pull("sync", err)) << U(err);

    RawDb raw(DbPath(), 5000);
    EXPECT_EQ("3", raw.Value("SELECT COUNT(*) FROM delivery;"));
    EXPECT_EQ("0", Column(102, "percent_complete"));
    EXPECT_EQ("", Column(102, "download_begin_time"));
    // One signal for the pull: the header row plus the three new rows makes 4.
    EXPECT_EQ(std::vector<std::string>({"rows:4"}), m_events.Kinds());
    const pvArrayHashMap rows = m_events.LastRows();
    EXPECT_EQ("delivery_model", rows[0].get("signal"));
    EXPECT_EQ("", rows[0].get("options"));
    EXPECT_EQ("101", rows[1].get("dfid"));
    // 24 members: the row with every column, not only the members the reply sent.
    EXPECT_EQ(24u, rows[1].size());

    // The server changes a title; the local download state of the row stays.
    ASSERT_EQ(SQLITE_OK, raw.Exec("UPDATE delivery SET percent_complete = 401, full_path = "
                                  "'/x/spots/b.mxf' WHERE dfid = 102;"));
    // Member values are raw JSON text, so a string value needs its own quotes.
    list[1].members = {{"title", "\"New title\""}};
    ASSERT_TRUE(m_service.SetDeliveries(list));
    ASSERT_EQ(pvOK, Pull("sync", err)) << U(err);
    EXPECT_EQ("New title", Column(102, "title"));
    // percent_complete and full_path were set locally before this pull; the server's title
    // replaces the old one, but these two stay.
    EXPECT_EQ("401", Column(102, "percent_complete"));
    EXPECT_EQ("/x/spots/b.mxf", Column(102, "full_path"));
    EXPECT_EQ("3", raw.Value("SELECT COUNT(*) FROM delivery;"));

    const auto pulls = m_service.Requests("pull");
    ASSERT_EQ(2u, pulls.size());
    const pvJsonValue request = pulls[0].Item("request");
    EXPECT_EQ(W(TopFolder()), request.Item("top_directory").AsString());
    EXPECT_EQ(W(TempFolder() + "/"), request.Item("temporary_directory").AsString());
    // The first pull's request carries the top and temporary folders, the latter with a trailing
    // slash, and a plain sync sends no rebuild flag.
    EXPECT_FALSE(request.HasMember("rebuild_local_database"));
}

TEST_F(WebExchangeTest, RebuildReplacesTheTableOnlyWhenTheWholeReplyReads)
{
    ASSERT_TRUE(m_service.SetDeliveries(ThreeFiles()));
    {
        pvDeliveryDatabase db;
        // Row 7 is in no reply, so whether it survives shows whether the table was replaced.
        ASSERT_EQ(pvOK, db.InsertItem(MakeDeliveryFile(7, "old.mxf")))
            << U(db.GetLastErrorMessage());
    }
    wxString err;

    // A reply whose list cannot be read leaves the table as it was and says nothing to clients.
    ASSERT_TRUE(
        m_service.SetPullMembers("{\"delivery_files\": \"[{\\\"dfid\\\": \\\"abc\\\"}]\"}"));
    EXPECT_EQ(pvERROR, Pull("sync rebuild_database", err));
    EXPECT_EQ("pvWebCall::PullMasterDatabaseToLocal Error in json conversion from remote database.",
              U(err));
    EXPECT_EQ("old.mxf", Column(7, "file_name"));
    EXPECT_TRUE(m_events.Kinds().empty());

    // An empty member set lets the reply carry the three deliveries set above.
    ASSERT_TRUE(m_service.SetPullMembers("{}"));
    err.clear();
    ASSERT_EQ(pvOK, Pull("sync rebuild_database", err)) << U(err);
    RawDb raw(DbPath(), 5000);
    // Row 7 is gone: the rebuild replaced the table rather than adding to it.
    EXPECT_EQ("101,102,103", raw.Value("SELECT group_concat(dfid) FROM (SELECT dfid FROM "
                                       "delivery ORDER BY dfid);"));
    // Clients hear "replace" before the rows, then one signal with the header and three rows.
    EXPECT_EQ(std::vector<std::string>({"replace", "rows:4"}), m_events.Kinds());
    const auto pulls = m_service.Requests("pull");
    ASSERT_EQ(2u, pulls.size());
    EXPECT_EQ("true", pulls[1].Item("request").Item("rebuild_local_database").AsString());
}

// The list is read one element at a time and written a batch at a time, yet a list that fails
// anywhere, after several batches' worth of elements, still leaves the table as it was.
TEST_F(WebExchangeTest, AListThatFailsLateLeavesTheTableAsItWas)
{
    {
        pvDeliveryDatabase db;
        ASSERT_EQ(pvOK, db.InsertItem(MakeDeliveryFile(7, "old.mxf")))
            << U(db.GetLastErrorMessage());
    }
    // 2500 elements, dfids 1001 to 3500, with quotes escaped as they must be inside the JSON
    // string that carries the list.
    std::string elements;
    for (int dfid = 1001; dfid <= 3500; ++dfid)
        elements += (elements.empty() ? "" : ", ") + std::string("{\\\"dfid\\\": ") +
                    std::to_string(dfid) + ", \\\"file_name\\\": \\\"spot_" + std::to_string(dfid) +
                    ".mxf\\\"}";
    struct Case
    {
        const char* what;
        std::string list;
        const char* error;
    };
    // Both cases break only after all 2500 good elements: one ends with a dfid that does not
    // convert, the other is cut inside an unfinished element so that the reader itself fails.
    const Case cases[] = {
        {"a last element that does not convert", elements + ", {\\\"dfid\\\": \\\"abc\\\"}",
         "pvWebCall::PullMasterDatabaseToLocal Error in json conversion from remote database."},
        {"a text cut off after the elements", elements + ", {\\\"dfid\\\": 9", "JSON error"},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(m_service.SetPullMembers("{\"delivery_files\": \"[" + c.list + "]\"}"))
            << c.what;
        wxString err;
        EXPECT_EQ(pvERROR, Pull("sync rebuild_database", err)) << c.what;
        EXPECT_NE(wxString::npos, err.find(c.error)) << c.what << ": " << U(err);
        RawDb raw(DbPath(), 5000);
        // After each failed rebuild only row 7, the row stored before, remains.
        EXPECT_EQ("7", raw.Value("SELECT group_concat(dfid) FROM delivery;")) << c.what;
        EXPECT_TRUE(m_events.Kinds().empty()) << c.what;
    }

    // The same list whole is written, every element, over several transactions.
    ASSERT_TRUE(m_service.SetPullMembers("{\"delivery_files\": \"[" + elements + "]\"}"));
    wxString err;
    // A plain sync adds the rows beside row 7, so the count looks only above dfid 1000.
    ASSERT_EQ(pvOK, Pull("sync", err)) << U(err);
    RawDb raw(DbPath(), 5000);
    EXPECT_EQ("2500", raw.Value("SELECT count(*) FROM delivery WHERE dfid > 1000;"));
    EXPECT_EQ("spot_3500.mxf", Column(3500, "file_name"));
}

TEST_F(WebExchangeTest, PullRefusesDfidsBelowOneAndSkipsANameReissuedUnderALowerDfid)
{
    {
        pvDeliveryDatabase db;
        // Row 20 already holds same.mxf locally, stamped with the current time.
        ASSERT_EQ(pvOK, db.InsertItem(MakeDeliveryFile(20, "same.mxf", pvGetDatabaseTimeNow())));
    }
    Serve("zero.mxf", 10, 1);
    Serve("same.mxf", 10, 2);
    Serve("other.mxf", 10, 3);
    std::vector<FixtureDelivery> list(4);
    list[0].fileName = "zero.mxf";
    list[0].members = {{"dfid", "0"}};
    list[1].fileName = "zero.mxf";
    list[1].members = {{"dfid", "-3"}};
    list[2].dfid = 10;
    list[2].fileName = "same.mxf";
    list[3].dfid = 11;
    list[3].fileName = "other.mxf";
    // Elements 0 and 1 set dfids 0 and -3 through their members; element 2 reissues same.mxf under
    // dfid 10, lower than the stored 20.
    ASSERT_TRUE(m_service.SetDeliveries(list));

    wxString err;
    ASSERT_EQ(pvOK, Pull("sync", err)) << U(err);
    RawDb raw(DbPath(), 5000);
    // Only 11 is added; 20 stays, and 10, 0 and -3 are never stored.
    EXPECT_EQ("11,20", raw.Value("SELECT group_concat(dfid) FROM (SELECT dfid FROM delivery "
                                 "ORDER BY dfid);"));
    // Only the row that was stored reaches the clients.
    EXPECT_EQ(std::vector<std::string>({"rows:2"}), m_events.Kinds());
}

// Texts the web service sends longer than any real one are cut to their bounds before they are
// stored, and reach the clients so; each row is said once, however many pulls list it again,
// and the rows beside it are stored whole. A file name longer than a file system allows but
// within the bound of any text is stored whole: the delivery refuses it.
TEST_F(WebExchangeTest, PullCutsTextsToTheirBoundsAndSaysSoOnceARow)
{
    auto list = ThreeFiles();
    for (int i = 0; i < 3; ++i)
        list[i].dfid = 9101 + i;
    // A title of 2,000,000 bytes and an advertiser of 5000 bytes, both past the text bound.
    list[1].members = {{"title", "\"" + std::string(2000000, 't') + "\""},
                       {"advertiser", "\"" + std::string(5000, 'a') + "\""}};
    // 5004 bytes with the suffix; the cut keeps only the leading bytes, all 'n', so the stored
    // name loses ".mxf".
    list[2].members = {{"file_name", "\"" + std::string(5000, 'n') + ".mxf\""}};
    list.push_back(ThreeFiles()[0]);
    list.back().dfid = 9104;
    // A 304-byte name: within the text bound, though longer than a file system allows.
    list.back().members = {{"file_name", "\"" + std::string(300, 'm') + ".mxf\""}};
    ASSERT_TRUE(m_service.SetDeliveries(list));
    CapturingLog log;
    wxString err;
    // Two pulls list the same rows, to show that each cut row is logged once in all rather than
    // once per pull.
    for (int pull = 0; pull < 2; ++pull)
        ASSERT_EQ(pvOK, Pull("sync", err)) << U(err);

    EXPECT_EQ(Column(9102, "title"), std::string(PV_DELIVERY_TEXT_MAX_BYTES, 't'));
    EXPECT_EQ(Column(9102, "advertiser"), std::string(PV_DELIVERY_TEXT_MAX_BYTES, 'a'));
    EXPECT_EQ(Column(9103, "file_name"), std::string(PV_DELIVERY_TEXT_MAX_BYTES, 'n'));
    EXPECT_EQ(Column(9104, "file_name"), std::string(300, 'm') + ".mxf");
    EXPECT_EQ(Column(9101, "file_name"), "a.mxf");
    const pvArrayHashMap rows = m_events.LastRows();
    // The header plus four rows.
    ASSERT_EQ(rows.size(), 5u);
    // rows[2] is dfid 9102: the clients get the cut title, not the 2,000,000 bytes.
    EXPECT_EQ(rows[2].get("title").length(), PV_DELIVERY_TEXT_MAX_BYTES);
    std::vector<wxString> told;
    for (const wxString& line : log.Messages())
        if (line.Contains("texts longer than their bounds were cut"))
            told.push_back(line);
    // Two lines: one for dfid 9102 naming both its cut members, one for 9103; rows 9101 and 9104
    // need none.
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[0].EndsWith("dfid 9102: texts longer than their bounds were cut before they "
                                 "were stored: title (2000000 bytes), advertiser (5000 bytes)"))
        << U(told[0]);
    EXPECT_TRUE(told[1].EndsWith("dfid 9103: texts longer than their bounds were cut before they "
                                 "were stored: file_name (5004 bytes)"))
        << U(told[1]);
}

TEST_F(WebExchangeTest, RetentionTakesTheReplysWholeLookBackDaysOrSixty)
{
    // Uploaded 5, 45 and 90 days ago, as the web service writes its times.
    std::vector<FixtureDelivery> list;
    // Row 121 is 5 days old, 122 is 45 and 123 is 90.
    const int ages[] = {5, 45, 90};
    for (int i = 0; i < 3; ++i)
    {
        const std::string name = "age" + std::to_string(ages[i]) + ".mxf";
        Serve(name, 100, static_cast<unsigned>(i));
        const wxDateTime uploaded = wxDateTime::Now() - wxTimeSpan::Days(ages[i]);
        FixtureDelivery d = Listed(121 + i, name);
        // The time in UTC with milliseconds and a Z suffix.
        d.members = {{"file_upload_time",
                      "\"" + U(uploaded.Format("%Y-%m-%dT%H:%M:%S.000Z", wxDateTime::UTC)) + "\""}};
        list.push_back(d);
    }
    struct Case
    {
        const char* members;
        const char* kept;
    };
    // A numeric look_back_days of 10 keeps only the 5-day row and 100 keeps all three; absent or
    // given as a string, 60 days apply and keep the 5- and 45-day rows.
    const Case cases[] = {
        {"{\"look_back_days\": 10}", "121"},
        {"{}", "121,122"},
        {"{\"look_back_days\": \"10\"}", "121,122"},
        {"{\"look_back_days\": 100}", "121,122,123"},
    };
    auto stored = [&]
    {
        RawDb raw(DbPath(), 5000);
        return raw.Value("SELECT group_concat(dfid) FROM (SELECT dfid FROM delivery ORDER BY "
                         "dfid);");
    };
    for (const Case& c : cases)
    {
        // What the web service lists is never old to it, whatever this machine's clock says:
        // only the rows it has stopped listing go by the look-back.
        ASSERT_TRUE(m_service.SetPullMembers(c.members));
        ASSERT_TRUE(m_service.SetDeliveries(list));
        wxString err;
        ASSERT_EQ(pvOK, Pull("sync", err)) << U(err);
        EXPECT_EQ("121,122,123", stored()) << c.members;
        // An empty list leaves every row unlisted, so the next pull drops those older than the
        // look-back.
        ASSERT_TRUE(m_service.SetDeliveries({}));
        ASSERT_EQ(pvOK, Pull("sync", err)) << U(err);
        EXPECT_EQ(c.kept, stored()) << c.members;
    }
}

class RecordingExecutor : public pvCommandExecutor
{
public:
    // Runs nothing: it reports retval 1 only for unknown_command and 0 otherwise, and echoes the
    // line after "ran ".
    int ExecuteCommand(const wxString& line, pvHashMap& reply) override
    {
        reply["retval"] = line == "unknown_command" ? "1" : "0";
        reply["pvSTDOUT"] = "ran " + line;
        return pvOK;
    }
};

TEST_F(WebExchangeTest, PendingCommandsRunAndAreAnsweredEvenWhenTheListFails)
{
    // Pending commands get their executor through this factory, so the queued commands reach
    // RecordingExecutor.
    pvSetPendingCommandExecutorFactory([] { return std::make_unique<RecordingExecutor>(); });
    ASSERT_TRUE(m_service.QueueCommand("list", "7"));
    // A raw command with an id but no "command" field.
    ASSERT_TRUE(m_service.QueueRawCommand("{\"id\": \"8\"}"));
    ASSERT_TRUE(m_service.QueueCommand("unknown_command", ""));
    // The reply leaves out delivery_files, so the list reads as JSON null and the pull fails, yet
    // the commands have run by then.
    ASSERT_TRUE(m_service.SetPullMembers("{}", {"delivery_files"}));

    LogCapture log;
    wxString err;
    EXPECT_EQ(pvERROR, Pull("sync", err));
    EXPECT_NE(std::string::npos, U(err).find("Original JSON:\nnull")) << U(err);

    const auto responses = m_service.CommandResponses();
    // Three commands are queued, but two answers come back: the list command completed with the
    // executor's output, and a failed one whose id reads "null".
    ASSERT_EQ(2u, responses.size());
    EXPECT_EQ("7", responses[0].commandId);
    EXPECT_EQ("completed", responses[0].status);
    EXPECT_EQ("ran list", responses[0].response);
    EXPECT_EQ("null", responses[1].commandId);
    EXPECT_EQ("failed", responses[1].status);
    EXPECT_NE(std::string::npos,
              log.Text().find("Failed to process pending command: Pending command missing "
                              "'command' field"));
}

TEST_F(WebExchangeTest, PushSendsEveryChangedRowWithAllKeysAndMovesTheStampOnlyWhenAccepted)
{
    ASSERT_TRUE(m_service.SetDeliveries(ThreeFiles()));
    wxString err;
    ASSERT_EQ(pvOK, Pull("sync", err)) << U(err);

    // The fault covers one push reply; the next push goes through.
    ASSERT_TRUE(m_service.SetReplyFault("push", ReplyFault::Error, "Push refused", 1));
    wxString before;
    ASSERT_EQ(pvOK, pvLastServerPushUpdate_GetTimestamp(before, err));
    EXPECT_EQ(pvERROR, Push(err));
    EXPECT_EQ("Error: Push refused", U(err));
    wxString stamp;
    ASSERT_EQ(pvOK, pvLastServerPushUpdate_GetTimestamp(stamp, err));
    // A refused push leaves the stamp where it was, so the same rows are sent again.
    EXPECT_EQ(before, stamp);

    err.clear();
    ASSERT_EQ(pvOK, Push(err)) << U(err);
    const auto rows = m_service.PushedRows();
    // The three rows of the refused push, then the same three in the accepted one.
    ASSERT_EQ(6u, rows.size()); // three refused, the same three accepted
    for (const auto& row : rows)
        EXPECT_EQ(24u, row.size());
    EXPECT_EQ("c.mxf", rows[5].at("file_name"));
    EXPECT_EQ(m_service.AccessCode(), U(m_service.Pushes()[1].Item("access_code").AsString()));
    ASSERT_EQ(pvOK, pvLastServerPushUpdate_GetTimestamp(stamp, err));
    EXPECT_GT(stamp, before);

    // Nothing changed since: nothing is sent.
    ASSERT_EQ(pvOK, Push(err)) << U(err);
    // With no row changed since the stamp, no push request is made at all.
    EXPECT_EQ(2u, m_service.Pushes().size());

    // A reply without "response" is no acceptance.
    {
        RawDb raw(DbPath(), 5000);
        // The changed title makes row 101 due for the next push.
        ASSERT_EQ(SQLITE_OK, raw.Exec("UPDATE delivery SET title = 'x' WHERE dfid = 101;"));
    }
    // WrongTypes gives a reply with no usable "response" member, which makes the push fail.
    ASSERT_TRUE(m_service.SetReplyFault("push", ReplyFault::WrongTypes, "", 1));
    EXPECT_EQ(pvERROR, Push(err));
}

TEST_F(WebExchangeTest, AFailedExchangeLogsTheRequestWithTheAccessCodeMasked)
{
    const std::string code = m_service.AccessCode();
    // With the fixture stopped, the pull cannot connect and logs its request.
    m_service.Stop();
    LogCapture log;
    wxString err;
    EXPECT_EQ(pvERROR, Pull("sync", err));
    EXPECT_EQ(0u, U(err).find("puJsonGetFromAutomation failure: ")) << U(err);
    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("html To URL: ")) << text;
    // The raw code must not appear in the log, only the masked form that pvMaskAccessCode gives.
    EXPECT_EQ(std::string::npos, text.find(code)) << text;
    EXPECT_NE(std::string::npos, text.find(U(pvMaskAccessCode(W(code))))) << text;
}

} // namespace
