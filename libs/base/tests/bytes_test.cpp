#include <gtest/gtest.h>

#include "zorvik/base/bytes.hpp"

using namespace zorvik::base;

TEST(Bytes, BothByteOrdersAtAnOffsetWithHighBitsSet) {
    const std::string_view b("\x00\x81\x02\xF3\xC4", 5);
    EXPECT_EQ(le16(b, 1), 0x0281u);
    EXPECT_EQ(be16(b, 1), 0x8102u);
    EXPECT_EQ(le32(b, 1), 0xC4F30281u);
    EXPECT_EQ(be32(b, 1), 0x8102F3C4u);
}
