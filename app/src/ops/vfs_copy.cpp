#include "ops/vfs_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "ops/copy_helpers.hpp"
#include "ops/engine.hpp"
#include "ops/local_copy.hpp"
#include "trash/delete_batch.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/thread_pool.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::ops {

namespace {

using vfs::Capabilities;
using vfs::VfsEntry;
using vfs::VfsError;
using vfs::VfsErrorKind;
using vfs::VfsResult;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "zorvik::ops::vfs_copy";

using Text = std::expected<void, std::string>;

bool lies_inside(const std::string& outer, const std::string& inner) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           (inner[outer.size()] == '/' || outer == "/");
}

// Every progress report of a job goes through its one throttle, the end of
// each file included, so that a tree of small files does not flood the window.
void send_progress(const VfsJobContext& ctx, const std::string& label, std::uint64_t bytes) {
    if (ctx.throttle->due()) send_event(ctx.events, Progress{label, bytes, 0});
}

// Existence of a destination. Only a NotFound answer means absent; a file
// system without stat is asked for the parent's listing instead; any other
// failure is passed on so that the item fails rather than overwrites.
std::expected<bool, std::string> destination_exists(const VfsPtr& vfs, const std::string& path) {
    auto st = vfs->stat(path);
    if (st) return true;
    if (is_not_found(st.error())) return false;
    if (st.error().kind() == VfsErrorKind::SchemeNotImplemented) {
        auto name = base::path_file_name(path);
        std::string parent = base::path_parent(path);
        if (name && !parent.empty()) {
            auto listing = vfs->list(parent);
            if (listing) {
                return std::any_of(listing->begin(), listing->end(),
                                   [&](const VfsEntry& e) { return e.name == *name; });
            }
            if (is_not_found(listing.error())) return false;
            return std::unexpected(fmt::format("{}: cannot check the target: {}", path, listing.error().text()));
        }
    }
    return std::unexpected(fmt::format("{}: cannot check the target: {}", path, st.error().text()));
}

Text check_source_overrun(const VfsPtr& vfs, const std::string& path, std::optional<std::uint64_t>& limit,
                          std::uint64_t so_far) {
    if (so_far < kOverrunFloor) return {};
    if (!limit) {
        auto st = vfs->stat(path);
        if (st) {
            std::uint64_t stated = st->size;
            std::uint64_t with_slack = stated > std::numeric_limits<std::uint64_t>::max() - kOverrunSlack
                                           ? std::numeric_limits<std::uint64_t>::max()
                                           : stated + kOverrunSlack;
            limit = std::max(with_slack, kOverrunFloor + kOverrunSlack);
        } else {
            limit = std::numeric_limits<std::uint64_t>::max();
        }
    }
    if (so_far > *limit) return std::unexpected(fmt::format("{}: source delivered more data than its reported size", path));
    return {};
}

Text ensure_empty_file(const VfsPtr& vfs, const std::string& path, std::uint64_t written) {
    if (written != 0) return {};
    if (auto r = vfs->write(path, std::string{}); !r)
        return std::unexpected(fmt::format("{}: creating empty file: {}", path, r.error().text()));
    return {};
}

Text verify_copied_size(const VfsPtr& vfs, const std::string& path, std::uint64_t expected) {
    auto st = vfs->stat(path);
    if (!st) {
        if (st.error().kind() == VfsErrorKind::SchemeNotImplemented) return {};
        return std::unexpected(fmt::format("{}: post-copy size check failed: {}", path, st.error().text()));
    }
    if (st->size != expected)
        return std::unexpected(
            fmt::format("{}: destination holds {} bytes after copy, expected {}", path, st->size, expected));
    return {};
}

std::string ms_text(std::chrono::nanoseconds d) { return std::to_string(elapsed_ms(d)); }

// Stop handling of one file copy: the partial destination goes only when
// remove_partial is set and this copy has written to it. The job ends as
// stopped either way; a partial file that stays is noted in the log.
void on_stop(const VfsJobContext& ctx, const VfsPtr& dst_vfs, const std::string& dst, bool touched) {
    if (!ctx.flags.removing_partial() || !touched) return;
    if (auto r = dst_vfs->remove(dst, true); !r && !is_not_found(r.error()))
        log::warn(kTarget, "partial file not removed after stop",
                  {{"path", base::display_lossy(dst)}, {"error", r.error().text()}});
}

// Closes a read stream of the source on every way out of its copy. A stream
// that ended (or failed) has been closed by the file system already; a close
// that fails after the copy failed or stopped adds nothing to report.
class StreamCloser {
public:
    StreamCloser(VfsPtr vfs, std::uint64_t id) : vfs_(std::move(vfs)), id_(id) {}
    StreamCloser(const StreamCloser&) = delete;
    StreamCloser& operator=(const StreamCloser&) = delete;
    ~StreamCloser() {
        if (open_) (void)vfs_->close_read_stream(id_);
    }
    void ended() { open_ = false; }

private:
    VfsPtr vfs_;
    std::uint64_t id_;
    bool open_ = true;
};

// A local transfer call raced with the stop flag and, for a download, with a
// poll of the local file's size every 250 ms.
template <class F, class Tick>
std::optional<VfsResult<void>> guarded_transfer(const CancelFlags& flags, F work, Tick tick, bool with_tick) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<VfsResult<void>> value;
    };
    if (flags.stopped()) return std::nullopt;
    auto slot = std::make_shared<Slot>();
    base::ThreadPool::shared().spawn([slot, stop = flags.stop, work = std::move(work)]() mutable {
        // A plugin doing the transfer is asked to stop it with the job.
        const vfs::StopScope scope(stop);
        VfsResult<void> r = work();
        std::lock_guard lock(slot->mutex);
        slot->value.emplace(std::move(r));
        slot->done.notify_all();
    });
    auto next_tick = Clock::now() + std::chrono::milliseconds(250);
    std::unique_lock lock(slot->mutex);
    for (;;) {
        if (flags.stopped()) return std::nullopt;
        if (slot->value) return std::move(slot->value);
        if (with_tick && Clock::now() >= next_tick) {
            next_tick += std::chrono::milliseconds(250);
            lock.unlock();
            tick();
            lock.lock();
            continue;
        }
        slot->done.wait_for(lock, std::chrono::milliseconds(50));
    }
}

// Why one file was not copied. `entry_only`: the failure belongs to this
// entry alone (its name or type does not fit the target, the source no
// longer has it, or the plugin could not decode its data), so a copy of a
// tree reports it and goes on.
struct FileFailure {
    FileFailure(std::string t, bool entry = false) : text(std::move(t)), entry_only(entry) {}
    std::string text;
    bool entry_only = false;
};
using FileResult = std::expected<void, FileFailure>;

FileFailure entry_failure(std::string text) { return {std::move(text), true}; }
FileFailure job_failure(std::string text) { return {std::move(text), false}; }

// A failure of reading one entry of an archive or connection. What the
// plugin answered for that entry (it cannot decode the data, a check of the
// data failed, its method is not supported) leaves the plugin and the
// archive working, and the copy goes on with the other entries. A password
// the archive wants, the plugin's own failures to write the local target (a
// full or read-only disk) and the host's failures to reach the plugin (it
// stopped, did not answer, the connection broke) end the job.
FileFailure source_failure(const VfsError& e) {
    bool entry = e.answered_by_plugin() && e.kind() != VfsErrorKind::PasswordRequired &&
                 e.kind() != VfsErrorKind::WrongPassword;
    if (entry) {
        for (int disk : {ENOSPC, EDQUOT, EROFS, EIO, EFBIG})
            if (e.detail().find(base::os_error_text(disk)) != std::string::npos) entry = false;
    }
    return {e.text(), entry};
}

