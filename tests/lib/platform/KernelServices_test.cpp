#include "platform/KernelServices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace
{
wxString Expand(const wxString& in)
{
    wxString out;
    const size_t needed = pvSysExpandEnvironmentStrings(in, out, PV_SYS_MAX_PATH);
    EXPECT_EQ(needed, out.length() + 1) << in;
    return out;
}

// What lstat tells of an entry (a link's own), for a test that it was left as it was.
struct EntryState
{
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    mode_t mode = 0;
    std::string target;

    bool operator==(const EntryState& o) const
    {
        return exists == o.exists && dev == o.dev && ino == o.ino && uid == o.uid &&
               mode == o.mode && target == o.target;
    }
};

EntryState StateOf(const std::string& path)
{
    EntryState state;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return state;
    state = {true, st.st_dev, st.st_ino, st.st_uid, st.st_mode, ""};
    if (S_ISLNK(st.st_mode))
    {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof(target));
        state.target = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }
    return state;
}

// A folder the process owns that no other account may enter or write.
void ExpectPrivateFolder(const std::string& path)
{
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_uid, geteuid()) << path;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
}

std::string OwnName()
{
    return "palvane-" + std::to_string(geteuid());
}

wxString OwnTempFolder(const std::string& base, wxString& squatted)
{
    wxString folder;
    EXPECT_EQ(pvSysGetOwnTempFolder(wxString::FromUTF8(base), folder, squatted), 0) << base;
    return folder;
}
} // namespace

