// The compressors of the pack levels against the real tools.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tar_codec.hpp"
#include "fixtures.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::tarvane {
namespace {

using testing::q;
using testing::sh;

// Compresses `data` into the file at `path` and returns the file's bytes. The file is read back
// only after finish(), which lets the encoder write what it still holds. If no encoder can be
// opened, the test is marked failed and the result is empty.
std::string encode(TarCompression c, const codec::EncoderOptions& s, const std::string& data, const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    FdWriter file(fd.get());
    auto enc = open_tar_encoder(c, s, file);
    EXPECT_TRUE(enc.has_value());
    if (!enc) return {};
    // Uneven pieces, some larger than the writers' buffers.
    for (std::size_t off = 0, step = 1; off < data.size(); off += step, step = step * 7 % 400'009 + 1) {
        // The steps run 1, 8, 57, 400, 2801, 19608, 137257, 160782 and so on, never above 400009;
        // min() cuts the last one to what is left.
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
            // Each round reuses the same file, which encode() truncates on opening.
            encode(c, encoder_settings(c, level), data, f);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing 1.5 million bytes.
            EXPECT_TRUE(sh(fmt::format("{} {}", cmd, q(f))) == data);
        }
    }
}

TEST(Encoder, LevelSettings) {
    EXPECT_EQ(encoder_settings(TarCompression::Gzip, 0).level, 1);
    EXPECT_EQ(encoder_settings(TarCompression::Gzip, 1).level, 6);
    EXPECT_EQ(encoder_settings(TarCompression::Gzip, 2).level, 9);
    // An index outside 0 to 2 falls back to the middle level, the same as index 1.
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
    // The thread count depends on the machine, so it is compared with the same call made here and
    // otherwise only bounded.
    EXPECT_EQ(encoder_settings(TarCompression::Xz, 1).threads, codec::available_threads(8));
    EXPECT_GE(codec::available_threads(1000), 1u);
    EXPECT_EQ(codec::available_threads(1), 1u);
}

TEST(Encoder, GzipHeaderCarriesNoNameNoTimeAndTheLevelFlag) {
    test_support::TempFolder dir;
    // Pairs of level index and expected extra-flags byte: in the gzip format 4 stands for the
    // fastest method and 2 for the strongest. Index 7 falls back to level 6 and so gives 0, as
    // index 1 does.
    const std::pair<int, int> cases[] = {{0, 4}, {1, 0}, {2, 2}, {7, 0}};
    for (auto [index, xfl] : cases) {
        std::string out = encode(TarCompression::Gzip, encoder_settings(TarCompression::Gzip, index), "hello", dir.sub("g"));
        // Stops a short output here, as the checks below index up to byte 9.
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
        codec::EncoderOptions s{1, threads};
        std::string out = encode(TarCompression::Xz, s, data, dir.sub("x.xz"));
        ASSERT_GE(out.size(), 12u);
        // The literal is split because "\xfd7" would be read as one longer hex escape, and the
        // length is given because the magic ends in a zero byte.
        EXPECT_EQ(out.substr(0, 6), std::string("\xfd" "7zXZ\0", 6));
        EXPECT_EQ(static_cast<unsigned char>(out[7]), 0x04u) << "stream flags: CRC-64";
        // The header checks above need no tool; this closer look is left out where xz is missing.
        if (testing::have_tools({"xz"})) {
            EXPECT_NE(sh("xz --robot -lv " + q(dir.sub("x.xz"))).find("CRC64"), std::string::npos);
            sh("xz -t " + q(dir.sub("x.xz")));
        }
    }
}

}  // namespace
}  // namespace zorvik::tarvane
