/*
 * Tests the crash handler from outside, by running crash_helper in a child process for each kind
 * of crash and reading what it printed and the report file it left, and from inside, by checking
 * the signal actions and alternate stacks it installs. RunCrashHelper forks and execs the helper
 * with TMPDIR pointed at a test folder, gathers its standard error through a pipe under a
 * 60-second deadline, and reaps it; CrashFiles and Lines then take the result apart. KnownActions
 * installs a recognisable handler for the six handled signals, so a test can tell whether the
 * crash handler replaced them and later put them back.
 */
#include "utilities/File.h"
#include "utilities/exception.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileNames.h"
#include "support/ChildProcess.h"

#include "support/TestSupport.h"

// The parent's environment is copied for the child with only TMPDIR replaced.
extern char** environ;

namespace
{

// The signals the crash handler must take over. KnownActions keeps one saved action per entry, at
// the same index.
const int f_handledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

struct ChildRun
{
    // False when the pipe or fork failed, or when the deadline passed and the child was killed.
    bool finished = false;
    int status = 0;
    std::string errorOutput;
};

// Runs the crash helper with `kind`, TMPDIR set to `tempFolder` and no core dump, and
// collects its standard error.
ChildRun RunCrashHelper(const std::string& kind, const std::string& tempFolder)
{
    const std::string program = pvtest::TestProgramPath("crash_helper");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "TMPDIR=", 7) != 0)
            environment.emplace_back(*entry);
    environment.push_back("TMPDIR=" + tempFolder);
    // envp and argv point into local strings, which must outlive the execve call; execve takes
    // non-const char*, hence the copies.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string kindArgument = kind;
    std::string programArgument = program;
    char* argv[] = {programArgument.data(), kindArgument.data(), nullptr};

    ChildRun run;
    int pipeEnds[2];
    // O_CLOEXEC keeps both pipe ends out of the helper after exec. dup2 clears that flag on its
    // new descriptor, so only the copy on standard error survives, and EOF arrives once the helper
    // and anything it started have closed it.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return run;
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(pipeEnds[1], STDERR_FILENO);
        const struct rlimit noCore = {0, 0};
        // A core limit of 0 stops the crash from dumping core.
        setrlimit(RLIMIT_CORE, &noCore);
        execve(program.c_str(), argv, envp.data());
        // Reached only when exec fails; the test then sees a plain exit rather than a signal.
        _exit(127);
    }
    // The parent must close its write end, or read would never see EOF.
    close(pipeEnds[1]);
    if (pid < 0)
    {
        close(pipeEnds[0]);
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool timedOut = false;
    for (;;)
    {
        // The time left is recomputed on every pass, so the 60 seconds bound the whole loop, not
        // each poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd waitFor = {pipeEnds[0], POLLIN, 0};
        // poll returning 0 means the deadline passed. An error (-1) falls through to read.
        if (left <= 0 || poll(&waitFor, 1, static_cast<int>(left)) == 0)
        {
            timedOut = true;
            break;
        }
        char chunk[4096];
        const ssize_t got = read(pipeEnds[0], chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        // 0 is EOF: the helper's standard error has been closed, normally by its death.
        if (got <= 0)
            break;
        run.errorOutput.append(chunk, static_cast<size_t>(got));
    }
    close(pipeEnds[0]);
    // Killed only on timeout; waitpid then reaps the child in both cases.
    if (timedOut)
        kill(pid, SIGKILL);
    waitpid(pid, &run.status, 0);
    run.finished = !timedOut;
    return run;
}

std::vector<std::string> CrashFiles(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        // rfind from position 0 is a prefix test: only names beginning with "CrD" count as
        // reports.
        if (name.rfind("CrD", 0) == 0)
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Whether the report's frames name their source file and line.
enum class Resolution
{
    Resolved,
    Bare,   // the debug information cannot be read
    Either, // it depends on its size in this build: the report is written either way
};

// One row per helper kind: the signal that must end the child, the fixed lines the report must
// open with, and what its stack walk must show.
struct CrashCase
{
    const char* kind;
    int signal;
    const char* codeLine;
    const char* accessLine; // empty when the report has none
    const char* function;   // the helper's function whose frame the report must show
    bool faultInHelper;     // the first frame is that function's
    bool fillsReport;       // so many frames that the report is cut at its limit
    // The defaults let most rows give only their first seven fields.
    Resolution resolution = Resolution::Resolved;
    bool writesFile = true; // false: no file can be opened, the report goes to standard error
};

// Lets googletest print a failing parameter by its kind alone.
void PrintTo(const CrashCase& crash, std::ostream* os)
{
    *os << crash.kind;
}

// Only "abort" has faultInHelper false, as its first frame is not Abort's own; the two stack
// overflow rows are the only ones that fill the report.
const CrashCase f_crashCases[] = {
    {"null_read", SIGSEGV, "code: 0xC0000005 (ACCESS_VIOLATION)",
     "read access violation at 0x0000000000000000", "ReadNull", true, false},
    {"bad_write", SIGSEGV, "code: 0xC0000005 (ACCESS_VIOLATION)",
     "write access violation at 0x0000000000000010", "WriteBadAddress", true, false},
    {"divide_by_zero", SIGFPE, "code: 0xC0000094 (INT_DIVIDE_BY_ZERO)", "", "DivideByZero", true,
     false},
    {"abort", SIGABRT, "code: 0x40000015", "", "Abort", false, false},
    {"illegal_instruction", SIGILL, "code: 0xC000001D (ILLEGAL_INSTRUCTION)", "",
     "IllegalInstruction", true, false},
    {"breakpoint", SIGTRAP, "code: 0x80000003 (BREAKPOINT)", "", "Breakpoint", true, false},
    {"bus_error", SIGBUS, "code: 0xC0000006 (IN_PAGE_ERROR)", "", "ReadBeyondFile", true, false},
    {"stack_overflow", SIGSEGV, "code: 0xC00000FD (STACK_OVERFLOW)", "", "Recurse", true, true},
    {"worker_null_read", SIGSEGV, "code: 0xC0000005 (ACCESS_VIOLATION)",
     "read access violation at 0x0000000000000000", "ReadNull", true, false},
    {"worker_stack_overflow", SIGSEGV, "code: 0xC00000FD (STACK_OVERFLOW)", "", "Recurse", true,
     true},
    {"short_of_memory", SIGSEGV, "code: 0xC0000005 (ACCESS_VIOLATION)",
     "read access violation at 0x0000000000000000", "ReadNull", true, false, Resolution::Either},
    {"short_of_descriptors", SIGSEGV, "code: 0xC0000005 (ACCESS_VIOLATION)",
     "read access violation at 0x0000000000000000", "ReadNull", true, false, Resolution::Bare,
     false},
};

class CrashReport : public ::testing::TestWithParam<CrashCase>
{
};

} // namespace

TEST_P(CrashReport, IsWrittenToStandardErrorAndFileThenTheSignalKills)
{
    const CrashCase& crash = GetParam();
    pvtest::TempDir temp;
    const ChildRun run = RunCrashHelper(crash.kind, temp.Path());
    ASSERT_TRUE(run.finished) << "the helper hung";
    // The handler writes its report and then lets the signal kill the process. A normal exit means
    // no crash (3), an unknown kind (2) or a failed exec (127).
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status << "\n" << run.errorOutput;
    EXPECT_EQ(WTERMSIG(run.status), crash.signal);

    // Standard error: the report, then where the file is.
    const std::string marker = "\n\nStack info also in file: ";
    // rfind, because the path line comes after the report.
    const size_t markerAt = run.errorOutput.rfind(marker);
    const std::vector<std::string> files = CrashFiles(temp.Path());
    std::string report = run.errorOutput;
    if (crash.writesFile)
    {
        ASSERT_NE(markerAt, std::string::npos) << run.errorOutput;
        report = run.errorOutput.substr(0, markerAt);
        const std::string printedPath = run.errorOutput.substr(markerAt + marker.size());

        ASSERT_EQ(files.size(), 1u);
        // A report name is "CrD", eight upper-case hex digits and ".tmp".
        EXPECT_TRUE(std::regex_match(files[0], std::regex("CrD[0-9A-F]{8}\\.tmp"))) << files[0];
        EXPECT_EQ(printedPath, temp.File(files[0]) + "\n");
        // The file holds exactly the text printed before the marker.
        EXPECT_EQ(pvtest::ReadFile(temp.File(files[0])), report);
        struct stat info = {};
        ASSERT_EQ(stat(temp.File(files[0]).c_str(), &info), 0);
        // The report is readable and writable by its owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    else
    {
        EXPECT_EQ(markerAt, std::string::npos) << run.errorOutput;
        EXPECT_TRUE(files.empty());
        const std::string why =
            "\n\nNo crash report file was written: the file could not be made\n";
        ASSERT_GE(report.size(), why.size());
        EXPECT_EQ(report.substr(report.size() - why.size()), why);
        // The trailing note is removed so that what remains is the report, checked below as in the
        // file case.
        report.resize(report.size() - why.size());
    }

    if (crash.fillsReport)
    {
        // 16383 bytes is the size at which a report is cut; only the deep recursion reaches it.
        EXPECT_EQ(report.size(), 16383u);
    }
    else
    {
        EXPECT_LT(report.size(), 16383u);
    }

    std::vector<std::string> lines = Lines(report);
    // A cut report ends mid-line. That partial line is dropped so every remaining line can be
    // matched whole.
    if (!report.empty() && report.back() != '\n')
        lines.pop_back(); // cut at the limit
    ASSERT_GE(lines.size(), 4u) << report;
    // The report opens with a fixed title, a blank line and the code line; an access line follows
    // only for the memory faults.
    EXPECT_EQ(lines[0], "application crashed: Palvane diagnostic trace v1.2:");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], crash.codeLine);
    size_t next = 3;
    if (*crash.accessLine)
    {
        EXPECT_EQ(lines[next++], crash.accessLine);
    }

    // The walk: module lines and frame lines only, numbered from 00 without gaps, a module
    // line before the first frame, and a frame of the helper's own source with its line.
    const std::regex moduleLine("base address: 0x[0-9A-F]{16} \\(.+\\)");
    // A frame line is indented by 21 spaces, or by the no-symbols marker and 4 spaces, then shows
    // "stack", a number of two or more digits, a 16-digit address, and optionally "(file:line)"
    // and "[function]".
    const std::regex frameLine("( {21}|\\(dwst no_dbg_sym\\) {4})stack ([0-9]{2,}): "
                               "0x[0-9A-F]{16}( \\([^)]*\\))?( \\[.*\\])?");
    const std::regex helperFrame(".*\\(crash_helper\\.cpp:[1-9][0-9]*\\) \\[.*" +
                                 std::string(crash.function) + ".*\\]");
    ASSERT_LT(next, lines.size());
    EXPECT_TRUE(std::regex_match(lines[next], moduleLine)) << lines[next];
    int expectedNumber = 0;
    int helperFrameNumber = -1;
    // Any line that is not a frame must be a module line, and frame numbers must run 0, 1, 2, …
    // without gaps.
    for (size_t i = next; i < lines.size(); ++i)
    {
        std::smatch match;
        if (std::regex_match(lines[i], match, frameLine))
        {
            EXPECT_EQ(std::stoi(match[2]), expectedNumber) << lines[i];
            // Records only the first frame that names crash_helper.cpp with a positive line number
            // and the case's function.
            if (helperFrameNumber < 0 && std::regex_match(lines[i], helperFrame))
                helperFrameNumber = expectedNumber;
            ++expectedNumber;
        }
        else
        {
            EXPECT_TRUE(std::regex_match(lines[i], moduleLine)) << lines[i];
        }
    }
    // For Either, the report itself decides: it counts as resolved if it names the helper's source
    // file anywhere.
    const bool resolved = crash.resolution == Resolution::Resolved ||
                          (crash.resolution == Resolution::Either &&
                           report.find("crash_helper.cpp") != std::string::npos);
    if (!resolved)
    {
        // The walk still shows the frames, by address and module.
        EXPECT_GE(expectedNumber, 3) << report;
        EXPECT_EQ(report.find("crash_helper.cpp"), std::string::npos) << report;
        return;
    }
    ASSERT_GE(helperFrameNumber, 0) << report;
    if (crash.faultInHelper)
    {
        // When the fault is in the helper's own function, that function is frame 00.
        EXPECT_EQ(helperFrameNumber, 0) << report;
    }
}

