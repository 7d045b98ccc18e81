// The codec-library decoders of the raster renderer. Each checks the
// picture's size against the allocation limit before it allocates it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "raster.hpp"
#include "zorvik/plugin_protocol/image_container.hpp"

namespace zorvik::imagevane {

// With `shown`, a picture that is not interlaced is shrunk to that size row
// by row as it is decoded, and never held whole.
std::expected<Raster, std::string> decode_png(std::string_view bytes, const ShownSize& shown = {});
// With `shown`, the picture is decoded at the smallest of libjpeg's
// scales that still covers the size it will be shown at.
std::expected<Raster, std::string> decode_jpeg(std::string_view bytes, const ShownSize& shown = {});
// A still WebP; an animated one goes to decode_webp_animation.
std::expected<Raster, std::string> decode_webp(std::string_view bytes);
bool webp_is_animated(std::string_view bytes);
// The first page of a TIFF, through the library's RGBA reader.
std::expected<Raster, std::string> decode_tiff(std::string_view bytes);
// The first part of an OpenEXR file; linear values are clamped to 0 ... 1.
std::expected<Raster, std::string> decode_exr(std::string_view bytes);
std::expected<Raster, std::string> decode_qoi(std::string_view bytes);

// An animation's frames, each the full logical screen, shrunk so that all
// of them fit `capacity` bytes of container and no frame passes
// `frame_budget` pixels.
struct Animation {
    std::vector<plugin_protocol::ImageFrame> frames;
    bool more_frames = false;  // frames past the limit asked for were left out
};

// Bounds of every animation.
inline constexpr std::uint32_t kMaxFrames = plugin_protocol::kImageMaxFrames;
inline constexpr std::uint32_t kMinFrameDelayMs = 20;
inline constexpr std::uint32_t kMaxFrameDelayMs = 60'000;

// The pixel work one animation may take, about two seconds: each frame
// counts its own pixels twice (decoded, then composed and shrunk), and
// those of the frame before it when that one's disposal changed them. The
// frames past the budget are left out.
inline constexpr std::uint64_t kAnimationWork = 1ull << 28;
// The same for an animation that comes in batches, each batch its own
// answer while the frames before it play: 32 times as much (4,096 frames
// of a million pixels fit it).
inline constexpr std::uint64_t kBatchedAnimationWork = 1ull << 33;

// The shown time of a frame: at least 20 ms, at most a minute.
std::uint32_t frame_delay(std::uint64_t delay_ms);

// A GIF decoded one frame at a time, each frame composed onto the logical
// screen and shrunk to one size for every frame. The bytes must outlive it.
class GifDecoder {
public:
    // Opens the GIF and counts its frames without decoding them: at most
    // `frame_limit` (0: every one) and only those within `work_limit` of
    // pixel work. Errors come as "gif: {}".
    static std::expected<GifDecoder, std::string> open(std::string_view bytes, std::uint32_t frame_limit,
                                                       std::uint64_t work_limit);
    GifDecoder(GifDecoder&&) noexcept;
    GifDecoder& operator=(GifDecoder&&) noexcept;
    ~GifDecoder();

    std::uint32_t screen_width() const;
    std::uint32_t screen_height() const;
    // The frames counted, and whether the file has more past the limit.
    std::uint64_t frame_count() const;
    bool more_frames() const;
    // The size every frame comes out at: set once, before the first frame.
    std::expected<void, std::string> set_frame_size(plugin_protocol::PixelSize size);
    // The number of the frame that next() gives, from 0.
    std::uint64_t next_index() const;
    bool done() const;
    // The next frame, or nothing past the last one counted. A frame that
    // fails to decode is "gif frames: {}"; the decoder is then of no more use.
    std::expected<std::optional<plugin_protocol::ImageFrame>, std::string> next();

private:
    GifDecoder();
    struct State;
    std::unique_ptr<State> s_;
};

// Errors come as "gif: {}" (the file cannot be opened or is not a whole
// animation within the limits) or "gif frames: {}" (a frame fails).
// `frame_limit` (0: every frame) stops after that many frames, which then
// get the whole output to themselves.
std::expected<Animation, std::string> decode_gif(std::string_view bytes, std::uint64_t capacity,
                                                 std::uint64_t frame_budget, std::uint32_t frame_limit = 0);
// Errors come as "webp: {}" or "webp frames: {}".
std::expected<Animation, std::string> decode_webp_animation(std::string_view bytes, std::uint64_t capacity,
                                                            std::uint64_t frame_budget, std::uint32_t frame_limit = 0);

}  // namespace zorvik::imagevane
