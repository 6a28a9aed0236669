// What the tests of the real `service` process share: its exit status read, texts counted, and
// a test with the delivery web service fixture running for it.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"
#include "support/TestSupport.h"

namespace pvtest
{

// The exit code of a wait status; -1 when the process did not exit by itself.
inline int ExitCode(int status)
{
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool ExitedCleanly(int status)
{
    return ExitCode(status) == 0;
}

// How many times `part` stands in `text`, overlapping ones included.
inline size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Waits until the service's delivery table holds `count` rows, each placed in its folders
// (percent 401); false after `timeoutMs`.
inline bool WaitUntilPlaced(const ServiceProcess& service, size_t count, int timeoutMs)
{
    return WaitUntil(
        [&]
        {
            const auto rows = service.Query("SELECT percent_complete FROM delivery");
            return rows.size() == count &&
                   std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r == "401"; });
        },
        timeoutMs);
}

// `names` (a folder's listing) without the marks a running service keeps in its temporary
// folder ("palvane_run_" and its run's token), which tell other services that it lives.
inline std::vector<std::string> WithoutRunMarks(std::vector<std::string> names)
{
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name)
                               { return name.rfind("palvane_run_", 0) == 0; }),
                names.end());
    return names;
}

// The service run in a private mount namespace in which `folder` is a fresh tmpfs of `size`
// ("512k"), mode 0755: a disk that runs full under it, seen by the service alone.
inline std::vector<std::string> UnderPrivateTmpfs(const std::string& folder,
                                                  const std::string& size)
{
    return {"/usr/bin/unshare",
            "-m",
            "--propagation",
            "private",
            "sh",
            "-c",
            "set -e; mount -t tmpfs -o size=" + size +
                ",mode=0755 none \"$1\"; shift; "
                "exec \"$@\"",
            "sh",
            folder};
}

// The wall clock of the service alone set off by an offset that the test changes while the
// service runs, as NTP, a restored snapshot or an admin steps a machine's clock: libfaketime
// (Debian's libfaketime) preloaded, its monotonic clock left as it is, as a real step leaves it.
class ShiftedClock
{
public:
    // `offset` in libfaketime's form: "+0", "-1h", "+1d", "+365d".
    explicit ShiftedClock(const std::string& offset = "+0") { Set(offset); }

    // The entries of the service's environment that shift its clock; empty when libfaketime is
    // not installed.
    std::vector<std::string> Environment() const
    {
        const std::string library = Library();
        if (library.empty())
            return {};
        return {"LD_PRELOAD=" + library, "FAKETIME_TIMESTAMP_FILE=" + m_folder.File("offset"),
                "FAKETIME_CACHE_DURATION=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    }

    // Steps the clock: the service reads the new offset within a second.
    void Set(const std::string& offset) { WriteFile(m_folder.File("offset"), offset + "\n"); }

    static std::string Library()
    {
        for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                                 "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                                 "/usr/lib/faketime/libfaketimeMT.so.1"})
            if (access(path, R_OK) == 0)
                return path;
        return std::string();
    }

private:
    TempDir m_folder;
};

// A test of the service against the delivery web service fixture, started for each test.
class ServiceWithWebServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(m_web.Start(err)) << err;
    }

    // Settings that point the service at the fixture, with `environment` besides.
    ServiceProcess::Settings Settings(std::vector<std::string> environment = {}) const
    {
        ServiceProcess::Settings s;
        s.websiteAddress = m_web.Address();
        s.accessId = m_web.AccessCode();
        s.environment = std::move(environment);
        return s;
    }

    DeliveryService m_web;
};

} // namespace pvtest
