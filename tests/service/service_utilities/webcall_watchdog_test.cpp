// Whole web-call cycles on their worker threads under the watchdog, against the delivery web
// service fixture: the cycle and its signals, a stalled download interrupted and retried, a
// moving download never cut off, requests merged while a cycle runs, and a bounded shutdown.
#include <stdlib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "controllers/self_test_controller.h"
#include "database/state_table.h"
#include "fixtures/SambaServer.h"
#include "network/ShareConnect.h"
#include "service/service_utilities/WebCallTestSupport.h"
#include "service_utilities/webcall_watchdog.h"
#include "support/ThrottledRelay.h"
#include "utilities/Utils.h"
#include "utilities/json.h"

namespace
{

using namespace pvtest;

// An access code of `length` letters and digits in an order of its own: no run of five of its
// characters stands in any other text of the service.
std::string CodeOfLength(size_t length)
{
    static const char alphabet[] = "QZXJKVW2345789";
    std::string code;
    unsigned state = 7;
    for (size_t i = 0; i < length; ++i)
    {
        state = state * 1103515245u + 12345u;
        code += alphabet[(state >> 16) % (sizeof(alphabet) - 1)];
    }
    return code;
}

// The first run of five characters of `code` that `text` holds, empty when none: the mask
// shows the last four characters only.
std::string LeakedRun(const std::string& text, const std::string& code)
{
    for (size_t i = 0; i + 5 <= code.size(); ++i)
        if (text.find(code.substr(i, 5)) != std::string::npos)
            return code.substr(i, 5);
    return std::string();
}

// The offset, in the reason of the reader's error (what follows "line L, column C: "), of the
// opening quote of a string that never ends: the reason quotes the string from there.
size_t UnendedStringOffsetInReason()
{
    pvJsonReader reader;
    pvJsonValue value;
    reader.ParseUtf8("{\"x\": \"abc", value);
    const std::string error = U(reader.GetErrors()[0]);
    return error.find("\"abc") - (error.find(": ") + 2);
}

class WebCallWatchdogTest : public WebCallTest
{
protected:
    void TearDown() override
    {
        // Nothing may outlive the test's fixture peer and folders.
        m_service.SetReplyFault("*", ReplyFault::None);
        if (m_watchdog)
        {
            m_watchdog->Shutdown();
            EXPECT_TRUE(WaitUntil([this] { return m_watchdog->GetThreadCount() == 0; }, 20000));
        }
        WebCallTest::TearDown();
    }

    void SetIdleLimit(int seconds)
    {
        pvHashMap settings;
        settings["max_idle_time_for_web_call"] = wxString::Format("%d", seconds);
        wxString err;
        ASSERT_EQ(pvOK, gAppSettings.FromHashMap(settings, err));
    }

    void Start(const wxString& options, bool* queued = nullptr)
    {
        wxString err;
        ASSERT_EQ(pvOK, m_watchdog->StartWebCall(options, err, queued)) << U(err);
    }

    // Asks the watchdog, as the timer's tick does, every `period_ms` until no worker is left;
    // a worker must be healthy at every check it is seen at. The number of checks made.
    int CheckHealthUntilAllEnded(int period_ms)
    {
        int checks = 0;
        while (m_watchdog->GetThreadCount() > 0)
        {
            EXPECT_TRUE(m_watchdog->IsHealthyThreadRunning() || m_watchdog->GetThreadCount() == 0);
            ++checks;
            SleepMs(period_ms);
        }
        return checks;
    }

    bool AllEnded(int timeout_ms = 20000)
    {
        return WaitUntil(
            [this] { return m_watchdog->GetThreadCount() == 0 && !m_watchdog->HasQueuedWebCall(); },
            timeout_ms);
    }

