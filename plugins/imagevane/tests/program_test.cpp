// The built imagevane program as the viewer's render host meets it: a
// listening socket, two shared-memory segments, one Render request; and the
// manifest it writes when started bare.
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

#include <fmt/format.h>

#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/image_container.hpp"
#include "zorvik/plugin_protocol/wire.hpp"
#include "zorvik/test_support/picture_test.hpp"
#include "zorvik/test_support/test_support.hpp"
#include "zorvik/test_support/plugin_session.hpp"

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

TEST(ImagevaneProgram, StartedBareWritesItsManifestBesideItself) {
    test_support::TempFolder dir;
    std::string exe = dir.sub("imagevane");
    std::filesystem::copy_file(test_support::program_path("plugins/imagevane"), exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    auto run = base::run_capture({exe}, std::chrono::seconds(10));
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->status.success());
    EXPECT_EQ(run->err, fmt::format("wrote {}\n", dir.sub("imagevane.toml")));
    EXPECT_EQ(read_file(dir.sub("imagevane.toml")),
              read_file(test_support::source_dir() + "/plugins/imagevane/manifest.toml"));
}

}  // namespace
}  // namespace zorvik::imagevane
