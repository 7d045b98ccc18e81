// Byte-string path helpers and small UTF-8 text helpers. A path is its raw
// bytes; nothing here requires a path to be UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::base {

// One "/" between folder and name; an absolute name replaces the folder.
std::string path_join(std::string_view dir, std::string_view name);

// The final component, or nothing for "/" and for a path ending in "..".
std::optional<std::string> path_file_name(std::string_view path);

// The folder part: "/a/b" -> "/a", "/a" -> "/", "a" -> "".
std::string path_parent(std::string_view path);

// The same two as views into `path`, for callers that split many paths.
std::optional<std::string_view> path_file_name_view(std::string_view path);
std::string_view path_parent_view(std::string_view path);

// "/" first for an absolute path, then its components other than "" and ".".
std::vector<std::string_view> path_components(std::string_view path);

// Paths compared component by component: repeated and trailing "/" and "."
// components make no difference; an absolute path never equals a relative one.
bool same_path(std::string_view a, std::string_view b);

// `path` is `folder` or lies below it, compared the same way.
bool path_within(std::string_view path, std::string_view folder);

// Lossy UTF-8 text of a byte string, for display only (U+FFFD for bad bytes).
std::string display_lossy(std::string_view bytes);

// A failure of one file as "path: text" (the path shown lossy), unless the
// text names that file already (by `path` or by `other`, its counterpart
// on the other side of a copy).
std::string name_failure(const std::string& path, std::string text, const std::string& other = {});

// A byte string in an unambiguous escaped form for logs: printable ASCII as
// it is (backslash doubled), every other byte as \xNN.
std::string escape_raw(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The text without Unicode white space at either end.
std::string_view trim_space(std::string_view text);
// The same at the end only.
std::string_view trim_end_space(std::string_view text);

// The UTF-8 bytes of one Unicode scalar.
std::string utf8_encode(char32_t c);

}  // namespace zorvik::base