// Each instance is named after its kind, so a failure shows as …/null_read and so on.
INSTANTIATE_TEST_SUITE_P(Kinds, CrashReport, ::testing::ValuesIn(f_crashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info)
                         { return std::string(info.param.kind); });

namespace
{

// Does nothing; the tests compare its address only.
void KnownHandler(int) {}

// Puts KnownHandler in place for every handled signal and the original actions back at the
// end.
class KnownActions
{
public:
    KnownActions()
    {
        // sa_flags stays 0, so no SA_SIGINFO, which is what ExpectAllKnown looks for.
        struct sigaction known = {};
        known.sa_handler = KnownHandler;
        sigemptyset(&known.sa_mask);
        for (size_t i = 0; i < std::size(f_handledSignals); ++i)
            sigaction(f_handledSignals[i], &known, &m_saved[i]);
    }
    ~KnownActions()
    {
        for (size_t i = 0; i < std::size(f_handledSignals); ++i)
            sigaction(f_handledSignals[i], &m_saved[i], nullptr);
    }

    static void ExpectAllKnown()
    {
        for (int sig : f_handledSignals)
        {
            struct sigaction now = {};
            sigaction(sig, nullptr, &now);
            // Both the flags and the handler are checked. The crash handler's own actions carry
            // SA_SIGINFO and SA_ONSTACK.
            EXPECT_FALSE(now.sa_flags & SA_SIGINFO) << sig;
            EXPECT_EQ(now.sa_handler, &KnownHandler) << sig;
        }
    }

