// The service program with many delivery rows: the real `service` process against the delivery
// web service fixture, its push's bytes, its memory between calls and its stop during a push.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "database/tables_config.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"
#include "support/PeerSupport.h"

namespace
{
using namespace pvtest;

// One delivery row's 24 columns, each bound as it is stored: an integer, a real or a text.
struct Column
{
    enum Kind
    {
        Integer,
        Real,
        Text
    } kind;
    int64_t number = 0;
    double real = 0;
    std::string text;
};

Column Int(int64_t value)
{
    return Column{Column::Integer, value, 0, {}};
}
Column Txt(const std::string& value)
{
    return Column{Column::Text, 0, 0, value};
}

// The columns of the delivery table in its order.
const char* const f_columns =
    "dfid, file_name, file_upload_time, file_size, is_deleted, isci, title, advertiser, trt, "
    "resolution, url, full_path, directory, server_download_start, server_download_attempts, "
    "download_begin_time, percent_complete, download_end_time, download_success_history, "
    "attempts, crc, has_error, error_message, last_modified";

// The `i`-th row of a fixed set: delivered (nothing to download), uploaded far ahead (the look
// back keeps it) and changed after any push, with texts of every kind the body writes: non-ASCII
// ones, quotes, backslashes and control characters, bytes that are not UTF-8, numbers stored as
// texts and texts stored as numbers; sizes beyond 32 bits and CRCs above 2^31.
std::vector<Column> FixedRow(int i)
{
    const std::string n = std::to_string(i);
    static const char* const titles[] = {"Caf\xc3\xa9 cr\xc3\xa8me \xe2\x80\x94 "
                                         "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x8e\xac",
                                         "quote \" backslash \\ slash / tab\t line\n return\r end",
                                         "control \x01\x02\x1f and delete \x7f",
                                         "not UTF-8 \xff\xfe\xc3 here",
                                         "",
                                         "Spring campaign 30s"};
    std::vector<Column> row;
    // Rows go in with their dfids out of order: the push follows the table's own order.
    row.push_back(Int((static_cast<int64_t>(i) * 7919) % 100003 + 1));
    row.push_back(Txt("spot_" + n + "_\xc3\x9cml\xc3\xa4ut.mxf"));
    row.push_back(Txt("2090-01-0" + std::to_string(1 + i % 9) + "T10:00:00.000Z"));
    row.push_back(Int(5000000000LL + static_cast<int64_t>(i) * 1000003));
    row.push_back(Int(i % 5 == 0 ? 1 : 0));
    row.push_back(i % 17 == 0 ? Int(12345 + i) : Txt("ABCD" + n));
    row.push_back(Txt(std::string(titles[i % 6]) + (i % 6 == 4 ? "" : " " + n)));
    row.push_back(Txt("Advertiser \xc3\x96sterreich " + n));
    row.push_back(i % 13 == 0 ? Column{Column::Real, 0, 30.5, {}} : Txt("00:00:30"));
    row.push_back(Txt("1920x1080"));
    row.push_back(Txt("http://cdn.example/files/spot%20" + n + ".mxf?a=1&b=\xc3\xa9"));
    row.push_back(Txt("/srv/spots/\xc3\x9cml\xc3\xa4ut/spot_" + n + ".mxf"));
    row.push_back(Txt(i % 3 == 0 ? "News:Sports\\Late" : ""));
    row.push_back(Txt("2026-12-14T10:00:00.000Z"));
    row.push_back(i % 11 == 0 ? Txt("7") : Int(i % 3));
    row.push_back(Txt("2026-12-14T10:00:01.000Z"));
    row.push_back(Int(401));
    row.push_back(Txt("2026-12-14T10:01:00.000Z"));
    row.push_back(Txt("2026-12-14T10:01:00.000Z; 2026-12-15T08:00:00.000Z"));
    row.push_back(Int(1 + i % 4));
    // Above 2^31 but for a few, the highest CRC among them; one stored as a text.
    const int64_t crc = i % 97 == 0  ? 4294967295LL
                        : i % 7 == 0 ? 12345 + i
                                     : 2147483648LL + static_cast<int64_t>(i) * 1048573;
    row.push_back(i % 19 == 0 ? Txt(std::to_string(crc)) : Int(crc));
    row.push_back(Int(i % 8 == 0 ? 1 : 0));
    row.push_back(Txt(i % 8 == 0 ? "Fehler: Datei \xc2\xbb" + n + "\xc2\xab nicht gefunden" : ""));
    row.push_back(Txt("2090-01-01T00:00:00.000Z"));
    return row;
}

// A plain delivered row, as a large table holds them.
std::vector<Column> PlainRow(int i)
{
    const std::string n = std::to_string(100000 + i);
    return {Int(i),
            Txt("SPOT_" + n + "_HD.mxf"),
            Txt("2090-01-01T10:00:00.000Z"),
            Int(52428800),
            Int(0),
            Txt("ABCD" + n),
            Txt("Spring campaign 30s"),
            Txt("Advertiser Inc"),
            Txt("00:00:30"),
            Txt("1920x1080"),
            Txt("https://cdn.example/files/SPOT_" + n + "_HD.mxf"),
            Txt("/srv/spots/SPOT_" + n + "_HD.mxf"),
            Txt(""),
            Txt("2026-12-14T10:00:00.000Z"),
            Int(0),
            Txt("2026-12-14T10:00:01.000Z"),
            Int(401),
            Txt("2026-12-14T10:01:00.000Z"),
            Txt("2026-12-14T10:01:00.000Z"),
            Int(1),
            Int(3123456789LL),
            Int(0),
            Txt(""),
            Txt("2090-01-01T00:00:00.000Z")};
}

// Writes `count` rows made by `make` into the delivery table of `file`, as another program
// would, with their last_modified as given: the table's triggers are taken off while the rows
// go in and put back as the service makes them.
::testing::AssertionResult FillTable(const std::string& file, int count,
                                     std::vector<Column> (*make)(int))
{
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
    {
        sqlite3_close(db);
        return ::testing::AssertionFailure() << "cannot open " << file;
    }
    sqlite3_busy_timeout(db, 20000);
    const auto run = [db](const std::string& sql)
    { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; };
    bool ok = run("BEGIN IMMEDIATE") && run("DROP TRIGGER delivery_item_last_modified_update") &&
              run("DROP TRIGGER delivery_item_last_modified_insert");
    sqlite3_stmt* insert = nullptr;
    std::string marks;
    for (int c = 0; c < 24; ++c)
        marks += c ? ", ?" : "?";
    ok = ok &&
         sqlite3_prepare_v2(
             db,
             ("INSERT INTO delivery(" + std::string(f_columns) + ") VALUES(" + marks + ")").c_str(),
             -1, &insert, nullptr) == SQLITE_OK;
    for (int i = 1; ok && i <= count; ++i)
    {
        const std::vector<Column> row = make(i);
        for (size_t c = 0; c < row.size(); ++c)
        {
            const int at = static_cast<int>(c) + 1;
            if (row[c].kind == Column::Integer)
                sqlite3_bind_int64(insert, at, row[c].number);
            else if (row[c].kind == Column::Real)
                sqlite3_bind_double(insert, at, row[c].real);
            else
                sqlite3_bind_text(insert, at, row[c].text.data(),
                                  static_cast<int>(row[c].text.size()), SQLITE_TRANSIENT);
        }
        ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    ok = ok && run(pvSqlDeliveryTableUpdateTriggerCreate().utf8_string()) &&
         run(pvSqlDeliveryTableInsertTriggerCreate().utf8_string()) && run("COMMIT");
    const std::string error = sqlite3_errmsg(db);
    sqlite3_close(db);
    if (!ok)
        return ::testing::AssertionFailure() << "filling " << file << ": " << error;
    return ::testing::AssertionSuccess();
}

// The service's anonymous resident memory (heap and stacks, no mapped files), in KiB; -1 when
// it cannot be read.
long AnonymousKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("RssAnon:", 0) == 0)
            return std::stol(line.substr(8));
    }
    return -1;
}

