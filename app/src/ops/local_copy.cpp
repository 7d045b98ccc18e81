#include "ops/local_copy.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "ops/copy_journal.hpp"
#include "ops/engine.hpp"
#include "trash/delete_batch.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/dir_walk.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::ops {

namespace {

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

// The device of a path that may not exist yet: that of its nearest existing
// parent folder. The last answer of this thread is reused for the same path
// for a second: the jobs of one request ask it for the same folder each.
std::optional<dev_t> nearest_device(const std::string& path) {
    struct Last {
        std::string path;
        dev_t dev = 0;
        Clock::time_point at;
    };
    thread_local Last last;
    const auto now = Clock::now();
    if (!last.path.empty() && last.path == path && now - last.at < std::chrono::seconds(1)) return last.dev;
    std::string p = path;
    for (int depth = 0; depth < 4096 && !p.empty(); ++depth) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0) {
            last = Last{path, st.st_dev, now};
            return st.st_dev;
        }
        std::string up = base::path_parent(p);
        if (up == p) break;
        p = std::move(up);
    }
    return std::nullopt;
}

// The data copy of one file, keeping holes as `cp` does: only the source's
// data segments (SEEK_DATA / SEEK_HOLE) are written, at the same offsets, and
// the caller sets the final length. copy_file_range where the kernel allows
// it, else pread and pwrite.
class SparseCopier {
public:
    // `may_have_holes`: the source takes fewer blocks than its length; a
    // file without holes is copied without looking for them.
    SparseCopier(int in, int out, bool may_have_holes) : in_(in), out_(out), holes_(may_have_holes) {}

    // Advances by up to `limit` bytes from the current position (holes
    // count, as they are copied too). Error: errno.
    std::expected<std::uint64_t, int> step(std::uint64_t limit) {
        std::uint64_t advanced = 0;
        while (advanced < limit && !eof_) {
            const auto cur = static_cast<off_t>(pos_);
            std::uint64_t seg = limit - advanced;
            if (holes_) {
                off_t data = ::lseek(in_, cur, SEEK_DATA);
                if (data < 0) {
                    if (errno == ENXIO) {
                        eof_ = true;  // only a hole up to the end is left
                        break;
                    }
                    holes_ = false;
                    continue;
                }
                if (data > cur) {
                    const std::uint64_t hole = std::min<std::uint64_t>(static_cast<std::uint64_t>(data - cur), seg);
                    pos_ += hole;
                    advanced += hole;
                    continue;
                }
                off_t hole_at = ::lseek(in_, cur, SEEK_HOLE);
                if (hole_at < 0) {
                    holes_ = false;
                    continue;
                }
                seg = std::min<std::uint64_t>(seg, static_cast<std::uint64_t>(hole_at - cur));
                if (seg == 0) {
                    eof_ = true;
                    break;
                }
            }
            auto n = copy_at(seg);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) {
                eof_ = true;
                break;
            }
            pos_ += *n;
            advanced += *n;
        }
        return advanced;
    }

    bool at_end() const { return eof_; }
    std::uint64_t position() const { return pos_; }

private:
    std::expected<std::uint64_t, int> copy_at(std::uint64_t want) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(want, 1u << 30));
        for (;;) {
            if (use_range_) {
                loff_t in_off = static_cast<loff_t>(pos_), out_off = static_cast<loff_t>(pos_);
                ssize_t n = ::copy_file_range(in_, &in_off, out_, &out_off, len, 0);
                if (n >= 0) return static_cast<std::uint64_t>(n);
                int e = errno;
                if (e == EINTR) continue;
                if (e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM) {
                    use_range_ = false;
                    continue;
                }
                return std::unexpected(e);
            }
            if (buffer_.size() < kCopyChunk) buffer_.assign(kCopyChunk, '\0');
            const std::size_t chunk = std::min(len, buffer_.size());
            ssize_t n = ::pread(in_, buffer_.data(), chunk, static_cast<off_t>(pos_));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno);
            }
            std::size_t off = 0;
            while (off < static_cast<std::size_t>(n)) {
                ssize_t w = ::pwrite(out_, buffer_.data() + off, static_cast<std::size_t>(n) - off,
                                     static_cast<off_t>(pos_ + off));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(errno);
                }
                off += static_cast<std::size_t>(w);
            }
            return static_cast<std::uint64_t>(n);
        }
    }

    int in_;
    int out_;
    bool holes_;
    std::uint64_t pos_ = 0;
    bool eof_ = false;
    bool use_range_ = true;
    std::string buffer_;
};

