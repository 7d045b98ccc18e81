/*
 * Answers file requests on a tar archive from an index built once in the constructor, and refuses
 * changes to the tree. A path is normalised and looked up, then the data comes by the cheapest way
 * that entry allows: a link target from memory, plain bytes at a known offset, the kept decoded
 * stream in spill_, or the decoder. For the last, read() runs a pass of its own, while streams and
 * copies share cursor_, which sends chunks over channels and is best asked in archive order. An
 * index that failed to build is reported by each operation that needs it, not by the constructor.
 */
#include "tar_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "tar_pack.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/download_batch.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::tarvane {

namespace {

// Limits what is reserved on the strength of a size stated in a header. A larger entry still reads
// in full: the string grows as bytes really arrive, so a damaged size cannot claim the memory up
// front.
constexpr std::size_t kRangeReserveCap = 16u << 20;
// The most a copy of data in place moves between two looks at a cancel.
constexpr std::uint64_t kCopySlice = 16u << 20;
// How long a wait for the cursor goes between two looks at a cancel.
constexpr std::chrono::milliseconds kCancelLook{50};
// Entries of a batch the cursor is asked for before they are written.
constexpr std::size_t kBatchAhead = 16;
// Data up to this size is copied through a buffer: for small files a read
// and a write cost the kernel less than copy_file_range.
constexpr std::uint64_t kBufferedCopyMax = 64u << 10;

pp::PluginError other(std::string text) { return pp::PluginError::other(std::move(text)); }

// Shared answer of the five changing operations. It does not look at the index, so they give the
// same error whether or not the archive could be opened.
std::unexpected<pp::PluginError> read_only() {
    return std::unexpected(pp::PluginError{pp::PluginErrorKind::ReadOnly, std::string(kReadOnlyText)});
}

std::string short_text(std::uint64_t got, std::uint64_t want) {
    return fmt::format("unexpected end of archive: entry data ends after {} of {} bytes", got, want);
}

// Reads n bytes at `offset`; an archive that ends first is an error.
std::expected<std::string, std::string> pread_exact(int fd, std::uint64_t offset, std::uint64_t n) {
    std::string out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kRangeReserveCap)));
    // With n of 0 both strings stay empty, the loop is not entered and the result is an empty
    // string without a read.
    std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(n, pp::kStreamChunkSize)), '\0');
    while (out.size() < n) {
        // The last read is cut to what is left, so bytes behind the entry never get into the
        // result: for n = 100 and 70 bytes read, at most 30 are asked for.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - out.size(), buf.size()));
        // pread takes an absolute offset and leaves the descriptor's own position alone, so one
        // descriptor can serve several reads. A short read is normal; the next round goes on at
        // offset + out.size().
        ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + out.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::last_os_error_text());
        }
        if (got == 0) return std::unexpected(short_text(out.size(), n));
        out.append(buf.data(), static_cast<std::size_t>(got));
    }
    return out;
}

// Feeds a read stream from the entry's bytes in a plain archive.
void plain_stream_worker(base::UniqueFd fd, std::uint64_t data_offset, std::uint64_t size, pp::StreamSender tx) {
    // Bytes delivered so far. The lambda holds it by reference, so it carries over from one chunk
    // to the next.
    std::uint64_t pos = 0;
    pp::pump_chunks(
        [&](char* buf, std::size_t len) -> std::expected<std::size_t, std::string> {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, size - pos));
            // Zero is returned only here, once all `size` bytes are delivered, and means a regular
            // end.
            if (want == 0) return 0;
            for (;;) {
                ssize_t got = ::pread(fd.get(), buf, want, static_cast<off_t>(data_offset + pos));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return std::unexpected(base::last_os_error_text());
                // A file that ends early must be an error: passing the zero on would look like the
                // regular end, and the reader would take a truncated entry for a whole one.
                if (got == 0) return std::unexpected(short_text(pos, size));
                pos += static_cast<std::uint64_t>(got);
                return static_cast<std::size_t>(got);
            }
        },
        tx);
}

