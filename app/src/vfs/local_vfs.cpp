#include "vfs/local_vfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>

#include "vfs/local_ops.hpp"
#include "zorvik/base/dirents.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::vfs {

using vfs::Capabilities;
using vfs::VfsErrorKind;

namespace {

// A routine that cannot run to its end (out of memory, an unexpected
// exception) answers Join, as a failed blocking task would.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return std::unexpected(VfsError(VfsErrorKind::Join, "out of memory"));
    } catch (const std::exception& e) {
        return std::unexpected(VfsError(VfsErrorKind::Join, e.what()));
    } catch (...) {
        return std::unexpected(VfsError(VfsErrorKind::Join, "unknown failure"));
    }
}

// Entries per thread of the examination: below twice this one thread
// examines them all.
constexpr std::size_t kParallelFrom = 4096;
constexpr std::size_t kMaxListThreads = 8;
// Entries one thread takes from the shared cursor at a time.
constexpr std::size_t kListBatch = 512;
constexpr std::size_t kDirentBlock = std::size_t{256} * 1024;
// Links whose targets the names-first listing resolves itself (to tell
// folders from files); a folder with more is listed in one step.
constexpr std::size_t kMaxNamesFirstLinks = 4096;

struct RawName {
    std::uint32_t offset;  // into the name buffer, NUL-terminated there
    std::uint16_t length;  // a name is at most NAME_MAX (255) bytes
    unsigned char type;    // d_type
};
static_assert(sizeof(RawName) == 8);

std::optional<vfs::FileTime> mtime_of(const struct statx_timestamp& t) {
    if (t.tv_nsec >= 1'000'000'000u) return std::nullopt;
    return vfs::FileTime{static_cast<std::int64_t>(t.tv_sec), t.tv_nsec};
}

// Examines one entry, as the serial listing does: the link itself, with
// is_dir taken from its target; an entry whose type cannot be told is left
// out (false).
bool examine(int dir, const char* name, unsigned char d_type, EntryList::Attributes& e) {
    struct statx st;
    constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME;
    const bool have =
        ::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kMask, &st) == 0 && (st.stx_mask & STATX_TYPE);
    unsigned type;
    if (have)
        type = st.stx_mode & S_IFMT;
    else if (d_type != DT_UNKNOWN)
        type = DTTOIF(d_type);
    else
        return false;
    e.is_symlink = type == S_IFLNK;
    if (e.is_symlink) {
        struct stat target;
        e.is_dir = ::fstatat(dir, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    } else {
        e.is_dir = type == S_IFDIR;
    }
    if (have) {
        e.mode = st.stx_mode;
        e.size = st.stx_size;
        e.mtime = (st.stx_mask & STATX_MTIME) ? mtime_of(st.stx_mtime) : std::nullopt;
    }
    return true;
}

// A folder's names as getdents64 gives them, with the folder still open
// for the examination of each.
// The names, each NUL-terminated, are shared with the listings made of them.
struct FolderNames {
    base::UniqueFd dir;
    std::shared_ptr<std::string> names;
    std::vector<RawName> raws;
    std::string_view name(std::size_t i) const { return {names->data() + raws[i].offset, raws[i].length}; }
    const char* c_name(std::size_t i) const { return names->data() + raws[i].offset; }
};

// Nothing when the folder cannot be opened; a failed read ends the names,
// what was read stands.
std::optional<FolderNames> read_names(const std::string& path) {
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    FolderNames f{base::UniqueFd(raw), std::make_shared<std::string>(), {}};
    if (!f.dir) return std::nullopt;
    auto block = std::make_unique_for_overwrite<char[]>(kDirentBlock);
    const auto end = base::for_each_dirent(
        f.dir.get(), std::span<char>(block.get(), kDirentBlock),
        [&](const char* name, std::size_t len, unsigned char type) {
            if (f.names->size() + len + 1 > UINT32_MAX || len > UINT16_MAX) return false;
            f.raws.push_back({static_cast<std::uint32_t>(f.names->size()), static_cast<std::uint16_t>(len), type});
            f.names->append(name, len + 1);
            return true;
        });
    if (end == base::DirentsEnd::Stopped) return std::nullopt;
    // They are kept while the entries are examined: no room to spare.
    f.names->shrink_to_fit();
    f.raws.shrink_to_fit();
    return f;
}

// Examines every name, handing each examined entry to `take(index,
// attributes)`; in a large folder on several threads at once, each taking
// batches from a shared cursor so that a slow part of the folder does not
// hold one thread back. The flags of the entries whose type could be told.
template <class Take>
std::vector<unsigned char> examine_all(const FolderNames& f, const Take& take) {
    const auto& raws = f.raws;
    std::vector<unsigned char> kept(raws.size(), 0);
    std::atomic<std::size_t> cursor{0};
    const int fd = f.dir.get();
    auto work = [&] {
        for (;;) {
            const std::size_t from = cursor.fetch_add(kListBatch, std::memory_order_relaxed);
            if (from >= raws.size()) return;
            const std::size_t to = std::min(raws.size(), from + kListBatch);
            for (std::size_t i = from; i < to; ++i) {
                EntryList::Attributes a;
                if (!examine(fd, f.c_name(i), raws[i].type, a)) continue;
                take(i, a);
                kept[i] = 1;
            }
        }
    };
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads =
        std::min<std::size_t>({hw, kMaxListThreads, (raws.size() + kParallelFrom - 1) / kParallelFrom});
    std::vector<std::thread> helpers;
    helpers.reserve(threads);
    try {
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): not fatal
        // Fewer threads than asked: the ones there (and this one) do it all.
    }
    work();
    for (auto& h : helpers) h.join();
    return kept;
}

