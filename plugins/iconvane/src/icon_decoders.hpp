// The decoders of Windows icon files and Apple icon families: the ICO
// directory with its PNG and bitmap entries, and the icon family's elements
// (palette icons, 24-bit RGB icons with their masks, PNG and JPEG 2000).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/plugin_protocol/image_container.hpp"

namespace zorvik::iconvane {

// The ICO directory's pictures, each decoded at its own size (PNG or DIB).
// Errors are "read ico: {}" and "decode ico entry: {}".
std::expected<std::vector<plugin_protocol::ImageFrame>, std::string> decode_ico(std::string_view bytes);

// The pictures of the icon family's image types that decode; a type whose
// mask element is missing, or that does not decode, is skipped. The error
// is "read icns: {}" when the family itself cannot be read.
std::expected<std::vector<plugin_protocol::ImageFrame>, std::string> decode_icns(std::string_view bytes);

// An icon family's image type: how its data is stored and the mask element
// it needs (empty for none).
enum class IcnsStorage { Mono, Palette4, Palette8, Rgb, Encoded };
struct IcnsType {
    std::string_view type;
    IcnsStorage storage;
    std::string_view mask;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The image types the decoder knows; mask elements and unknown types are not
// among them.
const std::vector<IcnsType>& icns_image_types();
const IcnsType* find_icns_type(std::string_view type);

// One element's picture, with the data of its mask element when the type
// needs one (a missing mask is an error).
std::expected<plugin_protocol::ImageFrame, std::string> decode_icns_image(const IcnsType& type, std::string_view data,
                                                                          std::optional<std::string_view> mask);

// The classic system palettes of the 4- and 8-bit icons, as RGB triples.
const std::array<std::array<unsigned char, 3>, 16>& icns_palette4();
const std::array<std::array<unsigned char, 3>, 256>& icns_palette8();

}  // namespace zorvik::iconvane
