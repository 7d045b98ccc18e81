#include "ops/local_copy.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "ops/engine.hpp"
#include "trash/delete_batch.hpp"
#include "zorvik/base/dir_walk.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::ops {

namespace {

std::atomic<int> g_rename_failure{0};

using base::os_error_text;
using base::UniqueFd;
using Clock = std::chrono::steady_clock;

std::string walker_error_text(const std::string& path, int err) {
    return fmt::format("IO error for operation on {}: {}", path, os_error_text(err));
}

// Strips trailing slashes (but keeps "/").
std::string trim_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Copies from `in` to `out` until the end of `in` or `limit` bytes, with
// copy_file_range where the kernel allows it, else read and write. Returns
// the bytes copied, or errno.
std::expected<std::uint64_t, int> copy_bytes(int in, int out, std::uint64_t limit, bool& use_range,
                                             std::string& buffer) {
    std::uint64_t done = 0;
    while (done < limit) {
        std::uint64_t want = limit - done;
        if (use_range) {
            std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(want, 1u << 30));
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, len, 0);
            if (n > 0) {
                done += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) return done;
            int e = errno;
            if (e == EINTR) continue;
            if ((e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM) && done == 0) {
                use_range = false;
                continue;
            }
            return std::unexpected(e);
        }
        if (buffer.size() < kCopyChunk) buffer.assign(kCopyChunk, '\0');
        std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(want, buffer.size()));
        ssize_t n = ::read(in, buffer.data(), len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return done;
        std::size_t off = 0;
        while (off < static_cast<std::size_t>(n)) {
            ssize_t w = ::write(out, buffer.data() + off, static_cast<std::size_t>(n) - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno);
            }
            off += static_cast<std::size_t>(w);
        }
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

// Opens the target of a file copy. Never follows a symbolic link at the
// target (a dangling link is not written through). Without `overwrite` only
// a new file is created; with it an existing file is truncated, unless it
// is the source itself, and a link at the target is replaced by a file.
// `exists_text` selects the engine's own text for an existing target.
std::expected<UniqueFd, std::string> open_target(const std::string& target, bool overwrite, mode_t mode,
                                                 const struct stat& source_st, bool exists_text) {
    const int base_flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (!overwrite) {
        int fd = ::open(target.c_str(), base_flags | O_EXCL, mode);
        if (fd < 0) {
            int e = errno;
            if (e == EEXIST && exists_text) return std::unexpected("target already exists: " + target);
            return std::unexpected(os_error_text(e));
        }
        return UniqueFd(fd);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Non-blocking so that a pipe at the target cannot hang the job.
        int fd = ::open(target.c_str(), base_flags | O_NONBLOCK, mode);
        if (fd < 0) {
            int e = errno;
            if (e == ELOOP && attempt == 0) {
                // A symbolic link sits at the target: overwriting replaces the
                // link itself, never the file it points to.
                struct stat lst;
                if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && ::unlink(target.c_str()) == 0)
                    continue;
            }
            return std::unexpected(os_error_text(e));
        }
        UniqueFd out(fd);
        struct stat tst;
        if (::fstat(fd, &tst) != 0) return std::unexpected(os_error_text(errno));
        if (same_file(tst, source_st)) return std::unexpected("source and target are the same: " + target);
        if (!S_ISREG(tst.st_mode)) return std::unexpected("the target is not a regular file: " + target);
        if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        if (tst.st_size != 0 && ::ftruncate(fd, 0) != 0) return std::unexpected(os_error_text(errno));
        return out;
    }
    return std::unexpected(os_error_text(ELOOP));
}

void send_progress(const EventSender& events, const std::string& label, CopyCounters& c) {
    events.send(Progress{label, c.bytes_done, c.files_done});
    c.reported = true;
}

}  // namespace

namespace test_hooks {
void set_rename_failure(int err) { g_rename_failure.store(err); }
}  // namespace test_hooks

TextResult create_folders(const std::string& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int e = errno;
    if (e == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(os_error_text(EEXIST));
    }
    if (e != ENOENT) return std::unexpected(os_error_text(e));
    std::string parent = base::path_parent(trim_slashes(path));
    if (parent.empty() || parent == path) return std::unexpected(os_error_text(e));
    if (auto r = create_folders(parent); !r) return r;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    e = errno;
    if (e == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    }
    return std::unexpected(os_error_text(e));
}

