// Small parsers of ASCII text: settings, arguments and tool output.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvik::base {

// A port number: one or more decimal digits after an optional leading '+',
// at most 65535; anything else (empty, a sign alone, spaces, "-1") gives
// `fallback`.
std::uint16_t parse_port(std::string_view text, std::uint16_t fallback);

// The text without ASCII white space (" \t\n\r\f\v") at either end.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace zorvik::base
