// The text of a panel tab in its side's tab bar.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::app {

inline constexpr std::size_t kTabTitleChars = 28;

// At most 28 characters: a scheme prefix and the last path component are
// kept, the middle gives way to "…".
std::string shorten_title(std::string_view text);

// "zip://notes.zip", "tar.gz://Backup.TAR.GZ" (before shortening).
std::string nested_title(std::string_view name);

struct TabTitleInput {
    std::string_view scheme;                 // the tab's file system
    std::string_view base_url;               // empty for local folders
    std::optional<std::string_view> nested;  // own name of the innermost nested file system
    std::string_view location;               // display text of the folder
};

// The tab's title; `tr` turns the catalogue keys of the trash and search
// views into text.
std::string tab_title(const TabTitleInput& in, const std::function<std::string(std::string_view)>& tr);

}  // namespace zorvik::app
