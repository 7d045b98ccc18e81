// The blocking routines of the local disk behind LocalVfs. Paths are raw
// bytes passed to the system unchanged; entry names come back as raw bytes
// too (only display converts them). Each call runs to its end on the calling
// thread and touches nothing shared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zorvik/vfs/vfs.hpp"

namespace zorvik::vfs {

using vfs::TreeStats;
using vfs::VfsEntry;
using vfs::VfsError;
using vfs::VfsResult;

// Whether a rename may replace an existing target.
enum class RenameMode { NoReplace, Overwrite };

// The entries of one directory in the order the system returns them.
// Not an existing directory (following links): NotADirectory with the path.
VfsResult<std::vector<VfsEntry>> local_list(const std::string& path);

// Logs that a listed name is not UTF-8 and is shown lossily (an ASCII name
// costs one pass over its bytes).
void warn_if_not_utf8(std::string_view name);

// One directory, bits 0777 before the umask; parents are not created.
VfsResult<void> local_mkdir(const std::string& path);

// NoReplace: an existing target (even a dangling link) gives AlreadyExists
// with the target's text, atomically (no check-then-act window).
// Overwrite: an existing target file is replaced.
VfsResult<void> local_rename(const std::string& from, const std::string& to,
                             RenameMode mode = RenameMode::NoReplace);

// A directory is removed with its tree (recursive) or only when empty;
// anything else is unlinked. Links are never followed.
VfsResult<void> local_remove(const std::string& path, bool recursive);

// Into the freedesktop trash of the volume that holds the path; a refusal
// gives VfsErrorKind::Trash with the trash's own description.
VfsResult<void> local_trash(const std::string& path);

// Whole file; a size above `cap` gives TooLarge without reading.
VfsResult<std::string> local_read(const std::string& path, std::uint64_t cap);

// Create or truncate (0666 before the umask) and write all bytes.
VfsResult<void> local_write(const std::string& path, const std::string& data);

// At most `length` bytes from `offset`; fewer at the end, none past it.
// Never reserves more memory than the file has bytes left.
VfsResult<std::string> local_read_range(const std::string& path, std::uint64_t offset, std::uint64_t length);

// Offset 0 creates or truncates (0666 before the umask); any other offset
// needs an existing file. Writes all bytes at the offset.
VfsResult<void> local_write_chunk(const std::string& path, std::uint64_t offset, const std::string& data);

// The path itself (a link is not followed, except to fill is_dir).
VfsResult<VfsEntry> local_stat(const std::string& path);

// Regular files below a directory (links not followed), or one file.
VfsResult<TreeStats> local_stat_tree(const std::string& path);

// Permission bits to mode & 07777 (following a link).
VfsResult<void> local_set_perms(const std::string& path, std::uint32_t mode);

}  // namespace zorvik::vfs
