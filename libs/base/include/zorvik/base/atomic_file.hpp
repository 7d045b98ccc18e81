// Replacing a file's contents so that a reader sees the old or the new
// contents, never a mix: a temporary file in the same folder, the old file's
// mode kept, fsync, rename over the target, fsync of the folder.
#pragma once

#include <sys/types.h>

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

// Writes the whole buffer, retrying short writes and EINTR. Error: errno.
std::expected<void, int> write_all(int fd, std::string_view data);

// Reads a whole file (at most `limit` bytes; EFBIG past it). Error: errno.
std::expected<std::string, int> read_file(const std::string& path, std::size_t limit = 64u << 20);

}  // namespace zorvik::base
