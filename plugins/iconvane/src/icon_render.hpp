// The render step of the icon renderer: every picture of a Windows icon file
// or an Apple icon family, smallest first, as one picture container.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "icon_decoders.hpp"

namespace zorvik::iconvane {

std::expected<std::string, std::string> render_icons(std::string_view input, std::uint64_t capacity);
// The same container written straight into `output` (the output segment),
// fitted to its size; the result is the container's length.
std::expected<std::size_t, std::string> render_icons_into(std::string_view input, std::span<char> output);

}  // namespace zorvik::iconvane
