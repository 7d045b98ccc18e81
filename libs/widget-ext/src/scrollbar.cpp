/*
 * Converts between a scroll offset and a thumb on a track. Both directions share thumb_length, so
 * dragging the thumb to where it was drawn gives back the same offset, within rounding.
 */
#include "zorvik/widget_ext/scrollbar.hpp"

#include <algorithm>

namespace zorvik::widget_ext {

namespace {
constexpr float kMinRatio = 0.05f;
constexpr float kMinThumb = 24.0f;

float thumb_length(float track_length, float total, float visible) {
    float ratio = std::clamp(visible / total, kMinRatio, 1.0f);
    // With a track of 200, a tenth visible gives 20, raised to 24; a track shorter than that caps
    // the thumb.
    return std::min(std::max(track_length * ratio, kMinThumb), track_length);
}
}  // namespace

std::optional<Thumb> scrollbar_thumb(float track_start, float track_length, float offset, float total,
                                     float visible) {
    if (track_length <= 0 || visible >= total) return std::nullopt;
    float length = thumb_length(track_length, total, visible);
    float free = std::max(track_length - length, 0.0f);
    float fraction = std::clamp(offset / (total - visible), 0.0f, 1.0f);
    return Thumb{track_start + free * fraction, length};
}

float thumb_drag_offset(float track_start, float track_length, float thumb_position, float total, float visible) {
    if (track_length <= 0 || visible >= total) return 0;
    float length = thumb_length(track_length, total, visible);
    float free = std::max(track_length - length, 0.0f);
    if (free <= 0) return 0;
    // Only the free travel counts: 88 of 176 free pixels is half the scrollable range.
    return (total - visible) * std::clamp((thumb_position - track_start) / free, 0.0f, 1.0f);
}

}  // namespace zorvik::widget_ext