enum class Direction { Upload, Download };

// Copied: true when the whole file arrived, false when the copy stopped.
using Copied = std::expected<bool, FileFailure>;

Copied local_transfer(Direction dir, const VfsPtr& src_vfs, const std::string& src, const VfsPtr& dst_vfs,
                      const std::string& dst, const std::string& label, const VfsJobContext& ctx,
                      std::atomic<std::uint64_t>& job_bytes, bool& touched) {
    auto st = src_vfs->stat(src);
    if (!st) return std::unexpected(dir == Direction::Download ? source_failure(st.error()) : st.error().text());
    const std::uint64_t size = st->size;
    const bool windowed =
        dir == Direction::Upload ? dst_vfs->capabilities().can_write_chunk : src_vfs->capabilities().can_read_range;
    std::uint64_t offset = 0;
    const std::uint64_t base_bytes = job_bytes.load();
    do {
        const std::uint64_t length = windowed ? std::min(size - offset, kTransferWindow) : size;
        touched = true;
        auto tick = [&] {
            struct stat lst;
            if (::stat(dst.c_str(), &lst) == 0)
                send_progress(ctx, label, base_bytes + static_cast<std::uint64_t>(lst.st_size));
        };
        std::optional<VfsResult<void>> r;
        if (dir == Direction::Upload) {
            r = guarded_transfer(
                ctx.flags, [v = dst_vfs, src, dst, offset, length] { return v->upload_local(src, dst, offset, length); },
                tick, false);
        } else {
            r = guarded_transfer(
                ctx.flags,
                [v = src_vfs, src, dst, offset, length] { return v->download_local(src, dst, offset, length); }, tick,
                true);
        }
        if (!r) {
            on_stop(ctx, dst_vfs, dst, touched);
            return false;
        }
        if (!*r) return std::unexpected(dir == Direction::Download ? source_failure(r->error()) : r->error().text());
        offset += length;
        // A window that came back short or long is never taken as done.
        if (dir == Direction::Download && windowed && offset < size) {
            ZORVIK_TRY(verify_copied_size(dst_vfs, dst, offset));
        }
        job_bytes += length;
        send_progress(ctx, label, job_bytes.load());
    } while (offset < size);
    ZORVIK_TRY(verify_copied_size(dst_vfs, dst, size));
    send_progress(ctx, label, job_bytes.load());
    log::debug(kTarget, "local-transfer file done",
               {{"op", "vfs_copy"},
                {"file", label},
                {"bytes", std::to_string(size)},
                {"src_scheme", src_vfs->scheme()},
                {"dst_scheme", dst_vfs->scheme()},
                {"windowed", windowed ? "true" : "false"}});
    return true;
}

}  // namespace

bool is_not_found(const VfsError& error) {
    return error.kind() == VfsErrorKind::NotFound || (error.kind() == VfsErrorKind::Io && error.os_error() == ENOENT);
}

std::expected<void, std::string> check_vfs_target(const VfsTransferItem& item) {
    if (!item.source_vfs || !item.destination_vfs) return std::unexpected(std::string("missing file system"));
    const bool both_local = item.source_vfs->scheme() == "file" && item.destination_vfs->scheme() == "file";
    if (both_local) return check_copy_target(item.source, item.destination);
    if (item.source_vfs != item.destination_vfs) return {};
    const std::string src = copy_helpers::trim_slashes(item.source);
    const std::string dst = copy_helpers::trim_slashes(item.destination);
    if (src == dst) return std::unexpected("source and target are the same: " + item.destination);
    if (lies_inside(src, dst)) return std::unexpected("target lies inside the source: " + item.destination);
    return {};
}