// Copies len bytes; an archive that ends first is an error.
std::expected<void, std::string> copy_range(int in, std::uint64_t in_offset, int out, std::uint64_t len) {
    // Position in the source. copy_file_range advances it through the pointer; the buffered path
    // below has to do it by hand.
    auto in_off = static_cast<off_t>(in_offset);
    const std::uint64_t total = len;
    // Fixed by the whole length at the start: 64 KiB goes through a buffer of exactly that size,
    // one byte more starts with the kernel copy and no buffer. A length of 0 skips the loop and
    // succeeds.
    bool kernel = len > kBufferedCopyMax;
    std::string buf(kernel ? 0 : static_cast<std::size_t>(len), '\0');
    while (len > 0) {
        if (kernel) {
            // In slices, so that a cancelled copy stops within one.
            if (pp::request_cancelled()) return std::unexpected(std::string("cancelled"));
            // The null output offset makes the kernel write at the descriptor's current position
            // and advance it. write_all below uses the same position, so the target must be
            // positioned beforehand, and a switch of method midway leaves neither gap nor overlap.
            ssize_t n = ::copy_file_range(in, &in_off, out, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(len, kCopySlice)), 0);
            if (n > 0) {
                len -= static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) return std::unexpected(short_text(total - len, total));
            if (errno == EINTR) continue;
            // These errors say that this kernel or this pair of files does not support the call,
            // not that the data is bad, so only the method changes. Other errors end the copy.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) {
                return std::unexpected(base::last_os_error_text());
            }
            kernel = false;
            // The buffer was left empty for the kernel path. Without this resize pread would be
            // asked for 0 bytes, return 0, and be taken for an early end of the archive. What the
            // kernel already moved stays: in_off and len stand behind it.
            buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(len, pp::kStreamChunkSize)));
        }
        if (pp::request_cancelled()) return std::unexpected(std::string("cancelled"));
        ssize_t got = ::pread(in, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(len, buf.size())), in_off);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::last_os_error_text());
        }
        if (got == 0) return std::unexpected(short_text(total - len, total));
        if (auto w = base::write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(got))); !w) {
            return std::unexpected(base::os_error_text(w.error()));
        }
        in_off += got;
        len -= static_cast<std::uint64_t>(got);
    }
    return {};
}

pp::WireEntry wire_entry(std::string_view name, const TarNode& rec) {
    pp::WireEntry e;
    e.name = std::string(name);
    e.mtime = rec.mtime_value();
    // A directory is shown with size 0, whatever its header states.
    e.size = rec.is_dir() ? 0 : rec.size;
    e.mode = rec.mode;
    e.is_dir = rec.is_dir();
    e.is_symlink = rec.is_symlink();
    return e;
}

// A folder need not have a record of its own; it can exist just as the parent of other entries. It
// then gets mode 0755 and no time is set; with a record, the stored time and mode are used.
pp::WireEntry folder_entry(std::string_view name, const TarNode& node) {
    pp::WireEntry e;
    e.name = std::string(name);
    e.is_dir = true;
    e.mode = 0755;
    if (node.is_record()) {
        e.mtime = node.mtime_value();
        e.mode = node.mode;
    }
    return e;
}

}  // namespace

// index_ must be initialised before points_ and spill_, which are moved out of it, and after
// archive_path_ and compression_, which it is built from. The members' order in the class decides
// this, not the order of this list. Afterwards use points_ and spill_, not the index's emptied
// fields.
TarPlugin::TarPlugin(std::string archive_path, std::uint64_t keep_limit)
    : archive_path_(std::move(archive_path)),
      compression_(tar_detect_compression(archive_path_)),
      index_(tar_build_index(archive_path_, compression_, keep_limit)),
      points_(std::make_shared<const std::vector<codec::RestartPoint>>(std::move(index_.restart_points))),
      spill_(std::move(index_.kept_stream)) {
    // Opening an archive is also when leftovers of killed packs beside it are removed. The default
    // minimum age of 15 minutes applies, so the file of a pack still writing to this destination
    // is left alone.
    remove_stale_pack_temporaries(archive_path_);
}

TarPlugin::~TarPlugin() = default;

// To be called before the index is used: the constructor only stores the error, and a lookup in an
// index that failed to build would report a missing path instead of the real cause.
pp::PluginResult<void> TarPlugin::check_open_error() const {
    if (index_.open_error) return std::unexpected(other(*index_.open_error));
    return {};
}

