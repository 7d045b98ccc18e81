/*
 * Makes the pictures that tests feed to the plugins and runs a plugin's render on them. Pictures
 * come either from an outside command, with the result checked against the signature of its
 * extension, or from solid_png, which writes a one-colour PNG chunk by chunk. render_by_program
 * starts a plugin session, passes the input and output as named shared memory segments, and
 * returns the output or the error text with the time and peak memory. The output it returns can
 * then go to expect_container, and pixel and rgba give four-byte strings to compare.
 */
#include "zorvik/test_support/picture_test.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <zlib.h>

#include "zorvik/plugin_protocol/renderer.hpp"
#include "zorvik/test_support/plugin_session.hpp"

namespace zorvik::test_support {

namespace {

// One row of the table that wrong_format searches by the end of the file name. The magic is
// compared as a prefix of the file, so a short one accepts more files than a long one.
struct Signature {
    std::string_view extension;
    std::string_view format;
    std::string_view magic;
};

// The leading bytes of the formats the picture tests make by extension.
constexpr Signature kSignatures[] = {
    {".png", "PNG", "\x89PNG\r\n\x1a\n"},
    {".gif", "GIF", "GIF8"},
    {".jpg", "JPEG", "\xff\xd8\xff"},
    {".webp", "WebP", "RIFF"},
    {".tif", "TIFF", ""},
    {".bmp", "BMP", "BM"},
    {".ico", "ICO", std::string_view("\0\0\1\0", 4)},
    {".icns", "ICNS", "icns"},
    {".exr", "OpenEXR", "\x76\x2f\x31\x01"},
    {".hdr", "Radiance HDR", "#?"},
    {".dds", "DDS", "DDS "},
    {".qoi", "QOI", "qoif"},
    {".pbm", "PBM", "P"},
    {".pgm", "PGM", "P"},
    {".ppm", "PPM", "P"},
    {".pam", "PAM", "P7"},
    {".j2k", "JPEG 2000 codestream", "\xff\x4f\xff\x51"},
    {".jp2", "JPEG 2000", std::string_view("\0\0\0\x0cjP  ", 8)},
};

// Why `bytes` are not a file of the format `name` names, or "" when they are
// (or the format has no signature here).
std::string wrong_format(const std::string& name, const std::string& bytes) {
    // The first row whose extension fits decides, and a name that fits no row passes unchecked.
    for (const auto& sig : kSignatures) {
        if (!name.ends_with(sig.extension)) continue;
        bool tiff = sig.extension == ".tif";
        // A TIFF file may start in either of two byte orders, so it has two valid beginnings and
        // its empty table entry is not consulted.
        bool ok =
            tiff ? bytes.starts_with(std::string_view("II*\0", 4)) || bytes.starts_with(std::string_view("MM\0*", 4))
                 : bytes.starts_with(sig.magic);
        return ok ? "" : fmt::format("it is not a {} file", sig.format);
    }
    return "";
}

}  // namespace

// Runs the command inside the folder, so it should write to the bare name. On a failure the test
// goes on and gets an empty string, which a good run cannot return because an empty file counts as
// a failure too.
std::string make_file(const TempFolder& dir, const std::string& name, const std::string& command) {
    // A tool that cannot make its file (ImageMagick without the coder of
    // the format, for one) fails the test with its own words.
    auto errors = dir.sub(name + ".tool-errors");
    std::string line = fmt::format("cd '{}' && {} >/dev/null 2>'{}'", dir.path(), command, errors);
    // This is the wait status and not the exit code, so a command that exits with 1 is reported as
    // status 256.
    int status = std::system(line.c_str());
    auto why = [&](const std::string& what) {
        return fmt::format("`{}` did not make {}: {}\n{}", command, name, what, read_text(errors));
    };
    if (status != 0) {
        ADD_FAILURE() << why(fmt::format("status {}", status));
        return {};
    }
    auto bytes = read_text(dir.sub(name));
    if (bytes.empty()) {
        ADD_FAILURE() << why("the file is missing or empty");
        return {};
    }
    if (auto wrong = wrong_format(name, bytes); !wrong.empty()) {
        ADD_FAILURE() << why(wrong);
        return {};
    }
    return bytes;
}

// Each failed check is non-fatal and leads to an empty container, so a caller should check that
// there are frames before it indexes them.
plugin_protocol::ImageContainer expect_container(const std::expected<std::string, std::string>& output,
                                                 std::uint64_t capacity) {
    EXPECT_TRUE(output) << (output ? "" : output.error());
    if (!output) return {};
    EXPECT_LE(output->size(), capacity);
    auto c = plugin_protocol::decode_image_container(*output);
    EXPECT_TRUE(c);
    return c ? *c : plugin_protocol::ImageContainer{};
}

// Pixels lie row by row, four bytes each: with a width of 10, x 3 and y 2 start at byte (2 * 10 +
// 3) * 4 = 92. Widening y first keeps the product out of 32-bit arithmetic. x must be below the
// width, or the offset falls into the next row.
std::string pixel(const plugin_protocol::ImageFrame& frame, std::uint32_t x, std::uint32_t y) {
    return frame.pixels.substr((std::size_t{y} * frame.width + x) * 4, 4);
}

std::string rgba(int r, int g, int b, int a) {
    return {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), static_cast<char>(a)};
}

