// The raster renderer on pictures made at test time by ImageMagick and the
// WebP tools: colour types, animations, transparency, damaged copies, the
// allocation limit and the fit to the output.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "image_render.hpp"
#include "zorvik/plugin_protocol/image_container.hpp"
#include "zorvik/test_support/picture_test.hpp"

namespace zorvik::imagevane {
namespace {

namespace pp = plugin_protocol;
using test_support::pixel;
using test_support::rgba;
using test_support::TempFolder;

// 32 MiB, or 33,554,432 bytes: room for most pictures here at full size. Tests about fitting pass
// a smaller capacity.
constexpr std::uint64_t kCapacity = 32ull * 1024 * 1024;

// Each call names the file whose bytes are wanted and the shell command that writes it in the
// folder; later commands may read files that earlier ones left there.
constexpr auto make = test_support::make_file;

// For renders that should succeed. The capacity goes to the check as well as to the renderer, so
// both work with the same figure.
pp::ImageContainer render_ok(const std::string& bytes, std::uint64_t capacity = kCapacity) {
    return test_support::expect_container(render_image(bytes, capacity), capacity);
}

// One render of `bytes` into `out` on a fresh connection, with a frame
// limit and the input as the beginning of the file or not.
std::expected<pp::RenderedFrames, std::string> render_into(std::string_view bytes, std::span<char> out,
                                                           std::uint32_t frame_limit, bool cut) {
    // A new AnimationBatches for each call keeps one render from drawing on the state of another.
    // A frame limit of 0 asks for every frame.
    AnimationBatches batches;
    pp::Op::Render request{"", bytes.size(), "", out.size(), frame_limit, cut};
    return render_image_into(batches, bytes, out, request);
}

// The CRC-32 that PNG chunks carry, computed bit by bit: it starts from all ones and is inverted
// at the end. Reading the bytes as unsigned char keeps values above 127 from being sign-extended
// into the upper bits of c.
std::uint32_t crc32(std::string_view data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        c ^= b;
        // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}
// Most significant byte first, as PNG, QOI and Farbfeld store numbers: 100000 is 0x000186A0 and
// becomes 00 01 86 A0.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A PNG of only a header chunk claiming the given size, with a good CRC.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
    // The last five bytes say 8 bits per sample and RGBA, then three zero method fields. Their
    // length is given explicitly because a plain literal would end at the first zero byte.
    std::string body = "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
    // The chunk length 13 counts only the data (4 + 4 + 5), while the CRC also covers the four
    // letters of the chunk type.
    return std::string("\x89PNG\r\n\x1a\n") + be32(13) + body + be32(crc32(body));
}

// The container reports what the source held while its pixels are 8-bit RGBA. Bits per pixel are
// channels times sample depth, so grey with alpha at 16 bits gives 2 x 16 = 32; a palette PNG
// counts as its RGB colours, 3 channels and 24 bits.
TEST(ImageRender, PngColourTypesReportTheSourceAndGiveRgba8) {
    TempFolder dir;
    struct Case {
        const char* args;
        int channels, bits;
        std::string first_pixel;
    };
    const Case cases[] = {
        {"-size 3x2 xc:gray50 -define png:color-type=0 -depth 8", 1, 8, rgba(127, 127, 127, 255)},
        {"-size 3x2 xc:'graya(50%,0.5)' -define png:color-type=4 -depth 8", 2, 16, rgba(127, 127, 127, 128)},
        {"-size 3x2 xc:red -define png:color-type=2 -depth 8", 3, 24, rgba(255, 0, 0, 255)},
        {"-size 3x2 xc:'rgba(0,0,255,0.5)' -define png:color-type=6 -depth 8", 4, 32, rgba(0, 0, 255, 128)},
        {"-size 3x2 xc:gray50 -define png:color-type=0 -define png:bit-depth=16 -depth 16", 1, 16,
         rgba(128, 128, 128, 255)},
        {"-size 3x2 xc:'graya(50%,0.5)' -define png:color-type=4 -define png:bit-depth=16 -depth 16", 2, 32,
         rgba(128, 128, 128, 128)},
        {"-size 3x2 xc:red -define png:color-type=2 -define png:bit-depth=16 -depth 16", 3, 48, rgba(255, 0, 0, 255)},
        {"-size 3x2 xc:'rgba(0,0,255,0.5)' -define png:color-type=6 -define png:bit-depth=16 -depth 16", 4, 64,
         rgba(0, 0, 255, 128)},
        {"-size 3x2 xc:red -define png:color-type=3 -depth 8", 3, 24, rgba(255, 0, 0, 255)},
    };
    int n = 0;
    // Every picture has a single colour, so one pixel stands for all; (2, 1) is the last of the 3
    // x 2 and also shows that the final row was filled.
    for (const auto& c : cases) {
        std::string name = fmt::format("p{}.png", n++);
        auto bytes = make(dir, name, fmt::format("convert {} {}", c.args, name));
        auto out = render_ok(bytes);
        ASSERT_EQ(out.frames.size(), 1u) << c.args;
        EXPECT_EQ(out.layout, pp::ImageLayout::Single);
        EXPECT_EQ(out.channels, c.channels) << c.args;
        EXPECT_EQ(out.bits_per_pixel, c.bits) << c.args;
        EXPECT_EQ(out.canvas_width, 3u);
        EXPECT_EQ(out.canvas_height, 2u);
        // Within one step of the value: the tools round 50 % either way.
        auto got = pixel(out.frames[0], 2, 1);
        // The casts matter: as signed chars, 127 and 128 would compare as 127 and -128 and miss
        // the tolerance of 1.
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(static_cast<unsigned char>(got[i]), static_cast<unsigned char>(c.first_pixel[i]), 1)
                << c.args << " byte " << i;
        }
    }
}

// JPEG and lossy WebP do not keep exact values, so their colours are checked against loose bounds
// or not at all; the lossless WebP must match exactly.
TEST(ImageRender, JpegAndWebpStills) {
    TempFolder dir;
    auto big = render_ok(make(dir, "big.jpg", "convert -size 4000x3000 xc:blue -quality 90 big.jpg"));
    ASSERT_EQ(big.frames.size(), 1u);
    // Both sides are scaled by about 0.8165 and rounded down, which keeps the shape. 3265 x 2449 x
    // 4 is 31,983,940 bytes, whereas the full 4000 x 3000 would take 48,000,000 and pass the
    // capacity.
    EXPECT_EQ(big.frames[0].width, 3265u);
    EXPECT_EQ(big.frames[0].height, 2449u);
    EXPECT_EQ(big.channels, 3);
    EXPECT_EQ(big.bits_per_pixel, 24);
    auto p = pixel(big.frames[0], 100, 100);
    EXPECT_LT(static_cast<unsigned char>(p[0]), 8);
    EXPECT_GT(static_cast<unsigned char>(p[2]), 247);

    auto grey = render_ok(make(dir, "g.jpg", "convert -size 8x8 xc:gray50 -colorspace Gray g.jpg"));
    EXPECT_EQ(grey.channels, 1);
    EXPECT_EQ(grey.bits_per_pixel, 8);

    // CMYK has to be converted to RGB: red must come out as high red and low green, not as raw ink
    // values.
    auto cmyk = render_ok(make(dir, "c.jpg", "convert -size 8x8 xc:red -colorspace CMYK c.jpg"));
    ASSERT_EQ(cmyk.frames.size(), 1u);
    p = pixel(cmyk.frames[0], 3, 3);
    EXPECT_GT(static_cast<unsigned char>(p[0]), 240);
    EXPECT_LT(static_cast<unsigned char>(p[1]), 16);

    make(dir, "a.png", "convert -size 6x5 xc:'rgba(0,255,0,0.5)' a.png");
    auto webp = render_ok(make(dir, "a.webp", "cwebp -quiet -lossless a.png -o a.webp"));
    ASSERT_EQ(webp.frames.size(), 1u);
    EXPECT_EQ(webp.channels, 4);
    EXPECT_EQ(pixel(webp.frames[0], 5, 4), rgba(0, 255, 0, 128));
    // A WebP without alpha reports 3 channels and 24 bits, although its pixels are still delivered
    // as RGBA.
    make(dir, "o.png", "convert -size 6x5 xc:lime o.png");
    auto opaque = render_ok(make(dir, "o.webp", "cwebp -quiet o.png -o o.webp"));
    EXPECT_EQ(opaque.channels, 3);
    EXPECT_EQ(opaque.bits_per_pixel, 24);
}

// Covers the delays, frames that build on the one before, a GIF of a single frame, the shrinking
// of large frames, and the same animation as WebP.
TEST(ImageRender, GifAnimationsComposeFramesWithBoundedDelays) {
    TempFolder dir;
    auto anim = render_ok(make(dir, "a.gif",
                               "convert -dispose none -size 8x6 -delay 0 xc:red -delay 1 xc:lime -delay 2 xc:blue "
                               "-delay 3 xc:white -delay 400 xc:black a.gif"));
    ASSERT_EQ(anim.frames.size(), 5u);
    EXPECT_EQ(anim.layout, pp::ImageLayout::Animation);
    EXPECT_EQ(anim.channels, 4);
    EXPECT_EQ(anim.bits_per_pixel, 32);
    // GIF delays count hundredths of a second, so 0, 1, 2, 3 and 400 mean 0, 10, 20, 30 and 4000
    // ms. Anything below 20 ms is raised to 20; longer delays pass unchanged.
    const std::uint32_t delays[] = {20, 20, 20, 30, 4000};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(anim.frames[i].delay_ms, delays[i]) << i;
    EXPECT_EQ(pixel(anim.frames[0], 7, 5), rgba(255, 0, 0, 255));
    EXPECT_EQ(pixel(anim.frames[2], 0, 0), rgba(0, 0, 255, 255));

    // A frame smaller than the screen lands at its offset over the one before.
    auto over = render_ok(
        make(dir, "o.gif", "convert -dispose none -size 4x4 xc:red \\( -size 2x2 xc:blue -set page +2+2 \\) o.gif"));
    ASSERT_EQ(over.frames.size(), 2u);
    EXPECT_EQ(pixel(over.frames[1], 0, 0), rgba(255, 0, 0, 255));
    EXPECT_EQ(pixel(over.frames[1], 3, 3), rgba(0, 0, 255, 255));

    // A GIF of one frame is laid out as a single picture, not as an animation. For the transparent
    // pixel only the alpha is checked, since its colour does not show.
    auto one = render_ok(make(dir, "t.gif", "convert -size 4x4 xc:none -fill red -draw 'point 1 1' t.gif"));
    ASSERT_EQ(one.frames.size(), 1u);
    EXPECT_EQ(one.layout, pp::ImageLayout::Single);
    EXPECT_EQ(static_cast<unsigned char>(pixel(one.frames[0], 0, 0)[3]), 0);
    EXPECT_EQ(pixel(one.frames[0], 1, 1), rgba(255, 0, 0, 255));

    auto large = render_ok(make(dir, "l.gif", "convert -size 1200x1000 xc:red xc:blue l.gif"));
    ASSERT_EQ(large.frames.size(), 2u);
    // Two full frames would take 9,600,000 bytes and fit the capacity, yet smaller ones are
    // expected. 1095 x 912 is 998,640 pixels, the 6:5 shape scaled by about 0.913 and rounded
    // down.
    EXPECT_EQ(large.frames[1].width, 1095u);
    EXPECT_EQ(large.frames[1].height, 912u);
    EXPECT_EQ(pixel(large.frames[1], 500, 500), rgba(0, 0, 255, 255));

    // Converted from the first GIF of this test, so a.gif must still be in the folder. Only the
    // two delays above the 20 ms floor are compared.
    auto webp = render_ok(make(dir, "a.webp", "gif2webp -quiet -lossy a.gif -o a.webp"));
    ASSERT_EQ(webp.frames.size(), 5u);
    EXPECT_EQ(webp.layout, pp::ImageLayout::Animation);
    EXPECT_EQ(webp.frames[3].delay_ms, 30u);
    EXPECT_EQ(webp.frames[4].delay_ms, 4000u);
}

// A render with a frame limit stops after that many frames of an animation,
// which then get the output to themselves, and says whether more follow.
TEST(ImageRender, FrameLimitGivesTheFirstFramesAndSaysWhetherMoreFollow) {
    TempFolder dir;
    const std::string gif = make(dir, "f.gif", "convert -size 8x6 -delay 5 xc:red xc:lime xc:blue xc:white xc:black f.gif");
    const std::string webp = make(dir, "f.webp", "gif2webp -quiet -lossy f.gif -o f.webp");
    const std::string png = make(dir, "s.png", "convert -size 8x6 xc:red s.png");
    // 700 x 600 frames: five of them must shrink to share the output, one fits whole.
    const std::string big = make(dir, "b.gif", "convert -size 700x600 xc:red xc:lime xc:blue xc:white xc:black b.gif");
    // 4 MiB is 4,194,304 bytes. One 700 x 600 frame takes 1,680,000 and fits; five take 8,400,000
    // and do not. Shared by five, the room is about 209,715 pixels each, a scale of about 0.7066,
    // which makes the width 494.
    const std::uint64_t room = 4ull * 1024 * 1024;
    // The bytes are held by reference, so the strings above have to outlive the table.
    struct Case {
        const char* name;
        const std::string& bytes;
        std::uint32_t limit;
        std::size_t frames;
        bool more;
        std::uint32_t width;
    };
    // The limits cover 0 for every frame, a limit below the frame count and one beyond it. A still
    // picture never reports more frames, even when the limit equals its one frame.
    const Case cases[] = {
        {"GIF, first frame", gif, 1, 1, true, 8},
        {"GIF, two frames", gif, 2, 2, true, 8},
        {"GIF, every frame", gif, 0, 5, false, 8},
        {"GIF, a limit past the last frame", gif, 9, 5, false, 8},
        {"WebP animation, first frame", webp, 1, 1, true, 8},
        {"WebP animation, every frame", webp, 0, 5, false, 8},
        {"still picture", png, 1, 1, false, 8},
        {"large GIF, first frame at full size", big, 1, 1, true, 700},
        {"large GIF, every frame shrunk", big, 0, 5, false, 494},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out(room, '\0');
        auto r = render_into(c.bytes, out, c.limit, false);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->more_frames, c.more);
        // The container fills only the first r->bytes of the output, so the rest of the buffer is
        // cut off before decoding.
        auto image = pp::decode_image_container(std::string_view(out).substr(0, r->bytes));
        ASSERT_TRUE(image);
        EXPECT_EQ(image->frames.size(), c.frames);
        EXPECT_EQ(image->frames[0].width, c.width);
        // The layout follows the frames delivered, not those in the file: an animation limited to
        // its first frame comes out as Single.
        EXPECT_EQ(image->layout, c.frames == 1 ? pp::ImageLayout::Single : pp::ImageLayout::Animation);
    }
}