namespace {

// The copy of one file's bytes by the best method both sides offer, into
// `dst` as given (for a local target: its temporary).
Copied copy_file_data(const VfsJobContext& ctx, std::atomic<std::uint64_t>& job_bytes, const VfsPtr& src_vfs,
                      const std::string& src, const VfsPtr& dst_vfs, const std::string& dst, const std::string& label) {
    const Capabilities sc = src_vfs->capabilities();
    const Capabilities dc = dst_vfs->capabilities();
    const std::string ss = src_vfs->scheme();
    const std::string ds = dst_vfs->scheme();
    bool touched = false;

    if (ss == "file" && dc.can_local_transfer)
        return local_transfer(Direction::Upload, src_vfs, src, dst_vfs, dst, label, ctx, job_bytes, touched);
    if (ds == "file" && sc.can_local_transfer)
        return local_transfer(Direction::Download, src_vfs, src, dst_vfs, dst, label, ctx, job_bytes, touched);

    if (sc.can_read_range && dc.can_write_chunk) {
        std::uint64_t written = 0;
        std::optional<std::uint64_t> limit;
        const auto start = Clock::now();
        std::chrono::nanoseconds read_time{0}, write_time{0};
        for (;;) {
            auto t0 = Clock::now();
            auto chunk = guarded_call(ctx.flags, [v = src_vfs, src, written] { return v->read_range(src, written, kVfsChunk); });
            read_time += Clock::now() - t0;
            if (!chunk) {
                on_stop(ctx, dst_vfs, dst, touched);
                return false;
            }
            if (!*chunk) return std::unexpected(source_failure(chunk->error()));
            if ((*chunk)->empty()) break;
            const std::uint64_t len = (*chunk)->size();
            t0 = Clock::now();
            touched = true;
            auto w = guarded_call(ctx.flags, [v = dst_vfs, dst, written, data = std::move(**chunk)]() mutable {
                return v->write_chunk(dst, written, std::move(data));
            });
            write_time += Clock::now() - t0;
            if (!w) {
                on_stop(ctx, dst_vfs, dst, touched);
                return false;
            }
            if (!*w) return std::unexpected(w->error().text());
            written += len;
            ZORVIK_TRY(check_source_overrun(src_vfs, src, limit, written));
            job_bytes += len;
            send_progress(ctx, label, job_bytes.load());
        }
        ZORVIK_TRY(ensure_empty_file(dst_vfs, dst, written));
        ZORVIK_TRY(verify_copied_size(dst_vfs, dst, written));
        send_progress(ctx, label, job_bytes.load());
        const auto elapsed = Clock::now() - start;
        log::debug(kTarget, "vfs_copy file done",
                   {{"op", "vfs_copy"},
                    {"file", label},
                    {"bytes", std::to_string(written)},
                    {"elapsed_ms", ms_text(elapsed)},
                    {"read_ms", ms_text(read_time)},
                    {"write_ms", ms_text(write_time)},
                    {"mb_per_s", mb_per_s(written, elapsed)},
                    {"src_scheme", ss},
                    {"dst_scheme", ds}});
        return true;
    }

    if (sc.can_read_stream && dc.can_write_chunk) {
        auto id = guarded_call(ctx.flags, [v = src_vfs, src] { return v->open_read_stream(src); });
        if (!id) {
            on_stop(ctx, dst_vfs, dst, touched);
            return false;
        }
        if (!*id) return std::unexpected(source_failure(id->error()));
        const std::uint64_t sid = **id;
        // A write that fails, a stop or an overrun leave the stream open
        // (its decoder running in the plugin) unless it is closed here.
        StreamCloser stream(src_vfs, sid);
        std::uint64_t written = 0;
        std::optional<std::uint64_t> limit;
        for (;;) {
            auto chunk = guarded_call(ctx.flags, [v = src_vfs, sid] { return v->read_stream_next(sid); });
            if (!chunk) {
                on_stop(ctx, dst_vfs, dst, touched);
                return false;
            }
            if (!*chunk) return std::unexpected(source_failure(chunk->error()));
            if ((*chunk)->empty()) {
                stream.ended();
                break;
            }
            const std::uint64_t len = (*chunk)->size();
            touched = true;
            auto w = guarded_call(ctx.flags, [v = dst_vfs, dst, written, data = std::move(**chunk)]() mutable {
                return v->write_chunk(dst, written, std::move(data));
            });
            if (!w) {
                on_stop(ctx, dst_vfs, dst, touched);
                return false;
            }
            if (!*w) return std::unexpected(w->error().text());
            written += len;
            ZORVIK_TRY(check_source_overrun(src_vfs, src, limit, written));
            job_bytes += len;
            send_progress(ctx, label, job_bytes.load());
        }
        ZORVIK_TRY(ensure_empty_file(dst_vfs, dst, written));
        ZORVIK_TRY(verify_copied_size(dst_vfs, dst, written));
        send_progress(ctx, label, job_bytes.load());
        return true;
    }

    // Whole file: the only method that holds the file in memory, so it is
    // capped instead of reading a file of any size.
    if (auto st = src_vfs->stat(src); st && st->size > kWholeFileCap)
        return std::unexpected(VfsError::too_large(st->size, kWholeFileCap).text());
    auto data = guarded_call(ctx.flags, [v = src_vfs, src] { return v->read(src, kWholeFileCap); });
    if (!data) {
        on_stop(ctx, dst_vfs, dst, touched);
        return false;
    }
    if (!*data) return std::unexpected(source_failure(data->error()));
    if ((*data)->size() > kWholeFileCap)
        return std::unexpected(VfsError::too_large((*data)->size(), kWholeFileCap).text());
    const std::uint64_t len = (*data)->size();
    touched = true;
    auto w = guarded_call(ctx.flags, [v = dst_vfs, dst, d = std::move(**data)]() mutable { return v->write(dst, std::move(d)); });
    if (!w) {
        on_stop(ctx, dst_vfs, dst, touched);
        return false;
    }
    if (!*w) return std::unexpected(w->error().text());
    job_bytes += len;
    send_progress(ctx, label, job_bytes.load());
    return true;
}

// Errors of a local name that say nothing about the rest of the copy.
bool is_entry_errno(int e) {
    return e == ENAMETOOLONG || e == ENOTDIR || e == EISDIR || e == EILSEQ || e == EINVAL || e == ELOOP ||
           e == ENOENT || e == ENOTEMPTY;
}

FileFailure local_failure(const std::string& path, int err) {
    std::string text = fmt::format("{}: {}", path, base::os_error_text(err));
    return is_entry_errno(err) ? entry_failure(std::move(text)) : job_failure(std::move(text));
}

FileFailure data_failure(FileFailure failure, const std::string& temp, const std::string& dst) {
    // The user knows the target by its own name, not by its temporary's.
    std::string& text = failure.text;
    for (std::size_t at; !temp.empty() && (at = text.find(temp)) != std::string::npos;)
        text.replace(at, temp.size(), dst);
    const bool gone = text.starts_with("not found: ") || text.starts_with("not a directory: ");
    failure.entry_only = failure.entry_only || gone;
    return failure;
}

// What a file or folder copied to the local disk takes from its source
// entry, as `unzip`, `7zz x` and `tar -x` restore it: the permission bits
// less the creation mask (never setuid, setgid or sticky), and the
// modification time. An entry that gives neither keeps what its creation
// gave it.
struct EntryMeta {
    std::uint32_t mode = 0;  // the full mode word; 0: none given
    std::optional<vfs::FileTime> mtime;
};

EntryMeta meta_of(const vfs::VfsEntry& e) { return {e.mode, e.mtime}; }

// A symbolic link (`link`) takes the time only: its mode means nothing.
// Error: errno.
// The permission bits a file takes from its entry, or none when it gives none.
std::optional<mode_t> entry_permissions(const EntryMeta& meta) {
    if ((meta.mode & 0777) == 0) return std::nullopt;
    static const mode_t mask = base::process_umask().value_or(022);
    return static_cast<mode_t>(meta.mode & 0777) & ~mask;
}

std::expected<void, int> apply_entry_meta(const std::string& path, const EntryMeta& meta, bool link = false) {
    if (const auto bits = entry_permissions(meta); !link && bits) {
        if (::chmod(path.c_str(), *bits) != 0) return std::unexpected(errno);
    }
    if (meta.mtime) {
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {static_cast<time_t>(meta.mtime->secs), static_cast<long>(meta.mtime->nanos)}};
        if (::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0) != 0)
            return std::unexpected(errno);
    }
    return {};
}

// What is at a local target before a copy writes it: nothing, or (with
// overwrite) a file or link that is replaced whole. A folder or anything
// else of the name is that entry's failure.
FileResult check_local_target(const std::string& dst, bool overwrite) {
    struct stat lst;
    if (::lstat(dst.c_str(), &lst) == 0) {
        if (!overwrite) return std::unexpected(job_failure("target already exists: " + dst));
        if (S_ISDIR(lst.st_mode))
            return std::unexpected(entry_failure(fmt::format("{}: a folder of the same name is in the way", dst)));
        if (!S_ISREG(lst.st_mode) && !S_ISLNK(lst.st_mode))
            return std::unexpected(entry_failure(fmt::format("{}: the target is not a regular file", dst)));
    } else if (errno != ENOENT) {
        return std::unexpected(local_failure(dst, errno));
    }
    return {};
}

// Gives a finished temporary (a file, or a `link`) its entry's mode and time
// and then the target's name; the temporary goes when either fails.
FileResult settle_and_publish(const std::string& tmp, const std::string& dst, bool overwrite, const EntryMeta& meta,
                              bool link) {
    auto discard = [&] { ::unlink(tmp.c_str()); };
    if (auto kept = apply_entry_meta(tmp, meta, link); !kept) {
        discard();
        return std::unexpected(local_failure(dst, kept.error()));
    }
    if (auto published = base::publish_temp(tmp, dst, overwrite); !published) {
        discard();
        if (published.error() == EEXIST && !overwrite)
            return std::unexpected(job_failure("target already exists: " + dst));
        return std::unexpected(local_failure(dst, published.error()));
    }
    return {};
}