// Checks the target of a file copy before anything is written. An existing
// target is refused without `overwrite` (`exists_text` selects the engine's
// own text, else the system's); with it a link there is replaced as a link,
// never written through, and only a regular file other than the source may
// be replaced. Answers whether something is there and the mode an existing
// file keeps.
struct FileTarget {
    bool exists = false;
    std::optional<mode_t> kept_mode;
};
std::expected<FileTarget, std::string> check_file_target(const std::string& target, bool overwrite,
                                                         const struct stat& source_st, bool exists_text) {
    struct stat tst;
    if (::lstat(target.c_str(), &tst) != 0) {
        if (errno == ENOENT) return FileTarget{};
        return std::unexpected(os_error_text(errno));
    }
    if (!overwrite) {
        if (exists_text) return std::unexpected("target already exists: " + target);
        return std::unexpected(os_error_text(EEXIST));
    }
    if (S_ISLNK(tst.st_mode)) return FileTarget{true, std::nullopt};
    if (same_file(tst, source_st)) return std::unexpected("source and target are the same: " + target);
    if (!S_ISREG(tst.st_mode)) return std::unexpected("the target is not a regular file: " + target);
    return FileTarget{true, tst.st_mode & 07777};
}

// Where a file copy writes: a file without a name in the target's folder
// (O_TMPFILE), linked in under the target's name once complete. Where the
// file system has no such files, or an existing target is replaced: a
// hidden file beside the target, renamed to it once complete. So a copy
// that fails, stops or is killed never leaves a partial file under the
// final name (an unnamed file simply goes with its last descriptor), and a
// file it replaces stays whole until then.
// A small new file is the exception: it is written under its own name,
// noted in the copying thread's journal first (see copy_journal.hpp), which
// costs far less per file than linking an unnamed one in.
struct CopyOutput {
    UniqueFd fd;
    std::string temp_path;  // empty: the file has no name yet (or its own)
    bool bits_set = false;  // made with its final permission bits
    bool own_name = false;  // created under the target's name
};

std::atomic<bool> g_unnamed_files{true};  // false once /proc cannot link them
// Whether the kernel links an unnamed file by its descriptor alone
// (AT_EMPTY_PATH) for this process; older ones allow that to privileged
// callers only, and the link then goes through /proc.
std::atomic<bool> g_link_by_fd{true};

// Whether a folder has a default ACL, which would decide a new file's bits
// instead of the creation mask. The last folder asked about is remembered
// for the thread: a run of files lands in one folder.
bool has_default_acl(const std::string& dir) {
    thread_local std::string last;
    thread_local bool last_answer = true;
    if (dir != last) {
        last_answer = ::getxattr(dir.c_str(), "system.posix_acl_default", nullptr, 0) >= 0 || errno != ENODATA;
        last = dir;
    }
    return last_answer;
}

// Whether files made in a folder get a birth time, which tells a journal's
// partial file from one that was there before (remembered like the ACL).
bool notes_birth(const std::string& dir) {
    thread_local std::string last;
    thread_local bool last_answer = false;
    if (dir != last) {
        struct statx sx;
        last_answer = ::statx(AT_FDCWD, dir.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME);
        last = dir;
    }
    return last_answer;
}

