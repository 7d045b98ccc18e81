// Two pure helpers used by more than one program: deciding from a file's first
// bytes whether it reads as text, and reading a byte query written as hex pairs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::text_scan {

// Bytes looked at by looks_like_text.
inline constexpr std::size_t kSniffWindow = 8192;

// True when the first 8192 bytes of `bytes` are UTF-8 (a character cut by the
// end of the window is allowed after at least one whole character), hold no zero byte and fewer than one control
// byte per hundred. An empty sequence is not text. Allocates nothing.
bool looks_like_text(std::string_view bytes);

// The bytes written as hex digit pairs in `query`, white space (space, tab,
// line feed, form feed, carriage return) ignored anywhere; nothing when no
// digit remains, the count is odd, or any other character appears.
std::optional<std::string> parse_hex_query(std::string_view query);

}  // namespace zorvik::text_scan
