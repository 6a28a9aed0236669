/*
 * Checks that the running test program finds its own path, and that the path is absolute and ends
 * in the lib_tests binary.
 */
#include "platform/FileNames.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

TEST(FileNames, TheProgramsOwnPath)
{
    wxString path;
    ASSERT_TRUE(pvSysGetExecutablePath(path));
    EXPECT_TRUE(path.StartsWith("/")) << path;
    EXPECT_TRUE(path.EndsWith("/lib_tests")) << path;
}
