// The text form of config.toml: the keys in their fixed order, plain values on
// the top level first, then one table per record.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace zorvik::config {

// The whole file text. Texts that are not valid UTF-8 are written with U+FFFD
// in place of the bad bytes, so the file always reads back.
std::expected<std::string, std::string> config_to_toml(const Config& config);

// A TOML basic string holding `text`.
std::string toml_string(std::string_view text);
// A key, bare when it is made of ASCII letters, digits, "-" and "_".
std::string toml_key(std::string_view key);
// The shortest text that reads back to the same 32-bit float, with ".0" on
// whole numbers.
std::string toml_f32(float value);

}  // namespace zorvik::config
