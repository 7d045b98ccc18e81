#include <gtest/gtest.h>

#include "zorvik/widget_ext/row_geometry.hpp"
#include "zorvik/widget_ext/scrollbar.hpp"

using namespace zorvik::widget_ext;

TEST(ScrollbarThumb, Table) {
    struct Case {
        float start, track, offset, total, visible;
        std::optional<Thumb> thumb;
    };
    const Case cases[] = {
        {0, 600, 0, 1000, 30, Thumb{0, 30}},          // ratio 0.03 raised to 0.05
        {0, 600, 970, 1000, 30, Thumb{570, 30}},      // at the end
        {10, 600, 485, 1000, 30, Thumb{10 + 285, 30}},
        {0, 600, 0, 100000, 600, Thumb{0, 30}},       // 5 % of 600
        {0, 200, 0, 10000 * 20.0f, 200, Thumb{0, 24}},  // never under 24
        {5, 20, 500, 1000, 30, Thumb{5, 20}},         // 24 capped by the track, no free space
        {0, 600, 0, 500, 500, std::nullopt},          // everything fits
        {0, 0, 0, 1000, 30, std::nullopt},
        {0, 300, 0, 1000, 500, Thumb{0, 150}},
    };
    for (const auto& c : cases) {
        auto t = scrollbar_thumb(c.start, c.track, c.offset, c.total, c.visible);
        ASSERT_EQ(t.has_value(), c.thumb.has_value());
        if (t) {
            EXPECT_FLOAT_EQ(t->position, c.thumb->position);
            EXPECT_FLOAT_EQ(t->length, c.thumb->length);
        }
    }
}

TEST(ThumbDragOffset, Table) {
    struct Case {
        float start, track, pos, total, visible, offset;
    };
    const Case cases[] = {
        {0, 600, 0, 1000, 30, 0},
        {0, 600, 570, 1000, 30, 970},
        {0, 600, 285, 1000, 30, 485},
        {0, 600, -50, 1000, 30, 0},    // before the track
        {0, 600, 900, 1000, 30, 970},  // beyond the free space
        {0, 20, 10, 1000, 30, 0},      // no free space
        {0, 600, 100, 500, 500, 0},    // everything fits
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(thumb_drag_offset(c.start, c.track, c.pos, c.total, c.visible), c.offset);
}

TEST(RowGeometry, VisibleRowsRowAtAndScrollToRow) {
    EXPECT_EQ(visible_rows(100, 0, 190, 19), (RowRange{0, 10}));
    EXPECT_EQ(visible_rows(100, 10, 190, 19), (RowRange{0, 11}));
    EXPECT_EQ(visible_rows(5, 0, 190, 19), (RowRange{0, 5}));  // capped at the count
    EXPECT_TRUE(visible_rows(100, 0, 0, 19).empty());
    EXPECT_TRUE(visible_rows(100, 0, 190, 0).empty());

    EXPECT_EQ(row_at(100, 0, 0, 19), 0u);
    EXPECT_EQ(row_at(100, 18.9f, 0, 19), 0u);
    EXPECT_EQ(row_at(100, 5, 19, 19), 1u);
    EXPECT_EQ(row_at(3, 60, 0, 19), std::nullopt);  // below the last row
    EXPECT_EQ(row_at(100, -1, 0, 19), std::nullopt);

    EXPECT_EQ(scroll_to_row(5, 20, 0, 200), std::nullopt);       // fully in view
    EXPECT_EQ(scroll_to_row(2, 20, 100, 200), 40.0f);            // above: to the top
    EXPECT_EQ(scroll_to_row(20, 20, 0, 200), 20.0f * 21 - 200);  // below: to the bottom
}
