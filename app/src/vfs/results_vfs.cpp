/*
 * Answers calls on a fixed list of local paths that is set at construction. Listing the root looks
 * each stored path up on disk again, so vanished files drop out without the list itself changing.
 * Listing elsewhere, reading and stat go straight to the shared LocalVfs, while the calls that
 * would change something return one common ReadOnly error.
 */
#include "vfs/results_vfs.hpp"

#include <sys/stat.h>

#include <string_view>

#include "vfs/local_vfs.hpp"

namespace zorvik::vfs {

using vfs::FileTime;
using vfs::VfsEntry;
using vfs::VfsError;
using vfs::VfsErrorKind;
using vfs::VfsResult;

namespace {

constexpr const char* kReadOnlyText = "search results";

std::unexpected<VfsError> read_only() { return std::unexpected(VfsError(VfsErrorKind::ReadOnly, kReadOnlyText)); }

}  // namespace

// Walks the components and lets only empty ones and "." pass: "/./" splits into "", "." and "", so
// it is the root, while "/.." and a relative "." are not.
bool is_results_root(const std::string& path) {
    if (path.empty()) return true;
    if (path.front() != '/') return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

ResultsVfs::ResultsVfs(std::vector<std::string> paths, std::string scheme)
    : paths_(std::move(paths)), scheme_(std::move(scheme)) {}

Capabilities ResultsVfs::capabilities() const {
    // The scheme text given at construction decides this; the changing calls below refuse under
    // either scheme.
    return scheme_ == "search" ? LocalVfs::shared()->capabilities() : Capabilities{};
}

VfsResult<std::vector<VfsEntry>> ResultsVfs::list(const std::string& path) {
    if (!is_results_root(path)) return LocalVfs::shared()->list(path);
    std::vector<VfsEntry> entries;
    entries.reserve(paths_.size());
    for (const auto& stored : paths_) {
        struct stat st;
        // lstat describes a link itself, so a hit that is a dangling link stays listed, and a link
        // to a folder has is_dir false.
        if (::lstat(stored.c_str(), &st) != 0) continue;  // gone since the search: left out
        VfsEntry& e = entries.emplace_back();
        e.name = stored;
        e.size = static_cast<std::uint64_t>(st.st_size);
        // A nanosecond part outside 0 to 999999999 leaves mtime unset; the entry is still listed.
        if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000)
            e.mtime = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                               static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
        e.mode = st.st_mode;
        e.is_dir = S_ISDIR(st.st_mode);
        e.is_symlink = S_ISLNK(st.st_mode);
    }
    return entries;
}

VfsResult<void> ResultsVfs::mkdir(const std::string&) { return read_only(); }
VfsResult<void> ResultsVfs::rename(const std::string&, const std::string&) { return read_only(); }
VfsResult<void> ResultsVfs::remove(const std::string&, bool) { return read_only(); }
VfsResult<void> ResultsVfs::trash(const std::string&) { return read_only(); }
VfsResult<void> ResultsVfs::write(const std::string&, std::string) { return read_only(); }

VfsResult<std::string> ResultsVfs::read(const std::string& path, std::uint64_t cap) {
    return LocalVfs::shared()->read(path, cap);
}

VfsResult<VfsEntry> ResultsVfs::stat(const std::string& path) { return LocalVfs::shared()->stat(path); }

}  // namespace zorvik::vfs