// Finds a non-directory record for reading its data. The key must already be normalised. The
// pointer goes into index_, so it is borrowed and must not outlive the plugin.
pp::PluginResult<const TarNode*> TarPlugin::lookup(const std::string& key) const {
    const TarNode* rec = index_.record(key);
    if (!rec) {
        return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotFound, fmt::format("no such file: {}", key)});
    }
    if (rec->is_dir()) {
        return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotADirectory, fmt::format("is a directory: {}", key)});
    }
    return rec;
}

pp::PluginResult<std::vector<pp::WireEntry>> TarPlugin::list(const std::string& path) {
    ZORVIK_TRY(check_open_error());
    std::string k = pp::normalize_vfs_path(path);
    auto at = index_.find(k);
    // A path that does not exist gets the same error as one that names a file.
    if (!at || !index_.node(*at).is_folder()) {
        return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotADirectory, fmt::format("not a directory: {}", k)});
    }
    std::vector<pp::WireEntry> out;
    for (std::uint32_t c = index_.node(*at).first_child; c != kNoNode; c = index_.node(c).next_sibling) {
        const TarNode& child = index_.node(c);
        std::string_view name = index_.name(child);
        // Two separate tests, not an either-or: an archive can hold a file "a" and also "a/b",
        // which makes one node both file and folder. Such a node gives two entries of the same
        // name, and the order below puts the folder first.
        if (child.is_folder()) out.push_back(folder_entry(name, child));
        if (child.is_record() && !child.is_dir()) out.push_back(wire_entry(name, child));
    }
    // Children are kept newest first: back into archive order.
    std::reverse(out.begin(), out.end());
    // By name, a folder before a file of the same name; archives written in
    // name order come out sorted already.
    auto before = [](const pp::WireEntry& a, const pp::WireEntry& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.is_dir && !b.is_dir;
    };
    if (!std::is_sorted(out.begin(), out.end(), before)) std::stable_sort(out.begin(), out.end(), before);
    return out;
}

pp::PluginResult<void> TarPlugin::mkdir(const std::string&) { return read_only(); }
pp::PluginResult<void> TarPlugin::rename(const std::string&, const std::string&) { return read_only(); }
pp::PluginResult<void> TarPlugin::remove(const std::string&, bool) { return read_only(); }
pp::PluginResult<void> TarPlugin::write(const std::string&, std::string) { return read_only(); }
pp::PluginResult<void> TarPlugin::upload_local(const std::string&, const std::string&, std::uint64_t, std::uint64_t) {
    return read_only();
}

// Gives the kept decoded stream if it can serve this entry, else null. It must hold the entry's
// whole range, from its stream offset over its size, and still be of the archive now at the path.
// The result is borrowed from spill_.
const Spill* TarPlugin::spill_for(const TarNode& rec) const {
    auto at = rec.stream_offset();
    if (!spill_ || !at || !spill_->holds(*at, rec.size)) return nullptr;
    // The archive on disk is looked at once for a whole batch, else per read.
    if (!batch_archive_current_ && !spill_->is_of(archive_path_)) return nullptr;
    return spill_.get();
}

// Where a pass has to begin to meet this entry first. In a plain archive that is the header
// itself, with no decoder state; in a compressed one decoding can resume only at a restart point,
// so one is picked by the header's offset in the decoded stream.
PassStart TarPlugin::start_for(const TarNode& rec) const {
    if (compression_ == TarCompression::None) return {nullptr, rec.header_offset};
    return pass_start_for(*points_, rec.header_offset);
}

