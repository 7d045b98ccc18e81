// The render host against the real renderer programs of the build and
// against a fake renderer that misbehaves on request: results, error texts,
// and that no shared-memory segment outlives a render.
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "render_host.hpp"
#include "viewer.hpp"
#include "zorvik/plugin_protocol/image_container.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::viewer {
namespace {

namespace pp = plugin_protocol;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The segments of this process's renders that still exist.
std::vector<std::string> leftover_segments() {
    std::vector<std::string> out;
    const std::string ours = fmt::format("-{}-", ::getpid());
    for (const auto& e : fs::directory_iterator("/dev/shm")) {
        const std::string name = e.path().filename().string();
        if ((name.starts_with("zv-ri") || name.starts_with("zv-ro")) && name.find(ours) != std::string::npos)
            out.push_back(name);
    }
    return out;
}

std::string fake() { return std::getenv("ZORVIK_FAKE_RENDERER_EXE"); }

// One render in a session of its own, as the viewer starts every render.
std::expected<RenderAnswer, std::string> render_once(const std::string& renderer, const RenderInput& input,
                                                     const RenderLimits& limits = {}, std::uint32_t frame_limit = 0) {
    auto session = RenderSession::start(renderer, limits);
    if (!session) return std::unexpected(std::move(session.error()));
    return session->render(input, frame_limit);
}

// Makes a picture with ImageMagick in `dir` and returns its bytes.
std::string picture(const test_support::TempFolder& dir, const std::string& args, const std::string& name) {
    const std::string line = fmt::format("cd '{}' && convert {} {} 2>/dev/null", dir.path(), args, name);
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return read_file(dir.sub(name));
}

TEST(RenderHost, NamesTakeThePidAndTheCounter) {
    const RenderNames n = render_names(4242, 0);
    EXPECT_EQ(n.socket, "zv-rv-4242-0");
    EXPECT_EQ(n.input, "zv-ri-4242-0");
    EXPECT_EQ(n.output, "zv-ro-4242-0");
    const std::uint64_t a = next_render_number();
    EXPECT_EQ(next_render_number(), a + 1);
}

TEST(RenderHost, RealRenderersMakePictures) {
    test_support::TempFolder dir;
    struct Case {
        std::string plugin, args, name;
        std::uint32_t width, height;
        std::size_t frames;
        pp::ImageLayout layout;
    };
    const std::vector<Case> cases = {
        {"imagevane", "-size 40x30 xc:'rgb(255,0,0)'", "a.png", 40, 30, 1, pp::ImageLayout::Single},
        {"imagevane", "-delay 10 -size 8x6 xc:red xc:blue xc:lime", "anim.gif", 8, 6, 3, pp::ImageLayout::Animation},
        {"svgvane", "-size 20x10 xc:blue", "b.svg", 0, 0, 1, pp::ImageLayout::Single},
        {"iconvane", "-size 32x32 xc:red \\( +clone -resize 16x16 \\)", "c.ico", 0, 0, 2, pp::ImageLayout::Variants},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes;
        if (c.plugin == "svgvane") {
            bytes = R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10">)"
                    R"(<rect width="20" height="10" fill="#00f" fill-opacity="0.5"/></svg>)";
        } else {
            bytes = picture(dir, c.args, c.name);
        }
        auto out = render_once(test_support::program_path("plugins/" + c.plugin), RenderInput(bytes));
        ASSERT_TRUE(out) << out.error();
        auto image = pp::decode_image_container(out->bytes);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->frames.size(), c.frames);
        EXPECT_EQ(image->layout, c.layout);
        if (c.width) {
            EXPECT_EQ(image->frames[0].width, c.width);
            EXPECT_EQ(image->frames[0].height, c.height);
        }
        if (c.plugin == "svgvane") {
            // Half-transparent blue arrives as straight RGBA.
            const auto& px = image->frames[0].pixels;
            ASSERT_GE(px.size(), 4u);
            EXPECT_EQ(static_cast<unsigned char>(px[2]), 255);
            EXPECT_NEAR(static_cast<unsigned char>(px[3]), 128, 2);
        }
        EXPECT_TRUE(leftover_segments().empty());
    }
}