TextResult check_copy_target(const std::string& source, const std::string& target) {
    const std::string src = trim_slashes(source);
    const std::string dst = trim_slashes(target);
    if (src == dst) return std::unexpected("source and target are the same: " + target);
    if (dst.size() > src.size() && dst.compare(0, src.size(), src) == 0 &&
        (dst[src.size()] == '/' || src == "/"))
        return std::unexpected("target lies inside the source: " + target);

    struct stat lst;
    if (::lstat(src.c_str(), &lst) != 0) return {};  // the scan reports it
    struct stat sst = lst;
    if (!S_ISDIR(lst.st_mode)) {
        // A file item (or a link, which is copied as its target's content).
        if (::stat(src.c_str(), &sst) != 0) return {};
        struct stat tst;
        if (::stat(dst.c_str(), &tst) == 0 && same_file(sst, tst))
            return std::unexpected("source and target are the same: " + target);
        return {};
    }
    // A folder: neither the target nor any existing folder above it may be
    // the source folder itself (reached through another name or a link).
    std::string p = dst;
    bool first = true;
    while (!p.empty()) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0 && same_file(st, sst)) {
            if (first) return std::unexpected("source and target are the same: " + target);
            return std::unexpected("target lies inside the source: " + target);
        }
        std::string parent = base::path_parent(p);
        if (parent == p) break;
        p = std::move(parent);
        first = false;
    }
    return {};
}

