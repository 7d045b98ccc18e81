// The built imagevane program as the viewer's render host meets it: a
// listening socket, two shared-memory segments, one Render request.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gif_lib.h>

#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/image_container.hpp"
#include "zorvik/plugin_protocol/wire.hpp"
#include "zorvik/test_support/picture_test.hpp"
#include "zorvik/test_support/plugin_session.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::imagevane {
namespace {

namespace pp = plugin_protocol;
using PM = pp::PluginMessage;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A segment created as the render host creates it; removed when dropped.
struct Segment {
    std::string name;
    base::UniqueFd fd;
    Segment(std::string n, std::size_t size, std::string_view content = {}) : name(std::move(n)) {
        fd.reset(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
        if (!content.empty()) {
            EXPECT_EQ(::pwrite(fd.get(), content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
        }
    }
    ~Segment() { ::shm_unlink(name.c_str()); }
    std::string read(std::size_t n) const {
        std::string out(n, '\0');
        EXPECT_EQ(::pread(fd.get(), out.data(), n, 0), static_cast<ssize_t>(n));
        return out;
    }
};

TEST(ImagevaneProgram, RendersThroughSegmentsAndEndsWithTheHost) {
    test_support::TempFolder dir;
    std::string line = fmt::format("cd '{}' && convert -size 30x20 xc:'rgba(255,0,0,0.5)' a.png", dir.path());
    ASSERT_EQ(std::system(line.c_str()), 0);
    std::string png = read_file(dir.sub("a.png"));

    auto session = test_support::PluginSession::start({.program = test_support::program_path("plugins/imagevane")});
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(PM(session->hello()), PM(PM::Hello{1, "image"}));

    Segment in(fmt::format("/zv-ri-{}-test", ::getpid()), png.size(), png);
    Segment out(fmt::format("/zv-ro-{}-test", ::getpid()), 32u << 20);
    auto answer = session->call(pp::Op::Render{in.name, png.size(), out.name, 32u << 20});
    ASSERT_TRUE(answer) << answer.error();
    auto* rendered = answer->get_if<pp::Reply::Rendered>();
    ASSERT_NE(rendered, nullptr);
    auto c = pp::decode_image_container(out.read(rendered->bytes_written));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->frames.size(), 1u);
    EXPECT_EQ(c->frames[0].width, 30u);
    EXPECT_EQ(c->frames[0].pixels.substr(0, 4), std::string("\xff\x00\x00\x80", 4));

    // A broken picture is an error answer; the program keeps serving.
    Segment bad(fmt::format("/zv-rb-{}-test", ::getpid()), 8, "GIF89a!!");
    answer = session->call(pp::Op::Render{bad.name, 8, out.name, 32u << 20});
    ASSERT_TRUE(answer) << answer.error();
    auto* error = answer->get_if<pp::Reply::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, pp::PluginErrorKind::Other);
    EXPECT_TRUE(error->message.starts_with("gif: ")) << error->message;

    auto status = session->finish();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->success()) << base::exit_status_text(*status);
}

TEST(ImagevaneProgram, DecompressionBombsStayInTheMemoryLimit) {
    // 484 MB of pixels in a few hundred KiB: shrunk row by row as it is
    // decoded, so neither the whole picture nor a second copy is held.
    auto png = test_support::solid_png(11000, 11000);
    ASSERT_LT(png.size(), 4u << 20);
    auto r = test_support::render_by_program("imagevane", png);
    ASSERT_TRUE(r.rendered) << r.output;
    auto c = pp::decode_image_container(r.output);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->frames.size(), 1u);
    EXPECT_EQ(c->frames[0].width, 2828u);
    EXPECT_EQ(c->frames[0].height, 2828u);
    EXPECT_EQ(c->frames[0].pixels.substr(0, 4), std::string("\x20\x80\xe0\xff", 4));
    EXPECT_LT(r.peak_bytes, 256u << 20) << "peak resident " << r.peak_bytes;

    // Interlaced rows must be held whole: with the shown copy and the
    // output that passes the limit, and is refused before anything is held.
    r = test_support::render_by_program("imagevane", test_support::solid_png(11000, 11000, true));
    EXPECT_FALSE(r.rendered);
    EXPECT_EQ(r.output, "decode: image of 11000 x 11000 needs more than the limit of 536870912 bytes");
    EXPECT_LT(r.peak_bytes, 128u << 20) << "peak resident " << r.peak_bytes;
}

