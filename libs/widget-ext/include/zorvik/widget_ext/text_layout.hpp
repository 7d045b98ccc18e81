// Toolkit-free arithmetic of the viewer's text and hex views: the sparse line
// index of a text of any size, the cells a line occupies on screen (UTF-8
// characters, tabs expanded), hit tests, and the hex row layout.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::widget_ext {

inline constexpr float kTextRowHeight = 18.0f;
inline constexpr float kCellWidth = 7.2f;
inline constexpr float kTextStrip = 12.0f;
inline constexpr std::uint64_t kTabWidth = 8;

// floor(v) as a row count: 0 for anything not above 0, the largest count for
// values past it.
std::uint64_t saturating_floor(float v);
// Whole rows of kTextRowHeight in a view `height` pixels high, at least one.
std::uint64_t rows_in_view(float height);
// The top row that shows `target` in the middle of `rows` rows, without
// scrolling past the last page of `total`.
std::uint64_t centred_top(std::uint64_t target, std::uint64_t total, std::uint64_t rows);

// A match of a text search: a line and two byte columns of it (end exclusive).
struct TextMatch {
    std::uint64_t line = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const TextMatch&, const TextMatch&) = default;
};

// A match of a hex search: byte offsets, end exclusive.
struct ByteMatch {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const ByteMatch&, const ByteMatch&) = default;
};

// Decimal digits of a number (1 for 0..9).
unsigned decimal_digits(std::uint64_t n);
// Width of the line-number gutter for `count` lines (0 counts as 1).
float gutter_width(std::uint64_t count);

// A line longer than this is measured in bytes (one cell per byte, a tab one
// cell) by the cell functions below, so that none reads more of it than the
// cells asked for, and the line index keeps where it ends: a single line of
// gigabytes scrolls, draws and jumps to its end without a scan of the whole
// line.
inline constexpr std::uint64_t kLongLineBytes = 64 * 1024;

// The line starts of a text, kept sparse: a checkpoint (line, offset of its
// first byte) every 4096 lines or, for long lines, at the first line start
// after every 64 KiB, so the index of a multi-gigabyte text stays small. It
// is built in steps by `build` on any thread while the view already reads
// the lines it needs by scanning from the nearest checkpoint. Lines are
// separated by line feeds; a final line feed opens no empty line; an empty
// text has no lines.
class LineIndex {
public:
    static constexpr std::uint64_t kLinesPerCheckpoint = 4096;
    static constexpr std::uint64_t kBytesPerCheckpoint = 64ull * 1024;

    explicit LineIndex(std::string_view text);
    LineIndex(const LineIndex&) = delete;
    LineIndex& operator=(const LineIndex&) = delete;

    // Scans the rest of the text, publishing progress every few megabytes;
    // returns early (incomplete) when `cancel` turns true.
    void build(const std::atomic<bool>* cancel = nullptr);

    bool complete() const { return complete_.load(std::memory_order_acquire); }
    // Asks a running build to stop at its next step.
    void cancel() { cancelled_.store(true); }
    // The number of lines: exact once complete, else those found so far (at
    // least 1 for a non-empty text).
    std::uint64_t line_count() const;
    // Bytes of the longest line found so far.
    std::uint64_t widest_bytes() const;
    // Bytes scanned so far.
    std::uint64_t scanned() const;
    std::size_t checkpoint_count() const;

    // Byte offset of the first byte of `line` (the text's length past the end).
    std::uint64_t line_start(std::uint64_t line) const;
    // A line's bytes without its line feed, and without a carriage return
    // right before that line feed.
    std::string_view line_bytes(std::uint64_t line) const;
    // The line that holds byte `offset`, and that line's first byte.
    std::pair<std::uint64_t, std::uint64_t> line_of_offset(std::uint64_t offset) const;

    std::string_view text() const { return text_; }

private:
    std::pair<std::uint64_t, std::uint64_t> checkpoint_for_line(std::uint64_t line) const;
    std::pair<std::uint64_t, std::uint64_t> checkpoint_for_offset(std::uint64_t offset) const;

    std::string_view text_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> checkpoints_;  // (line, offset), both increasing
    // (line, offset of its line feed or the text's end) of every line longer
    // than kLongLineBytes, so that showing one never searches its end.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> long_ends_;
    std::uint64_t scanned_ = 0;
    std::uint64_t lines_ = 0;
    std::uint64_t widest_ = 0;
    std::atomic<bool> complete_{false};
    std::atomic<bool> cancelled_{false};
};

// One step of UTF-8 decoding at `i`: the code point (U+FFFD for an invalid
// sequence, which then spans one byte) and the bytes it spans.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view bytes, std::size_t i);

// Screen cells of a line: every character one cell, a tab up to the next
// multiple of 8 (a line longer than kLongLineBytes: one cell per byte).
std::uint64_t cell_count(std::string_view line);
// The cell where byte column `byte` of the line begins (past the end: the
// cell count plus the bytes beyond).
std::uint64_t cell_of_byte(std::string_view line, std::uint64_t byte);
// The byte column of the character that covers cell `cell` (the line's length
// past its end).
std::uint64_t byte_of_cell(std::string_view line, std::uint64_t cell);
// The text shown in cells first .. first + count − 1 of a line, tabs as
// spaces, invalid bytes as U+FFFD; UTF-8.
std::string visible_cells(std::string_view line, std::uint64_t first, std::uint64_t count);
// A line's bytes as valid UTF-8 (U+FFFD for every invalid byte).
std::string lossy_text(std::string_view bytes);

// (line, cell) under a point of the text view.
std::pair<std::uint64_t, std::uint64_t> text_hit_test(std::uint64_t top_line, std::uint64_t count, float h_offset,
                                                      float x, float y, float gutter, float px, float py);

// The hex rows: an offset column as wide as the largest offset needs (at
// least 8 digits), then 16 bytes in two groups and the ASCII column. Every
// position of a row follows from the offset width, so highlights and hit
// tests stay aligned when offsets grow past 4 GiB.
struct HexLayout {
    unsigned digits = 8;
    static HexLayout for_length(std::uint64_t length);
    unsigned hex_cell(unsigned byte) const { return digits + 2 + 3 * byte + (byte >= 8 ? 1 : 0); }
    unsigned ascii_cell(unsigned byte) const { return digits + 52 + byte; }
};

// One hex row: offset, the bytes as hex pairs, the printable ASCII column.
std::string hex_row_text(const HexLayout& layout, std::uint64_t offset, std::string_view row);
std::string hex_offset_text(const HexLayout& layout, std::uint64_t offset);
// The byte under a point of the hex view; nothing over the offset column.
std::optional<std::uint64_t> hex_hit_test(const HexLayout& layout, std::uint64_t top_row, std::uint64_t length, float x,
                                          float y, float px, float py);

}  // namespace zorvik::widget_ext
