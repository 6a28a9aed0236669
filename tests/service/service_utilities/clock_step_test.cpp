// The look-back's hold after a forward step of the wall clock, fed the two clocks as a pull
// reads them.
#include <gtest/gtest.h>

#include "service_utilities/clock_step.h"

namespace
{

using Change = pvLookBackHold::Change;

// A pull a period apart each, the wall clock stepped a year forward, kept there for two pulls,
// then put right: held from the step until the clocks agree, the beginning and the end each
// told once. A step back holds nothing.
TEST(LookBackHold, AForwardStepHoldsTheDeletionsUntilTheClocksAgreeAgain)
{
    constexpr int64_t period = 1000;
    constexpr int64_t year = 365LL * 24 * 3600 * 1000;
    const int64_t wall0 = 1790000000000LL;
    struct Pull
    {
        int64_t step; // the wall clock's offset at this pull
        bool held;
        Change change;
    };
    const Pull pulls[] = {
        {0, false, Change::none},           // the first pull marks the clocks
        {0, false, Change::none},           //
        {period / 2, false, Change::none},  // within a period: drift, no step
        {year, true, Change::began},        // stepped forward
        {year, true, Change::none},         // still ahead of the pull the clocks agreed at
        {year, true, Change::none},         //
        {period / 2, false, Change::ended}, // put right
        {-3600000, false, Change::none},    // set back an hour: judges rows younger, no hold
        {-3600000 + year, true, Change::began},
    };
    pvLookBackHold hold;
    int64_t mono = 5000;
    for (size_t i = 0; i < sizeof(pulls) / sizeof(pulls[0]); ++i)
    {
        SCOPED_TRACE(i);
        mono += period;
        const int64_t wall = wall0 + (mono - 5000) + pulls[i].step;
        Change change = Change::ended;
        int64_t ahead = 0;
        EXPECT_EQ(pulls[i].held, hold.Held(wall, mono, period, change, ahead));
        EXPECT_EQ(pulls[i].change, change);
        if (pulls[i].held) {
            EXPECT_GE(ahead, year - period);
        }
    }
}

} // namespace
