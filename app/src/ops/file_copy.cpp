// The copy of one file: the data with its holes, where it is written and
// how it gets its name.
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

#include "ops/copy_helpers.hpp"
#include "ops/copy_journal.hpp"
#include "ops/engine.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::ops {

using base::os_error_text;
using base::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace copy_helpers;

namespace {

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
            ZORVIK_TRY_ASSIGN(auto n, copy_at(seg));
            if (n == 0) {
                eof_ = true;
                break;
            }
            pos_ += n;
            advanced += n;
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
        ZORVIK_TRY(create_folders(dir));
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
        if (const int e = out.fd.close(); e != 0) {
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
        if (const int e = out.fd.close(); e != 0) {
            ::unlink(target.c_str());
            return std::unexpected(e);
        }
        return {};
    }
    if (const int e = out.fd.close(); e != 0) {
        ::unlink(out.temp_path.c_str());
        return std::unexpected(e);
    }
    if (auto published = base::publish_temp(out.temp_path, target, overwrite); !published) {
        ::unlink(out.temp_path.c_str());
        return std::unexpected(published.error());
    }
    return {};
}

}  // namespace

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
        ZORVIK_TRY_ASSIGN(auto there, check_file_target(target, overwrite, sst, whole));
        found = there;
    }
    const std::optional<mode_t> kept_mode = found.kept_mode;
    const CopyCounters before = counters;
    bool unnamed = !found.exists;
    // A small new file that may not replace anything goes straight under
    // its name once the journal has noted it; the note is cleared when the
    // file is complete or removed. (One that may replace what appears there
    // meanwhile takes the unnamed way, which can still replace it.)
    std::string dir = base::path_parent(target);
    if (dir.empty()) dir = ".";
    const bool own_name = whole && !found.exists && !overwrite && journal && notes_birth(dir) &&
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
        ZORVIK_TRY_ASSIGN(CopyOutput out, open_output(target, whole ? 0600 : 0666, kind, whole && make_parent,
                                                      whole ? std::optional<mode_t>(sst.st_mode & 07777) : std::nullopt,
                                                      steps));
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

}  // namespace zorvik::ops