    std::unique_ptr<pvWebCallWatchdog> m_watchdog = std::make_unique<pvWebCallWatchdog>();
};

TEST_F(WebCallWatchdogTest, ACycleDeliversPushesAndSignalsItsStartAndEnd)
{
    const std::string data = Serve("spot.mxf", 200000, 5);
    ASSERT_TRUE(m_service.SetDeliveries({Listed(41, "spot.mxf", "in")}));
    Start("sync");
    ASSERT_TRUE(AllEnded());

    EXPECT_EQ(data, ReadFile(TopFolder() + "/in/spot.mxf"));
    EXPECT_EQ(std::vector<std::string>({"sync_start", "rows:2", "sync_finished"}),
              m_events.Kinds());
    const auto rows = m_service.PushedRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ("401", rows.back().at("percent_complete"));
    EXPECT_EQ("41", rows.back().at("dfid"));
}

TEST_F(WebCallWatchdogTest, AFailedStepIsStoredAndOnlyAFailedDownloadCycleOrPushEndsTheCycle)
{
    struct Case
    {
        const char* name;
        std::function<void()> fault;
        bool delivered;
        size_t pushes;
        const char* stored; // in the stored last web-call error, after its time
    };
    const std::string missing_temp = OuterFolder() + "/no-such-folder";
    const std::string stored_missing = "Failure in DownloadCycle(): The temporary folder " +
                                       missing_temp + "/ is not used: it is missing; the folder " +
                                       OuterFolder() + "/no-data/PalvaneApp/ is not used either";
    const Case cases[] = {
        {"pull refused",
         [this] { m_service.SetReplyFault("pull", ReplyFault::Error, "Pull refused", 1); }, true, 1,
         "Failure in PullMasterDatabaseToLocal(): Error: Pull refused"},
        {"temporary folder and data folder missing",
         [&]
         {
             setenv("TMPDIR", missing_temp.c_str(), 1);
             setenv("LOCALAPPDATA", (OuterFolder() + "/no-data").c_str(), 1);
         },
         false, 0, stored_missing.c_str()},
        {"push refused",
         [this] { m_service.SetReplyFault("push", ReplyFault::Error, "Push refused", 1); }, true, 1,
         "Failure in PushLocalDatabaseToMaster(): Error: Push refused"},
    };
    long dfid = 70;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ++dfid;
        const std::string name = "spot" + std::to_string(dfid) + ".mxf";
        const std::string data = Serve(name, 20000, static_cast<unsigned>(dfid));
        ASSERT_TRUE(m_service.SetDeliveries({Listed(dfid, name)}));
        {
            // The row is known before the cycle, whose own pull may fail.
            pvWebCall pull("sync");
            wxString err;
            ASSERT_EQ(pvOK, pull.PullMasterDatabaseToLocal(err)) << U(err);
        }
        wxString none;
        ASSERT_EQ(pvOK, pvSetLastWebcallError(none));
        ASSERT_TRUE(m_service.ClearRequests());
        m_events.Clear();
        const std::string temp = TempFolder();
        const char* const local = getenv("LOCALAPPDATA");
        const std::optional<std::string> local_before =
            local ? std::optional<std::string>(local) : std::nullopt;
        c.fault();
        Start("sync");
        ASSERT_TRUE(AllEnded());
        setenv("TMPDIR", temp.c_str(), 1);
        if (local_before)
            setenv("LOCALAPPDATA", local_before->c_str(), 1);
        else
            unsetenv("LOCALAPPDATA");

        EXPECT_EQ(c.delivered, ReadFile(TopFolder() + "/" + name) == data);
        EXPECT_EQ(c.pushes, m_service.Pushes().size());
        const std::vector<std::string> kinds = m_events.Kinds();
        ASSERT_FALSE(kinds.empty());
        EXPECT_EQ("sync_start", kinds.front());
        EXPECT_EQ("sync_finished", kinds.back());
        wxString stored;
        ASSERT_EQ(pvOK, pvGetLastWebcallError(stored));
        EXPECT_NE(std::string::npos, U(stored).find(c.stored)) << U(stored);
    }
}

