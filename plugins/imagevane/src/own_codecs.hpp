// The raster renderer's own decoders, for the formats no maintained library
// serves: BMP/DIB, DDS (uncompressed and BC1 to BC3), Radiance HDR, the
// Netpbm family (P1 to P7) and Farbfeld. Each reads only the bytes it is
// given, checks the picture's size against the allocation limit before it
// allocates the picture, and fails with a short reason on a damaged file.
#pragma once

#include <cmath>
#include <expected>
#include <string>
#include <string_view>

#include "raster.hpp"

namespace zorvik::imagevane {

std::expected<Raster, std::string> decode_bmp(std::string_view bytes);
std::expected<Raster, std::string> decode_dds(std::string_view bytes);
// High dynamic range: linear values are clamped to 0 ... 1 and scaled to 8 bits.
std::expected<Raster, std::string> decode_hdr(std::string_view bytes);
std::expected<Raster, std::string> decode_pnm(std::string_view bytes);
std::expected<Raster, std::string> decode_farbfeld(std::string_view bytes);

// A linear light value as an 8-bit sample: clamped to 0 ... 1, scaled, rounded.
inline unsigned char linear_to_byte(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 1.0f) return 255;
    return static_cast<unsigned char>(std::lround(v * 255.0f));
}

}  // namespace zorvik::imagevane
