/*
 * Finds lines in a large byte text and converts between bytes, display cells and pixels, for plain
 * text and for hex rows. LineIndex scans for line feeds in build and publishes sparse checkpoints
 * under a mutex; lookups start at the nearest checkpoint and search forward, so they also work
 * while a scan is unfinished. The cell functions decode UTF-8 one character at a time and expand
 * tabs, but treat a line above kLongLineBytes as one cell per byte. The hex functions agree on one
 * fixed column grid for drawing and hit testing.
 */
#include "zorvik/widget_ext/text_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "zorvik/base/path.hpp"

namespace zorvik::widget_ext {

unsigned decimal_digits(std::uint64_t n) {
    unsigned d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// A count of 0 is sized as 1. For 1000 lines the gutter is four cells plus 22 pixels.
float gutter_width(std::uint64_t count) {
    return static_cast<float>(decimal_digits(count == 0 ? 1 : count)) * kCellWidth + 10.0f + 12.0f;
}

// ------------------------------------------------------------ line index

LineIndex::LineIndex(std::string_view text) : text_(text) {
    if (!text_.empty()) {
        checkpoints_.emplace_back(0, 0);
        lines_ = 1;
    } else {
        // An empty text has no checkpoints and nothing to scan; build must return before it reads
        // checkpoints_.back().
        complete_.store(true);
    }
}

// Scans on local copies of the state and takes the lock only to read it and to publish, so readers
// wait briefly. A cancelled scan keeps what it has published, and the next call resumes from
// scanned_. Two scans must not run at once, since both would append the same checkpoints.
void LineIndex::build(const std::atomic<bool>* cancel) {
    if (complete()) return;
    const char* base = text_.data();
    const std::uint64_t len = text_.size();
    std::uint64_t pos, lines, widest, cp_line, cp_off;
    {
        std::lock_guard lock(mutex_);
        pos = scanned_;
        lines = lines_;
        widest = widest_;
        cp_line = checkpoints_.back().first;
        cp_off = checkpoints_.back().second;
    }
    // Start of the line that `pos` lies in: the scan resumes at a line start.
    std::uint64_t line_begin = pos == 0 ? 0 : pos;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> fresh, fresh_long;
    constexpr std::uint64_t kPublish = 8u << 20;
    std::uint64_t next_publish = pos + kPublish;
    while (pos < len) {
        const void* hit = std::memchr(base + pos, '\n', len - pos);
        const std::uint64_t lf = hit ? static_cast<std::uint64_t>(static_cast<const char*>(hit) - base) : len;
        widest = std::max(widest, lf - line_begin);
        // Line numbers start at 0 while lines is a count, hence the minus one. Storing the end of
        // a long line spares line_bytes from searching through it again.
        if (lf - line_begin > kLongLineBytes) fresh_long.emplace_back(lines - 1, lf);
        if (!hit) {
            pos = len;
            break;
        }
        pos = lf + 1;
        line_begin = pos;
        // A line feed at the very end opens no further line: "a\n" has one line, "a\nb" has two.
        if (pos < len) {
            ++lines;
            // Whichever limit is reached first sets a checkpoint, so neither many short lines nor
            // a few big ones leave a long walk for lookups.
            if (lines - 1 - cp_line >= kLinesPerCheckpoint || pos - cp_off >= kBytesPerCheckpoint) {
                cp_line = lines - 1;
                cp_off = pos;
                fresh.emplace_back(cp_line, cp_off);
            }
        }
        // This point is reached only just after a line feed, so scanned_ is a line start and a
        // resumed scan measures its first line correctly. Cancellation is checked here too, after
        // publishing, so a single huge line delays both.
        if (pos >= next_publish) {
            std::lock_guard lock(mutex_);
            checkpoints_.insert(checkpoints_.end(), fresh.begin(), fresh.end());
            fresh.clear();
            long_ends_.insert(long_ends_.end(), fresh_long.begin(), fresh_long.end());
            fresh_long.clear();
            scanned_ = pos;
            lines_ = lines;
            widest_ = widest;
            next_publish = pos + kPublish;
            if ((cancel && cancel->load(std::memory_order_relaxed)) || cancelled_.load(std::memory_order_relaxed))
                return;
        }
    }
    std::lock_guard lock(mutex_);
    checkpoints_.insert(checkpoints_.end(), fresh.begin(), fresh.end());
    long_ends_.insert(long_ends_.end(), fresh_long.begin(), fresh_long.end());
    scanned_ = len;
    lines_ = lines;
    widest_ = widest;
    // Set last, once the final counts are in place, so that whoever sees completion can rely on
    // them.
    complete_.store(true, std::memory_order_release);
}

std::uint64_t LineIndex::line_count() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::uint64_t LineIndex::widest_bytes() const {
    std::lock_guard lock(mutex_);
    return widest_;
}

std::uint64_t LineIndex::scanned() const {
    std::lock_guard lock(mutex_);
    return scanned_;
}

std::size_t LineIndex::checkpoint_count() const {
    std::lock_guard lock(mutex_);
    return checkpoints_.size();
}

// Finds the first checkpoint beyond the line and steps back one, giving the last one at or before
// it. A line the scan has not reached gets the furthest checkpoint published so far.
std::pair<std::uint64_t, std::uint64_t> LineIndex::checkpoint_for_line(std::uint64_t line) const {
    std::lock_guard lock(mutex_);
    if (checkpoints_.empty()) return {0, 0};
    auto it = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), line,
                               [](std::uint64_t l, const auto& cp) { return l < cp.first; });
    return *std::prev(it);
}

