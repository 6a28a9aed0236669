#include "utilities/File.h"
#include "utilities/Placement.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/filename.h>
#include <wx/regex.h>

#include "platform/FileIdentity.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "utilities/exception.h"

namespace
{
using pvtest::FolderNames;
using pvtest::W;

bool IsFolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

unsigned ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
} // namespace

TEST(File, EnsureDestinationDirectoriesExistTable)
{
    pvtest::TempDir dir;
    pvtest::WriteFile(dir.File("file"), "x");
    ASSERT_EQ(mkdir(dir.File("existing").c_str(), 0755), 0);

    struct Case
    {
        wxString path;
        int result;
        wxString error;
    };
    const std::vector<Case> cases = {
        {"", pvERROR, "Could not find directory name (empty)."},
        {"spots", pvERROR, "Problem ensuring directory exists: dir='spots' parent=''"},
        {"spots/a", pvERROR, "Problem ensuring directory exists: dir='spots' parent=''"},
        {W(dir.File("file/sub")), pvERROR,
         "Failed to make directory " + W(dir.File("file")) + " : exists but is not a directory"},
        {W(dir.File("existing")), pvOK, ""},
        {"/", pvOK, ""},
        {W(dir.File("a/b/c")), pvOK, ""},
        {W(dir.File("a/b/c")), pvOK, ""}, // a second call finds everything made
        {W(dir.File("x/y/")), pvOK, ""},
        {"\\\\server", pvERROR, "UNC path missing share: \\\\server"},
        {"//server/", pvERROR, "UNC path missing share: //server/"},
    };
    for (const Case& c : cases)
    {
        wxString err;
        EXPECT_EQ(pvEnsureDestinationDirectoriesExist(c.path, err), c.result) << c.path;
        EXPECT_EQ(err, c.error) << c.path;
    }
    EXPECT_TRUE(IsFolder(dir.File("a/b/c")));
    EXPECT_TRUE(IsFolder(dir.File("x/y")));
}

TEST(File, MakeDirectoryTable)
{
    pvtest::TempDir dir;
    pvtest::WriteFile(dir.File("file"), "x");
    struct Case
    {
        wxString path;
        int result;
        wxString error;
    };
    const std::vector<Case> cases = {
        {W(dir.Path()), pvOK, ""},
        {W(dir.File("new")), pvOK, ""},
        {W(dir.File("file")), pvERROR,
         "Failed to make directory " + W(dir.File("file")) + " : exists but is not a directory"},
        {W(dir.File("missing/child")), pvERROR,
         "Failed to make directory " + W(dir.File("missing/child")) +
             " : (2) No such file or directory"},
    };
    for (const Case& c : cases)
    {
        wxString err;
        EXPECT_EQ(pvMakeDirectory(c.path, err), c.result) << c.path;
        EXPECT_EQ(err, c.error) << c.path;
    }
    EXPECT_TRUE(IsFolder(dir.File("new")));
}

// The destination's file system refuses a delivered copy half-way (the file-size limit stands in
// for a full disk): the previous file stays whole and no temporary file is left behind.
TEST(File, InterruptedCopyLeavesPreviousFile)
{
    pvtest::TempDir dir;
    const std::string src = dir.File("big.mxf");
    const std::string dst = dir.File("out/big.mxf");
    pvtest::WriteFile(src, std::string(1024 * 1024, 'n'));
    ASSERT_EQ(mkdir(dir.File("out").c_str(), 0755), 0);
    pvtest::WriteFile(dst, "previous good copy");

    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousAction = {};
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previousAction), 0);
    struct rlimit previousLimit = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
    struct rlimit limit = previousLimit;
    limit.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    wxString err;
    const int result = pvCopyFileBelowTopFolder(W(src), W(dir.File("out")), W(dst), err);

    setrlimit(RLIMIT_FSIZE, &previousLimit);
    sigaction(SIGXFSZ, &previousAction, nullptr);

    EXPECT_EQ(result, pvERROR);
    EXPECT_EQ(err, "Copy failed: " + W(src) + " to " + W(dst) + " - (27) File too large");
    EXPECT_EQ(pvtest::ReadFile(dst), "previous good copy");
    EXPECT_EQ(FolderNames(dir.File("out")), std::vector<std::string>{"big.mxf"});
}

