#include <gtest/gtest.h>

#include <cstring>

#include "engine/signature.h"

TEST(ComputeChecksum, MatchesWorkedValues) {
    EXPECT_EQ(ComputeChecksum("abc", 3), 0xCADBBE3Du);
    EXPECT_EQ(ComputeChecksum("123456789", 9), 0x340BC6D9u);
    EXPECT_EQ(ComputeChecksum("abc", 0), 0xFFFFFFFFu);
    EXPECT_EQ(ComputeChecksum("abc", -5), 0xFFFFFFFFu);
}
