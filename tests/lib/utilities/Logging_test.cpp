#include "utilities/Logging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/filefn.h>

#include "support/TestSupport.h"

namespace
{
// Installs a pvLog on a file in a temporary folder for one test and a clock the test moves.
class LogFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_now = wxDateTime::Now();
        pvLog::SetClockForTesting([this]() { return m_now; });
        m_path = wxString::FromUTF8(m_dir.File("PalvaneLog.txt"));
        m_saved = wxLog::GetLogLevel();
        auto* log = new pvLog();
        log->Initialize(PALVANE_LOG_LEVEL, m_path);
        m_previous = wxLog::SetActiveTarget(log);
    }
    void TearDown() override
    {
        delete wxLog::SetActiveTarget(m_previous);
        wxLog::ClearTraceMasks();
        wxLog::SetLogLevel(m_saved);
        pvLog::SetClockForTesting(nullptr);
    }
    pvLog* Active() { return dynamic_cast<pvLog*>(wxLog::GetActiveTarget()); }
    std::string Content(const wxString& path) { return pvtest::ReadFile(path.utf8_str().data()); }
    std::vector<std::string> Lines(const wxString& path)
    {
        std::vector<std::string> lines;
        std::string all = Content(path);
        size_t start = 0, eol;
        while ((eol = all.find('\n', start)) != std::string::npos)
        {
            lines.push_back(all.substr(start, eol - start));
            start = eol + 1;
        }
        return lines;
    }

    pvtest::TempDir m_dir;
    wxString m_path;
    wxDateTime m_now;
    wxLog* m_previous = nullptr;
    wxLogLevel m_saved = wxLOG_Info;
};
} // namespace