// The first frame of a GIF comes out of the beginning of its file as it
// comes out of the whole file; a cut inside the frame fails, and so does a
// cut of anything else, or a render of every frame from a cut.
TEST(ImageRender, TheFirstFrameOfAGifComesFromTheBeginningOfItsFile) {
    TempFolder dir;
    // Four frames of noise, a few kilobytes each.
    const std::string gif = make(dir, "n.gif", "convert -size 64x64 plasma:fractal -duplicate 3 -delay 5 n.gif");
    const std::string png = make(dir, "s.png", "convert -size 64x64 plasma:fractal s.png");
    // 1 MiB is ample for one 64 x 64 frame of 16,384 pixel bytes, so shrinking plays no part in
    // the comparison.
    const std::uint64_t room = 1ull << 20;
    // Renders with a limit of one frame and passes failures on as errors. Four frames are in the
    // file, so each successful render must also say that more follow, even when the later ones are
    // cut off.
    auto frame_of = [&](std::string_view bytes, bool cut) -> std::expected<pp::ImageContainer, std::string> {
        std::string out(room, '\0');
        auto r = render_into(bytes, out, 1, cut);
        if (!r) return std::unexpected(r.error());
        EXPECT_TRUE(r->more_frames);
        auto image = pp::decode_image_container(std::string_view(out).substr(0, r->bytes));
        if (!image) return std::unexpected(std::string("no container"));
        return *image;
    };
    auto whole = frame_of(gif, false);
    ASSERT_TRUE(whole) << whole.error();
    // With four equal frames, half of the file holds the whole first frame and an eighth of it
    // ends inside that frame.
    auto half = frame_of(std::string_view(gif).substr(0, gif.size() / 2), true);
    ASSERT_TRUE(half) << half.error();
    ASSERT_EQ(half->frames.size(), 1u);
    EXPECT_EQ(half->frames[0].width, whole->frames[0].width);
    EXPECT_EQ(half->frames[0].pixels, whole->frames[0].pixels);

    auto inside = frame_of(std::string_view(gif).substr(0, gif.size() / 8), true);
    ASSERT_FALSE(inside);
    // Bytes that end too early inside the frame give another error than kNeedsWholeInput, which is
    // what the two requests below get because they cannot be served from a beginning at all.
    EXPECT_NE(inside.error(), pp::kNeedsWholeInput);
    std::string out(room, '\0');
    auto still = render_into(std::string_view(png).substr(0, png.size() / 2), out, 1, true);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error(), pp::kNeedsWholeInput);
    auto every = render_into(std::string_view(gif).substr(0, gif.size() / 2), out, 0, true);
    ASSERT_FALSE(every);
    EXPECT_EQ(every.error(), pp::kNeedsWholeInput);
}

