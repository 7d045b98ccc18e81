// Helpers of the trash view's listing: the home trash's files folder, path
// ordering by components, and a directory reader that skips bad entries.
#pragma once

#include <dirent.h>

#include <optional>
#include <string>
#include <vector>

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
class DirListing {
public:
    // Error: errno of opening the folder.
    static std::optional<DirListing> open(const std::string& path, int* error = nullptr);
    DirListing(DirListing&& other) noexcept;
    DirListing& operator=(DirListing&& other) noexcept;
    DirListing(const DirListing&) = delete;
    DirListing& operator=(const DirListing&) = delete;
    ~DirListing();

    friend std::optional<DirEntryRecord> read_dir_next_entry(DirListing& listing);

private:
    DirListing(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
    void close();
    DIR* dir_ = nullptr;
    std::string path_;
};

// The next readable entry ("." and ".." left out), or none at the end; once
// the end is reached (or reading fails) the listing is closed for good.
std::optional<DirEntryRecord> read_dir_next_entry(DirListing& listing);

}  // namespace zorvik::vfs
