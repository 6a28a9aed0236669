#include "platform/EventLog.h"

#include <gtest/gtest.h>

#include "include/Common.h"
#include "support/TestSupport.h"

TEST(EventLog, EntriesGoToTheSinkFileOneLineEach)
{
    pvtest::TempDir dir;
    pvtest::EnvGuard sink(PV_EVENT_LOG_FILE_VARIABLE, dir.File("events.txt"));
    wxString err;
    ASSERT_EQ(
        pvSysReportEvent("PalvaneDownloadService", PV_EVENTLOG_INFORMATION_TYPE, "Started", err),
        pvOK)
        << err;
    ASSERT_EQ(pvSysReportEvent("PalvaneDownloadService", PV_EVENTLOG_ERROR_TYPE,
                               "Error while reading config file:\nbad\tline 3 100%", err),
              pvOK)
        << err;
    EXPECT_EQ(pvtest::ReadFile(dir.File("events.txt")),
              "information\tPalvaneDownloadService\tStarted\n"
              "error\tPalvaneDownloadService\tError while reading config file: bad line 3 100%\n");
}

TEST(EventLog, AnUnwritableSinkOrNoSourceIsReported)
{
    pvtest::TempDir dir;
    pvtest::EnvGuard sink(PV_EVENT_LOG_FILE_VARIABLE, dir.File("missing/events.txt"));
    wxString err;
    EXPECT_EQ(pvSysReportEvent("PalvaneDownloadService", PV_EVENTLOG_ERROR_TYPE, "x", err),
              pvERROR);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(pvSysReportEvent("", PV_EVENTLOG_ERROR_TYPE, "x", err), pvERROR);
}
