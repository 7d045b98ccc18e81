/*
 * Maps between scroll positions in pixels and row numbers in a list of equally tall rows, working
 * in double so large row numbers stay exact.
 */
#include "zorvik/widget_ext/row_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace zorvik::widget_ext {

// The range is half-open: offset 25, view 100 and h 20 give rows 1 up to but excluding 7.
RowRange visible_rows(std::uint64_t n, float offset, float view, float h) {
    if (view <= 0 || h <= 0) return {};
    double first = std::max(0.0, std::floor(static_cast<double>(offset) / h));
    double last = std::ceil((static_cast<double>(offset) + view) / h);
    auto cap = [n](double v) { return v >= static_cast<double>(n) ? n : static_cast<std::uint64_t>(std::max(v, 0.0)); };
    return {cap(first), cap(last)};
}

std::optional<std::uint64_t> row_at(std::uint64_t n, float y, float offset, float h) {
    if (y < 0 || h <= 0) return std::nullopt;
    double k = std::floor((static_cast<double>(y) + offset) / h);
    if (k < 0 || k >= static_cast<double>(n)) return std::nullopt;
    return static_cast<std::uint64_t>(k);
}

std::optional<float> scroll_to_row(std::uint64_t row, float h, float offset, float view) {
    double top = static_cast<double>(row) * h;
    if (offset > top) return static_cast<float>(top);
    // Row 10 at height 20 in a view of 100 scrolls to 120.
    if (offset + view < top + h) return static_cast<float>(top + h - view);
    return std::nullopt;
}

}  // namespace zorvik::widget_ext