FileResult copy_vfs_file_impl(const VfsJobContext& ctx, std::atomic<std::uint64_t>& job_bytes, const VfsPtr& src_vfs,
                              const std::string& src, const VfsPtr& dst_vfs, const std::string& dst, bool overwrite,
                              std::optional<std::uint64_t> listed_size = std::nullopt,
                              const EntryMeta& meta = {}) {
    const std::string label = item_label(src);
    const bool local_target = dst_vfs->scheme() == "file";
    if (!overwrite && !local_target) {
        auto exists = destination_exists(dst_vfs, dst);
        if (!exists) return std::unexpected(job_failure(exists.error()));
        if (*exists) return std::unexpected(job_failure("target already exists: " + dst));
    }
    // The parent is there already in a walk (which made it) and mostly so
    // otherwise, so its mkdir mostly answers "exists"; where it truly
    // fails, the write below fails and says why.
    std::string parent = base::path_parent(dst);
    if (!parent.empty()) (void)dst_vfs->mkdir(parent);

    if (!local_target) {
        auto r = copy_file_data(ctx, job_bytes, src_vfs, src, dst_vfs, dst, label);
        if (!r) return std::unexpected(data_failure(r.error(), {}, dst));
        return {};
    }

    // A local target is written under a hidden temporary name beside it and
    // gets its own name only once every byte arrived and every check passed:
    // a copy that fails (a download whose integrity check failed included)
    // or stops leaves nothing under the target's name, and a file it
    // replaces stays whole until then. A link at the target is replaced as a
    // link, never written through.
    ZORVIK_TRY(check_local_target(dst, overwrite));
    auto temp = base::create_temp_beside(dst, 0666);
    if (!temp) return std::unexpected(local_failure(dst, temp.error()));
    ::close(temp->fd);
    const std::string tmp = temp->path;
    auto discard = [&] { ::unlink(tmp.c_str()); };

    auto r = copy_file_data(ctx, job_bytes, src_vfs, src, dst_vfs, tmp, label);
    if (!r) {
        discard();
        return std::unexpected(data_failure(r.error(), tmp, dst));
    }
    if (!*r) {
        discard();
        return {};
    }
    // A source that delivered other than its listed size is not taken as
    // copied, short or long.
    struct stat st;
    if (listed_size && ::stat(tmp.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) != *listed_size) {
        discard();
        return std::unexpected(job_failure(
            fmt::format("{}: the source delivered {} bytes, its listed size is {}", src, st.st_size, *listed_size)));
    }
    ZORVIK_TRY(settle_and_publish(tmp, dst, overwrite, meta, false));
    return {};
}

// The longest link target a copy makes (the system's own path limit).
constexpr std::uint64_t kLinkTextCap = 4095;

// A link entry of an archive or connection copied to the local disk: a
// symbolic link whose target is the text the entry serves. The text is
// taken as it stands, never followed; an existing target follows the rules
// of a file (kept without overwrite, a folder in the way, a file or link
// replaced whole).
FileResult copy_link_entry(const VfsJobContext& ctx, std::atomic<std::uint64_t>& job_bytes, const VfsPtr& src_vfs,
                           const std::string& src, const std::string& dst, bool overwrite, std::uint64_t listed_size,
                           const EntryMeta& meta) {
    const std::string label = item_label(src);
    const FileFailure too_long =
        entry_failure(fmt::format("{}: the link's target is longer than {} bytes, not copied", src, kLinkTextCap));
    if (listed_size > kLinkTextCap) return std::unexpected(too_long);
    auto data = guarded_call(ctx.flags, [v = src_vfs, src] { return v->read(src, kLinkTextCap + 1); });
    if (!data) return {};
    if (!*data) {
        if (data->error().kind() == VfsErrorKind::TooLarge) return std::unexpected(too_long);
        return std::unexpected(data_failure(source_failure(data->error()), {}, dst));
    }
    const std::string& text = **data;
    if (text.empty()) return std::unexpected(entry_failure(fmt::format("{}: the link has no target, not copied", src)));
    if (text.size() > kLinkTextCap) return std::unexpected(too_long);
    if (text.find('\0') != std::string::npos)
        return std::unexpected(entry_failure(fmt::format("{}: the link's target holds a NUL byte, not copied", src)));
    ZORVIK_TRY(check_local_target(dst, overwrite));
    // Made under a temporary name beside the target and then given its
    // name, so that a file it replaces goes only when the link is there.
    std::string tmp;
    for (int attempt = 0;; ++attempt) {
        tmp = base::temp_path_beside(dst);
        if (::symlink(text.c_str(), tmp.c_str()) == 0) break;
        if (errno != EEXIST || attempt == 8) return std::unexpected(local_failure(dst, errno));
    }
    ZORVIK_TRY(settle_and_publish(tmp, dst, overwrite, meta, true));
    job_bytes += text.size();
    send_progress(ctx, label, job_bytes.load());
    return {};
}

struct DevIno {
    dev_t dev;
    ino_t ino;
    friend auto operator<=>(const DevIno&, const DevIno&) = default;
};

std::optional<DevIno> local_identity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return DevIno{st.st_dev, st.st_ino};
}

// Folders of an archive or connection carry no identity a walk could
// recognise again: a folder whose listing is the same as that of
// kLoopRepeats of the folders above it is taken for a link loop (a real tree
// does not repeat a folder's whole contents, times and sizes included, at
// every level). The marks are those of the folders above, outermost first.
using ListingMarks = std::shared_ptr<const std::vector<std::uint64_t>>;
constexpr std::size_t kLoopRepeats = 3;

std::uint64_t listing_mark(const std::vector<vfs::VfsEntry>& entries) {
    std::uint64_t mark = entries.size();
    for (const auto& e : entries) {
        // A sum, so that the order of the listing does not matter.
        mark += std::hash<std::string>{}(fmt::format("{}\n{}{}{}\n{}\n{}\n{}", e.name, e.is_dir, e.is_symlink, e.mode,
                                                     e.size, e.mtime ? e.mtime->secs : -1,
                                                     e.mtime ? e.mtime->nanos : 0u));
    }
    return mark;
}

// The marks of a folder's children, or none when the folder repeats its
// parents' contents.
std::optional<ListingMarks> enter_listing(const ListingMarks& above, const std::vector<vfs::VfsEntry>& entries) {
    const std::uint64_t mark = listing_mark(entries);
    if (static_cast<std::size_t>(std::count(above->begin(), above->end(), mark)) >= kLoopRepeats) return std::nullopt;
    auto next = std::make_shared<std::vector<std::uint64_t>>(*above);
    next->push_back(mark);
    return next;
}

struct WalkRecord {
    std::string source;
    std::string destination;
    bool is_dir = false;
    std::size_t depth = 0;
    std::shared_ptr<const std::vector<DevIno>> ancestors;  // local sources only
    bool is_link = false;     // the entry itself is a symbolic link
    bool under_link = false;  // reached through a link to a folder
    std::uint64_t size = 0;   // as listed
    EntryMeta meta;           // as listed
    ListingMarks marks = std::make_shared<const std::vector<std::uint64_t>>();  // other sources
};

// What the walk of one item did, for a move's source removal.
struct ItemCopy {
    bool is_dir = false;
    bool root_is_link = false;
    bool incomplete = false;       // a folder could not be listed or was a loop
    std::string incomplete_path;
    std::uint64_t files = 0;       // files copied
    std::uint64_t skipped = 0;     // entries reported as not copied
    bool whole_tree_seen = false;  // the source's own count matched what was copied
    std::vector<std::string> copied_files;
    std::vector<std::string> copied_dirs;  // in walk order (parents first)
};

enum class ItemEnd { Done, Stopped };

// A name in a report: control characters (a NUL included) as escapes, so
// that the text stays on one line and shows what the name holds.
std::string shown(const std::string& text) {
    std::string lossy = base::display_lossy(text);
    std::string out;
    for (char c : lossy) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
            out.push_back(c);
    }
    return out;
}