    static void ExpectAllInstalled()
    {
        for (int sig : f_handledSignals)
        {
            struct sigaction now = {};
            sigaction(sig, nullptr, &now);
            // SA_ONSTACK runs the handler on the alternate stack, which a stack overflow needs
            // because the thread's own stack is used up.
            EXPECT_TRUE(now.sa_flags & SA_SIGINFO) << sig;
            EXPECT_TRUE(now.sa_flags & SA_ONSTACK) << sig;
        }
    }

private:
    struct sigaction m_saved[std::size(f_handledSignals)];
};

} // namespace

TEST(ExceptionHandler, InstallsForItsLifetimeAndPutsTheEarlierActionsBack)
{
    KnownActions known;
    {
        pvExceptionHandler handler;
        KnownActions::ExpectAllInstalled();
        stack_t alternate{};
        // Installing on this thread also gives it an enabled alternate stack of at least 64 KiB.
        ASSERT_EQ(sigaltstack(nullptr, &alternate), 0);
        EXPECT_FALSE(alternate.ss_flags & SS_DISABLE);
        EXPECT_GE(alternate.ss_size, 64u * 1024);
    }
    KnownActions::ExpectAllKnown();
}

TEST(ExceptionHandler, IsProcessWideNotCountedPerObject)
{
    KnownActions known;
    // Two objects both install; the first is destroyed only after the second.
    auto first = std::make_unique<pvExceptionHandler>();
    {
        pvExceptionHandler second;
        KnownActions::ExpectAllInstalled();
    }
    // Installing twice and removing once leaves no handler.
    KnownActions::ExpectAllKnown();
    first.reset();
    KnownActions::ExpectAllKnown();
}