// Everything a render of `path` sends, in order.
std::vector<ViewerMessage> render_messages(const std::string& path, const std::string& renderer) {
    std::vector<ViewerMessage> out;
    render_path(path, renderer, {}, [&](ViewerMessage m) {
        out.push_back(std::move(m));
        return true;
    });
    return out;
}

// The frames of the batches among `messages`, and the failure that ended them.
struct Batches {
    std::size_t count = 0;
    std::string error;
};
Batches batches_of(const std::vector<ViewerMessage>& messages) {
    Batches b;
    for (const auto& m : messages) {
        if (const auto* f = std::get_if<vmsg::FramesCame>(&m)) {
            ++b.count;
            if (!f->batch) b.error = f->error;
        }
    }
    return b;
}

// A GIF of `frames` frames of 320 x 240, red, lime and blue in turn, shown
// 20, 30 and 40 ms.
std::string three_colour_gif(const test_support::TempFolder& dir, int frames, const std::string& name) {
    return picture(dir,
                   fmt::format("-size 320x240 xc:red xc:lime xc:blue -type Palette -duplicate {},0-2 -delete {}-1000 "
                               "-set delay '%[fx:t%3+2]' -loop 0",
                               (frames + 2) / 3, frames),
                   name);
}

std::string rgba_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), static_cast<char>(255)};
}

// An animation shows its first frame as soon as that is decoded; the
// batches of every frame then join it without undoing what the user did
// meanwhile, and a failure of them keeps the frames shown.
TEST(RenderHost, AnAnimationShowsItsFirstFrameThenEveryFrame) {
    test_support::TempFolder dir;
    picture(dir, "-delay 5 -size 8x6 xc:red xc:blue xc:lime", "anim.gif");
    const std::string imagevane = test_support::program_path("plugins/imagevane");

    auto messages = render_messages(dir.sub("anim.gif"), imagevane);
    ASSERT_GE(messages.size(), 2u);
    const auto* first = std::get_if<vmsg::Rendered>(&messages[0]);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->outcome->image);
    EXPECT_EQ(first->outcome->image->frames.size(), 1u);
    EXPECT_EQ(batches_of(messages).count, messages.size() - 1);
    EXPECT_EQ(batches_of(messages).error, "");
    ViewerState s;
    s.loading = true;
    (void)viewer_update(s, messages[0]);
    EXPECT_FALSE(s.loading);
    EXPECT_EQ(s.mode, ViewMode::Image);
    EXPECT_EQ(s.frame_handles.size(), 1u);
    (void)viewer_update(s, vmsg::SetMode{ViewMode::Hex});
    for (std::size_t i = 1; i < messages.size(); ++i) (void)viewer_update(s, messages[i]);
    EXPECT_EQ(s.frame_handles.size(), 3u);
    EXPECT_EQ(s.image->layout, pp::ImageLayout::Animation);
    EXPECT_EQ(s.mode, ViewMode::Hex);

    // A failed batch leaves the frames shown.
    ViewerState kept;
    (void)viewer_update(kept, messages[0]);
    (void)viewer_update(kept, vmsg::FramesCame{nullptr, 0, "plugin error: boom"});
    ASSERT_TRUE(kept.image);
    EXPECT_EQ(kept.frame_handles.size(), 1u);
    EXPECT_EQ(kept.mode, ViewMode::Image);

    // A still picture is rendered once.
    picture(dir, "-size 8x6 xc:red", "still.png");
    auto still = render_messages(dir.sub("still.png"), imagevane);
    ASSERT_EQ(still.size(), 1u);
    EXPECT_TRUE(std::get<vmsg::Rendered>(still[0]).outcome->image);
    EXPECT_TRUE(leftover_segments().empty());
}

