// The index feed against a real IPC server and an advising client: the delivery table is read
// on a thread of its own, so the main thread goes on while another connection holds the
// database, and the clients still get every payload in the order it was made.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "../ipc/IpcServerTestSupport.h"
#include "database/delivery_table.h"
#include "service_utilities/index_feed.h"

namespace
{
using namespace pvtest;

class IndexFeedTest : public IpcServerTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(IpcServerTest::SetUp());
        pvDeliveryDatabase db;
        for (int dfid : {1, 2})
            ASSERT_EQ(db.InsertItem(MakeDeliveryFile(dfid, wxString::Format("f%d", dfid))), pvOK)
                << db.GetLastErrorMessage();
    }

    // The server started and a client connected to it with the delivery advise started.
    std::unique_ptr<pvTCPConnection> AdvisingClient()
    {
        EXPECT_EQ(m_server->Start(), 0);
        std::unique_ptr<pvTCPConnection> connection = Connect("pvIpcFeed");
        EXPECT_TRUE(connection);
        if (connection)
        {
            EXPECT_TRUE(
                OnClient([&]() { return connection->StartAdvise(PV_IPC_ADVISE_DELIVERY); }));
        }
        return connection;
    }

    // A progress row advised as the service advises it.
    void AdviseProgress(const char* dfid, const char* percent)
    {
        pvArrayHashMap payload;
        payload.Add(pvHashMap());
        payload[0]["signal"] = "delivery_model";
        payload[0]["options"] = "";
        payload.Add(pvHashMap());
        payload[1]["dfid"] = dfid;
        payload[1]["percent_complete"] = percent;
        wxString err;
        EXPECT_TRUE(m_server->AdviseAll(PV_IPC_ADVISE_DELIVERY, payload, err)) << err;
    }
};

std::string TitleOf(const pvArrayHashMap& index, const char* dfid)
{
    for (size_t i = 1; i < index.size(); ++i)
        if (index[i].get("dfid") == dfid)
            return index[i].get("title").utf8_string();
    return "<absent>";
}

} // namespace

// Asked for while another connection holds the database, the index does not hold up the main
// thread: the call returns, the main thread advises and asks again, and once the database is
// free the client gets the index (with the change made under the lock), then what was advised
// after it, then the index asked for meanwhile, then what was advised after that request.
TEST_F(IndexFeedTest, TheTableIsReadWhileTheMainThreadGoesOn)
{
    std::unique_ptr<pvTCPConnection> connection = AdvisingClient();
    ASSERT_TRUE(connection);
    pvIndexFeed feed(*m_server);

    RawDb writer(DbPath());
    ASSERT_EQ(writer.Exec("BEGIN EXCLUSIVE"), SQLITE_OK) << writer.Error();
    ASSERT_EQ(writer.Exec("UPDATE delivery SET title = 'changed under the lock' WHERE dfid = 1"),
              SQLITE_OK)
        << writer.Error();
    feed.Notify("");
    EXPECT_TRUE(feed.IsReading());
    feed.AdviseInOrder([this]() { AdviseProgress("1", "50"); });
    feed.Notify("replace");
    feed.AdviseInOrder([this]() { AdviseProgress("2", "60"); });
    ASSERT_EQ(writer.Exec("COMMIT"), SQLITE_OK) << writer.Error();

    AdviseRecorder& recorder = Recorder(connection);
    ASSERT_TRUE(ServeUntil([&]() { return recorder.PayloadCount() >= 4; }, 20000));
    ServeUntil([] { return false; }, 200);
    const std::vector<pvArrayHashMap> payloads = recorder.Payloads();
    ASSERT_EQ(payloads.size(), 4u);
    ASSERT_EQ(payloads[0].size(), 3u);
    EXPECT_EQ(payloads[0][0].get("signal"), "delivery_model");
    EXPECT_EQ(payloads[0][0].get("options"), "");
    EXPECT_EQ(TitleOf(payloads[0], "1"), "changed under the lock");
    ASSERT_EQ(payloads[1].size(), 2u);
    EXPECT_EQ(payloads[1][1].get("dfid"), "1");
    ASSERT_EQ(payloads[2].size(), 3u);
    EXPECT_EQ(payloads[2][0].get("options"), "replace");
    ASSERT_EQ(payloads[3].size(), 2u);
    EXPECT_EQ(payloads[3][1].get("dfid"), "2");
    EXPECT_EQ(recorder.BadCount(), 0);
    EXPECT_FALSE(feed.IsReading());
}

// An index that cannot be made (the table is gone) is logged once however often it is asked
// for, and each advising client is told, with why, that no list came; the list it has stays.
TEST_F(IndexFeedTest, AnIndexThatCannotBeMadeIsSaidOnceAndToldToTheClients)
{
    std::unique_ptr<pvTCPConnection> connection = AdvisingClient();
    ASSERT_TRUE(connection);
    pvIndexFeed feed(*m_server);
    RawDb raw(DbPath());
    ASSERT_EQ(raw.Exec("ALTER TABLE delivery RENAME TO gone"), SQLITE_OK) << raw.Error();

    CapturingLog log;
    // Where the service tells a database that cannot serve (its log and the event log).
    static std::atomic<int> told{0};
    told = 0;
    pvDatabase::SetNoticeHook([](const wxString& notice, bool)
                              { told += notice.Contains("no such table") ? 1 : 0; });
    AdviseRecorder& recorder = Recorder(connection);
    for (size_t i = 1; i <= 5; ++i)
    {
        feed.Notify("");
        ASSERT_TRUE(ServeUntil([&]() { return recorder.PayloadCount() >= i; }, 20000));
    }
    pvDatabase::SetNoticeHook(nullptr);
    // The table back, the failure told ends.
    ASSERT_EQ(raw.Exec("ALTER TABLE gone RENAME TO delivery"), SQLITE_OK) << raw.Error();
    EXPECT_FALSE(pvDatabase::IsUnusableFileStillFailing());
    EXPECT_FALSE(pvDatabase::IsFailureTold());
    const std::vector<pvArrayHashMap> payloads = recorder.Payloads();
    ASSERT_EQ(payloads.size(), 5u);
    for (const pvArrayHashMap& payload : payloads)
    {
        ASSERT_EQ(payload.size(), 1u);
        EXPECT_EQ(payload[0].get("signal"), "delivery_model");
        EXPECT_EQ(payload[0].get("index"), "failed");
        EXPECT_TRUE(payload[0].get("error").Contains("no such table")) << payload[0].get("error");
    }
    // Said once, by the database's notice: the feed adds no line of its own.
    size_t said = 0;
    for (const wxString& line : log.Messages())
        said += line.Contains("no such table");
    EXPECT_EQ(said, 0u);
    EXPECT_EQ(told.load(), 1);
}
