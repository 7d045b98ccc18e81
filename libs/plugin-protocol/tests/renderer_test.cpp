// The renderer request loop and its shared-memory exchange, over a socket
// pair with real segments.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/renderer.hpp"

namespace zorvik::plugin_protocol {
namespace {

using PM = PluginMessage;

// A segment the test owns, as the render host would create it.
class HostSegment {
public:
    HostSegment(std::size_t size, std::string_view content = {}) {
        static std::atomic<int> counter{0};
        name_ = fmt::format("/zv-render-test-{}-{}", ::getpid(), counter++);
        int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        if (!content.empty()) {
            EXPECT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
        }
        fd_.reset(fd);
    }
    ~HostSegment() { ::shm_unlink(name_.c_str()); }
    const std::string& name() const { return name_; }
    int fd() const { return fd_.get(); }
    std::string read(std::size_t n) const {
        std::string out(n, '\0');
        EXPECT_EQ(::pread(fd_.get(), out.data(), n, 0), static_cast<ssize_t>(n));
        return out;
    }

private:
    std::string name_;
    base::UniqueFd fd_;
};

// Writes `text` into the output room: its length, or an error when it does not fit.
std::expected<std::size_t, std::string> put(std::span<char> output, std::string_view text) {
    if (text.size() > output.size()) return std::unexpected(std::string("no room"));
    std::memcpy(output.data(), text.data(), text.size());
    return text.size();
}

// The step of these tests: echoes its input with the room it was given,
// fails on "fail", and fills the whole room on "fill".
std::expected<std::size_t, std::string> echo_step(std::string_view input, std::span<char> output) {
    if (input == "fail") return std::unexpected(std::string("decode: broken"));
    if (input == "fill") return put(output, std::string(output.size(), 'o'));
    return put(output, fmt::format("{}|{}", input, output.size()));
}

Reply exchange(const Op::Render& op) { return render_exchange(op, framed(echo_step)); }

Reply::Error other(std::string text) { return Reply::Error{PluginErrorKind::Other, std::move(text)}; }

TEST(RenderExchange, CopiesTheDeclaredInputAndTheWholeOutput) {
    HostSegment in(8, "abcdefgh");
    HostSegment out(64);
    // The declared length is the prefix taken; a longer one takes the segment.
    // The room is the whole output segment.
    EXPECT_EQ(exchange({in.name(), 3, out.name(), 50}), Reply(Reply::Rendered{6}));
    EXPECT_EQ(out.read(6), "abc|64");
    EXPECT_EQ(exchange({in.name(), 1000, out.name(), 50}), Reply(Reply::Rendered{11}));
    EXPECT_EQ(out.read(11), "abcdefgh|64");
}

// The step reads the input segment itself, not a copy of it: what the host
// writes into the segment while the step runs is what the step sees. The
// view ends at the declared length.
TEST(RenderExchange, TheStepReadsTheInputSegmentInPlace) {
    HostSegment in(8, "abcdefgh");
    HostSegment out(64);
    auto step = [&](std::string_view input, std::span<char> output) -> std::expected<std::size_t, std::string> {
        std::string before(input);
        EXPECT_EQ(::pwrite(in.fd(), "XY", 2, 0), 2);
        return put(output, before + ">" + std::string(input));
    };
    EXPECT_EQ(render_exchange({in.name(), 5, out.name(), 64}, framed(step)), Reply(Reply::Rendered{11}));
    EXPECT_EQ(out.read(11), "abcde>XYcde");
    // An empty input is an empty view, though the segment holds a byte.
    HostSegment empty(1, "z");
    auto size = [](std::string_view input, std::span<char> output) -> std::expected<std::size_t, std::string> {
        return put(output, std::to_string(input.size()));
    };
    EXPECT_EQ(render_exchange({empty.name(), 0, out.name(), 64}, framed(size)), Reply(Reply::Rendered{1}));
    EXPECT_EQ(out.read(1), "0");
}

// A framed step gets the request's frame limit; stopping short of the last
// frame is RenderedPart, and only a request with a limit, a cut input or a
// batch of an animation can get it.
TEST(RenderExchange, AFramedStepAnswersRenderedPartOnlyUnderALimit) {
    HostSegment in(4, "anim");
    HostSegment out(64);
    std::uint32_t seen = 99;
    bool seen_cut = false;
    std::uint32_t seen_first = 99;
    FramedRenderStep step = [&](std::string_view, std::span<char> room,
                                const Op::Render& request) -> std::expected<RenderedFrames, std::string> {
        seen = request.frame_limit;
        seen_cut = request.input_cut;
        seen_first = request.first_frame;
        room[0] = 'f';
        return RenderedFrames{1, true};
    };
    Op::Render first{in.name(), 4, out.name(), 64, 1};
    EXPECT_EQ(render_exchange(first, step), Reply(Reply::RenderedPart{1}));
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(out.read(1), "f");
    // A step that claims more frames without a limit has given them all.
    EXPECT_EQ(render_exchange({in.name(), 4, out.name(), 64}, step), Reply(Reply::Rendered{1}));
    EXPECT_EQ(seen, 0u);
    // A render from a cut input always has more to come, and the step hears of the cut.
    EXPECT_EQ(render_exchange({in.name(), 4, out.name(), 64, 0, true}, step), Reply(Reply::RenderedPart{1}));
    EXPECT_TRUE(seen_cut);
    // A batch of an animation with more to come, and the step hears where it begins.
    EXPECT_EQ(render_exchange({in.name(), 4, out.name(), 64, 0, false, 7, 1u << 20}, step),
              Reply(Reply::RenderedPart{1}));
    EXPECT_EQ(seen_first, 7u);
}

// A renderer of single pictures cannot work from the beginning of a file.
TEST(RenderExchange, AnUnframedStepRefusesACutInput) {
    HostSegment in(4, "half");
    HostSegment out(64);
    bool ran = false;
    DirectRenderStep step = [&](std::string_view, std::span<char>) -> std::expected<std::size_t, std::string> {
        ran = true;
        return 1;
    };
    EXPECT_EQ(render_exchange({in.name(), 4, out.name(), 64, 1, true}, framed(step)),
              Reply(other(std::string(kNeedsWholeInput))));
    EXPECT_FALSE(ran);
}

TEST(RenderExchange, Failures) {
    HostSegment in(4, "fail");
    HostSegment fill(4, "fill");
    HostSegment out(16);
    struct Case {
        const char* name;
        Op::Render op;
        Reply reply;
    };
    const Case cases[] = {
        {"renderer error", {in.name(), 4, out.name(), 16}, other("decode: broken")},
        {"missing input",
         {"/zv-no-such-segment", 4, out.name(), 16},
         other("open input segment: shared memory: No such file or directory (os error 2)")},
        {"name with a NUL byte",
         {std::string("a\0b", 3), 4, out.name(), 16},
         other("open input segment: shared memory: Invalid argument (os error 22)")},
        {"name too long",
         {std::string(4096, 'n'), 4, out.name(), 16},
         other("open input segment: shared memory: File name too long (os error 36)")},
        {"missing output",
         {fill.name(), 4, "/zv-no-such-segment", 16},
         other("open output segment: shared memory: No such file or directory (os error 2)")},
        {"output of exactly the segment's size", {fill.name(), 4, out.name(), 16}, Reply::Rendered{16}},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(c.op), c.reply) << c.name;
}

TEST(ServeRenderer, AnswersRendersRefusesOtherRequestsAndEndsWithTheHost) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    base::UniqueFd host(sv[0]);
    base::UniqueFd plugin(sv[1]);
    ProtocolResult<void> result;
    std::thread t([&] { result = serve_renderer(plugin.get(), "image", framed(echo_step)); });

    auto read_one = [&] {
        auto m = read_message(host.get());
        EXPECT_TRUE(m && *m);
        return m && *m ? **m : PM{};
    };
    EXPECT_EQ(read_one(), PM(PM::Hello{1, "image"}));
    HostSegment in(2, "hi");
    HostSegment out(32);
    ASSERT_TRUE(write_message(host.get(), PM::Hello{1, "host"}));  // dropped without an answer
    ASSERT_TRUE(write_message(host.get(), PM::Request{5, Op::List{"/"}}));
    EXPECT_EQ(read_one(), PM(PM::Response{5, Reply::Error{PluginErrorKind::Unsupported,
                                                          "this is a viewer plugin and only handles render"}}));
    for (std::uint64_t id : {6u, 7u}) {  // a second render is served like the first
        ASSERT_TRUE(write_message(host.get(), PM::Request{id, Op::Render{in.name(), 2, out.name(), 9}}));
        EXPECT_EQ(read_one(), PM(PM::Response{id, Reply::Rendered{5}}));
        EXPECT_EQ(out.read(5), "hi|32");
    }
    host.reset();
    t.join();
    EXPECT_TRUE(result.has_value());
}

}  // namespace
}  // namespace zorvik::plugin_protocol
