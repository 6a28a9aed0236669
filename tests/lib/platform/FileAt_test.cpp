#include "platform/FileAt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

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

TEST(FileAt, ExclusiveOpenTellsLockedFromMissing)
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

TEST(FileAt, DirectoriesAreCreatedOnceAndRecognised)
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