// The examined entries as the Vfs interface hands them on, in the order of
// the folder; those whose type cannot be told are left out.
std::vector<VfsEntry> examined_entries(const FolderNames& f) {
    std::vector<VfsEntry> entries(f.raws.size());
    const auto kept = examine_all(f, [&](std::size_t i, const EntryList::Attributes& a) {
        entries[i] = {std::string(f.name(i)), a.mtime, a.size, a.mode, a.is_dir, a.is_symlink};
    });
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!kept[i]) continue;
        if (out != i) entries[out] = std::move(entries[i]);
        ++out;
    }
    entries.resize(out);
    return entries;
}

// The same packed, over the folder's names: every entry goes into the list
// first, and each examination fills in its own entry's attributes.
EntryList examined_list(const FolderNames& f) {
    EntryList list(f.names);
    list.reserve(f.raws.size(), 0);
    for (const RawName& r : f.raws) list.push_back_at(r.offset, r.length, {});
    const auto kept =
        examine_all(f, [&](std::size_t i, const EntryList::Attributes& a) { list.set_attributes(i, a); });
    list.keep_only(kept);
    return list;
}

// The names first (getdents64), then their attributes. Nothing when the
// folder cannot be opened; the serial listing then answers with its error.
std::optional<std::vector<VfsEntry>> list_entries(const std::string& path) {
    auto folder = read_names(path);
    if (!folder) return std::nullopt;
    auto entries = examined_entries(*folder);
    for (const auto& e : entries) warn_if_not_utf8(e.name);
    return entries;
}

}  // namespace

std::shared_ptr<LocalVfs> LocalVfs::shared() {
    static const auto instance = std::make_shared<LocalVfs>();
    return instance;
}

Capabilities LocalVfs::capabilities() const {
    Capabilities c;
    c.can_write = true;
    c.can_trash = true;
    c.unix_perms = true;
    c.can_mkdir = true;
    c.can_write_chunk = true;
    c.locked = false;
    c.can_read_range = true;
    c.can_read_stream = false;
    c.can_local_transfer = false;
    c.can_stat_tree = true;
    c.can_add_local = false;
    return c;
}

VfsResult<std::vector<VfsEntry>> LocalVfs::list(const std::string& path) {
    return guarded([&]() -> VfsResult<std::vector<VfsEntry>> {
        if (auto entries = list_entries(path)) return std::move(*entries);
        return local_list(path);
    });
}

std::optional<LocalVfs::NamesFirst> LocalVfs::list_names_first(const std::string& path, bool with_names) {
    try {
        auto folder = read_names(path);
        if (!folder) return std::nullopt;
        EntryList names(folder->names);
        if (with_names) names.reserve(folder->raws.size(), 0);
        std::size_t links = 0;
        for (std::size_t i = 0; with_names && i < folder->raws.size(); ++i) {
            const RawName& r = folder->raws[i];
            if (r.type == DT_UNKNOWN) return std::nullopt;
            if (r.type == DT_LNK && ++links > kMaxNamesFirstLinks) return std::nullopt;
            const std::string_view name = folder->name(i);
            EntryList::Attributes a;
            a.is_symlink = r.type == DT_LNK;
            struct stat target;
            a.is_dir = r.type == DT_DIR || (a.is_symlink && ::fstatat(folder->dir.get(), name.data(), &target, 0) == 0 &&
                                            S_ISDIR(target.st_mode));
            warn_if_not_utf8(name);
            names.push_back_at(r.offset, r.length, a);
        }
        // The folder and its record of names go as soon as the attributes
        // are read, before they are sorted.
        auto shared = std::make_shared<const FolderNames>(std::move(*folder));
        return NamesFirst{std::move(names), [shared]() mutable -> VfsResult<EntryList> {
                              auto list = guarded([&]() -> VfsResult<EntryList> { return examined_list(*shared); });
                              shared.reset();
                              return list;
                          }};
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

VfsResult<void> LocalVfs::mkdir(const std::string& path) {
    return guarded([&] { return local_mkdir(path); });
}
VfsResult<void> LocalVfs::rename(const std::string& from, const std::string& to) {
    return guarded([&] { return local_rename(from, to, RenameMode::NoReplace); });
}
VfsResult<void> LocalVfs::remove(const std::string& path, bool recursive) {
    return guarded([&] { return local_remove(path, recursive); });
}
VfsResult<void> LocalVfs::trash(const std::string& path) {
    return guarded([&] { return local_trash(path); });
}
VfsResult<std::string> LocalVfs::read(const std::string& path, std::uint64_t cap) {
    return guarded([&] { return local_read(path, cap); });
}
VfsResult<void> LocalVfs::write(const std::string& path, std::string data) {
    return guarded([&] { return local_write(path, data); });
}
VfsResult<std::string> LocalVfs::read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    return guarded([&] { return local_read_range(path, offset, length); });
}
VfsResult<void> LocalVfs::write_chunk(const std::string& path, std::uint64_t offset, std::string data) {
    return guarded([&] { return local_write_chunk(path, offset, data); });
}
VfsResult<VfsEntry> LocalVfs::stat(const std::string& path) {
    return guarded([&] { return local_stat(path); });
}
VfsResult<TreeStats> LocalVfs::stat_tree(const std::string& path) {
    return guarded([&] { return local_stat_tree(path); });
}
VfsResult<void> LocalVfs::set_perms(const std::string& path, std::uint32_t mode) {
    return guarded([&] { return local_set_perms(path, mode); });
}

}  // namespace zorvik::vfs
