// The measure of a window's answers that the freeze tests rely on: a window whose GUI thread
// handles events answers within a fraction of a second, and one whose GUI thread is held is
// seen silent for as long as it is held.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "ClientGuiSupport.h"
#include "DesktopSession.h"
#include "WindowAnswer.h"

namespace
{
using namespace pvtest;

class WindowAnswerTest : public DesktopTest
{
};

TEST_F(WindowAnswerTest, SilenceLastsWhileTheGuiThreadIsHeld)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    WindowAnswer answer(DesktopSession::FindWindow("Palvane Downloader Client", getpid()));
    ASSERT_TRUE(answer.Measuring(&err)) << err;

    // A window that handles events answers within a fraction of a second; on a loaded machine
    // a turn of its loop may take some hundreds of milliseconds, still far from a held thread.
    Pump(1000);
    EXPECT_GE(answer.Answers(), 5);
    EXPECT_LT(answer.LongestSilenceMs(), 1000);

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Pump(500);
    EXPECT_GE(answer.LongestSilenceMs(), 1300);
    EXPECT_LT(answer.LongestSilenceMs(), 2500);

    answer.Restart();
    Pump(1000);
    EXPECT_GE(answer.Answers(), 5);
    EXPECT_LT(answer.LongestSilenceMs(), 1000);
}

TEST(WindowAnswerIdTest, NoWindowIsNoMeasure)
{
    std::string why;
    EXPECT_FALSE(WindowAnswer("").Measuring(&why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(WindowAnswer("0x").Measuring(&why));
}

} // namespace
