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

// The step of these tests: echoes its input with the capacity it was given,
// fails on "fail", and makes an output of the asked size on "size N".
std::expected<std::string, std::string> echo_step(std::string_view input, std::uint64_t capacity) {
    if (input == "fail") return std::unexpected(std::string("decode: broken"));
    if (input.starts_with("size ")) return std::string(std::stoul(std::string(input.substr(5))), 'o');
    return fmt::format("{}|{}", input, capacity);
}

Reply exchange(const Op::Render& op) { return render_exchange(op, echo_step); }

Reply::Error other(std::string text) { return Reply::Error{PluginErrorKind::Other, std::move(text)}; }

TEST(RenderExchange, CopiesTheDeclaredInputAndTheWholeOutput) {
    HostSegment in(8, "abcdefgh");
    HostSegment out(64);
    // The declared length is the prefix taken; a longer one takes the segment.
    EXPECT_EQ(exchange({in.name(), 3, out.name(), 50}), Reply(Reply::Rendered{6}));
    EXPECT_EQ(out.read(6), "abc|50");
    EXPECT_EQ(exchange({in.name(), 1000, out.name(), 50}), Reply(Reply::Rendered{11}));
    EXPECT_EQ(out.read(11), "abcdefgh|50");
    // No capacity given: the render host's segment size is assumed.
    EXPECT_EQ(exchange({in.name(), 0, out.name(), 0}), Reply(Reply::Rendered{9}));
    EXPECT_EQ(out.read(9), "|33554432");
}

// The step reads the input segment itself, not a copy of it: what the host
// writes into the segment while the step runs is what the step sees. The
// view ends at the declared length.
TEST(RenderExchange, TheStepReadsTheInputSegmentInPlace) {
    HostSegment in(8, "abcdefgh");
    HostSegment out(64);
    auto step = [&](std::string_view input, std::uint64_t) -> std::expected<std::string, std::string> {
        std::string before(input);
        EXPECT_EQ(::pwrite(in.fd(), "XY", 2, 0), 2);
        return before + ">" + std::string(input);
    };
    EXPECT_EQ(render_exchange({in.name(), 5, out.name(), 64}, step), Reply(Reply::Rendered{11}));
    EXPECT_EQ(out.read(11), "abcde>XYcde");
    // An empty input is an empty view, though the segment holds a byte.
    HostSegment empty(1, "z");
    auto size = [](std::string_view input, std::uint64_t) -> std::expected<std::string, std::string> {
        return std::to_string(input.size());
    };
    EXPECT_EQ(render_exchange({empty.name(), 0, out.name(), 64}, size), Reply(Reply::Rendered{1}));
    EXPECT_EQ(out.read(1), "0");
}

// A framed step gets the request's frame limit; stopping short of the last
// frame is RenderedPart, and only a request with a limit can get it.
TEST(RenderExchange, AFramedStepAnswersRenderedPartOnlyUnderALimit) {
    HostSegment in(4, "anim");
    HostSegment out(64);
    std::uint32_t seen = 99;
    FramedRenderStep step = [&](std::string_view, std::span<char> room,
                                std::uint32_t limit) -> std::expected<RenderedFrames, std::string> {
        seen = limit;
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
}

TEST(RenderExchange, Failures) {
    HostSegment in(4, "fail");
    HostSegment big(8, "size 64");
    HostSegment exact(8, "size 16");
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
         {big.name(), 8, "/zv-no-such-segment", 16},
         other("open output segment: shared memory: No such file or directory (os error 2)")},
        {"output larger than the segment is refused, not cut",
         {big.name(), 7, out.name(), 16},
         other("rendered output of 64 bytes does not fit the output segment of 16 bytes")},
        {"output of exactly the segment's size", {exact.name(), 7, out.name(), 16}, Reply::Rendered{16}},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(c.op), c.reply) << c.name;
}

TEST(ServeRenderer, AnswersRendersRefusesOtherRequestsAndEndsWithTheHost) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    base::UniqueFd host(sv[0]);
    base::UniqueFd plugin(sv[1]);
    ProtocolResult<void> result;
    std::thread t([&] { result = serve_renderer(plugin.get(), "image", echo_step); });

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
        EXPECT_EQ(read_one(), PM(PM::Response{id, Reply::Rendered{4}}));
        EXPECT_EQ(out.read(4), "hi|9");
    }
    host.reset();
    t.join();
    EXPECT_TRUE(result.has_value());
}

}  // namespace
}  // namespace zorvik::plugin_protocol
