// Replacing a file's contents so that a reader sees the old or the new
// contents, never a mix: a temporary file in the same folder, the old file's
// mode kept, fsync, rename over the target, fsync of the folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::base {

struct ReplaceOptions {
    // Mode of a new file; an existing file keeps its own mode.
    mode_t new_file_mode = 0644;
    // When the target is a symbolic link, replace the file it points at.
    bool follow_symlink = true;
};

// Error: errno of the failing step; the target is untouched then.
std::expected<void, int> atomic_replace(const std::string& path, std::string_view contents,
                                        const ReplaceOptions& options = {});

// A free hidden name beside `target` for a file that becomes `target` once
// complete: ".zorvik-part-", 16 hex digits, "-" and the target's own name
// (its end, where the whole would not fit in a folder), so that a temporary
// a killed writer left says what it belongs to. Not created.
std::string temp_path_beside(const std::string& target);

// Whether a file name is one temp_path_beside gives.
bool is_temp_beside_name(std::string_view name);

// Removes the temporaries beside files of `dir` that a killed writer left:
// names of that pattern, of this user, untouched for `min_age`. A folder
// is looked through at most once a minute by one process.
void remove_stale_temps_beside(const std::string& dir, std::chrono::seconds min_age = std::chrono::minutes(15));

// A new, empty file beside `target` under a name of temp_path_beside,
// created exclusively with `mode` less the umask. A copy writes here and
// publishes the file under its real name only once it is complete.
struct TempBeside {
    std::string path;
    int fd = -1;  // owned by the caller
};
std::expected<TempBeside, int> create_temp_beside(const std::string& target, mode_t mode);

// Gives a finished temporary file its real name. With `replace` an existing
// file (or link) there is replaced atomically; without it an existing entry
// fails the call with EEXIST and stays. Error: errno (the temporary stays).
std::expected<void, int> publish_temp(const std::string& temp, const std::string& target, bool replace);

// Writes the whole buffer, retrying short writes and EINTR. Error: errno.
std::expected<void, int> write_all(int fd, std::string_view data);

// Reads a whole file (at most `limit` bytes; EFBIG past it). Error: errno.
std::expected<std::string, int> read_file(const std::string& path, std::size_t limit = 64u << 20);

}  // namespace zorvik::base
