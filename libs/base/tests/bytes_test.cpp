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

TEST(Bytes, LittleEndianWritersKeepTheLowBytes) {
    std::string out;
    put_le16(out, 0x12345);
    put_le32(out, 0x1'8765'4321ull);
    put_le64(out, 0x0102030405060708ull);
    EXPECT_EQ(out, std::string_view("\x45\x23\x21\x43\x65\x87\x08\x07\x06\x05\x04\x03\x02\x01", 14));
    EXPECT_EQ(le32(out, 2), 0x87654321u);
}
