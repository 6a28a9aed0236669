/*
 * Tests how the service layer detects a start under systemd and how it talks to the service
 * manager. It covers the environment variables that mark a managed run, and notification datagrams
 * sent to NOTIFY_SOCKET at a filesystem path or an abstract name. It also checks the errors for a
 * missing or bad socket, and that the dispatcher calls refuse to work when the process is not
 * managed.
 */
#include "platform/ServiceDispatcher.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/Common.h"
#include "support/NotifySocket.h"
#include "support/TestSupport.h"

TEST(ServiceDispatcher, ManagedWhenSystemdOrTheTestSwitchSaysSo)
{
    struct Case
    {
        // Each optional is one environment variable, and nullopt unsets it.
        std::optional<std::string> notify, invocation, managed;
        bool expected;
    };
    // A non-empty NOTIFY_SOCKET or INVOCATION_ID, or the test switch set to 1, marks a managed
    // run. The last case shows that empty values and a switch of yes count as not managed.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, false},
        {std::string("/run/systemd/notify"), std::nullopt, std::nullopt, true},
        {std::nullopt, std::string("0123abcd"), std::nullopt, true},
        {std::nullopt, std::nullopt, std::string("1"), true},
        {std::nullopt, std::nullopt, std::string("0"), false},
        {std::string(""), std::string(""), std::string("yes"), false},
    };
    for (const Case& c : cases)
    {
        pvtest::EnvGuard notify("NOTIFY_SOCKET", c.notify);
        pvtest::EnvGuard invocation("INVOCATION_ID", c.invocation);
        pvtest::EnvGuard managed(PV_SERVICE_MANAGED_VARIABLE, c.managed);
        EXPECT_EQ(pvSysIsServiceManaged(), c.expected)
            << c.notify.value_or("-") << " " << c.invocation.value_or("-") << " "
            << c.managed.value_or("-");
    }
}

// The datagrams systemd reads, to a socket at a path and to an abstract one.
TEST(ServiceDispatcher, NotificationsArriveOnTheNotifySocket)
{
    pvtest::TempDir dir;
    // A name starting with @ is a socket in the abstract namespace. The pid keeps concurrent test
    // runs from using the same name.
    const std::vector<std::string> names = {dir.File("notify"),
                                            "@palvane-test-notify-" + std::to_string(getpid())};
    for (const std::string& name : names)
    {
        pvtest::NotifySocket socket(name);
        ASSERT_TRUE(socket.IsOpen()) << name;
        pvtest::EnvGuard notify("NOTIFY_SOCKET", name);
        wxString err;
        ASSERT_EQ(pvSysNotifyServiceManager("READY=1\nSTATUS=Running", err), pvOK) << err;
        std::string datagram;
        ASSERT_TRUE(socket.Receive(datagram, 5000)) << name;
        EXPECT_EQ(datagram, "READY=1\nSTATUS=Running");
    }
}

TEST(ServiceDispatcher, NotificationWithoutOrWithABadSocket)
{
    wxString err;
    {
        pvtest::EnvGuard notify("NOTIFY_SOCKET", std::nullopt);
        // With no NOTIFY_SOCKET there is no one to tell, and that is not an error.
        EXPECT_EQ(pvSysNotifyServiceManager("READY=1", err), pvOK);
    }
    {
        pvtest::EnvGuard notify("NOTIFY_SOCKET", std::string("relative/name"));
        // A socket name that is neither absolute nor abstract is refused.
        EXPECT_EQ(pvSysNotifyServiceManager("READY=1", err), pvERROR);
    }
    pvtest::TempDir dir;
    pvtest::EnvGuard notify("NOTIFY_SOCKET", dir.File("nobody-listens"));
    EXPECT_EQ(pvSysNotifyServiceManager("READY=1", err), pvERROR);
    // The (2) is ENOENT, because no socket exists at that path.
    EXPECT_TRUE(err.StartsWith("could not notify systemd: (2) ")) << err;
}

TEST(ServiceDispatcher, RefusedWhenNotManaged)
{
    pvtest::EnvGuard notify("NOTIFY_SOCKET", std::nullopt);
    pvtest::EnvGuard invocation("INVOCATION_ID", std::nullopt);
    pvtest::EnvGuard managed(PV_SERVICE_MANAGED_VARIABLE, std::nullopt);
    bool called = false;
    wxString err;
    // When not managed, the dispatcher returns false with a reason and never calls the service's
    // main function. The control-handler registration returns null.
    EXPECT_FALSE(pvSysStartServiceCtrlDispatcher(
        "PalvaneDownloadService", [&](unsigned long, wchar_t**) { called = true; }, err));
    EXPECT_FALSE(called);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(pvSysRegisterServiceCtrlHandler(
                  "PalvaneDownloadService", [](unsigned long) {}, err),
              nullptr);
}