// Creates the missing folders above an item's destination, outermost first
// (failures are left to the copy, which reports the real error).
void make_parents(const VfsPtr& vfs, const std::string& path) {
    std::vector<std::string> missing;
    std::string p = base::path_parent(path);
    while (!p.empty() && missing.size() < kMaxWalkDepth) {
        auto st = vfs->stat(p);
        if (st || !is_not_found(st.error())) break;
        missing.push_back(p);
        std::string parent = base::path_parent(p);
        if (parent == p) break;
        p = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) (void)vfs->mkdir(*it);
}

// A folder of the tree on a local target: made (an existing one is merged
// into), then checked, so that a file of the same name or a name the disk
// refuses is reported once instead of failing every entry below it.
std::optional<std::string> local_folder_problem(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return fmt::format("{}: a file of the same name is in the way; the folder was not copied", shown(path));
    }
    return fmt::format("{}: {}; the folder was not copied", shown(path), base::os_error_text(errno));
}

// A folder of the tree on an archive or connection, from the answer of its
// mkdir: "exists", or any failure after which the folder is there, is fine.
// Otherwise the folder could not be made and the copy fails as a failed
// write does (an empty folder would else go missing without a word). A file
// system without folders of its own (they come with the files in them), or
// that cannot say whether one is there, is not second-guessed.
std::optional<std::string> vfs_folder_failure(const VfsPtr& vfs, const std::string& path,
                                              const VfsResult<void>& made) {
    if (made || made.error().kind() == VfsErrorKind::AlreadyExists) return std::nullopt;
    if (made.error().kind() == VfsErrorKind::SchemeNotImplemented || !vfs->capabilities().can_mkdir)
        return std::nullopt;
    auto st = vfs->stat(path);
    if (st && st->is_dir) return std::nullopt;
    if (!st && st.error().kind() == VfsErrorKind::SchemeNotImplemented) return std::nullopt;
    return fmt::format("{}: the folder could not be made: {}", shown(path), made.error().text());
}

// Files of a tree copied out of an archive or connection whose plugin takes
// many in one request: each is written to its temporary beside the target
// as the per-file copy does, the plugin copies a batch of them in the order
// it reads best, and each is checked, given its entry's mode and time and
// its name as the plugin reports it done. A plugin that can makes each
// temporary itself, with its mode and time, refuses a file whose size is
// not the listed one, and gives the whole file its name: the copy then only
// counts it. Large files go one by one, which shows their progress as they
// come.
inline constexpr std::size_t kBatchFiles = 512;
inline constexpr std::uint64_t kBatchBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kBatchFileMax = 16ull * 1024 * 1024;

class BatchDownload {
public:
    struct File {
        std::string source, destination, temp;
        std::uint64_t size = 0;
        EntryMeta meta;
        bool under_link = false;
    };
    // What the walk does with a file's outcome: a failure of the whole job
    // (its text), or nothing.
    using Settled = std::function<std::optional<std::string>(const File&, FileResult)>;

    BatchDownload(const VfsJobContext& ctx, std::atomic<std::uint64_t>& job_bytes, VfsPtr source, VfsPtr target,
                  bool overwrite)
        : ctx_(ctx),
          job_bytes_(job_bytes),
          source_(std::move(source)),
          target_(std::move(target)),
          overwrite_(overwrite),
          plugin_creates_(source_->capabilities().can_create_batch_files) {}
    BatchDownload(const BatchDownload&) = delete;
    BatchDownload& operator=(const BatchDownload&) = delete;
    ~BatchDownload() { discard_pending(); }

    static bool takes(const VfsPtr& source, const VfsPtr& target, const WalkRecord& rec) {
        return rec.depth > 0 && source->scheme() != "file" && target->scheme() == "file" &&
               rec.size <= kBatchFileMax && source->capabilities().can_download_batch;
    }

    // Queues a file; a full batch is copied at once.
    std::expected<ItemEnd, std::string> add(const WalkRecord& rec, const Settled& settled) {
        if (auto ok = check_local_target(rec.destination, overwrite_); !ok) {
            File file{rec.source, rec.destination, {}, rec.size, rec.meta, rec.under_link};
            if (auto failed = settled(file, std::unexpected(ok.error()))) return std::unexpected(std::move(*failed));
            return ItemEnd::Done;
        }
        std::string temp;
        if (plugin_creates_) {
            temp = base::temp_path_beside(rec.destination);
        } else {
            auto made = base::create_temp_beside(rec.destination, 0666);
            if (!made) {
                File file{rec.source, rec.destination, {}, rec.size, rec.meta, rec.under_link};
                if (auto failed = settled(file, std::unexpected(local_failure(rec.destination, made.error()))))
                    return std::unexpected(std::move(*failed));
                return ItemEnd::Done;
            }
            ::close(made->fd);
            temp = std::move(made->path);
        }
        pending_.push_back(File{rec.source, rec.destination, std::move(temp), rec.size, rec.meta, rec.under_link});
        pending_bytes_ += rec.size;
        if (pending_.size() >= kBatchFiles || pending_bytes_ >= kBatchBytes) return flush(settled);
        return ItemEnd::Done;
    }

    // Copies what is queued and settles every file of it.
    std::expected<ItemEnd, std::string> flush(const Settled& settled) {
        if (pending_.empty()) return ItemEnd::Done;
        struct Shared {
            std::mutex mutex;
            std::condition_variable wake;
            std::deque<std::pair<std::size_t, VfsResult<void>>> done;
            std::optional<VfsResult<void>> end;
        };
        auto shared = std::make_shared<Shared>();
        std::vector<vfs::LocalDownload> items;
        items.reserve(pending_.size());
        for (const File& f : pending_) {
            items.push_back({f.source, f.temp});
            if (!plugin_creates_) continue;
            vfs::LocalDownload& made = items.back();
            made.create = true;
            made.mode = entry_permissions(f.meta).value_or(0666);
            made.size = f.size;
            made.mtime = f.meta.mtime;
            made.publish_as = f.destination;
            made.replace = overwrite_;
        }
        if (ctx_.flags.stopped()) {
            discard_pending();
            return ItemEnd::Stopped;
        }
        base::ThreadPool::shared().spawn([shared, v = source_, items = std::move(items), stop = ctx_.flags.stop] {
            // The job's stop reaches the plugin, which stops within one piece.
            vfs::StopScope scope(stop);
            auto r = v->download_batch(items, [&shared](std::size_t i, const VfsResult<void>& outcome) {
                std::lock_guard lock(shared->mutex);
                shared->done.emplace_back(i, outcome);
                shared->wake.notify_all();
            });
            std::lock_guard lock(shared->mutex);
            shared->end.emplace(std::move(r));
            shared->wake.notify_all();
        });
        std::vector<bool> settled_yet(pending_.size(), false);
        std::unique_lock lock(shared->mutex);
        for (;;) {
            if (ctx_.flags.stopped()) {
                lock.unlock();
                taken(settled_yet);
                return ItemEnd::Stopped;
            }
            while (!shared->done.empty()) {
                auto [i, outcome] = std::move(shared->done.front());
                shared->done.pop_front();
                lock.unlock();
                settled_yet[i] = true;
                if (auto failed = settle(pending_[i], std::move(outcome), settled)) {
                    taken(settled_yet);
                    return std::unexpected(std::move(*failed));
                }
                lock.lock();
            }
            if (shared->end) break;
            shared->wake.wait_for(lock, std::chrono::milliseconds(50));
        }
        const bool answered = shared->end->has_value();
        lock.unlock();
        // Files the plugin did not get to (the batch failed as a whole) go
        // one by one, as without the batch: that copy says what is wrong.
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (settled_yet[i]) continue;
            settled_yet[i] = true;
            const File& f = pending_[i];
            ::unlink(f.temp.c_str());
            if (answered) log::warn(kTarget, "batch left a file unanswered", {{"path", base::display_lossy(f.source)}});
            if (ctx_.flags.stopped()) {
                taken(settled_yet);
                return ItemEnd::Stopped;
            }
            auto r = copy_vfs_file_impl(ctx_, job_bytes_, source_, f.source, target_, f.destination, overwrite_,
                                        f.size > 0 ? std::optional(f.size) : std::nullopt, f.meta);
            if (auto failed = settled(f, std::move(r))) {
                taken(settled_yet);
                return std::unexpected(std::move(*failed));
            }
        }
        pending_.clear();
        pending_bytes_ = 0;
        return ItemEnd::Done;
    }