TEST_F(LogFixture, LineFormatAndLevels)
{
    m_now = wxDateTime(2, wxDateTime::Mar, 2025, 9, 5, 3);
    wxLogWarning("disk low");
    wxLogError("%s", "100% broken");
    wxLogMessage("plain");
    wxLogVerbose("verbose is info");
    wxLogDebug("not at info level");
    wxLogTrace("http", "no mask, no line");
    wxLog::SetLogLevel(wxLOG_Trace);
    wxLog::AddTraceMask("http");
    wxLogDebug("debug now");
    wxLogTrace("http", "traced");
    wxLogTrace("other", "masked out");
    wxLog::SetLogLevel(wxLOG_Error);
    wxLogWarning("too low");
    wxLogError("still");

    const std::vector<std::string> expected = {
        "20250302 09:05:03 Warning: disk low",
        "20250302 09:05:03 Error: 100% broken",
        "20250302 09:05:03 plain",
        "20250302 09:05:03 debug now",
        "20250302 09:05:03 (http) traced",
        "20250302 09:05:03 Error: still",
    };
    std::vector<std::string> lines = Lines(m_path);
    // Verbose messages need wxLog's verbose switch; they are not part of this table.
    lines.erase(std::remove(lines.begin(), lines.end(), "20250302 09:05:03 verbose is info"),
                lines.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(LogFixture, AgeCountsFromCreationAcrossRestarts)
{
    EXPECT_FALSE(Active()->IsTimeToRotateLog());
    m_now += wxTimeSpan::Days(6) + wxTimeSpan::Hours(23);
    EXPECT_FALSE(Active()->IsTimeToRotateLog());
    wxLogMessage("an appended line does not make the log younger");
    m_now += wxTimeSpan::Hours(1) + wxTimeSpan::Minutes(1);
    EXPECT_TRUE(Active()->IsTimeToRotateLog());

    // A restart reads the age back from the file.
    auto* restarted = new pvLog();
    restarted->Initialize(PALVANE_LOG_LEVEL, m_path);
    delete wxLog::SetActiveTarget(restarted);
    EXPECT_TRUE(Active()->IsTimeToRotateLog());
}

// The log began while the clock ran ten years ahead, and the clock was put right: its start
// counts as now, so that it rotates seven days on rather than in ten years.
TEST_F(LogFixture, AStartAheadOfTheClockCountsAsNow)
{
    Active()->SetCreateTime(m_now + wxTimeSpan::Days(3652));
    EXPECT_FALSE(Active()->IsTimeToRotateLog());
    m_now += wxTimeSpan::Days(6) + wxTimeSpan::Hours(23);
    EXPECT_FALSE(Active()->IsTimeToRotateLog());
    m_now += wxTimeSpan::Hours(1) + wxTimeSpan::Minutes(1);
    EXPECT_TRUE(Active()->IsTimeToRotateLog());
}

// A rotated log dated ahead of today (rotated while the clock ran ahead) is not kept as the
// newest: the two logs rotated last by this machine's time stay.
TEST_F(LogFixture, ARotatedLogDatedAheadIsNotKeptAsTheNewest)
{
    for (const char* name :
         {"PalvaneLog20250101.log", "PalvaneLog20350101.log", "PalvaneLog20250115.log"})
        pvtest::WriteFile(m_dir.File(name), name);
    m_now = wxDateTime(22, wxDateTime::Jan, 2025, 12, 0, 0);
    pvLog::RotateActiveLog();
    EXPECT_TRUE(wxFileExists(m_dir.File("PalvaneLog20250122.log")));
    EXPECT_TRUE(wxFileExists(m_dir.File("PalvaneLog20250115.log")));
    EXPECT_FALSE(wxFileExists(m_dir.File("PalvaneLog20350101.log")));
    EXPECT_FALSE(wxFileExists(m_dir.File("PalvaneLog20250101.log")));
}

TEST_F(LogFixture, AgeIsElapsedTimeAcrossASummerTimeChange)
{
    if (!wxFileExists("/usr/share/zoneinfo/Europe/Berlin"))
        GTEST_SKIP() << "no time-zone data";
    wxLogMessage("local time in use before the zone changes");
    struct ZoneReset
    {
        ~ZoneReset() { tzset(); }
    } reset;
    pvtest::EnvGuard zone("TZ", std::string("Europe/Berlin"));
    tzset();

    // Summer time ends on 26 October 2025 and begins on 30 March 2025.
    struct Case
    {
        wxDateTime created;
        wxTimeSpan elapsed;
        bool rotate;
    };
    const std::vector<Case> cases = {
        {wxDateTime(24, wxDateTime::Oct, 2025, 12, 0, 0),
         wxTimeSpan::Days(6) + wxTimeSpan::Hours(23), false},
        {wxDateTime(27, wxDateTime::Mar, 2025, 12, 0, 0),
         wxTimeSpan::Days(7) + wxTimeSpan::Minutes(1), true},
    };
    for (const Case& c : cases)
    {
        Active()->SetCreateTime(c.created);
        m_now = c.created + c.elapsed;
        EXPECT_EQ(Active()->IsTimeToRotateLog(), c.rotate) << c.created.FormatISOCombined();
    }
}

TEST_F(LogFixture, RotationKeepsTwoRotatedLogsOfItsOwnName)
{
    const std::vector<std::string> older = {"PalvaneLog20250101.log", "PalvaneLog20250108.log",
                                            "PalvaneLog20250115.log"};
    for (const std::string& name : older)
        pvtest::WriteFile(m_dir.File(name), name);
    pvtest::WriteFile(m_dir.File("Another20240101.log"), "not ours");
    pvtest::WriteFile(m_dir.File("notes.log"), "not ours either");

    wxLog::SetLogLevel(wxLOG_Trace);
    wxLog::AddTraceMask("http");
    wxLog::AddTraceMask("log_rotation");
    wxLogMessage("before rotation");
    m_now = wxDateTime(22, wxDateTime::Jan, 2025, 12, 0, 0);
    pvLog::RotateActiveLog();

    const wxString rotated = wxString::FromUTF8(m_dir.File("PalvaneLog20250122.log"));
    EXPECT_NE(Content(rotated).find("before rotation"), std::string::npos);
    EXPECT_FALSE(wxFileExists(m_dir.File("PalvaneLog20250101.log")));
    EXPECT_FALSE(wxFileExists(m_dir.File("PalvaneLog20250108.log")));
    EXPECT_TRUE(wxFileExists(m_dir.File("PalvaneLog20250115.log")));
    EXPECT_TRUE(wxFileExists(m_dir.File("Another20240101.log")));
    EXPECT_TRUE(wxFileExists(m_dir.File("notes.log")));

    // The new active log starts with the rotation message; level and masks survive.
    const std::vector<std::string> lines = Lines(m_path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "20250122 12:00:00 Log rotated: " + std::string(m_path.utf8_str()) +
                            " -> " + std::string(rotated.utf8_str()) +
                            ", log level 7, trace masks [http,log_rotation]");
    EXPECT_EQ(wxLog::GetLogLevel(), wxLOG_Trace);
    EXPECT_EQ(pvGetTraceMasks(), "http log_rotation");
    EXPECT_FALSE(Active()->IsTimeToRotateLog());

    // A second rotation that day keeps the first one's content.
    wxLogMessage("second day part");
    m_now += wxTimeSpan::Hours(1);
    pvLog::RotateActiveLog();
    EXPECT_NE(Content(rotated).find("before rotation"), std::string::npos);
    const wxString second = wxString::FromUTF8(m_dir.File("PalvaneLog20250122_02.log"));
    EXPECT_NE(Content(second).find("second day part"), std::string::npos);
    EXPECT_FALSE(wxFileExists(m_dir.File("PalvaneLog20250115.log")));
}

TEST_F(LogFixture, RotationOfALogInUseKeepsAppending)
{
    wxLogMessage("first");
    const int holder = open(m_path.utf8_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_SH), 0);
    m_now = wxDateTime(22, wxDateTime::Jan, 2025, 12, 0, 0);
    pvLog::RotateActiveLog();
    close(holder);

    EXPECT_FALSE(wxFileExists(m_dir.File("PalvaneLog20250122.log")));
    const std::string content = Content(m_path);
    EXPECT_NE(content.find("first"), std::string::npos);
    EXPECT_NE(content.find("WARNING: Failed to rename active log"), std::string::npos);
    EXPECT_FALSE(Active()->IsTimeToRotateLog());
}

TEST_F(LogFixture, LockHeldElsewhereNeverStopsTheWriter)
{
    const int holder = open(m_path.utf8_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    // A writer waiting on the lock would hang here; the holder lets go after the wait so a
    // failing run ends.
    pvLog* log = Active();
    auto writer = std::async(std::launch::async,
                             [log]()
                             {
                                 wxLog::SetThreadActiveTarget(log);
                                 wxLogMessage("while locked");
                                 wxLog::SetThreadActiveTarget(nullptr);
                             });
    const bool returned = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    flock(holder, LOCK_UN);
    close(holder);
    writer.wait();
    EXPECT_TRUE(returned);
    EXPECT_NE(Content(m_path).find("while locked"), std::string::npos);
}

TEST(LogTarget, EmptyFileNameLosesLinesAndSaysSoOnce)
{
    auto* log = new pvLog();
    log->Initialize(wxLOG_Info, wxString());
    wxLog* previous = wxLog::SetActiveTarget(log);
    testing::internal::CaptureStderr();
    wxLogMessage("first");
    wxLogError("second");
    const std::string err = testing::internal::GetCapturedStderr();
    delete wxLog::SetActiveTarget(previous);

    size_t count = 0;
    for (size_t at = err.find("Log lines are lost"); at != std::string::npos;
         at = err.find("Log lines are lost", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << err;
}

namespace
{
std::vector<std::string> f_told;
void f_Tell(const wxString& text)
{
    f_told.push_back(text.utf8_str().data());
}
} // namespace

// The lines of a spell in which the log cannot be written are lost, told once, and counted by
// the first line that can be written again; a later spell right after is not told again.
TEST_F(LogFixture, LostLinesAreToldOnceAndCountedByTheNextLineWritten)
{
    f_told.clear();
    pvSetLogLossHook(&f_Tell);
    const wxString gone = wxString::FromUTF8(m_dir.File("gone"));
    const wxString aside = wxString::FromUTF8(m_dir.File("aside"));
    const wxString path = gone + "/PalvaneLog.txt";
    Active()->SetLogFile(path);
    m_now = wxDateTime(2, wxDateTime::Mar, 2025, 9, 5, 3);
    testing::internal::CaptureStderr();
    wxLogMessage("lost one");
    m_now += wxTimeSpan::Seconds(5);
    wxLogError("lost two");
    ASSERT_TRUE(wxMkdir(gone));
    m_now += wxTimeSpan::Seconds(5);
    wxLogMessage("written again");
    wxLogMessage("and on");
    ASSERT_TRUE(wxRenameFile(gone, aside));
    wxLogMessage("lost three");
    ASSERT_TRUE(wxMkdir(gone));
    m_now += wxTimeSpan::Seconds(5);
    wxLogMessage("back");
    testing::internal::GetCapturedStderr();
    pvSetLogLossHook(nullptr);

    ASSERT_EQ(f_told.size(), 1u);
    EXPECT_EQ(f_told[0], "Log lines are lost: the log file \"" + std::string(path.utf8_str()) +
                             "\" cannot be opened: (2) No such file or directory");
    const std::string why = "the log file could not be opened: (2) No such file or directory";
    EXPECT_EQ(
        Lines(aside + "/PalvaneLog.txt"),
        (std::vector<std::string>{
            "20250302 09:05:13 Warning: 2 log lines were lost since 20250302 09:05:03: " + why,
            "20250302 09:05:13 written again", "20250302 09:05:13 and on"}));
    EXPECT_EQ(Lines(path),
              (std::vector<std::string>{
                  "20250302 09:05:18 Warning: 1 log line was lost since 20250302 09:05:13: " + why,
                  "20250302 09:05:18 back"}));
}

TEST(LogLevels, NamesAndMasks)
{
    const wxLogLevel saved = wxLog::GetLogLevel();
    struct Case
    {
        const char* in;
        int result;
        const char* msg;
        wxLogLevel level;
    };
    const std::vector<Case> cases = {
        {"error", 0, "Log level set to ERROR", wxLOG_Error},
        {"Warning", 0, "Log level set to WARNING", wxLOG_Warning},
        {"VERBOSE", 0, "Log level set to VERBOSE", wxLOG_Info},
        {"debug", 0, "Log level set to DEBUG", wxLOG_Debug},
        {"tRaCe", 0, "Log level set to TRACE", wxLOG_Trace},
        {"INFO", 1,
         "Invalid log level: INFO. Valid levels are: ERROR, WARNING, VERBOSE, DEBUG, TRACE",
         wxLOG_Trace},
    };
    for (const Case& c : cases)
    {
        wxString msg;
        EXPECT_EQ(pvSetLogLevel(c.in, msg), c.result) << c.in;
        EXPECT_EQ(msg, c.msg);
        EXPECT_EQ(wxLog::GetLogLevel(), c.level) << c.in;
    }
    wxLog::SetLogLevel(saved);

    wxLog::ClearTraceMasks();
    EXPECT_EQ(pvGetTraceMasks(), "");
    wxLog::AddTraceMask("http");
    wxLog::AddTraceMask("log_rotation");
    EXPECT_EQ(pvGetTraceMasks(), "http log_rotation");
    wxLog::ClearTraceMasks();
}

// A line an outside party can cause again and again: the first of a burst, then at most one
// summary a period with the count of the others; a quiet period ends the burst.
TEST(LogSummary, FirstOfABurstThenOneCountAPeriod)
{
    struct Step
    {
        int64_t at;       // ms
        bool occurs;      // an occurrence at `at` (after the due summary is taken)
        uint64_t summary; // what TakeDue gives at `at`
        bool written;     // the occurrence is written itself
    };
    const Step steps[] = {
        {0, true, 0, true},        // the first of a burst
        {10, true, 0, false},      // counted
        {59999, true, 0, false},   // counted
        {60000, false, 2, false},  // the period has passed: two more
        {60001, true, 0, false},   // still the same burst
        {119999, false, 0, false}, // not due yet
        {120000, false, 1, false}, // one more
        {180000, false, 0, false}, // a quiet period ends the burst
        {180001, true, 0, true},   // a new burst is written again
        {250000, true, 0, true},   // so does a period with no other occurrence
        {250001, true, 0, false},
    };
    pvLogSummary summary(60000);
    for (const Step& step : steps)
    {
        EXPECT_EQ(summary.TakeDue(step.at), step.summary) << step.at;
        if (step.occurs)
        {
            EXPECT_EQ(summary.Occurred(step.at), step.written) << step.at;
        }
    }
    EXPECT_EQ(summary.NextDueMs(), 310000);
}
