// The operator's list is the service's list, whatever the web service sends and whatever the
// admin does to the database, read as the operator sees it: the rows of the open window's list,
// beside the real service. A database renamed over the live one, one copied into it, and one the
// service is restarted on are shown as they are, by the open window and by a client that
// connects afterwards; a title of two million characters leaves the other rows shown and is
// said once; a list of 110,000 rows arrives whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ClientGuiSupport.h"
#include "DesktopSession.h"
#include "client_utilities/process_remote_command.h"
#include "data_structures/delivery_file.h"
#include "gui/downloader_client.h"
#include "ipc/ipc_client.h"
#include "model/advise_dispatch.h"
#include "model/delivery_model.h"
#include "model/incorporate_info_event.h"
#include "support/ChildProcess.h"

namespace
{
using namespace pvtest;

ServiceProcess& Service()
{
    return ClientGuiEnvironment::Service();
}

std::vector<std::string> Sorted(std::vector<std::string> dfids)
{
    std::sort(dfids.begin(), dfids.end(),
              [](const std::string& a, const std::string& b)
              { return std::stol(a) < std::stol(b); });
    return dfids;
}

// The dfids of the rows the service's database file holds, with their titles when asked.
std::vector<std::string> ServiceRows(bool titles = false)
{
    return Sorted(Service().Query(titles ? "SELECT dfid || '|' || title FROM delivery"
                                         : "SELECT dfid FROM delivery"));
}

// The dfids (and titles) of the rows a model lists, once it has applied what it was sent.
std::vector<std::string> Rows(pvDeliveryModel* model, bool titles = false)
{
    std::vector<std::string> rows;
    if (!model || model->IsApplying())
        return {"<applying>"};
    for (size_t i = 0; i < model->GetCount(); ++i)
    {
        const pvDeliveryFile* record = model->GetItem(static_cast<int>(i));
        rows.push_back(U(record->GetDfidString()) + (titles ? "|" + U(record->GetTitle()) : ""));
    }
    return Sorted(rows);
}

// True once the window's list holds exactly the rows of the service's database file.
bool ListIsTheServicesWithin(int timeoutMs, bool titles = false)
{
    return PumpUntil([&] { return Rows(gDeliveryModel, titles) == ServiceRows(titles); },
                     timeoutMs);
}

// A client that connects now, beside the window: its own connection to the service and its own
// model, fed as the window's is.
class LaterClient : public wxEvtHandler
{
public:
    LaterClient() : model(new pvDeliveryModel())
    {
        Bind(EVT_INCORPORATE_INFO,
             [this](pvIncorporateInfoEvent& event)
             {
                 bool sync = false;
                 wxDateTime when;
                 pvDispatchAdvise(event.GetData(), *model, sync, when);
                 model->FinishPending();
             });
        client.SetAdviseTarget(this);
    }
    ~LaterClient() override
    {
        client.SetAdviseTarget(nullptr);
        model->DecRef();
    }
    bool Start()
    {
        wxString err;
        return PumpUntil([&] { return client.StartFeedAdviseDelivery(err) == pvOK; }, 20000);
    }
    pvIpcClient client;
    pvDeliveryModel* model;
};

// A copy of the live database made by SQLite page for page (its pages lie as the live file's
// do), changed by `sql`, beside it in its folder.
std::string ChangedCopy(const std::string& name, const std::string& sql)
{
    const std::string copy = Service().DatabaseFile() + "." + name;
    std::remove(copy.c_str());
    sqlite3* live = nullptr;
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(Service().DatabaseFile().c_str(), &live) == SQLITE_OK &&
              sqlite3_open(copy.c_str(), &db) == SQLITE_OK;
    sqlite3_busy_timeout(live, 10000);
    sqlite3_backup* backup = ok ? sqlite3_backup_init(db, "main", live, "main") : nullptr;
    ok = backup && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
    sqlite3_backup_finish(backup);
    sqlite3_close(live);
    ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    EXPECT_TRUE(ok) << sql;
    return copy;
}

// A web call asked for and its pull received by the web service, then a few seconds for the
// rest of its cycle.
void SyncNow()
{
    const size_t pulls = ClientGuiEnvironment::Web().Requests("pull").size();
    ASSERT_EQ(pvProcessRemoteCommand::ExecuteRemoteCommand("webcall"),
              "Call to Palvane servers initiated.");
    ASSERT_TRUE(PumpUntil(
        [&] { return ClientGuiEnvironment::Web().Requests("pull").size() > pulls; }, 30000));
    Pump(3000);
}

bool RunProgram(const std::vector<std::string>& argv)
{
    ChildProcess program(argv);
    return program.Wait(30000) == 0;
}

class ServiceListTest : public DesktopTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DesktopTest::SetUp());
        std::string err;
        ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
        // The database as the other tests left it, put back at the end.
        m_saved = ChangedCopy("saved", "SELECT 1");
        // Rows of the test's own in the list.
        ASSERT_TRUE(Service().Change(DeliveredRowsSql(860001, 5)));
        ASSERT_TRUE(ListIsTheServicesWithin(30000));
    }
    void TearDown() override
    {
        // What a test listed is listed no more, so that no later sync brings it back.
        EXPECT_TRUE(ClientGuiEnvironment::Web().SetDeliveries({}));
        if (!Service().Running())
        {
            std::rename(m_saved.c_str(), Service().DatabaseFile().c_str());
            std::string err;
            ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
        }
        else
            ASSERT_EQ(std::rename(m_saved.c_str(), Service().DatabaseFile().c_str()), 0);
        EXPECT_TRUE(ListIsTheServicesWithin(60000));
    }

    std::string m_saved;
};

