/*
 * Checks the fixed-width integer readers and writers in both byte orders, over strings and raw
 * pointers. Bytes with the high bit set catch sign extension, and offsets above zero catch a
 * reader that ignores its offset.
 */
#include <gtest/gtest.h>

#include "zorvik/base/bytes.hpp"

using namespace zorvik::base;

TEST(Bytes, BothByteOrdersAtAnOffsetWithHighBitsSet) {
    const std::string_view b("\x00\x81\x02\xF3\xC4", 5);
    EXPECT_EQ(le16(b, 1), 0x0281u);
    EXPECT_EQ(be16(b, 1), 0x8102u);
    // Little-endian takes 81 as the lowest byte, then 02, F3 and C4. A sign-extended 81 would fill
    // the upper bytes with ones.
    EXPECT_EQ(le32(b, 1), 0xC4F30281u);
    EXPECT_EQ(be32(b, 1), 0x8102F3C4u);
}

TEST(Bytes, LittleEndianWritersKeepTheLowBytes) {
    std::string out;
    // The value needs 17 bits: the leading 1 is dropped and 45 23 is written.
    put_le16(out, 0x12345);
    put_le32(out, 0x1'8765'4321ull);
    put_le64(out, 0x0102030405060708ull);
    EXPECT_EQ(out, std::string_view("\x45\x23\x21\x43\x65\x87\x08\x07\x06\x05\x04\x03\x02\x01", 14));
    EXPECT_EQ(le32(out, 2), 0x87654321u);
}

// The 64-bit readers, and the raw-pointer readers (char and unsigned char)
// reading what the string readers do at the same offset.
TEST(Bytes, PointerAnd64BitReaders) {
    const std::string_view b("\xFF\x01\x82\x03\xF4\x05\x96\x07\xA8\x09", 10);
    EXPECT_EQ(le64(b, 1), 0xA8079605F4038201ull);
    EXPECT_EQ(be64(b, 1), 0x018203F4059607A8ull);
    // From offset 2 an eight-byte read ends exactly at the tenth and last byte.
    for (std::size_t at : {1uz, 2uz}) {
        const auto* u = reinterpret_cast<const unsigned char*>(b.data()) + at;
        const char* c = b.data() + at;
        EXPECT_EQ(le16(u), le16(b, at));
        EXPECT_EQ(le16(c), le16(b, at));
        EXPECT_EQ(le32(u), le32(b, at));
        EXPECT_EQ(be16(c), be16(b, at));
        EXPECT_EQ(be32(u), be32(b, at));
        EXPECT_EQ(le64(c), le64(b, at));
        EXPECT_EQ(be64(u), be64(b, at));
    }
}
