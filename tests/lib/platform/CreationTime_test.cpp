/*
 * Checks that a newly written file's creation time is within five seconds of now, that a file
 * system keeping none answers ENODATA and the test skips, and that a missing file gives ENOENT.
 */
#include "platform/CreationTime.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

TEST(CreationTime, CreationTimeIsNowForANewFileOrUnknown)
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
