// The picture container the image renderers write into the render output
// segment and the viewer reads back: frames of RGBA8 pixels, the canvas that
// holds them, how the frames relate, and two numbers about the source.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::plugin_protocol {

// The four bytes every container begins with.
inline constexpr unsigned char kImageContainerMagic[4] = {0xFF, 0x49, 0x4D, 0x47};
inline constexpr std::size_t kImageContainerHeaderSize = 19;
inline constexpr std::size_t kImageFrameHeaderSize = 12;
// The reader's limits.
inline constexpr std::uint32_t kImageMaxSide = 32768;
inline constexpr std::uint32_t kImageMaxFrames = 4096;

enum class ImageLayout : std::uint8_t { Single = 0, Animation = 1, Variants = 2 };

struct ImageFrame {
    std::string pixels;  // width * height * 4 bytes of RGBA8, rows from the top
    std::uint32_t delay_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ImageFrame&, const ImageFrame&) = default;
};

struct ImageContainer {
    std::vector<ImageFrame> frames;
    std::uint32_t canvas_width = 0;
    std::uint32_t canvas_height = 0;
    std::uint8_t channels = 4;
    // A layout byte the reader met is kept as it was, even above Variants.
    ImageLayout layout = ImageLayout::Single;
    std::uint8_t bits_per_pixel = 32;
    friend bool operator==(const ImageContainer&, const ImageContainer&) = default;
};

// The canvas is the largest width and the largest height over the frames;
// one frame is always Single. An empty list gives "no frames decoded".
std::expected<ImageContainer, std::string> build_image_container(std::vector<ImageFrame> frames, std::uint8_t channels,
                                                                 std::uint8_t bits_per_pixel, ImageLayout layout);

// The encoded size of a container with `frame_count` frames holding
// `pixel_count` pixels together.
std::uint64_t image_container_size(std::uint64_t frame_count, std::uint64_t pixel_count);

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// Shrinks (w, h) by one factor so that about `budget` pixels remain: sides
// truncated, but never below 1. Sizes within the budget stay as they are.
PixelSize fit_pixel_budget(std::uint32_t w, std::uint32_t h, std::uint64_t budget);

// fit_pixel_budget, then, where a side raised to 1 overshoots, the other side
// cut so that the result holds at most `budget` pixels (budget >= 1).
PixelSize fit_pixel_budget_strict(std::uint32_t w, std::uint32_t h, std::uint64_t budget);

// How many pixels each of `frame_count` equal frames may have so that their
// container fits `capacity` bytes; 0 when not even one pixel each fits.
std::uint64_t frame_pixel_budget(std::uint64_t capacity, std::uint64_t frame_count);

// The container's bytes, in one buffer of exact size.
std::string encode_image_container(const ImageContainer& container);
// The same bytes written at the start of `out` (an output segment); the
// result is their number, or an error when they do not fit.
std::expected<std::size_t, std::string> encode_image_container_into(const ImageContainer& container,
                                                                    std::span<char> out);

// The container in `bytes`, or nothing when they are not a well-formed
// container within the reader's limits. Bytes after the last frame are ignored.
std::optional<ImageContainer> decode_image_container(std::string_view bytes);

// The failure of a renderer whose answer of `size` bytes is larger than the
// output segment's `room`: a cut picture or report would be shown as whole.
std::string output_does_not_fit(std::uint64_t size, std::uint64_t room);

}  // namespace zorvik::plugin_protocol
