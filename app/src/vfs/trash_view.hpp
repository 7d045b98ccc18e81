// Helpers of the trash view's listing: the home trash's files folder, path
// ordering by components, and a directory reader that skips bad entries.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvik/base/dirents.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::vfs {

// The home trash's files folder: $XDG_DATA_HOME/Trash/files when that is set
// and not empty, else <home>/.local/share/Trash/files ("/" without a home).
std::string trash_files_dir();

// Sorts by path components ("/a/b" before "/a-b").
void sort_paths(std::vector<std::string>& paths);

// One entry of a directory listing: its name (raw bytes) and full path.
struct DirEntryRecord {
    std::string name;
    std::string path;
};

// An open directory; closes itself at the end of the listing or when dropped.
// It reads through the shared folder reader, a block of entries at a time.
class DirListing {
public:
    // Error: errno of opening the folder.
    static std::optional<DirListing> open(const std::string& path, int* error = nullptr);

    friend std::optional<DirEntryRecord> read_dir_next_entry(DirListing& listing);

private:
    DirListing(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    base::UniqueFd fd_;
    base::DirentReader reader_{std::size_t{8} * 1024};
    std::string path_;
};

// The next readable entry ("." and ".." left out), or none at the end; once
// the end is reached (or reading fails) the listing is closed for good.
std::optional<DirEntryRecord> read_dir_next_entry(DirListing& listing);

}  // namespace zorvik::vfs