// Tries the sources from cheapest to dearest: link target, plain data in place, kept stream, then
// a decoder pass opened for this call alone. It does not go through cursor_, so open streams are
// not disturbed.
pp::PluginResult<std::string> TarPlugin::read(const std::string& path, std::uint64_t cap) {
    ZORVIK_TRY(check_open_error());
    std::string k = pp::normalize_vfs_path(path);
    ZORVIK_TRY_ASSIGN(auto rec, lookup(k));
    const TarNode& e = *rec;
    auto too_large = [&](std::uint64_t size) {
        return std::unexpected(pp::PluginError{pp::PluginErrorKind::TooLarge, pp::exceeds_cap_text(size, cap)});
    };
    // Checked before anything is opened or allocated. The cap itself is still allowed: with a cap
    // of 100, a size of 100 passes and 101 is refused.
    if (e.size > cap) return too_large(e.size);
    if (e.is_symlink()) return std::string(index_.link_target(e));
    if (auto offset = e.data_offset()) {
        base::UniqueFd fd(::open(archive_path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(pp::PluginError::last_os_error());
        auto data = pread_exact(fd.get(), *offset, e.size);
        if (!data) return std::unexpected(other(data.error()));
        return std::move(*data);
    }
    if (const Spill* kept = spill_for(e)) {
        auto data = pread_exact(kept->fd(), e.offset, e.size);
        if (!data) return std::unexpected(other(data.error()));
        return std::move(*data);
    }
    // A pass from the restart point nearest before the entry the index
    // describes (by number, so the last of several same-named entries is the
    // one read).
    auto pass = open_tar_pass(archive_path_, compression_, /*seek=*/true, start_for(e));
    if (!pass) return std::unexpected(other(pass.error()));
    TarReader& reader = *(*pass)->reader;
    auto entry = reader.next();
    if (!entry) return std::unexpected(other(entry.error()));
    if (!*entry) {
        return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotFound, fmt::format("read: not found in archive: {}", k)});
    }
    // The position came from the index, so the entry found there is compared by key with the one
    // recorded. If the file was replaced since, the same position may hold another entry, whose
    // bytes must not be returned under this path.
    std::string expected = index_.entry_key(e.data_node);
    std::string found = tar_entry_key(**entry);
    if (found != expected) {
        return std::unexpected(other(fmt::format("archive changed on disk: expected {}, found {}", expected, found)));
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(e.size, kRangeReserveCap)));
    std::string buf(pp::kStreamChunkSize, '\0');
    for (;;) {
        auto got = reader.read_data(buf.data(), buf.size());
        if (!got) return std::unexpected(other(got.error()));
        if (*got == 0) break;
        // The bytes really decoded are held against the cap too, before they are appended: with a
        // cap of 100, 90 bytes gathered and 20 more arriving, the answer is too large at 110.
        if (out.size() + *got > cap) return too_large(out.size() + *got);
        out.append(buf.data(), *got);
    }
    // The reader can end without an error yet short of the indexed size; that is reported rather
    // than returned as a whole file.
    if (out.size() != e.size) return std::unexpected(other(short_text(out.size(), e.size)));
    return out;
}

pp::PluginResult<pp::Capabilities> TarPlugin::capabilities() {
    pp::Capabilities c;
    // Stated once for the whole archive, so a single sparse entry withdraws it. read_range still
    // tests each entry by itself.
    c.can_read_range = compression_ == TarCompression::None && !index_.has_sparse;
    c.can_read_stream = true;
    c.can_local_transfer = true;
    c.can_stat_tree = true;
    c.can_download_batch = true;
    c.can_create_batch_files = true;
    return c;
}

pp::PluginResult<std::string> TarPlugin::read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    ZORVIK_TRY(check_open_error());
    ZORVIK_TRY_ASSIGN(auto rec, lookup(pp::normalize_vfs_path(path)));
    const TarNode& e = *rec;
    if (e.is_symlink()) {
        std::string_view target = index_.link_target(e);
        if (offset >= target.size()) return std::string();
        // substr cuts the count at the end of the string, so bounding it by the full target length
        // is enough and keeps the cast in range. For the target "lib/a.so", offset 4 and length
        // 100 the count is 8 and the result "a.so".
        return std::string(target.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(std::min<std::uint64_t>(length, target.size()))));
    }
    auto data_offset = e.data_offset();
    if (!data_offset) return pp::not_supported("no random access to this entry");
    // Reading at or behind the end gives an empty string, not an error. It also keeps the
    // subtraction below from wrapping: size 100, offset 90 and length 50 leave 10 bytes.
    if (e.size <= offset) return std::string();
    std::uint64_t n = std::min(length, e.size - offset);
    base::UniqueFd fd(::open(archive_path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(pp::PluginError::last_os_error());
    auto data = pread_exact(fd.get(), *data_offset + offset, n);
    if (!data) return std::unexpected(other(data.error()));
    return std::move(*data);
}

// Works on the destination named in the request, so neither this plugin's index nor its open error
// matters here.
pp::PluginResult<void> TarPlugin::pack(pp::Op::Pack request, const pp::ProgressSink& progress) {
    return tar_pack(request, progress);
}

pp::PluginResult<pp::WireEntry> TarPlugin::stat(const std::string& path) {
    ZORVIK_TRY(check_open_error());
    std::string k = pp::normalize_vfs_path(path);
    if (auto at = index_.find(k)) {
        const TarNode& n = index_.node(*at);
        std::string_view name = pp::vfs_file_name(k);
        // The record comes first: where one name is both file and folder, stat describes the
        // record, while list shows both.
        if (n.is_record()) return wire_entry(name, n);
        if (n.is_folder()) return folder_entry(name, n);
    }
    return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotFound, fmt::format("stat: not found: {}", path)});
}