// A reply that is no JSON is quoted, cut, in the exchange's error, and so is the string the
// reader stopped in: the access code in them is masked wherever the cut falls, in the log, in
// the stored last error and in the self test's report.
TEST_F(WebCallWatchdogTest, TheAccessCodeInAnUnreadableReplyIsMaskedWhereverTheCutFalls)
{
    EnvGuard fallback(PV_ENV_SELF_TEST_FALLBACK_ADDRESS, m_service.Url());
    const size_t size = 523;
    // A string that never ends, placed so that the reader's error quotes each character at the
    // offset it has in the reply: both cuts fall at the same place of the code.
    const std::string start = "{\"x\": \"";
    const std::string lead(UnendedStringOffsetInReason() + 1 - start.size(), '.');
    for (const size_t length : {5, 20, 36})
    {
        const std::string code = CodeOfLength(length);
        pvHashMap settings;
        settings["access_id"] = W(code);
        wxString err;
        ASSERT_EQ(pvOK, gAppSettings.FromHashMap(settings, err)) << U(err);
        ASSERT_TRUE(m_service.SetAccessCode(code));
        for (size_t offset = 370; offset <= 420; ++offset)
        {
            SCOPED_TRACE("code of " + std::to_string(length) + " at " + std::to_string(offset));
            std::string body = lead + start + std::string(size - lead.size() - start.size(), '.');
            body.replace(offset, length, code);
            std::string shown = body;
            shown.replace(offset, length, U(pvMaskAccessCode(W(code))));
            const std::string cited =
                shown.substr(0, PV_OUTSIDE_TEXT_MAX) + "... (" + std::to_string(size) + " bytes)";

            LogCapture log;
            ASSERT_TRUE(m_service.SetReplyFault("pull", ReplyFault::Body, body, 1));
            Start("sync");
            ASSERT_TRUE(AllEnded());
            wxString stored;
            ASSERT_EQ(pvOK, pvGetLastWebcallError(stored));
            ASSERT_TRUE(m_service.SetReplyFault("folders", ReplyFault::Body, body, 1));
            wxString report;
            pvServiceSelfTestController().RunSelfTest(report);
            for (const std::string& text : {log.Text(), U(stored), U(report)})
            {
                EXPECT_NE(std::string::npos, text.find(cited)) << text;
                EXPECT_EQ("", LeakedRun(text, code)) << text;
            }
        }
    }
}

TEST_F(WebCallWatchdogTest, AStalledDownloadIsInterruptedAbandonedAndRetriedByTheNextCycle)
{
    SetIdleLimit(2);
    const std::string data = Serve("stall.mxf", 100000, 6);
    ASSERT_TRUE(m_service.SetDeliveries({Listed(42, "stall.mxf", "")}));
    ASSERT_TRUE(m_service.SetFileFault("stall.mxf", FileFault::Stall, 1000));
    LogCapture log;
    Start("sync");
    ASSERT_TRUE(m_service.WaitForRequests("file", 1, 10000));

    // The health check never waits for the stale worker; it only interrupts it.
    ASSERT_TRUE(WaitUntil([this] { return !m_watchdog->IsHealthyThreadRunning(); }, 15000));
    ASSERT_TRUE(AllEnded());
    EXPECT_EQ("1", Column(42, "has_error"));
    // The row says the watchdog ended the download, and after how long, not what the cut
    // transfer would blame (the writing of its data).
    const std::string said = Column(42, "error_message");
    EXPECT_EQ(0u, said.find("Download of DFID 42 ended by the watchdog: no progress for ")) << said;
    EXPECT_NE(std::string::npos, said.find(" seconds (the idle limit is 2 seconds).")) << said;
    EXPECT_EQ(std::string::npos, said.find("error 23")) << said;
    EXPECT_EQ("", Column(42, "download_end_time"));
    EXPECT_NE(std::string::npos, log.Text().find("Web call interrupted")) << log.Text();
    EXPECT_TRUE(FolderNames(TopFolder()).empty());

    ASSERT_TRUE(m_service.SetFileFault("stall.mxf", FileFault::None));
    Start("sync");
    ASSERT_TRUE(AllEnded());
    EXPECT_EQ(data, ReadFile(TopFolder() + "/stall.mxf"));
    EXPECT_EQ("401", Column(42, "percent_complete"));
    EXPECT_EQ("2", Column(42, "attempts"));
}

