/*
 * Checks that service entries reach both wxWidgets' active log and the file named by
 * PV_EVENT_LOG_FILE_VARIABLE, and that event types map to their names. A RecordingLog is made the
 * active target so the messages can be compared. The previous target is put back before the
 * recorder is deleted.
 */
#include "windows_service/ServiceEventLog.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "support/TestSupport.h"

namespace
{
// Collects the log records written while it is the active target.
class RecordingLog : public wxLog
{
public:
    std::vector<wxString> records;

protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override
    {
        records.push_back(msg);
    }
};
} // namespace

TEST(ServiceEventLog, EntriesGoToTheEventLogAndTheLogFile)
{
    pvtest::TempDir dir;
    pvtest::EnvGuard sink(PV_EVENT_LOG_FILE_VARIABLE, dir.File("events.txt"));
    // SetActiveTarget returns the target it replaces, kept so it can be restored below.
    auto* recording = new RecordingLog;
    wxLog* previous = wxLog::SetActiveTarget(recording);

    pvAddEntryToEventLogAndFile("Started", PV_EVENTLOG_INFORMATION_TYPE);
    pvLogErrorEvent("Failed to listen on port 4243: 100% taken");
    // The expectations show this call writes to the file only: its entry is absent from the
    // recorded messages.
    pvAddEventLogEntry("Event log only", PV_EVENTLOG_ERROR_TYPE);

    // Restored before the delete so that wxLog is never left pointing at a freed target.
    wxLog::SetActiveTarget(previous);
    EXPECT_EQ(
        recording->records,
        (std::vector<wxString>{"EVENTLOG_INFORMATION_TYPE: Started",
                               "EVENTLOG_ERROR_TYPE: Failed to listen on port 4243: 100% taken"}));
    delete recording;
    EXPECT_EQ(pvtest::ReadFile(dir.File("events.txt")),
              "information\tPalvaneDownloadService\tStarted\n"
              "error\tPalvaneDownloadService\tFailed to listen on port 4243: 100% taken\n"
              "error\tPalvaneDownloadService\tEvent log only\n");
}

TEST(ServiceEventLog, NamesOfTheEventTypes)
{
    EXPECT_EQ(pvGetStringFromEventType(PV_EVENTLOG_SUCCESS), "EVENTLOG_SUCCESS");
    EXPECT_EQ(pvGetStringFromEventType(PV_EVENTLOG_WARNING_TYPE), "EVENTLOG_WARNING_TYPE");
    EXPECT_EQ(pvGetStringFromEventType(PV_EVENTLOG_AUDIT_SUCCESS), "EVENTLOG_AUDIT_SUCCESS");
    EXPECT_EQ(pvGetStringFromEventType(PV_EVENTLOG_AUDIT_FAILURE), "EVENTLOG_AUDIT_FAILURE");
    // A value without a name of its own gives the fallback text.
    EXPECT_EQ(pvGetStringFromEventType(3), "UNKNOWN_EVENTLOG_TYPE");
}