// The creation mask, read once: nothing in Zorvik changes it.
constexpr int kMaskUnread = -2, kMaskUnknown = -1;
std::atomic<int> g_creation_mask{kMaskUnread};

// Whether a new file in `dir` made with `bits` gets exactly these bits: the
// creation mask takes none of them and no default ACL applies. Such a file
// needs no fchmod after it is written.
bool made_with_bits(const std::string& dir, mode_t bits, const CopySteps* steps) {
    int mask = g_creation_mask.load(std::memory_order_relaxed);
    if (auto changed = steps ? steps->creation_mask() : std::nullopt) mask = static_cast<int>(*changed);
    if (mask == kMaskUnread) {
        const auto read = base::process_umask();
        mask = read ? static_cast<int>(*read) : kMaskUnknown;
        g_creation_mask.store(mask, std::memory_order_relaxed);
    }
    if (mask == kMaskUnknown || (bits & 07000) != 0 || (bits & static_cast<mode_t>(mask)) != 0) return false;
    return !has_default_acl(dir);
}

bool unnamed_not_supported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS; }

enum class OutputKind { Unnamed, OwnName, Temporary };

// Opens the output of `target`; with `make_parent` a missing folder above
// it is created on the first ENOENT. With `final_bits` a new output is made
// with them where they come out exact (`bits_set` tells). An output under
// its own name is created exclusively: a taken name fails with "target
// already exists".
std::expected<CopyOutput, std::string> open_output(const std::string& target, mode_t mode, OutputKind kind,
                                                   bool make_parent, std::optional<mode_t> final_bits,
                                                   const CopySteps* steps) {
    std::string dir = base::path_parent(target);
    if (dir.empty()) dir = ".";
    const bool exact = final_bits && made_with_bits(dir, *final_bits, steps);
    const bool unnamed = kind == OutputKind::Unnamed;
    for (int attempt = 0;; ++attempt) {
        int err = 0;
        if (kind == OutputKind::OwnName) {
            UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                               exact ? *final_bits : mode));
            if (fd) return CopyOutput{std::move(fd), {}, exact, true};
            err = errno;
            if (err == EEXIST) return std::unexpected("target already exists: " + target);
        } else if (unnamed && g_unnamed_files.load(std::memory_order_relaxed)) {
            UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, exact ? *final_bits : mode));
            if (fd) return CopyOutput{std::move(fd), {}, exact};
            err = errno;
            if (unnamed_not_supported(err)) err = 0;  // the named temporary below
        }
        if (err == 0 && kind != OutputKind::OwnName) {
            auto temp = base::create_temp_beside(target, mode);
            if (temp) return CopyOutput{UniqueFd(temp->fd), std::move(temp->path)};
            err = temp.error();
        }
        if (err != ENOENT || !make_parent || attempt > 0) return std::unexpected(os_error_text(err));
        if (auto made = create_folders(dir); !made) return std::unexpected(made.error());
    }
}

// Drops an output that will not be published.
void drop_output(CopyOutput& out) {
    out.fd.reset();
    if (!out.temp_path.empty()) ::unlink(out.temp_path.c_str());
}
void drop_output(CopyOutput& out, const std::string& target) {
    drop_output(out);
    if (out.own_name) ::unlink(target.c_str());
}

