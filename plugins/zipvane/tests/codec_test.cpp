// The codecs: our Deflate64 inflater on plain deflate streams from zlib, and
// the checks on a decoded entry's size and CRC.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "codec.hpp"

namespace zorvik::zipvane {
namespace {

// Serves a string in pieces of at most `step` bytes and then returns 0, which is how drain() knows
// the data has ended. With the default step, requests for 4096 bytes of a 2500-byte string yield
// 1000, 1000, 500 and 0, so a codec reading from it has to cope with short reads.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string data, std::size_t step = 1000) : data_(std::move(data)), step_(step) {}
    CodecResult<std::size_t> read(unsigned char* buf, std::size_t n) override {
        std::size_t take = std::min({n, step_, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, take);
        pos_ += take;
        return take;
    }

private:
    std::string data_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

std::string raw_deflate(const std::string& plain, int level) {
    z_stream z{};
    // A window of -15 asks for raw deflate with a 32 KiB window and no zlib header or trailer, the
    // form zip entries hold. deflateBound sizes the output so that the single Z_FINISH call can
    // finish the stream.
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, plain.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Reads until the source returns 0; the first error is returned in place of whatever was gathered
// before it.
CodecResult<std::string> drain(ByteSource& s) {
    std::string out;
    unsigned char buf[777];
    while (true) {
        auto n = s.read(buf, sizeof buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
}

std::string sample() {
    std::string s;
    // The fixed seed gives the same text on every run: 200000 letters and 2062 phrases of 20
    // bytes, 241240 bytes in all.
    unsigned x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245 + 12345;
        s += static_cast<char>('a' + (x >> 16) % 7);
        if (i % 97 == 0) s += "the quick brown fox ";
    }
    return s;
}

TEST(Inflate64, DecodesDeflateStreamsAtEveryLevel) {
    const std::string plain = sample();
    for (int level : {0, 1, 6, 9}) {
        auto inflater = make_inflate64(std::make_unique<MemorySource>(raw_deflate(plain, level)), false);
        auto out = drain(*inflater);
        ASSERT_TRUE(out) << out.error().text;
        EXPECT_EQ(*out, plain) << "level " << level;
    }
}

TEST(Inflate64, RejectsTruncatedAndCorruptData) {
    const std::string packed = raw_deflate(sample(), 6);
    auto truncated = make_inflate64(std::make_unique<MemorySource>(packed.substr(0, packed.size() / 2)), true);
    auto r = drain(*truncated);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecError::Kind::InvalidData);
    // The first three bits of 0xFF announce a final block of type 3, which deflate reserves, so
    // the very first block header is invalid.
    auto junk = make_inflate64(std::make_unique<MemorySource>(std::string(100, '\xff')), true);
    EXPECT_FALSE(drain(*junk));
}

TEST(CheckedSource, CatchesWrongSizeAndCrc) {
    const std::string plain = "hello world";
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(plain.data()), 11));
    auto good = make_checked(std::make_unique<MemorySource>(plain), 11, crc, true);
    EXPECT_TRUE(drain(*good));
    // One flipped bit in the expected CRC leaves the size right, so only the CRC check can fail.
    auto bad_crc = make_checked(std::make_unique<MemorySource>(plain), 11, crc ^ 1, true);
    auto r = drain(*bad_crc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "CRC mismatch");
    auto longer = make_checked(std::make_unique<MemorySource>(plain), 5, crc, false);
    EXPECT_FALSE(drain(*longer));
}

}  // namespace
}  // namespace zorvik::zipvane
