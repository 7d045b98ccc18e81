/*
 * Lower-cases UTF-8 text, counts and cuts it by characters, and parses hex colours. The two
 * lower-casing functions call each other: ASCII text ends in the byte loop of append_lower_utf8,
 * anything else in lower_utf8, which hands valid text to ICU. The counting and cutting functions
 * step with seq_len, so they agree on what one character is, even for malformed bytes.
 */
#include "app/text.hpp"

#include <unicode/casemap.h>
#include <unicode/errorcode.h>
#include <unicode/stringoptions.h>
#include <unicode/bytestream.h>

#include "zorvik/base/path.hpp"

namespace zorvik::app {

namespace {

// Length of the UTF-8 sequence that starts with `c` (1 for a stray byte).
std::size_t seq_len(unsigned char c) {
    // The lead byte alone decides; continuation bytes are not checked. The result is at least 1,
    // so loops that step by it always advance. 0xC3, the first byte of "é", gives 2.
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 1;
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

// Only the part after the old end of out is changed. The ASCII test must stay the same as in
// lower_utf8, or the two functions could call each other without end.
void append_lower_utf8(std::string& out, std::string_view text) {
    if (!is_ascii(text)) {
        out += lower_utf8(text);
        return;
    }
    const std::size_t at = out.size();
    out.append(text);
    for (std::size_t i = at; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
}

std::string lower_utf8(std::string_view text) {
    if (is_ascii(text)) {
        std::string out;
        append_lower_utf8(out, text);
        return out;
    }
    if (!base::is_valid_utf8(text)) {
        // Lower-case the valid pieces, keep the stray bytes.
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t j = i;
            // Extends j over a run of valid sequences. The run is lower-cased in one call because
            // some mappings depend on neighbouring letters, such as the Greek final sigma.
            while (j < text.size()) {
                std::size_t n = seq_len(static_cast<unsigned char>(text[j]));
                if (j + n > text.size() || !base::is_valid_utf8(text.substr(j, n))) break;
                j += n;
            }
            // The piece is valid UTF-8, so the recursion goes no deeper into this branch; it is
            // empty when a stray byte comes first.
            out += lower_utf8(text.substr(i, j - i));
            if (j < text.size()) out.push_back(text[j++]);
            i = j;
        }
        return out;
    }
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale selects ICU's root rules, so the result does not vary with the user's
    // language.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                              sink, nullptr, status);
    // On an ICU error the text comes back unchanged rather than partly converted.
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) i += seq_len(static_cast<unsigned char>(text[i]));
    return n;
}

std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k) i += seq_len(static_cast<unsigned char>(text[i]));
    // A sequence cut off at the end of the text can push i past the size, hence the clamp.
    return std::string(text.substr(0, std::min(i, text.size())));
}

std::string last_chars(std::string_view text, std::size_t n) {
    std::size_t total = char_count(text);
    if (n >= total) return std::string(text);
    // UTF-8 is walked from the front: for the last 2 of 5 characters, 3 are skipped.
    std::size_t skip = total - n, i = 0;
    for (std::size_t k = 0; k < skip && i < text.size(); ++k) i += seq_len(static_cast<unsigned char>(text[i]));
    return std::string(text.substr(i));
}

std::optional<std::array<std::uint8_t, 3>> parse_hex_color(std::string_view text) {
    if (text.starts_with('#')) text.remove_prefix(1);
    // Checked after at most one "#" is dropped; exactly six characters keep the pair indexes below
    // within 0 to 5.
    if (text.size() != 6) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<std::uint8_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "1a" gives 1 * 16 + 10 = 26; two digits reach at most 255, so the cast loses nothing.
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

}  // namespace zorvik::app
