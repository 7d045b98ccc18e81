// Folders of a search read ahead of the walk by a few threads. The walk
// still visits the tree alone, in its own order; when it comes to a folder
// whose entries a reader has already read, it takes them instead of reading
// the folder itself. Whoever reads a folder (a reader or the walk) asks for
// its subfolders next, the first one on top, so that the readers work in
// the order the walk will need them. At most `kAhead` folders are read and
// not yet taken, and at most `kQueued` wait to be read; the walk reads a
// folder itself when no reader has started on it, or when the reader that
// has is not done within `kReaderGrace`.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zorvik::search {

struct DirEntry {
    std::uint32_t offset;  // into Dir::names
    std::uint32_t length;
    unsigned char d_type;
};

// A folder's identity on the system.
struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
    std::size_t operator()(const FolderId& id) const noexcept {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ull ^
                                          static_cast<std::uint64_t>(id.dev));
    }
};

// An open folder, shared by the walk and the content tests of the files in
// it, so that both open entries by name instead of by whole path. At most
// `max_open()` are open at once; beyond that a folder gets no handle, and
// its entries are opened by path.
class FolderHandle {
public:
    // Takes `fd`; nothing, and `fd` closed, when no more may be open.
    static std::shared_ptr<const FolderHandle> adopt(int fd);
    // A quarter of the process's descriptor limit, at most 512.
    static int max_open();
    explicit FolderHandle(int fd) : fd_(fd) {}
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle();
    int fd() const { return fd_; }

private:
    int fd_;
};

// A folder's entries, read at once so that no handle need stay open while
// its children are visited.
struct Dir {
    std::string path;
    std::shared_ptr<const FolderHandle> handle;  // while its entries are visited or tested, when there is room
    FolderId id;  // with `FolderRead::identify`
    bool short_reads_end = false;  // of the regular files in it (see short_read_means_end)
    std::string names;
    std::vector<DirEntry> entries;
    std::size_t next = 0;

    std::string_view name(const DirEntry& e) const { return {names.data() + e.offset, e.length}; }
    int fd() const { return handle ? handle->fd() : -1; }
};

// How folders are read.
struct FolderRead {
    bool nofollow = false;  // a folder that is a link is not entered
    bool identify = false;  // fill Dir::id
    bool file_ends = false;  // fill Dir::short_reads_end
    bool keep_open = false;  // readers keep a handle for the content tests
    // Called with the folder's path before it is read, on the thread that
    // reads it (tests slow some folders down).
    std::function<void(const std::string&)> before;
};

// Opens folder `dir.path` (or `name` inside the open folder `parent_fd`)
// and reads its entries in listing order; false when it cannot be opened or
// read. A folder that fails part-way gives the entries read so far. With
// `keep_open` and entries, the handle stays open in `dir.handle` when there
// is room.
bool read_folder(Dir& dir, int parent_fd, std::string_view name, const FolderRead& how, bool keep_open,
                 std::vector<char>& buf);

class FolderReader {
public:
    static constexpr std::size_t kAhead = 256;
    static constexpr std::size_t kQueued = 4096;
    // How long the walk waits for a reader that has started on a folder.
    static constexpr std::chrono::microseconds kReaderGrace{200};

    // `enter` tells, for the name of an entry listed as a folder, whether
    // the walk will go into it. `children` false: only the walk asks for
    // subfolders (when it may not enter every folder it is given, as with
    // followed links).
    FolderReader(unsigned threads, FolderRead how, std::function<bool(std::string_view)> enter, bool children);
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;
    ~FolderReader();

    // Asks for the subfolders of `dir`, which the walk has just entered.
    void want_children(const Dir& dir);
    // The entries of `dir.path` when a reader has read or is reading them
    // (true or false as read_folder gave); nothing when the walk must read
    // the folder itself.
    std::optional<bool> take(Dir& dir);
    // Whether the walk asks for the subfolders of the folders it takes.
    bool walk_asks() const { return !children_; }

private:
    struct Item {
        enum class State { Queued, Reading, Ready, Taken } state = State::Queued;
        Dir dir;
        bool ok = false;
    };

    void work();
    // The paths of the folders of `dir` that the walk will enter.
    std::vector<std::string> subfolders(const Dir& dir) const;
    // Queues folders to read, in walk order; the caller holds the lock.
    void queue(std::vector<std::string> paths);

    FolderRead how_;
    std::function<bool(std::string_view)> enter_;
    bool children_;

    std::mutex mutex_;
    std::condition_variable work_cv_;   // a folder to read, or stop
    std::condition_variable ready_cv_;  // a folder was read
    std::unordered_map<std::string, std::shared_ptr<Item>> items_;  // by path
    std::vector<std::shared_ptr<Item>> stack_;  // to read, the next on top
    std::size_t ahead_ = 0;  // being read or read, not yet taken
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zorvik::search
