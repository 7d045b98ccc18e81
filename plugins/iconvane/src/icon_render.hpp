// The render step of the icon renderer: every picture of a Windows icon file
// or an Apple icon family, smallest first, as one picture container.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/plugin_protocol/image_container.hpp"

namespace zorvik::iconvane {

// The ICO directory's pictures, each decoded at its own size (PNG or DIB).
std::expected<std::vector<plugin_protocol::ImageFrame>, std::string> decode_ico(std::string_view bytes);

// The pictures of the icon family's image types that decode (PNG payloads,
// the 24-bit RGB icons with their masks, the 1-bit ICON); others are skipped.
std::expected<std::vector<plugin_protocol::ImageFrame>, std::string> decode_icns(std::string_view bytes);

std::expected<std::string, std::string> render_icons(const std::string& input, std::uint64_t capacity);

}  // namespace zorvik::iconvane