// A copy into the temporary folder takes a name of its own there, claimed before it is written:
// a name that is taken, a link or a dangling link at it included, is left as it is.
TEST(File, CopiesIntoTheTempFolderTakeFreeNamesAndNeverFollowLinks)
{
    pvtest::TempDir sources;
    pvtest::TempDir dir;
    pvtest::EnvGuard tmpdir("TMPDIR", dir.Path());
    pvtest::WriteFile(dir.File("report.txt"), "r");
    pvtest::WriteFile(dir.File("report_0.txt"), "r0");
    pvtest::WriteFile(dir.File("plain"), "p");
    pvtest::WriteFile(dir.File("victim"), "precious");
    ASSERT_EQ(symlink(dir.File("victim").c_str(), dir.File("link.txt").c_str()), 0);
    ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dir.File("dangling.txt").c_str()), 0);

    struct Case
    {
        std::string name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"free.txt", "free.txt"},   {"report.txt", "report_1.txt"},     {"plain", "plain_0."},
        {"link.txt", "link_0.txt"}, {"dangling.txt", "dangling_0.txt"},
    };
    for (const Case& c : cases)
    {
        pvtest::WriteFile(sources.File(c.name), "copy of " + c.name);
        pvSysFileAt copy;
        wxString err;
        ASSERT_EQ(pvCopyToTempFile(W(sources.File(c.name)), copy, err), pvOK) << c.name << err;
        EXPECT_EQ(copy.Path(), W(dir.File(c.expected))) << c.name;
        EXPECT_EQ(pvtest::ReadFile(dir.File(c.expected)), "copy of " + c.name) << c.name;
        EXPECT_EQ(ModeOf(dir.File(c.expected)), 0640u) << c.name;
    }
    EXPECT_EQ(pvtest::ReadFile(dir.File("victim")), "precious");
    EXPECT_EQ(pvtest::ReadFile(dir.File("report.txt")), "r");
    EXPECT_FALSE(std::filesystem::exists(dir.File("nowhere")));
}

TEST(File, CopyToTempFileUsesFreshNameInTempFolder)
{
    pvtest::TempDir dir;
    pvtest::TempDir temp;
    pvtest::EnvGuard tmpdir("TMPDIR", temp.Path());
    pvtest::WriteFile(dir.File("PalvaneLog.txt"), "log lines");
    pvtest::WriteFile(dir.File("victim"), "precious");
    ASSERT_EQ(symlink(dir.File("victim").c_str(), temp.File("PalvaneLog.txt").c_str()), 0);

    pvSysFileAt copy;
    wxString err;
    ASSERT_EQ(pvCopyToTempFile(W(dir.File("PalvaneLog.txt")), copy, err), pvOK) << err;
    EXPECT_EQ(copy.Path(), W(temp.File("PalvaneLog_0.txt")));
    EXPECT_EQ(pvtest::ReadFile(temp.File("PalvaneLog_0.txt")), "log lines");
    EXPECT_EQ(pvtest::ReadFile(dir.File("victim")), "precious");

    // A failed copy leaves no claimed name behind.
    EXPECT_EQ(pvCopyToTempFile(W(dir.File("missing.txt")), copy, err), pvERROR);
    EXPECT_EQ(err, "pvCopyToTempFile: Could not copy file: Copy failed: Source file does not "
                   "exist: " +
                       W(dir.File("missing.txt")));
    EXPECT_EQ(FolderNames(temp.Path()),
              (std::vector<std::string>{"PalvaneLog.txt", "PalvaneLog_0.txt"}));
}

TEST(File, ExistenceAndAccess)
{
    pvtest::TempDir dir;
    const std::string file = dir.File("log.txt");
    pvtest::WriteFile(file, "x");

    EXPECT_TRUE(pvDoesFileExist(W(file)));
    EXPECT_FALSE(pvDoesFileExist(W(dir.Path())));
    EXPECT_FALSE(pvDoesFileExist(W(dir.File("missing"))));

    EXPECT_TRUE(pvHasFileAccessPermission(W(file), wxFile::read_write));
    EXPECT_FALSE(pvHasFileAccessPermission(W(dir.File("missing")), wxFile::read));
    EXPECT_TRUE(pvHasFileAccessPermission(W(dir.File("missing")), wxFile::write_append));
}

