// The render step of the raster image renderer: format by signature,
// decode, shrink to the pixel budget and to the output, and encode.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zorvik/plugin_protocol/renderer.hpp"

namespace zorvik::imagevane {

inline constexpr std::uint64_t kStillPixelBudget = 8'000'000;
inline constexpr std::uint64_t kFramePixelBudget = 1'000'000;

enum class ImageFormat { Unknown, Png, Jpeg, Gif, WebP, Tiff, Dds, Bmp, Ico, Hdr, OpenExr, Qoi, Pnm, Farbfeld, Avif };

// The format named by the leading signature bytes.
ImageFormat detect_format(std::string_view bytes);

// The encoded picture container for the file's bytes, at most `capacity`
// bytes long, or the error text.
std::expected<std::string, std::string> render_image(std::string_view input, std::uint64_t capacity);
// The same container written straight into `output` (the output segment),
// fitted to its size, with at most `frame_limit` frames of an animation (0:
// every frame); the result is the container's length and whether the
// animation has frames past the limit. Only the first frames of a GIF can be
// rendered from the beginning of its file (`input_cut`); anything else cut
// short is refused with plugin_protocol::kNeedsWholeInput.
std::expected<plugin_protocol::RenderedFrames, std::string> render_image_into(std::string_view input,
                                                                              std::span<char> output,
                                                                              std::uint32_t frame_limit,
                                                                              bool input_cut);

}  // namespace zorvik::imagevane
