// The icon renderer on icon files made at test time by ImageMagick,
// png2icns and opj_compress, and on small hand-made ones (palette icons,
// damaged files).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "icon_render.hpp"
#include "zorvik/test_support/picture_test.hpp"

namespace zorvik::iconvane {
namespace {

namespace pp = plugin_protocol;
using test_support::pixel;
using test_support::rgba;
using test_support::TempFolder;
constexpr auto make = test_support::make_file;
using namespace std::literals;

constexpr std::uint64_t kCapacity = 32ull * 1024 * 1024;

pp::ImageContainer render_ok(const std::string& bytes, std::uint64_t capacity = kCapacity) {
    return test_support::expect_container(render_icons(bytes, capacity), capacity);
}

std::string png32(const std::string& size, const std::string& colour, const std::string& name) {
    return fmt::format("convert -size {} xc:'{}' PNG32:{}", size, colour, name);
}

std::string be32(std::size_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// One element of an icon family, and a family of elements.
std::string element(std::string_view type, std::string_view data) {
    return std::string(type) + be32(data.size() + 8) + std::string(data);
}
std::string family_of(const std::string& body) { return "icns" + be32(body.size() + 8) + body; }

TEST(IconRender, IcoEntriesSmallestFirst) {
    TempFolder dir;
    make(dir, "a48.png", png32("48x48", "red", "a48.png"));
    make(dir, "a16.png", png32("16x16", "#0000ff80", "a16.png"));
    make(dir, "a32.png", png32("32x32", "lime", "a32.png"));
    make(dir, "b32.png", png32("32x32", "white", "b32.png"));
    make(dir, "a256.png", png32("256x256", "black", "a256.png"));
    auto three = render_ok(make(dir, "x.ico", "convert a48.png a16.png a32.png x.ico"));
    ASSERT_EQ(three.frames.size(), 3u);
    EXPECT_EQ(three.layout, pp::ImageLayout::Variants);
    EXPECT_EQ(three.canvas_width, 48u);
    EXPECT_EQ(three.canvas_height, 48u);
    EXPECT_EQ(three.channels, 4);
    EXPECT_EQ(three.bits_per_pixel, 32);
    const std::uint32_t sides[] = {16, 32, 48};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(three.frames[i].width, sides[i]);
        EXPECT_EQ(three.frames[i].delay_ms, 0u);
    }
    EXPECT_EQ(pixel(three.frames[0], 3, 3), rgba(0, 0, 255, 128));
    EXPECT_EQ(pixel(three.frames[2], 47, 0), rgba(255, 0, 0, 255));

    auto same = render_ok(make(dir, "s.ico", "convert a32.png b32.png s.ico"));
    ASSERT_EQ(same.frames.size(), 2u);
    EXPECT_EQ(pixel(same.frames[0], 0, 0), rgba(0, 255, 0, 255));
    EXPECT_EQ(pixel(same.frames[1], 0, 0), rgba(255, 255, 255, 255));

    auto one = render_ok(make(dir, "o.ico", "convert a256.png o.ico"));  // stored as PNG
    ASSERT_EQ(one.frames.size(), 1u);
    EXPECT_EQ(one.layout, pp::ImageLayout::Single);
    EXPECT_EQ(one.frames[0].width, 256u);
    EXPECT_EQ(pixel(one.frames[0], 255, 255), rgba(0, 0, 0, 255));

    auto palette = render_ok(make(dir, "p.ico", "convert -size 16x16 xc:red -colors 2 -type Palette p.ico"));
    ASSERT_EQ(palette.frames.size(), 1u);
    EXPECT_EQ(pixel(palette.frames[0], 5, 5), rgba(255, 0, 0, 255));

    // Pictures that would not fit the output are shrunk together.
    auto fitted = render_ok(make(dir, "x.ico", "true"), pp::image_container_size(3, 300));
    ASSERT_EQ(fitted.frames.size(), 3u);
    EXPECT_LE(fitted.frames[2].width, 17u);

    // Written straight into an output segment, the same container, fitted
    // to the segment's size.
    std::string ico = make(dir, "x.ico", "true");
    for (std::size_t size : {std::size_t{kCapacity}, std::size_t{pp::image_container_size(3, 300)}}) {
        std::string segment(size, '\0');
        auto n = render_icons_into(ico, segment);
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(segment.substr(0, *n), render_icons(ico, size).value());
    }
}

TEST(IconRender, IcnsFamilies) {
    TempFolder dir;
    make(dir, "a16.png", png32("16x16", "red", "a16.png"));
    make(dir, "a32.png", png32("32x32", "#0000ff80", "a32.png"));
    make(dir, "a128.png", png32("128x128", "lime", "a128.png"));
    auto family = render_ok(make(dir, "x.icns", "png2icns x.icns a128.png a16.png a32.png"));
    ASSERT_EQ(family.frames.size(), 3u);
    EXPECT_EQ(family.layout, pp::ImageLayout::Variants);
    EXPECT_EQ(family.frames[0].width, 16u);
    EXPECT_EQ(family.frames[2].width, 128u);
    EXPECT_EQ(pixel(family.frames[0], 0, 0), rgba(255, 0, 0, 255));
    EXPECT_EQ(pixel(family.frames[2], 127, 127), rgba(0, 255, 0, 255));
    EXPECT_EQ(static_cast<unsigned char>(pixel(family.frames[1], 1, 1)[3]), 128);

    // A PNG element with one that is broken: the good one is shown.
    std::string png = make(dir, "a16.png", "true");
    auto mixed = render_ok(family_of(element("ic08", png) + element("ic07", png.substr(0, 30))));
    EXPECT_EQ(mixed.frames.size(), 1u);

    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"it32 without its mask", family_of(element("it32", std::string(4, '\0') + "\x80\xff")),
         "icns file has no icons"},
        {"only a mask", family_of(element("t8mk", std::string(16384, 'x'))), "icns file has no icons"},
        {"element length below 8", family_of("ic08\0\0\0\4"s), "read icns: element length 4 is below 8"},
        {"family length past the file", "icns\0\0\1\0"s, "read icns: family length does not match the file"},
        {"ICO with no entries", "\0\0\1\0\0\0"s, "ico file has no entries"},
        {"ICO directory cut short", "\0\0\1\0\5\0"s, "read ico: icon directory is cut short"},
        {"cursor", "\0\0\2\0\1\0"s, "unknown icon format"},
        {"empty", "", "unknown icon format"},
    };
    for (const auto& c : cases) {
        auto out = render_icons(c.bytes, kCapacity);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error(), c.error) << c.name;
    }
}