TEST(File, LengthAndSpaceTexts)
{
    pvtest::TempDir dir;
    pvtest::WriteFile(dir.File("five"), "12345");
    const wxString missing = W(dir.File("missing"));

    wxString err;
    wxFileOffset length = -1;
    EXPECT_EQ(pvGetFileLength(missing, length, err), pvERROR);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(err, "Could not get file length: File does not exist " + missing);
    EXPECT_EQ(pvGetFileLength(W(dir.File("five"))), 5);

    EXPECT_TRUE(pvHasEnoughDiskSpace(W(dir.Path()), 0, err));
    EXPECT_FALSE(pvHasEnoughDiskSpace(W(dir.Path()), wxFileOffset(1) << 62, err));
    EXPECT_TRUE(err.StartsWith("Not enough space on disk in " + W(dir.Path()) + ": Free="));
    EXPECT_TRUE(err.EndsWith(" Need=4611686018427387904")) << err;
    EXPECT_FALSE(pvHasEnoughDiskSpace(missing, 0, err));
    EXPECT_EQ(err, "Could not get free space on disk for path: " + missing);

    // An unreadable source size lets the copy go on to report its own failure.
    EXPECT_TRUE(pvHasEnoughDiskSpaceForFile(missing, W(dir.File("to")), err));
    EXPECT_EQ(err, "While checking disk space, could not get size of the source file: "
                   "Could not get file length: File does not exist " +
                       missing);
}

TEST(File, TempFolderAndNameForms)
{
    {
        pvtest::TempDir dir;
        pvtest::EnvGuard tmpdir("TMPDIR", dir.Path());
        EXPECT_EQ(pvGetWindowsTempFolder(), W(dir.Path() + "/"));
    }
    {
        // No data folder to fall back on either: a local data folder of the test's own, empty.
        pvtest::TempDir local;
        pvtest::EnvGuard localAppData("LOCALAPPDATA", local.Path());
        pvtest::EnvGuard tmpdir("TMPDIR", "/" + std::string(300, 'x'));
        wxString folder;
        wxString err;
        EXPECT_EQ(pvGetWindowsTempFolder(folder, err), pvERROR);
        EXPECT_NE(err.find("/ is not used: its path is longer than 259 bytes; "), wxString::npos)
            << err;
    }

    wxRegEx stamped("^/x/report\\.[0-9]{14}\\.txt$");
    EXPECT_TRUE(stamped.Matches(pvAddTimestampToFilename("/x/report.txt")));
}

namespace
{
std::vector<std::pair<wxString, bool>> f_tempNotices;
void RecordTempNotice(const wxString& notice, bool failed)
{
    f_tempNotices.emplace_back(notice, failed);
}
} // namespace