TEST(ExceptionHandler, GivesEachPreparedThreadItsOwnAlternateStack)
{
    stack_t mine{};
    sigaltstack(nullptr, &mine);
    stack_t theirs{};
    bool prepared = false;
    std::thread worker(
        [&]
        {
            prepared = pvExceptionHandler::PrepareCurrentThread();
            // Preparing the same thread a second time still reports success.
            EXPECT_TRUE(pvExceptionHandler::PrepareCurrentThread());
            sigaltstack(nullptr, &theirs);
        });
    worker.join();
    EXPECT_TRUE(prepared);
    EXPECT_FALSE(theirs.ss_flags & SS_DISABLE);
    // The worker's alternate stack is its own, not the main thread's.
    EXPECT_NE(theirs.ss_sp, mine.ss_sp);
}

// The reports go only to the temporary folder the process chose, and every folder it may
// choose (at most 259 bytes) has room for a report's name.
TEST(ExceptionHandler, ReportsTheTemporaryFolderChosen)
{
    pvtest::TempDir temp;
    pvtest::TempDir data;
    pvtest::EnvGuard local("LOCALAPPDATA", data.Path());
    // The name length makes the folder path P + 1 + (257 − P) = 258 bytes. With a 40-byte temp
    // path, for example, the name is 217 'a's.
    const std::string longest =
        temp.File(std::string(257 - temp.Path().size(), 'a')); // 259 with "/"
    ASSERT_EQ(mkdir(longest.c_str(), 0700), 0);
    for (const std::string& folder : {temp.Path(), longest})
    {
        pvtest::EnvGuard tmpdir("TMPDIR", folder);
        ASSERT_EQ(pvGetWindowsTempFolder().utf8_string(), folder + "/");
        char path[PV_SYS_MAX_PATH] = "";
        // The crash handler reads the same folder, trailing "/" included, into a PV_SYS_MAX_PATH
        // buffer and returns 0.
        EXPECT_EQ(pvExceptionHandler::GetTempFolderForCrashReports(path), 0) << folder;
        EXPECT_EQ(std::string(path), folder + "/");
    }
    // A real crash with TMPDIR at the longest folder still writes its one report there.
    const ChildRun run = RunCrashHelper("null_read", longest);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(CrashFiles(longest).size(), 1u) << run.errorOutput;
    EXPECT_NE(run.errorOutput.find("Stack info also in file: " + longest + "/CrD"),
              std::string::npos)
        << run.errorOutput;
}

