// JPEG 2000 pictures (a JP2 file or a bare codestream), as the large images
// of an Apple icon family carry them, decoded by OpenJPEG into RGBA8.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "raster.hpp"

namespace zorvik::iconvane {

// True when the bytes begin with the JP2 signature box or a codestream's
// start-of-codestream and size markers.
bool is_jpeg2000(std::string_view bytes);

// Grey, grey with alpha, RGB or RGBA of any precision, scaled to 8 bits per
// channel. The picture's size is checked against the allocation limit
// before any pixel is decoded.
std::expected<imagevane::Raster, std::string> decode_jpeg2000(std::string_view bytes);

}  // namespace zorvik::iconvane
