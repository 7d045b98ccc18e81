/*
 * Turns short text into plain values without allocating: a decimal port with a fallback, and a
 * view cut free of ASCII blanks at both ends.
 */
#include "zorvik/base/text.hpp"

#include <charconv>

namespace zorvik::base {

std::uint16_t parse_port(std::string_view text, std::uint16_t fallback) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return fallback;
    for (char c : text)
        if (c < '0' || c > '9') return fallback;
    unsigned long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A digit string too long for unsigned long sets `ec`; "65536" parses but is over the limit.
    // Both give the fallback, while "+080" gives 80.
    if (ec != std::errc() || v > 65535) return fallback;
    return static_cast<std::uint16_t>(v);
}

std::string_view trim_ascii_space(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace zorvik::base
