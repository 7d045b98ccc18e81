// Scroll-bar geometry shared by every virtual list of the program: where the
// thumb sits on its track, and which scroll offset a dragged thumb means.
#pragma once

#include <optional>

namespace zorvik::widget_ext {

struct Thumb {
    float position = 0;  // start of the thumb along the track
    float length = 0;
    friend bool operator==(const Thumb&, const Thumb&) = default;
};

// The thumb for a list scrolled to `offset` of `total` with `visible` shown,
// in the list's own unit; the track in pixels. Nothing when all fits.
std::optional<Thumb> scrollbar_thumb(float track_start, float track_length, float offset, float total,
                                     float visible);

// The offset that puts the thumb's start at `thumb_position`.
float thumb_drag_offset(float track_start, float track_length, float thumb_position, float total, float visible);

}  // namespace zorvik::widget_ext
