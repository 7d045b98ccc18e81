// The picture container: writer, reader, their round trip and the reader's
// limits.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "zorvik/plugin_protocol/image_container.hpp"

namespace zorvik::plugin_protocol {
namespace {

// Pixels are one byte value repeated, four bytes for each pixel whatever channel count the
// container later states. The width is widened to size_t first so that the product is not formed
// in 32 bits.
ImageFrame frame(std::uint32_t w, std::uint32_t h, std::uint32_t delay = 0, char fill = 'p') {
    return ImageFrame{std::string(std::size_t{w} * h * 4, fill), delay, w, h};
}

// Writes v least significant byte first, so 70 becomes 46 00 00 00. The string must already hold
// the four bytes from `at` on, since nothing is appended.
void set_u32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A raw container: header fields and then frame records of width x height.
std::string raw(std::uint8_t layout, std::uint32_t cw, std::uint32_t ch, std::uint8_t channels, std::uint8_t bpp,
                std::uint32_t count, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& frames) {
    // The header takes 19 bytes: magic at 0, layout at 4, canvas width at 5 and height at 9,
    // channels at 13, bits per pixel at 14, frame count at 15. The count is written as given and
    // not compared with `frames`, so a test can announce more records than it supplies.
    std::string b(19, '\0');
    std::memcpy(b.data(), kImageContainerMagic, 4);
    b[4] = static_cast<char>(layout);
    set_u32(b, 5, cw);
    set_u32(b, 9, ch);
    b[13] = static_cast<char>(channels);
    b[14] = static_cast<char>(bpp);
    set_u32(b, 15, count);
    for (auto [w, h] : frames) {
        // A record is 12 bytes of delay, width and height with the pixels right behind. The delay
        // is fixed at 40, which the end of ReaderLimits relies on.
        std::string rec(12, '\0');
        set_u32(rec, 0, 40);
        set_u32(rec, 4, w);
        set_u32(rec, 8, h);
        b += rec;
        b.append(std::size_t{w} * h * 4, 'x');
    }
    return b;
}

TEST(ImageContainer, BuildTakesTheCanvasFromAllFramesAndSingleForOne) {
    // Neither frame alone gives the canvas: the height 40 comes from the first and the width 30
    // from the second.
    std::vector<ImageFrame> two{frame(10, 40), frame(30, 20)};
    auto c = build_image_container(two, 3, 24, ImageLayout::Animation);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->canvas_width, 30u);
    EXPECT_EQ(c->canvas_height, 40u);
    EXPECT_EQ(c->layout, ImageLayout::Animation);
    EXPECT_EQ(c->frames, two);

    // With a single frame the requested layout gives way to Single. The size is 19 header bytes,
    // 12 for the record and 2 x 1 x 4 = 8 for the pixels, 39 in all.
    auto one = build_image_container({frame(2, 1)}, 4, 32, ImageLayout::Variants);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->layout, ImageLayout::Single);
    EXPECT_EQ(encode_image_container(*one).size(), 39u);
    EXPECT_EQ(image_container_size(1, 2), 39u);

    auto none = build_image_container({}, 4, 32, ImageLayout::Animation);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no frames decoded");
}

