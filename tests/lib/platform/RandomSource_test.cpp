/*
 * Checks that two 32-byte requests for random bytes both succeed and differ, which a fixed or
 * failing source would not.
 */
#include "platform/RandomSource.h"

#include <vector>

#include <gtest/gtest.h>

TEST(RandomSource, RandomBytesVary)
{
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(pvSysRandomBytes(a, sizeof(a)));
    ASSERT_TRUE(pvSysRandomBytes(b, sizeof(b)));
    EXPECT_NE(std::vector<unsigned char>(a, a + 32), std::vector<unsigned char>(b, b + 32));
}
