// The service under a wall clock that is stepped while it runs or between two runs (NTP
// correcting a fast clock after boot, a virtual machine restored from a snapshot, an admin
// setting the time) or that disagrees with the web service's: its web calls keep their period,
// every delivery is pushed, a request to download a spot again is answered once, the look-back
// deletes nothing the clock alone makes old, and the watchdog ends no download that moves. The
// real `service` process against the delivery web service fixture, its clock shifted for it
// alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <wx/datetime.h>

#include "ServiceTestSupport.h"
#include "database/sqlite3_wrapper.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"
#include "support/PeerSupport.h"

namespace
{
using namespace pvtest;

class ServiceClockTest : public ServiceWithWebServiceTest
{
protected:
    void SetUp() override
    {
        ServiceWithWebServiceTest::SetUp();
        ASSERT_FALSE(ShiftedClock::Library().empty())
            << "libfaketime is not installed (scripts/install-deps --tests)";
    }

    // The arrival times of the pulls (seconds of the fixture's monotonic clock) from the
    // `first`-th on.
    std::vector<double> PullTimes(size_t first = 0) const
    {
        std::vector<double> times;
        const std::vector<pvJsonValue> pulls = m_web.Requests("pull");
        for (size_t i = first; i < pulls.size(); ++i)
        {
            double at = 0;
            if (pulls[i].Item("time").AsDouble(at))
                times.push_back(at);
        }
        return times;
    }

    // Starts `service` with its clock shifted by `clock` and a web call every `periodMs`.
    void StartShifted(ServiceProcess& service, const ShiftedClock& clock, int periodMs)
    {
        std::vector<std::string> environment = clock.Environment();
        environment.push_back("PALVANE_WEBCALL_PERIOD_MS=" + std::to_string(periodMs));
        std::string err;
        ASSERT_TRUE(service.Start(Settings(environment), err)) << err;
    }

    // True when `dfid` was pushed at the final destination.
    bool PushedDelivered(long dfid) const
    {
        for (const auto& row : m_web.PushedRows())
            if (row.at("dfid") == std::to_string(dfid) && row.at("percent_complete") == "401")
                return true;
        return false;
    }

    // Waits for `count` more pulls than the web service has had.
    bool WaitForPulls(size_t count)
    {
        return m_web.WaitForRequests("pull", m_web.Requests("pull").size() + count, 30000);
    }

    // Lists the spot `name` as `dfid` besides those listed already.
    void List(std::vector<FixtureDelivery>& listed, long dfid, const std::string& name)
    {
        m_web.AddFile(name, FileContent(200000, static_cast<unsigned>(dfid)));
        listed.push_back(Listed(dfid, name));
        ASSERT_TRUE(m_web.SetDeliveries(listed));
    }
};

std::string State(const ServiceProcess& service, long dfid)
{
    const auto rows =
        service.Query("SELECT percent_complete FROM delivery WHERE dfid = " + std::to_string(dfid));
    return rows.empty() ? std::string() : rows[0];
}

// Stepped back an hour, then forward a day: a web call comes every period throughout (none held
// back by the hour, none bunched after the day), and a spot listed after each step is delivered
// and pushed, its row changed at a time earlier than the last push's.
TEST_F(ServiceClockTest, AClockSteppedBackAndForwardKeepsThePeriodAndEverySpotIsPushed)
{
    constexpr double period = 1.0;
    ShiftedClock clock;
    std::vector<FixtureDelivery> listed;
    List(listed, 701, "before the steps.mxf");
    ServiceProcess service;
    StartShifted(service, clock, 1000);
    ASSERT_TRUE(WaitUntil([&] { return PushedDelivered(701); }, 60000)) << service.Log();

    const struct
    {
        const char* offset;
        long dfid;
        const char* name;
    } steps[] = {{"-1h", 702, "after the step back.mxf"},
                 {"+1d", 703, "after the step forward.mxf"}};
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.offset);
        const size_t first = m_web.Requests("pull").size();
        clock.Set(step.offset);
        // Calls keep coming, a period apart (plus what each call takes), none bunched.
        ASSERT_TRUE(m_web.WaitForRequests("pull", first + 8, 30000)) << service.Log();
        const std::vector<double> times = PullTimes(first);
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_LT(times[i] - times[i - 1], 3 * period) << "pull " << i;
        ASSERT_GE(times.size(), 8u);
        EXPECT_GT(times.back() - times.front(),
                  0.7 * period * static_cast<double>(times.size() - 1));
        List(listed, step.dfid, step.name);
        EXPECT_TRUE(WaitUntil([&] { return State(service, step.dfid) == "401"; }, 30000))
            << service.Log();
        EXPECT_TRUE(WaitUntil([&] { return PushedDelivered(step.dfid); }, 30000)) << service.Log();
        EXPECT_EQ(ReadFile(service.Spot() + "/" + step.name),
                  FileContent(200000, static_cast<unsigned>(step.dfid)));
    }
    EXPECT_TRUE(service.Running());
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    // The step back was found by the push stamp, and said once.
    EXPECT_EQ(Occurrences(service.EventLog(), "is ahead of this machine's clock"), 1u)
        << service.EventLog();
    EXPECT_EQ(Occurrences(service.Log(), "is ahead of this machine's clock"), 1u);
}