std::pair<std::uint64_t, std::uint64_t> LineIndex::checkpoint_for_offset(std::uint64_t offset) const {
    std::lock_guard lock(mutex_);
    if (checkpoints_.empty()) return {0, 0};
    auto it = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), offset,
                               [](std::uint64_t o, const auto& cp) { return o < cp.second; });
    return *std::prev(it);
}

// Walks line feeds from the checkpoint up to the wanted line, which costs more when the scan is
// behind. A line past the end yields the text length, which line_bytes turns into an empty view.
std::uint64_t LineIndex::line_start(std::uint64_t line) const {
    const std::uint64_t len = text_.size();
    auto [l, off] = checkpoint_for_line(line);
    const char* base = text_.data();
    while (l < line) {
        if (off >= len) return len;
        const void* hit = std::memchr(base + off, '\n', len - off);
        if (!hit) return len;
        off = static_cast<std::uint64_t>(static_cast<const char*>(hit) - base) + 1;
        ++l;
    }
    return std::min(off, len);
}

// The view points into the indexed text and leaves out the line ending.
std::string_view LineIndex::line_bytes(std::uint64_t line) const {
    const std::uint64_t start = line_start(line);
    const std::uint64_t len = text_.size();
    if (start >= len) return {};
    std::optional<std::uint64_t> known;
    {
        std::lock_guard lock(mutex_);
        // The scan appends long lines in ascending order, which this binary search depends on.
        auto it = std::lower_bound(long_ends_.begin(), long_ends_.end(), line,
                                   [](const auto& e, std::uint64_t l) { return e.first < l; });
        if (it != long_ends_.end() && it->first == line) known = it->second;
    }
    std::uint64_t end;
    if (known) {
        end = *known;
    } else {
        const void* hit = std::memchr(text_.data() + start, '\n', len - start);
        end = hit ? static_cast<std::uint64_t>(static_cast<const char*>(hit) - text_.data()) : len;
    }
    // A carriage return is dropped only when a line feed follows; one at the end of the text stays
    // part of the line.
    if (end < len && end > start && text_[end - 1] == '\r') --end;
    return text_.substr(start, end - start);
}

std::pair<std::uint64_t, std::uint64_t> LineIndex::line_of_offset(std::uint64_t offset) const {
    offset = std::min<std::uint64_t>(offset, text_.size());
    auto [l, off] = checkpoint_for_offset(offset);
    const char* base = text_.data();
    while (off < offset) {
        const void* hit = std::memchr(base + off, '\n', offset - off);
        if (!hit) break;
        const std::uint64_t next = static_cast<std::uint64_t>(static_cast<const char*>(hit) - base) + 1;
        // An offset at the end of a text that closes with a line feed stays on the last line,
        // matching the count made by build.
        if (next > offset || next >= text_.size()) break;
        off = next;
        ++l;
    }
    return {l, off};
}

// ---------------------------------------------------------------- cells

