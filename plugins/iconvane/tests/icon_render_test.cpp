// The icon renderer on icon files made at test time by ImageMagick and
// png2icns, and on small hand-made damaged ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "icon_render.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::iconvane {
namespace {

namespace pp = plugin_protocol;
using test_support::TempFolder;
using namespace std::literals;

constexpr std::uint64_t kCapacity = 32ull * 1024 * 1024;

std::string make(const TempFolder& dir, const std::string& name, const std::string& command) {
    std::string line = fmt::format("cd '{}' && {} >/dev/null 2>&1", dir.path(), command);
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    std::ifstream in(dir.sub(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pp::ImageContainer render_ok(const std::string& bytes, std::uint64_t capacity = kCapacity) {
    auto out = render_icons(bytes, capacity);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    if (!out) return {};
    EXPECT_LE(out->size(), capacity);
    auto c = pp::decode_image_container(*out);
    EXPECT_TRUE(c);
    return c ? *c : pp::ImageContainer{};
}

std::string pixel(const pp::ImageFrame& f, std::uint32_t x, std::uint32_t y) {
    return f.pixels.substr((std::size_t{y} * f.width + x) * 4, 4);
}
std::string rgba(int r, int g, int b, int a) {
    return {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), static_cast<char>(a)};
}

std::string png32(const std::string& size, const std::string& colour, const std::string& name) {
    return fmt::format("convert -size {} xc:'{}' PNG32:{}", size, colour, name);
}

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
    auto element = [](std::string_view type, std::string_view data) {
        std::uint32_t n = static_cast<std::uint32_t>(data.size() + 8);
        return std::string(type) +
               std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)} +
               std::string(data);
    };
    auto family_of = [](std::string body) {
        std::uint32_t n = static_cast<std::uint32_t>(body.size() + 8);
        return "icns"s +
               std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)} +
               body;
    };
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
}

}  // namespace
}  // namespace zorvik::iconvane