// One frame of a GIF: a rectangle of one colour of the palette.
struct GifRect {
    int x, y, width, height, colour;
};

int append_gif(GifFileType* gif, const GifByteType* bytes, int n) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    return n;
}

// A GIF89a of a width x height screen with these frames, written by giflib.
std::string gif_of(int width, int height, const std::vector<GifRect>& frames) {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, append_gif, &error);
    EXPECT_NE(gif, nullptr) << GifErrorString(error);
    if (!gif) return out;
    EGifSetGifVersion(gif, true);
    GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colours);
    EXPECT_EQ(EGifPutScreenDesc(gif, width, height, 2, 0, map), GIF_OK);
    for (const auto& f : frames) {
        const GifByteType control[4] = {0, 2, 0, 0};  // no disposal, 20 ms, no transparency
        EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control), GIF_OK);
        EXPECT_EQ(EGifPutImageDesc(gif, f.x, f.y, f.width, f.height, false, nullptr), GIF_OK);
        std::vector<GifPixelType> row(static_cast<std::size_t>(f.width), static_cast<GifPixelType>(f.colour));
        for (int y = 0; y < f.height; ++y) EXPECT_EQ(EGifPutLine(gif, row.data(), f.width), GIF_OK);
    }
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    GifFreeMapObject(map);
    return out;
}

// The batches of an animation from `first` on over one connection to the
// program, at most `limit` frames each (0: as many as fit `room`), at most
// `answers` of them: the frames, and for each answer whether more follow.
struct BatchRun {
    std::vector<pp::ImageFrame> frames;
    std::vector<bool> more;
};
BatchRun render_in_batches(const std::string& gif, std::uint64_t room, std::uint32_t first, std::uint32_t limit,
                           std::uint64_t budget, std::size_t answers) {
    BatchRun run;
    Segment in(fmt::format("/zv-ri-{}-batch", ::getpid()), gif.size(), gif);
    Segment out(fmt::format("/zv-ro-{}-batch", ::getpid()), room);
    auto session = test_support::PluginSession::start({.program = test_support::program_path("plugins/imagevane")});
    EXPECT_TRUE(session) << session.error();
    if (!session) return run;
    for (std::size_t i = 0; i < answers; ++i) {
        auto answer = session->call(pp::Op::Render{in.name, gif.size(), out.name, room, limit, false,
                                                   static_cast<std::uint32_t>(first + run.frames.size()), budget});
        EXPECT_TRUE(answer) << answer.error();
        if (!answer) break;
        const auto* part = answer->get_if<pp::Reply::RenderedPart>();
        const auto* done = answer->get_if<pp::Reply::Rendered>();
        EXPECT_TRUE(part || done);
        if (!part && !done) break;
        auto c = pp::decode_image_container(out.read(part ? part->bytes_written : done->bytes_written));
        EXPECT_TRUE(c);
        if (!c) break;
        EXPECT_EQ(c->layout, pp::ImageLayout::Animation);
        for (auto& f : c->frames) run.frames.push_back(std::move(f));
        run.more.push_back(part != nullptr);
        if (done) break;
    }
    return run;
}