// Gives a complete output the target's name. Error: errno; ENOTSUP when an
// unnamed file cannot be linked because /proc is not there (the copy is
// then made again through a named temporary).
std::expected<void, int> publish_output(CopyOutput& out, const std::string& target, bool overwrite,
                                        const CopySteps* steps) {
    if (out.own_name) {
        if (::close(out.fd.release()) != 0) {
            const int e = errno;
            ::unlink(target.c_str());
            return std::unexpected(e);
        }
        return {};
    }
    if (out.temp_path.empty()) {
        bool linked = false;
        if (g_link_by_fd.load(std::memory_order_relaxed) && (!steps || steps->link_by_descriptor())) {
            linked = ::linkat(out.fd.get(), "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0;
            // ENOENT is also what a kernel that refuses the caller says.
            if (!linked && errno != ENOENT) {
                const int e = errno;
                out.fd.reset();
                return std::unexpected(e);
            }
        }
        const std::string self = fmt::format("/proc/self/fd/{}", out.fd.get());
        if (!linked && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int e = errno;
            out.fd.reset();
            if (e == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
                g_unnamed_files.store(false, std::memory_order_relaxed);
                return std::unexpected(ENOTSUP);
            }
            return std::unexpected(e);
        }
        if (!linked && (!steps || steps->link_by_descriptor())) g_link_by_fd.store(false, std::memory_order_relaxed);
        if (::close(out.fd.release()) != 0) {
            const int e = errno;
            ::unlink(target.c_str());
            return std::unexpected(e);
        }
        return {};
    }
    if (::close(out.fd.release()) != 0) {
        const int e = errno;
        ::unlink(out.temp_path.c_str());
        return std::unexpected(e);
    }
    if (auto published = base::publish_temp(out.temp_path, target, overwrite); !published) {
        ::unlink(out.temp_path.c_str());
        return std::unexpected(published.error());
    }
    return {};
}

void send_progress(const EventSender& events, const std::string& label, CopyCounters& c) {
    events.send(Progress{label, c.bytes_done, c.files_done});
    c.reported = true;
}

}  // namespace