std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view s, std::size_t i) {
    // The caller must pass an index inside the string. Malformed input yields U+FFFD with length
    // 1, so callers always advance and try again at the next byte.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    char32_t cp;
    // C0 and C1 could only start overlong forms, so they fall through to the replacement along
    // with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
    } else {
        return {0xFFFD, 1};
    }
    // A sequence cut off by the end of the string is replaced byte by byte.
    if (i + need >= s.size()) return {0xFFFD, 1};
    for (std::size_t k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes E9.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above U+10FFFF, which the lead byte alone does
    // not rule out.
    if ((need == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
        return {0xFFFD, 1};
    return {cp, need + 1};
}

namespace {

bool long_line(std::string_view line) { return line.size() > kLongLineBytes; }

std::uint64_t advance_cell(std::uint64_t cell, char32_t c) {
    // A tab runs to the next multiple of kTabWidth; one that already sits on a stop still takes a
    // full width.
    if (c == U'\t') return (cell / kTabWidth + 1) * kTabWidth;
    return cell + 1;
}

}  // namespace

std::uint64_t cell_count(std::string_view line) {
    if (long_line(line)) return line.size();
    std::uint64_t cell = 0;
    for (std::size_t i = 0; i < line.size();) {
        auto [c, n] = decode_utf8_at(line, i);
        cell = advance_cell(cell, c);
        i += n;
    }
    return cell;
}

// Each byte position past the end counts as one more cell: in "ab", byte 5 is cell 5.
std::uint64_t cell_of_byte(std::string_view line, std::uint64_t byte) {
    if (long_line(line)) return byte;
    std::uint64_t cell = 0;
    std::size_t i = 0;
    while (i < line.size() && i < byte) {
        auto [c, n] = decode_utf8_at(line, i);
        if (i + n > byte) break;  // inside a character: its first cell
        cell = advance_cell(cell, c);
        i += n;
    }
    if (byte > line.size()) cell += byte - line.size();
    return cell;
}

// A cell anywhere inside a tab gives the byte of that tab, and a cell past the end gives the line
// length.
std::uint64_t byte_of_cell(std::string_view line, std::uint64_t cell) {
    if (long_line(line)) return std::min<std::uint64_t>(cell, line.size());
    std::uint64_t at = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        auto [c, n] = decode_utf8_at(line, i);
        const std::uint64_t next = advance_cell(at, c);
        if (cell < next) return i;
        at = next;
        i += n;
    }
    return line.size();
}

// Returns the text for count cells from first, ready to draw at the left edge of the view.
std::string visible_cells(std::string_view line, std::uint64_t first, std::uint64_t count) {
    std::string out;
    if (long_line(line)) {
        // From the character that covers byte `first`: a continuation byte
        // there draws as the replacement of its broken character.
        const std::uint64_t end = std::min<std::uint64_t>(first + count, line.size());
        for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(first, line.size())); i < end;) {
            auto [c, n] = decode_utf8_at(line, i);
            // A tab is one space here, because a long line has one cell per byte.
            out += c == U'\t' ? std::string(" ") : base::utf8_encode(c);
            i += n;
        }
        return out;
    }
    const std::uint64_t last = first + count;
    std::uint64_t cell = 0;
    for (std::size_t i = 0; i < line.size() && cell < last;) {
        auto [c, n] = decode_utf8_at(line, i);
        const std::uint64_t next = advance_cell(cell, c);
        if (c == U'\t') {
            // Only the part of a tab inside the window is written. If a tab covers cells 4 to 7
            // and the window starts at 6, two spaces come out, so the text after it keeps its
            // column.
            for (std::uint64_t k = std::max(cell, first); k < std::min(next, last); ++k) out += ' ';
        } else if (cell >= first) {
            out += base::utf8_encode(c);
        }
        cell = next;
        i += n;
    }
    return out;
}

std::string lossy_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto [c, n] = decode_utf8_at(bytes, i);
        // The length tells a broken byte from a genuine U+FFFD, which takes three bytes and is
        // copied unchanged.
        if (c == 0xFFFD && n == 1)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

std::pair<std::uint64_t, std::uint64_t> text_hit_test(std::uint64_t top_line, std::uint64_t count, float h_offset,
                                                      float x, float y, float gutter, float px, float py) {
    const float rows = std::floor(std::max(py - y, 0.0f) / kTextRowHeight);
    std::uint64_t line = top_line + static_cast<std::uint64_t>(rows);
    line = count == 0 ? 0 : std::min(line, count - 1);
    // Rounding picks the nearest boundary between cells, as a text caret needs. The column is not
    // limited to the length of the line.
    const float col = std::round(std::max(px - x - gutter + h_offset, 0.0f) / kCellWidth);
    return {line, static_cast<std::uint64_t>(col)};
}