// Decodes a file the way the tools see it: 8-bit RGBA rows from the top.
std::string tool_rgba(const TempFolder& dir, const std::string& name, const std::string& options = "") {
    // The [0] picks the first picture of the file, and the raw RGBA output has no header, so it
    // can be compared byte by byte with a frame's pixels.
    std::string out = name + ".rgba";
    return make(dir, out, fmt::format("convert '{}[0]' {} -depth 8 rgba:'{}'", name, options, out));
}

// The most any byte of two equal-sized pixel runs differs by.
int max_difference(const std::string& a, const std::string& b) {
    // Bytes differ by at most 255, so 1000 for unequal sizes fails every tolerance used here and
    // also keeps the loop inside both strings.
    if (a.size() != b.size()) return 1000;
    int most = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        most = std::max(most, std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i])));
    }
    return most;
}

// Each format is written by a tool, rendered, and compared with the pixels the tool itself reads
// back from that same file, so a loss made while writing is not counted against the decoder.
TEST(ImageRender, MoreFormatsDecodeToTheToolsPixels) {
    TempFolder dir;
    // 9 x 5 is awkward on purpose of coverage: 24-bit BMP rows of 27 bytes are padded to 28, PBM
    // rows spill one bit into a second byte, and DDS blocks of 4 x 4 reach past the right and
    // lower edges. The seed keeps the picture the same from run to run.
    make(dir, "src.png", "convert -seed 3 -size 9x5 plasma:fractal -depth 8 src.png");
    make(dir, "srca.png",
         "convert src.png \\( -size 9x5 gradient:white-gray50 \\) -compose CopyOpacity -composite -depth 8 srca.png");
    struct Case {
        const char* name;
        const char* command;  // makes `name` in the folder
        int channels, bits;
        int tolerance;
        // High dynamic range pixels are shown as their linear values.
        const char* tool_options = "";
    };
    // Channels and bits describe the colours, not the storage: palette and monochrome BMPs count
    // as RGB with 24 bits, and each DDS here as RGBA with 32. Float formats give 32 bits per
    // channel, so 96 for RGB and 128 for RGBA. Exact formats have tolerance 0; block compression
    // and conversion to 8 bits get a step or two.
    const Case cases[] = {
        {"a.bmp", "convert src.png bmp3:a.bmp", 3, 24, 0},
        {"p4.bmp", "convert src.png -type Palette -colors 16 bmp3:p4.bmp", 3, 24, 0},
        {"p8.bmp", "convert src.png -type Palette bmp3:p8.bmp", 3, 24, 0},
        {"rle.bmp", "convert src.png -compress RLE -type Palette bmp3:rle.bmp", 3, 24, 0},
        {"m.bmp", "convert src.png -monochrome bmp3:m.bmp", 3, 24, 0},
        {"565.bmp", "convert src.png -define bmp:subtype=RGB565 bmp:565.bmp", 3, 24, 1},
        {"core.bmp", "convert src.png bmp2:core.bmp", 3, 24, 0},
        {"alpha.bmp", "convert srca.png bmp:alpha.bmp", 4, 32, 0},
        {"plain.pbm", "convert src.png -monochrome -compress none plain.pbm", 1, 8, 0},
        {"raw.pbm", "convert src.png -monochrome raw.pbm", 1, 8, 0},
        {"plain.pgm", "convert src.png -colorspace Gray -compress none plain.pgm", 1, 8, 0},
        {"raw.pgm", "convert src.png -colorspace Gray raw.pgm", 1, 8, 0},
        {"plain.ppm", "convert src.png -compress none plain.ppm", 3, 24, 0},
        {"raw.ppm", "convert src.png raw.ppm", 3, 24, 0},
        {"deep.ppm", "convert src.png -depth 16 deep.ppm", 3, 48, 0},
        {"a.pam", "convert srca.png a.pam", 4, 32, 0},
        {"a.tif", "convert src.png a.tif", 3, 24, 0},
        {"deep.tif", "convert src.png -type TrueColor -depth 16 deep.tif", 3, 48, 0},
        {"g.tif", "convert src.png -colorspace Gray g.tif", 1, 8, 0},
        {"pal.tif", "convert src.png -type Palette pal.tif", 3, 24, 0},
        {"alpha.tif", "convert srca.png alpha.tif", 4, 32, 1},
        {"tiles.tif", "convert src.png x.tif && tiffcp -c lzw -t -w 16 -l 16 x.tif tiles.tif", 3, 24, 0},
        {"d0.dds", "convert srca.png -define dds:compression=none d0.dds", 4, 32, 0},
        {"d1.dds", "convert src.png -define dds:compression=dxt1 d1.dds", 4, 32, 2},
        {"d3.dds", "convert srca.png -define dds:compression=dxt3 d3.dds", 4, 32, 2},
        {"d5.dds", "convert srca.png -define dds:compression=dxt5 d5.dds", 4, 32, 2},
        {"a.hdr", "convert src.png a.hdr", 3, 96, 2, "-set colorspace sRGB"},
        {"a.exr", "convert src.png a.exr", 3, 96, 1, "-set colorspace sRGB"},
        {"alpha.exr", "convert srca.png alpha.exr", 4, 128, 1, "-set colorspace sRGB"},
        {"a.qoi", "qoiconv src.png a.qoi", 3, 24, 0},
        {"alpha.qoi", "qoiconv srca.png alpha.qoi", 4, 32, 0},
    };
    for (const auto& c : cases) {
        auto bytes = make(dir, c.name, c.command);
        auto out = render_ok(bytes);
        ASSERT_EQ(out.frames.size(), 1u) << c.name;
        EXPECT_EQ(out.channels, c.channels) << c.name;
        EXPECT_EQ(out.bits_per_pixel, c.bits) << c.name;
        EXPECT_EQ(out.frames[0].width, 9u) << c.name;
        EXPECT_EQ(out.frames[0].height, 5u) << c.name;
        // QOI files are compared with the PNG they were made from instead of being read back
        // through convert. QOI is lossless, so the pixels must be equal.
        std::string want = std::string(c.name).ends_with(".qoi")
                               ? tool_rgba(dir, c.channels == 4 ? "srca.png" : "src.png")
                               : tool_rgba(dir, c.name, c.tool_options);
        EXPECT_LE(max_difference(out.frames[0].pixels, want), c.tolerance) << c.name;
    }
}