class ServiceRowsTest : public ServiceWithWebServiceTest
{
protected:
    // The service run once to make its database, then stopped.
    void MakeDatabase(ServiceProcess& service, const ServiceProcess::Settings& settings)
    {
        std::string err;
        ASSERT_TRUE(service.Start(settings, err)) << err;
        ASSERT_TRUE(m_web.WaitForRequests("pull", 1, 60000)) << service.Log();
        ASSERT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
        m_web.ClearRequests();
    }
};

// What the web service receives for 2,000 rows, byte for byte, as the push has always written
// it: the request styled with three blanks a level, every value a string in its text form,
// the access code last and one zero byte after the text.
TEST_F(ServiceRowsTest, APushOfManyRowsSendsTheSameBytesAsEver)
{
    ServiceProcess service;
    MakeDatabase(service, Settings());
    ASSERT_TRUE(FillTable(service.DatabaseFile(), 2000, FixedRow));

    std::string err;
    ASSERT_TRUE(service.Start(Settings(), err)) << err;
    ASSERT_TRUE(m_web.WaitForRequests("push", 1, 120000)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();

    const std::vector<pvJsonValue> pushes = m_web.Requests("push");
    ASSERT_FALSE(pushes.empty());
    const pvJsonValue& push = pushes.front();
    EXPECT_EQ(push.Item("request").Item("delivery_files").Size(), 2000u);
    EXPECT_TRUE(pvJsonValueIsTrue(push.Item("zero_byte")));
    EXPECT_EQ(push.Item("body_bytes").AsString(), "2175940");
    EXPECT_EQ(push.Item("body_sha256").AsString(),
              "6daf41c8aa0845a2d7eed3180dfe1a4a4a8d62f1fa148db492c117d8d8cad05e");
}

// With the web service out of reach, each call reads the rows and builds its push again; what
// the call took is given back when it ends, so that memory stays where it was before the rows
// came, call after call.
TEST_F(ServiceRowsTest, PushesToAnUnreachableWebServiceLeaveMemoryFlat)
{
    ServiceProcess::Settings settings = Settings({"PALVANE_WEBCALL_PERIOD_MS=1500"});
    settings.websiteAddress = "127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/ingest_service";
    ServiceProcess service;
    std::string err;
    ASSERT_TRUE(service.Start(settings, err)) << err;
    const std::string pulled = "Failure in PullMasterDatabaseToLocal";
    const std::string pushed = "Failure in PushLocalDatabaseToMaster";
    // A few calls with an empty table first: the memory the program settles at.
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(service.Log(), pulled) >= 3; }, 60000))
        << service.Log();
    const long rest = AnonymousKiB(service.Pid());
    ASSERT_GT(rest, 0);

    ASSERT_TRUE(FillTable(service.DatabaseFile(), 50000, PlainRow));
    long highest = 0;
    for (size_t call = 1; call <= 5; ++call)
    {
        ASSERT_TRUE(WaitUntil([&] { return Occurrences(service.Log(), pushed) >= call; }, 120000))
            << service.Log();
        // Once the call has ended its memory is back, before the next call begins.
        long now = 0;
        const bool back = WaitUntil(
            [&]
            {
                now = AnonymousKiB(service.Pid());
                return now <= rest + 6 * 1024;
            },
            20000, 20);
        highest = std::max(highest, now);
        EXPECT_TRUE(back) << "after call " << call << ": " << now << " KiB, " << rest
                          << " KiB before the rows";
    }
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    RecordProperty("rest_kib", std::to_string(rest));
    RecordProperty("highest_after_call_kib", std::to_string(highest));
}

// A stop that comes while a push of 200,000 rows waits for its reply ends the web call within
// the stop's usual wait: nothing is left running at the end.
TEST_F(ServiceRowsTest, AStopDuringALargePushEndsTheWebCallInTime)
{
    ServiceProcess service;
    MakeDatabase(service, Settings());
    ASSERT_TRUE(FillTable(service.DatabaseFile(), 200000, PlainRow));
    ASSERT_TRUE(m_web.SetReplyFault("push", ReplyFault::Hang));

    std::string err;
    ASSERT_TRUE(service.Start(Settings(), err)) << err;
    ASSERT_TRUE(m_web.WaitForRequests("push", 1, 300000)) << service.Log();
    const auto asked = std::chrono::steady_clock::now();
    const int status = service.Stop(60000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - asked)
                          .count();
    m_web.SetReplyFault("push", ReplyFault::None);
    EXPECT_TRUE(ExitedCleanly(status)) << status << "\n" << service.Output();
    EXPECT_EQ(service.Log().find("still running"), std::string::npos) << service.Log();
    // The watchdog waits five seconds for the web call; a loaded machine adds its own delays.
    EXPECT_LT(took, 15000);
}

} // namespace
