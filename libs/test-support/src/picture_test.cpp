#include "zorvik/test_support/picture_test.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

namespace zorvik::test_support {

std::string make_file(const TempFolder& dir, const std::string& name, const std::string& command) {
    std::string line = fmt::format("cd '{}' && {} >/dev/null 2>&1", dir.path(), command);
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return read_text(dir.sub(name));
}

plugin_protocol::ImageContainer expect_container(const std::expected<std::string, std::string>& output,
                                                 std::uint64_t capacity) {
    EXPECT_TRUE(output) << (output ? "" : output.error());
    if (!output) return {};
    EXPECT_LE(output->size(), capacity);
    auto c = plugin_protocol::decode_image_container(*output);
    EXPECT_TRUE(c);
    return c ? *c : plugin_protocol::ImageContainer{};
}

std::string pixel(const plugin_protocol::ImageFrame& frame, std::uint32_t x, std::uint32_t y) {
    return frame.pixels.substr((std::size_t{y} * frame.width + x) * 4, 4);
}

std::string rgba(int r, int g, int b, int a) {
    return {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), static_cast<char>(a)};
}

}  // namespace zorvik::test_support
