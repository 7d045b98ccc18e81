// The SVG renderer: canvas sizes, straight colours at partial transparency,
// compressed drawings, no text, no outside files, and parse failures.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "svg_render.hpp"
#include "zorvik/test_support/picture_test.hpp"

namespace zorvik::svgvane {
namespace {

namespace pp = plugin_protocol;
using test_support::pixel;
using test_support::rgba;

// A 4096 x 4096 picture needs 67,108,864 bytes of pixels, twice this capacity, so it has to
// shrink.
constexpr std::uint64_t kCapacity = 32ull * 1024 * 1024;
// Large enough that kMaxSide alone limits the canvas in the cases below.
constexpr std::uint64_t kUnbounded = 1ull << 40;

// size is inserted as raw attribute text, so a caller can give width, height or neither.
std::string svg(const std::string& size, const std::string& body) {
    return fmt::format("<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' {}>{}</svg>",
                       size, body);
}

pp::ImageContainer render_ok(const std::string& bytes) {
    return test_support::expect_container(render_svg(bytes, kCapacity), kCapacity);
}

// Looks at the alpha byte of each RGBA group, at offsets 3, 7, 11 and so on. A frame without
// pixels passes too.
bool all_transparent(const pp::ImageFrame& f) {
    for (std::size_t i = 3; i < f.pixels.size(); i += 4) {
        if (f.pixels[i] != 0) return false;
    }
    return true;
}

TEST(SvgRender, CanvasSizes) {
    struct Case {
        float w, h;
        std::uint64_t capacity;
        pp::PixelSize size;
    };
    // 4096 is the longest side left alone; at 4097 the factor takes 100 to 99.98, which rounds
    // back to 100. In the last case the capacity holds 100 pixels, so a square of 10,000 shrinks
    // to 10 x 10.
    const Case cases[] = {
        {100.9f, 50.2f, kUnbounded, {100, 50}},
        {0.5f, 10, kUnbounded, {1, 10}},
        {5000, 3000, kUnbounded, {4096, 2458}},
        {10000, 1, kUnbounded, {4096, 1}},
        {4097, 100, kUnbounded, {4096, 100}},
        {4096, 100, kUnbounded, {4096, 100}},
        {-5, std::nanf(""), kUnbounded, {1, 1}},
        {4096, 4096, kCapacity, {2896, 2896}},
        {100, 100, pp::image_container_size(1, 100), {10, 10}},
    };
    for (const auto& c : cases) EXPECT_EQ(canvas_size(c.w, c.h, c.capacity), c.size) << c.w << " x " << c.h;
}

TEST(SvgRender, DrawsStraightColoursAtTheDrawingsSize) {
    // The fractions are cut off, so the picture is 100 x 50, and the half-transparent and the
    // opaque rectangle meet near x = 50.
    auto bytes = svg("width='100.9' height='50.2'",
                     "<rect width='50' height='50.2' fill='red' fill-opacity='0.5'/>"
                     "<rect x='50' width='50.9' height='50.2' fill='#0000ff'/>");
    auto out = render_svg(bytes, kCapacity);
    ASSERT_TRUE(out) << out.error();
    // 100 x 50 pixels of 4 bytes make 20,000, and the headers take the other 31.
    EXPECT_EQ(out->size(), 20031u);
    auto c = pp::decode_image_container(*out);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->layout, pp::ImageLayout::Single);
    EXPECT_EQ(c->channels, 4);
    EXPECT_EQ(c->bits_per_pixel, 32);
    ASSERT_EQ(c->frames.size(), 1u);
    const auto& f = c->frames[0];
    EXPECT_EQ(f.width, 100u);
    EXPECT_EQ(f.height, 50u);
    // Half-transparent red keeps its full red: straight, not premultiplied.
    EXPECT_EQ(pixel(f, 10, 10), rgba(255, 0, 0, 128));
    EXPECT_EQ(pixel(f, 90, 40), rgba(0, 0, 255, 255));