TEST_F(WebCallWatchdogTest, ADownloadThatKeepsMovingOutlastsTheIdleLimit)
{
    SetIdleLimit(2);
    const std::string data = Serve("slow.mxf", 450000, 7);
    ASSERT_TRUE(m_service.SetDeliveries({Listed(43, "slow.mxf", "")}));
    ASSERT_TRUE(m_service.SetFileFault("slow.mxf", FileFault::Throttle, 100000));
    Start("sync");
    const int checks = CheckHealthUntilAllEnded(200);
    EXPECT_GT(checks, 10); // the download outlasted the idle limit
    EXPECT_EQ(data, ReadFile(TopFolder() + "/slow.mxf"));
    EXPECT_EQ("1", Column(43, "attempts"));
}

TEST_F(WebCallWatchdogTest, CopiesOntoASlowShareThatKeepMovingOutlastTheIdleLimit)
{
    SambaServer samba;
    std::string why;
    SambaServer::StartResult started;
    {
        // The share lies outside the test's private temporary folder, which the share's account
        // could not enter.
        EnvGuard system_temp("TMPDIR", std::nullopt);
        started = samba.Start(why);
    }
    PVTEST_PEER_STARTED_OR_SKIP(started, "Samba", why);
    // Each copy takes over two seconds and a half, each piece of it two thirds of a second: longer
    // than the idle limit of two seconds, which a loaded machine's pauses between heartbeats
    // stay well within.
    ThrottledRelay link;
    ASSERT_TRUE(link.Start(samba.Port(), 3 << 19, why)) << why;
    EnvGuard port("PALVANE_SMB_PORT", std::to_string(link.Port()));
    const wxString top = W(samba.UncRoot()) + "\\spots";
    wxString err;
    ASSERT_EQ(0, pvEnsureSMBConnectionForPath(top, "", W(samba.User()), W(samba.Password()), err))
        << U(err);
    pvHashMap settings;
    settings["local_spot_folder"] = top;
    ASSERT_EQ(pvOK, gAppSettings.FromHashMap(settings, err)) << U(err);
    SetIdleLimit(2);
    const std::string data = Serve("wide.mxf", 4 << 20, 8);
    ASSERT_TRUE(m_service.SetDeliveries({Listed(44, "wide.mxf", "east:west")}));
    LogCapture log;
    Start("sync");
    const int checks = CheckHealthUntilAllEnded(100);
    pvDisconnectServerForPath(top, err);

    EXPECT_GT(checks, 40); // the copies outlasted the idle limit
    EXPECT_EQ(std::string::npos, log.Text().find("Web call interrupted")) << log.Text();
    EXPECT_EQ("401", Column(44, "percent_complete")) << Column(44, "error_message");
    for (const char* folder : {"/spots/east/", "/spots/west/"})
        EXPECT_TRUE(ReadFile(samba.SharePath() + folder + "wide.mxf") == data) << folder;
    EXPECT_EQ(1u, m_service.Requests("file").size());
}

TEST_F(WebCallWatchdogTest, AStopDuringADownloadIsNoFailureOfTheFile)
{
    const std::string data = Serve("stopped.mxf", 100000, 9);
    ASSERT_TRUE(m_service.SetDeliveries({Listed(45, "stopped.mxf", "")}));
    ASSERT_TRUE(m_service.SetFileFault("stopped.mxf", FileFault::Stall, 1000));
    LogCapture log;
    Start("sync");
    ASSERT_TRUE(m_service.WaitForRequests("file", 1, 10000));

    m_watchdog->Shutdown();
    ASSERT_EQ(0u, m_watchdog->GetThreadCount());
    EXPECT_EQ("0", Column(45, "has_error"));
    EXPECT_EQ("", Column(45, "error_message"));
    EXPECT_EQ("", Column(45, "download_end_time"));
    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("Download of DFID 45 stopped: the service is stopping."))
        << text;
    EXPECT_EQ(std::string::npos, text.find("Download of DFID 45 failed")) << text;
    EXPECT_TRUE(m_service.Requests("push").empty());

    // The next run takes the row up as any unfinished row.
    ASSERT_TRUE(m_service.SetFileFault("stopped.mxf", FileFault::None));
    m_watchdog = std::make_unique<pvWebCallWatchdog>();
    Start("sync");
    ASSERT_TRUE(AllEnded());
    EXPECT_EQ(data, ReadFile(TopFolder() + "/stopped.mxf"));
    const auto rows = m_service.PushedRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ("401", rows.back().at("percent_complete"));
    EXPECT_EQ("0", rows.back().at("has_error"));
    EXPECT_EQ("", rows.back().at("error_message"));
}

