#include "platform/UniqueTempFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

TEST(UniqueTempFile, FilesAreNewEmptyPrivateAndNeverReused)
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

TEST(UniqueTempFile, NameTooLongFails)
{
    char path[16];
    errno = 0;
    EXPECT_EQ(pvSysCreateUniqueTempFileA("/tmp/", "CrD", path, sizeof(path)), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}
