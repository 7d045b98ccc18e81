#include "folder_reader.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include "search.hpp"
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

bool read_folder(Dir& dir, int parent_fd, std::string_view name, const FolderRead& how, bool keep_open,
                 std::vector<char>& buf) {
    if (how.before) how.before(dir.path);
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
    if (how.nofollow) flags |= O_NOFOLLOW;
    int fd;
    if (parent_fd >= 0) {
        const std::string at(name);
        fd = ::openat(parent_fd, at.c_str(), flags);
    } else {
        fd = ::open(dir.path.c_str(), flags);
    }
    if (fd < 0) return false;
    if (how.identify) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return false;
        }
        dir.id = {st.st_dev, st.st_ino};
    }
    if (how.file_ends) dir.short_reads_end = short_read_means_end(fd);
    if (buf.size() < kDirBuffer) buf.resize(kDirBuffer);
    const bool ok = base::for_each_dirent(fd, buf, [&](const char* n, std::size_t len, unsigned char type) {
                        dir.entries.push_back({static_cast<std::uint32_t>(dir.names.size()),
                                               static_cast<std::uint32_t>(len), type});
                        dir.names.append(n, len);
                        return true;
                    }) == base::DirentsEnd::Done;
    if (dir.entries.empty() || !keep_open) {
        ::close(fd);
        return ok || !dir.entries.empty();
    }
    dir.handle = FolderHandle::adopt(fd);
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

std::shared_ptr<const FolderHandle> FolderHandle::adopt(int fd) {
    if (open_handles.fetch_add(1, std::memory_order_relaxed) >= max_open()) {
        open_handles.fetch_sub(1, std::memory_order_relaxed);
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<const FolderHandle>(fd);
}

FolderHandle::~FolderHandle() {
    ::close(fd_);
    open_handles.fetch_sub(1, std::memory_order_relaxed);
}

FolderReader::FolderReader(unsigned threads, FolderRead how, std::function<bool(std::string_view)> enter,
                           bool children)
    : how_(how), enter_(std::move(enter)), children_(children) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

FolderReader::~FolderReader() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
}

std::vector<std::string> FolderReader::subfolders(const Dir& dir) const {
    std::vector<std::string> out;
    std::string path;
    for (const DirEntry& e : dir.entries) {
        if (out.size() >= kQueued) break;
        if (e.d_type != DT_DIR) continue;
        const std::string_view name = dir.name(e);
        if (!enter_(name)) continue;
        join_into(path, dir.path, name);
        out.push_back(path);
    }
    return out;
}

void FolderReader::queue(std::vector<std::string> paths) {
    // Pushed last to first, so that the first subfolder is read first.
    bool added_any = false;
    for (auto p = paths.rbegin(); p != paths.rend() && stack_.size() < kQueued; ++p) {
        auto item = std::make_shared<Item>();
        item->dir.path = std::move(*p);
        auto [it, added] = items_.try_emplace(item->dir.path, item);
        if (!added) continue;
        stack_.push_back(std::move(item));
        added_any = true;
    }
    if (added_any) work_cv_.notify_all();
}

void FolderReader::want_children(const Dir& dir) {
    auto paths = subfolders(dir);
    if (paths.empty()) return;
    std::lock_guard lock(mutex_);
    queue(std::move(paths));
}

std::optional<bool> FolderReader::take(Dir& dir) {
    std::unique_lock lock(mutex_);
    auto it = items_.find(dir.path);
    if (it == items_.end()) return std::nullopt;
    std::shared_ptr<Item> item = it->second;
    items_.erase(it);
    if (item->state == Item::State::Queued) {
        // Quicker read here than waited for.
        item->state = Item::State::Taken;
        return std::nullopt;
    }
    // A reader that is not done soon may have lost its processor to another
    // program; then the folder is read here too and the reader's work
    // dropped.
    if (!ready_cv_.wait_for(lock, kReaderGrace, [&] { return item->state == Item::State::Ready; })) {
        item->state = Item::State::Taken;
        return std::nullopt;
    }
    item->state = Item::State::Taken;
    --ahead_;
    if (!stack_.empty()) work_cv_.notify_one();
    std::string path = std::move(dir.path);
    dir = std::move(item->dir);
    dir.path = std::move(path);
    return item->ok;
}

void FolderReader::work() {
    std::vector<char> buf;
    std::unique_lock lock(mutex_);
    while (true) {
        work_cv_.wait(lock, [&] { return stop_ || (!stack_.empty() && ahead_ < kAhead); });
        if (stop_) return;
        std::shared_ptr<Item> item = std::move(stack_.back());
        stack_.pop_back();
        if (item->state == Item::State::Taken) continue;
        item->state = Item::State::Reading;
        ++ahead_;
        lock.unlock();
        item->ok = read_folder(item->dir, -1, {}, how_, how_.keep_open, buf);
        std::vector<std::string> children;
        if (item->ok && children_) children = subfolders(item->dir);
        lock.lock();
        if (item->state == Item::State::Taken) {
            --ahead_;  // the walk read it itself meanwhile, and asked for its subfolders
            continue;
        }
        item->state = Item::State::Ready;
        if (!children.empty()) queue(std::move(children));
        ready_cv_.notify_all();
    }
}

}  // namespace zorvik::search
