#include "windows_service/WindowsService.h"

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/NotifySocket.h"
#include "support/TestSupport.h"

namespace
{
// The service runs with systemd's variables cleared, whatever runs the tests.
struct CleanServiceEnvironment
{
    pvtest::EnvGuard notify{"NOTIFY_SOCKET", std::nullopt};
    pvtest::EnvGuard invocation{"INVOCATION_ID", std::nullopt};
    pvtest::EnvGuard managed{"PALVANE_SERVICE_MANAGED", std::nullopt};
};
} // namespace

// Under systemd: the start control reaches the application, the states are reported in
// order, and SIGTERM or SIGINT is the stop control that ends the program cleanly.
TEST(WindowsService, StopSignalBecomesTheStopControl)
{
    for (const int signalNumber : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signalNumber == SIGTERM ? "SIGTERM" : "SIGINT");
        CleanServiceEnvironment clean;
        pvtest::TempDir dir;
        pvtest::NotifySocket notify(dir.File("notify"));
        ASSERT_TRUE(notify.IsOpen());
        pvtest::ChildProcess::Options options;
        options.environment = {"NOTIFY_SOCKET=" + notify.Name(),
                               "PALVANE_EVENT_LOG_FILE=" + dir.File("events.txt")};
        pvtest::ChildProcess host({pvtest::TestProgramPath("service_host")}, options);
        ASSERT_TRUE(host.Started());

        std::string line;
        ASSERT_TRUE(host.ReadLine(line, 10000));
        EXPECT_EQ(line, "start");
        const std::vector<std::string> started =
            notify.ReceiveUntil("READY=1\nSTATUS=Running", 10000);
        EXPECT_EQ(started,
                  (std::vector<std::string>{"STATUS=Start pending", "READY=1\nSTATUS=Running"}));

        ASSERT_EQ(kill(host.Pid(), signalNumber), 0);
        ASSERT_TRUE(host.ReadLine(line, 10000));
        EXPECT_EQ(line, "stop");
        ASSERT_TRUE(host.ReadLine(line, 10000));
        EXPECT_EQ(line, "ended");
        const int status = host.Wait(10000);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);

        EXPECT_EQ(notify.ReceiveUntil("STATUS=Stopped", 5000),
                  (std::vector<std::string>{"STOPPING=1\nSTATUS=Stop pending", "STATUS=Stopped"}));
        EXPECT_EQ(pvtest::ReadFile(dir.File("events.txt")),
                  "information\tPalvaneDownloadService\tStarted\n"
                  "information\tPalvaneDownloadService\tStopped\n");
    }
}

// Started by hand: the dispatcher says why it cannot run, and the program ends by itself
// through its stop event without a start.
TEST(WindowsService, StartedByHandEndsWithoutAStart)
{
    CleanServiceEnvironment clean;
    pvtest::TempDir dir;
    pvtest::ChildProcess::Options options;
    options.environment = {"PALVANE_EVENT_LOG_FILE=" + dir.File("events.txt")};
    pvtest::ChildProcess host({pvtest::TestProgramPath("service_host")}, options);
    ASSERT_TRUE(host.Started());
    const std::string output = host.ReadAll(10000);
    EXPECT_EQ(output.rfind("Service failed to run: ", 0), 0u) << output;
    EXPECT_NE(output.find("\nstop\nended\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("\nstart\n"), std::string::npos) << output;
    const int status = host.Wait(10000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(access(dir.File("events.txt").c_str(), F_OK), -1);
}
