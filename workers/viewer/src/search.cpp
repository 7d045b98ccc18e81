/*
 * Finds a query in a block of bytes and turns the offsets into match records. search_file picks
 * the path: a hex query is parsed to bytes and searched as it stands, while a text query is
 * searched with folding on and its offsets then get line and column positions in one forward pass.
 * find_all chooses between memmem and a Horspool loop, and both append ascending offsets.
 * Cancellation comes through one callback that compares the request's generation with the live
 * one.
 */
#include "search.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "zorvik/text_scan/text_scan.hpp"

namespace zorvik::viewer {

namespace {

inline unsigned char fold_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Setting bit 0x20 maps A-Z onto a-z. '@' becomes 0x60 and '[' becomes 0x7B, both just outside the
// range, and bytes from 0x80 up fail one of the two bounds whether char is signed or not.
bool has_letter(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
}

// Plain byte search, chunk by chunk.
bool find_exact(std::string_view hay, std::string_view needle, std::vector<std::uint64_t>& out,
                const std::function<bool()>& cancelled) {
    const std::size_t n = hay.size(), l = needle.size();
    std::size_t pos = 0;
    while (pos + l <= n) {
        if (cancelled && cancelled()) return false;
        // The window reaches l - 1 bytes past the chunk, so a match that starts on the chunk's
        // last byte still fits. With l = 3 it spans kSearchChunk + 2 bytes, and after a miss pos
        // moves on by exactly kSearchChunk.
        const std::size_t end = std::min(n, pos + kSearchChunk + l - 1);
        const void* hit = ::memmem(hay.data() + pos, end - pos, needle.data(), l);
        if (!hit) {
            if (end == n) break;
            pos = end - (l - 1);
            continue;
        }
        const auto s = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
        out.push_back(s);
        pos = s + l;
    }
    return true;
}

// Horspool over folded bytes: the skip table holds both letter cases, so the
// loop folds only while comparing a candidate.
bool find_folded(std::string_view hay, std::string_view needle, std::vector<std::uint64_t>& out,
                 const std::function<bool()>& cancelled) {
    const std::size_t n = hay.size(), l = needle.size();
    std::string folded(needle);
    for (auto& c : folded) c = static_cast<char>(fold_byte(static_cast<unsigned char>(c)));
    std::array<std::size_t, 256> skip;
    skip.fill(l);
    // The needle's last byte is left out, which keeps every shift at 1 or more. For "abc" the
    // shifts are 2 for a, 1 for b, and 3 for c and the bytes not in the needle.
    for (std::size_t i = 0; i + 1 < l; ++i) {
        const auto c = static_cast<unsigned char>(folded[i]);
        skip[c] = l - 1 - i;
        if (c >= 'a' && c <= 'z') skip[c - 32] = l - 1 - i;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(hay.data());
    const auto* f = reinterpret_cast<const unsigned char*>(folded.data());
    const unsigned char last = f[l - 1];
    std::size_t pos = 0;
    std::size_t next_check = kSearchChunk;
    while (pos + l <= n) {
        if (pos >= next_check) {
            if (cancelled && cancelled()) return false;
            next_check = pos + kSearchChunk;
        }
        const unsigned char c = h[pos + l - 1];
        if (fold_byte(c) == last) {
            std::size_t i = 0;
            while (i + 1 < l && fold_byte(h[pos + i]) == f[i]) ++i;
            // The last byte has matched already, so l - 1 equal bytes make a hit.
            if (i + 1 >= l) {
                out.push_back(pos);
                pos += l;
                continue;
            }
        }
        pos += skip[c];
    }
    return true;
}

}  // namespace

bool find_all(std::string_view hay, std::string_view needle, bool fold, std::vector<std::uint64_t>& out,
              const std::function<bool()>& cancelled) {
    // Both searches compute l - 1 and so need a needle of at least one byte. Finding nothing is
    // still a finished search, hence true.
    if (needle.empty() || needle.size() > hay.size()) return true;
    if (fold && has_letter(needle)) return find_folded(hay, needle, out, cancelled);
    return find_exact(hay, needle, out, cancelled);
}

SearchResults search_file(const SearchRequest& req) {
    SearchResults res;
    res.generation = req.generation;
    auto text = std::make_shared<std::vector<TextMatch>>();
    auto bytes = std::make_shared<std::vector<ByteMatch>>();
    // The results share these vectors from the start, so every return below hands back non-null
    // lists.
    res.text_matches = text;
    res.byte_matches = bytes;
    if (req.query.empty() || !req.bytes) return res;
    const std::string_view hay = req.bytes->bytes();
    std::function<bool()> cancelled;
    if (req.live) cancelled = [&] { return req.live->load(std::memory_order_relaxed) != req.generation; };
    std::vector<std::uint64_t> offsets;
    if (req.hex) {
        auto needle = text_scan::parse_hex_query(req.query);
        if (!needle) return res;
        if (!find_all(hay, *needle, false, offsets, cancelled)) {
            res.cancelled = true;
            return res;
        }
        bytes->reserve(offsets.size());
        for (auto s : offsets) bytes->push_back({s, s + needle->size()});
        return res;
    }
    // A match is stored as one line with columns in it, which a query spanning lines does not fit.
    if (req.query.find('\n') != std::string::npos) return res;
    if (!find_all(hay, req.query, true, offsets, cancelled)) {
        res.cancelled = true;
        return res;
    }
    // Line numbers: count line feeds forward from the previous match, or
    // jump through the line index when the gap is large.
    text->reserve(offsets.size());
    std::uint64_t line = 0, line_start = 0, scanned = 0;
    const std::uint64_t l = req.query.size();
    for (auto s : offsets) {
        if (req.lines && s - scanned > (1u << 20)) {
            std::tie(line, line_start) = req.lines->line_of_offset(s);
        } else {
            const char* base = hay.data();
            std::uint64_t p = scanned;
            while (p < s) {
                const void* hit = std::memchr(base + p, '\n', s - p);
                if (!hit) break;
                p = static_cast<std::uint64_t>(static_cast<const char*>(hit) - base) + 1;
                ++line;
                line_start = p;
            }
        }
        scanned = s;
        text->push_back({line, s - line_start, s + l - line_start});
        if (cancelled && text->size() % 65536 == 0 && cancelled()) {
            res.cancelled = true;
            return res;
        }
    }
    return res;
}

}  // namespace zorvik::viewer
