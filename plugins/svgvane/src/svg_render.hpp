// The render step of the SVG renderer: parse plain or gzip-compressed SVG,
// rasterise it at its own size (bounded) onto a transparent canvas, and
// return it as a one-frame picture container of straight RGBA.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zorvik/plugin_protocol/image_container.hpp"

namespace zorvik::svgvane {

// The longest side a drawing is rasterised at.
inline constexpr std::uint32_t kMaxSide = 4096;

// The canvas size for a drawing of sw x sh user units that must fit a
// container of `capacity` bytes.
plugin_protocol::PixelSize canvas_size(float sw, float sh, std::uint64_t capacity);

// The time and memory one drawing may take.
inline constexpr int kDrawSeconds = 6;
inline constexpr std::uint64_t kDrawMemory = 512ull << 20;

std::expected<std::string, std::string> render_svg(std::string_view input, std::uint64_t capacity);
// The same container written into `output` (the output segment), fitted to
// its size; the result is the container's length. The drawing is made in a
// child process within kDrawSeconds and kDrawMemory: one that takes longer
// (a heavy filter chain) or more is the error "draw svg: the drawing did not
// finish within 6 s and 512 MiB".
std::expected<std::size_t, std::string> render_svg_into(std::string_view input, std::span<char> output);

}  // namespace zorvik::svgvane
