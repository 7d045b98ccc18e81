// The toolkit-free part of the image body: frame handles made once per load,
// the fit of a frame into the body with the user's zoom, the status line,
// and the animation period.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/plugin_protocol/image_container.hpp"

namespace zorvik::viewer {

using ImagePtr = std::shared_ptr<const plugin_protocol::ImageContainer>;

// One frame's pixels (RGBA8, straight, rows from the top) with an identity
// of its own, so that the window uploads each frame once. The frames of an
// animation that comes in batches are in the containers of their batches.
struct FrameHandle {
    std::uint64_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t delay_ms = 0;
    // Keeps the container (and so the pixels) alive; no copy is made.
    ImagePtr image;
    std::size_t index = 0;
    const std::string& pixels() const { return image->frames[index].pixels; }
};

std::vector<FrameHandle> frames_to_images(const ImagePtr& image);
// Puts the frames of `batch` in `frames` from `first` on: a frame that is
// there already is replaced, the others are appended.
void add_frames(std::vector<FrameHandle>& frames, const ImagePtr& batch, std::size_t first);

const char* colour_type_name(std::uint8_t channels);

// The zoom rule: × (1 + 0.15 × step), kept within 0.05 … 20.
float apply_zoom_step(float zoom, float step);

struct ImageFit {
    float scale = 1;  // fit and zoom together, at least 0.001
    float width = 0;  // display size
    float height = 0;
    bool fits = true;  // centred form; else the scrolling form
    std::uint32_t percent = 0;
};

// The frame (iw × ih) in an area of aw × ah at `zoom`.
ImageFit fit_image(float aw, float ah, float iw, float ih, float zoom);

// The status line under the picture: `image` describes the picture, the
// frames are those it has so far.
std::string image_status_text(const plugin_protocol::ImageContainer& image, const std::vector<FrameHandle>& frames,
                              std::size_t frame_index, std::uint32_t percent);

// Whether the image shows its frame buttons (several frames, Variants bit).
bool image_has_frame_buttons(const plugin_protocol::ImageContainer& image, std::size_t frame_count);

// The period of the animation timer for the frame shown, or nothing when no
// timer runs (not an animation, fewer than 2 frames).
std::optional<std::chrono::milliseconds> animation_period(const plugin_protocol::ImageContainer& image,
                                                          const std::vector<FrameHandle>& frames,
                                                          std::uint64_t frame_index);

}  // namespace zorvik::viewer