// In a temporary folder every account may write under the sticky bit, the process's temporary
// files go to a folder of its own there, silently. Where the temporary folder cannot be
// trusted they go to a private folder in the data folder, and why is told once, as a warning
// and to the notice hook; where no folder can be used, the reasons for both are the error,
// told once. The crash reports follow the folder in use.
TEST(File, TempFolderIsAFolderOfTheProcesssOwnOnASafeWayAndWhyNotIsToldOnce)
{
    pvtest::TempDir local;
    pvtest::EnvGuard localAppData("LOCALAPPDATA", local.Path());
    pvSetTempFolderNoticeHook(RecordTempNotice);
    f_tempNotices.clear();
    const std::string own = "palvane-" + std::to_string(geteuid());
    {
        pvtest::TempDir shared;
        ASSERT_EQ(chmod(shared.Path().c_str(), 01777), 0);
        pvtest::EnvGuard tmpdir("TMPDIR", shared.Path());
        pvtest::CapturingLog log;
        wxString folder;
        wxString err;
        ASSERT_EQ(pvGetWindowsTempFolder(folder, err), pvOK) << err;
        EXPECT_EQ(folder.utf8_string(), shared.File(own) + "/");
        EXPECT_EQ(ModeOf(shared.File(own)), 0700u);
        EXPECT_TRUE(log.lines.empty());
    }
    pvtest::TempDir shared;
    ASSERT_EQ(chmod(shared.Path().c_str(), 0777), 0);
    pvtest::EnvGuard tmpdir("TMPDIR", shared.Path());
    const wxString unsafe = "The temporary folder " + W(shared.Path()) +
                            "/ is not used: every account may write it and it has no sticky "
                            "bit, so another account could replace what the service keeps there";
    {
        // The data folder is not there yet: nothing can be used.
        pvtest::CapturingLog log;
        wxString folder;
        wxString err;
        EXPECT_EQ(pvGetWindowsTempFolder(folder, err), pvERROR);
        EXPECT_EQ(err, unsafe + "; the folder " + W(local.File("PalvaneApp")) +
                           "/ is not used either: it is missing; no temporary file is made until "
                           "one of them can be used");
        EXPECT_EQ(pvGetWindowsTempFolder(folder, err), pvERROR);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first, wxLOG_Error);
        EXPECT_EQ(log.lines[0].second, err);
    }
    ASSERT_EQ(mkdir(local.File("PalvaneApp").c_str(), 0755), 0);
    pvtest::CapturingLog log;
    const wxString folder = pvGetWindowsTempFolder();
    EXPECT_EQ(folder, W(local.File("PalvaneApp/temp/")));
    EXPECT_EQ(ModeOf(local.File("PalvaneApp/temp")), 0700u);
    EXPECT_EQ(pvGetWindowsTempFolder(), folder);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, wxLOG_Warning);
    EXPECT_EQ(log.lines[0].second, unsafe + "; temporary files go to " + folder);
    EXPECT_TRUE(FolderNames(shared.Path()).empty());
    ASSERT_EQ(f_tempNotices.size(), 2u);
    EXPECT_TRUE(f_tempNotices[0].second);
    EXPECT_EQ(f_tempNotices[1], std::make_pair(log.lines[0].second, false));
    pvSetTempFolderNoticeHook(nullptr);

    char crashFolder[PATH_MAX];
    ASSERT_EQ(pvExceptionHandler::GetTempFolderForCrashReports(crashFolder), 0);
    EXPECT_EQ(wxString::FromUTF8(crashFolder), folder);
}

