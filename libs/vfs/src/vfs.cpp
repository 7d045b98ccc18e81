/*
 * Supplies the parts of the file-system interface that an implementation may leave alone, the
 * texts of its errors, and the per-thread stop flag. Most optional operations refuse with
 * SchemeNotImplemented, while list_checked and read_range are built on the virtual list and read,
 * so they work for an implementation that has just those. StopScope objects form a stack on each
 * thread: each one remembers the flag it replaced and puts it back when it ends.
 */
#include "zorvik/vfs/vfs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::vfs {

VfsError VfsError::from_errno(int err) {
    VfsError e(VfsErrorKind::Io, base::os_error_text(err));
    e.os_error_ = err;
    return e;
}

// The detail stays empty because text() builds this message from the two numbers: size 10 and cap
// 4 read "file too large: 10 bytes (cap 4)".
VfsError VfsError::too_large(std::uint64_t size, std::uint64_t cap) {
    VfsError e(VfsErrorKind::TooLarge, {});
    e.size_ = size;
    e.cap_ = cap;
    return e;
}

VfsResult<CheckedListing> Vfs::list_checked(const std::string& path) {
    ZORVIK_TRY_ASSIGN(auto entries, list(path));
    return CheckedListing{std::move(entries), {}, false};
}

std::string VfsError::text() const {
    switch (kind_) {
        case VfsErrorKind::Io: return "io: " + detail_;
        case VfsErrorKind::Join: return "task join: " + detail_;
        case VfsErrorKind::NotADirectory: return "not a directory: " + detail_;
        case VfsErrorKind::Trash: return "trash: " + detail_;
        case VfsErrorKind::AlreadyExists: return "target already exists: " + detail_;
        case VfsErrorKind::TooLarge: return fmt::format("file too large: {} bytes (cap {})", size_, cap_);
        case VfsErrorKind::ReadOnly: return "read-only filesystem: " + detail_;
        case VfsErrorKind::NotFound: return "not found: " + detail_;
        case VfsErrorKind::Plugin: return "plugin: " + detail_;
        case VfsErrorKind::SchemeNotImplemented: return "scheme not yet implemented: " + detail_;
        case VfsErrorKind::PasswordRequired: return "password required: " + detail_;
        case VfsErrorKind::WrongPassword: return "wrong password: " + detail_;
        case VfsErrorKind::PermissionDenied: return "permission denied: " + detail_;
    }
    // Reached only when kind_ holds a value that is none of the enumerators.
    return detail_;
}

// Every call asks read for the whole file with no effective cap, so reading a large file piece by
// piece costs a full read per piece. An implementation with random access should override it.
VfsResult<std::string> Vfs::read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    ZORVIK_TRY_ASSIGN(auto whole, read(path, std::numeric_limits<std::uint64_t>::max()));
    const std::uint64_t size = whole.size();
    const std::uint64_t start = std::min(offset, size);
    // offset + length could wrap around, so the end is pinned to the largest value first and then
    // cut to the file's size. For a 25-byte file, offset 10 with the maximum length yields bytes
    // 10 to 24.
    std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - length
                            ? std::numeric_limits<std::uint64_t>::max()
                            : offset + length;
    end = std::min(end, size);
    // An offset at or past the end is no error: offset 30 in a 25-byte file makes start and end
    // both 25, and the result is empty.
    if (end <= start) return std::string{};
    return whole.substr(start, end - start);
}

VfsResult<void> Vfs::write_chunk(const std::string&, std::uint64_t, std::string) {  // NOLINT(performance-unnecessary-value-param): the interface's signature, which overrides take by value
    return std::unexpected(VfsError::not_implemented("write_chunk not supported"));
}
VfsResult<std::uint64_t> Vfs::open_read_stream(const std::string&) {
    return std::unexpected(VfsError::not_implemented("read stream not supported"));
}
VfsResult<std::string> Vfs::read_stream_next(std::uint64_t) {
    return std::unexpected(VfsError::not_implemented("read stream not supported"));
}
// Succeeds where its two partners refuse: the default open_read_stream hands out no id, so there
// is nothing to release.
VfsResult<void> Vfs::close_read_stream(std::uint64_t) { return {}; }
VfsResult<void> Vfs::pack(const std::string&, const std::vector<PackSource>&, std::int32_t, const std::string&,
                          std::uint64_t, bool, ProgressCallback) {  // NOLINT(performance-unnecessary-value-param): the interface's signature, which overrides take by value
    return std::unexpected(VfsError::not_implemented("pack not supported"));
}
VfsResult<TreeStats> Vfs::stat_tree(const std::string&) {
    return std::unexpected(VfsError::not_implemented("stat_tree not supported"));
}
VfsResult<void> Vfs::add_local(const std::vector<PackSource>&, ProgressCallback) {  // NOLINT(performance-unnecessary-value-param): the interface's signature, which overrides take by value
    return std::unexpected(VfsError::not_implemented("add_local not supported"));
}
VfsResult<void> Vfs::unlock(std::string) {  // NOLINT(performance-unnecessary-value-param): the interface's signature, which overrides take by value
    return std::unexpected(VfsError::not_implemented("unlock not supported"));
}
VfsResult<void> Vfs::set_perms(const std::string&, std::uint32_t) {
    return std::unexpected(VfsError::not_implemented("set_perms not supported"));
}
VfsResult<void> Vfs::upload_local(const std::string&, const std::string&, std::uint64_t, std::uint64_t) {
    return std::unexpected(VfsError::not_implemented("local transfer not supported"));
}
VfsResult<void> Vfs::download_local(const std::string&, const std::string&, std::uint64_t, std::uint64_t) {
    return std::unexpected(VfsError::not_implemented("local transfer not supported"));
}
// `done` is not called for any item; the call fails as a whole, which tells the caller that
// nothing was copied.
VfsResult<void> Vfs::download_batch(const std::vector<LocalDownload>&, const DownloadOutcome&) {
    return std::unexpected(VfsError::not_implemented("download_batch not supported"));
}

namespace {

// A plain pointer that owns nothing: the StopScope that set it keeps the flag alive through its
// stop_.
thread_local const std::atomic<bool>* t_stop = nullptr;

}  // namespace

// previous_ takes the outer flag before the body overwrites it. A null `stop` hides an outer flag,
// so current() returns null until this scope ends.
StopScope::StopScope(std::shared_ptr<const std::atomic<bool>> stop) : stop_(std::move(stop)), previous_(t_stop) {
    t_stop = stop_.get();
}

// Scopes must end on the thread that made them and in reverse order, or t_stop could be left
// pointing at a released flag. The pointer is restored before stop_ gives up its share.
StopScope::~StopScope() { t_stop = previous_; }

// The result is borrowed and belongs to the calling thread; work handed to another thread does not
// see it there.
const std::atomic<bool>* StopScope::current() { return t_stop; }

}  // namespace zorvik::vfs