// Every frame of a long animation comes at its own size, in batches that
// each fit the output, with its delay and its pixels; a render of every
// frame in one answer still shrinks them all to share the output.
TEST(RenderHost, EveryFrameOfALongAnimationKeepsItsOwnSize) {
    test_support::TempFolder dir;
    three_colour_gif(dir, 500, "long.gif");
    const std::string imagevane = test_support::program_path("plugins/imagevane");
    auto messages = render_messages(dir.sub("long.gif"), imagevane);
    const Batches batches = batches_of(messages);
    EXPECT_EQ(batches.error, "");
    // 320 x 240 x 4 bytes a frame: about 109 to an answer.
    EXPECT_EQ(batches.count, 5u);
    ViewerState s;
    for (auto& m : messages) (void)viewer_update(s, std::move(m));
    ASSERT_EQ(s.frame_handles.size(), 500u);
    const std::string colours[] = {rgba_of(255, 0, 0), rgba_of(0, 255, 0), rgba_of(0, 0, 255)};
    for (std::size_t i = 0; i < s.frame_handles.size(); ++i) {
        const FrameHandle& f = s.frame_handles[i];
        ASSERT_EQ(f.width, 320u) << i;
        ASSERT_EQ(f.height, 240u) << i;
        ASSERT_EQ(f.delay_ms, 20u + 10 * (i % 3)) << i;
        ASSERT_EQ(f.pixels().substr(4 * (320 * 120 + 160), 4), colours[i % 3]) << i;
    }
    EXPECT_EQ(image_status_text(*s.image, s.frame_handles, 499, 100), "320×240  RGBA  32bpp  zoom:100%  frame:500/500");
    EXPECT_TRUE(leftover_segments().empty());

    auto input = RenderInput::of_file(dir.sub("long.gif"));
    ASSERT_TRUE(input);
    auto whole = render_once(imagevane, *input);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_FALSE(whole->more_frames);
    auto all = pp::decode_image_container(whole->bytes);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->frames.size(), 500u);
    EXPECT_EQ(all->frames[0].width, 149u);
    EXPECT_EQ(all->frames[0].height, 112u);
}

// Frames that pass the memory budget together are all shrunk alike to fit
// it, and all of them come; a file cut short keeps the frames before the cut.
TEST(RenderHost, BatchesKeepTheBudgetAndStopAtACut) {
    test_support::TempFolder dir;
    const std::string bytes = three_colour_gif(dir, 500, "long.gif");
    const std::string imagevane = test_support::program_path("plugins/imagevane");
    const std::uint64_t budget = 16u << 20;
    std::vector<pp::ImageFrame> frames;
    {
        auto session = RenderSession::start(imagevane);
        ASSERT_TRUE(session) << session.error();
        const RenderInput input(bytes);
        for (bool more = true; more;) {
            auto batch = session->batch(input, static_cast<std::uint32_t>(frames.size()), budget);
            ASSERT_TRUE(batch) << batch.error();
            auto image = pp::decode_image_container(batch->bytes);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->layout, pp::ImageLayout::Animation);
            for (auto& f : image->frames) frames.push_back(std::move(f));
            more = batch->more_frames;
        }
    }
    ASSERT_EQ(frames.size(), 500u);
    const std::uint32_t w = frames[0].width, h = frames[0].height;
    EXPECT_LE(std::uint64_t{w} * h * 4 * 500, budget);
    EXPECT_GT(std::uint64_t{w + 1} * (h + 1) * 4 * 500, budget);
    EXPECT_NEAR(double(w) / h, 320.0 / 240.0, 0.02);
    const std::string colours[] = {rgba_of(255, 0, 0), rgba_of(0, 255, 0), rgba_of(0, 0, 255)};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].width, w) << i;
        ASSERT_EQ(frames[i].height, h) << i;
        ASSERT_EQ(frames[i].pixels.substr(4 * (std::size_t{w} * (h / 2) + w / 2), 4), colours[i % 3]) << i;
    }
    EXPECT_TRUE(leftover_segments().empty());

    // Cut in the middle: the frames before the cut come, then the failure.
    dir.write("cut.gif", bytes.substr(0, bytes.size() / 2));
    auto messages = render_messages(dir.sub("cut.gif"), imagevane);
    const Batches batches = batches_of(messages);
    EXPECT_TRUE(batches.error.starts_with("plugin error: gif frames: ")) << batches.error;
    ViewerState s;
    for (auto& m : messages) (void)viewer_update(s, std::move(m));
    EXPECT_GT(s.frame_handles.size(), 200u);
    EXPECT_LT(s.frame_handles.size(), 260u);
    EXPECT_EQ(s.mode, ViewMode::Image);
    EXPECT_TRUE(animation_period(*s.image, s.frame_handles, 0));
    EXPECT_TRUE(leftover_segments().empty());
}

TEST(RenderHost, ARendererErrorIsItsText) {
    auto out = render_once(test_support::program_path("plugins/imagevane"), RenderInput("not a picture at all"));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("plugin error: ")) << out.error();
    EXPECT_TRUE(leftover_segments().empty());
}

