// Unicode text helpers of the main window: full lower-case mapping and
// character counts of UTF-8 texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::app {

// The full Unicode lower-case mapping of a UTF-8 text; bytes that are not
// valid UTF-8 are kept as they are.
std::string lower_utf8(std::string_view text);
// The same appended to `out` (an ASCII text without a string of its own).
void append_lower_utf8(std::string& out, std::string_view text);

// Characters (Unicode scalars) of a UTF-8 text; a stray byte counts as one.
std::size_t char_count(std::string_view text);

// The first `n` characters, and the last `n` characters.
std::string first_chars(std::string_view text, std::size_t n);
std::string last_chars(std::string_view text, std::size_t n);

// Three 8-bit channels from "rrggbb" (one leading "#" allowed), else nothing.
std::optional<std::array<std::uint8_t, 3>> parse_hex_color(std::string_view text);

}  // namespace zorvik::app