// A crash where no folder of the process's own can be had, or where the one it chose was taken
// away and another account's folder stands at its name, leaves its trace on standard error
// alone, saying why no file was written: never a file in $TMPDIR as named, which another
// account may have pointed anywhere (here: its link, with a name that is not UTF-8, to a folder
// only root may write), nor in the folder now at the name.
TEST(ExceptionHandler, ACrashWithoutAFolderOfItsOwnWritesNoFile)
{
    pvtest::TempDir dir;
    // Sticky and writable by all, as a shared temporary folder is, so entries owned by other
    // accounts can stand in it.
    ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0);
    pvtest::TempDir rootOnly;
    const std::string link = dir.File("\xff");
    ASSERT_EQ(symlink(rootOnly.Path().c_str(), link.c_str()), 0);
    // lchown changes the owner of the link itself, not of the folder it points to.
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    // LOCALAPPDATA names a folder that does not exist.
    pvtest::EnvGuard local("LOCALAPPDATA", dir.File("missing"));
    // The per-user folder under dir; its name is the one the replaced_folder case expects in its
    // message.
    const std::string own = dir.File("palvane-" + std::to_string(geteuid()));
    struct Case
    {
        std::string kind;
        std::string tmpdir;
        std::string why;
    };
    const Case cases[] = {
        {"null_read", link,
         "no temporary folder of the process's own can be had (the log says why)"},
        {"replaced_folder", dir.Path(),
         "the temporary folder was removed or replaced since it was checked: " + own + "/"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        const ChildRun run = RunCrashHelper(c.kind, c.tmpdir);
        ASSERT_TRUE(run.finished);
        EXPECT_TRUE(WIFSIGNALED(run.status)) << run.status;
        // No report in the link's target, in the per-user folder, or in dir itself.
        EXPECT_TRUE(CrashFiles(rootOnly.Path()).empty());
        EXPECT_TRUE(CrashFiles(own).empty());
        EXPECT_TRUE(CrashFiles(dir.Path()).empty());
        EXPECT_NE(run.errorOutput.find("\n\nNo crash report file was written: " + c.why + "\n"),
                  std::string::npos)
            << run.errorOutput;
    }
}
