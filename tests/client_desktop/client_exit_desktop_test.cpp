// Closing the shipped client while a request waits on a service that has stopped (not gone):
// Admin > Exit and the window manager's close of the window each end the program within 2 s,
// the window gone at once, though no answer can come.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ClientGuiSupport.h"
#include "ClientProgram.h"
#include "DesktopSession.h"

namespace
{
using namespace pvtest;

struct Closing
{
    const char* name;
    // The keys that close the program, sent to its main window.
    std::vector<std::string> keys;
};

std::ostream& operator<<(std::ostream& out, const Closing& closing)
{
    return out << closing.name;
}

const Closing kClosings[] = {
    // The Admin menu opened from the keyboard, with no item chosen: Up chooses its last item,
    // Exit.
    {"admin_exit", {"F10", "Up", "Return"}},
    // The window manager's close of the window, as its close button asks for it.
    {"close_button", {"alt+F4"}},
};

class ClientExitTest : public DesktopTest, public ::testing::WithParamInterface<Closing>
{
};

TEST_P(ClientExitTest, ClosingWithARequestWaitingOnAStoppedServiceEndsWithinTwoSeconds)
{
    const Closing& closing = GetParam();
    ClientProgram client;
    const std::string window = client.MainWindow();
    ASSERT_FALSE(window.empty()) << client.Output();
    ASSERT_TRUE(client.WaitUntilListed()) << client.Output();

    ServiceProcess& service = ClientGuiEnvironment::Service();
    HungService hung(service);
    // Admin > Sync Now (the menu opens with no item chosen): its request waits for the
    // stopped service.
    ASSERT_TRUE(DesktopSession::Activate(window));
    ASSERT_TRUE(DesktopSession::Keys({"F10", "Down", "Return"}));
    Pump(1000);
    ASSERT_TRUE(client.Running());

    ASSERT_TRUE(DesktopSession::Activate(window));
    ASSERT_TRUE(DesktopSession::Keys(closing.keys));
    const auto asked = std::chrono::steady_clock::now();
    const bool ended = PumpUntil([&] { return !client.Running(); }, 10000);
    const long tookMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - asked)
                                              .count());
    ASSERT_TRUE(ended) << client.Output();
    EXPECT_LT(tookMs, 2000) << client.Output();
    EXPECT_FALSE(hung.ResumedAtTheLatest());
}

INSTANTIATE_TEST_SUITE_P(Closings, ClientExitTest, ::testing::ValuesIn(kClosings),
                         [](const ::testing::TestParamInfo<Closing>& info)
                         { return std::string(info.param.name); });

} // namespace
