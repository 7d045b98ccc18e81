// Helpers of the picture renderers' tests: fixtures made by command-line
// tools at test time, the container a render step returned, and pixels.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zorvik/plugin_protocol/image_container.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::test_support {

// Runs a shell command line (fixed by the test) in `dir` and returns the
// file `name` it made there. A command that fails, makes no file, or makes
// one whose leading bytes are not those of the format its extension names
// (a tool without the coder of the format) fails the test with the tool's
// error output, and the result is empty.
std::string make_file(const TempFolder& dir, const std::string& name, const std::string& command);

// The picture container of a render step's output, which must have
// succeeded, fit `capacity` and decode; otherwise the test fails and the
// container is empty.
plugin_protocol::ImageContainer expect_container(const std::expected<std::string, std::string>& output,
                                                 std::uint64_t capacity);

// The RGBA bytes of one pixel, and four such bytes from numbers.
std::string pixel(const plugin_protocol::ImageFrame& frame, std::uint32_t x, std::uint32_t y);
std::string rgba(int r, int g, int b, int a);

// A PNG of `width` x `height` 8-bit RGBA pixels of one colour, made here
// row by row: a decompression bomb of a few hundred KiB for large sizes.
// Its header may claim interlacing, which the data does not follow.
std::string solid_png(std::uint32_t width, std::uint32_t height, bool interlaced = false);

// One Render of `bytes` by the renderer program `name` of the app directory
// ($ZORVIK_APP_DIR/plugins/<name>), through two fresh segments as the render
// host makes them (the output one of the host's size): whether it rendered,
// the output (or the error text: a program that dies or gives no answer
// within a minute fails the render), how long the answer took and the
// program's peak resident memory after it.
struct ProgramRender {
    bool rendered = false;
    std::string output;
    std::chrono::milliseconds took{};
    std::uint64_t peak_bytes = 0;
};
ProgramRender render_by_program(const std::string& name, std::string_view bytes);

}  // namespace zorvik::test_support
