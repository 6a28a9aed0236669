/*
 * Exercises the kernel-service wrappers against the real file system and environment:
 * environment-variable expansion with defaults and a length limit, unique private temp files,
 * exclusive creation and opening, directory creation, drive types, creation times, error texts,
 * the program's path and user, and random bytes. Each test makes its own files in a TempDir.
 * EnvGuard objects set or unset exactly the variables a case depends on.
 */
#include "platform/KernelServices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace
{
// Expands with the PV_SYS_MAX_PATH limit and checks that the returned count is one more than the
// expanded length, as it is whenever the result fits.
wxString Expand(const wxString& in)
{
    wxString out;
    const size_t needed = pvSysExpandEnvironmentStrings(in, out, PV_SYS_MAX_PATH);
    EXPECT_EQ(needed, out.length() + 1) << in;
    return out;
}

} // namespace

TEST(KernelServices, ExpandsKnownUnknownAndDefaultNames)
{
    // ALLUSERSPROFILE and LOCALAPPDATA are unset so that the expansion falls back to its built-in
    // folders for those two names.
    pvtest::EnvGuard palvane("PV_TEST_VALUE", std::string("abc"));
    pvtest::EnvGuard allUsers("ALLUSERSPROFILE", std::nullopt);
    pvtest::EnvGuard local("LOCALAPPDATA", std::nullopt);

    struct Case
    {
        const char* in;
        wxString expected;
    };
    // The LOCALAPPDATA default depends on the account: with effective uid 0 it is /var/lib,
    // otherwise whatever pvSysLocalAppDataFolder gives.
    const wxString localDefault = geteuid() == 0 ? wxString("/var/lib") : pvSysLocalAppDataFolder();
    // An unset name and a lone or doubled % are kept as written. A % that starts no known name is
    // copied and scanning goes on, so "100% of %PV_TEST_VALUE%" keeps its first % and still
    // expands the name. Backslashes are left as they are.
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
    // 300 characters need 301 places, which is more than the limit, so the call reports 301 and
    // leaves out untouched.
    const wxString longText(wxUniChar('a'), 300);
    wxString out = "unchanged";
    EXPECT_EQ(pvSysExpandEnvironmentStrings(longText, out, PV_SYS_MAX_PATH), 301u);
    EXPECT_EQ(out, "unchanged");
    // 259 characters is the longest expansion that fits.
    EXPECT_EQ(pvSysExpandEnvironmentStrings(wxString(wxUniChar('b'), 259), out, PV_SYS_MAX_PATH),
              260u);
    EXPECT_EQ(out.length(), 259u);
}

