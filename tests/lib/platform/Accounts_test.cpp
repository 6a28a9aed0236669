#include "platform/Accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

// The process's own account and any account by its number, by the names the account database
// gives them; an account it does not know by its number.
TEST(Accounts, NamesOfTheProcesssOwnAndOfOtherAccounts)
{
    if (geteuid() == 0)
    {
        EXPECT_EQ(pvSysGetUserName(), "root");
        EXPECT_EQ(
            pvtest::InProcessAsAnotherAccount([] { return pvSysGetUserName().utf8_string(); }),
            "nobody");
    }
    else
    {
        // The name the account database gives, asked of it directly.
        const passwd* own = getpwuid(geteuid());
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(pvSysGetUserName(), own->pw_name);
    }
    EXPECT_EQ(pvSysGetAccountName(0), "root");
    EXPECT_EQ(pvSysGetAccountName(65534), "nobody");
    EXPECT_EQ(pvSysGetAccountName(3999999999u), "3999999999");
    unsigned gid = 1;
    ASSERT_TRUE(pvSysGetGroupId("root", gid));
    EXPECT_EQ(gid, 0u);
    EXPECT_FALSE(pvSysGetGroupId("no such group of palvane", gid));
}
