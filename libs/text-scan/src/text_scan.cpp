#include "zorvik/text_scan/text_scan.hpp"

#include <cstring>

namespace zorvik::text_scan {

namespace {

// Length of the valid UTF-8 character at `p`, 0 when it is invalid, or -1
// when the bytes up to `end` are a correct but unfinished beginning.
int utf8_char(const unsigned char* p, const unsigned char* end) {
    unsigned char b = p[0];
    if (b < 0x80) return 1;
    int len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;        // overlong
        if (b == 0xED) hi = 0x9F;        // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;        // overlong
        if (b == 0xF4) hi = 0x8F;        // above U+10FFFF
    } else {
        return 0;
    }
    for (int i = 1; i < len; ++i) {
        if (p + i >= end) return -1;
        unsigned char c = p[i];
        if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    }
    return len;
}

bool is_hex_space(unsigned char c) {
    return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool looks_like_text(std::string_view bytes) {
    if (bytes.empty()) return false;
    std::size_t n = bytes.size() < kSniffWindow ? bytes.size() : kSniffWindow;
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* end = p + n;
    if (std::memchr(p, 0, n) != nullptr) return false;
    std::size_t controls = 0;
    for (const unsigned char* q = p; q < end;) {
        unsigned char b = *q;
        if (b < 0x80) {
            if ((b >= 0x01 && b <= 0x08) || (b >= 0x0E && b <= 0x1F)) ++controls;
            ++q;
            continue;
        }
        int len = utf8_char(q, end);
        if (len == 0) return false;
        // The window may end inside a character, but only after at least
        // one whole one: a lone lead byte is not text.
        if (len < 0) {
            if (q == p) return false;
            break;
        }
        q += len;
    }
    return controls * 100 < n;
}

std::optional<std::string> parse_hex_query(std::string_view query) {
    std::string digits;
    digits.reserve(query.size());
    for (char c : query) {
        if (!is_hex_space(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int hi = hex_value(static_cast<unsigned char>(digits[i]));
        int lo = hex_value(static_cast<unsigned char>(digits[i + 1]));
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

}  // namespace zorvik::text_scan
