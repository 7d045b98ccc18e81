// What the request handlers of the zip plugin share: their error replies
// and the names, modes and kinds of the entries they write or serve.
#pragma once

#include <algorithm>
#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "codec.hpp"
#include "entry_reader.hpp"
#include "zip_error.hpp"
#include "zip_index.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::zipvane {

namespace pp = plugin_protocol;
using pp::PluginError;
using pp::PluginErrorKind;

// The buffer one copy of entry data goes through: at most kCopyBuffer
// bytes, at least kSmallCopyBuffer.
inline constexpr std::size_t kCopyBuffer = 1024uz * 1024;
inline constexpr std::size_t kSmallCopyBuffer = 4096;

inline std::unexpected<PluginError> fail(PluginErrorKind kind, std::string text) {
    return std::unexpected(PluginError{kind, std::move(text)});
}

// A failed read of an entry's data: bad data of an encrypted entry is most
// likely the password.
inline PluginError entry_read_error(const ZipRecord& rec, const CodecError& e) {
    if (rec.encrypted() && e.kind == CodecError::Kind::InvalidData)
        return PluginError{PluginErrorKind::WrongPassword, "wrong password"};
    return PluginError{PluginErrorKind::Other, e.text};
}

inline PluginError open_error_reply(const OpenError& e) {
    switch (e.kind) {
    case OpenError::Kind::Io:
        return {PluginErrorKind::Other, e.io_text};
    case OpenError::Kind::WrongPassword:
        return {PluginErrorKind::WrongPassword, "wrong password"};
    case OpenError::Kind::Zip:
        break;
    }
    return zip_error_reply(e.zip);
}

// A path a change may give an entry: no "." or ".." components.
inline std::optional<PluginError> check_new_path(const std::string& key) {
    if (key == "/") return std::nullopt;
    if (!is_safe_entry_name(pp::trim_leading_slash(key)))
        return PluginError{PluginErrorKind::Other, fmt::format("invalid name: {}", key)};
    return std::nullopt;
}

// The name a record is written under: its stored name, unless that one
// could climb out of an extraction folder; then its canonical key.
inline std::string write_name(const std::string& key, const std::string& name, bool is_dir) {
    std::string base = name;
    while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
    std::string check = base;
    std::replace(check.begin(), check.end(), '\\', '/');
    if (base.empty() || base.front() == '/' || !is_safe_entry_name(check)) base = std::string(pp::trim_leading_slash(key));
    if (is_dir) base.push_back('/');
    return base;
}

inline std::uint32_t file_mode_bits(const std::optional<std::uint32_t>& mode, std::uint32_t fallback) {
    return mode ? (*mode & 0777) : fallback;
}

// A symbolic link stored as Unix does: its data is the link's target.
inline bool is_link(const ZipRecord& rec) {
    auto mode = rec.unix_mode();
    return !rec.is_dir() && mode && (*mode & 0170000) == 0120000;
}

}  // namespace zorvik::zipvane