// The admin puts another database at the database's name while the service runs: the open
// window shows its rows within a few seconds, the rows of the old one gone, and a client that
// connects afterwards is sent them too.
TEST_F(ServiceListTest, ADatabaseRenamedOverTheLiveOneIsShownAtOnce)
{
    const std::vector<std::string> before = ServiceRows();
    const std::string other =
        ChangedCopy("other", "DELETE FROM delivery; " + DeliveredRowsSql(880001, 3));
    ASSERT_EQ(std::rename(other.c_str(), Service().DatabaseFile().c_str()), 0);
    ASSERT_EQ(ServiceRows(), (std::vector<std::string>{"880001", "880002", "880003"}));
    EXPECT_TRUE(ListIsTheServicesWithin(10000)) << Rows(gDeliveryModel).size() << " rows listed";

    LaterClient later;
    ASSERT_TRUE(later.Start());
    EXPECT_TRUE(PumpUntil([&] { return Rows(later.model) == ServiceRows(); }, 10000))
        << Rows(later.model).size() << " rows listed, " << before.size() << " before";
}

// The admin copies a database over the live one in place (cp): the same rows, the same change
// counter, other titles. The open window and a client that connects afterwards show the titles
// of the file now at the database's name.
TEST_F(ServiceListTest, ADatabaseCopiedInPlaceIsShownAtOnce)
{
    const std::string live = Service().DatabaseFile();
    // A sync now, so that nothing of the service's own writes the file for minutes after the
    // copy: only the copy can tell the service that the table changed.
    ASSERT_NO_FATAL_FAILURE(SyncNow());
    ASSERT_TRUE(ListIsTheServicesWithin(10000, true));
    // Titles of the same length, and the rows' change times left alone (the trigger that sets
    // them is put back as it was): the copy's pages lie as the live file's do.
    const std::vector<std::string> trigger = Service().Query(
        "SELECT sql FROM sqlite_master WHERE name = 'delivery_item_last_modified_update'");
    ASSERT_EQ(trigger.size(), 1u);
    const std::string copy =
        ChangedCopy("copy", "DROP TRIGGER delivery_item_last_modified_update; "
                            "UPDATE delivery SET title = 'T' || substr('0000000000' || dfid, -10) "
                            "|| substr(title, 12) WHERE length(title) >= 11; " +
                                trigger[0]);
    const std::string liveBytes = ReadFile(live);
    std::string copyBytes = ReadFile(copy);
    ASSERT_GE(liveBytes.size(), 100u);
    ASSERT_EQ(copyBytes.size(), liveBytes.size());
    // The same pages and free pages; the change counter and the version it is valid for made
    // the live file's.
    ASSERT_EQ(copyBytes.substr(28, 12), liveBytes.substr(28, 12));
    copyBytes.replace(24, 4, liveBytes.substr(24, 4));
    copyBytes.replace(92, 4, liveBytes.substr(92, 4));
    WriteFile(copy, copyBytes);
    ASSERT_TRUE(RunProgram({"/bin/cp", copy, live}));
    std::remove(copy.c_str());
    ASSERT_EQ(Service().Query("SELECT count(*) FROM delivery WHERE dfid BETWEEN 860001 AND "
                              "860005 AND title LIKE 'T0%'"),
              std::vector<std::string>{"5"});
    EXPECT_TRUE(ListIsTheServicesWithin(10000, true));

    LaterClient later;
    ASSERT_TRUE(later.Start());
    EXPECT_TRUE(PumpUntil([&] { return Rows(later.model, true) == ServiceRows(true); }, 10000));
}