TextResult create_folders(const std::string& path) {
    if (path.empty()) return {};
    // Mostly the folder is there already (every file of a run lands in it).
    if (struct stat there; ::stat(path.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) return {};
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

namespace {

// check_copy_target with the source's own metadata already read (null: it
// could not be read, which the scan reports).
TextResult check_copy_target_with(const std::string& source, const std::string& target, const struct stat* own) {
    const std::string src = trim_slashes(source);
    const std::string dst = trim_slashes(target);
    if (src == dst) return std::unexpected("source and target are the same: " + target);
    if (dst.size() > src.size() && dst.compare(0, src.size(), src) == 0 &&
        (dst[src.size()] == '/' || src == "/"))
        return std::unexpected("target lies inside the source: " + target);

    if (!own) return {};
    const struct stat lst = *own;
    struct stat sst = lst;
    if (!S_ISDIR(lst.st_mode)) {
        // A file item (or a link, which is copied as its target's content).
        if (S_ISLNK(lst.st_mode) && ::stat(src.c_str(), &sst) != 0) return {};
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

}  // namespace

TextResult check_copy_target(const std::string& source, const std::string& target) {
    struct stat lst;
    const bool readable = ::lstat(trim_slashes(source).c_str(), &lst) == 0;
    return check_copy_target_with(source, target, readable ? &lst : nullptr);
}

std::expected<ScanTotals, std::string> scan_sources(const std::vector<CopyItem>& items, const std::atomic<bool>* stop,
                                                    std::vector<struct stat>* item_stats) {
    ScanTotals totals;
    auto stopped = [&] { return stop && stop->load(std::memory_order_acquire); };
    // The target's device, learnt when the first file needs it: that of the
    // folder a file item lands in, or of a folder item's own target.
    std::optional<std::optional<dev_t>> target_dev;
    bool first_is_dir = false;
    auto take_room = [&](const struct stat& st) {
        if (!target_dev) {
            const std::string& t = items.front().target;
            target_dev = nearest_device(first_is_dir ? t : base::path_parent(trim_slashes(t)));
        }
        if (!*target_dev || st.st_dev == **target_dev) return;
        const auto allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
        totals.disk_bytes += std::min(allocated, static_cast<std::uint64_t>(st.st_size));
    };
    if (item_stats) item_stats->clear();
    for (const auto& item : items) {
        if (stopped()) return totals;
        struct stat st;
        const bool readable = ::lstat(item.source.c_str(), &st) == 0;
        const int err = errno;
        // A file that may not replace anything needs no look at its target:
        // the copy refuses whatever is there, itself included.
        const bool look = readable && (S_ISDIR(st.st_mode) || item.overwrite);
        ZORVIK_TRY(check_copy_target_with(item.source, item.target, look ? &st : nullptr));
        if (!readable) return std::unexpected(name_failure(item.source, os_error_text(err)));
        if (item_stats) item_stats->push_back(st);
        if (&item == &items.front()) first_is_dir = S_ISDIR(st.st_mode);
        if (!S_ISDIR(st.st_mode)) {
            totals.files += 1;
            totals.bytes += static_cast<std::uint64_t>(st.st_size);
            struct stat followed = st;
            if ((!S_ISLNK(st.st_mode) || ::stat(item.source.c_str(), &followed) == 0) && S_ISREG(followed.st_mode))
                take_room(followed);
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
                    take_room(*e.st);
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
                     ProgressThrottle& throttle, std::optional<std::uint64_t> known_size, bool make_parent,
                     bool keep_times, CopyJournal* journal, const CopySteps* steps) {
    const auto start = Clock::now();
    std::uint64_t size = std::numeric_limits<std::uint64_t>::max();
    if (known_size) {
        size = *known_size;
    } else {
        struct stat st;
        if (::stat(source.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    }
    // Files up to 8 MiB are copied in one go with the source's permission
    // bits; larger ones in 1 MiB steps, watching the stop flag.
    const bool whole = size <= kWholeFileCopyMax;

    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in) return std::unexpected(os_error_text(errno));
    struct stat sst;
    if (::fstat(in.get(), &sst) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(sst.st_mode))
        return std::unexpected("the source path is neither a regular file nor a symlink to a regular file");
    // A file that may not replace anything needs no look at its target
    // first when it is small: linking it in fails where the name is taken.
    FileTarget found;
    if (overwrite || !whole) {
        auto there = check_file_target(target, overwrite, sst, whole);
        if (!there) return std::unexpected(there.error());
        found = *there;
    }
    const std::optional<mode_t> kept_mode = found.kept_mode;
    const CopyCounters before = counters;
    bool unnamed = !found.exists;
    // A small new file goes straight under its name once the journal has
    // noted it; the note is cleared when the file is complete or removed.
    std::string dir = base::path_parent(target);
    if (dir.empty()) dir = ".";
    const bool own_name = whole && !found.exists && journal && notes_birth(dir) &&
                          journal->begin(target, static_cast<std::uint64_t>(sst.st_size));
    struct NoteGuard {
        CopyJournal* journal;
        ~NoteGuard() {
            if (journal) journal->finish();
        }
    } note{own_name ? journal : nullptr};
    for (;;) {
        // Missing folders above a small file's target are made when the
        // output cannot be opened for want of them.
        const OutputKind kind = own_name ? OutputKind::OwnName : unnamed ? OutputKind::Unnamed : OutputKind::Temporary;
        auto opened = open_output(target, whole ? 0600 : 0666, kind, whole && make_parent,
                                  whole ? std::optional<mode_t>(sst.st_mode & 07777) : std::nullopt, steps);
        if (!opened) return std::unexpected(opened.error());
        CopyOutput out = std::move(*opened);
        auto fail = [&](std::string text) -> TextResult {
            drop_output(out, target);
            return std::unexpected(std::move(text));
        };

        const bool may_have_holes =
            static_cast<std::uint64_t>(sst.st_blocks) * 512 < static_cast<std::uint64_t>(sst.st_size);
        SparseCopier copier(in.get(), out.fd.get(), may_have_holes);
        std::uint64_t file_bytes = 0;
        while (!copier.at_end()) {
            if (!whole) {
                if (flags.stopped()) {
                    drop_output(out);
                    return {};
                }
                if (steps) steps->before_chunk();
            }
            auto n = copier.step(whole ? std::numeric_limits<std::uint64_t>::max() : kCopyChunk);
            if (!n) return fail(os_error_text(n.error()));
            file_bytes += *n;
            counters.bytes_done += *n;
            counters.reported = false;
            if (!whole && throttle.due()) send_progress(events, label, counters);
        }
        // A hole at the end is kept by the length alone; a file without
        // holes was read to its end, which is its length.
        std::uint64_t length = copier.position();
        if (may_have_holes) {
            struct stat now;
            if (::fstat(in.get(), &now) != 0) return fail(os_error_text(errno));
            length = static_cast<std::uint64_t>(now.st_size);
            if (length != copier.position() && ::ftruncate(out.fd.get(), static_cast<off_t>(length)) != 0)
                return fail(os_error_text(errno));
        }
        if (length > file_bytes) {
            counters.bytes_done += length - file_bytes;
            file_bytes = length;
        }
        // A move keeps the source's bits whatever its size, and its time.
        const bool source_bits = whole || keep_times;
        const mode_t mode = source_bits ? (sst.st_mode & 07777) : kept_mode.value_or(0);
        if ((source_bits || kept_mode.has_value()) && !out.bits_set && ::fchmod(out.fd.get(), mode) != 0)
            return fail(os_error_text(errno));
        if (keep_times) {
            const struct timespec times[2] = {{0, UTIME_OMIT}, sst.st_mtim};
            if (::futimens(out.fd.get(), times) != 0) return fail(os_error_text(errno));
        }
        if (auto published = publish_output(out, target, overwrite, steps); !published) {
            const bool was_unnamed = out.temp_path.empty() && !out.own_name;
            if (was_unnamed && (published.error() == ENOTSUP || (published.error() == EEXIST && overwrite))) {
                // No /proc to link the unnamed file, or a target to replace
                // appeared meanwhile: once more through a named temporary.
                counters = before;
                unnamed = false;
                continue;
            }
            if (published.error() == EEXIST && whole) return std::unexpected("target already exists: " + target);
            return std::unexpected(os_error_text(published.error()));
        }
        if (throttle.due()) send_progress(events, label, counters);
        log_file_done("copy", label, file_bytes, Clock::now() - start);
        return {};
    }
}

CopyLedger::Id CopyLedger::id_of(const struct stat& st) {
    return Id{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec),
              static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

void CopyLedger::add(const struct stat& st) { ids_.push_back(id_of(st)); }

void CopyLedger::seal() {
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

bool CopyLedger::contains(const struct stat& st) const {
    return std::binary_search(ids_.begin(), ids_.end(), id_of(st));
}

CopyLedger ledger_of_tree(const std::string& path, std::uint64_t& files) {
    CopyLedger ledger;
    files = 0;
    base::WalkOptions opts;
    opts.follow_root = false;
    opts.follow_links = false;
    opts.with_stat = true;
    base::walk_dir(
        path, opts,
        [&](const base::WalkEntry& e) {
            if (!e.is_dir && !e.is_symlink && e.st && S_ISREG(e.st->st_mode)) {
                ledger.add(*e.st);
                ++files;
            }
            return base::WalkControl::Continue;
        },
        [](const base::WalkError&) {});
    ledger.seal();
    return ledger;
}

TextResult copy_worker(const std::vector<CopyItem>& items, const CancelFlags& flags, const EventSender& events,
                       std::vector<std::string>* skipped, CopyLedger* ledger,
                       const std::vector<struct stat>* item_stats, const CopySteps* steps) {
    CopyCounters counters;
    ProgressThrottle throttle;
    const bool scanned = item_stats && item_stats->size() == items.size();
    // A move keeps modification times and modes, of folders too: theirs are
    // set once everything in them is there, deepest first.
    const bool keep_times = ledger != nullptr;
    struct MadeFolder {
        std::string path;
        mode_t mode;
        struct timespec mtime;
    };
    std::vector<MadeFolder> made_folders;
    auto settle_folders = [&made_folders]() -> TextResult {
        for (auto it = made_folders.rbegin(); it != made_folders.rend(); ++it) {
            const struct timespec times[2] = {{0, UTIME_OMIT}, it->mtime};
            if (::chmod(it->path.c_str(), it->mode) != 0 || ::utimensat(AT_FDCWD, it->path.c_str(), times, 0) != 0)
                return std::unexpected(fmt::format("{}: {}", base::display_lossy(it->path), os_error_text(errno)));
        }
        made_folders.clear();
        return {};
    };
    // What a killed copy left goes when a copy next writes: the files its
    // journal names, and the temporaries in the folders written to.
    CopyJournal* journal = nullptr;
    if (const auto journals = copy_journal_dir()) {
        recover_copy_journals(*journals, true);
        journal = CopyJournal::for_this_thread(*journals);
    }
    std::string cleaned;
    auto clean = [&cleaned](const std::string& dir) {
        if (dir == cleaned) return;
        base::remove_stale_temps_beside(dir);
        cleaned = dir;
    };
    for (std::size_t at = 0; at < items.size(); ++at) {
        const CopyItem& item = items[at];
        if (flags.stopped()) return {};
        struct stat st;
        if (scanned)
            st = (*item_stats)[at];
        else if (::lstat(item.source.c_str(), &st) != 0)
            return std::unexpected(name_failure(item.source, os_error_text(errno)));
        clean(base::path_parent(item.target));
        if (S_ISDIR(st.st_mode)) clean(item.target);
        if (S_ISDIR(st.st_mode)) {
            if (auto r = create_folders(item.target); !r) return std::unexpected(name_failure(item.target, r.error()));
            if (keep_times) made_folders.push_back({item.target, st.st_mode & 07777, st.st_mtim});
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
                            failure = name_failure(e.path, os_error_text(errno));
                            return base::WalkControl::Stop;
                        }
                        text.resize(static_cast<std::size_t>(n));
                        if (::symlink(text.c_str(), target.c_str()) != 0) {
                            failure = name_failure(target, os_error_text(errno));
                            return base::WalkControl::Stop;
                        }
                        if (ledger && e.st) ledger->add(*e.st);
                        return base::WalkControl::Continue;
                    }
                    if (e.is_dir) {
                        if (auto r = create_folders(target); !r) {
                            failure = name_failure(target, r.error());
                            return base::WalkControl::Stop;
                        }
                        if (keep_times && e.st) made_folders.push_back({target, e.st->st_mode & 07777, e.st->st_mtim});
                        return base::WalkControl::Continue;
                    }
                    if (S_ISREG(mode)) {
                        counters.files_done += 1;
        counters.reported = false;
                        last_label = base::display_lossy(rel);
                        if (throttle.due()) send_progress(events, last_label, counters);
                        auto r = copy_file(e.path, target, item.overwrite, counters, last_label, flags, events,
                                           throttle, static_cast<std::uint64_t>(e.st->st_size), false, keep_times,
                                           journal, steps);
                        if (!r) {
                            failure = name_failure(e.path, r.error(), target);
                            return base::WalkControl::Stop;
                        }
                        if (flags.stopped()) {
                            stopped = true;
                            return base::WalkControl::Stop;
                        }
                        if (ledger) ledger->add(*e.st);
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
            if (auto r = settle_folders(); !r) return r;
            if (!last_label.empty() && !counters.reported && throttle.due()) send_progress(events, last_label, counters);
            continue;
        }
        // A link's own size says nothing of its target's.
        const auto known = S_ISREG(st.st_mode) ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size))
                                               : std::nullopt;
        // A small file makes its missing folders itself, only when they are
        // missing; anything else gets them first.
        const bool small = known && *known <= kWholeFileCopyMax;
        if (!small) {
            std::string parent = base::path_parent(item.target);
            if (!parent.empty())
                if (auto r = create_folders(parent); !r) return std::unexpected(name_failure(parent, r.error()));
        }
        counters.files_done += 1;
        counters.reported = false;
        const std::string label = item_label(item.source);
        auto r =
            copy_file(item.source, item.target, item.overwrite, counters, label, flags, events, throttle, known, small,
                      keep_times, journal, steps);
        if (!r) return std::unexpected(name_failure(item.source, r.error(), item.target));
        if (flags.stopped()) return {};
        if (ledger) ledger->add(st);
        if (!counters.reported && throttle.due()) send_progress(events, label, counters);
    }
    return {};
}

std::expected<void, int> rename_item(const std::string& source, const std::string& target, bool overwrite,
                                     const CopySteps* steps) {
    if (int forced = steps ? steps->rename_failure() : 0; forced != 0) return std::unexpected(forced);
    // Without the overwrite flag a target that appeared after the conflict
    // check is never replaced; the copy fallback then applies the flag.
    unsigned int how = overwrite ? 0u : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), how) != 0) return std::unexpected(errno);
    return {};
}

namespace {

// Removes what the ledger lists of one source tree, then its folders deepest
// first, each only when empty. Answers false when something was kept.
std::expected<bool, std::string> remove_copied_tree(const std::string& root, const CopyLedger& ledger,
                                                    std::string* kept) {
    std::vector<std::string> dirs;
    bool whole = true;
    std::string failure;
    base::WalkOptions opts;
    opts.follow_root = false;
    opts.follow_links = false;
    opts.with_stat = true;
    base::walk_dir(
        root, opts,
        [&](const base::WalkEntry& e) {
            if (e.is_dir && !e.is_symlink) {
                dirs.push_back(e.path);
                return base::WalkControl::Continue;
            }
            if (!e.st || !ledger.contains(*e.st)) {
                whole = false;  // not copied: it stays, and so do its folders
                return base::WalkControl::Continue;
            }
            if (::unlink(e.path.c_str()) != 0) {
                failure = name_failure(e.path, os_error_text(errno));
                return base::WalkControl::Stop;
            }
            return base::WalkControl::Continue;
        },
        [&](const base::WalkError&) { whole = false; });
    if (!failure.empty()) return std::unexpected(failure);
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        if (::rmdir(it->c_str()) == 0) continue;
        const int e = errno;
        if (e != ENOTEMPTY && e != EEXIST) return std::unexpected(name_failure(*it, os_error_text(e)));
        if (kept && kept->empty()) *kept = *it;
        whole = false;
    }
    return whole;
}

}  // namespace

TextResult delete_sources(const std::vector<CopyItem>& items, const CancelFlags& flags, const CopyLedger* ledger,
                          std::string* kept) {
    for (const auto& item : items) {
        if (flags.stopped()) return {};
        if (!ledger) {
            if (auto r = trash::remove_permanently(item.source); !r)
                return std::unexpected(name_failure(item.source, r.error()));
            continue;
        }
        struct stat st;
        if (::lstat(item.source.c_str(), &st) != 0) return std::unexpected(name_failure(item.source, os_error_text(errno)));
        if (!S_ISDIR(st.st_mode)) {
            if (!ledger->contains(st)) {
                if (kept && kept->empty()) *kept = item.source;
                continue;
            }
            if (::unlink(item.source.c_str()) != 0) return std::unexpected(name_failure(item.source, os_error_text(errno)));
            trash::remove_trash_info(item.source);
            continue;
        }
        auto whole = remove_copied_tree(item.source, *ledger, kept);
        if (!whole) return std::unexpected(whole.error());
        if (*whole) trash::remove_trash_info(item.source);
    }
    return {};
}

}  // namespace zorvik::ops
