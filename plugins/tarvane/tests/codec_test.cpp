// The decompressing readers and compressing writers against the real tools.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec.hpp"
#include "fixtures.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::tarvane {
namespace {

using testing::q;
using testing::sh;

std::expected<std::string, std::string> decode_file(const std::string& path, TarCompression c, std::size_t chunk = 7000) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(std::string("cannot open"));
    FdReader file(fd.get(), false);
    auto dec = open_decoder(c, file);
    if (!dec) return std::unexpected(dec.error());
    std::string out;
    std::string buf(chunk, '\0');
    for (;;) {
        auto got = (*dec)->read(buf.data(), buf.size());
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return out;
        out.append(buf.data(), *got);
    }
}

struct MultiCase {
    const char* label;
    TarCompression compression;
    const char* tool;
    const char* make;  // shell text; $A and $B are inputs, $F the output
};

TEST(Decoder, ReadsEveryMemberStreamAndFrame) {
    const MultiCase cases[] = {
        {"gzip members", TarCompression::Gzip, "gzip", "gzip -c $A > $F && gzip -c $B >> $F"},
        {"pigz", TarCompression::Gzip, "pigz", "cat $A $B | pigz -p 4 -b 128 -c > $F"},
        {"pigz members", TarCompression::Gzip, "pigz", "pigz -c $A > $F && pigz -c $B >> $F"},
        {"bzip2 streams", TarCompression::Bzip2, "bzip2", "bzip2 -c $A > $F && bzip2 -c $B >> $F"},
        {"pbzip2", TarCompression::Bzip2, "pbzip2", "cat $A $B | pbzip2 -b1 -p4 -c > $F"},
        {"xz streams", TarCompression::Xz, "xz", "xz -c $A > $F && xz -c $B >> $F"},
        {"pixz", TarCompression::Xz, "pixz", "cat $A $B | pixz -p 4 > $F"},
        {"zstd frames", TarCompression::Zstd, "zstd", "zstd -q -c $A > $F && zstd -q -c $B >> $F"},
    };
    test_support::TempFolder dir;
    // Big enough that the parallel tools cut it into several blocks or streams.
    std::string a = testing::pattern(700'000, 1);
    std::string b = testing::pattern(500'003, 2);
    testing::write_file(dir.sub("a"), a);
    testing::write_file(dir.sub("b"), b);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (!testing::have_tools({c.tool})) {
            ADD_FAILURE() << c.tool << " is missing";
            continue;
        }
        std::string f = dir.sub(std::string("out-") + c.tool);
        sh(fmt::format("A={} B={} F={}; {}", q(dir.sub("a")), q(dir.sub("b")), q(f), c.make));
        auto got = decode_file(f, c.compression);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->size(), a.size() + b.size());
        EXPECT_TRUE(*got == a + b);
    }
}

