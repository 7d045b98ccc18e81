/*
 * Works out what the picture body shows without touching the toolkit: frame handles, display size,
 * status text and animation period. Handle creation draws ids from one process-wide atomic
 * counter; the other functions depend on their arguments alone. The handle list built by
 * add_frames is what the status text and the animation timer read, and both clamp a frame index
 * past the end to the last frame.
 */
#include "image_layout.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <fmt/format.h>

namespace zorvik::viewer {

namespace pp = plugin_protocol;

namespace {
// Starts at 1, so a default FrameHandle, whose id is 0, does not match the first ones handed out.
std::atomic<std::uint64_t> g_frame_ids{1};

bool layout_bit(const pp::ImageContainer& image, unsigned bit) {
    return (static_cast<unsigned>(image.layout) & bit) != 0;
}
}  // namespace

std::vector<FrameHandle> frames_to_images(const ImagePtr& image) {
    std::vector<FrameHandle> out;
    add_frames(out, image, 0);
    return out;
}

void add_frames(std::vector<FrameHandle>& frames, const ImagePtr& batch, std::size_t first) {
    // A batch that starts beyond the end would leave a gap, so it is dropped whole; `first` equal
    // to the size is a plain append.
    if (!batch || first > frames.size()) return;
    frames.reserve(first + batch->frames.size());
    for (std::size_t i = 0; i < batch->frames.size(); ++i) {
        const auto& f = batch->frames[i];
        FrameHandle handle{g_frame_ids.fetch_add(1), f.width, f.height, f.delay_ms, batch, i};
        // With 3 frames, `first` 2 and a batch of 2, index 2 is replaced and index 3 appended. The
        // replacement has a new id, so a cache keyed by id uploads it afresh.
        if (first + i < frames.size())
            frames[first + i] = std::move(handle);
        else
            frames.push_back(std::move(handle));
    }
}

const char* colour_type_name(std::uint8_t channels) {
    switch (channels) {
        case 1:
            return "Grayscale";
        case 2:
            return "Gray+Alpha";
        case 3:
            return "RGB";
        default:
            return "RGBA";
    }
}

// A step of -7 makes the factor -0.05; the clamp turns the negative product into 0.05.
float apply_zoom_step(float zoom, float step) { return std::clamp(zoom * (step * 0.15f + 1.0f), 0.05f, 20.0f); }

ImageFit fit_image(float aw, float ah, float iw, float ih, float zoom) {
    float f = std::min(aw / iw, ah / ih);
    if (std::isnan(f)) f = aw / iw;
    // Fitting only shrinks; enlargement comes from the zoom. A 1600×900 frame in 800×600 at zoom 1
    // has ratios 0.5 and 0.67, giving 800×450 and 50%.
    f = std::min(f, 1.0f);
    float s = f * zoom;
    // The negated test also catches NaN, which `s < 0.001f` would let through.
    if (!(s > 0.001f)) s = 0.001f;
    ImageFit r;
    r.scale = s;
    r.width = iw * s;
    r.height = ih * s;
    r.fits = aw + 0.5f >= r.width && ah + 0.5f >= r.height;
    const double z = std::round(static_cast<double>(s) * 100.0);
    // Bounded before the cast, because converting an out-of-range double to an integer is
    // undefined.
    r.percent = z <= 0 ? 0u : z >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(z);
    return r;
}

std::string image_status_text(const pp::ImageContainer& image, const std::vector<FrameHandle>& frames,
                              std::size_t frame_index, std::uint32_t percent) {
    const std::size_t n = frames.size();
    const std::size_t i = n == 0 ? 0 : std::min(frame_index, n - 1);
    const std::uint32_t w = n ? frames[i].width : 0;
    const std::uint32_t h = n ? frames[i].height : 0;
    const char* colour = colour_type_name(image.channels);
    const unsigned bpp = image.bits_per_pixel;
    if (n < 2) return fmt::format("{}×{}  {}  {}bpp  zoom:{}%", w, h, colour, bpp, percent);
    if (!layout_bit(image, 2))
        return fmt::format("{}×{}  {}  {}bpp  zoom:{}%  frame:{}/{}", w, h, colour, bpp, percent, i + 1, n);
    return fmt::format("frame {}/{}  {}×{}  {}  {}bpp  zoom:{}%", i + 1, n, w, h, colour, bpp, percent);
}

bool image_has_frame_buttons(const pp::ImageContainer& image, std::size_t frame_count) {
    return frame_count >= 2 && layout_bit(image, 2);
}

std::optional<std::chrono::milliseconds> animation_period(const pp::ImageContainer& image,
                                                          const std::vector<FrameHandle>& frames,
                                                          std::uint64_t frame_index) {
    const std::size_t n = frames.size();
    if (n < 2 || !layout_bit(image, 1)) return std::nullopt;
    const auto i = static_cast<std::size_t>(std::min<std::uint64_t>(frame_index, n - 1));
    const std::uint32_t d = frames[i].delay_ms;
    // The 10 ms floor keeps a delay of 0 from making the timer fire without pause.
    return std::chrono::milliseconds(d > 10 ? d : 10);
}

}  // namespace zorvik::viewer
