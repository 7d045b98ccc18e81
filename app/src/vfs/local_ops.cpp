/*
 * Carries out single file system operations with direct POSIX calls and turns a failing errno into
 * a VfsError. Descriptors opened here sit in a UniqueFd, so early returns close them. Listing and
 * stat describe a link itself and take only is_dir from its target. The whole-file read and the
 * ranged read of regular files share pread_until, which treats a reported size as a hint and the
 * caller's limit as the bound. A file written in chunks has to start with the chunk at offset 0,
 * the one that creates or empties it.
 */
#include "vfs/local_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "trash/freedesktop_trash.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/dir_walk.hpp"
#include "zorvik/base/dirents.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::vfs {

using vfs::FileTime;
using vfs::VfsErrorKind;

namespace {

constexpr std::string_view kLogTarget = "zorvik::vfs::local";

// Large enough that a folder of a million entries takes a few hundred calls.
constexpr std::size_t kDirentBuffer = std::size_t{256} * 1024;
// Growth step when the size of what is read is not known in advance.
constexpr std::size_t kReadStep = std::size_t{64} * 1024;

std::unexpected<VfsError> io_error(int err) { return std::unexpected(VfsError::from_errno(err)); }
// Reads errno at the moment of the call, so it must directly follow the failed system call. Where
// another call comes between, errno is saved first and passed to io_error.
std::unexpected<VfsError> last_io_error() { return io_error(errno); }

// A nanosecond part outside 0 to 999,999,999 gives no time at all.
std::optional<FileTime> mtime_of(const struct stat& st) {
    if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return std::nullopt;
    return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

bool stat_says_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Repeats an open that a signal interrupted. O_CLOEXEC keeps the descriptor out of programs
// started meanwhile; `mode` matters only together with O_CREAT.
int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads from `fd` at `offset` into `out` until `limit` bytes are in or the
// file ends. `expect` bytes (what the file holds, when known) are reserved at
// once; past them a small probe read tells whether there is more before the
// buffer grows, so nothing is reserved for bytes that do not exist.
bool pread_until(int fd, std::uint64_t offset, std::uint64_t limit, std::uint64_t expect, std::string& out,
                 int& err) {
    // `filled` counts the bytes read and never exceeds out.size(); what lies between them is room
    // still to fill. With 100 bytes expected and a limit of 1001, one full read fills the buffer,
    // the probe finds the end, and the buffer never grows.
    std::size_t filled = 0;
    out.resize(static_cast<std::size_t>(std::min(limit, expect)));
    for (;;) {
        if (filled == out.size()) {
            if (filled >= limit) break;
            char probe[4096];
            // At least 1, because `filled` is below `limit` here, so a result of 0 can only mean
            // the end of the file.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof probe, limit - filled));
            ssize_t n = ::pread(fd, probe, want, static_cast<off_t>(offset + filled));
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                return false;
            }
            if (n == 0) break;
            out.resize(filled + static_cast<std::size_t>(n));
            std::memcpy(out.data() + filled, probe, static_cast<std::size_t>(n));
            filled += static_cast<std::size_t>(n);
            // Grows by 64 KiB at first and doubles later, which keeps the copying in proportion to
            // the size. With nothing expected, a full probe gives 4096 bytes and a buffer of
            // 69,632. Capping at `limit` means the read below cannot pass it.
            if (filled < limit)
                out.resize(static_cast<std::size_t>(
                    std::min<std::uint64_t>(limit, filled + std::max<std::size_t>(kReadStep, filled))));
            continue;
        }
        // There is room for at least one byte here, so 0 again means the end. A short read simply
        // goes round the loop.
        ssize_t n = ::pread(fd, out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // Cuts off room that was never filled, as when the file shrank after its size was taken.
    out.resize(filled);
    return true;
}

// The largest offset that off_t can hold. Offsets are compared with it before the cast, which
// could otherwise turn them negative.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

void warn_if_not_utf8(std::string_view name) {
    // The OR of all bytes reaches 0x80 as soon as one byte is not ASCII, and only then is the full
    // UTF-8 check run. For "aé" the bytes 0x61, 0xC3 and 0xA9 give 0xEB.
    unsigned char acc = 0;
    for (char c : name) acc |= static_cast<unsigned char>(c);
    if (acc < 0x80 || base::is_valid_utf8(name)) return;
    log::warn(kLogTarget, "non-UTF-8 entry name; rendering lossily",
              {{"raw", base::escape_raw(name)}, {"display", base::display_lossy(name)}});
}

VfsResult<std::vector<VfsEntry>> local_list(const std::string& path) {
    base::UniqueFd dir(open_retry(path.c_str(), O_RDONLY | O_DIRECTORY));
    if (!dir) {
        // Saved before stat_says_dir, whose own system call may overwrite errno. A folder without
        // read permission thus reports EACCES, a missing path NotADirectory.
        int err = errno;
        // A directory that cannot be opened is an I/O failure; anything that
        // is not a directory (or cannot be examined) is NotADirectory.
        if (stat_says_dir(path)) return io_error(err);
        return std::unexpected(VfsError(VfsErrorKind::NotADirectory, path));
    }

    std::vector<VfsEntry> entries;
    entries.reserve(64);
    auto buffer = std::make_unique_for_overwrite<char[]>(kDirentBuffer);
    const int fd = dir.get();
    // A failed read ends the listing; what was read stands.
    base::for_each_dirent(fd, std::span<char>(buffer.get(), kDirentBuffer), [&](const char* name, std::size_t len,
                                                                                unsigned char d_type) {
        struct stat st;
        // Looked up relative to the open folder, so renaming the folder during the listing does no
        // harm.
        const bool have = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        unsigned type;
        if (have) {
            type = st.st_mode & S_IFMT;
        } else if (d_type != DT_UNKNOWN) {
            // DTTOIF turns the d_type code into the S_IFMT form, so the comparisons below work for
            // either source.
            type = DTTOIF(d_type);
        } else {
            return true;  // the type cannot be told: the entry is left out
        }

        VfsEntry& e = entries.emplace_back();
        e.name.assign(name, len);
        warn_if_not_utf8(e.name);
        e.is_symlink = type == S_IFLNK;
        if (e.is_symlink) {
            struct stat target;
            // A dangling link fails this lookup and is listed as a link that is no folder.
            e.is_dir = ::fstatat(fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        } else {
            e.is_dir = type == S_IFDIR;
        }
        // An entry known only by its d_type keeps the default mode, size and mtime.
        if (have) {
            e.mode = st.st_mode;
            e.size = static_cast<std::uint64_t>(st.st_size);
            e.mtime = mtime_of(st);
        }
        return true;
    });
    return entries;
}

VfsResult<void> local_mkdir(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0) return last_io_error();
    return {};
}

VfsResult<void> local_rename(const std::string& from, const std::string& to, RenameMode mode) {
    if (mode == RenameMode::Overwrite) {
        if (::rename(from.c_str(), to.c_str()) != 0) return last_io_error();
        return {};
    }
    // The kernel tests for the target and moves in one step, so a target created at the last
    // moment is not replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EEXIST) return std::unexpected(VfsError(VfsErrorKind::AlreadyExists, to));
    // ENOSYS means that the kernel lacks the call. Other errors are final, such as EXDEV for a
    // target on another file system; nothing is copied instead.
    if (err != EINVAL && err != ENOSYS) return io_error(err);
    // File systems without RENAME_NOREPLACE answer EINVAL (as does a folder
    // moved into itself): fall back to a test followed by a plain rename.
    struct stat st;
    // lstat makes a dangling link count as an existing target. A folder moved into itself gets
    // EINVAL once more from the rename below.
    if (::lstat(to.c_str(), &st) == 0) return std::unexpected(VfsError(VfsErrorKind::AlreadyExists, to));
    if (::rename(from.c_str(), to.c_str()) != 0) return last_io_error();
    return {};
}

VfsResult<void> local_remove(const std::string& path, bool recursive) {
    struct stat st;
    // With lstat a link to a folder is not a directory, so it takes the unlink branch and the
    // folder behind it stays.
    if (::lstat(path.c_str(), &st) != 0) return last_io_error();
    if (S_ISDIR(st.st_mode)) {
        if (recursive) {
            if (int err = base::remove_tree(path)) return io_error(err);
        } else if (::rmdir(path.c_str()) != 0) {
            return last_io_error();
        }
        return {};
    }
    if (::unlink(path.c_str()) != 0) return last_io_error();
    return {};
}

VfsResult<void> local_trash(const std::string& path) {
    // The result is kept in `done` so that the open folders are let go after a failure as well.
    auto done = trash::trash_path(path);
    // A single call is no run of entries: nothing stays open after it.
    trash::forget_open_folders();
    if (!done) return std::unexpected(VfsError(VfsErrorKind::Trash, done.error().description));
    return {};
}

VfsResult<std::string> local_read(const std::string& path, std::uint64_t cap) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return last_io_error();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > cap) return std::unexpected(VfsError::too_large(size, cap));
    base::UniqueFd fd(open_retry(path.c_str(), O_RDONLY));
    if (!fd) return last_io_error();
    // Read one byte past the cap at most, so that a file that grew (or one
    // that reports no size, as in /proc) cannot pass the cap unnoticed.
    const std::uint64_t limit = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
    std::string out;
    int err = 0;
    // Only a regular file's size is used as the expected length; for other kinds it says nothing
    // about the readable bytes.
    if (!pread_until(fd.get(), 0, limit, S_ISREG(st.st_mode) ? size : 0, out, err)) return io_error(err);
    // With a cap of 100, a file that grew from 100 to 150 bytes is read up to byte 101 and
    // refused. The size reported is then 101, the bytes read, not the file's full size.
    if (out.size() > cap) return std::unexpected(VfsError::too_large(out.size(), cap));
    return out;
}

// Writes into the existing file, which keeps its permissions and hard links. After a failed write
// the file holds whatever got through.
VfsResult<void> local_write(const std::string& path, const std::string& data) {
    base::UniqueFd fd(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (!fd) return last_io_error();
    if (auto w = base::write_all(fd.get(), data); !w) return io_error(w.error());
    // On Linux an interrupted close has still released the descriptor, so EINTR is not an error
    // and close is not repeated. Other errors can stem from delayed writes and are reported.
    if (const int err = fd.close(); err != 0 && err != EINTR) return io_error(err);
    return {};
}

VfsResult<std::string> local_read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    base::UniqueFd fd(open_retry(path.c_str(), O_RDONLY));
    if (!fd) return last_io_error();
    if (offset > kMaxOffset) return io_error(EINVAL);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return last_io_error();
    if (!S_ISREG(st.st_mode) && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return last_io_error();
    // Keeps offset + length within off_t. The subtraction cannot wrap, since larger offsets were
    // turned away above.
    length = std::min(length, kMaxOffset - offset);
    // Reserve only what the file holds past the offset; a file that reports
    // no size (pipes, /proc) grows the buffer as bytes arrive.
    std::uint64_t expect = 0;
    if (S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // A file of 100 bytes read from offset 30 has 70 left. From offset 100 on nothing is
        // expected, the probe finds the end and the result is empty.
        expect = offset < size ? size - offset : 0;
    }
    std::string out;
    int err = 0;
    if (S_ISREG(st.st_mode)) {
        if (!pread_until(fd.get(), offset, length, expect, out, err)) return io_error(err);
        return out;
    }
    // Not seekable by offset: plain reads from the position set above.
    std::size_t filled = 0;
    // A length of 0 skips the loop. Otherwise each read has room for at least one byte, so 0 means
    // the end.
    while (filled < length) {
        if (filled == out.size())
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, filled + kReadStep)));
        ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_io_error();
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    out.resize(filled);
    return out;
}