// The 4- and 8-bit icons in the classic palettes, each with the 1-bit mask
// that the second half of its mask element holds; without a whole mask
// element a palette icon is not offered.
TEST(IconRender, IcnsPaletteIconsWithTheirMasks) {
    // ics4: 16 x 16, two pixels a byte: indices 0 (white), 3 (red), 15 (black)
    // in the first row, the rest index 6 (blue).
    std::string ics4(128, '\x66');
    ics4[0] = '\x03';
    ics4[1] = '\xf6';
    // ics#: a 1-bit picture (ignored) and the mask: the first row's first
    // eight pixels clear, everything else opaque.
    std::string ics_mask = std::string(32, '\xff') + std::string(32, '\xff');
    ics_mask[32] = '\0';
    // icl8: 32 x 32, one index a pixel, with ICN# all opaque.
    std::string icl8(1024, '\x23');    // 35: pure red in the colour cube
    icl8[1] = '\0';                    // white
    icl8[2] = static_cast<char>(215);  // first of the red ramp
    icl8[3] = static_cast<char>(245);  // first of the grey ramp
    icl8[4] = static_cast<char>(255);  // black
    icl8[5] = static_cast<char>(214);  // the cube's darkest blue
    std::string icl_mask = std::string(128, '\0') + std::string(128, '\xff');
    // icm8 (16 x 12) whose mask element is missing, ich4 whose mask is short.
    std::string body = element("ics4", ics4) + element("icl8", icl8) + element("icm8", std::string(192, '\0')) +
                       element("ich4", std::string(1152, '\0')) + element("ich#", std::string(100, '\xff')) +
                       element("ics#", ics_mask) + element("ICN#", icl_mask);
    auto c = render_ok(family_of(body));
    ASSERT_EQ(c.frames.size(), 2u);
    const auto& small = c.frames[0];
    const auto& large = c.frames[1];
    ASSERT_EQ(small.width, 16u);
    ASSERT_EQ(small.height, 16u);
    ASSERT_EQ(large.width, 32u);
    struct Pixel {
        const pp::ImageFrame& frame;
        std::uint32_t x, y;
        std::string rgba;
    };
    const Pixel pixels[] = {
        {small, 0, 0, rgba(255, 255, 255, 0)},
        {small, 1, 0, rgba(0xDD, 0x08, 0x06, 0)},
        {small, 2, 0, rgba(0, 0, 0, 0)},
        {small, 8, 0, rgba(0, 0, 0xD4, 255)},
        {small, 15, 15, rgba(0, 0, 0xD4, 255)},
        {large, 0, 0, rgba(255, 0, 0, 255)},
        {large, 1, 0, rgba(255, 255, 255, 255)},
        {large, 2, 0, rgba(0xEE, 0, 0, 255)},
        {large, 3, 0, rgba(0xEE, 0xEE, 0xEE, 255)},
        {large, 4, 0, rgba(0, 0, 0, 255)},
        {large, 5, 0, rgba(0, 0, 0x33, 255)},
    };
    for (const auto& p : pixels)
        EXPECT_EQ(pixel(p.frame, p.x, p.y), p.rgba) << p.frame.width << ": " << p.x << ", " << p.y;

    // The palettes themselves: every colour of the 8-bit one differs.
    const auto& p8 = icns_palette8();
    for (std::size_t i = 0; i < p8.size(); ++i) {
        for (std::size_t j = i + 1; j < p8.size(); ++j) ASSERT_NE(p8[i], p8[j]) << i << " " << j;
    }
    EXPECT_EQ(icns_palette4()[15], (std::array<unsigned char, 3>{0, 0, 0}));

    // A palette icon of the wrong size is skipped like any damaged element.
    EXPECT_EQ(
        render_icons(family_of(element("ics8", std::string(255, '\0')) + element("ics#", ics_mask)), kCapacity).error(),
        "icns file has no icons");
}