std::expected<ScanTotals, std::string> scan_sources(const std::vector<CopyItem>& items,
                                                    const std::atomic<bool>* stop) {
    ScanTotals totals;
    auto stopped = [&] { return stop && stop->load(std::memory_order_acquire); };
    for (const auto& item : items) {
        if (stopped()) return totals;
        if (auto ok = check_copy_target(item.source, item.target); !ok) return std::unexpected(ok.error());
        struct stat st;
        if (::lstat(item.source.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
        if (!S_ISDIR(st.st_mode)) {
            totals.files += 1;
            totals.bytes += static_cast<std::uint64_t>(st.st_size);
            continue;
        }
        std::string failure;
        base::WalkOptions opts;
        opts.follow_root = false;
        opts.follow_links = false;
        opts.with_stat = true;
        base::walk_dir(
            item.source, opts,
            [&](const base::WalkEntry& e) {
                if (!failure.empty() || stopped()) return base::WalkControl::Stop;
                if (!e.is_symlink && !e.is_dir && e.st && S_ISREG(e.st->st_mode)) {
                    totals.files += 1;
                    totals.bytes += static_cast<std::uint64_t>(e.st->st_size);
                }
                return base::WalkControl::Continue;
            },
            [&](const base::WalkError& err) {
                if (failure.empty()) failure = walker_error_text(err.path, err.err);
            });
        if (!failure.empty()) return std::unexpected(failure);
    }
    return totals;
}

TextResult copy_file(const std::string& source, const std::string& target, bool overwrite, CopyCounters& counters,
                     const std::string& label, const CancelFlags& flags, const EventSender& events,
                     ProgressThrottle& throttle, std::optional<std::uint64_t> known_size, bool make_parent) {
    const auto start = Clock::now();
    std::uint64_t size = std::numeric_limits<std::uint64_t>::max();
    if (known_size) {
        size = *known_size;
    } else {
        struct stat st;
        if (::stat(source.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    }
    bool use_range = true;
    std::string buffer;

    if (size <= kWholeFileCopyMax) {
        UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!in) return std::unexpected(os_error_text(errno));
        struct stat sst;
        if (::fstat(in.get(), &sst) != 0) return std::unexpected(os_error_text(errno));
        if (!S_ISREG(sst.st_mode))
            return std::unexpected("the source path is neither a regular file nor a symlink to a regular file");
        if (make_parent) {
            std::string parent = base::path_parent(target);
            if (!parent.empty())
                if (auto r = create_folders(parent); !r) return r;
        }
        auto out = open_target(target, overwrite, sst.st_mode & 07777, sst, true);
        if (!out) return std::unexpected(out.error());
        auto copied = copy_bytes(in.get(), out->get(), std::numeric_limits<std::uint64_t>::max(), use_range, buffer);
        if (!copied) return std::unexpected(os_error_text(copied.error()));
        if (::fchmod(out->get(), sst.st_mode & 07777) != 0) return std::unexpected(os_error_text(errno));
        counters.bytes_done += *copied;
        counters.reported = false;
        if (throttle.due()) send_progress(events, label, counters);
        log_file_done("copy", label, *copied, Clock::now() - start);
        return {};
    }

    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in) return std::unexpected(os_error_text(errno));
    struct stat sst;
    if (::fstat(in.get(), &sst) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(sst.st_mode))
        return std::unexpected("the source path is neither a regular file nor a symlink to a regular file");
    auto out = open_target(target, overwrite, 0666, sst, false);
    if (!out) return std::unexpected(out.error());
    std::uint64_t file_bytes = 0;
    for (;;) {
        if (flags.stopped()) {
            // Only a target this copy created or truncated gets here.
            if (flags.removing_partial()) {
                out->reset();
                ::unlink(target.c_str());
            }
            return {};
        }
        auto n = copy_bytes(in.get(), out->get(), kCopyChunk, use_range, buffer);
        if (!n) return std::unexpected(os_error_text(n.error()));
        if (*n == 0) {
            if (throttle.due()) send_progress(events, label, counters);
            log_file_done("copy", label, file_bytes, Clock::now() - start);
            return {};
        }
        counters.bytes_done += *n;
        counters.reported = false;
        file_bytes += *n;
        if (throttle.due()) send_progress(events, label, counters);
    }
}

TextResult copy_worker(const std::vector<CopyItem>& items, const CancelFlags& flags, const EventSender& events,
                       std::vector<std::string>* skipped) {
    CopyCounters counters;
    ProgressThrottle throttle;
    for (const auto& item : items) {
        if (flags.stopped()) return {};
        struct stat st;
        if (::lstat(item.source.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
        if (S_ISDIR(st.st_mode)) {
            if (auto r = create_folders(item.target); !r) return r;
            std::string failure;
            bool stopped = false;
            std::string last_label;
            const std::string root = item.source;
            base::WalkOptions opts;
            opts.follow_root = false;
            opts.follow_links = false;
            opts.with_stat = true;
            base::walk_dir(
                root, opts,
                [&](const base::WalkEntry& e) {
                    if (!failure.empty()) return base::WalkControl::Stop;
                    if (flags.stopped()) {
                        stopped = true;
                        return base::WalkControl::Stop;
                    }
                    if (e.depth == 0) return base::WalkControl::Continue;
                    if (e.path.size() <= root.size() || e.path.compare(0, root.size(), root) != 0) {
                        failure = "prefix not found";
                        return base::WalkControl::Stop;
                    }
                    std::size_t cut = root.size();
                    if (e.path[cut] == '/') ++cut;
                    const std::string rel = e.path.substr(cut);
                    const std::string target = base::path_join(item.target, rel);
                    const mode_t mode = e.st ? e.st->st_mode : 0;
                    if (e.is_symlink || S_ISLNK(mode)) {
                        std::string text(4096, '\0');
                        ssize_t n = ::readlink(e.path.c_str(), text.data(), text.size());
                        if (n < 0) {
                            failure = os_error_text(errno);
                            return base::WalkControl::Stop;
                        }
                        text.resize(static_cast<std::size_t>(n));
                        if (::symlink(text.c_str(), target.c_str()) != 0) {
                            failure = os_error_text(errno);
                            return base::WalkControl::Stop;
                        }
                        return base::WalkControl::Continue;
                    }
                    if (e.is_dir) {
                        if (auto r = create_folders(target); !r) {
                            failure = r.error();
                            return base::WalkControl::Stop;
                        }
                        return base::WalkControl::Continue;
                    }
                    if (S_ISREG(mode)) {
                        counters.files_done += 1;
        counters.reported = false;
                        last_label = base::display_lossy(rel);
                        if (throttle.due()) send_progress(events, last_label, counters);
                        auto r = copy_file(e.path, target, item.overwrite, counters, last_label, flags, events,
                                           throttle, static_cast<std::uint64_t>(e.st->st_size), false);
                        if (!r) {
                            failure = r.error();
                            return base::WalkControl::Stop;
                        }
                        if (flags.stopped()) {
                            stopped = true;
                            return base::WalkControl::Stop;
                        }
                        return base::WalkControl::Continue;
                    }
                    if (skipped) skipped->push_back(e.path);
                    return base::WalkControl::Continue;
                },
                [&](const base::WalkError& err) {
                    if (failure.empty()) failure = walker_error_text(err.path, err.err);
                });
            if (!failure.empty()) return std::unexpected(failure);
            if (stopped) return {};
            if (!last_label.empty() && !counters.reported && throttle.due()) send_progress(events, last_label, counters);
            continue;
        }
        std::string parent = base::path_parent(item.target);
        if (!parent.empty())
            if (auto r = create_folders(parent); !r) return r;
        counters.files_done += 1;
        counters.reported = false;
        const std::string label = item_label(item.source);
        auto r = copy_file(item.source, item.target, item.overwrite, counters, label, flags, events, throttle,
                           std::nullopt, false);
        if (!r) return r;
        if (flags.stopped()) return {};
        if (!counters.reported && throttle.due()) send_progress(events, label, counters);
    }
    return {};
}

std::expected<void, int> rename_item(const std::string& source, const std::string& target, bool overwrite) {
    if (int forced = g_rename_failure.load(); forced != 0) return std::unexpected(forced);
    // Without the overwrite flag a target that appeared after the conflict
    // check is never replaced; the copy fallback then applies the flag.
    unsigned int how = overwrite ? 0u : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), how) != 0) return std::unexpected(errno);
    return {};
}

TextResult delete_sources(const std::vector<CopyItem>& items, const CancelFlags& flags) {
    for (const auto& item : items) {
        if (flags.stopped()) return {};
        if (auto r = trash::remove_permanently(item.source); !r) return r;
    }
    return {};
}

}  // namespace zorvik::ops