TEST(ImagevaneProgram, LongAnimationsAnswerInBoundedTime) {
    // A 4000 x 4000 screen and 1,000 one-pixel frames: only the changed
    // corner of each frame is worked out again.
    std::vector<GifRect> dots;
    for (int i = 0; i < 1000; ++i) dots.push_back({(i * 37) % 4000, (i * 91) % 4000, 1, 1, 1 + i % 3});
    auto gif = gif_of(4000, 4000, dots);
    ASSERT_LT(gif.size(), 64u << 10);
    auto r = test_support::render_by_program("imagevane", gif);
    ASSERT_TRUE(r.rendered) << r.output;
    EXPECT_LT(r.took, std::chrono::seconds(10)) << r.took.count() << " ms";
    auto c = pp::decode_image_container(r.output);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->frames.size(), 1000u);
    EXPECT_EQ(c->layout, pp::ImageLayout::Animation);

    // Twenty frames that each cover a 3000 x 3000 screen: those past the
    // pixel work budget are left out, the others shown.
    std::vector<GifRect> floods;
    for (int i = 0; i < 20; ++i) floods.push_back({0, 0, 3000, 3000, 1 + i % 3});
    r = test_support::render_by_program("imagevane", gif_of(3000, 3000, floods));
    ASSERT_TRUE(r.rendered) << r.output;
    EXPECT_LT(r.took, std::chrono::seconds(10)) << r.took.count() << " ms";
    c = pp::decode_image_container(r.output);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->frames.size(), 14u);
    EXPECT_EQ(test_support::pixel(c->frames[13], 0, 0), test_support::rgba(0, 255, 0, 255));
    // In batches, each its own answer, all twenty come.
    const auto start = std::chrono::steady_clock::now();
    auto batched = render_in_batches(gif_of(3000, 3000, floods), 32u << 20, 0, 0, 512u << 20, 99);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_EQ(batched.frames.size(), 20u);
    EXPECT_EQ(batched.more.size(), 3u);
    EXPECT_EQ(test_support::pixel(batched.frames[19], 0, 0), test_support::rgba(0, 255, 0, 255));

    // An animated WebP is composed whole by its decoder: 40 frames of a
    // 2000 x 2000 canvas, of which the budget keeps 33.
    test_support::TempFolder dir;
    std::string frames;
    for (int i = 0; i < 20; ++i) frames += " r.png b.png";
    auto webp = test_support::make_file(dir, "a.webp",
                                        "convert -size 2000x2000 xc:red r.png && convert -size 2000x2000 xc:blue b.png"
                                        " && img2webp -lossless -d 20" +
                                            frames + " -o a.webp");
    r = test_support::render_by_program("imagevane", webp);
    ASSERT_TRUE(r.rendered) << r.output;
    EXPECT_LT(r.took, std::chrono::seconds(10)) << r.took.count() << " ms";
    c = pp::decode_image_container(r.output);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->frames.size(), 33u);
    EXPECT_EQ(test_support::pixel(c->frames[32], 0, 0), test_support::rgba(255, 0, 0, 255));
}

// An animation in batches over one connection: each answer the frames that
// fit the output, every frame at the size of the per-frame pixel budget, the
// last answer Rendered. A batch asked for from the middle on a fresh
// connection composes the frames before it alike; a budget for the whole
// animation shrinks every frame alike.
TEST(ImagevaneProgram, AnAnimationComesInBatches) {
    // Squares drawn over one another: a frame shows every square before it.
    std::vector<GifRect> squares;
    for (int i = 0; i < 30; ++i) squares.push_back({(i * 37) % 1100, (i * 53) % 900, 100, 100, 1 + i % 3});
    const std::string gif = gif_of(1200, 1000, squares);
    auto batches = [&](std::uint32_t first, std::uint32_t limit, std::uint64_t budget, std::size_t answers) {
        return render_in_batches(gif, 16u << 20, first, limit, budget, answers);
    };
    // 1200 x 1000 is past a million pixels: 1095 x 912, four to 16 MiB.
    const BatchRun whole = batches(0, 0, 512u << 20, 99);
    ASSERT_EQ(whole.frames.size(), 30u);
    EXPECT_EQ(whole.more, std::vector<bool>({true, true, true, true, true, true, true, false}));
    for (const auto& f : whole.frames) {
        EXPECT_EQ(f.width, 1095u);
        EXPECT_EQ(f.height, 912u);
        EXPECT_EQ(f.delay_ms, 20u);
    }
    EXPECT_EQ(test_support::pixel(whole.frames[29], 1, 1), test_support::rgba(255, 0, 0, 255));
    const BatchRun middle = batches(13, 2, 512u << 20, 1);
    ASSERT_EQ(middle.frames.size(), 2u);
    EXPECT_EQ(middle.more, std::vector<bool>{true});
    EXPECT_TRUE(middle.frames[0] == whole.frames[13]);
    EXPECT_TRUE(middle.frames[1] == whole.frames[14]);
    // 30 MiB for all 30 frames: 262,144 pixels each.
    const BatchRun small = batches(0, 0, 30u << 20, 99);
    ASSERT_EQ(small.frames.size(), 30u);
    EXPECT_EQ(small.more, std::vector<bool>({true, false}));  // sixteen to 16 MiB
    for (const auto& f : small.frames) {
        EXPECT_EQ(f.width, 560u);
        EXPECT_EQ(f.height, 467u);
    }
}