TEST(KernelServices, ExpandsKnownUnknownAndDefaultNames)
{
    pvtest::EnvGuard palvane("PV_TEST_VALUE", std::string("abc"));
    pvtest::EnvGuard allUsers("ALLUSERSPROFILE", std::nullopt);
    pvtest::EnvGuard local("LOCALAPPDATA", std::nullopt);

    struct Case
    {
        const char* in;
        wxString expected;
    };
    const wxString localDefault = geteuid() == 0 ? wxString("/var/lib") : pvSysLocalAppDataFolder();
    const std::vector<Case> cases = {
        {"plain text", "plain text"},
        {"%PV_TEST_VALUE%", "abc"},
        {"x%PV_TEST_VALUE%y%PV_TEST_VALUE%", "xabcyabc"},
        {"%PV_NOT_SET_ANYWHERE%\\PalvaneApp", "%PV_NOT_SET_ANYWHERE%\\PalvaneApp"},
        {"100% of %PV_TEST_VALUE%", "100% of abc"},
        {"50%", "50%"},
        {"%%", "%%"},
        {"%ALLUSERSPROFILE%\\PalvaneApp", "/etc\\PalvaneApp"},
        {"%LOCALAPPDATA%/PalvaneApp", localDefault + "/PalvaneApp"},
        {"%unknown%%PV_TEST_VALUE%", "%unknown%abc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Expand(c.in), c.expected) << c.in;
}

TEST(KernelServices, ExpansionFolderVariablesOverrideDefaults)
{
    pvtest::EnvGuard allUsers("ALLUSERSPROFILE", std::string("/srv/all"));
    pvtest::EnvGuard local("LOCALAPPDATA", std::string("/srv/local"));
    EXPECT_EQ(Expand("%ALLUSERSPROFILE%/PalvaneApp"), "/srv/all/PalvaneApp");
    EXPECT_EQ(Expand("%LOCALAPPDATA%/PalvaneApp"), "/srv/local/PalvaneApp");
}

TEST(KernelServices, ExpansionTooLongReportsNeededRoomAndLeavesOutput)
{
    const wxString longText(wxUniChar('a'), 300);
    wxString out = "unchanged";
    EXPECT_EQ(pvSysExpandEnvironmentStrings(longText, out, PV_SYS_MAX_PATH), 301u);
    EXPECT_EQ(out, "unchanged");
    // 259 characters is the longest expansion that fits.
    EXPECT_EQ(pvSysExpandEnvironmentStrings(wxString(wxUniChar('b'), 259), out, PV_SYS_MAX_PATH),
              260u);
    EXPECT_EQ(out.length(), 259u);
}

TEST(KernelServices, TempPathEndsWithSlashAndReportsRoom)
{
    pvtest::TempDir dir;
    pvtest::EnvGuard tmp("TMPDIR", dir.Path());
    wxString out;
    const size_t length = pvSysGetTempPath(out, PV_SYS_MAX_PATH);
    EXPECT_EQ(out, wxString::FromUTF8(dir.Path() + "/"));
    EXPECT_EQ(length, out.length());

    char bytes[PV_SYS_MAX_PATH];
    EXPECT_EQ(pvSysGetTempPathA(bytes, sizeof(bytes)), length);
    EXPECT_EQ(std::string(bytes), dir.Path() + "/");

    // Too small: the room needed comes back and nothing is written.
    wxString small = "kept";
    EXPECT_EQ(pvSysGetTempPath(small, 4), length + 1);
    EXPECT_EQ(small, "kept");
    EXPECT_EQ(pvSysGetTempPathA(bytes, 4), length + 1);

    pvtest::EnvGuard none("TMPDIR", std::nullopt);
    EXPECT_EQ(pvSysGetTempPath(out, PV_SYS_MAX_PATH), 5u);
    EXPECT_EQ(out, "/tmp/");
}

TEST(KernelServices, UniqueTempFilesAreNewEmptyPrivateAndNeverReused)
{
    pvtest::TempDir dir;
    std::set<wxString> names;
    for (int i = 0; i < 200; ++i)
    {
        wxString path;
        ASSERT_EQ(pvSysCreateUniqueTempFile(wxString::FromUTF8(dir.Path()), "CrD", path), 0);
        EXPECT_TRUE(names.insert(path).second) << "name reused: " << path;
        const wxString name = path.AfterLast('/');
        EXPECT_TRUE(name.StartsWith("CrD")) << name;
        EXPECT_TRUE(name.EndsWith(".tmp")) << name;
        EXPECT_EQ(name.length(), 3u + 8u + 4u) << name;
        struct stat st;
        ASSERT_EQ(stat(path.utf8_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(KernelServices, UniqueTempFileNameTooLongFails)
{
    char path[16];
    errno = 0;
    EXPECT_EQ(pvSysCreateUniqueTempFileA("/tmp/", "CrD", path, sizeof(path)), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(KernelServices, ExclusiveCreateRefusesExistingNamesAndSymlinks)
{
    pvtest::TempDir dir;
    const std::string target = dir.File("victim");
    pvtest::WriteFile(target, "precious");
    const std::string link = dir.File("planted");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    // A symbolic link planted at the name is not followed and the target stays intact.
    errno = 0;
    EXPECT_EQ(pvSysCreateExclusiveFile(wxString::FromUTF8(link)), -1);
    EXPECT_EQ(errno, EEXIST);
    // A dangling link is not followed either: nothing is created at its target.
    const std::string dangling = dir.File("dangling");
    ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(pvSysCreateExclusiveFile(wxString::FromUTF8(dangling)), -1);
    EXPECT_NE(access(dir.File("nowhere").c_str(), F_OK), 0);

    EXPECT_EQ(pvSysCreateExclusiveFile(wxString::FromUTF8(target)), -1);
    EXPECT_EQ(pvtest::ReadFile(target), "precious");

    const int fd = pvSysCreateExclusiveFile(wxString::FromUTF8(dir.File("new")));
    ASSERT_GE(fd, 0);
    close(fd);
}

TEST(KernelServices, ExclusiveOpenTellsLockedFromMissing)
{
    pvtest::TempDir dir;
    const std::string file = dir.File("held.txt");
    pvtest::WriteFile(file, "x");
    const wxString path = wxString::FromUTF8(file);

    EXPECT_EQ(pvSysTryExclusiveOpen(path), 0);
    const int holder = open(file.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_SH), 0);
    EXPECT_EQ(pvSysTryExclusiveOpen(path), PV_SYS_ERROR_SHARING_VIOLATION);
    close(holder);
    EXPECT_EQ(pvSysTryExclusiveOpen(path), 0);
    EXPECT_EQ(pvSysTryExclusiveOpen(wxString::FromUTF8(dir.File("missing"))), ENOENT);
}

TEST(KernelServices, DirectoriesAreCreatedOnceAndRecognised)
{
    pvtest::TempDir dir;
    const wxString folder = wxString::FromUTF8(dir.File("Ünïcode folder"));
    EXPECT_FALSE(pvSysIsDirectory(folder));
    EXPECT_EQ(pvSysListFolder(folder), ENOENT);
    EXPECT_EQ(pvSysCreateDirectory(folder), 0);
    EXPECT_TRUE(pvSysIsDirectory(folder));
    EXPECT_EQ(pvSysListFolder(folder), 0);
    EXPECT_EQ(pvSysCreateDirectory(folder), PV_SYS_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(pvSysCreateDirectory(folder + "/a/b"), ENOENT);

    const std::string file = dir.File("plain");
    pvtest::WriteFile(file, "");
    EXPECT_FALSE(pvSysIsDirectory(wxString::FromUTF8(file)));
    EXPECT_EQ(pvSysCreateDirectory(wxString::FromUTF8(file)), PV_SYS_ERROR_FILE_EXISTS);
}

TEST(KernelServices, DriveTypes)
{
    pvtest::TempDir dir;
    const unsigned local = pvSysGetDriveType(wxString::FromUTF8(dir.Path()));
    EXPECT_TRUE(local == PV_DRIVE_FIXED || local == PV_DRIVE_RAMDISK) << local;
    EXPECT_EQ(pvSysGetDriveType("/proc/"), PV_DRIVE_FIXED);
    EXPECT_EQ(pvSysGetDriveType(wxString::FromUTF8(dir.File("no/such/root/"))),
              PV_DRIVE_NO_ROOT_DIR);
    if (pvSysGetDriveType("/dev/shm/") != PV_DRIVE_NO_ROOT_DIR)
    {
        EXPECT_EQ(pvSysGetDriveType("/dev/shm/"), PV_DRIVE_RAMDISK);
    }
}

TEST(KernelServices, CreationTimeIsNowForANewFileOrUnknown)
{
    pvtest::TempDir dir;
    const std::string file = dir.File("born");
    pvtest::WriteFile(file, "x");
    int64_t seconds = 0;
    const int rc = pvSysGetCreationTime(wxString::FromUTF8(file), seconds);
    if (rc == ENODATA)
        GTEST_SKIP() << "this file system keeps no creation time";
    ASSERT_EQ(rc, 0);
    EXPECT_LE(std::llabs(seconds - static_cast<int64_t>(time(nullptr))), 5);
    EXPECT_EQ(pvSysGetCreationTime(wxString::FromUTF8(dir.File("missing")), seconds), ENOENT);
}

TEST(KernelServices, ErrorMessagesAreOneLine)
{
    wxString message;
    ASSERT_TRUE(pvSysErrorMessage(ENOENT, message));
    EXPECT_EQ(message, "No such file or directory");
    EXPECT_FALSE(pvSysErrorMessage(99999, message));
}

TEST(KernelServices, ProgramPathAndUser)
{
    wxString path;
    ASSERT_TRUE(pvSysGetExecutablePath(path));
    EXPECT_TRUE(path.EndsWith("/lib_tests")) << path;
    EXPECT_FALSE(pvSysGetUserName().empty());
    if (geteuid() == 0)
    {
        EXPECT_EQ(pvSysGetUserName(), "root");
    }
}

TEST(KernelServices, RandomBytesVary)
{
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(pvSysRandomBytes(a, sizeof(a)));
    ASSERT_TRUE(pvSysRandomBytes(b, sizeof(b)));
    EXPECT_NE(std::vector<unsigned char>(a, a + 32), std::vector<unsigned char>(b, b + 32));
}

// The process keeps its temporary files in the temporary folder itself only when no other
// account can write it; anywhere else in a private folder of its own, made 0700 whatever the
// umask, the same on every call, which the crash handler then names too.
TEST(KernelServices, OwnTempFolderIsTheTemporaryFolderOnlyWhenNoOtherAccountMayWriteIt)
{
    struct Case
    {
        const char* what;
        mode_t mode;
        uid_t owner;
        bool itself;
    };
    const Case cases[] = {
        {"private", 0700, 0, true},
        {"readable by all", 0755, 0, true},
        {"every account may write", 01777, 0, false},
        {"its group may write", 0775, 0, false},
        {"another account's", 0755, 65534, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        pvtest::TempDir dir;
        ASSERT_EQ(chown(dir.Path().c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(dir.Path().c_str(), c.mode), 0);
        const mode_t umaskBefore = umask(0277);
        wxString squatted = "unchanged";
        const wxString folder = OwnTempFolder(dir.Path(), squatted);
        umask(umaskBefore);
        EXPECT_TRUE(squatted.empty()) << squatted;
        const std::string own = dir.File(OwnName());
        EXPECT_EQ(folder.utf8_string(), c.itself ? dir.Path() + "/" : own + "/");
        if (c.itself)
            EXPECT_TRUE(pvtest::FolderNames(dir.Path()).empty());
        else
            ExpectPrivateFolder(own);
        const EntryState made = StateOf(own);
        EXPECT_EQ(OwnTempFolder(dir.Path(), squatted), folder);
        EXPECT_TRUE(StateOf(own) == made);

        // The crash handler's folder follows while $TMPDIR names this folder.
        pvtest::EnvGuard tmp("TMPDIR", dir.Path());
        char bytes[PV_SYS_MAX_PATH];
        EXPECT_EQ(pvSysGetTempPathA(bytes, sizeof(bytes)), folder.utf8_string().size());
        EXPECT_EQ(std::string(bytes), folder.utf8_string());
        pvtest::TempDir other;
        pvtest::EnvGuard elsewhere("TMPDIR", other.Path());
        pvSysGetTempPathA(bytes, sizeof(bytes));
        EXPECT_EQ(std::string(bytes), other.Path() + "/");
    }
}

// Whatever holds the name of the process's folder in a folder every account may write is left
// exactly as it is: the process makes a fresh private folder beside it, tells the held path
// once, and keeps using that folder while it checks out.
TEST(KernelServices, OwnTempFolderLeavesWhatHoldsItsNameAndUsesAFreshOne)
{
    pvtest::TempDir outside;
    ASSERT_EQ(chmod(outside.Path().c_str(), 0700), 0);
    struct Case
    {
        const char* what;
        std::function<void(const std::string& name)> plant;
    };
    const Case cases[] = {
        {"another account's folder",
         [](const std::string& name)
         {
             ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
             ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
         }},
        {"a link to a private folder",
         [&](const std::string& name)
         {
             ASSERT_EQ(symlink(outside.Path().c_str(), name.c_str()), 0);
             ASSERT_EQ(lchown(name.c_str(), 65534, 65534), 0);
         }},
        {"a file", [](const std::string& name) { pvtest::WriteFile(name, "x"); }},
        {"a folder of ours others may enter",
         [](const std::string& name)
         {
             ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
             ASSERT_EQ(chmod(name.c_str(), 0755), 0);
         }},
    };
    const std::regex fresh(".*/" + OwnName() + "-[A-Z2-7]{10}/");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        pvtest::TempDir dir;
        ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0);
        const std::string held = dir.File(OwnName());
        c.plant(held);
        const EntryState before = StateOf(held);

        wxString squatted;
        const wxString folder = OwnTempFolder(dir.Path(), squatted);
        ASSERT_TRUE(std::regex_match(folder.utf8_string(), fresh)) << folder;
        EXPECT_EQ(folder.utf8_string().rfind(dir.Path() + "/", 0), 0u) << folder;
        EXPECT_EQ(squatted.utf8_string(), held);
        ExpectPrivateFolder(folder.utf8_string());
        EXPECT_TRUE(StateOf(held) == before);
        EXPECT_TRUE(pvtest::FolderNames(outside.Path()).empty());

        // Told once; the same folder while it checks out, a new one once it is gone.
        EXPECT_EQ(OwnTempFolder(dir.Path(), squatted), folder);
        EXPECT_TRUE(squatted.empty()) << squatted;
        ASSERT_EQ(rmdir(folder.utf8_str()), 0);
        const wxString next = OwnTempFolder(dir.Path(), squatted);
        EXPECT_TRUE(std::regex_match(next.utf8_string(), fresh)) << next;
        EXPECT_NE(next, folder);
        EXPECT_EQ(squatted.utf8_string(), held);
        EXPECT_TRUE(StateOf(held) == before);
        EXPECT_EQ(pvtest::FolderNames(dir.Path()).size(), 2u);
    }
}