private:
    // A file the plugin reports done: its size as listed, then its mode,
    // time and name.
    std::optional<std::string> settle(const File& f, VfsResult<void> outcome, const Settled& settled) {
        auto discard = [&] { ::unlink(f.temp.c_str()); };
        if (!outcome) {
            discard();
            // The plugin names the files it makes: a file that came into the
            // way meanwhile is the target's, as in the copy's own rename.
            if (plugin_creates_ && !overwrite_ && outcome.error().kind() == VfsErrorKind::AlreadyExists)
                return settled(f, std::unexpected(job_failure("target already exists: " + f.destination)));
            return settled(f, std::unexpected(data_failure(source_failure(outcome.error()), f.temp, f.destination)));
        }
        if (plugin_creates_) return counted(f, settled);
        struct stat st;
        if (::stat(f.temp.c_str(), &st) != 0) {
            const int err = errno;
            discard();
            return settled(f, std::unexpected(local_failure(f.destination, err)));
        }
        if (static_cast<std::uint64_t>(st.st_size) != f.size) {
            discard();
            return settled(f, std::unexpected(job_failure(fmt::format(
                                  "{}: the source delivered {} bytes, its listed size is {}", f.source, st.st_size, f.size))));
        }
        return publish(f, f.meta, settled);
    }

    // A checked temporary: given `meta` (what it does not have yet) and its name.
    std::optional<std::string> publish(const File& f, const EntryMeta& meta, const Settled& settled) {
        if (auto published = settle_and_publish(f.temp, f.destination, overwrite_, meta, false); !published)
            return settled(f, std::move(published));
        return counted(f, settled);
    }

    // A file under its name: counted in the job's bytes and shown.
    std::optional<std::string> counted(const File& f, const Settled& settled) {
        job_bytes_ += f.size;
        send_progress(ctx_, item_label(f.source), job_bytes_.load());
        return settled(f, {});
    }

    // The batch ends early: what was not settled leaves no temporary.
    void taken(const std::vector<bool>& settled_yet) {
        for (std::size_t i = 0; i < pending_.size(); ++i)
            if (!settled_yet[i]) ::unlink(pending_[i].temp.c_str());
        pending_.clear();
        pending_bytes_ = 0;
    }

    void discard_pending() { taken(std::vector<bool>(pending_.size(), false)); }

    const VfsJobContext& ctx_;
    std::atomic<std::uint64_t>& job_bytes_;
    VfsPtr source_;
    VfsPtr target_;
    bool overwrite_;
    // The plugin makes each file of a batch, with its mode and time.
    bool plugin_creates_;
    std::vector<File> pending_;
    std::uint64_t pending_bytes_ = 0;
};

