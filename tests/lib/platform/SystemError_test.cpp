#include "platform/SystemError.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "network/ShareConnect.h"
#include "support/TestSupport.h"
#include "utilities/FileInternals.h"

TEST(SystemError, MessagesAreOneLine)
{
    wxString message;
    ASSERT_TRUE(pvSysErrorMessage(ENOENT, message));
    EXPECT_EQ(message, "No such file or directory");
    EXPECT_FALSE(pvSysErrorMessage(99999, message));
}

// An error number reads the same wherever it is told: "(<number>) <the system's message>", and
// "(<number>) Unknown error <number>" where the system has none.
TEST(SystemError, AnErrorNumberHasOneTextEverywhere)
{
    struct Case
    {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {ENOENT, "(2) No such file or directory"},
        {EACCES, "(13) Permission denied"},
        {ENOSPC, "(28) No space left on device"},
        {99999, "(99999) Unknown error 99999"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(pvGetStringForErrorCode(static_cast<unsigned long>(c.code)), c.text);
        EXPECT_EQ(pvSysErrorWords(c.code), c.text);
        errno = c.code;
        EXPECT_EQ(pvGetLastSystemError(), c.text);
        errno = c.code;
        EXPECT_EQ(pvGetLastWindowsError(), c.text);
        EXPECT_EQ(pvErrorNumberText(c.code), c.text);
        EXPECT_EQ(pvMakeDirectoryErrorText("/a/b", c.code, pvSysEntryShown()),
                  wxString("Failed to make directory /a/b : ") + c.text);
    }
    // A share's error without a name of its own.
    EXPECT_EQ(WinErrShortMsg(ENOSPC), "(28) No space left on device");
}