// Two hundred files made in one folder must all get distinct names. Each must exist, be empty and
// carry mode 0600.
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
        // 3 for the CrD prefix, 8 for the varying part and 4 for .tmp give 15 characters.
        EXPECT_EQ(name.length(), 3u + 8u + 4u) << name;
        struct stat st;
        ASSERT_EQ(stat(path.utf8_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(KernelServices, UniqueTempFileNameTooLongFails)
{
    // A 16-byte buffer cannot hold /tmp/, CrD, eight characters and .tmp (5+3+8+4 = 20), so the
    // call fails with ENAMETOOLONG.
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

    // The plain target exists too, so creation fails and its contents stay as they were.
    EXPECT_EQ(pvSysCreateExclusiveFile(wxString::FromUTF8(target)), -1);
    EXPECT_EQ(pvtest::ReadFile(target), "precious");

    // A free name succeeds and yields an open descriptor, which the test must close.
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

    // The result is 0 when no one holds the file. It is PV_SYS_ERROR_SHARING_VIOLATION while
    // another descriptor holds a shared flock, and ENOENT for a missing name, so a caller can tell
    // a busy file from an absent one.
    EXPECT_EQ(pvSysTryExclusiveOpen(path), 0);
    const int holder = open(file.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_SH), 0);
    EXPECT_EQ(pvSysTryExclusiveOpen(path), PV_SYS_ERROR_SHARING_VIOLATION);
    // Closing the holder releases its flock, so the next try succeeds again.
    close(holder);
    EXPECT_EQ(pvSysTryExclusiveOpen(path), 0);
    EXPECT_EQ(pvSysTryExclusiveOpen(wxString::FromUTF8(dir.File("missing"))), ENOENT);
}

TEST(KernelServices, DirectoriesAreCreatedOnceAndRecognised)
{
    pvtest::TempDir dir;
    const wxString folder = wxString::FromUTF8(dir.File("Ünïcode folder"));
    EXPECT_FALSE(pvSysIsDirectory(folder));
    // Listing a folder that does not exist yet reports ENOENT.
    EXPECT_EQ(pvSysListFolder(folder), ENOENT);
    EXPECT_EQ(pvSysCreateDirectory(folder), 0);
    EXPECT_TRUE(pvSysIsDirectory(folder));
    EXPECT_EQ(pvSysListFolder(folder), 0);
    EXPECT_EQ(pvSysCreateDirectory(folder), PV_SYS_ERROR_ALREADY_EXISTS);
    // Parents are not created: a path two levels below the fresh folder fails with ENOENT.
    EXPECT_EQ(pvSysCreateDirectory(folder + "/a/b"), ENOENT);

    const std::string file = dir.File("plain");
    pvtest::WriteFile(file, "");
    EXPECT_FALSE(pvSysIsDirectory(wxString::FromUTF8(file)));
    // A plain file at the name gives PV_SYS_ERROR_FILE_EXISTS, which differs from the
    // PV_SYS_ERROR_ALREADY_EXISTS of an existing folder.
    EXPECT_EQ(pvSysCreateDirectory(wxString::FromUTF8(file)), PV_SYS_ERROR_FILE_EXISTS);
}

TEST(KernelServices, DriveTypes)
{
    pvtest::TempDir dir;
    const unsigned local = pvSysGetDriveType(wxString::FromUTF8(dir.Path()));
    // A temp folder may be on disk or in memory, so either fixed or ramdisk is accepted. /proc
    // counts as fixed, and a root that does not exist gives PV_DRIVE_NO_ROOT_DIR.
    EXPECT_TRUE(local == PV_DRIVE_FIXED || local == PV_DRIVE_RAMDISK) << local;
    EXPECT_EQ(pvSysGetDriveType("/proc/"), PV_DRIVE_FIXED);
    EXPECT_EQ(pvSysGetDriveType(wxString::FromUTF8(dir.File("no/such/root/"))),
              PV_DRIVE_NO_ROOT_DIR);
    // /dev/shm is checked only where it exists, and there it must count as a ramdisk.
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
    // ENODATA means the file system keeps no birth time, so the test is skipped rather than
    // failed.
    if (rc == ENODATA)
        GTEST_SKIP() << "this file system keeps no creation time";
    ASSERT_EQ(rc, 0);
    // The creation time must lie within five seconds of the current wall-clock time.
    EXPECT_LE(std::llabs(seconds - static_cast<int64_t>(time(nullptr))), 5);
    EXPECT_EQ(pvSysGetCreationTime(wxString::FromUTF8(dir.File("missing")), seconds), ENOENT);
}

TEST(KernelServices, ErrorMessagesAreOneLine)
{
    wxString message;
    ASSERT_TRUE(pvSysErrorMessage(ENOENT, message));
    EXPECT_EQ(message, "No such file or directory");
    // An error number with no known message makes the call return false.
    EXPECT_FALSE(pvSysErrorMessage(99999, message));
}

TEST(KernelServices, ProgramPathAndUser)
{
    wxString path;
    ASSERT_TRUE(pvSysGetExecutablePath(path));
    EXPECT_TRUE(path.EndsWith("/lib_tests")) << path;
    EXPECT_FALSE(pvSysGetUserName().empty());
    // The user name is known in advance only when running as root.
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
    // Two independent 32-byte draws are compared; for a working source, a match would only happen
    // by the rarest chance.
    EXPECT_NE(std::vector<unsigned char>(a, a + 32), std::vector<unsigned char>(b, b + 32));
}