TEST(ImageContainer, EncodesTheFixedLayoutAndRoundTrips) {
    auto c = build_image_container({frame(2, 1, 70, 'a'), frame(1, 3, 20, 'b')}, 2, 16, ImageLayout::Animation);
    ASSERT_TRUE(c);
    auto bytes = encode_image_container(*c);
    // Delays 70 and 20 appear as 0x46 and 0x14, and the pixels take 8 and 12 bytes. The literals
    // need their explicit length 12 because they contain zero bytes, where a plain conversion to
    // std::string would stop.
    EXPECT_EQ(bytes, raw(1, 2, 3, 2, 16, 2, {}) + std::string("\x46\0\0\0\x02\0\0\0\x01\0\0\0", 12) +
                         std::string(8, 'a') + std::string("\x14\0\0\0\x01\0\0\0\x03\0\0\0", 12) +
                         std::string(12, 'b'));
    auto back = decode_image_container(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *c);

    // Written into an output segment: the same bytes at its start, the rest
    // untouched; a segment one byte too small takes nothing.
    std::string segment(bytes.size() + 3, '#');
    EXPECT_EQ(encode_image_container_into(*c, segment), bytes.size());
    EXPECT_EQ(segment, bytes + "###");
    std::string small(bytes.size() - 1, '#');
    auto refused = encode_image_container_into(*c, small);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "rendered output of " + std::to_string(bytes.size()) +
                                   " bytes does not fit the output segment of " + std::to_string(small.size()) +
                                   " bytes");
    // The 63 bytes are measured against the segment before the first one is written, so a refusal
    // leaves no partial container behind.
    EXPECT_EQ(small, std::string(bytes.size() - 1, '#'));
}

TEST(ImageContainer, ReaderLimits) {
    struct Case {
        const char* name;
        // A function rather than a string, so each input is built only when its row runs.
        std::function<std::string()> bytes;
        bool accepted;
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> many(4096, {1, 1});
    // Count and records agree in both large inputs, which leaves the number of frames as the only
    // reason to refuse 4097.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> too_many(4097, {1, 1});
    const Case cases[] = {
        {"empty", [] { return std::string(); }, false},
        {"header only, no frames", [] { return raw(0, 1, 1, 4, 32, 0, {}); }, false},
        {"one frame announced, none there", [] { return raw(0, 1, 1, 4, 32, 1, {}); }, false},
        {"plain frame",
         [] {
             return raw(0, 1, 1, 4, 32, 1, {{1, 1}});
         },
         true},
        {"wrong magic",
         [] {
             auto b = raw(0, 1, 1, 4, 32, 1, {{1, 1}});
             b[0] = 0;
             return b;
         },
         false},
        {"4096 frames", [&] { return raw(1, 1, 1, 4, 32, 4096, many); }, true},
        {"4097 frames", [&] { return raw(1, 1, 1, 4, 32, 4097, too_many); }, false},
        {"width 0",
         [] {
             return raw(0, 1, 1, 4, 32, 1, {{0, 1}});
         },
         false},
        {"height 0",
         [] {
             return raw(0, 1, 1, 4, 32, 1, {{1, 0}});
         },
         false},
        {"width 32768",
         [] {
             return raw(0, 0, 0, 4, 32, 1, {{32768, 1}});
         },
         true},
        {"width 32769",
         [] {
             return raw(0, 0, 0, 4, 32, 1, {{32769, 1}});
         },
         false},
        {"height 32769",
         [] {
             return raw(0, 0, 0, 4, 32, 1, {{1, 32769}});
         },
         false},
        {"canvas 0 x 0",
         [] {
             // A 2 x 2 frame passes with a 0 x 0 canvas: the reader bounds the canvas from above
             // but does not require it to cover the frames.
             return raw(0, 0, 0, 4, 32, 1, {{2, 2}});
         },
         true},
        {"canvas 32769",
         [] {
             return raw(0, 32769, 1, 4, 32, 1, {{1, 1}});
         },
         false},
        {"canvas height 32769",
         [] {
             return raw(0, 1, 32769, 4, 32, 1, {{1, 1}});
         },
         false},
        {"channels 0",
         [] {
             return raw(0, 1, 1, 0, 32, 1, {{1, 1}});
         },
         false},
        {"channels 5",
         [] {
             return raw(0, 1, 1, 5, 32, 1, {{1, 1}});
         },
         false},
        {"bits per pixel 0",
         [] {
             return raw(0, 1, 1, 1, 0, 1, {{1, 1}});
         },
         true},
        {"bits per pixel 255",
         [] {
             return raw(0, 1, 1, 1, 255, 1, {{1, 1}});
         },
         true},
        {"layout 7",
         [] {
             return raw(7, 1, 1, 4, 32, 1, {{1, 1}});
         },
         true},
        {"trailing bytes",
         [] {
             return raw(0, 1, 1, 4, 32, 1, {{1, 1}}) + "tail";
         },
         true},
        {"cut inside the last frame",
         [] {
             // The 2 x 2 frame needs 16 pixel bytes and finds 15.
             auto b = raw(1, 2, 2, 4, 32, 2, {{1, 1}, {2, 2}});
             b.pop_back();
             return b;
         },
         false},
        {"cut inside a frame header",
         [] {
             return raw(1, 2, 2, 4, 32, 2, {{1, 1}}) + std::string(5, '\0');
         },
         false},
        {"frame size overflowing",
         [] {
             // The four magic bytes only fill the delay field here. Width and height are both
             // 4294967295, whose product times 4 does not fit in 64 bits, so the reader must not
             // trust a computed length alone.
             return raw(0, 1, 1, 4, 32, 1, {}) + raw(0, 0, 0, 0, 0, 0, {}).substr(0, 4) +
                    std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
         },
         false},
    };
    for (const auto& c : cases) {
        auto bytes = c.bytes();
        auto decoded = decode_image_container(bytes);
        EXPECT_EQ(decoded.has_value(), c.accepted) << c.name;
    }
    auto seven = decode_image_container(raw(7, 1, 1, 4, 32, 1, {{1, 1}}));
    ASSERT_TRUE(seven);
    EXPECT_EQ(static_cast<int>(seven->layout), 7);
    // The header values all differ, so two fields read in the wrong order would show.
    auto kept = decode_image_container(raw(2, 5, 6, 3, 48, 1, {{1, 1}}));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->canvas_width, 5u);
    EXPECT_EQ(kept->canvas_height, 6u);
    EXPECT_EQ(kept->channels, 3);
    EXPECT_EQ(kept->bits_per_pixel, 48);
    EXPECT_EQ(kept->frames.at(0).delay_ms, 40u);
    EXPECT_EQ(kept->frames.at(0).pixels, std::string(4, 'x'));
}

