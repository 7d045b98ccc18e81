// The exevane program itself, driven over its socket as the viewer's render
// host drives it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvik/plugin_protocol/renderer.hpp"
#include "zorvik/test_support/plugin_session.hpp"

namespace zorvik::exevane {
namespace {

namespace fs = std::filesystem;
namespace pp = plugin_protocol;

std::string program() {
    const char* dir = std::getenv("ZORVIK_APP_DIR");
    return dir ? (fs::path(dir) / "plugins" / "exevane").string() : std::string("exevane");
}

// A segment the test owns, as the render host owns its segments.
class Segment {
public:
    Segment(const char* what, std::string_view bytes, std::size_t size) {
        name_ = fmt::format("/exevane-program-test-{}-{}", ::getpid(), what);
        int fd = ::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        if (!bytes.empty()) {
            EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        }
        ::close(fd);
    }
    ~Segment() { ::shm_unlink(name_.c_str()); }
    const std::string& name() const { return name_; }
    std::string read(std::size_t n) const {
        auto segment = pp::open_segment(name_);
        return segment ? std::string(segment->data(), std::min(n, segment->size())) : std::string();
    }

private:
    std::string name_;
};

TEST(ExevaneProgram, RendersReportsAndRefusesOtherRequests) {
    auto session = test_support::PluginSession::start({.program = program()});
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(session->hello().plugin_id, "exeinfo");
    EXPECT_EQ(session->hello().protocol_version, 1u);

    std::ifstream in(program(), std::ios::binary);
    std::string self((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(self.empty());
    Segment input("in", self, self.size());
    Segment output("out", {}, pp::kDefaultRenderCapacity);

    // The program's own file: a whole report.
    auto reply = session->call(pp::Op::Render{input.name(), self.size(), output.name(), pp::kDefaultRenderCapacity});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    auto* rendered = reply->get_if<pp::Reply::Rendered>();
    ASSERT_NE(rendered, nullptr) << test_support::reply_error_text(*reply);
    auto text = output.read(rendered->bytes_written);
    EXPECT_TRUE(text.starts_with("== Executable info ==\n  Format:     ELF 64-bit, little-endian\n")) << text;
    EXPECT_TRUE(text.ends_with("\n\n"));
    EXPECT_NE(text.find("\n== Symbols ("), std::string::npos);

    // Not an executable: still rendered, as the one error line.
    Segment note("note", "just some text", 64);
    reply = session->call(pp::Op::Render{note.name(), 14, output.name(), pp::kDefaultRenderCapacity});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    rendered = reply->get_if<pp::Reply::Rendered>();
    ASSERT_NE(rendered, nullptr);
    text = output.read(rendered->bytes_written);
    EXPECT_TRUE(text.starts_with("Failed to parse executable: ")) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1);

    // A segment that does not exist, and a request that is no render.
    reply = session->call(pp::Op::Render{"/exevane-no-such-segment", 10, output.name(), 10});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(test_support::reply_error_kind(*reply), pp::PluginErrorKind::Other);
    EXPECT_TRUE(test_support::reply_error_text(*reply).starts_with("open input segment: shared memory: "));
    reply = session->call(pp::Op::List{"/"});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(test_support::reply_error_kind(*reply), pp::PluginErrorKind::Unsupported);
    EXPECT_EQ(test_support::reply_error_text(*reply), "this is a viewer plugin and only handles render");

    auto status = session->finish();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace zorvik::exevane