TEST(RenderHost, TheExchangeAsTheRendererSeesIt) {
    test_support::TempFolder dir;
    const std::string log = dir.sub("log");
    test_support::ScopedEnv env("ZORVIK_FAKE_RENDERER_LOG", log);
    test_support::ScopedEnv mode("ZORVIK_FAKE_RENDERER", "echo");
    auto out = render_once(fake(), RenderInput("abc"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->bytes, "echo:abc");
    auto empty = render_once(fake(), RenderInput(""));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->bytes, "echo:");
    std::istringstream lines(read_file(log));
    std::string in1, out1, cap1, size1, in2, out2, cap2, size2;
    lines >> in1 >> out1 >> cap1 >> size1 >> in2 >> out2 >> cap2 >> size2;
    EXPECT_TRUE(in1.starts_with(fmt::format("zv-ri-{}-", ::getpid()))) << in1;
    EXPECT_TRUE(out1.starts_with(fmt::format("zv-ro-{}-", ::getpid()))) << out1;
    EXPECT_EQ(cap1, "33554432");
    EXPECT_EQ(size1, "3");
    EXPECT_NE(in1, in2);
    // An empty input still has a segment of one byte; the length says 0.
    EXPECT_EQ(size2, "1");
    EXPECT_TRUE(leftover_segments().empty());
}