// JPEG 2000 pictures: png2icns stores its 256 x 256 pictures so, and
// opj_compress makes the JP2 files and bare codestreams of other sizes, with
// and without alpha. Its default compression is lossless.
TEST(IconRender, IcnsJpeg2000Elements) {
    TempFolder dir;
    make(dir, "a256.png", png32("256x256", "#ff000080", "a256.png"));
    auto tool = render_ok(make(dir, "x.icns", "png2icns x.icns a256.png"));
    ASSERT_EQ(tool.frames.size(), 1u);
    EXPECT_EQ(tool.frames[0].width, 256u);
    EXPECT_EQ(pixel(tool.frames[0], 200, 100), rgba(255, 0, 0, 128));

    // Without a gamma chunk, which opj_compress would apply to the pixels.
    make(dir, "g.png",
         "convert -size 40x30 gradient:yellow-navy -alpha on -channel A -fx 'i/w' "
         "-define png:exclude-chunk=all PNG32:g.png");
    make(dir, "s.png", "convert -size 20x10 xc:'#123456' -define png:exclude-chunk=all PNG24:s.png");
    std::string jp2 = make(dir, "g.jp2", "opj_compress -i g.png -o g.jp2 -n 3");
    std::string j2k = make(dir, "s.j2k", "opj_compress -i s.png -o s.j2k -n 2");
    std::string expected = make(dir, "g.rgba", "convert g.png -depth 8 rgba:g.rgba");
    ASSERT_TRUE(jp2.starts_with("\0\0\0\x0cjP  "s));
    ASSERT_TRUE(j2k.starts_with("\xff\x4f\xff\x51"s));
    auto c =
        render_ok(family_of(element("ic07", jp2) + element("icp4", j2k) + element("ic08", "\xff\x4f\xff\x51junk"s)));
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[0].width, 20u);
    EXPECT_EQ(pixel(c.frames[0], 19, 9), rgba(0x12, 0x34, 0x56, 255));
    ASSERT_EQ(c.frames[1].width, 40u);
    ASSERT_EQ(c.frames[1].height, 30u);
    EXPECT_TRUE(c.frames[1].pixels == expected);

    // The decoder's own errors name the cause.
    auto bad = decode_icns_image(*find_icns_type("ic09"), "\xff\x4f\xff\x51junk"s, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("jpeg 2000: ")) << bad.error();
    EXPECT_EQ(decode_icns_image(*find_icns_type("ic09"), "GIF89a", std::nullopt).error(), "neither PNG nor JPEG 2000");
}