// A first run with the clock a year ahead: the listed spot is kept, although the look-back
// would judge it a year old, and delivered once. A later run at the right time delivers the new
// spot and pushes it, although the last push's stamp lies a year ahead, and downloads the first
// one no more.
TEST_F(ServiceClockTest, AfterARunAYearAheadTheNewSpotIsPushed)
{
    ShiftedClock clock("+365d");
    std::vector<FixtureDelivery> listed;
    List(listed, 711, "listed a year early.mxf");
    ServiceProcess service;
    StartShifted(service, clock, 500);
    ASSERT_TRUE(WaitUntil([&] { return State(service, 711) == "401"; }, 30000)) << service.Log();
    ASSERT_TRUE(ExitedCleanly(service.Stop())) << service.Output();

    clock.Set("+0");
    List(listed, 712, "listed at the right time.mxf");
    StartShifted(service, clock, 500);
    EXPECT_TRUE(WaitUntil([&] { return State(service, 712) == "401"; }, 30000)) << service.Log();
    EXPECT_TRUE(WaitUntil([&] { return PushedDelivered(712); }, 30000)) << service.Log();
    ASSERT_TRUE(WaitForPulls(4)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    EXPECT_EQ(State(service, 711), "401");
    EXPECT_EQ(m_web.Requests("file").size(), 2u);
    EXPECT_EQ(Occurrences(service.EventLog(), "is ahead of this machine's clock"), 1u)
        << service.EventLog();
}

// The web service's time now, in the form it writes its times.
std::string WebServiceNow()
{
    return U(pvGetDatabaseTimeNow());
}

// A request of the web service to download a delivered spot again is answered by one download,
// whatever this machine's clock says: an hour behind the web service's (not one download a
// cycle while it stays behind), an hour ahead of it (a request made within that hour of the
// delivery is not taken as answered), or put right after the spot was delivered ten years ahead
// (not never). The end time found ahead of the clock is said once.
TEST_F(ServiceClockTest, ARedownloadRequestIsAnsweredOnceWhateverTheClockSays)
{
    const struct
    {
        const char* delivered; // the clock's offset while the spot is delivered
        const char* asked;     // and when the web service asks for it again
        long dfid;
        size_t told;
    } cases[] = {{"-1h", "-1h", 721, 0}, {"+1h", "+1h", 726, 0}, {"+3650d", "+0", 731, 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.delivered);
        ASSERT_TRUE(m_web.ClearRequests());
        ShiftedClock clock(c.delivered);
        std::vector<FixtureDelivery> listed;
        List(listed, c.dfid, "asked again " + std::to_string(c.dfid) + ".mxf");
        ServiceProcess service;
        StartShifted(service, clock, 500);
        ASSERT_TRUE(WaitUntil([&] { return State(service, c.dfid) == "401"; }, 30000))
            << service.Log();
        clock.Set(c.asked);
        ASSERT_TRUE(WaitForPulls(6)) << service.Log();
        ASSERT_EQ(m_web.Requests("file").size(), 1u);

        listed.back().members = {{"server_download_start", "\"" + WebServiceNow() + "\""}};
        ASSERT_TRUE(m_web.SetDeliveries(listed));
        EXPECT_TRUE(m_web.WaitForRequests("file", 2, 30000)) << service.Log();
        EXPECT_TRUE(WaitUntil([&] { return State(service, c.dfid) == "401"; }, 30000))
            << service.Log();
        ASSERT_TRUE(WaitForPulls(8)) << service.Log();
        EXPECT_EQ(m_web.Requests("file").size(), 2u);
        EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
        EXPECT_EQ(Occurrences(service.EventLog(), "ended their download at a time ahead"), c.told)
            << service.EventLog();
    }
}

// The clock a year ahead for a few cycles, then put right: no row is deleted, neither those
// the web service lists nor one it has stopped listing within its look-back, and no spot is
// downloaded again. The hold of the look-back is said once.
TEST_F(ServiceClockTest, AClockAYearAheadForAWhileDeletesNoRowAndDownloadsNothingAgain)
{
    ShiftedClock clock;
    std::vector<FixtureDelivery> listed;
    for (long dfid : {741, 742, 743})
        List(listed, dfid, "kept " + std::to_string(dfid) + ".mxf");
    ServiceProcess service;
    StartShifted(service, clock, 500);
    ASSERT_TRUE(WaitUntilPlaced(service, 3, 60000)) << service.Log();
    listed.pop_back();
    ASSERT_TRUE(m_web.SetDeliveries(listed));
    ASSERT_TRUE(WaitForPulls(3)) << service.Log();

    for (const char* offset : {"+365d", "+0"})
    {
        SCOPED_TRACE(offset);
        clock.Set(offset);
        ASSERT_TRUE(WaitForPulls(6)) << service.Log();
        EXPECT_EQ(service.Query("SELECT dfid FROM delivery ORDER BY dfid"),
                  std::vector<std::string>({"741", "742", "743"}));
    }
    EXPECT_EQ(m_web.Requests("file").size(), 3u);
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    EXPECT_EQ(Occurrences(service.EventLog(), "was stepped forward by"), 1u) << service.EventLog();
}

// A download that the web service sends slowly, the clock stepped back an hour and then
// forward an hour while it runs: the watchdog's idle count does not move with the steps, so it
// does not end the download.
TEST_F(ServiceClockTest, ADownloadRunningWhileTheClockStepsIsNotEndedByTheWatchdog)
{
    ShiftedClock clock;
    const std::string data = FileContent(700000, 751);
    m_web.AddFile("stepped through.mxf", data);
    ASSERT_TRUE(m_web.SetDeliveries({Listed(751, "stepped through.mxf")}));
    ASSERT_TRUE(m_web.SetFileFault("stepped through.mxf", FileFault::Throttle, 100000));
    std::vector<std::string> environment = clock.Environment();
    environment.push_back("PALVANE_WEBCALL_PERIOD_MS=500");
    environment.push_back("PALVANE_MAX_IDLE_TIME_FOR_WEB_CALL=3");
    ServiceProcess service;
    std::string err;
    ASSERT_TRUE(service.Start(Settings(environment), err)) << err;
    auto percent = [&]
    {
        const std::string state = State(service, 751);
        return state.empty() ? -1 : std::stoi(state);
    };
    const struct
    {
        const char* offset;
        int after;
    } steps[] = {{"-1h", 5}, {"+1h", 40}};
    for (const auto& step : steps)
    {
        ASSERT_TRUE(WaitUntil([&] { return percent() >= step.after; }, 30000)) << service.Log();
        ASSERT_LT(percent(), 100) << "the download ended before the step";
        clock.Set(step.offset);
    }
    EXPECT_TRUE(WaitUntil([&] { return State(service, 751) == "401"; }, 60000)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    EXPECT_EQ(service.Log().find("Web call interrupted"), std::string::npos) << service.Log();
    EXPECT_EQ(m_web.Requests("file").size(), 1u);
    EXPECT_EQ(ReadFile(service.Spot() + "/stepped through.mxf"), data);
}

// The service stopped (SIGSTOP) for longer than the idle limit while it downloads, then let go
// on: the time it could not run is not idle time, and the download goes on to its end.
TEST_F(ServiceClockTest, AServiceStoppedPastTheIdleLimitGoesOnWithItsDownload)
{
    const std::string data = FileContent(800000, 761);
    m_web.AddFile("frozen through.mxf", data);
    ASSERT_TRUE(m_web.SetDeliveries({Listed(761, "frozen through.mxf")}));
    ASSERT_TRUE(m_web.SetFileFault("frozen through.mxf", FileFault::Throttle, 100000));
    ServiceProcess service;
    std::string err;
    ASSERT_TRUE(service.Start(
        Settings({"PALVANE_WEBCALL_PERIOD_MS=500", "PALVANE_MAX_IDLE_TIME_FOR_WEB_CALL=3"}), err))
        << err;
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            const std::string state = State(service, 761);
            return !state.empty() && std::stoi(state) >= 5;
        },
        30000))
        << service.Log();
    ASSERT_TRUE(service.Pause());
    // The freeze itself: three times the idle limit.
    std::this_thread::sleep_for(std::chrono::seconds(9));
    ASSERT_TRUE(service.Resume());
    EXPECT_TRUE(WaitUntil([&] { return State(service, 761) == "401"; }, 60000)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    EXPECT_EQ(service.Log().find("Web call interrupted"), std::string::npos) << service.Log();
    EXPECT_NE(service.Log().find("could not run for"), std::string::npos) << service.Log();
    EXPECT_EQ(m_web.Requests("file").size(), 1u);
    EXPECT_EQ(ReadFile(service.Spot() + "/frozen through.mxf"), data);
}