bool TarPlugin::cursor_busy() const {
    // The cursor serves its requests in order: while it may still be filling
    // a stream the host holds open, a new request queued behind it could wait
    // for ever (the host reads one reply at a time). Such a request gets a
    // cursor of its own.
    for (const auto& [id, s] : streams_) {
        // A stream without cursor_done is fed from memory or by a worker thread and cannot hold
        // the cursor up. One of another generation belongs to a cursor since replaced. Copies are
        // not in streams_ and so do not count.
        if (s.cursor_done && s.generation == cursor_.generation && !s.cursor_done->load()) return true;
    }
    return false;
}

// Queues one entry for decoding; its chunks arrive at the receiver paired with `tx`. The result is
// the generation of the cursor that took the request, which a stream keeps so that cursor_busy()
// can tell whether it still concerns the current one.
std::uint64_t TarPlugin::send_to_cursor(const TarNode& rec, pp::StreamSender tx,
                                        const std::shared_ptr<std::atomic<bool>>& done) {
    CursorRequest req;
    req.reply = std::move(tx);
    // Key and number are those of the entry that holds the data, which need not be the record
    // asked for. The cursor needs the key to notice an archive that changed on disk.
    req.expected = index_.entry_key(rec.data_node);
    req.entry_number = rec.data_entry;
    req.header_offset = rec.header_offset;
    req.done = done;
    // Tried once in the plugin's life, on the first entry that needs decoding, so that a stream
    // which cannot be kept does not cost a new attempt for each entry.
    if (!spill_tried_ && compression_ != TarCompression::None) {
        // Without restart points every entry behind the cursor costs a pass
        // from the start: keep the stream the passes read instead. What the
        // index pass kept is extended (it stopped at its limit). With them,
        // the cursor keeps the entries it goes by.
        spill_tried_ = true;
        // A failed extension is ignored on purpose: keeping the stream only saves time, and
        // spill_for() asks what is really held before it is used.
        if (spill_) (void)spill_->extend_to(index_.stream_size);
        else spill_ = Spill::open(index_.stream_size, index_.archive_id);
    }
    return cursor_request(cursor_, archive_path_, compression_, points_, spill_, std::move(req), cursor_busy());
}