// ------------------------------------------------------------------ hex

HexLayout HexLayout::for_length(std::uint64_t length) {
    unsigned d = 1;
    // Counts the hex digits of the last offset, not of the length: 0x100000000 bytes still fit in
    // eight digits, one byte more needs nine.
    for (std::uint64_t last = length > 0 ? length - 1 : 0; last >= 16; last >>= 4) ++d;
    return HexLayout{std::max(d, 8u)};
}

std::string hex_offset_text(const HexLayout& layout, std::uint64_t offset) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    // Zero produces no digits here and is written entirely by the padding below.
    for (std::uint64_t v = offset; v; v >>= 4) out.insert(out.begin(), kDigits[v & 15]);
    while (out.size() < layout.digits) out.insert(out.begin(), '0');
    return out;
}

std::string hex_row_text(const HexLayout& layout, std::uint64_t offset, std::string_view row) {
    static const char* kDigits = "0123456789abcdef";
    std::string out = hex_offset_text(layout, offset);
    out += "  ";
    for (unsigned i = 0; i < 16; ++i) {
        if (i == 8) out += ' ';
        if (i < row.size()) {
            const auto b = static_cast<unsigned char>(row[i]);
            out += kDigits[b >> 4];
            out += kDigits[b & 15];
            out += ' ';
        } else {
            // Missing bytes in a short last row are padded so that the character column stays
            // aligned.
            out += "   ";
        }
    }
    out += ' ';
    for (std::size_t i = 0; i < row.size() && i < 16; ++i) {
        const auto b = static_cast<unsigned char>(row[i]);
        out += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
    }
    return out;
}

// Undoes the column grid of hex_row_text. Counted from the first hex cell, bytes 0 to 7 take cells
// 0 to 23, bytes 8 to 15 take 25 to 48, and characters start at 50. Cell 30 is therefore byte 9,
// and cell 52 is byte 2. The gaps go to the byte before them.
std::optional<std::uint64_t> hex_hit_test(const HexLayout& layout, std::uint64_t top_row, std::uint64_t length, float x,
                                          float y, float px, float py) {
    const float c = std::max(px - x, 0.0f) / kCellWidth;
    const float start = static_cast<float>(layout.digits + 2);
    if (c < start) return std::nullopt;
    const float rel = c - start;
    std::uint64_t byte;
    if (rel < 24)
        byte = static_cast<std::uint64_t>(std::floor(rel / 3));
    else if (rel < 25)
        byte = 7;
    else if (rel < 49)
        byte = static_cast<std::uint64_t>(std::floor((rel - 25) / 3)) + 8;
    else if (rel < 50)
        byte = 15;
    else if (rel < 66)
        byte = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(rel - 50)), 15);
    else
        byte = 15;
    const std::uint64_t row = top_row + static_cast<std::uint64_t>(std::floor(std::max(py - y, 0.0f) / kTextRowHeight));
    const std::uint64_t index = row * 16 + byte;
    // An empty input reports index 0, so callers must still check the length before reading.
    if (length == 0) return 0;
    return std::min(index, length - 1);
}

std::uint64_t saturating_floor(float v) {
    // Written this way so that NaN also gives 0.
    if (!(v > 0)) return 0;
    // Converting a float beyond the 64-bit range is undefined, so values near the limit saturate
    // first.
    if (v >= 1.8e19f) return UINT64_MAX;
    return static_cast<std::uint64_t>(std::floor(v));
}

std::uint64_t rows_in_view(float height) {
    return std::max<std::uint64_t>(saturating_floor(height / kTextRowHeight), 1);
}

// Places the target half a page down, within the scroll range: with 100 rows and 20 in view,
// target 50 gives 40 and target 95 gives 80.
std::uint64_t centred_top(std::uint64_t target, std::uint64_t total, std::uint64_t rows) {
    const std::uint64_t last_page = total > rows ? total - rows : 0;
    return std::min(last_page, target > rows / 2 ? target - rows / 2 : 0);
}

}  // namespace zorvik::widget_ext