VfsResult<void> local_write_chunk(const std::string& path, std::uint64_t offset, const std::string& data) {
    // Chunks at 0, 1000 and 2000 build one file: the first empties it, the later ones keep what is
    // there. An empty chunk at 0 still leaves an empty file.
    const int flags = offset == 0 ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY;
    base::UniqueFd fd(open_retry(path.c_str(), flags, 0666));
    if (!fd) return last_io_error();
    if (offset > kMaxOffset) return io_error(EINVAL);
    // A position past the current end is allowed; once data is written there, the gap reads as
    // zeros.
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return last_io_error();
    if (auto w = base::write_all(fd.get(), data); !w) return io_error(w.error());
    if (const int err = fd.close(); err != 0 && err != EINTR) return io_error(err);
    return {};
}

VfsResult<VfsEntry> local_stat(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return last_io_error();
    VfsEntry e;
    // When the path yields no last component, the whole path serves as the name.
    e.name = base::path_file_name(path).value_or(path);
    e.is_symlink = S_ISLNK(st.st_mode);
    if (e.is_symlink) {
        struct stat target;
        e.is_dir = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    } else {
        e.is_dir = S_ISDIR(st.st_mode);
    }
    e.mode = st.st_mode;
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtime = mtime_of(st);
    return e;
}

