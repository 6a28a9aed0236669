// The service under a wall clock that is stepped while it runs or between two runs (NTP
// correcting a fast clock after boot, a virtual machine restored from a snapshot, an admin
// setting the time): its web calls keep their period, and every delivery is pushed. The real
// `service` process against the delivery web service fixture, its clock shifted for it alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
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

// A first run with the clock a year ahead: the listed spot is dropped by the look-back at once,
// which is said once. A later run at the right time delivers the new spot and pushes it,
// although the last push's stamp lies a year ahead.
TEST_F(ServiceClockTest, AfterARunAYearAheadTheNewSpotIsPushed)
{
    ShiftedClock clock("+365d");
    std::vector<FixtureDelivery> listed;
    List(listed, 711, "listed a year early.mxf");
    ServiceProcess service;
    StartShifted(service, clock, 500);
    ASSERT_TRUE(m_web.WaitForRequests("pull", 6, 30000)) << service.Log();
    ASSERT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    const std::string dropped = "The look-back of 60 days dropped 1 spot(s) the web service has "
                                "just listed";
    EXPECT_EQ(Occurrences(service.EventLog(), dropped), 1u) << service.EventLog();
    EXPECT_EQ(State(service, 711), "");

    clock.Set("+0");
    listed.clear();
    List(listed, 712, "listed at the right time.mxf");
    StartShifted(service, clock, 500);
    EXPECT_TRUE(WaitUntil([&] { return State(service, 712) == "401"; }, 30000)) << service.Log();
    EXPECT_TRUE(WaitUntil([&] { return PushedDelivered(712); }, 30000)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    EXPECT_EQ(Occurrences(service.EventLog(), "is ahead of this machine's clock"), 1u)
        << service.EventLog();
}

} // namespace