// Renders `bytes` through the program at `exe`: the container, or the
// error message.
std::expected<pp::ImageContainer, std::string> render_with(const std::string& exe, const std::string& bytes,
                                                           const char* tag) {
    auto session = test_support::PluginSession::start({.program = exe});
    if (!session) return std::unexpected(session.error());
    Segment in(fmt::format("/zv-{}i-{}-test", tag, ::getpid()), bytes.size(), bytes);
    Segment out(fmt::format("/zv-{}o-{}-test", tag, ::getpid()), 32u << 20);
    auto answer = session->call(pp::Op::Render{in.name, bytes.size(), out.name, 32u << 20});
    if (!answer) return std::unexpected(answer.error());
    if (auto* error = answer->get_if<pp::Reply::Error>()) return std::unexpected(error->message);
    auto* rendered = answer->get_if<pp::Reply::Rendered>();
    if (rendered == nullptr) return std::unexpected(std::string("no Rendered answer"));
    auto c = pp::decode_image_container(out.read(rendered->bytes_written));
    if (!c) return std::unexpected(std::string("broken container"));
    return *c;
}

TEST(ImagevaneProgram, OpensTiffAndOpenExrSupportOnFirstUse) {
    test_support::TempFolder dir;
    auto tiff = test_support::make_file(dir, "a.tif", "convert -size 6x4 xc:red a.tif");
    auto exr = test_support::make_file(dir, "a.exr", "convert -size 6x4 xc:red a.exr");

    // A program without its OpenEXR module (lib/ beside it) says so for an
    // OpenEXR file, and still renders every other picture.
    std::string exe = dir.sub("imagevane");
    std::filesystem::copy_file(test_support::program_path("plugins/imagevane"), exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    std::string module = dir.sub("lib/imagevane-exr.so");
    auto out = render_with(exe, exr, "xm");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with(fmt::format("decode: no OpenEXR support: cannot load {}: ", module)))
        << out.error();
    out = render_with(exe, tiff, "tm");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->frames.at(0).pixels.substr(0, 4), std::string("\xff\x00\x00\xff", 4));

    // With the module beside it, the same program decodes the file.
    std::filesystem::create_directory(dir.sub("lib"));
    std::filesystem::copy_file(test_support::program_path("plugins/lib/imagevane-exr.so"), module);
    out = render_with(exe, exr, "xo");
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->frames.size(), 1u);
    EXPECT_EQ(out->frames[0].width, 6u);
    EXPECT_EQ(out->frames[0].pixels.substr(0, 4), std::string("\xff\x00\x00\xff", 4));
}

// The codec libraries are mapped by the first picture that needs each, in
// one renderer process: a GIF, the first frame of the usual animation, maps
// none of them.
TEST(ImagevaneProgram, MapsEachCodecLibraryOnlyForItsPictures) {
    test_support::TempFolder dir;
    auto session = test_support::PluginSession::start({.program = test_support::program_path("plugins/imagevane")});
    ASSERT_TRUE(session) << session.error();
    const std::string maps_path = fmt::format("/proc/{}/maps", session->pid());
    struct Step {
        const char* name;
        const char* command;
        std::vector<std::string> mapped;  // of libpng, libjpeg, libwebp, libtiff after it
    };
    const Step steps[] = {
        {"a.gif", "convert -size 6x4 xc:red -size 6x4 xc:blue -delay 4 a.gif", {}},
        {"a.png", "convert -size 6x4 xc:red a.png", {"libpng16"}},
        {"a.jpg", "convert -size 6x4 xc:red a.jpg", {"libpng16", "libjpeg"}},
        {"a.webp", "convert -size 6x4 xc:red a.webp", {"libpng16", "libjpeg", "libwebp"}},
        {"a.tif", "convert -size 6x4 xc:red a.tif", {"libpng16", "libjpeg", "libwebp", "libtiff"}},
    };
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const std::string bytes = test_support::make_file(dir, step.name, step.command);
        Segment in(fmt::format("/zv-li-{}-{}", ::getpid(), n), bytes.size(), bytes);
        Segment out(fmt::format("/zv-lo-{}-{}", ::getpid(), n++), 32u << 20);
        auto answer = session->call(pp::Op::Render{in.name, bytes.size(), out.name, 32u << 20});
        ASSERT_TRUE(answer) << answer.error();
        const auto* error = answer->get_if<pp::Reply::Error>();
        ASSERT_TRUE(answer->get_if<pp::Reply::Rendered>()) << (error ? error->message : "no Rendered answer");
        const std::string maps = read_file(maps_path);
        std::vector<std::string> mapped;
        for (const char* library : {"libpng16", "libjpeg", "libwebp", "libtiff"}) {
            if (maps.find(fmt::format("/{}.so", library)) != std::string::npos) mapped.emplace_back(library);
        }
        EXPECT_EQ(mapped, step.mapped);
    }
}

}  // namespace
}  // namespace zorvik::imagevane