VfsResult<TreeStats> local_stat_tree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return last_io_error();
    // Anything but a folder counts as one file with its lstat size, so a link given directly
    // counts with the length of its target text. Links inside a tree are not counted.
    if (!S_ISDIR(st.st_mode)) return TreeStats{static_cast<std::uint64_t>(st.st_size), 1};
    TreeStats stats;
    base::WalkOptions options;
    options.follow_root = false;
    options.follow_links = false;
    options.with_stat = true;
    base::walk_dir(
        path, options,
        [&](const base::WalkEntry& entry) {
            // Depth 0 is the starting folder itself.
            if (entry.depth == 0) return base::WalkControl::Continue;
            // Without stat data d_type decides, and such a file adds to the count but not to the
            // bytes.
            const bool regular = entry.st ? S_ISREG(entry.st->st_mode) : entry.d_type == DT_REG;
            if (regular) {
                stats.file_count += 1;
                if (entry.st) stats.byte_count += static_cast<std::uint64_t>(entry.st->st_size);
            }
            return base::WalkControl::Continue;
        },
        [](const base::WalkError&) {});
    // Walk errors are ignored, so an unreadable subfolder makes the totals smaller rather than
    // failing the call.
    return stats;
}

VfsResult<void> local_set_perms(const std::string& path, std::uint32_t mode) {
    // The mask drops the file type bits, so a mode from a VfsEntry can be passed back: 0100644
    // becomes 0644. Setuid, setgid and sticky bits are kept.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
        int err = errno;
        if (err == EPERM || err == EACCES) return std::unexpected(VfsError(VfsErrorKind::PermissionDenied, path));
        return io_error(err);
    }
    return {};
}

}  // namespace zorvik::vfs
