/*
 * Lists a folder into the given Dir and keeps its descriptor for later opens by name when there is
 * room. read_folder does the optional checks and the listing on the one descriptor it opened, then
 * hands it to FolderHandle::adopt. An atomic counter, raised in adopt and lowered in the
 * destructor, limits the kept descriptors to max_open().
 */
#include "folder_reader.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "zorvik/base/dirents.hpp"

namespace zorvik::search {

namespace {

constexpr std::size_t kDirBuffer = 64u << 10;

// True when the file system of the open file `fd` ends a read of a regular
// file short only at the file's end (disk and memory file systems; not the
// kernel's pseudo files, network or user-space file systems).
bool short_read_means_end(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case OVERLAYFS_SUPER_MAGIC: return true;
        default: return false;
    }
}

}  // namespace

bool read_folder(Dir& dir, const FolderRead& how, std::vector<char>& buf) {
    if (how.before) how.before(dir.path);
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
    if (how.nofollow) flags |= O_NOFOLLOW;
    base::UniqueFd fd(::open(dir.path.c_str(), flags));
    if (!fd) return false;
    if (how.identify) {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return false;
        // Taken from the open descriptor, not the path, so the identity is that of the folder
        // being listed even if the path is replaced meanwhile.
        dir.id = {st.st_dev, st.st_ino};
    }
    if (how.file_ends) dir.short_reads_end = short_read_means_end(fd.get());
    if (buf.size() < kDirBuffer) buf.resize(kDirBuffer);
    const bool ok = base::for_each_dirent(fd.get(), buf, [&](const char* n, std::size_t len, unsigned char type) {
                        // The offset is the size before the append: after "a.txt" (offset 0,
                        // length 5, plus its zero) the next name starts at 6.
                        dir.entries.push_back({static_cast<std::uint32_t>(dir.names.size()),
                                               static_cast<std::uint32_t>(len), type});
                        dir.names.append(n, len + 1);
                        return true;
                    }) == base::DirentsEnd::Done;
    // An empty folder needs no handle, so its descriptor closes here, and only `ok` tells it from
    // a failed read.
    if (dir.entries.empty()) return ok;
    dir.handle = FolderHandle::adopt(std::move(fd));
    return true;
}

namespace {
std::atomic<int> open_handles{0};
}

int FolderHandle::max_open() {
    static const int limit = [] {
        struct rlimit rl;
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 512;
        return static_cast<int>(std::min<rlim_t>(rl.rlim_cur / 4, 512));
    }();
    return limit;
}

std::shared_ptr<const FolderHandle> FolderHandle::adopt(base::UniqueFd fd) {
    // fetch_add returns the count before the raise: with a limit of 256, the 256th handle sees 255
    // and stays, the next sees 256 and is undone.
    if (open_handles.fetch_add(1, std::memory_order_relaxed) >= max_open()) {
        open_handles.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    return std::make_shared<const FolderHandle>(std::move(fd));
}

FolderHandle::~FolderHandle() {
    // Closed before the count drops, so the count never runs below the descriptors still open.
    fd_.reset();
    open_handles.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace zorvik::search
