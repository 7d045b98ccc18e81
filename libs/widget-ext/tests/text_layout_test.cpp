// The toolkit-free arithmetic of the text and hex views.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorvik/widget_ext/text_layout.hpp"

namespace zorvik::widget_ext {
namespace {

using U64Pair = std::pair<std::uint64_t, std::uint64_t>;

std::vector<std::string> all_lines(const LineIndex& idx) {
    std::vector<std::string> out;
    for (std::uint64_t l = 0; l < idx.line_count(); ++l) out.emplace_back(idx.line_bytes(l));
    return out;
}

TEST(LineIndexTest, LinesOfSmallTexts) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"abc", {"abc"}},
        {"abc\n", {"abc"}},
        {"\n\n", {"", ""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\r", {"a\rb\r"}},  // a lone carriage return is an ordinary byte
        {"x\n\ny", {"x", "", "y"}},
    };
    for (const auto& c : cases) {
        LineIndex idx(c.text);
        idx.build();
        EXPECT_TRUE(idx.complete());
        EXPECT_EQ(all_lines(idx), c.lines) << c.text;
    }
}

TEST(LineIndexTest, SparseCheckpointsAgreeWithADenseScan) {
    // 20 000 lines of varying length and one 200 KiB line in the middle.
    std::string text;
    std::vector<std::uint64_t> starts;
    for (int i = 0; i < 20000; ++i) {
        starts.push_back(text.size());
        if (i == 9000)
            text += std::string(200uz * 1024, 'L');
        else
            text += std::string(static_cast<std::size_t>(i % 37 + 1), 'a' + i % 26);
        text += '\n';
    }
    LineIndex idx(text);
    // Before the build the first screen is already readable.
    EXPECT_EQ(idx.line_bytes(2), std::string(3, 'c'));
    idx.build();
    ASSERT_EQ(idx.line_count(), starts.size());
    EXPECT_EQ(idx.widest_bytes(), 200u * 1024);
    // A checkpoint every 4096 lines, plus one after the long line.
    EXPECT_LE(idx.checkpoint_count(), 10u);
    for (std::uint64_t l : std::vector<std::uint64_t>{0, 1, 4095, 4096, 8999, 9000, 9001, 19999}) {
        EXPECT_EQ(idx.line_start(l), starts[l]) << l;
        EXPECT_EQ(idx.line_of_offset(starts[l]), U64Pair(l, starts[l])) << l;
        EXPECT_EQ(idx.line_of_offset(starts[l] + 1).first, l) << l;
    }
    EXPECT_EQ(idx.line_start(20000), text.size());
}

TEST(CellsTest, CharactersAndTabs) {
    const std::string line =
        "a\tb\xC3\xA9"
        "c";                           // a, tab, b, é, c
    EXPECT_EQ(cell_count(line), 11u);  // a=0, tab to 8, b=8, é=9, c=10
    EXPECT_EQ(cell_of_byte(line, 0), 0u);
    EXPECT_EQ(cell_of_byte(line, 2), 8u);   // b
    EXPECT_EQ(cell_of_byte(line, 5), 10u);  // c comes after the two bytes of é
    EXPECT_EQ(byte_of_cell(line, 4), 1u);   // inside the tab
    EXPECT_EQ(byte_of_cell(line, 9), 3u);   // é
    EXPECT_EQ(byte_of_cell(line, 99), line.size());
    EXPECT_EQ(visible_cells(line, 0, 11),
              "a       b\xC3\xA9"
              "c");
    EXPECT_EQ(visible_cells(line, 6, 3), "  b");
    // Invalid bytes show as one replacement character each.
    EXPECT_EQ(lossy_text("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(cell_count("\xE2\x82"), 2u);
}

TEST(CellsTest, GutterAndHitTest) {
    EXPECT_FLOAT_EQ(gutter_width(9), 29.2f);
    EXPECT_FLOAT_EQ(gutter_width(10), 36.4f);
    EXPECT_FLOAT_EQ(gutter_width(0), 29.2f);
    EXPECT_EQ(decimal_digits(UINT64_MAX), 20u);
    // Row 2 below the top, the fourth cell after the gutter.
    EXPECT_EQ(text_hit_test(10, 100, 0, 0, 0, 29.2f, 29.2f + 7.2f * 3.4f, 40), U64Pair(12, 3));
    EXPECT_EQ(text_hit_test(10, 11, 0, 0, 0, 29.2f, 0, 400), U64Pair(10, 0));
    EXPECT_EQ(text_hit_test(0, 0, 0, 0, 0, 29.2f, 0, 400).first, 0u);
}

TEST(HexLayoutTest, RowsAndWideOffsets) {
    const HexLayout narrow = HexLayout::for_length(17);
    EXPECT_EQ(narrow.digits, 8u);
    EXPECT_EQ(hex_row_text(narrow, 16, "Hi\n"), "00000010  48 69 0a " + std::string(13 * 3 + 1, ' ') + " Hi.");
    const std::string second = hex_row_text(narrow, 16, "A");
    EXPECT_EQ(second, "00000010  41 " + std::string(15 * 3 + 1, ' ') + " A");
    // Past 4 GiB the offset column widens and every position moves with it.
    const HexLayout wide = HexLayout::for_length((5ull << 30));
    EXPECT_EQ(wide.digits, 9u);
    EXPECT_EQ(hex_row_text(wide, 0x100000000ull, "x").substr(0, 11), "100000000  ");
    EXPECT_EQ(hex_offset_text(wide, 16), "000000010");
    EXPECT_EQ(wide.hex_cell(0), 11u);
    EXPECT_EQ(wide.ascii_cell(0), 61u);
    // The cells the view paints highlights over are where the row's text has each byte.
    const std::string digits = "0123456789abcdef";
    const std::string row = hex_row_text(wide, 0, digits);
    ASSERT_EQ(row.size(), wide.ascii_cell(16));
    for (unsigned i = 0; i < 16; ++i) {
        const auto b = static_cast<unsigned char>(digits[i]);
        EXPECT_EQ(row.substr(wide.hex_cell(i), 2), std::string({digits[b >> 4], digits[b & 15]})) << i;
        EXPECT_EQ(row[wide.ascii_cell(i)], digits[i]) << i;
    }
}

TEST(HexLayoutTest, HitTest) {
    const HexLayout l = HexLayout::for_length(1000);
    const float cw = kCellWidth;
    struct Case {
        float cell;
        std::optional<std::uint64_t> byte;
    };
    const std::vector<Case> cases = {
        {5, std::nullopt},                           // offset column
        {10.5f, 0},        {13.5f, 1},  {34.5f, 7},  // the extra space between bytes 7 and 8
        {35.5f, 8},        {59.5f, 15}, {60.5f, 0},  // ASCII column
        {75.5f, 15},       {90, 15},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_hit_test(l, 0, 1000, 0, 0, c.cell * cw, 5), c.byte) << c.cell;
    // The second row, and a click past the last byte of a short last row.
    EXPECT_EQ(hex_hit_test(l, 0, 1000, 0, 0, 10.5f * cw, 20), 16u);
    EXPECT_EQ(hex_hit_test(l, 62, 1000, 0, 0, 59.5f * cw, 5), 999u);
    // A wide layout shifts the columns by its extra digit.
    const HexLayout wide{9};
    EXPECT_EQ(hex_hit_test(wide, 0, 1000, 0, 0, 10.5f * cw, 5), std::nullopt);
    EXPECT_EQ(hex_hit_test(wide, 0, 1000, 0, 0, 11.5f * cw, 5), 0u);
}

}  // namespace
}  // namespace zorvik::widget_ext
