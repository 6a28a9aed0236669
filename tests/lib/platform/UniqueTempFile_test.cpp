/*
 * Checks pvSysCreateUniqueTempFileAt, which makes a file in a folder given by descriptor and
 * writes its name into the caller's buffer. Repeated calls must give distinct, empty, owner-only
 * files named prefix, eight characters, ".tmp"; a buffer too small must fail with nothing made.
 */
#include "platform/UniqueTempFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

TEST(UniqueTempFile, FilesAreNewEmptyPrivateAndNeverReused)
{
    pvtest::TempDir dir;
    // As the crash handler holds its folder: a descriptor for its path only.
    const int folder = open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i)
    {
        char name[32];
        const int fd = pvSysCreateUniqueTempFileAt(folder, "CrD", name, sizeof(name));
        ASSERT_GE(fd, 0);
        close(fd);
        // set::insert reports false for a name already seen, so any repeat across the 200 calls
        // fails here.
        EXPECT_TRUE(names.insert(name).second) << "name reused: " << name;
        const std::string made = name;
        EXPECT_EQ(made.rfind("CrD", 0), 0u) << made;
        EXPECT_EQ(made.substr(made.size() - 4), ".tmp") << made;
        // 3 + 8 + 4 = 15 characters, which needs a 16-byte buffer with its terminator.
        EXPECT_EQ(made.length(), 3u + 8u + 4u) << made;
        struct stat st;
        ASSERT_EQ(stat(dir.File(made).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    close(folder);
}

TEST(UniqueTempFile, NameTooLongFails)
{
    pvtest::TempDir dir;
    const int folder = open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // Fifteen bytes hold the whole name but not its terminator, so the call must refuse.
    char name[15];
    errno = 0;
    EXPECT_EQ(pvSysCreateUniqueTempFileAt(folder, "CrD", name, sizeof(name)), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The refusal comes before any file is created.
    EXPECT_TRUE(pvtest::FolderNames(dir.Path()).empty());
    close(folder);
}
