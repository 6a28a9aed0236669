#include "platform/SystemError.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

TEST(SystemError, MessagesAreOneLine)
{
    wxString message;
    ASSERT_TRUE(pvSysErrorMessage(ENOENT, message));
    EXPECT_EQ(message, "No such file or directory");
    EXPECT_FALSE(pvSysErrorMessage(99999, message));
}