    // Written straight into an output segment: the same container, and a
    // segment too small for the drawing gets it shrunk to fit.
    for (std::size_t size : {std::size_t{kCapacity}, std::size_t{20031}, std::size_t{5031}}) {
        // 5031 bytes leave 5000 after the headers, room for 1250 of the 5000 pixels. render_svg
        // with the same capacity fits the canvas the same way, so the bytes must match.
        std::string segment(size, '\0');
        auto n = render_svg_into(bytes, segment);
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(segment.substr(0, *n), render_svg(bytes, size).value()) << size;
        EXPECT_LE(*n, size);
    }
}

TEST(SvgRender, CompressedDrawingsTextAndOutsideFiles) {
    test_support::TempFolder dir;
    auto plain = svg("width='20' height='10'", "<rect width='20' height='10' fill='lime'/>");
    dir.write("d.svg", plain);
    std::string line = fmt::format("cd '{}' && gzip -9 -n -c d.svg > d.svgz", dir.path());
    ASSERT_EQ(std::system(line.c_str()), 0);
    const std::string gz = test_support::read_text(dir.sub("d.svgz"));
    // Shows that the input really begins with the gzip magic, so the comparison below covers
    // decompression.
    ASSERT_EQ(gz.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(render_svg(gz, kCapacity), render_svg(plain, kCapacity));

    // The tspan sits inside the hidden text element and must vanish with it, fill and stroke
    // alike.
    auto text = render_ok(svg("width='60' height='40'",
                              "<text x='0' y='35' font-size='40' fill='black' stroke='black' stroke-width='4'>"
                              "WW<tspan>MM</tspan></text>"));
    ASSERT_EQ(text.frames.size(), 1u);
    EXPECT_TRUE(all_transparent(text.frames[0]));

    // A picture on disk named by an absolute path is not loaded.
    line = fmt::format("cd '{}' && convert -size 10x10 xc:red red.png", dir.path());
    ASSERT_EQ(std::system(line.c_str()), 0);
    // The picture is solid red, so one loaded by either form of reference would leave alpha bytes
    // other than 0.
    auto outside =
        render_ok(svg("width='10' height='10'", fmt::format("<image width='10' height='10' xlink:href='file://{}'/>"
                                                            "<image width='10' height='10' href='{}'/>",
                                                            dir.sub("red.png"), dir.sub("red.png"))));
    ASSERT_EQ(outside.frames.size(), 1u);
    EXPECT_TRUE(all_transparent(outside.frames[0]));
}

TEST(SvgRender, ParseFailures) {
    // The last case is a gzip header followed by garbage; its length is given because the zero
    // bytes would otherwise end the string.
    const std::string cases[] = {
        "",
        "plain text, not a drawing",
        "<svg xmlns='http://www.w3.org/2000/svg' width='10'",
        "<html><body/></html>",
        std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03garbage", 18),
    };
    for (const auto& bytes : cases) {
        auto out = render_svg(bytes, kCapacity);
        ASSERT_FALSE(out) << bytes;
        // Only the prefix of 11 characters is fixed here; the text after it may come from librsvg.
        EXPECT_EQ(out.error().substr(0, 11), "parse svg: ") << out.error();
    }
}

TEST(SvgRender, HeavyFiltersEndWithAnErrorWithinTheBound) {
    // A chain of wide morphology filters over a large canvas would take
    // minutes; the program answers with the error once the drawing's time
    // is up, and serves the next drawing.
    std::string chain;
    // Each of the 40 passes looks 150 pixels to every side, over 7,840,000 pixels.
    for (int i = 0; i < 40; ++i) chain += "<feMorphology operator='dilate' radius='150'/>";
    auto heavy = svg("width='2800' height='2800'",
                     "<filter id='f' x='0' y='0' width='1' height='1'>" + chain +
                         "</filter><rect width='2800' height='2800' fill='red' filter='url(#f)'/>");
    auto r = test_support::render_by_program("svgvane", heavy);
    EXPECT_FALSE(r.rendered);
    EXPECT_EQ(r.output, "draw svg: the drawing did not finish within 6 s and 512 MiB");
    // Leaves 4 seconds beyond the drawing's own limit for starting and stopping the processes.
    EXPECT_LT(r.took, std::chrono::seconds(10)) << r.took.count() << " ms";

    r = test_support::render_by_program("svgvane",
                                        svg("width='4' height='2'", "<rect width='4' height='2' fill='red'/>"));
    ASSERT_TRUE(r.rendered) << r.output;
    auto c = plugin_protocol::decode_image_container(r.output);
    ASSERT_TRUE(c);
    EXPECT_EQ(test_support::pixel(c->frames[0], 3, 1), test_support::rgba(255, 0, 0, 255));
}

}  // namespace
}  // namespace zorvik::svgvane