TEST(ImageContainer, PixelBudgets) {
    struct Case {
        std::uint32_t w, h;
        std::uint64_t budget;
        PixelSize plain, strict;
    };
    // Both sides are scaled by the square root of budget over area and cut to whole pixels: 4000 x
    // 3000 shrinks by about 0.8165 to 3265 x 2449. A side never drops below 1, which is why 1 x
    // 10'000'000 still exceeds its budget in the plain version; the strict one shortens the long
    // side to 8'000'000.
    const Case cases[] = {
        {4000, 3000, 8'000'000, {3265, 2449}, {3265, 2449}},
        {2828, 2828, 8'000'000, {2828, 2828}, {2828, 2828}},
        {1, 10'000'000, 8'000'000, {1, 8'944'271}, {1, 8'000'000}},
        {1200, 1000, 1'000'000, {1095, 912}, {1095, 912}},
        {100000, 100000, 1, {1, 1}, {1, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_pixel_budget(c.w, c.h, c.budget), c.plain) << c.w << "x" << c.h;
        EXPECT_EQ(fit_pixel_budget_strict(c.w, c.h, c.budget), c.strict) << c.w << "x" << c.h;
    }
    // Header and records come off first, then four bytes count as one pixel: (39 - 19 - 12) / 4 =
    // 2. One byte less rounds down to 1, and 31 bytes leave no room for pixels.
    EXPECT_EQ(frame_pixel_budget(39, 1), 2u);
    EXPECT_EQ(frame_pixel_budget(38, 1), 1u);
    EXPECT_EQ(frame_pixel_budget(31, 1), 0u);
    EXPECT_EQ(frame_pixel_budget(33'554'432, 4096), 2044u);
    // The second argument is the pixel total over all frames. Two frames in 1000 bytes get 119
    // pixels each, and the container then takes 19 + 24 + 952 = 995 bytes.
    EXPECT_EQ(image_container_size(2, 2 * frame_pixel_budget(1000, 2)) <= 1000, true);
}

}  // namespace
}  // namespace zorvik::plugin_protocol