std::expected<ItemEnd, std::string> copy_vfs_item(const VfsTransferItem& item, std::atomic<std::uint64_t>& job_bytes,
                                                  const VfsJobContext& ctx, ItemCopy& out, EntryErrors& errors) {
    const VfsPtr& sv = item.source_vfs;
    const VfsPtr& dv = item.destination_vfs;
    const bool local_source = sv->scheme() == "file";
    const bool local_target = dv->scheme() == "file";
    bool is_dir = false;
    std::uint64_t root_size = 0;
    EntryMeta root_meta;
    auto st = guarded_call(ctx.flags, [v = sv, p = item.source] { return v->stat(p); });
    if (!st) return ItemEnd::Stopped;
    if (*st) {
        is_dir = (*st)->is_dir;
        root_size = (*st)->size;
        root_meta = meta_of(**st);
    } else if (st->error().kind() == VfsErrorKind::SchemeNotImplemented) {
        auto listing = guarded_call(ctx.flags, [v = sv, p = item.source] { return v->list(p); });
        if (!listing) return ItemEnd::Stopped;
        is_dir = listing->has_value();
    }
    out.is_dir = is_dir;
    bool root_link = *st && (*st)->is_symlink;
    if (local_source) {
        struct stat lst;
        root_link = ::lstat(item.source.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    }
    out.root_is_link = root_link;
    auto skip = [&](std::string text) {
        errors.add(std::move(text));
        out.skipped += 1;
    };

    make_parents(dv, item.destination);
    // What a killed copy left in a local folder goes when a copy next writes there.
    if (local_target) base::remove_stale_temps_beside(base::path_parent(item.destination));
    std::deque<WalkRecord> queue;
    queue.push_back({item.source, item.destination, is_dir, 0, std::make_shared<const std::vector<DevIno>>(), root_link,
                     false, root_size, root_meta});
    // Folders made on the local disk get their entry's mode and time once
    // everything in them is there, deepest first.
    std::vector<std::pair<std::string, EntryMeta>> made_folders;
    auto settle_folders = [&] {
        for (auto it = made_folders.rbegin(); it != made_folders.rend(); ++it)
            if (auto r = apply_entry_meta(it->first, it->second); !r)
                errors.add(fmt::format("{}: {}", shown(it->first), base::os_error_text(r.error())));
    };
    // The end of one file's copy: counted, or named in the report and the
    // walk goes on, or (the text returned) the job fails.
    auto file_done = [&](const std::string& source, const std::string& destination, bool under_link,
                         FileResult r) -> std::optional<std::string> {
        if (!r) {
            std::string text = name_failure(source, std::move(r.error().text), destination);
            if (!r.error().entry_only) return text;
            skip(shown(text));
            return std::nullopt;
        }
        if (!ctx.flags.stopped()) {
            out.files += 1;
            if (!under_link) out.copied_files.push_back(source);
        }
        return std::nullopt;
    };
    const BatchDownload::Settled settled = [&](const BatchDownload::File& f, FileResult r) {
        return file_done(f.source, f.destination, f.under_link, std::move(r));
    };
    std::optional<BatchDownload> batch;
    while (!queue.empty()) {
        WalkRecord rec = std::move(queue.front());
        queue.pop_front();
        if (ctx.flags.stopped()) return ItemEnd::Stopped;
        if (!rec.is_dir) {
            // A link entry of an archive or connection serves its target as
            // its data: on the local disk it becomes a link again; elsewhere
            // it is named in the report, never turned into a file holding
            // a path.
            const bool link_entry = rec.is_link && !local_source;
            if (link_entry && !local_target) {
                skip(fmt::format("{}: a symbolic link, not copied", shown(rec.source)));
                continue;
            }
            if (!link_entry && BatchDownload::takes(sv, dv, rec)) {
                if (!batch) batch.emplace(ctx, job_bytes, sv, dv, item.overwrite);
                auto queued = batch->add(rec, settled);
                if (!queued) return std::unexpected(std::move(queued.error()));
                if (*queued == ItemEnd::Stopped) return ItemEnd::Stopped;
                continue;
            }
            std::optional<std::uint64_t> listed;
            if (!local_source && rec.size > 0) listed = rec.size;
            auto r = link_entry ? copy_link_entry(ctx, job_bytes, sv, rec.source, rec.destination, item.overwrite,
                                                  rec.size, rec.meta)
                                : copy_vfs_file_impl(ctx, job_bytes, sv, rec.source, dv, rec.destination,
                                                     item.overwrite, listed, rec.meta);
            if (auto failed = file_done(rec.source, rec.destination, rec.under_link, std::move(r)))
                return std::unexpected(std::move(*failed));
            continue;
        }
        // Folders are followed as the file system reports them, links to
        // folders included: a folder that is one of its own ancestors, or a
        // nesting deeper than any real tree, is a link loop and not entered.
        auto ancestors = rec.ancestors;
        if (local_source) {
            auto id = local_identity(rec.source);
            if (id) {
                if (std::find(ancestors->begin(), ancestors->end(), *id) != ancestors->end()) {
                    log::warn(kTarget, "symbolic link loop skipped", {{"path", base::display_lossy(rec.source)}});
                    out.incomplete = true;
                    out.incomplete_path = rec.source;
                    continue;
                }
                auto next = std::make_shared<std::vector<DevIno>>(*ancestors);
                next->push_back(*id);
                ancestors = std::move(next);
            }
        }
        auto loop_found = [&](const char* why) {
            log::warn(kTarget, why, {{"path", base::display_lossy(rec.source)}});
            out.incomplete = true;
            out.incomplete_path = rec.source;
            skip(fmt::format("{}: {}; not copied further", shown(rec.source), why));
        };
        if (rec.depth >= kMaxWalkDepth) {
            loop_found("folders nested too deep, taken for a link loop");
            continue;
        }
        const VfsResult<void> made = dv->mkdir(rec.destination);
        if (local_target) {
            if (auto problem = local_folder_problem(rec.destination)) {
                skip(std::move(*problem));
                continue;
            }
            if (!made && made.error().kind() == VfsErrorKind::AlreadyExists)
                base::remove_stale_temps_beside(rec.destination);
            else if (!rec.is_link)
                made_folders.emplace_back(rec.destination, rec.meta);
        } else if (auto failed = vfs_folder_failure(dv, rec.destination, made)) {
            return std::unexpected(std::move(*failed));
        }
        auto listing = guarded_call(ctx.flags, [v = sv, p = rec.source] { return v->list_checked(p); });
        if (!listing) return ItemEnd::Stopped;
        if (!*listing) {
            out.incomplete = true;
            out.incomplete_path = rec.source;
            continue;
        }
        ListingMarks marks = rec.marks;
        if (!local_source) {
            auto entered = enter_listing(rec.marks, (*listing)->entries);
            if (!entered) {
                loop_found("the folder repeats the folders above it, a link loop");
                continue;
            }
            marks = std::move(*entered);
        }
        // What the listing could not hand on is named, not lost in silence.
        for (const auto& name : (*listing)->dropped)
            skip(fmt::format("{}: the name cannot be used here, not copied", shown(base::path_join(rec.source, name))));
        if ((*listing)->cut)
            skip(fmt::format("{}: only the first {} entries of this folder could be listed, the rest were not copied",
                             shown(rec.source), (*listing)->entries.size()));
        // A link to a folder is copied as the folder but removed as the link.
        if (!rec.under_link) (rec.is_link ? out.copied_files : out.copied_dirs).push_back(rec.source);
        const bool children_under_link = rec.under_link || rec.is_link;
        for (auto& e : (*listing)->entries) {
            queue.push_back({base::path_join(rec.source, e.name), base::path_join(rec.destination, e.name), e.is_dir,
                             rec.depth + 1, ancestors, e.is_symlink, children_under_link, e.size, meta_of(e), marks});
        }
    }
    if (batch) {
        auto flushed = batch->flush(settled);
        if (!flushed) return std::unexpected(std::move(flushed.error()));
        if (*flushed == ItemEnd::Stopped) return ItemEnd::Stopped;
    }
    settle_folders();
    return ItemEnd::Done;
}

// Counting for the totals: stat_tree where offered, else a walk by listing
// (with the same loop protection as the copy walk). Every call races with
// the stop flag, so that a stop while counting is seen within 50 ms.
std::expected<Totals, JobOutcome> count_items(const std::vector<VfsTransferItem>& items, const VfsJobContext& ctx) {
    std::uint64_t bytes = 0, files = 0;
    ProgressThrottle throttle;
    for (const auto& item : items) {
        const VfsPtr& sv = item.source_vfs;
        auto tree = guarded_call(ctx.flags, [v = sv, p = item.source] { return v->stat_tree(p); });
        if (!tree) return std::unexpected(JobOutcome::cancelled());
        if (*tree) {
            bytes += (*tree)->byte_count;
            files += (*tree)->file_count;
        } else {
            const bool local = sv->scheme() == "file";
            std::set<DevIno> seen;
            struct Counted {
                std::string path;
                std::size_t depth;
                ListingMarks marks;
            };
            std::deque<Counted> queue{{item.source, 0, std::make_shared<const std::vector<std::uint64_t>>()}};
            while (!queue.empty()) {
                auto [path, depth, above] = std::move(queue.front());
                queue.pop_front();
                if (local) {
                    if (auto id = local_identity(path); id && !seen.insert(*id).second) continue;
                }
                auto listing = guarded_call(ctx.flags, [v = sv, p = path] { return v->list(p); });
                if (!listing) return std::unexpected(JobOutcome::cancelled());
                if (*listing) {
                    // A loop is counted no further; the copy reports it.
                    ListingMarks marks = above;
                    if (!local) {
                        auto entered = enter_listing(above, **listing);
                        if (!entered) continue;
                        marks = std::move(*entered);
                    }
                    for (const auto& e : **listing) {
                        if (e.is_dir) {
                            if (depth + 1 <= kMaxWalkDepth)
                                queue.push_back({base::path_join(path, e.name), depth + 1, marks});
                        } else {
                            bytes += e.size;
                            files += 1;
                        }
                    }
                } else {
                    auto name = base::path_file_name(path);
                    std::string parent = base::path_parent(path);
                    if (name && !parent.empty() && parent != path) {
                        auto pl = guarded_call(ctx.flags, [v = sv, p = parent] { return v->list(p); });
                        if (!pl) return std::unexpected(JobOutcome::cancelled());
                        if (*pl) {
                            for (const auto& e : **pl) {
                                if (e.name == *name) {
                                    bytes += e.size;
                                    files += 1;
                                    break;
                                }
                            }
                        }
                    }
                }
                if (throttle.due()) send_event(ctx.events, Preparing{files, bytes});
            }
        }
        if (ctx.flags.stopped()) return std::unexpected(JobOutcome::cancelled());
    }
    return Totals{bytes, files};
}

// Before a move removes anything: every item must have been copied whole.
std::expected<void, std::string> check_move_complete(const VfsTransferItem& item, ItemCopy& copy) {
    if (copy.incomplete)
        return std::unexpected(fmt::format("move incomplete: {} could not be copied completely; the sources were kept",
                                           base::display_lossy(copy.incomplete_path)));
    if (copy.is_dir && !copy.root_is_link) {
        auto t = item.source_vfs->stat_tree(item.source);
        if (t && t->file_count > copy.files)
            return std::unexpected(fmt::format(
                "move incomplete: {} of {} files of {} were copied; the sources were kept", copy.files,
                t->file_count, base::display_lossy(item.source)));
        copy.whole_tree_seen = t.has_value();
    }
    return {};
}

// Removes what the copy of one item took. From an archive or connection
// whose own count of the tree matched what was copied: the item with one
// recursive remove (one rewrite of an archive, whatever the tree holds).
// Otherwise, and always on the local disk, where anything may appear
// meanwhile: its files one by one, then its folders deepest first and each
// only when empty, so that an entry the walk never saw stays where it is and
// the move says so.
std::expected<void, std::string> remove_copied(const VfsTransferItem& item, const ItemCopy& copy) {
    const VfsPtr& sv = item.source_vfs;
    const bool local = sv->scheme() == "file";
    if (!copy.is_dir || copy.root_is_link || (!local && copy.whole_tree_seen)) {
        const bool recursive = !copy.root_is_link;
        if (auto r = sv->remove(item.source, recursive); !r)
            return std::unexpected(name_failure(item.source, r.error().text()));
        if (local) trash::remove_trash_info(item.source);
        return {};
    }
    for (const auto& f : copy.copied_files) {
        if (auto r = sv->remove(f, false); !r) return std::unexpected(name_failure(f, r.error().text()));
    }
    for (auto it = copy.copied_dirs.rbegin(); it != copy.copied_dirs.rend(); ++it) {
        if (auto r = sv->remove(*it, false); !r) {
            // A folder an archive only implies (it has no entry of its own)
            // went with its last file.
            if (!local && r.error().kind() == VfsErrorKind::NotFound) continue;
            if (r.error().os_error() == ENOTEMPTY || r.error().os_error() == EEXIST)
                return std::unexpected(fmt::format(
                    "move incomplete: {} kept: it holds entries that appeared during the move", shown(*it)));
            return std::unexpected(name_failure(*it, r.error().text()));
        }
    }
    trash::remove_trash_info(item.source);
    return {};
}

JobOutcome run_add_local_batch(const std::vector<VfsTransferItem>& items, const VfsJobContext& ctx) {
    const VfsPtr& dv = items.front().destination_vfs;
    for (const auto& item : items) {
        if (item.overwrite) continue;
        auto exists = destination_exists(dv, item.destination);
        if (!exists) return JobOutcome::failed(exists.error());
        if (*exists) return JobOutcome::failed("target already exists: " + item.destination);
    }
    std::uint64_t files = 0;
    for (const auto& item : items) {
        if (auto t = item.source_vfs->stat_tree(item.source)) files += t->file_count;
    }
    if (auto t = dv->stat_tree("/")) files += t->file_count;
    send_event(ctx.events, Totals{0, files});
    std::vector<vfs::PackSource> sources;
    for (const auto& item : items) {
        std::string name = item.destination;
        std::size_t cut = name.find_first_not_of('/');
        name = cut == std::string::npos ? std::string{} : name.substr(cut);
        sources.emplace_back(item.source, std::move(name));
    }
    // A move notes what each source holds before the plugin takes it, so
    // that only that is removed afterwards: a file that appears meanwhile,
    // or a link the plugin does not pack, stays.
    const bool is_move = items.front().is_move;
    std::vector<CopyLedger> ledgers;
    std::vector<std::uint64_t> counts;
    if (is_move) {
        for (const auto& item : items) {
            std::uint64_t n = 0;
            ledgers.push_back(ledger_of_tree(item.source, n));
            counts.push_back(n);
        }
    }
    auto progress = forward_pack_progress(std::make_shared<std::mutex>(), ctx.events);
    auto r = guarded_call(ctx.flags, [v = dv, sources, progress] { return v->add_local(sources, progress); });
    if (!r) return JobOutcome::cancelled();
    if (!*r) return JobOutcome::failed(r->error().text());
    if (!is_move) return JobOutcome::done();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto t = dv->stat_tree(items[i].destination); t && t->file_count < counts[i])
            return JobOutcome::failed(
                fmt::format("move incomplete: {} of {} files of {} reached the archive; the sources were kept",
                            t->file_count, counts[i], base::display_lossy(items[i].source)));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (ctx.flags.stopped()) return JobOutcome::cancelled();
        std::string kept;
        auto removed =
            delete_sources({CopyItem{items[i].source, items[i].destination, false}}, ctx.flags, &ledgers[i], &kept);
        if (!removed) return JobOutcome::failed(removed.error());
        if (!kept.empty())
            return JobOutcome::failed(
                fmt::format("move incomplete: {} kept: it holds entries the archive did not take", shown(kept)));
    }
    return JobOutcome::done();
}

}  // namespace