namespace {

void put_be32(std::string& out, std::uint32_t v) {
    // The shift is signed so that the loop can end at -8. The value 0x120 comes out as the bytes
    // 00 00 01 20.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts the data alone, while the checksum covers the type and the data. The 13 bytes
// of IHDR thus make a chunk of 4 + 4 + 13 + 4 = 25 bytes.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type) + std::string(data);
    out += body;
    put_be32(out, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::string solid_png(std::uint32_t width, std::uint32_t height, bool interlaced) {
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    // The explicit length keeps the zero bytes, at which a plain literal would be cut off.
    ihdr += std::string("\x08\x06\x00\x00", 4);  // 8-bit RGBA, deflate, no filter method
    ihdr += interlaced ? '\x01' : '\x00';
    std::string out("\x89PNG\r\n\x1a\n", 8);
    put_chunk(out, "IHDR", ihdr);
    // The rows, each a filter byte and its pixels, deflated as they are made.
    std::string row(1 + std::size_t{width} * 4, '\0');
    // Starts at 1 to leave the filter byte at zero, which means an unfiltered row.
    for (std::size_t i = 1; i < row.size(); i += 4) row.replace(i, 4, "\x20\x80\xe0\xff", 4);
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_BEST_SPEED), Z_OK);
    std::string idat;
    char buffer[1 << 16];
    // Goes one turn past the last row: for a height of 3, turns 0 to 2 feed a row each and turn 3
    // feeds nothing and finishes the stream. The same row buffer serves each turn, so a tall
    // picture needs no more memory than one row and its compressed data.
    for (std::uint32_t y = 0; y <= height; ++y) {
        bool last = y == height;
        z.next_in = reinterpret_cast<Bytef*>(row.data());
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        int code = Z_OK;
        // A full buffer may mean that more output is waiting, so deflate is called again. The last
        // turn also has to go on until the stream reports its end, or the data would be cut short.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            code = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0 || (last && code != Z_STREAM_END));
    }
    deflateEnd(&z);
    put_chunk(out, "IDAT", idat);
    put_chunk(out, "IEND", "");
    return out;
}

namespace {

// A segment the test owns as the render host owns its segments.
class HostSegment {
public:
    // The process id and the counter keep names apart between and within test programs, and O_EXCL
    // refuses a name already in use. The descriptor can be closed at once, since the segment lives
    // on under its name until the destructor unlinks it.
    HostSegment(std::string_view bytes, std::size_t size) {
        static std::atomic<int> counter{0};
        name_ = fmt::format("/zorvik-render-test-{}-{}", ::getpid(), counter++);
        int fd = ::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << name_;
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        if (!bytes.empty()) {
            EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        }
        ::close(fd);
    }
    ~HostSegment() { ::shm_unlink(name_.c_str()); }
    // A copy would unlink the same name a second time, and the first to go would take the segment
    // from the other.
    HostSegment(const HostSegment&) = delete;
    HostSegment& operator=(const HostSegment&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// VmHWM of a process, in bytes.
std::uint64_t peak_resident(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives the figure in kB, so a line with 5120 kB yields 5242880. The 6 skips
        // the label, and strtoull skips the blanks after it.
        if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

}  // namespace

ProgramRender render_by_program(const std::string& name, std::string_view bytes) {
    namespace pp = plugin_protocol;
    ProgramRender result;
    auto session = PluginSession::start({.program = program_path("plugins/" + name)});
    if (!session) {
        result.output = session.error();
        return result;
    }
    // Bounds each wait for data, so a plugin that hangs makes the call fail after a minute instead
    // of stopping the test program.
    timeval minute{60, 0};
    ::setsockopt(session->fd(), SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
    // A segment of zero bytes cannot be mapped, so an empty input still gets one byte, while the
    // request states its true size of 0.
    HostSegment input(bytes, std::max<std::size_t>(bytes.size(), 1));
    HostSegment output({}, pp::kDefaultRenderCapacity);
    auto start = std::chrono::steady_clock::now();
    auto reply = session->call(pp::Op::Render{input.name(), bytes.size(), output.name(), pp::kDefaultRenderCapacity});
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Has to be read while the session still holds the process, because its /proc entry goes away
    // with it.
    result.peak_bytes = peak_resident(session->pid());
    if (!reply) {
        result.output = reply.error();
    } else if (auto* rendered = reply->get_if<pp::Reply::Rendered>()) {
        auto segment = pp::open_segment(output.name(), pp::SegmentAccess::ReadOnly);
        EXPECT_TRUE(segment.has_value());
        result.rendered = segment.has_value();
        // The count comes from the plugin, so it is capped at the segment's size to keep the copy
        // inside the mapping.
        if (segment) result.output.assign(segment->data(), std::min(rendered->bytes_written, segment->size()));
    } else {
        result.output = reply_error_text(*reply);
    }
    return result;
}

}  // namespace zorvik::test_support
