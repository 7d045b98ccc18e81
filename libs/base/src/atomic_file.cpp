/*
 * Whole-file input and output on POSIX descriptors, with new contents written under a temporary
 * name in the target's folder and moved into place by a rename. The temporary has to be in that
 * folder because rename(2) cannot cross file systems. There are two routes: create_temp_beside and
 * publish_temp are steps for a caller that writes the data itself, while atomic_replace does the
 * whole sequence for contents already in memory. remove_stale_temps_beside clears up after the
 * first route by recognising its names. Errors come back as errno values.
 */
#include "zorvik/base/atomic_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <random>

#include <fmt/format.h>

#include "zorvik/base/path.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::base {

// write(2) may take only part of the data, so the loop drops what was taken and goes on with the
// rest; a signal before any byte is written (EINTR) just repeats the call. After an error, part of
// the data may already be in the file.
std::expected<void, int> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::string, int> read_file(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    std::string out;
    if (S_ISREG(st.st_mode)) {
        // The size check refuses a large regular file before any of it is read. The read loop
        // checks again, since a file can grow meanwhile and pipes or devices have no useful size;
        // a file of exactly `limit` bytes is accepted.
        if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(EFBIG);
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(EFBIG);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

namespace {
constexpr std::string_view kTempPrefix = ".zorvik-part-";
constexpr std::size_t kTempRandom = 16;
// Longest name a folder takes.
constexpr std::size_t kNameMax = 255;
}  // namespace

std::string temp_path_beside(const std::string& target) {
    // One generator per thread, so drawing a name needs no lock.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string dir = path_parent(target);
    if (dir.empty()) dir = ".";
    std::string name = path_file_name(target).value_or(std::string());
    // The end of the name is kept (it holds the extension), cut after a
    // whole UTF-8 sequence.
    const std::size_t room = kNameMax - kTempPrefix.size() - kTempRandom - 1;
    if (name.size() > room) {
        // The room is 255 - 13 - 16 - 1 = 225 bytes. A name of 300 bytes starts at byte 75, and
        // later still if that byte lies inside a UTF-8 sequence.
        std::size_t from = name.size() - room;
        while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) ++from;
        name.erase(0, from);
    }
    return path_join(dir, fmt::format("{}{:016x}{}{}", kTempPrefix, rng(), name.empty() ? "" : "-", name));
}

// Must stay in step with the format in temp_path_beside: the prefix, 16 lower-case hex digits,
// then the end or a "-". A looser test would let the stale sweep delete files that are not
// temporaries.
bool is_temp_beside_name(std::string_view name) {
    if (!name.starts_with(kTempPrefix)) return false;
    name.remove_prefix(kTempPrefix.size());
    if (name.size() < kTempRandom) return false;
    for (char c : name.substr(0, kTempRandom))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    name.remove_prefix(kTempRandom);
    return name.empty() || name.front() == '-';
}

void remove_stale_temps_beside(const std::string& dir, std::chrono::seconds min_age) {
    // A folder is looked through at most once a minute: a run of jobs into
    // one folder (each file its own job) must not read it once per file,
    // and nothing there turns stale within a minute.
    static std::mutex lock;
    // Time of the last look at each folder, shared by all threads and guarded by `lock`.
    static std::unordered_map<std::string, std::chrono::steady_clock::time_point> looked;
    const std::string folder = dir.empty() ? "." : dir;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock);
        auto [it, fresh] = looked.try_emplace(folder, now);
        if (!fresh && now - it->second < std::chrono::minutes(1)) return;
        it->second = now;
        // Keeps the map from growing without end. Forgetting the times costs no more than an extra
        // look at some folders. `it` is not used after this point, as clear() invalidates it.
        if (looked.size() > 4096) looked.clear();
    }
    // Runs outside the lock, so a slow folder does not hold up threads that ask about others.
    remove_stale_own_files(folder, is_temp_beside_name, min_age);
}

std::expected<TempBeside, int> create_temp_beside(const std::string& target, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tmp = temp_path_beside(target);
        // O_EXCL makes the open fail with EEXIST when the name is taken, even by a dangling link,
        // and another random name is tried. Any other error would come back for every name, so it
        // ends the loop at once. The umask still applies to `mode`.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return TempBeside{std::move(tmp), fd};
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

// On an error the temporary is left where it is, and removing it is up to the caller. Without
// `replace`, an existing target gives EEXIST.
std::expected<void, int> publish_temp(const std::string& temp, const std::string& target, bool replace) {
    if (replace) {
        if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(errno);
        return {};
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only these two errors mean that the no-replace flag or the call itself is unsupported;
    // others, EEXIST among them, are the real answer.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
    // A file system without the no-replace rename: a hard link fails on an
    // existing name just as well; one without hard links either gets a check
    // and a plain rename.
    if (::link(temp.c_str(), target.c_str()) == 0) {
        ::unlink(temp.c_str());
        return {};
    }
    if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP && errno != EMLINK) return std::unexpected(errno);
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) return std::unexpected(EEXIST);
    if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> atomic_replace(const std::string& path, std::string_view contents,
                                        const ReplaceOptions& options) {
    std::string target = path;
    if (options.follow_symlink) {
        // Replace the file behind a link, not the link itself.
        struct stat lst;
        if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            char resolved[PATH_MAX];
            // A dangling link gives ENOENT and leaves `target` as the given path, so the rename
            // below puts the new file in place of the link.
            if (::realpath(path.c_str(), resolved)) {
                target = resolved;
            } else if (errno != ENOENT) {
                return std::unexpected(errno);
            }
        }
    }
    std::string dir = path_parent(target);
    if (dir.empty()) dir = ".";

    mode_t mode = options.new_file_mode;
    bool keep_owner = false;
    struct stat st;
    // An existing target passes on its permission bits and, where possible, its owner;
    // new_file_mode counts only when there is none.
    if (::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        keep_owner = true;
    }

    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string name = path_file_name(target).value_or("file");
    std::string tmp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        tmp = path_join(dir, fmt::format(".{}.tmp-{:016x}", name, rng()));
        // Mode 0600 keeps the contents from other users until the final mode is set after writing.
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd && errno != EEXIST) return std::unexpected(errno);
    }
    if (!fd) return std::unexpected(EEXIST);

    // Takes the error as an argument, so the caller's errno is read before unlink can overwrite
    // it.
    auto fail = [&](int err) -> std::expected<void, int> {
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    };
    if (auto w = write_all(fd.get(), contents); !w) return fail(w.error());
    if (keep_owner && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        // Best effort: only root or the owner in the group can do this.
        (void)::fchown(fd.get(), st.st_uid, st.st_gid);
    }
    // Must follow fchown, which can clear the set-user-ID and set-group-ID bits. fchmod ignores
    // the umask, so the mode is set exactly.
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an empty or partial file.
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (const int err = fd.close(); err != 0) return fail(err);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
    // Syncing the folder makes the rename itself last through a crash. The new file is already in
    // place by now, so a failure here is not reported.
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) (void)::fsync(dfd.get());
    return {};
}

}  // namespace zorvik::base