TEST(RenderHost, FailuresGiveTheirTextAndLeaveNothingBehind) {
    RenderLimits quick{300ms, 300ms};
    struct Case {
        std::string mode, starts_with;
    };
    const std::vector<Case> cases = {
        {"exit", "viewer plugin ended before it connected (exit status 3)"},
        {"hang", "viewer plugin did not connect within 300ms"},
        {"silent", "handshake read: "},
        {"close", "plugin did not send a handshake"},
        {"version2", "plugin version mismatch: plugin=2 host=1"},
        {"noanswer", "read response: "},
        {"progress", "unexpected response from plugin"},
        {"error", "plugin error: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        test_support::ScopedEnv mode("ZORVIK_FAKE_RENDERER", c.mode);
        const auto start = std::chrono::steady_clock::now();
        auto out = render_once(fake(), RenderInput("data"), c.mode == "exit" ? RenderLimits{5000ms, 300ms} : quick);
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().starts_with(c.starts_with)) << out.error();
        // A renderer that ended is noticed at once, not after the limit.
        if (c.mode == "exit") {
            EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        }
        EXPECT_TRUE(leftover_segments().empty());
    }
    auto missing = render_once("/nonexistent/renderer", RenderInput("data"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("spawn /nonexistent/renderer: ")) << missing.error();
}

TEST(RenderHost, AnAnswerLongerThanTheSegmentIsCutToIt) {
    test_support::ScopedEnv mode("ZORVIK_FAKE_RENDERER", "overcount");
    auto out = render_once(fake(), RenderInput("data"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->bytes.size(), kRenderOutputCapacity);
    EXPECT_EQ(out->bytes.front(), 'x');
}

TEST(RenderHost, ASegmentThatExistsIsRefused) {
    const std::string name = fmt::format("zv-ri-{}-clash", ::getpid());
    auto first = create_segment(name, 16);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(fs::exists("/dev/shm/" + name));
    auto second = create_segment(name, 16);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "shared memory: MappingIdExists");
    first->release();
    EXPECT_FALSE(fs::exists("/dev/shm/" + name));
}

TEST(RenderHost, TheFileIsReadWholeUpToTheCap) {
    test_support::TempFolder dir;
    const std::string big(3 * 1024 * 1024 + 5, 'a');
    const std::string path = dir.write("f.bin", big);
    auto whole = RenderInput::of_file(path);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->size(), big.size());
    std::string into(big.size() + 7, '\0');
    auto n = whole->fill(into);
    ASSERT_TRUE(n);
    EXPECT_EQ(into.substr(0, *n), big);
    // A beginning is the file's beginning.
    std::string start(10, '\0');
    auto begun = whole->fill(start);
    ASSERT_TRUE(begun);
    EXPECT_EQ(*begun, 10u);
    EXPECT_EQ(start, big.substr(0, 10));
    auto capped = RenderInput::of_file(path, 1024);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), "file is larger than the renderer limit of 1024 bytes");
    // A device or a FIFO is no file to render: refused before it is opened,
    // so nothing blocks.
    const std::string fifo = dir.sub("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& odd : {std::string("/dev/zero"), fifo}) {
        auto refused = RenderInput::of_file(odd, 4096);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "No such device (os error 19)");
    }
    EXPECT_FALSE(RenderInput::of_file(dir.path()));
    auto missing = RenderInput::of_file(dir.sub("none"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

// Of a file longer than the first frames need, the renderer gets the
// beginning first; what cannot be rendered from it (a first frame past the
// cut, a still picture) is rendered from the whole file, at once.
TEST(RenderHost, ALongFileIsRenderedFromItsBeginningWhereThatIsEnough) {
    test_support::TempFolder dir;
    const std::string imagevane = test_support::program_path("plugins/imagevane");
    struct Case {
        const char* name;
        std::string args;
        std::size_t first_frames, all_frames;
    };
    const Case cases[] = {
        // 40 frames of noise, ~120 KB each: the first is in the beginning.
        {"many.gif", "-size 480x360 plasma:fractal -duplicate 39 -delay 4", 1, 40},
        // A first frame longer than the beginning.
        {"wide.gif", "-size 2600x2600 xc: +noise Random \\( -size 8x8 xc:red \\) -delay 4", 1, 2},
        {"still.png", "-size 1400x1400 xc: +noise Random", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = picture(dir, c.args, c.name);
        ASSERT_GT(bytes.size(), kFirstFramesInput);
        auto messages = render_messages(dir.sub(c.name), imagevane);
        ASSERT_FALSE(messages.empty());
        const auto& first = std::get<vmsg::Rendered>(messages[0]).outcome;
        ASSERT_TRUE(first->image) << std::get<std::string>(first->output);
        EXPECT_EQ(first->image->frames.size(), c.first_frames);
        ASSERT_EQ(messages.size() > 1, c.all_frames > 1);
        ViewerState s;
        for (auto& m : messages) (void)viewer_update(s, std::move(m));
        EXPECT_EQ(s.frame_handles.size(), c.all_frames);
        EXPECT_TRUE(leftover_segments().empty());
    }
}

// The beginnings a render of the first frames sends: 256 KiB, 16 times
// that while the renderer refuses what it got, then the whole file; a
// render of every frame, or of a short file, sends the whole file at once.
TEST(RenderHost, TheFirstFramesTakeLongerBeginningsOnlyAsTheRendererNeedsThem) {
    test_support::TempFolder dir;
    const std::string log = dir.sub("log");
    test_support::ScopedEnv env("ZORVIK_FAKE_RENDERER_LOG", log);
    test_support::ScopedEnv mode("ZORVIK_FAKE_RENDERER", "cut-below");
    std::string bytes(10u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    const std::string long_file = dir.write("long.gif", bytes);
    const std::string short_file = dir.write("short.gif", bytes.substr(0, 100'000));
    struct Case {
        std::string file;
        std::uint64_t need;
        std::uint32_t frame_limit;
        std::string lengths;  // as the renderer saw them
        bool more_frames;
    };
    const Case cases[] = {
        {long_file, 0, 1, "262144 cut\n", true},
        {long_file, 300'000, 1, "262144 cut\n4194304 cut\n", true},
        {long_file, 5u << 20, 1, "262144 cut\n4194304 cut\n10485760\n", false},
        {long_file, 0, 0, "10485760\n", false},
        {short_file, 0, 1, "100000\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lengths);
        fs::remove(log);
        test_support::ScopedEnv need("ZORVIK_FAKE_RENDERER_NEED", std::to_string(c.need));
        auto input = RenderInput::of_file(c.file);
        ASSERT_TRUE(input) << input.error();
        auto out = render_once(fake(), *input, {}, c.frame_limit);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(read_file(log), c.lengths);
        const std::size_t last = std::stoull(c.lengths.substr(c.lengths.rfind('\n', c.lengths.size() - 2) + 1));
        EXPECT_EQ(out->bytes, "echo:" + read_file(c.file).substr(0, last));
        EXPECT_EQ(out->more_frames, c.more_frames);
        EXPECT_TRUE(leftover_segments().empty());
    }
}

}  // namespace
}  // namespace zorvik::viewer