// A spot whose download failed waits a few periods before it is tried again; the clock set back
// an hour meanwhile does not stretch the wait by that hour.
TEST_F(ServiceClockTest, AFailedSpotIsTriedAgainAfterItsWaitAcrossAClockSetBack)
{
    ShiftedClock clock;
    const std::string data = FileContent(100000, 771);
    m_web.AddFile("tried again.mxf", data);
    FixtureDelivery spot = Listed(771, "tried again.mxf");
    // One listing throughout: a listing that changes is tried at once.
    spot.members = {{"file_upload_time", "\"" + WebServiceNow() + "\""}};
    ASSERT_TRUE(m_web.SetDeliveries({spot}));
    ASSERT_TRUE(m_web.SetFileFault("tried again.mxf", FileFault::Missing));
    ServiceProcess service;
    StartShifted(service, clock, 500);
    ASSERT_TRUE(m_web.WaitForRequests("file", 2, 30000)) << service.Log();
    clock.Set("-1h");
    // Tried again after one and after two periods more, the latter under the clock set back.
    ASSERT_TRUE(m_web.WaitForRequests("file", 4, 30000)) << service.Log();
    ASSERT_TRUE(m_web.SetFileFault("tried again.mxf", FileFault::None));
    EXPECT_TRUE(WaitUntil([&] { return State(service, 771) == "401"; }, 30000)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    EXPECT_EQ(ReadFile(service.Spot() + "/tried again.mxf"), data);
}

// The log rotated while the clock ran ten years ahead, then the clock put right: the active
// log's start, dated ahead, counts as now (said once), and the log rotates again a week on.
TEST_F(ServiceClockTest, ALogRotatedTenYearsAheadRotatesAgainAWeekAfterTheClockIsPutRight)
{
    ShiftedClock clock("+3650d");
    ServiceProcess service;
    StartShifted(service, clock, 1000);
    const std::string folder = service.LogFile().substr(0, service.LogFile().rfind('/'));
    // The years of the rotated logs' names.
    auto rotatedYears = [&]
    {
        std::vector<int> years;
        if (access(folder.c_str(), F_OK) != 0)
            return years;
        for (const std::string& name : FolderNames(folder))
            if (name.size() == 22 && name.rfind("PalvaneLog", 0) == 0 &&
                name.compare(18, 4, ".log") == 0)
                years.push_back(std::stoi(name.substr(10, 4)));
        return years;
    };
    const int thisYear = wxDateTime::Now().GetYear();
    auto rotatedIn = [&](bool ahead)
    {
        const std::vector<int> years = rotatedYears();
        return std::any_of(years.begin(), years.end(),
                           [&](int year)
                           { return ahead ? year > thisYear + 5 : year < thisYear + 2; });
    };
    // Ten years after the file was made, by the clock ahead: rotated at once, dated ahead.
    ASSERT_TRUE(WaitUntil([&] { return rotatedIn(true); }, 30000)) << service.Log();
    ASSERT_FALSE(rotatedIn(false));
    clock.Set("+0");
    ASSERT_TRUE(service.WaitForLog("lies ahead of this machine's clock", 30000)) << service.Log();
    clock.Set("+8d");
    EXPECT_TRUE(WaitUntil([&] { return rotatedIn(false); }, 30000)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    std::string all;
    for (const std::string& name : FolderNames(folder))
        if (name.rfind("PalvaneLog", 0) == 0)
            all += ReadFile(folder + "/" + name);
    EXPECT_EQ(Occurrences(all, "lies ahead of this machine's clock"), 1u) << all;
}

} // namespace
