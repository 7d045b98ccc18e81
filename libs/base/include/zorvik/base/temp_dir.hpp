// A private temporary folder (mkdtemp, mode 0700) in TMPDIR or /tmp, removed
// with everything in it when dropped.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace zorvik::base {

class TempDir {
public:
    // `prefix` begins the folder's name ("zorvik-search-"). Error: errno.
    static std::expected<TempDir, int> create(const std::string& prefix);
    // Same, inside `parent`.
    static std::expected<TempDir, int> create_in(const std::string& parent, const std::string& prefix);

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return path_; }
    // Gives up ownership: the folder stays.
    std::string release();
    // Removes the folder now; errno of the first failure, 0 when all went.
    int remove();

private:
    explicit TempDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// The system temporary folder: TMPDIR when set to an absolute path, else /tmp.
std::string system_temp_dir();

// Removes `path` and, when it is a folder, everything in it, never following
// symbolic links. errno of the first failure, 0 on success or when absent;
// with `failed`, the path that failed first is put there.
int remove_tree(const std::string& path, std::string* failed = nullptr);

// Removes the temporaries a killed writer left in `dir`: regular files of
// this user whose names `ours` accepts and that nobody has touched for
// `min_age` (a live writer may still be writing a younger one). A folder
// that cannot be read keeps what was not reached.
void remove_stale_own_files(const std::string& dir, const std::function<bool(std::string_view)>& ours,
                            std::chrono::seconds min_age);

// The temporaries the archive writers put beside an archive are named
// ".tmp", six letters or digits, "~", the archive's file name and the
// writer's `tag` (".zipvane", ".sevenvane"). True for such a name.
bool is_temp_name_for(std::string_view name, std::string_view archive_name, std::string_view tag);
// The archive's file name as those temporaries carry it: the last component
// of `archive_path`, cut at a character boundary to leave room for the rest
// of the name within NAME_MAX.
std::string temp_name_archive_part(const std::string& archive_path);

}  // namespace zorvik::base
