// Row arithmetic of the virtual row list: which rows are in view, which row
// lies under a point, and how far to scroll to bring a row into view.
#pragma once

#include <cstdint>
#include <optional>

namespace zorvik::widget_ext {

struct RowRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // exclusive
    bool empty() const { return last <= first; }
    friend bool operator==(const RowRange&, const RowRange&) = default;
};

// Where a row list is to scroll next; applied once per request id.
struct ScrollRequest {
    enum class Kind : std::uint8_t { ToRow = 0, ToOffset = 1, None = 2 };
    Kind kind = Kind::None;
    std::uint64_t row = 0;
    float offset = 0;

    static ScrollRequest to_row(std::uint64_t r) { return {Kind::ToRow, r, 0}; }
    static ScrollRequest to_offset(float o) { return {Kind::ToOffset, 0, o}; }
    static ScrollRequest none() { return {}; }
    friend bool operator==(const ScrollRequest&, const ScrollRequest&) = default;
};

RowRange visible_rows(std::uint64_t row_count, float offset, float viewport_height, float row_height);
std::optional<std::uint64_t> row_at(std::uint64_t row_count, float y, float offset, float row_height);
std::optional<float> scroll_to_row(std::uint64_t row, float row_height, float offset, float viewport_height);

}  // namespace zorvik::widget_ext
