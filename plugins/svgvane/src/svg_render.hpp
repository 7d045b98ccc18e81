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

std::expected<std::string, std::string> render_svg(std::string_view input, std::uint64_t capacity);
// The same container written straight into `output` (the output segment),
// fitted to its size; the result is the container's length.
std::expected<std::size_t, std::string> render_svg_into(std::string_view input, std::span<char> output);

}  // namespace zorvik::svgvane