TEST(File, DeliveredCopiesTakeTheirFolderAccessOthersStayPrivate)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file another group needs root";
    pvtest::TempDir dir;
    const std::string src = dir.File("src.mxf");
    pvtest::WriteFile(src, "spot");
    ASSERT_EQ(chmod(src.c_str(), 0700), 0);
    constexpr gid_t group = 4242;
    struct Case
    {
        const char* folder;
        unsigned folderMode;
        unsigned fileMode;
    };
    const std::vector<Case> cases = {
        {"shared", 0775, 0664}, {"group", 0750, 0640}, {"setgid", 02770, 0660},
        {"world", 01777, 0664}, {"open", 0777, 0664},
    };
    for (const Case& c : cases)
    {
        const std::string folder = dir.File(c.folder);
        mkdir(folder.c_str(), 0700);
        ASSERT_EQ(chown(folder.c_str(), static_cast<uid_t>(-1), group), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        const std::string to = folder + "/copied.mxf";
        wxString err;
        ASSERT_EQ(pvCopyFileBelowTopFolder(W(src), W(folder), W(to), err), pvOK) << err;
        struct stat st;
        ASSERT_EQ(stat(to.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.fileMode) << to;
        EXPECT_EQ(st.st_gid, group) << to;
    }

    // A copy into the temporary folder stays private. The test's own temporary folder: in a
    // shared one the process would make a folder of its own.
    pvtest::EnvGuard tmpdir("TMPDIR", dir.Path());
    pvSysFileAt tmp;
    wxString err;
    ASSERT_EQ(pvCopyToTempFile(W(src), tmp, err), pvOK) << err;
    EXPECT_EQ(ModeOf(pvtest::U(tmp.Path())), 0640u);
    EXPECT_EQ(pvRemoveOwnFile(tmp, err), pvOK) << err;
}

TEST(File, FoldersMadeForADeliveryTakeTheirParentsAccessWithoutOthersWriteOrSetUserId)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a folder another group needs root";
    pvtest::TempDir dir;
    const std::string src = dir.File("src.mxf");
    pvtest::WriteFile(src, "spot");
    constexpr gid_t group = 4242;
    // The service's own umask.
    const mode_t previous = umask(027);
    struct Case
    {
        const char* top;
        unsigned topMode;
        unsigned folderMode;
        unsigned fileMode;
    };
    const std::vector<Case> cases = {
        {"shared", 0775, 0775, 0664},   {"setgid", 02770, 02770, 0660}, {"world", 0777, 0775, 0664},
        {"sticky", 01777, 01775, 0664}, {"setuid", 04775, 0775, 0664},  {"all", 07777, 03775, 0664},
    };
    for (const Case& c : cases)
    {
        const std::string top = dir.File(c.top);
        ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
        ASSERT_EQ(chown(top.c_str(), static_cast<uid_t>(-1), group), 0);
        ASSERT_EQ(chmod(top.c_str(), c.topMode), 0);
        for (const std::string sub : {"/news/east", "/promo/west", "/spots/north"})
        {
            const std::string to = top + sub + "/ad.mxf";
            wxString err;
            ASSERT_EQ(pvCopyFileBelowTopFolder(W(src), W(top), W(to), err), pvOK) << err;
            for (const std::string& folder : {top + sub.substr(0, sub.rfind('/')), top + sub})
            {
                struct stat st;
                ASSERT_EQ(stat(folder.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, c.folderMode) << folder;
                EXPECT_EQ(st.st_gid, group) << folder;
            }
            EXPECT_EQ(ModeOf(to), c.fileMode) << to;
        }
        // Nothing of the making is left beside the folders.
        EXPECT_EQ(FolderNames(top), (std::vector<std::string>{"news", "promo", "spots"}));
    }
    // A folder made for anything else (the self test's) keeps what the umask gives.
    wxString err;
    ASSERT_EQ(pvMakeDirectory(W(dir.File("shared/own")), err), pvOK) << err;
    struct stat st;
    ASSERT_EQ(stat(dir.File("shared/own").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, getegid());
    umask(previous);
}

// The service's copy cut short by a kill on entering a system call: which call (strace's
// names), and at which of its calls in the process.
struct KillAt
{
    const char* calls;
    int when;
};

TEST(File, AKillAtAnyStepOfMakingAFolderLeavesNoHalfSetFolderUnderItsName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a folder another group needs root";
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    pvtest::TempDir dir;
    const std::string src = dir.File("src.mxf");
    pvtest::WriteFile(src, "spot");
    const std::string top = dir.File("top");
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    constexpr gid_t group = 4242;
    ASSERT_EQ(chown(top.c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(chmod(top.c_str(), 02770), 0);
    const std::string helper = pvtest::TestProgramPath("copy_helper");
    const std::vector<std::string> copy = {helper, src, top, top + "/made/ad.mxf"};
    const std::string made = top + "/made";
    // The folder is made first, so the first of each of these calls belongs to it.
    const KillAt kills[] = {{"mkdir,mkdirat", 1},
                            {"fchown", 1},
                            {"fchmod", 1},
                            {"fsync", 1},
                            {"rename,renameat,renameat2", 1},
                            {"fsync", 2}};
    for (const KillAt& k : kills)
    {
        SCOPED_TRACE(std::string(k.calls) + " #" + std::to_string(k.when));
        std::vector<std::string> traced = {"/usr/bin/strace",
                                           "-f",
                                           "-qq",
                                           "-o",
                                           "/dev/null",
                                           "-e",
                                           "inject=" + std::string(k.calls) +
                                               ":signal=SIGKILL:when=" + std::to_string(k.when)};
        traced.insert(traced.end(), copy.begin(), copy.end());
        pvtest::ChildProcess killed(traced);
        const int status = killed.Wait(30000);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // Under its name the folder is whole or not there at all.
        struct stat st;
        if (lstat(made.c_str(), &st) == 0)
        {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 02770u);
            EXPECT_EQ(st.st_gid, group);
        }
        // The next run makes it whole and removes what the killed one left.
        pvtest::ChildProcess next(copy, {});
        EXPECT_EQ(next.Wait(30000), 0);
        ASSERT_EQ(lstat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 02770u);
        EXPECT_EQ(st.st_gid, group);
        EXPECT_EQ(FolderNames(top), std::vector<std::string>{"made"});
        EXPECT_EQ(FolderNames(made), std::vector<std::string>{"ad.mxf"});
        std::filesystem::remove_all(made);
    }
}

TEST(File, CopiesThatMakeTheSameFolderAtOnceAllSucceed)
{
    pvtest::TempDir dir;
    const std::string src = dir.File("src.mxf");
    pvtest::WriteFile(src, "spot");
    const std::string top = dir.File("top");
    ASSERT_EQ(mkdir(top.c_str(), 0775), 0);
    constexpr int copiers = 8;
    constexpr int rounds = 20;
    std::vector<std::string> errors(copiers);
    std::vector<std::thread> threads;
    for (int t = 0; t < copiers; ++t)
        threads.emplace_back(
            [&, t]
            {
                // Each round's folders are new: every copier tries to make them.
                for (int r = 0; r < rounds; ++r)
                {
                    const std::string to =
                        top + "/r" + std::to_string(r) + "/in/c" + std::to_string(t) + ".mxf";
                    wxString err;
                    if (pvCopyFileBelowTopFolder(W(src), W(top), W(to), err) != pvOK)
                        errors[t] += pvtest::U(err) + "\n";
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < copiers; ++t)
        EXPECT_EQ(errors[t], "") << t;
    for (int r = 0; r < rounds; ++r)
    {
        const std::string folder = top + "/r" + std::to_string(r);
        EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"in"}) << folder;
        EXPECT_EQ(FolderNames(folder + "/in").size(), size_t(copiers)) << folder;
    }
}

// A temporary in a destination folder: whose it is, what it is, and its modification time
// relative to now (a clock stepped back makes this run's look old, another run's look new).
struct Leftover
{
    std::string name;
    enum
    {
        File,
        EmptyFolder,
        FullFolder,
        Link
    } kind;
    time_t age;
    bool stays;
};

TEST(File, ACopyRemovesOnlyWhatOtherRunsLeftWhateverTheClockSays)
{
    pvtest::TempDir dir;
    const std::string src = dir.File("src.mxf");
    pvtest::WriteFile(src, "spot");
    const std::string top = dir.File("top");
    const std::string folder = top + "/in";
    ASSERT_EQ(mkdir(top.c_str(), 0750), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0750), 0);
    const std::string target = dir.File("target");
    pvtest::WriteFile(target, "not ours");
    const std::string ours = pvtest::U(pvRunTemporaryPrefix(".palvane_copy_"));
    const std::string ourFolder = pvtest::U(pvRunTemporaryPrefix(".palvane_folder_"));
    const std::vector<Leftover> leftovers = {
        {ours + "AAAAAAAAAA.tmp", Leftover::File, 3 * 86400, true},
        {ourFolder + "BBBBBBBBBB.tmp", Leftover::EmptyFolder, 3 * 86400, true},
        {".palvane_copy_OTHERRUN00_CCCCCCCCCC.tmp", Leftover::File, -86400, false},
        {".palvane_copy_DDDDDDDDDD.tmp", Leftover::File, 3600, false},
        {".palvane_folder_OTHERRUN00_EEEEEEEEEE.tmp", Leftover::EmptyFolder, -86400, false},
        {".palvane_folder_OTHERRUN00_FFFFFFFFFF.tmp", Leftover::FullFolder, 3600, true},
        {".palvane_copy_OTHERRUN00_GGGGGGGGGG.tmp", Leftover::Link, 3600, true},
        {".palvane_copy_OTHERRUN00_HHHHHHHHHH.txt", Leftover::File, 3600, true},
        {"spot.palvane_copy_OTHERRUN00_IIIIIIIIII.tmp", Leftover::File, 3600, true},
    };
    std::vector<std::string> staying = {"ad.mxf"};
    for (const Leftover& l : leftovers)
    {
        const std::string path = folder + "/" + l.name;
        if (l.kind == Leftover::File)
            pvtest::WriteFile(path, "part of a copy");
        else if (l.kind == Leftover::Link)
        {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
        else
        {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            if (l.kind == Leftover::FullFolder)
                pvtest::WriteFile(path + "/inside", "x");
        }
        const timespec when = {time(nullptr) - l.age, 0};
        const timespec times[2] = {when, when};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
        if (l.stays)
            staying.push_back(l.name);
    }
    std::sort(staying.begin(), staying.end());

    wxString err;
    ASSERT_EQ(pvCopyFileBelowTopFolder(W(src), W(top), W(folder + "/ad.mxf"), err), pvOK) << err;

    EXPECT_EQ(FolderNames(folder), staying);
    EXPECT_EQ(pvtest::ReadFile(folder + "/ad.mxf"), "spot");
    EXPECT_EQ(pvtest::ReadFile(target), "not ours");
}

// The number of read and write calls this thread has made so far.
static long long ThreadReadWriteCalls()
{
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    long long value = 0;
    long long calls = 0;
    while (in >> key >> value)
        if (key == "syscr:" || key == "syscw:")
            calls += value;
    return calls;
}

TEST(File, LocalCopiesAreMadeByTheKernelAndOthersThroughABuffer)
{
    pvtest::TempDir dir;
    const std::string src = dir.File("big.mxf");
    std::string content(65 * 1024 * 1024, '\0');
    for (size_t i = 0; i < content.size(); i += 4096)
        content[i] = static_cast<char>(i / 4096);
    pvtest::WriteFile(src, content);

    // A copy through a 1 MiB buffer would take 65 reads and 65 writes. The kernel's pieces are
    // told as they are copied.
    const long long before = ThreadReadWriteCalls();
    wxString err;
    int told = 0;
    ASSERT_EQ(pvCopyFileBelowTopFolder(W(src), W(dir.Path()), W(dir.File("east/big.mxf")), err,
                                       [&] { ++told; }),
              pvOK)
        << err;
    EXPECT_LT(ThreadReadWriteCalls() - before, 16);
    EXPECT_TRUE(pvtest::ReadFile(dir.File("east/big.mxf")) == content);
    EXPECT_GE(told, 2);

    // Where the kernel copies nothing (a file of /proc, whose size reads as 0), the bytes still
    // arrive whole, and each piece through the buffer is told.
    told = 0;
    ASSERT_EQ(pvCopyFileBelowTopFolder("/proc/self/mountinfo", W(dir.Path()),
                                       W(dir.File("west/mountinfo")), err, [&] { ++told; }),
              pvOK)
        << err;
    EXPECT_NE(pvtest::ReadFile(dir.File("west/mountinfo")).find(" / "), std::string::npos);
    EXPECT_GE(told, 1);
    EXPECT_EQ(FolderNames(dir.Path()), (std::vector<std::string>{"big.mxf", "east", "west"}));
}

// A copy compares the source with the file whose CRC was checked after its last read too: a
// write into the source while the copy reads it (between two pieces) leaves no copy, under any
// name, rather than a copy of bytes nobody checked.
TEST(File, ACopyWhoseSourceIsWrittenWhileItIsReadIsNotPlaced)
{
    pvtest::TempDir dir;
    const std::string from = dir.File("download");
    {
        // Larger than one piece of the kernel's copy, so that the copy tells progress before
        // its end; sparse, so that it costs no disk.
        const int fd = open(from.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t(65) << 20)), 0);
        ASSERT_EQ(pwrite(fd, "checked", 7, 0), 7);
        close(fd);
    }
    pvSysFileIdentity checked;
    ASSERT_EQ(pvSysGetFileIdentity(W(from), checked), 0);
    ASSERT_EQ(mkdir(dir.File("top").c_str(), 0755), 0);
    bool written = false;
    const pvProgressHook writeOnce = [&]
    {
        if (written)
            return;
        written = true;
        // The change time moves by the clock's tick: one has passed since the check.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int fd = open(from.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, "CHANGED", 7, 0), 7);
        close(fd);
    };
    wxString err;
    EXPECT_EQ(pvCopyFileBelowTopFolder(W(from), W(dir.File("top")), W(dir.File("top/spot.mxf")),
                                       err, writeOnce, nullptr, &checked),
              pvERROR);
    EXPECT_TRUE(written);
    EXPECT_NE(err.find("the file is not the one whose CRC was checked"), wxString::npos) << err;
    EXPECT_TRUE(pvtest::FolderNames(dir.File("top")).empty());
}