pp::PluginResult<std::uint64_t> TarPlugin::open_read_stream(const std::string& path) {
    ZORVIK_TRY(check_open_error());
    ZORVIK_TRY_ASSIGN(auto rec, lookup(pp::normalize_vfs_path(path)));
    const TarNode& e = *rec;
    auto [tx, rx] = base::make_channel<pp::StreamMessage>(pp::kStreamChannelCapacity);
    std::uint64_t id = next_stream_id_++;
    OpenStream stream{std::move(rx), nullptr, 0};
    if (e.is_symlink()) {
        // The target is in memory: one chunk, then the end.
        std::string_view target = index_.link_target(e);
        // An empty target sends nothing, since read_stream_next uses an empty string for the end.
        // The end itself comes when `tx` goes out of scope.
        if (!target.empty()) tx.send(std::string(target));
    } else if (const Spill* kept = e.data_offset() ? nullptr : spill_for(e); e.data_offset() || kept) {
        // The worker needs a descriptor of its own, because spill_ may be gone before it is done.
        // A duplicate shares the file position with the original, which does no harm as the worker
        // reads with pread.
        base::UniqueFd fd(kept ? ::fcntl(kept->fd(), F_DUPFD_CLOEXEC, 0) : ::open(archive_path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(pp::PluginError::last_os_error());
        try {
            // The detached thread gets descriptor, range and sender by value and does not touch
            // the plugin, so it may outlive it.
            std::thread(plain_stream_worker, std::move(fd), e.offset, e.size, std::move(tx)).detach();
        } catch (const std::system_error& err) {
            return std::unexpected(other(fmt::format("cannot start a stream thread: {}", err.what())));
        }
    } else {
        // Shared by the request and the stream's entry in streams_: cursor_busy() reads it to
        // learn whether the cursor is still at work on this stream.
        auto done = std::make_shared<std::atomic<bool>>(false);
        stream.cursor_done = done;
        stream.generation = send_to_cursor(e, std::move(tx), done);
    }
    // Registered last, so a failure above leaves no dead entry, and cursor_busy(), called inside
    // send_to_cursor, looks only at streams opened earlier.
    streams_.insert_or_assign(id, std::move(stream));
    return id;
}

// Waits for the next chunk. An empty string means the end. After the end or an error the stream is
// erased, so another call with the same id is an unknown stream.
pp::PluginResult<std::string> TarPlugin::read_stream_next(std::uint64_t stream_id) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return std::unexpected(other(fmt::format("unknown stream {}", stream_id)));
    auto msg = it->second.rx.recv();
    if (!msg) {
        streams_.erase(it);
        return std::string();
    }
    if (!*msg) {
        std::string text = std::move(msg->error());
        streams_.erase(it);
        return std::unexpected(other(std::move(text)));
    }
    return std::move(**msg);
}

// Dropping the receiver is what tells the sending side to stop. An unknown id is no error, because
// a stream read to its end has already been erased.
pp::PluginResult<void> TarPlugin::close_read_stream(std::uint64_t stream_id) {
    streams_.erase(stream_id);
    return {};
}

// False for the three sources that need no decoding. The answer can change while the plugin runs,
// as the kept stream comes to hold more, so ask again rather than store it.
bool TarPlugin::needs_cursor(const TarNode& e) const {
    return !e.is_symlink() && !e.data_offset() && !spill_for(e);
}

// Wraps copy_into to clean up after a failure. `from_cursor` is a receiver queued earlier or null,
// `archive_fd` an open archive or -1, and `fresh` the batch item whose file is to be created, else
// null.
pp::PluginResult<void> TarPlugin::copy_out(const TarNode& e, const std::string& local_destination,
                                           std::uint64_t offset, std::uint64_t length,
                                           pp::StreamReceiver* from_cursor, bool create, int archive_fd,
                                           const pp::DownloadItem* fresh) {
    bool made = false;
    auto copied = copy_into(e, local_destination, offset, length, from_cursor, create, archive_fd, fresh, made);
    // A file this copy made and could not finish goes again.
    if (!copied && made) ::unlink(local_destination.c_str());
    return copied;
}

pp::PluginResult<void> TarPlugin::copy_into(const TarNode& e, const std::string& local_destination,
                                            std::uint64_t offset, std::uint64_t length,
                                            pp::StreamReceiver* from_cursor, bool create, int archive_fd,
                                            const pp::DownloadItem* fresh, bool& made) {
    // An offset at or behind the end leaves 0 instead of wrapping. With size 1000, offset 200 and
    // the largest possible length, `want` becomes 800; that is how a batch asks for whole entries.
    std::uint64_t left = offset >= e.size ? 0 : e.size - offset;
    std::uint64_t want = std::min(length, left);
    // A file made without a name goes by itself when the copy fails.
    bool unnamed = false;
    auto open_target = [&]() -> pp::PluginResult<base::UniqueFd> {
        if (!fresh) return pp::open_local_target(local_destination, offset, create);
        ZORVIK_TRY_ASSIGN(auto fd, pp::create_batch_target(*fresh, unnamed));
        made = !unnamed;
        return fd;
    };
    auto closed = [&](base::UniqueFd& out) { return pp::close_local_target(out, fresh, unnamed); };

    if (!from_cursor) {
        if (e.is_symlink()) {
            ZORVIK_TRY_ASSIGN(auto out, open_target());
            std::string_view target = index_.link_target(e);
            if (want > 0) {
                if (auto w = base::write_all(out.get(), target.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(want))); !w) {
                    return std::unexpected(pp::PluginError::from_errno(w.error()));
                }
            }
            return closed(out);
        }
        // The data in place: the archive itself, or the kept stream.
        const Spill* kept = e.data_offset() ? nullptr : spill_for(e);
        if (e.data_offset() || kept) {
            base::UniqueFd in;
            // A descriptor passed in is borrowed and stays open; one opened here is owned by `in`
            // and closed on return. The source is opened before the target, so a missing archive
            // does not leave an empty file behind.
            if (!kept && archive_fd < 0) {
                in.reset(::open(archive_path_.c_str(), O_RDONLY | O_CLOEXEC));
                if (!in) return std::unexpected(pp::PluginError::last_os_error());
                archive_fd = in.get();
            }
            ZORVIK_TRY_ASSIGN(auto out, open_target());
            const std::uint64_t from = kept ? e.offset : *e.data_offset();
            if (auto c = copy_range(kept ? kept->fd() : archive_fd, from + offset, out.get(), want); !c) {
                // copy_range reports a cancel only as text, so the request is asked again to give
                // the caller a proper cancel error instead of a read failure.
                if (pp::request_cancelled()) return std::unexpected(pp::cancelled_error());
                return std::unexpected(other(c.error()));
            }
            return closed(out);
        }
    }

    // Owns the receiver when the caller gave none. from_cursor then points into it, so it has to
    // live until the loop below is done; on an early return it drops the stream for the cursor.
    std::optional<pp::StreamReceiver> own;
    if (!from_cursor) {
        auto [tx, rx] = base::make_channel<pp::StreamMessage>(pp::kStreamChannelCapacity);
        send_to_cursor(e, std::move(tx), std::make_shared<std::atomic<bool>>(false));
        own.emplace(std::move(rx));
        from_cursor = &*own;
    }
    ZORVIK_TRY_ASSIGN(auto out, open_target());
    std::uint64_t to_drop = offset;
    std::uint64_t written = 0;
    // Stops once `want` bytes are written, without waiting for the stream's end. With `want` of 0
    // nothing is received, yet the target has been opened and is closed properly, so an empty
    // entry still gives a file.
    while (written < want) {
        // Between pieces: a cancelled copy stops here; the cursor sees the
        // stream dropped and goes on with what is asked next.
        if (pp::request_cancelled()) return std::unexpected(pp::cancelled_error());
        // The cursor may decode a while before the entry's first bytes:
        // the wait is in slices, so that a cancel is seen meanwhile.
        bool timed_out = false;
        auto msg = from_cursor->recv_for(kCancelLook, &timed_out);
        if (timed_out) continue;
        // The entry ended before the bytes its header states: a damaged archive.
        if (!msg) return std::unexpected(other(short_text(offset + written, offset + want)));
        if (!*msg) return std::unexpected(other(std::move(msg->error())));
        std::string_view chunk = **msg;
        // The cursor sends the entry from its first byte, so the part before `offset` is thrown
        // away here. With offset 100 and chunks of 64 bytes, the first goes whole, the second
        // loses 36 and its last 28 are written.
        if (to_drop > 0) {
            std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(to_drop, chunk.size()));
            chunk.remove_prefix(drop);
            to_drop -= drop;
        }
        chunk = chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), want - written)));
        // The whole chunk lay before the offset, so there is nothing to write yet.
        if (chunk.empty()) continue;
        if (auto w = base::write_all(out.get(), chunk); !w) {
            return std::unexpected(pp::PluginError::from_errno(w.error()));
        }
        written += chunk.size();
    }
    return closed(out);
}

