// Reading the root table of config.toml into a Config, with the exact error
// of the first value that breaks its key's rule.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "config/config.hpp"

namespace zorvik::config {

// A value that breaks its key's rule: the message ("invalid type: ...",
// "missing field `x`", ...), the key path from the root and where the value
// stands in the file.
struct ReadError {
    std::string message;
    std::string key_path;
    std::uint32_t line = 0;    // 1-based; 0 when unknown
    std::uint32_t column = 0;  // 1-based; 0 when unknown

    // "<message> for key `<path>` at line L, column C".
    std::string text() const;
};

// Reads the root table of config.toml. Missing keys take their defaults (the
// tab lists stay empty; load_config fills them); unknown keys are skipped.
std::expected<Config, ReadError> config_from_toml(const toml::table& root);

// Reads the value of the key `cached_update` (a table or the positional array).
std::expected<CachedUpdate, ReadError> cached_update_from_toml(const toml::node& value,
                                                               std::string_view key_path = "cached_update");

}  // namespace zorvik::config