// Least significant byte first, keeping only the low 16 bits; le32s relies on that when it passes
// the whole value for the lower half. 100000 becomes A0 86 01 00.
std::string le16s(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32s(std::uint32_t v) { return le16s(v) + le16s(v >> 16); }

// A little-endian TIFF of one RGB strip claiming w x h.
std::string tiff_header_only(std::uint32_t w, std::uint32_t h) {
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    // Each entry is a tag, a type (3 for 16 bits, 4 for 32) and a value, in rising tag order as
    // TIFF requires. The strip is said to start at byte 200 and to hold 3 bytes.
    const Entry entries[] = {{256, 4, w},   {257, 4, h}, {258, 3, 8}, {259, 3, 1}, {262, 3, 2},
                             {273, 4, 200}, {277, 3, 3}, {278, 4, h}, {279, 4, 3}};
    std::string t = std::string("II*\0", 4) + le32s(8) + le16s(std::size(entries));
    // Every entry takes 12 bytes and has a count of 1. A 16-bit value sits in the first half of
    // the value field, which is where little-endian le32s puts it.
    for (const auto& e : entries) t += le16s(e.tag) + le16s(e.type) + le32s(1) + le32s(e.value);
    t += le32s(0);
    // The header and the nine entries end at byte 122. Filling up to 203 puts the strip's bytes
    // 200 to 202 inside the file, so the claimed size is what stands out, not a strip outside the
    // file.
    t.resize(203, '\x7f');
    return t;
}

// First come headers that claim far too much or ask for something unsupported, then real files cut
// short, and last a Farbfeld picture built by hand.
TEST(ImageRender, MoreFormatsRefuseOversizeHeadersAndCutFiles) {
    TempFolder dir;
    make(dir, "src.png", "convert -seed 3 -size 9x5 plasma:fractal -depth 8 src.png");
    auto exr = make(dir, "a.exr", "convert src.png a.exr");
    std::string huge_exr = exr;
    auto window = huge_exr.find(std::string("dataWindow\0box2i\0", 17));
    ASSERT_NE(window, std::string::npos);
    // The 17 bytes are the attribute's name and type with their zeros; 4 bytes of length and 8 of
    // the minimum corner follow. The maximum corner is inclusive, so 99999 counted from 0 means
    // 100000 pixels.
    huge_exr.replace(window + 17 + 4 + 8, 8, le32s(99999) + le32s(99999));
    // All of these claim 100000 x 100000, which at 4 bytes per pixel would be 40,000,000,000
    // bytes, so they must share one message whatever the format.
    const std::string limit = "decode: image of 100000 x 100000 needs more than the limit of 536870912 bytes";
    const std::string qoi_end("\0\0\0\0\0\0\0\1", 8);
    // The parts add up to 128 bytes: the 4-byte signature and a header of 124. The pixel format
    // begins at byte 76, with its own size 32 and the flag 4 that marks a four-letter compression
    // code.
    std::string dds_header = "DDS " + le32s(124) + le32s(0x1007) + le32s(100000) + le32s(100000) +
                             std::string(56, '\0') + le32s(32) + le32s(4) + "DXT1" + std::string(40, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        std::string prefix;
    };
    // The AVIF bytes are split into two literals because a hex escape takes in every hex digit
    // after it, and the f of ftyp would join \x1c.
    const Case oversize[] = {
        {"BMP",
         "BM" + le32s(0) + le32s(0) + le32s(54) + le32s(40) + le32s(100000) + le32s(100000) + le16s(1) + le16s(24) +
             std::string(24, '\0'),
         limit},
        {"DDS", dds_header, limit},
        {"HDR", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 100000 +X 100000\n", limit},
        {"PPM", "P6\n100000 100000\n255\n", limit},
        {"PAM", "P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 4\nMAXVAL 255\nENDHDR\n", limit},
        {"Farbfeld", "farbfeld" + be32(100000) + be32(100000), limit},
        {"QOI", "qoif" + be32(100000) + be32(100000) + std::string("\4\0", 2) + qoi_end, limit},
        {"TIFF", tiff_header_only(100000, 100000), limit},
        {"OpenEXR", huge_exr, limit},
        {"HDR rotated", "#?RADIANCE\n\n+X 4 -Y 4\n", "decode: HDR picture orientation is not supported"},
        {"PNM maximum", "P5 1 1 70000\n\0\0", "decode: PNM maximum value 70000 is out of range"},
        {"DDS form", "DDS " + le32s(124) + std::string(72, '\0') + le32s(4) + "ATI2" + std::string(40, '\0'),
         "decode: DDS compression ATI2 is not supported"},
        {"AVIF",
         std::string("\0\0\0\x1c"
                     "ftypavif",
                     12),
         "decode: The image format AVIF is not supported"},
    };
    for (const auto& c : oversize) {
        auto out = render_image(c.bytes, kCapacity);
        ASSERT_FALSE(out) << c.name;
        // Only the beginning is compared, so a message may go on after the prefix; the whole text
        // is printed when it differs.
        EXPECT_EQ(out.error().substr(0, c.prefix.size()), c.prefix) << c.name << ": " << out.error();
    }

    // Every file cut short gives an error, never a partial picture or a crash.
    // (A TIFF may end in tags the picture does not need: it is cut in half only.)
    const std::pair<const char*, const char*> whole[] = {
        {"a.bmp", "convert src.png bmp3:a.bmp"},
        {"rle.bmp", "convert src.png -compress RLE -type Palette bmp3:rle.bmp"},
        {"raw.ppm", "convert src.png raw.ppm"},
        {"plain.ppm", "convert src.png -compress none plain.ppm"},
        {"raw.pbm", "convert src.png -monochrome raw.pbm"},
        {"a.tif", "convert -size 40x30 plasma:fractal -depth 8 -type TrueColor -compress zip a.tif"},
        {"d0.dds", "convert src.png -define dds:compression=none d0.dds"},
        {"d5.dds", "convert src.png -define dds:compression=dxt5 d5.dds"},
        {"flat.hdr", "convert src.png -compress none flat.hdr"},
        {"rle.hdr", "convert -size 40x4 gradient:red-blue rle.hdr"},
        {"a.exr", "convert src.png a.exr"},
        {"a.qoi", "qoiconv src.png a.qoi"},
    };
    for (const auto& [name, command] : whole) {
        auto bytes = make(dir, name, command);
        // The uncut file has to render first, otherwise a refusal of the shortened one would prove
        // nothing about the cut.
        ASSERT_TRUE(render_image(bytes, kCapacity)) << name;
        bool tiff = std::string_view(name).ends_with(".tif");
        // For QOI the last 8 bytes are just the end marker, so even a file with all of its pixels
        // is refused without it. TIFF tries the half twice instead.
        for (std::size_t keep : {bytes.size() / 2, tiff ? bytes.size() / 2 : bytes.size() - 8}) {
            auto out = render_image(bytes.substr(0, keep), kCapacity);
            ASSERT_FALSE(out) << name << " cut to " << keep;
            EXPECT_TRUE(out.error().starts_with("decode: ")) << name << ": " << out.error();
        }
    }
    // Two pixels of four big-endian 16-bit samples, which is why 64 bits per pixel are reported.
    // The sample 0x8000 becomes 128 and 0xFFFF becomes 255. Losing only the last byte must still
    // make the render fail.
    std::string farbfeld = "farbfeld" + be32(2) + be32(1) + std::string("\xff\xff\0\0\x80\x00\xff\xff", 8) +
                           std::string("\0\0\0\0\0\0\0\0", 8);
    auto ff = render_ok(farbfeld);
    ASSERT_EQ(ff.frames.size(), 1u);
    EXPECT_EQ(ff.channels, 4);
    EXPECT_EQ(ff.bits_per_pixel, 64);
    EXPECT_EQ(pixel(ff.frames[0], 0, 0), rgba(255, 0, 128, 255));
    EXPECT_EQ(pixel(ff.frames[0], 1, 0), rgba(0, 0, 0, 0));
    EXPECT_FALSE(render_image(farbfeld.substr(0, farbfeld.size() - 1), kCapacity));
}

TEST(ImageRender, JpegShrunkWhileDecodedKeepsItsPixels) {
    // Shown at an eighth of its size, the picture is decoded at libjpeg's
    // smallest scale; it must still look like the whole picture shrunk.
    TempFolder dir;
    auto bytes = make(dir, "g.jpg", "convert -size 800x600 gradient:red-blue -quality 95 g.jpg");
    make(dir, "small.rgba", "convert g.jpg -filter Triangle -resize 100x75! -depth 8 rgba:small.rgba");
    // Room for exactly 100 x 75 = 7,500 pixels, so 800 x 600 has to shrink by 8 on each side.
    auto out = render_ok(bytes, pp::image_container_size(1, 100ull * 75));
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(out.frames[0].width, 100u);
    EXPECT_EQ(out.frames[0].height, 75u);
    EXPECT_EQ(out.channels, 3);
    // The tool shrinks with its triangle filter to match the renderer's linear one. Scaling inside
    // the JPEG decoder averages differently, hence a tolerance of 6 and not 0.
    EXPECT_LE(max_difference(out.frames[0].pixels, test_support::read_text(dir.sub("small.rgba"))), 6);
}

TEST(ImageRender, OutputThatWouldNotFitIsScaledNotCut) {
    TempFolder dir;
    auto png = make(dir, "s.png", "convert -size 100x50 xc:red s.png");
    // Space for 400 pixels against 5,000 in the picture gives a scale of about 0.283, so 100 x 50
    // becomes 28 x 14, or 392 pixels.
    std::uint64_t small = pp::image_container_size(1, 400);
    auto fitted = render_ok(png, small);
    ASSERT_EQ(fitted.frames.size(), 1u);
    EXPECT_LE(std::uint64_t{fitted.frames[0].width} * fitted.frames[0].height, 400u);
    EXPECT_EQ(fitted.frames[0].width, 28u);
    EXPECT_EQ(fitted.frames[0].height, 14u);
    EXPECT_EQ(pixel(fitted.frames[0], 10, 10), rgba(255, 0, 0, 255));

    auto gif = make(dir, "g.gif", "convert -size 100x100 xc:red xc:lime xc:blue g.gif");
    // All frames share the space, 150 pixels each. A square frame can then be at most 12 x 12 =
    // 144 pixels, as 13 x 13 is already 169.
    std::uint64_t room = pp::image_container_size(3, 3ull * 150);
    auto frames = render_ok(gif, room);
    ASSERT_EQ(frames.frames.size(), 3u);
    for (const auto& f : frames.frames) EXPECT_LE(std::uint64_t{f.width} * f.height, 150u);

    // When the output is this small the render must give an error instead of scaling further.
    EXPECT_FALSE(render_image(png, 31));
    EXPECT_FALSE(render_image(gif, 60));
}

TEST(ImageRender, RefusalsAndDamagedFiles) {
    TempFolder dir;
    // The noisy frame comes last, so its compressed data makes up the end of the file and a cut of
    // 40 bytes falls inside it.
    auto gif = make(dir, "a.gif", "convert -size 40x30 xc:red xc:lime plasma:fractal -delay 5 a.gif");
    auto jpeg = make(dir, "a.jpg", "convert -size 40x30 plasma:fractal a.jpg");
    auto png = make(dir, "a.png", "convert -size 40x30 plasma:fractal a.png");
    auto tga = make(dir, "a.tga", "convert -size 4x4 xc:red a.tga");
    // A GIF whose logical screen is 65535 x 65535 holding a small frame.
    std::string huge_gif = gif;
    // The screen's width and height follow the 6-byte signature, two bytes each; all four at 0xFF
    // give 65535 x 65535.
    huge_gif[6] = huge_gif[7] = huge_gif[8] = huge_gif[9] = '\xff';
    // A JPEG whose frame header claims 60000 x 60000.
    std::string huge_jpeg = jpeg;
    auto sof = huge_jpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    // After the marker come two bytes of length and one of precision, so height and width start 5
    // bytes in. They are big-endian: 0xEA60 is 60000.
    huge_jpeg.replace(sof + 5, 4, std::string("\xea\x60\xea\x60", 4));

    struct Case {
        const char* name;
        std::string bytes;
        std::string prefix;
    };
    // The prefixes also fix which stage reports the failure: "gif: " for the file as a whole, "gif
    // frames: " for damage met in a frame, and "decode: " for the other formats.
    const Case cases[] = {
        {"empty", "", "decode: The image format could not be determined"},
        {"TGA has no signature", tga, "decode: The image format could not be determined"},
        {"PNG header claiming 100000 x 100000", png_header_only(100000, 100000),
         "decode: image of 100000 x 100000 needs more than the limit of 536870912 bytes"},
        {"JPEG header claiming 60000 x 60000", huge_jpeg,
         "decode: image of 60000 x 60000 needs more than the limit of 536870912 bytes"},
        {"GIF screen of 65535 x 65535", huge_gif, "gif: 3 frames of 65535 x 65535 need more than the limit"},
        {"PNG cut in its data", png.substr(0, png.size() / 2), "decode: "},
        {"JPEG cut after its header", jpeg.substr(0, 200), "decode: "},
        {"GIF cut inside its third frame", gif.substr(0, gif.size() - 40), "gif frames: "},
        {"not a GIF after the signature", std::string("GIF89a"), "gif: "},
    };
    for (const auto& c : cases) {
        auto out = render_image(c.bytes, kCapacity);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().substr(0, c.prefix.size()), c.prefix) << c.name << ": " << out.error();
    }
}

TEST(ImageRender, FormatBySignature) {
    struct Case {
        std::string bytes;
        ImageFormat format;
    };
    using namespace std::literals;
    // The s suffix keeps the zero bytes inside the literals, where a plain C string would end.
    // RIFF alone is not enough for WebP, since WAVE files begin with it too, and P8 falls outside
    // the Netpbm range P1 to P7. Empty input must give Unknown.
    const Case cases[] = {
        {"\x89PNG\r\n\x1a\nrest"s, ImageFormat::Png},
        {"\xff\xd8\xff\xe0"s, ImageFormat::Jpeg},
        {"GIF87a"s, ImageFormat::Gif},
        {"GIF89a"s, ImageFormat::Gif},
        {"RIFF\0\0\0\0WEBPVP8 "s, ImageFormat::WebP},
        {"RIFF\0\0\0\0WAVE"s, ImageFormat::Unknown},
        {"MM\0*"s, ImageFormat::Tiff},
        {"II*\0"s, ImageFormat::Tiff},
        {"DDS |"s, ImageFormat::Dds},
        {"BM"s, ImageFormat::Bmp},
        {"\0\0\1\0"s, ImageFormat::Ico},
        {"#?RADIANCE\n"s, ImageFormat::Hdr},
        {"\x76\x2f\x31\x01"s, ImageFormat::OpenExr},
        {"qoif"s, ImageFormat::Qoi},
        {"P6\n"s, ImageFormat::Pnm},
        {"P8\n"s, ImageFormat::Unknown},
        {"farbfeld"s, ImageFormat::Farbfeld},
        {"\0\0\0\x1c"
         "ftypavif"s,
         ImageFormat::Avif},
        {""s, ImageFormat::Unknown},
    };
    // A failure prints the length of the input, because the bytes themselves are partly
    // unprintable.
    for (const auto& c : cases) EXPECT_EQ(detect_format(c.bytes), c.format) << c.bytes.size();
}

}  // namespace
}  // namespace zorvik::imagevane
