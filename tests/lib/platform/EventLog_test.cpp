/*
 * Tests writing events to the sink file named by PV_EVENT_LOG_FILE_VARIABLE. Each entry is one
 * line of type, source and message joined by tabs, with line breaks and tabs inside the message
 * turned into spaces. A sink in a missing folder, or an empty source, gives pvERROR. A long
 * message is cut after a whole word and ends in "...".
 */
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

// A long message is cut after its last whole word that fits, never inside a word or a
// character; one that fits stays whole.
TEST(EventLog, ALongMessageIsCutAtAWord)
{
    pvtest::TempDir dir;
    pvtest::EnvGuard sink(PV_EVENT_LOG_FILE_VARIABLE, dir.File("events.txt"));
    wxString words;
    // Each repeat holds two-byte é characters, so a cut counted in bytes could split one.
    while (words.utf8_str().length() < 2000)
        words += wxString::FromUTF8("temporary folder \xc3\xa9t\xc3\xa9 ");
    const wxString fits = words.Left(300);
    wxString err;
    ASSERT_EQ(pvSysReportEvent("S", PV_EVENTLOG_ERROR_TYPE, fits, err), pvOK) << err;
    ASSERT_EQ(pvSysReportEvent("S", PV_EVENTLOG_ERROR_TYPE, words, err), pvOK) << err;
    const std::string text = pvtest::ReadFile(dir.File("events.txt"));
    const size_t second = text.find('\n') + 1;
    EXPECT_EQ(text.substr(0, second), "error\tS\t" + fits.utf8_string() + "\n");
    // Skips the 8 bytes of "error\tS\t" and drops them together with the trailing newline, 9 bytes
    // in all, leaving only the message.
    const std::string cut = text.substr(second + 8, text.size() - second - 9);
    EXPECT_LE(cut.size(), 900u);
    EXPECT_GT(cut.size(), 850u);
    ASSERT_GE(cut.size(), 4u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
    // What is kept is the message up to the end of a word.
    const std::string kept = cut.substr(0, cut.size() - 3);
    EXPECT_EQ(words.utf8_string().compare(0, kept.size(), kept), 0);
    // The byte after what was kept in the original is a space, so the cut fell between words.
    EXPECT_EQ(words.utf8_string()[kept.size()], ' ');
}
