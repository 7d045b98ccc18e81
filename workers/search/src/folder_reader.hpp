// Reading one folder of a search: its entries at once, in listing order, and
// the open handle that the content tests of its files share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/base/unique_fd.hpp"

namespace zorvik::search {

struct DirEntry {
    std::uint32_t offset;  // into Dir::names, where the name ends with a zero byte
    std::uint32_t length;  // without the zero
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
    static std::shared_ptr<const FolderHandle> adopt(base::UniqueFd fd);
    // A quarter of the process's descriptor limit, at most 512.
    static int max_open();
    explicit FolderHandle(base::UniqueFd fd) : fd_(std::move(fd)) {}
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle();
    int fd() const { return fd_.get(); }

private:
    base::UniqueFd fd_;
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

    std::string_view name(const DirEntry& e) const { return {names.data() + e.offset, e.length}; }
    // The name with its zero byte, for the *at calls.
    const char* c_name(const DirEntry& e) const { return names.data() + e.offset; }
    int fd() const { return handle ? handle->fd() : -1; }
};

// How folders are read.
struct FolderRead {
    bool nofollow = false;  // a folder that is a link is not entered
    bool identify = false;  // fill Dir::id
    bool file_ends = false;  // fill Dir::short_reads_end
    // Called with the folder's path before it is read, on the thread that
    // reads it (tests slow some folders down).
    std::function<void(const std::string&)> before;
};

// Opens folder `dir.path` and reads its entries in listing order; false
// when it cannot be opened or read. A folder that fails part-way gives the
// entries read so far. With entries, the handle stays open in `dir.handle`
// when there is room.
bool read_folder(Dir& dir, const FolderRead& how, std::vector<char>& buf);

}  // namespace zorvik::search