TEST_F(WebCallWatchdogTest, RequestsDuringACycleAreMergedIntoOneNextCycle)
{
    ASSERT_TRUE(m_service.SetDeliveries({}));
    ASSERT_TRUE(m_service.SetReplyFault("pull", ReplyFault::Hang, "", 1));
    Start("sync");
    ASSERT_TRUE(m_service.WaitForRequests("pull", 1, 10000));

    bool queued = false;
    Start("sync", &queued);
    EXPECT_TRUE(queued);
    Start("rebuild_database", &queued);
    EXPECT_TRUE(queued);
    EXPECT_EQ(1u, m_watchdog->GetThreadCount());
    EXPECT_TRUE(m_watchdog->IsHealthyThreadRunning());

    ASSERT_TRUE(m_service.SetReplyFault("pull", ReplyFault::None));
    ASSERT_TRUE(AllEnded());
    const auto pulls = m_service.Requests("pull");
    ASSERT_EQ(2u, pulls.size());
    EXPECT_EQ("true", pulls[1].Item("request").Item("rebuild_local_database").AsString());
    EXPECT_EQ(std::vector<std::string>(
                  {"sync_start", "sync_finished", "sync_start", "replace", "sync_finished"}),
              m_events.Kinds());
}

TEST_F(WebCallWatchdogTest, ShutdownWaitsABoundedTimeAndLeavesAStuckWorkerToTheProcessEnd)
{
    // A pending command that does not return until released: a worker stuck where no flag
    // reaches it (a web call's transfers end when its flag is raised).
    struct Gate
    {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    struct StuckExecutor : pvCommandExecutor
    {
        explicit StuckExecutor(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
        int ExecuteCommand(const wxString&, pvHashMap& reply) override
        {
            std::unique_lock<std::mutex> hold(gate->lock);
            gate->entered = true;
            gate->changed.notify_all();
            gate->changed.wait(hold, [this] { return gate->open; });
            reply["retval"] = "0";
            return pvOK;
        }
        std::shared_ptr<Gate> gate;
    };
    pvSetPendingCommandExecutorFactory([gate] { return std::make_unique<StuckExecutor>(gate); });
    const auto release = [gate]
    {
        std::lock_guard<std::mutex> hold(gate->lock);
        gate->open = true;
        gate->changed.notify_all();
    };
    ASSERT_TRUE(m_service.QueueCommand("status", "1"));
    m_watchdog->SetWaitMilliseconds(200, 300);
    Start("sync");
    ASSERT_TRUE(WaitUntil(
        [gate]
        {
            std::lock_guard<std::mutex> hold(gate->lock);
            return gate->entered;
        },
        10000));

    LogCapture log;
    m_watchdog->Shutdown();
    EXPECT_EQ(1u, m_watchdog->GetThreadCount());
    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("During Shutdown: Could not delete WebCall")) << text;
    EXPECT_NE(std::string::npos,
              text.find("Timeout occurred without receiving semaphore during shutdown."))
        << text;
    EXPECT_NE(std::string::npos, text.find("left to the end of the process")) << text;
    wxString err;
    EXPECT_EQ(pvERROR, m_watchdog->StartWebCall("sync", err));

    // The worker outlives its watchdog and still ends cleanly, without a further cycle.
    m_watchdog.reset();
    release();
    ASSERT_TRUE(WaitUntil([this] { return m_events.Kinds().size() == 2; }, 20000));
    EXPECT_EQ(std::vector<std::string>({"sync_start", "sync_finished"}), m_events.Kinds());
    EXPECT_TRUE(m_service.Requests("push").empty());
}

} // namespace
