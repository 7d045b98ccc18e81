// Helpers of the picture renderers' tests: fixtures made by command-line
// tools at test time, the container a render step returned, and pixels.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "zorvik/plugin_protocol/image_container.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::test_support {

// Runs a shell command line (fixed by the test) in `dir` and returns the
// file `name` it made there; a failing command fails the test.
std::string make_file(const TempFolder& dir, const std::string& name, const std::string& command);

// The picture container of a render step's output, which must have
// succeeded, fit `capacity` and decode; otherwise the test fails and the
// container is empty.
plugin_protocol::ImageContainer expect_container(const std::expected<std::string, std::string>& output,
                                                 std::uint64_t capacity);

// The RGBA bytes of one pixel, and four such bytes from numbers.
std::string pixel(const plugin_protocol::ImageFrame& frame, std::uint32_t x, std::uint32_t y);
std::string rgba(int r, int g, int b, int a);

}  // namespace zorvik::test_support