pp::PluginResult<void> TarPlugin::download_local(const std::string& source, const std::string& local_destination,
                                                 std::uint64_t offset, std::uint64_t length) {
    ZORVIK_TRY(check_open_error());
    ZORVIK_TRY_ASSIGN(auto rec, lookup(pp::normalize_vfs_path(source)));
    return copy_out(*rec, local_destination, offset, length, nullptr, true, -1);
}

pp::PluginResult<void> TarPlugin::download_batch(pp::Op::DownloadBatch request, const pp::ProgressSink& progress) {
    ZORVIK_TRY(check_open_error());
    struct Item {
        const TarNode* rec = nullptr;
        std::optional<pp::StreamReceiver> from_cursor;
    };
    // A plain archive is read in place: opened once for the whole batch.
    base::UniqueFd archive;
    if (compression_ == TarCompression::None) {
        archive.reset(::open(archive_path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!archive) return std::unexpected(pp::PluginError::last_os_error());
    }
    // Whether the kept stream is of the archive as it is now: once for the batch.
    batch_archive_current_ = spill_ && spill_->is_of(archive_path_);
    // Clears the flag on each way out, early returns included. Left set, later single reads would
    // use the kept stream without looking whether the archive was replaced meanwhile.
    struct Forget {
        bool& current;
        ~Forget() { current = false; }
    } forget{batch_archive_current_};
    // In archive order: one pass of the decoder serves them all. Small files
    // whose data needs no decoding are made by several writers at once.
    auto items = pp::find_batch_entries<Item>(
        request, progress, [&](const pp::DownloadItem& asked) -> pp::PluginResult<pp::BatchEntry<Item>> {
            ZORVIK_TRY_ASSIGN(auto rec, lookup(pp::normalize_vfs_path(asked.source)));
            pp::BatchEntry<Item> found;
            found.size = rec->size;
            // Sorting by the number of the entry that holds the data lets the cursor move forward
            // only; going back would mean decoding again from an earlier point.
            found.order = rec->data_entry;
            found.shared = rec->size <= pp::kSharedCopyMax && !needs_cursor(*rec);
            found.entry.rec = rec;
            return found;
        });
    // The cursor is asked for a few entries ahead, so that it decodes the
    // next while this thread writes the one before. Stopped: the streams
    // asked for ahead are dropped with `items`, and the cursor skips them.
    std::size_t queued = 0;
    auto queue_ahead = [&](std::size_t at) {
        // `queued` only grows, so an item is looked at once: at item 0 this covers items 0 to 15,
        // at item 1 just item 16. The window counts items, including those skipped because they
        // need no decoding.
        for (; queued < items.size() && queued < at + kBatchAhead; ++queued) {
            auto& item = items[queued];
            if (item.shared || !needs_cursor(*item.entry.rec)) continue;
            auto [tx, rx] = base::make_channel<pp::StreamMessage>(pp::kStreamChannelCapacity);
            send_to_cursor(*item.entry.rec, std::move(tx), std::make_shared<std::atomic<bool>>(false));
            item.entry.from_cursor.emplace(std::move(rx));
        }
    };
    auto copy_item = [&](std::size_t at) {
        auto& item = items[at];
        const pp::DownloadItem& asked = request.items[item.index];
        // The largest length stands for the whole entry and is cut to its size in copy_into. An
        // item without a queued receiver passes null, and copy_into then finds the source itself.
        auto done = copy_out(*item.entry.rec, asked.local_destination, 0, ~std::uint64_t{0},
                             item.entry.from_cursor ? &*item.entry.from_cursor : nullptr, false, archive.get(),
                             asked.create ? &asked : nullptr);
        // Dropped after a failure too, so that the cursor is not left filling a channel that is no
        // longer read.
        item.entry.from_cursor.reset();
        return done;
    };
    return pp::copy_batch(request, items, progress,
                          {.copy = copy_item, .before = queue_ahead, .writers = pp::kBatchWriters});
}

pp::PluginResult<pp::TreeStats> TarPlugin::stat_tree(const std::string& path) {
    ZORVIK_TRY(check_open_error());
    std::string k = pp::normalize_vfs_path(path);
    auto at = index_.find(k);
    // Tested before the folder case: a path that names a file counts as that one file, even if
    // other entries lie below the same name.
    if (at && index_.node(*at).is_record() && !index_.node(*at).is_dir()) {
        return pp::TreeStats{index_.node(*at).size, 1};
    }
    if (!at || !index_.node(*at).is_folder()) {
        return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotFound, fmt::format("no such path: {}", k)});
    }
    pp::TreeStats stats;
    // Each item is the head of a chain of siblings still to be walked. An explicit stack keeps
    // deep trees from using up the call stack. An empty folder puts in kNoNode, which the inner
    // loop skips, and the result is zero.
    std::vector<std::uint32_t> todo{index_.node(*at).first_child};
    while (!todo.empty()) {
        std::uint32_t c = todo.back();
        todo.pop_back();
        for (; c != kNoNode; c = index_.node(c).next_sibling) {
            const TarNode& n = index_.node(c);
            if (n.is_record() && !n.is_dir()) {
                stats.byte_count += n.size;
                stats.file_count += 1;
            }
            // Not tied to the test above, since a file's node can have children as well. For a
            // file of 10 bytes beside a folder with one of 5, the first chain counts 10 and pushes
            // the folder's chain, giving 15 bytes in 2 files.
            if (n.first_child != kNoNode) todo.push_back(n.first_child);
        }
    }
    return stats;
}

}  // namespace zorvik::tarvane