TEST(IconRender, DamagedIcoEntryStopsTheRender) {
    TempFolder dir;
    make(dir, "a16.png", png32("16x16", "red", "a16.png"));
    make(dir, "a32.png", png32("32x32", "lime", "a32.png"));
    std::string ico = make(dir, "x.ico", "convert a16.png a32.png x.ico");
    std::string outside = ico;
    outside[6 + 16 + 12] = '\xff';  // second entry's offset past the end
    outside[6 + 16 + 15] = '\x7f';
    auto out = render_icons(outside, kCapacity);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "decode ico entry: image data lies outside the file");
    std::string broken = ico;
    std::uint32_t second =
        static_cast<unsigned char>(ico[6 + 16 + 12]) | (static_cast<unsigned char>(ico[6 + 16 + 13]) << 8);
    broken[second + 4] = '\0';  // width 0
    broken[second + 5] = broken[second + 6] = broken[second + 7] = '\0';
    out = render_icons(broken, kCapacity);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("decode ico entry: ")) << out.error();

    // A 32-bit bitmap entry with bit fields whose three colour masks are cut
    // off after its 40-byte header.
    std::string header(40, '\0');
    header[0] = 40;
    header[4] = 4;
    header[8] = 8;
    header[12] = 1;
    header[14] = 32;
    header[16] = 3;
    std::string entry = "\4\4\0\0\1\0\x20\0"s + "\x28\0\0\0"s + "\x16\0\0\0"s;
    out = render_icons("\0\0\1\0\1\0"s + entry + header, kCapacity);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "decode ico entry: bitmap header is cut short");
}

TEST(IconRender, DecompressionBombsStayInTheMemoryLimit) {
    // An ic10 element holding a PNG of 484 MB of pixels, twice, rendered by
    // the program: each is shrunk to what the output can hold as it is
    // decoded, so no picture is held whole.
    auto png = test_support::solid_png(11000, 11000);
    auto r = test_support::render_by_program("iconvane", family_of(element("ic10", png) + element("ic09", png)));
    ASSERT_TRUE(r.rendered) << r.output;
    auto c = pp::decode_image_container(r.output);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->frames.size(), 2u);
    EXPECT_LE(c->frames[0].width, 2896u);
    EXPECT_EQ(pixel(c->frames[0], 0, 0), rgba(0x20, 0x80, 0xe0, 0xff));
    EXPECT_LT(r.peak_bytes, 256u << 20) << "peak resident " << r.peak_bytes;
}

}  // namespace
}  // namespace zorvik::iconvane
