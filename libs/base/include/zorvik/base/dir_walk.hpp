// A directory walker that reports errors and goes on: entries are visited
// depth first in the order the folder lists them (or sorted by name when
// asked), with a depth limit, optional following of symbolic links (with loop
// detection) and a bounded number of open folder handles.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace zorvik::base {

struct WalkOptions {
    bool follow_root = true;       // a root that is a symbolic link to a folder is entered
    bool follow_links = false;     // links below the root are followed
    std::size_t max_depth = static_cast<std::size_t>(-1);  // 0: the root only
    std::size_t max_open = 64;     // folder handles kept open at once
    bool sort_by_name = false;     // byte order of names within a folder
    bool with_stat = true;         // fill WalkEntry::st (lstat, or stat for followed links)
};

struct WalkEntry {
    std::string path;     // root joined with the relative path
    std::string name;     // final component (the root's own name for depth 0)
    std::size_t depth = 0;
    unsigned char d_type = 0;  // DT_* as listed (DT_UNKNOWN when not known)
    bool is_dir = false;       // after following, when following applies
    bool is_symlink = false;   // the entry itself is a link
    std::optional<struct stat> st;
};

enum class WalkControl { Continue, SkipChildren, Stop };

struct WalkError {
    std::string path;
    int err = 0;            // errno
    bool loop = false;      // a followed link led back to one of its ancestors
};

// Calls `on_entry` for every entry (the root first, at depth 0) and `on_error`
// for every failure; the walk goes on after an error. A folder's children
// are visited after the folder itself.
void walk_dir(const std::string& root, const WalkOptions& options,
              const std::function<WalkControl(const WalkEntry&)>& on_entry,
              const std::function<void(const WalkError&)>& on_error);

}  // namespace zorvik::base
