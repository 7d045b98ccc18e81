// Canonical '/'-rooted paths inside archives ("/" for the root, "/a/b"
// below it). Pure byte functions; '/' is the only separator.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::plugin_protocol {

// Canonical form of a request path; "." and ".." stay as they are.
std::string normalize_vfs_path(std::string_view path);
// Canonical form of a stored entry name, with "." and ".." resolved (never
// above the root).
std::string resolve_vfs_path(std::string_view path);
// The parent of a canonical path ("/" for "/a" and for a path without '/').
std::string vfs_parent(std::string_view path);
// The last component (empty when the path ends with '/').
std::string_view vfs_file_name(std::string_view path);
// The path without its leading '/' characters.
std::string_view trim_leading_slash(std::string_view path);
// Position of the last '/'.
std::optional<std::size_t> rfind_slash(std::string_view text);

}  // namespace zorvik::plugin_protocol