JobOutcome run_vfs_transfer(const std::vector<VfsTransferItem>& items, const VfsJobContext& ctx) {
    for (const auto& item : items) {
        if (auto ok = check_vfs_target(item); !ok) return JobOutcome::failed(ok.error());
    }
    if (!items.empty()) {
        const auto& first = items.front();
        bool batch = first.source_vfs->scheme() == "file" && first.destination_vfs->capabilities().can_add_local;
        for (const auto& item : items) {
            if (item.source_vfs->scheme() != "file" || item.destination_vfs != first.destination_vfs) batch = false;
        }
        if (batch) return run_add_local_batch(items, ctx);
    }
    auto totals = count_items(items, ctx);
    if (!totals) return totals.error();
    // What an archive or connection announces must fit on the local disk
    // before anything is written (a tiny archive can claim petabytes).
    if (!items.empty() && items.front().destination_vfs->scheme() == "file" &&
        items.front().source_vfs->scheme() != "file") {
        if (auto refused = check_free_space(items.front().destination, totals->total_bytes))
            return JobOutcome::failed(*refused);
    }
    send_event(ctx.events, *totals);

    std::atomic<std::uint64_t> job_bytes{0};
    const bool is_move = !items.empty() && items.front().is_move;
    std::vector<ItemCopy> copies(items.size());
    EntryErrors errors;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (ctx.flags.stopped()) return JobOutcome::cancelled();
        auto r = copy_vfs_item(items[i], job_bytes, ctx, copies[i], errors);
        if (!r) return JobOutcome::failed(r.error());
        if (*r == ItemEnd::Stopped || ctx.flags.stopped()) return JobOutcome::cancelled();
    }
    // Entries that could not be taken: the rest was copied; a move keeps
    // every source then.
    if (!errors.empty()) return outcome_with_errors(errors, is_move);
    if (!is_move) return JobOutcome::done();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto ok = check_move_complete(items[i], copies[i]); !ok) return JobOutcome::failed(ok.error());
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (ctx.flags.stopped()) return JobOutcome::cancelled();
        if (auto r = remove_copied(items[i], copies[i]); !r) return JobOutcome::failed(r.error());
    }
    return JobOutcome::done();
}

}  // namespace zorvik::ops
