#include "platform/FileAt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FolderAt.h"
#include "platform/SystemError.h"
#include "support/TestSupport.h"

TEST(FileAt, ExclusiveCreateRefusesExistingNamesAndSymlinks)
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

TEST(FileAt, DirectoriesAreCreatedOnceAndRecognised)
{
    pvtest::TempDir dir;
    const wxString folder = wxString::FromUTF8(dir.File("Ünïcode folder"));
    EXPECT_FALSE(pvSysIsDirectory(folder));
    EXPECT_EQ(pvSysCreateDirectory(folder), 0);
    EXPECT_TRUE(pvSysIsDirectory(folder));
    EXPECT_EQ(pvSysCreateDirectory(folder), PV_SYS_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(pvSysCreateDirectory(folder + "/a/b"), ENOENT);

    const std::string file = dir.File("plain");
    pvtest::WriteFile(file, "");
    EXPECT_FALSE(pvSysIsDirectory(wxString::FromUTF8(file)));
    EXPECT_EQ(pvSysCreateDirectory(wxString::FromUTF8(file)), PV_SYS_ERROR_FILE_EXISTS);
}

// A name in a held folder is reached through the folder's descriptor: what is put at the
// folder's path later, and a link at the name, lead nowhere. The same path given as a path goes
// where the path leads, whatever was held before.
TEST(FileAt, ANameInAHeldFolderStaysInThatFolder)
{
    pvtest::TempDir dir;
    const std::string folder = dir.File("temp");
    const std::string elsewhere = dir.File("elsewhere");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const pvSysHeldFolder held(fd, folder);
    EXPECT_EQ(held.Path(), folder + "/");
    // The folder is moved aside and a link to another takes its path.
    ASSERT_EQ(rename(folder.c_str(), dir.File("aside").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);

    const pvSysFileAt inHeld(held, "made");
    EXPECT_EQ(inHeld.Path(), wxString::FromUTF8(folder + "/made"));
    const int made = pvSysCreateExclusiveFile(inHeld);
    ASSERT_GE(made, 0);
    close(made);
    EXPECT_EQ(pvtest::FolderNames(dir.File("aside")), std::vector<std::string>{"made"});
    EXPECT_TRUE(pvtest::FolderNames(elsewhere).empty());
    struct stat st;
    EXPECT_EQ(pvSysStatFile(inHeld, st), 0);
    EXPECT_EQ(pvSysStatFile(wxString::FromUTF8(folder + "/made"), st), ENOENT);

    // A link at a name of the held folder is never followed, one on a path is.
    pvtest::WriteFile(elsewhere + "/target", "not to be read");
    ASSERT_EQ(symlink((elsewhere + "/target").c_str(), (dir.File("aside") + "/link").c_str()), 0);
    errno = 0;
    EXPECT_EQ(pvSysOpenFile(pvSysFileAt(held, "link"), O_RDONLY), -1);
    EXPECT_EQ(errno, ELOOP);
    std::string data;
    EXPECT_EQ(pvSysReadRegularFile(wxString::FromUTF8(folder + "/target"), 100, data), 0);
    EXPECT_EQ(data, "not to be read");

    // Only one entry of the held folder is a name there.
    EXPECT_EQ(pvSysOpenFile(pvSysFileAt(held, "../elsewhere/target"), O_RDONLY), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pvSysRemoveOwnEntry(inHeld, false), 0);
    EXPECT_TRUE(pvtest::FolderNames(dir.File("aside")) == std::vector<std::string>{"link"});
}

// The one rename that never replaces: a file or a folder takes a free name, and a name held by a
// file, a folder (empty or not) or a link, dangling or not, stays as it was.
TEST(FileAt, ARenameWithoutReplacingTakesOnlyAFreeName)
{
    pvtest::TempDir dir;
    const int fd = open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pvtest::WriteFile(dir.File("held file"), "kept");
    ASSERT_EQ(mkdir(dir.File("held folder").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.File("held full folder").c_str(), 0700), 0);
    pvtest::WriteFile(dir.File("held full folder/inside"), "kept");
    ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dir.File("held link").c_str()), 0);

    struct Case
    {
        bool folder;
        const char* to;
        int expected;
    };
    const Case cases[] = {
        {false, "held file", EEXIST},       {false, "held folder", EEXIST},
        {false, "held link", EEXIST},       {true, "held file", EEXIST},
        {true, "held folder", EEXIST},      {true, "held full folder", EEXIST},
        {true, "held link", EEXIST},        {false, "free name of a file", 0},
        {true, "free name of a folder", 0},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.to);
        const std::string from = "moved " + std::to_string(n++);
        if (c.folder)
            ASSERT_EQ(mkdir(dir.File(from).c_str(), 0700), 0);
        else
            pvtest::WriteFile(dir.File(from), "moved");
        EXPECT_EQ(pvSysRenameAtNoReplace(fd, from, std::string(c.to)), c.expected);
        struct stat st;
        EXPECT_EQ(lstat(dir.File(from).c_str(), &st) == 0, c.expected != 0);
        if (c.expected == 0) {
            EXPECT_EQ(lstat(dir.File(c.to).c_str(), &st) == 0 && S_ISDIR(st.st_mode), c.folder);
        }
    }
    EXPECT_EQ(pvtest::ReadFile(dir.File("held file")), "kept");
    EXPECT_EQ(pvtest::ReadFile(dir.File("held full folder/inside")), "kept");
    EXPECT_EQ(access(dir.File("nowhere").c_str(), F_OK), -1);
    close(fd);
}
