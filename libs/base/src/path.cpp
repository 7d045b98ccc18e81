/*
 * Handles paths and text as plain bytes, without asking the file system. path_components is the
 * base for comparing paths: same_path and path_within compare its lists, so repeated slashes and
 * "." make no difference. UTF-8 is read in two ways: utf8_seq is strict and serves validation and
 * lossy display, while next_char is lenient and serves trimming.
 */
#include "zorvik/base/path.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zorvik::base {

std::string path_join(std::string_view dir, std::string_view name) {
    // An absolute name replaces dir altogether, so joining "/a" and "/b" gives "/b".
    if (!name.empty() && name.front() == '/') return std::string(name);
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    if (out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::optional<std::string_view> path_file_name_view(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are gone by now, so "a/b//" yields "b", while a path of slashes alone has
    // shrunk to "/" and has no name.
    if (path.empty() || path == "/") return std::nullopt;
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".." || last.empty() || last == ".") return std::nullopt;
    return last;
}

std::optional<std::string> path_file_name(std::string_view path) {
    auto name = path_file_name_view(path);
    if (!name) return std::nullopt;
    return std::string(*name);
}

std::string_view path_parent_view(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    // The slash is kept for a child of the root: "/a" gives "/", whereas "a" gives an empty view.
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

std::string path_parent(std::string_view path) { return std::string(path_parent_view(path)); }

// Splits without resolving: "/a//./b/" gives "/", "a", "b", and ".." stays as a component. The
// pieces are views into p, so p's bytes must outlive the result.
std::vector<std::string_view> path_components(std::string_view p) {
    std::vector<std::string_view> out;
    // The root is a component of its own, which keeps "/a" and "a" from comparing equal.
    if (!p.empty() && p.front() == '/') out.emplace_back("/");
    std::size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') ++i;
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(c);
        i = j;
    }
    return out;
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool path_within(std::string_view path, std::string_view folder) {
    auto p = path_components(path);
    auto f = path_components(folder);
    // Comparing whole components keeps "/ab" out of "/a". A folder counts as within itself, and
    // the size test stops equal from reading past the end of p.
    return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_seq(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    // lo and hi bound the second byte alone. The narrower ranges refuse overlong forms after E0
    // and F0, surrogates after ED, and values above U+10FFFF after F4.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) { n = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) { n = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) { n = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) { n = 4; hi = 0x8F; }
    else return 0;
    // Must come before the continuation bytes are read, as b does no bounds check.
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}
}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Eight ASCII bytes at a time where it can.
        if (i + 8 <= bytes.size()) {
            std::uint64_t w;
            // memcpy reads the word from an address that need not be aligned.
            std::memcpy(&w, bytes.data() + i, 8);
            // A set top bit marks a non-ASCII byte. The code then steps over one sequence and
            // tries eight bytes again from there.
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        std::size_t n = utf8_seq(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// One UTF-8 character; a stray byte is taken as itself.
char32_t next_char(std::string_view s, std::size_t& i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte alone decides the length, and a sequence cut off by the end counts as one
    // byte. So i moves on by at least one, which the trimming loops need in order to finish.
    int len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Each further byte adds six bits: E3 80 80 starts as 3 and ends as 0x3000, a wide space.
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(len);
    return c;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
    // Leading.
    while (!s.empty()) {
        std::size_t i = 0;
        if (!is_unicode_space(next_char(s, i))) break;
        s.remove_prefix(i);
    }
    return trim_end_space(s);
}

std::string_view trim_end_space(std::string_view s) {
    // Trailing: step back over one character at a time.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // start now sits on the lead byte. For "a" followed by C2 A0 it moves from 2 to 1,
        // next_char reads 0xA0, and both bytes are cut.
        std::size_t i = start;
        if (!is_unicode_space(next_char(s, i))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; the branches look at size alone.
// For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
std::string utf8_encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::string escape_raw(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() + 8);
    for (unsigned char c : bytes) {
        if (c == '\\') {
            // Doubling the backslash keeps a literal "\x0a" in the input distinct from an escaped
            // newline byte.
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string display_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = utf8_seq(bytes, i);
        if (n == 0) {
            // One U+FFFD stands for one bad byte, and reading resumes right after it: E2 82 41
            // becomes two of them and "A".
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string name_failure(const std::string& path, std::string text, const std::string& other) {
    auto names = [&text](const std::string& p) {
        // An empty path is skipped because find would match it in any text. Both spellings are
        // tried, as the text may hold the raw bytes or the displayable form.
        return !p.empty() && (text.find(p) != std::string::npos || text.find(display_lossy(p)) != std::string::npos);
    };
    if (names(path) || names(other)) return text;
    return display_lossy(path) + ": " + text;
}

}  // namespace zorvik::base
