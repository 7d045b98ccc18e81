// The render step of the raster image renderer: format by signature,
// decode, shrink to the pixel budget and to the output, and encode.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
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
// What the renderer keeps between the Render requests of one connection: the
// GIF being rendered in batches, with the input segment it reads from, so
// that each batch goes on where the one before it stopped.
class AnimationBatches {
public:
    AnimationBatches();
    AnimationBatches(AnimationBatches&&) noexcept;
    AnimationBatches& operator=(AnimationBatches&&) noexcept;
    ~AnimationBatches();

    struct Session;

private:
    friend std::expected<plugin_protocol::RenderedFrames, std::string> render_image_into(
        AnimationBatches&, std::string_view, std::span<char>, const plugin_protocol::Op::Render&);
    std::unique_ptr<Session> session_;
};

// The same container written straight into `output` (the output segment),
// fitted to its size. With the request's frame limit, at most that many
// frames of an animation (0: every frame); only the first frames of a GIF
// can be rendered from the beginning of its file (`input_cut`), anything else
// cut short is refused with plugin_protocol::kNeedsWholeInput. With its
// animation budget, a GIF comes in batches: the frames from `first_frame`
// on that fit the output, every frame at the size the budget and the pixel
// budget per frame give, the decoder kept in `batches` for the next batch.
// The result is the container's length and whether frames follow.
std::expected<plugin_protocol::RenderedFrames, std::string> render_image_into(
    AnimationBatches& batches, std::string_view input, std::span<char> output,
    const plugin_protocol::Op::Render& request);

}  // namespace zorvik::imagevane