// The service stopped, its database replaced by an older one with other rows, and started again:
// the window, which reconnects by itself, lists exactly the rows the service has, none of those
// it had before.
TEST_F(ServiceListTest, ARestartOnAnotherDatabaseShowsExactlyTheServicesRows)
{
    const std::string other =
        ChangedCopy("older", "DELETE FROM delivery; " + DeliveredRowsSql(890001, 6));
    ASSERT_GE(Rows(gDeliveryModel).size(), 1u);
    ASSERT_TRUE(Service().Stop() == 0 || !Service().Running());
    ASSERT_EQ(std::rename(other.c_str(), Service().DatabaseFile().c_str()), 0);
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ASSERT_EQ(ServiceRows().size(), 6u);
    EXPECT_TRUE(ListIsTheServicesWithin(20000)) << Rows(gDeliveryModel).size() << " rows listed";
}

// The web service lists four spots, one titled with two million characters: the window shows
// all four, that title cut to its bound, and the service says so once however many syncs list
// it again; a title that long put into the table by another program is cut for the list and
// said once too, the other rows shown all the while.
TEST_F(ServiceListTest, AHugeTitleLeavesTheOtherRowsShownAndIsSaidOnce)
{
    std::vector<FixtureDelivery> spots;
    for (long dfid : {870001, 870002, 870003, 870004})
        spots.push_back(Listed(dfid, "huge_title_" + std::to_string(dfid) + ".mxf"));
    spots[1].members = {{"title", "\"" + std::string(2000000, 'h') + "\""}};
    std::string err;
    ASSERT_TRUE(DeliverAndWait(spots, err)) << err;
    const pvDeliveryFile* cut = Record("870002");
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->GetTitle().length(), PV_DELIVERY_TEXT_MAX_BYTES);
    EXPECT_TRUE(ListShows("870001") && ListShows("870003") && ListShows("870004"));
    // Another sync lists it again.
    ASSERT_NO_FATAL_FAILURE(SyncNow());
    const std::string log = Service().Log();
    const auto count = [&](const std::string& what)
    {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("dfid 870002: texts longer than their bounds were cut"), 1u) << log;
    EXPECT_EQ(count("greater than buffer size"), 0u);

    // The same in the table itself, as a database written elsewhere may hold it.
    ASSERT_TRUE(Service().Change(
        "UPDATE delivery SET title = printf('%.2000000c', 'x') WHERE dfid = 870003"));
    ASSERT_TRUE(PumpUntil(
        [&]
        {
            const pvDeliveryFile* record = Record("870003");
            return record && record->GetTitle().StartsWith("xxxx");
        },
        10000));
    EXPECT_EQ(Record("870003")->GetTitle().length(), PV_DELIVERY_TEXT_MAX_BYTES);
    // Indexes made again and again meanwhile.
    for (int i = 1; i <= 3; ++i)
    {
        ASSERT_TRUE(Service().Change("UPDATE delivery SET attempts = attempts + 1 WHERE dfid = "
                                     "870001"));
        Pump(2500);
    }
    EXPECT_TRUE(ListShows("870001") && ListShows("870002") && ListShows("870004"));
    const std::string after = Service().Log();
    size_t told = 0;
    const std::string said = "dfid 870003 has a title of 2000000 bytes";
    for (size_t at = after.find(said); at != std::string::npos; at = after.find(said, at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << after.substr(log.size());
    ASSERT_TRUE(Service().Change("DELETE FROM delivery WHERE dfid BETWEEN 870001 AND 870004"));
}

// The service cannot make the list (its table is gone): the window says so in its status bar and
// keeps the list it has, the service says why once in its log, and the list comes again with
// the table, the status bar cleared.
TEST_F(ServiceListTest, AListThatCannotBeMadeIsSaidInTheStatusBarAndTheLogOnce)
{
    const std::vector<std::string> listed = Rows(gDeliveryModel);
    const size_t logged = Service().Log().size();
    ASSERT_TRUE(Service().Change("ALTER TABLE delivery RENAME TO delivery_aside"));
    EXPECT_TRUE(PumpUntil(
        []
        {
            return StatusText().Contains("The delivery list could not be "
                                         "received: ");
        },
        10000))
        << U(StatusText());
    Pump(5000);
    EXPECT_EQ(Rows(gDeliveryModel), listed);
    const std::string log = Service().Log().substr(logged);
    size_t said = 0;
    for (size_t at = log.find("no such table"); at != std::string::npos;
         at = log.find("no such table", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << log;
    ASSERT_TRUE(Service().Change("ALTER TABLE delivery_aside RENAME TO delivery"));
    EXPECT_TRUE(PumpUntil([] { return !StatusText().Contains("could not be received"); }, 10000))
        << U(StatusText());
    EXPECT_TRUE(ListIsTheServicesWithin(10000));
}

// A database of an older layout put in place (its table lacks a column the list shows): the
// window says in its status bar that the service cannot use it, as for the other faults of the
// database, and keeps the list it has rather than showing rows without their state; the service
// says it in its log no more than once (a failure soon after another is summed up instead).
TEST_F(ServiceListTest, ADatabaseOfAnOlderLayoutIsSaidInTheStatusBar)
{
    const std::vector<std::string> listed = Rows(gDeliveryModel);
    const size_t logged = Service().Log().size();
    const std::string older =
        ChangedCopy("older", "ALTER TABLE delivery DROP COLUMN percent_complete");
    ASSERT_EQ(std::rename(older.c_str(), Service().DatabaseFile().c_str()), 0);
    const std::string said = "The database file " + Service().DatabaseFile() +
                             " cannot be used (table delivery lacks the column percent_complete)";
    EXPECT_TRUE(PumpUntil(
        [&] {
            return U(StatusText()).rfind("  The delivery list could not be received: " + said, 0) ==
                   0;
        },
        10000))
        << U(StatusText());
    Pump(3000);
    EXPECT_EQ(Rows(gDeliveryModel), listed);
    const std::string log = Service().Log().substr(logged);
    size_t told = 0;
    for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1))
        ++told;
    EXPECT_LE(told, 1u) << log;
    Screenshot("list_older_layout");
}

// A list of 110,000 rows of the size delivered rows have (a signed download address, a title
// and an advertiser of some length) is more than one message of the channel holds: it comes in
// parts and the window lists every row.
TEST_F(ServiceListTest, AListOf110000RowsIsShown)
{
    const std::string ours = " WHERE dfid BETWEEN 700001 AND 810000";
    ASSERT_TRUE(Service().Change(
        DeliveredRowsSql(700001, 110000) +
        "; UPDATE delivery SET url = 'https://cdn.example.com/deliveries/2026/12/14/' || "
        "file_name || '?signature=' || hex(randomblob(64)), title = 'Holiday campaign ' || dfid "
        "|| ' for the evening news', advertiser = 'Northern Regional Grocers Association'" +
        ours));
    // More than one message holds.
    const std::vector<std::string> bytes =
        Service().Query("SELECT sum(length(url) + length(title) + length(advertiser) + "
                        "length(file_name) + length(full_path) + 400) FROM delivery" +
                        ours);
    ASSERT_EQ(bytes.size(), 1u);
    ASSERT_GT(std::stoll(bytes[0]), 64LL * 1024 * 1024);
    EXPECT_TRUE(ListIsTheServicesWithin(240000)) << Rows(gDeliveryModel).size() << " rows listed";
    EXPECT_TRUE(ListShows("700001"));
    EXPECT_EQ(Window()->GetStatusBar()->GetStatusText(0).Find("could not"), wxNOT_FOUND);
    ASSERT_TRUE(Service().Change("DELETE FROM delivery" + ours));
    EXPECT_TRUE(ListIsTheServicesWithin(120000));
}

} // namespace
