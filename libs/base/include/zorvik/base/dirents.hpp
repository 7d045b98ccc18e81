// The one reader of folder entries: getdents64 over an open folder, every
// entry but "." and ".." in the order the file system lists them. The walks
// of the program (the local listing, the local file system's own listing,
// the search program) all read their folders through it; the trash view,
// which reads a folder a few entries a call, through its resumable form.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorvik::base {

enum class DirentsEnd {
    Done,     // every entry was visited
    Stopped,  // the visitor asked to stop
    Failed,   // a read failed (errno says why); the entries visited before stand
};

inline bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Calls `visit(name, length, d_type)` for each entry; `visit` returns false
// to stop. `buffer` is the read block (its size is one read's size).

template <class Visit>
DirentsEnd for_each_dirent(int fd, std::span<char> buffer, Visit&& visit) {
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return DirentsEnd::Failed;
        }
        if (got == 0) return DirentsEnd::Done;
        for (ssize_t pos = 0; pos < got;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + pos);
            pos += d->d_reclen;
            const char* name = d->d_name;
            if (is_dot_or_dot_dot(name)) continue;
            if (!visit(name, std::strlen(name), d->d_type)) return DirentsEnd::Stopped;
        }
    }
}

// The same reading one entry a call, for a caller that keeps a folder open
// across calls and takes its entries a few at a time. It owns its read
// block; the folder's descriptor stays the caller's.
class DirentReader {
public:
    struct Entry {
        std::string_view name;  // valid until the next call
        unsigned char type;     // d_type (DT_UNKNOWN where the file system does not say)
    };

    explicit DirentReader(std::size_t block_size = std::size_t{32} * 1024) : block_(block_size) {}

    // The next entry, or none at the end or when a read fails (then errno
    // says why; the entries handed out before stand).
    std::optional<Entry> next(int fd) {
        for (;;) {
            while (pos_ < got_) {
                const auto* d = reinterpret_cast<const struct dirent64*>(block_.data() + pos_);
                pos_ += d->d_reclen;
                if (is_dot_or_dot_dot(d->d_name)) continue;
                return Entry{std::string_view(d->d_name), d->d_type};
            }
            errno = 0;
            const ssize_t got = ::getdents64(fd, block_.data(), block_.size());
            if (got < 0 && errno == EINTR) continue;
            pos_ = 0;
            got_ = got > 0 ? got : 0;
            if (got <= 0) return std::nullopt;
        }
    }

private:
    std::vector<char> block_;
    ssize_t got_ = 0;
    ssize_t pos_ = 0;
};

}  // namespace zorvik::base
