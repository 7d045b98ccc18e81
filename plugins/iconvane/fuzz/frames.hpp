// What every icon decoder's pictures must be, whatever the input.
#pragma once

#include <cstdlib>
#include <vector>

#include "zorvik/plugin_protocol/image_container.hpp"

namespace zorvik::iconvane::fuzz {

inline void check_frame(const plugin_protocol::ImageFrame& f) {
    if (f.width == 0 || f.height == 0 || f.pixels.size() != std::size_t{f.width} * f.height * 4) std::abort();
}

inline void check_frames(const std::vector<plugin_protocol::ImageFrame>& frames) {
    for (const auto& f : frames) check_frame(f);
}

}  // namespace zorvik::iconvane::fuzz
