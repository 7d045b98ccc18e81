// The one reader of folder entries: getdents64 over an open folder, every
// entry but "." and ".." in the order the file system lists them. The walks
// of the program (the local listing, the local file system's own listing,
// the search program) all read their folders through it.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>

namespace zorvik::base {

enum class DirentsEnd {
    Done,     // every entry was visited
    Stopped,  // the visitor asked to stop
    Failed,   // a read failed (errno says why); the entries visited before stand
};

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
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            if (!visit(name, std::strlen(name), d->d_type)) return DirentsEnd::Stopped;
        }
    }
}

}  // namespace zorvik::base