TEST(Decoder, CutOrCorruptDataIsAnError) {
    test_support::TempFolder dir;
    std::string data = testing::pattern(300'000, 3);
    testing::write_file(dir.sub("d"), data);
    const std::pair<TarCompression, const char*> tools[] = {
        {TarCompression::Gzip, "gzip -c"}, {TarCompression::Bzip2, "bzip2 -c"},
        {TarCompression::Xz, "xz -c"}, {TarCompression::Zstd, "zstd -q -c"}};
    for (const auto& [c, cmd] : tools) {
        SCOPED_TRACE(cmd);
        std::string full = dir.sub("full");
        sh(fmt::format("{} {} > {}", cmd, q(dir.sub("d")), q(full)));
        std::string bytes = testing::read_file(full);
        testing::write_file(dir.sub("cut"), bytes.substr(0, bytes.size() / 2));
        EXPECT_FALSE(decode_file(dir.sub("cut"), c).has_value());
        std::string bad = bytes;
        for (std::size_t i = bad.size() / 3; i < bad.size() / 3 + 64; ++i) bad[i] = static_cast<char>(bad[i] ^ 0x5a);
        testing::write_file(dir.sub("bad"), bad);
        EXPECT_FALSE(decode_file(dir.sub("bad"), c).has_value());
    }
}

std::string encode(TarCompression c, const EncoderSettings& s, const std::string& data, const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    FdWriter file(fd.get());
    auto enc = open_encoder(c, s, file);
    EXPECT_TRUE(enc.has_value());
    if (!enc) return {};
    // Uneven pieces, some larger than the writers' buffers.
    for (std::size_t off = 0, step = 1; off < data.size(); off += step, step = step * 7 % 400'009 + 1) {
        EXPECT_TRUE((*enc)->write(data.data() + off, std::min(step, data.size() - off)).has_value());
    }
    EXPECT_TRUE((*enc)->finish().has_value());
    return testing::read_file(path);
}

TEST(Encoder, EveryLevelIsReadByTheTools) {
    test_support::TempFolder dir;
    std::string data = testing::pattern(1'500'000, 4);
    const std::pair<TarCompression, const char*> tools[] = {
        {TarCompression::Gzip, "gzip -dc"}, {TarCompression::Bzip2, "bzip2 -dc"},
        {TarCompression::Xz, "xz -dc"}, {TarCompression::Zstd, "zstd -q -dc"}};
    for (const auto& [c, cmd] : tools) {
        for (int level : {0, 1, 2}) {
            SCOPED_TRACE(fmt::format("{} level {}", cmd, level));
            std::string f = dir.sub("enc");
            encode(c, encoder_settings(c, level), data, f);
            EXPECT_TRUE(sh(fmt::format("{} {}", cmd, q(f))) == data);
            auto back = decode_file(f, c);
            ASSERT_TRUE(back.has_value()) << back.error();
            EXPECT_TRUE(*back == data);
        }
    }
}

TEST(Encoder, LevelSettings) {
    EXPECT_EQ(encoder_settings(TarCompression::Gzip, 0).level, 1);
    EXPECT_EQ(encoder_settings(TarCompression::Gzip, 1).level, 6);
    EXPECT_EQ(encoder_settings(TarCompression::Gzip, 2).level, 9);
    EXPECT_EQ(encoder_settings(TarCompression::Gzip, 7).level, 6);
    EXPECT_EQ(encoder_settings(TarCompression::Gzip, -1).level, 6);
    EXPECT_EQ(encoder_settings(TarCompression::Bzip2, 0).level, 1);
    EXPECT_EQ(encoder_settings(TarCompression::Bzip2, 2).level, 9);
    EXPECT_EQ(encoder_settings(TarCompression::Xz, 0).level, 1);
    EXPECT_EQ(encoder_settings(TarCompression::Xz, 2).level, 9);
    EXPECT_EQ(encoder_settings(TarCompression::Zstd, 1).level, 9);
    EXPECT_EQ(encoder_settings(TarCompression::Zstd, 2).level, 19);
    EXPECT_LE(encoder_settings(TarCompression::Xz, 2).threads, 2u);
    EXPECT_LE(encoder_settings(TarCompression::Xz, 1).threads, 8u);
    EXPECT_EQ(encoder_settings(TarCompression::Xz, 1).threads, available_threads(8));
    EXPECT_GE(available_threads(1000), 1u);
    EXPECT_EQ(available_threads(1), 1u);
}

TEST(Encoder, GzipHeaderCarriesNoNameNoTimeAndTheLevelFlag) {
    test_support::TempFolder dir;
    const std::pair<int, int> cases[] = {{0, 4}, {1, 0}, {2, 2}, {7, 0}};
    for (auto [index, xfl] : cases) {
        std::string out = encode(TarCompression::Gzip, encoder_settings(TarCompression::Gzip, index), "hello", dir.sub("g"));
        ASSERT_GE(out.size(), 10u);
        EXPECT_EQ(static_cast<unsigned char>(out[3]), 0u) << "flags";
        EXPECT_EQ(out.substr(4, 4), std::string(4, '\0')) << "mtime";
        EXPECT_EQ(static_cast<unsigned char>(out[8]), static_cast<unsigned>(xfl)) << "index " << index;
        EXPECT_EQ(static_cast<unsigned char>(out[9]), 255u) << "os";
    }
}

TEST(Encoder, XzStreamsCarryACrc64CheckWithOneThreadOrMany) {
    test_support::TempFolder dir;
    std::string data = testing::pattern(3'000'000, 5);
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        EncoderSettings s{1, threads};
        std::string out = encode(TarCompression::Xz, s, data, dir.sub("x.xz"));
        ASSERT_GE(out.size(), 12u);
        EXPECT_EQ(out.substr(0, 6), std::string("\xfd" "7zXZ\0", 6));
        EXPECT_EQ(static_cast<unsigned char>(out[7]), 0x04u) << "stream flags: CRC-64";
        if (testing::have_tools({"xz"})) {
            EXPECT_NE(sh("xz --robot -lv " + q(dir.sub("x.xz"))).find("CRC64"), std::string::npos);
            sh("xz -t " + q(dir.sub("x.xz")));
        }
    }
}

}  // namespace
}  // namespace zorvik::tarvane
