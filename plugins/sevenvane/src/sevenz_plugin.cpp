/*
 * Serves a 7z archive as a tree of folders and files: opening reads the header and builds the path
 * index, and later requests turn a path into a node id and work from that. Reads and copies take
 * whole decoded files from a `DecodeStore`, which is bound to one archive and one password and
 * replaced when either changes. Streams and the password probe walk a block themselves, outside
 * the store. `archive` and `index` belong together, since a node's `file` is a position in the
 * archive's file list, so both are swapped only after a new pair has been built. An encrypted
 * archive needs `unlock` before its data can be read.
 */
#include "sevenz_plugin.hpp"
#include "sevenz_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "sevenz_decode.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/download_batch.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::sevenvane {

using pp::PluginError;
using pp::PluginErrorKind;

namespace {

// The piece in which `read_range` reads and drops what lies before its window.
constexpr std::size_t kCopyBuffer = 1 << 16;
// The most a copy out writes between two looks at a cancel.
constexpr std::size_t kWritePiece = 1 << 20;

std::unexpected<PluginError> fail(PluginErrorKind kind, std::string text) {
    return std::unexpected(PluginError{kind, std::move(text)});
}

// The OS error is picked up right after the failed open, before another call can change it.
pp::PluginResult<base::UniqueFd> open_archive_file(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(PluginError::last_os_error());
    return fd;
}

// The Unix mode a record stores (7-Zip's Unix extension of the attributes:
// bit 15 set, the mode in the high 16 bits), if it has one.
std::optional<std::uint32_t> stored_mode(const Archive* archive, const IndexNode& n) {
    // A record without an archive file has `file` at kNone, which the range check turns away. An
    // attribute of 0x81A48020 has bit 15 set and gives 0x81A4, that is 0100644: a regular file
    // with mode 0644.
    if (archive == nullptr || !n.has_record || n.file >= archive->files.size()) return std::nullopt;
    const FileEntry& f = archive->files[n.file];
    if (!f.has_attrib || (f.attrib & 0x8000) == 0 || (f.attrib >> 16) == 0) return std::nullopt;
    return f.attrib >> 16;
}

// A kept file's data read front to back.
class KeptStream final : public ByteStream {
public:
    // Keeps a reference, so the `KeptData` must outlive the stream. `from` may be at most the
    // data's size, because `read` subtracts it from the size without a sign.
    explicit KeptStream(const KeptData& data, std::uint64_t from = 0) : data_(data), at_(from) {}
    SzResult<std::size_t> read(char* buf, std::size_t len) override {
        len = static_cast<std::size_t>(std::min<std::uint64_t>(len, data_.size() - at_));
        if (len == 0) return 0;
        if (data_.in_memory()) {
            std::memcpy(buf, data_.bytes().data() + at_, len);
            at_ += len;
            return len;
        }
        for (;;) {
            // Reads at an explicit position and leaves the descriptor's own offset alone, so
            // streams over the same temporary file do not disturb each other. `data_.offset()` is
            // where this file's data begins in it.
            ssize_t n = ::pread(data_.fd(), buf, len, static_cast<off_t>(data_.offset() + at_));
            if (n > 0) {
                at_ += static_cast<std::uint64_t>(n);
                return static_cast<std::size_t>(n);
            }
            // `len` was cut to what is left of the data, so an end of file here means that the
            // temporary is shorter than it was said to be.
            if (n == 0) return std::unexpected(SzError::other("temporary file ended early"));
            if (errno != EINTR) return std::unexpected(SzError::other(base::last_os_error_text()));
        }
    }

private:
    const KeptData& data_;
    std::uint64_t at_;
};

// Writes the window [offset, offset + length) of a kept file's data (cut at
// its end) into `fd`; a cancelled request stops it between pieces.
pp::PluginResult<void> write_kept(const KeptData& data, int fd, std::uint64_t offset, std::uint64_t length) {
    // `offset` must not exceed the size, or the subtraction wraps: `copy_out` tests it beforehand
    // and `make_file` passes 0. A length of UINT64_MAX stands for everything up to the end.
    const std::uint64_t want = std::min(length, data.size() - offset);
    if (data.in_memory()) {
        auto w = base::write_all(fd, std::string_view(data.bytes()).substr(static_cast<std::size_t>(offset),
                                                                           static_cast<std::size_t>(want)));
        if (!w) return std::unexpected(PluginError::from_errno(w.error()));
        return {};
    }
    // One buffer per thread, kept between calls: batch writers run at the same time and must not
    // share it, and a small file should not pay for a new megabyte.
    static thread_local std::vector<char> buf(kWritePiece);
    KeptStream in(data, offset);
    for (std::uint64_t copied = 0; copied < want;) {
        if (pp::request_cancelled()) return std::unexpected(pp::cancelled_error());
        auto n = in.read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), want - copied)));
        if (!n) return fail(PluginErrorKind::Other, n.error().text);
        if (*n == 0) break;
        if (auto w = base::write_all(fd, std::string_view(buf.data(), *n)); !w) {
            return std::unexpected(PluginError::from_errno(w.error()));
        }
        copied += *n;
    }
    return {};
}

// Reads further apart than this belong to different jobs; after the longer
// pause, what was decoded ahead is dropped.
constexpr auto kJobPause = std::chrono::seconds(3);
constexpr auto kKeepPause = std::chrono::seconds(30);

// A listed entry carries the whole stored mode (type bits included), a
// stated one its permission bits only.
pp::WireEntry dir_entry(std::string name, const IndexNode& n, std::optional<std::uint32_t> mode, bool whole_mode) {
    pp::WireEntry w;
    w.name = std::move(name);
    w.is_dir = true;
    w.mode = 0755;
    // Time and mode come from a folder record only. Where a file and a folder share the path, the
    // record may be the file's, and the folder then keeps 0755 and no time.
    if (n.has_record && n.record_is_dir) {
        if (n.has_mtime) w.mtime = n.mtime;
        if (mode) w.mode = whole_mode ? *mode : (*mode & 0777);
    }
    return w;
}

pp::WireEntry file_entry(std::string name, const IndexNode& n, std::optional<std::uint32_t> mode, bool whole_mode) {
    pp::WireEntry w;
    w.name = std::move(name);
    w.size = n.size;
    w.mode = 0644;
    // The link test looks at the full mode, as the type bits are gone once it is cut to 0777. A
    // stored 0120777 is thus stated as mode 0777 with `is_symlink` set.
    if (mode) {
        w.mode = whole_mode ? *mode : (*mode & 0777);
        // A link's data is its target, as a copy out recreates it.
        w.is_symlink = (*mode & 0170000) == 0120000;
    }
    if (n.has_mtime) w.mtime = n.mtime;
    return w;
}

}  // namespace

// Both password kinds become WrongPassword, even a missing one: the PasswordRequired reply comes
// from `check_unlocked`, before any decoding starts.
pp::PluginError sevenz_error_reply(const SzError& e) {
    switch (e.kind) {
    case SzErrorKind::PasswordRequired:
    case SzErrorKind::WrongPassword:
        return {PluginErrorKind::WrongPassword, e.text};
    case SzErrorKind::Other:
        break;
    }
    return {PluginErrorKind::Other, e.text};
}

// Does not fail outright: what goes wrong is kept in `open_error` and reported by the requests
// that follow. The archive is left unset in that case, and also when the file is missing or its
// header cannot be read without a password.
std::unique_ptr<SevenzPlugin> SevenzPlugin::open(const std::string& archive_path) {
    auto p = std::make_unique<SevenzPlugin>();
    p->archive_path = archive_path;
    remove_stale_temporaries(archive_path);
    struct stat st;
    if (::stat(archive_path.c_str(), &st) != 0) return p;  // served as an empty archive
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    base::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        p->open_error = fmt::format("open archive: {}", base::last_os_error_text());
        return p;
    }
    auto a = read_archive(fd.get(), "");
    if (!a) {
        // A password error at this point means that the header itself is encrypted. The names are
        // unknown then, so the index stays at its bare root until `unlock`.
        if (a.error().kind != SzErrorKind::Other) {
            p->locked = true;
        } else {
            p->open_error = fmt::format("open archive: {}", a.error().text);
        }
        return p;
    }
    if (auto e = PathIndex::build(**a, p->index)) {
        p->open_error = fmt::format("open archive: {}", *e);
        // `build` worked on the plugin's own index and stopped halfway, so the partial tree is
        // thrown away.
        p->index = PathIndex();
        return p;
    }
    // Here the header was readable but some of the data may be encrypted: names and sizes are
    // already known although reads are refused. Asked before the move below gives the pointer
    // away.
    p->locked = (*a)->encrypted();
    p->archive = std::move(*a);
    return p;
}

std::optional<PluginError> SevenzPlugin::check_open_error() const {
    if (open_error) return PluginError{PluginErrorKind::Other, *open_error};
    return std::nullopt;
}

// `locked` tells that the archive needs a password, not that one is missing: it stays set after
// `unlock`, and it is the stored password that lets requests through.
std::optional<PluginError> SevenzPlugin::check_unlocked() const {
    if (locked && !password) {
        return PluginError{PluginErrorKind::PasswordRequired,
                           "archive is encrypted — call Op::Unlock with the password first"};
    }
    return std::nullopt;
}

// The open error goes first, since no password would help an archive that could not be opened.
std::optional<PluginError> SevenzPlugin::guards() const {
    if (auto e = check_open_error()) return e;
    return check_unlocked();
}

// `stale_error` stands in the way only of operations that ask here. Those that ask `guards()` go
// on with the index and archive already loaded.
std::optional<PluginError> SevenzPlugin::change_guards() const {
    if (auto e = guards()) return e;
    if (stale_error) {
        return PluginError{PluginErrorKind::Other,
                           fmt::format("archive changed on disk but could not be read back ({}); open it again",
                                       *stale_error)};
    }
    return std::nullopt;
}

pp::PluginResult<std::vector<pp::WireEntry>> SevenzPlugin::list(const std::string& path) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    std::uint32_t id = index.find(key);
    if (id == kNone || !index.node(id).is_dir) {
        return fail(PluginErrorKind::NotADirectory, fmt::format("not a directory: {}", key));
    }
    std::vector<pp::WireEntry> out;
    index.for_each_child(id, [&](std::uint32_t c) {
        const IndexNode& n = index.node(c);
        const auto mode = stored_mode(archive.get(), n);
        // A node can be folder and file at once and then gives two entries of the same name. One
        // that is neither, as `PathIndex::make` leaves it, gives none.
        if (n.is_dir) out.push_back(dir_entry(std::string(index.component(c)), n, mode, true));
        if (n.has_record && !n.record_is_dir) out.push_back(file_entry(std::string(index.component(c)), n, mode, true));
    });
    // The index yields children newest first, hence the sort. It has to be stable so that a folder
    // stays ahead of a file of the same name.
    std::stable_sort(out.begin(), out.end(), [](const pp::WireEntry& a, const pp::WireEntry& b) { return a.name < b.name; });
    return out;
}

// Asks for no password, so entries can be stated while the archive is locked, as far as its header
// was readable. Where a file and a folder share the path, the record decides, so the file is the
// answer.
pp::PluginResult<pp::WireEntry> SevenzPlugin::stat(const std::string& path) {
    if (auto e = check_open_error()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    std::uint32_t id = index.find(key);
    std::string name(pp::vfs_file_name(key));
    if (id != kNone) {
        const IndexNode& n = index.node(id);
        if (n.has_record) {
            const auto mode = stored_mode(archive.get(), n);
            if (n.record_is_dir) return dir_entry(name, n, mode, false);
            return file_entry(name, n, mode, false);
        }
        // A folder known only as the ancestor of some entry: nothing is stored about it, so it
        // gets the default mode and no time.
        if (n.is_dir) {
            pp::WireEntry w;
            w.name = name;
            w.is_dir = true;
            w.mode = 0755;
            return w;
        }
    }
    return fail(PluginErrorKind::NotFound, fmt::format("stat: not found: {}", path));
}

// The one lookup behind the reading operations. A folder without a record of its own counts as
// NotFound, while one with a folder record is told apart as a directory.
pp::PluginResult<std::uint32_t> SevenzPlugin::file_node(const std::string& key) const {
    std::uint32_t id = index.find(key);
    if (id == kNone || !index.node(id).has_record) {
        return fail(PluginErrorKind::NotFound, fmt::format("no such file: {}", key));
    }
    if (index.node(id).record_is_dir) return fail(PluginErrorKind::NotADirectory, fmt::format("is a directory: {}", key));
    return id;
}

// Adds up three counts: walks outside the store (streams and password probes), those of stores
// already dropped, and those of the present one. The total thus does not fall when a store is
// replaced.
std::uint64_t SevenzPlugin::blocks_decoded() const {
    return other_decodes_ + decodes_before_ + (store_ ? store_->decodes() : 0);
}

std::uint64_t SevenzPlugin::kept_bytes() const { return store_ ? store_->kept_bytes() : 0; }

// Groups reads into jobs by time and place, to guess which folder is being taken out. The job's
// folder starts as the parent of the first file and widens to the nearest one that holds the later
// files as well: after `/a/b/x`, a read of `/a/c/y` turns `/a/b` into `/a`.
void SevenzPlugin::note_read(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    const std::string folder(pp::vfs_parent(key));
    if (job_reads_ == 0 || now - last_read_ > kJobPause) {
        job_folder_ = folder;
        job_reads_ = 0;
        ahead_folder_.clear();
    } else {
        // The slash added to the prefix keeps `/ab` from passing as a part of `/a`. The root is
        // tested apart, because `//` would match no path and the climb would not end.
        while (job_folder_ != "/" && folder != job_folder_ && !folder.starts_with(job_folder_ + "/"))
            job_folder_ = std::string(pp::vfs_parent(job_folder_));
    }
    last_read_ = now;
    // From the second read of a job on, the blocks of the folder it takes
    // out are decoded ahead.
    if (++job_reads_ < 2 || job_folder_ == ahead_folder_) return;
    // Remembered before the lookup, so the same folder is not gone through again at the next read.
    // When the job widens, the names differ and the larger folder is decoded ahead in turn.
    ahead_folder_ = job_folder_;
    const std::uint32_t top = index.find(job_folder_);
    if (top == kNone) return;
    std::vector<std::uint32_t> files;
    std::vector<std::uint32_t> stack{top};
    while (!stack.empty()) {
        const std::uint32_t id = stack.back();
        stack.pop_back();
        index.for_each_child(id, [&](std::uint32_t c) {
            const IndexNode& n = index.node(c);
            // Empty files have no block and nothing to decode. Every child is pushed all the same,
            // as a node with a file record can have children too.
            if (n.has_record && !n.record_is_dir && n.block != kNoFolder) files.push_back(n.file);
            stack.push_back(c);
        });
    }
    store_->prefetch(files);
}

// Hands out the store for the present archive and password. Comparing the archive's address is
// enough to notice that `unlock` or `reload_index` has swapped it. The reference is good until the
// next `drop_store`.
DecodeStore& SevenzPlugin::job_store() {
    const std::string pw = password.value_or("");
    // What a job left decoded and never asked for (it read only some of
    // the files) goes when reads start again after a long pause.
    const bool stale = std::chrono::steady_clock::now() - last_read_ > kKeepPause;
    if (!store_ || store_->archive() != archive.get() || store_->password() != pw || stale) {
        drop_store();
        store_ = std::make_unique<DecodeStore>(archive_path, archive, pw);
    }
    return *store_;
}

// The count has to be saved before the store goes. Setting `job_reads_` to 0 makes the next read
// begin a new job whatever the time since the last one.
void SevenzPlugin::drop_store() {
    if (store_) decodes_before_ += store_->decodes();
    store_.reset();
    job_reads_ = 0;
}

pp::PluginResult<KeptData> SevenzPlugin::take(std::uint32_t id) {
    // Comes before `note_read`, which sets `last_read_` to now: the other way round, `job_store`
    // would not see the long pause after which the old store is to go.
    DecodeStore& store = job_store();
    note_read(index.path(id));
    auto kept = store.take(index.node(id).file, [] { return pp::request_cancelled(); });
    if (!kept) {
        // Asked before the store's error is looked at, since a decoding stopped by the cancel also
        // ends in an error, which would otherwise be reported as a damaged file.
        if (pp::request_cancelled()) return std::unexpected(pp::cancelled_error());
        return std::unexpected(sevenz_error_reply(kept.error()));
    }
    return std::move(*kept);
}

// Gives `use` a reader over the decoded data of one file. Callers deal with files without a block
// first, as there is nothing to take for them. What `use` leaves unread is read to the end, so a
// failing temporary file still fails the request.
pp::PluginResult<void> SevenzPlugin::with_member(std::uint32_t id,
                                                 const std::function<SzResult<void>(MemberReader& data)>& use) {
    if (!archive) return fail(PluginErrorKind::Other, "archive not loaded");
    pp::PluginResult<void> done;
    {
        // The braces around this part release the kept data before the store may be dropped below.
        auto kept = take(id);
        if (!kept) {
            done = std::unexpected(kept.error());
        } else {
            // Checked against its CRC as it was decoded.
            FileEntry checked = archive->files[index.node(id).file];
            // Cleared on a copy, because the archive's own entry is shared and must keep its CRC.
            // The copy is declared ahead of the reader, which refers to it.
            checked.has_crc = false;
            KeptStream stream(*kept);
            // Passed as not encrypted: what can fail now is the reading of kept data, which must
            // not be blamed on the password.
            MemberReader reader(stream, *archive, checked, false);
            auto r = use(reader);
            if (r) r = reader.skip_rest();
            if (!r) done = std::unexpected(sevenz_error_reply(r.error()));
        }
    }
    // A cancelled request leaves no decoding behind.
    if (!done && pp::request_cancelled()) {
        drop_store();
        return std::unexpected(pp::cancelled_error());
    }
    return done;
}

// The size is known from the index, so a file that is too large is refused before anything is
// decoded. The caller's cap is tested first, then the limit of a single reply.
pp::PluginResult<std::string> SevenzPlugin::read(const std::string& path, std::uint64_t cap) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    ZORVIK_TRY_ASSIGN(auto id, file_node(key));
    const IndexNode& n = index.node(id);
    if (n.size > cap) return fail(PluginErrorKind::TooLarge, pp::exceeds_cap_text(n.size, cap));
    if (n.block == kNoFolder) return std::string();
    if (n.size > kMaxReplyBytes) {
        return fail(PluginErrorKind::TooLarge, pp::exceeds_cap_text(n.size, kMaxReplyBytes));
    }
    std::string out;
    ZORVIK_TRY(with_member(id, [&](MemberReader& data) -> SzResult<void> {
        out.resize(static_cast<std::size_t>(data.remaining()));
        std::size_t at = 0;
        // A read may return less than asked, so it is repeated until the buffer is full.
        while (at < out.size()) {
            ZORVIK_TRY_ASSIGN(auto got, data.read(out.data() + at, out.size() - at));
            if (got == 0) break;
            at += got;
        }
        return {};
    }));
    return out;
}

pp::PluginResult<std::string> SevenzPlugin::read_range(const std::string& path, std::uint64_t offset,
                                                       std::uint64_t length) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    ZORVIK_TRY_ASSIGN(auto id, file_node(key));
    const IndexNode& n = index.node(id);
    std::uint64_t start = std::min(offset, n.size);
    // Guards the sum against wrapping. With a size of 10, offset 8 and length 5 give the window 8
    // to 10; offset 20 gives 10 to 10, an empty reply and no error; a length of UINT64_MAX reaches
    // to the end.
    std::uint64_t end = length > UINT64_MAX - offset ? n.size : std::min(offset + length, n.size);
    // The limit applies to the window and not to the file, so a file too large for `read` can be
    // fetched in ranges.
    if (end - start > kMaxReplyBytes) {
        return fail(PluginErrorKind::TooLarge, pp::exceeds_cap_text(end - start, kMaxReplyBytes));
    }
    if (n.block == kNoFolder || start == end) return std::string();
    std::string out(static_cast<std::size_t>(end - start), '\0');
    ZORVIK_TRY(with_member(id, [&](MemberReader& data) -> SzResult<void> {
        std::vector<char> buf(kCopyBuffer);
        std::uint64_t skipped = 0;
        // The reader only goes forward, so the bytes ahead of the window are read and dropped.
        while (skipped < start) {
            ZORVIK_TRY_ASSIGN(auto got, data.read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), start - skipped))));
            if (got == 0) break;
            skipped += got;
        }
        std::size_t at = 0;
        while (at < out.size()) {
            ZORVIK_TRY_ASSIGN(auto got, data.read(out.data() + at, out.size() - at));
            if (got == 0) break;
            at += got;
        }
        return {};
    }));
    return out;
}

// Counts files and their bytes below a folder; folders themselves add nothing. A path that is both
// file and folder is taken as the folder, and its own file data is left out, while such a node
// further down counts as a file and is descended into as well.
pp::PluginResult<pp::TreeStats> SevenzPlugin::stat_tree(const std::string& path) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    std::uint32_t id = index.find(key);
    if (id == kNone) return fail(PluginErrorKind::NotFound, fmt::format("no such path: {}", key));
    const IndexNode& n = index.node(id);
    pp::TreeStats stats;
    if (n.has_record && !n.record_is_dir && !n.is_dir) {
        stats.byte_count = n.size;
        stats.file_count = 1;
        return stats;
    }
    if (!n.is_dir) return fail(PluginErrorKind::NotFound, fmt::format("no such path: {}", key));
    std::vector<std::uint32_t> stack;
    index.for_each_child(id, [&](std::uint32_t c) { stack.push_back(c); });
    while (!stack.empty()) {
        std::uint32_t c = stack.back();
        stack.pop_back();
        const IndexNode& m = index.node(c);
        if (m.has_record && !m.record_is_dir) {
            stats.byte_count += m.size;
            ++stats.file_count;
        }
        index.for_each_child(c, [&](std::uint32_t g) { stack.push_back(g); });
    }
    return stats;
}

pp::PluginResult<void> SevenzPlugin::download_local(const std::string& source, const std::string& local_destination,
                                                    std::uint64_t offset, std::uint64_t length) {
    if (auto e = guards()) return std::unexpected(*e);
    ZORVIK_TRY_ASSIGN(auto id, file_node(pp::normalize_vfs_path(source)));
    // The last argument lets the target be created, and with it the right to remove it again after
    // a failure.
    return copy_out(id, local_destination, offset, length, true);
}

pp::PluginResult<void> SevenzPlugin::download_batch(pp::Op::DownloadBatch request, const pp::ProgressSink& progress) {
    if (auto e = guards()) return std::unexpected(*e);
    // In the order the files are decoded: block by block, each block's
    // files in their stored order (the order of the archive's file list).
    // Small files to be made here are made by several writers at once from
    // what the store keeps: a batch of a folder's files can lie all through
    // a solid block, so that its first file ends the block's decoding and
    // the rest is the making of files.
    auto items = pp::find_batch_entries<std::uint32_t>(
        request, progress, [&](const pp::DownloadItem& asked) -> pp::PluginResult<pp::BatchEntry<std::uint32_t>> {
            ZORVIK_TRY_ASSIGN(auto id, file_node(pp::normalize_vfs_path(asked.source)));
            pp::BatchEntry<std::uint32_t> found;
            // Size and position come from the index alone, so the batch is sorted before any
            // decoding begins. The position in the archive's list serves as the order. Files that
            // only have to be filled in are not shared among the writers, nor are those above
            // `kSharedCopyMax`.
            found.size = index.node(id).size;
            found.order = index.node(id).file;
            found.shared = asked.create && found.size <= pp::kSharedCopyMax;
            found.entry = id;
            return found;
        });
    std::vector<std::uint32_t> files;
    for (const auto& item : items)
        if (index.node(item.entry).block != kNoFolder) files.push_back(index.node(item.entry).file);
    // The blocks of the whole batch are decoded on the other cores while
    // the files are written.
    DecodeStore* store = nullptr;
    // A batch of nothing but empty files needs no store, and the null pointer is passed on:
    // `make_file` deals with files without a block before it looks at the store.
    if (!files.empty() && archive) {
        store = &job_store();
        store->prefetch(files);
    }
    // The writers read nothing of the plugin's but the index and the store
    // (which locks for itself); the reads are noted here, on the request's
    // thread, as the batch starts and ends.
    if (!items.empty()) note_read(index.path(items.front().entry));
    // A writer may not look at the connection: it stops once the loop has
    // seen the cancel.
    std::atomic<bool> cancel_seen{false};
    const std::function<bool()> writer_cancelled = [&] { return cancel_seen.load(); };
    const std::function<bool()> request_cancelled = pp::request_cancelled;
    // A file the host names is written into its temporary (one that is
    // gone is not made again, one that failed is left to the host to
    // remove); a file to be made is made here, whole, with its mode, time
    // and name.
    auto done = pp::copy_batch(request, items, progress,
                               {.copy = [&](std::size_t at) {
                                    // `at` counts in the sorted items, and `index` leads back to
                                    // the place in the request as the host sent it.
                                    const pp::DownloadItem& asked = request.items[items[at].index];
                                    if (asked.create)
                                        return make_file(items[at].entry, asked, store,
                                                         items[at].shared ? writer_cancelled : request_cancelled);
                                    return copy_out(items[at].entry, asked.local_destination, 0, UINT64_MAX, false);
                                },
                                .on_cancel = [&] { drop_store(); },
                                .writers = pp::kBatchWriters,
                                .cancel_seen = &cancel_seen});
    // Moves `last_read_` to the end of the batch, so that a batch longer than `kJobPause` does not
    // look like a pause to the next read. After a cancel the store is gone and nothing is noted.
    if (!items.empty() && store_) note_read(index.path(items.back().entry));
    return done;
}

// May run on several writer threads at once. It is const and gets the store handed in, because
// `job_store` and `note_read` change the plugin's state and belong to the request's thread.
pp::PluginResult<void> SevenzPlugin::make_file(std::uint32_t id, const pp::DownloadItem& asked, DecodeStore* store,
                                               const std::function<bool()>& cancelled) const {
    const IndexNode& n = index.node(id);
    if (n.block == kNoFolder)
        return pp::write_batch_file(asked, [](int) -> pp::PluginResult<void> { return {}; });
    if (store == nullptr) return fail(PluginErrorKind::Other, "archive not loaded");
    // Checked against its CRC before the file is made.
    auto kept = store->take(n.file, cancelled);
    if (!kept) {
        if (cancelled()) return std::unexpected(pp::cancelled_error());
        return std::unexpected(sevenz_error_reply(kept.error()));
    }
    return pp::write_batch_file(asked, [&](int fd) { return write_kept(*kept, fd, 0, UINT64_MAX); });
}

// Copies a window of one file into a local target. `create` tells who owns the target: made here,
// it is removed after a failure; named by the host, it is left alone.
pp::PluginResult<void> SevenzPlugin::copy_out(std::uint32_t id, const std::string& local_destination,
                                              std::uint64_t offset, std::uint64_t length, bool create) {
    const auto short_window = [&] {
        return fail(PluginErrorKind::Other, fmt::format("member ends before window offset {}", offset));
    };
    if (index.node(id).block == kNoFolder) {
        // An empty file has a single valid offset, 0. Opening the target is then all there is to
        // do.
        if (offset > 0) return short_window();
        ZORVIK_TRY(pp::open_local_target(local_destination, 0, create));
        return {};
    }
    if (!archive) return fail(PluginErrorKind::Other, "archive not loaded");
    pp::PluginResult<void> done;
    {
        // Checked against its CRC before anything is written: a damaged
        // file leaves no target that looks like a copy.
        auto kept = take(id);
        if (!kept) {
            done = std::unexpected(kept.error());
        } else if (offset > kept->size()) {
            // An offset equal to the size passes and writes nothing; one beyond it has to stop
            // here, before `write_kept` subtracts it from the size.
            done = short_window();
        } else if (auto target = pp::open_local_target(local_destination, offset, create); !target) {
            done = std::unexpected(target.error());
        } else {
            done = write_kept(*kept, target->get(), offset, length);
            // Some file systems report a failed write only when the file is closed, so the copy
            // counts as done after a good close.
            if (const int err = done ? target->close() : 0; err != 0) done = std::unexpected(PluginError::from_errno(err));
            // With an offset above 0 the target already held data ahead of the window, which is
            // not this call's to delete.
            if (!done && create && offset == 0) ::unlink(local_destination.c_str());
        }
    }
    // A cancelled request leaves no decoding behind.
    if (!done && pp::request_cancelled()) {
        drop_store();
        return std::unexpected(pp::cancelled_error());
    }
    return done;
}

// Decodes the file's block from its start on a thread of its own and passes the data on in chunks.
// Nothing is kept for later reads, so two streams on the same block decode it twice.
pp::PluginResult<std::uint64_t> SevenzPlugin::open_read_stream(const std::string& path) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    ZORVIK_TRY_ASSIGN(auto id, file_node(key));
    const IndexNode& n = index.node(id);
    if (n.block == kNoFolder) {
        auto [sid, sender] = streams.register_stream();
        return sid;  // the sender is dropped: the stream ends at once
    }
    if (!archive) return fail(PluginErrorKind::Other, "archive not loaded");
    auto [sid, sender] = streams.register_stream();
    ++other_decodes_;
    // The thread is detached and may outlive this object, so it captures copies and not `this`.
    // Its share in the archive keeps the file list alive when `unlock` or `reload_index` puts
    // another in place.
    std::thread([path = archive_path, a = archive, file = n.file, block = n.block, pw = password.value_or(""),
                 tx = std::move(sender)]() mutable {
        base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            tx.send(std::unexpected(fmt::format("open: {}", base::last_os_error_text())));
            return;
        }
        FdPackSource source(fd.get());
        bool found = false;
        auto r = walk_block(source, *a, block, pw, [&](std::uint32_t f, MemberReader& data) -> SzResult<bool> {
            // The files of a block are decoded in a row, so those ahead have to be gone through.
            // Their CRC is not compared, and damage there does not fail this stream.
            if (f != file) {
                // A stream closed while the files before its own are decoded
                // stops the decoding at once.
                ZORVIK_TRY(data.pass_over([&] { return tx.is_closed(); }));
                return true;
            }
            found = true;
            std::string buf(pp::kStreamChunkSize, '\0');
            for (;;) {
                // The CRC is compared at the last byte, when earlier chunks have already gone out.
                // A mismatch therefore reaches the reader as an error in place of the end.
                ZORVIK_TRY_ASSIGN(auto got, data.read(buf.data(), buf.size()));
                if (got == 0) break;
                // A failed send means that the stream was closed. Returning false ends the walk
                // without an error, just as after the last chunk, and the rest of the block is not
                // decoded.
                if (!tx.send(std::string(buf.data(), got))) return false;
            }
            return false;
        });
        if (!r) {
            tx.send(std::unexpected(r.error().text));
        } else if (!found) {
            // The walk ended well without meeting the file; without this message the reader would
            // take it for an empty one.
            tx.send(std::unexpected(fmt::format("entry not found: {}", a->name(a->files[file]))));
        }
    }).detach();
    return sid;
}

// Turns a message into a reply: a chunk is returned as it is, an error becomes a failed request,
// and no message means that the sender is gone, which the host sees as an empty string. The stream
// is closed in the last two cases.
pp::PluginResult<std::string> SevenzPlugin::read_stream_next(std::uint64_t stream_id) {
    auto* rx = streams.find(stream_id);
    if (rx == nullptr) return fail(PluginErrorKind::Other, fmt::format("unknown stream {}", stream_id));
    auto msg = rx->recv();
    if (!msg) {
        streams.close(stream_id);
        return std::string();
    }
    if (!*msg) {
        std::string text = msg->error();
        streams.close(stream_id);
        return fail(PluginErrorKind::Other, std::move(text));
    }
    return std::move(**msg);
}

// Does not wait for the decoding thread, which notices the close at its next send or between two
// pieces of a file it passes over.
pp::PluginResult<void> SevenzPlugin::close_read_stream(std::uint64_t stream_id) {
    streams.close(stream_id);
    return {};
}

// Answers without any guard, so the host can ask even when opening failed or a password is needed.
// `locked` is still reported as true after `unlock`.
pp::PluginResult<pp::Capabilities> SevenzPlugin::capabilities() {
    pp::Capabilities c;
    c.can_write = true;
    c.can_mkdir = true;
    c.locked = locked;
    c.can_read_stream = true;
    c.can_local_transfer = true;
    c.can_stat_tree = true;
    c.can_add_local = true;
    c.can_download_batch = true;
    c.can_create_batch_files = true;
    return c;
}

namespace {

// How much of a large file Unlock decodes to test a password.
constexpr std::size_t kProbeBytes = 64 * 1024;

}  // namespace

// Reads the header again with the new password, tests the password on data if the header does not
// prove it, and only then replaces index, archive and password. A failed attempt leaves an earlier
// working password in force.
pp::PluginResult<void> SevenzPlugin::unlock(const std::string& new_password) {
    if (auto e = check_open_error()) return std::unexpected(*e);
    if (!locked) {
        // Nothing to test against; kept for reading only (a change of a
        // plain archive stays plain).
        password = new_password;
        return {};
    }
    ZORVIK_TRY_ASSIGN(auto fd, open_archive_file(archive_path));
    auto a = read_archive(fd.get(), new_password);
    if (!a) {
        // A password error is the user's to correct; other errors, such as a damaged header, keep
        // their own text.
        if (a.error().kind != SzErrorKind::Other) return fail(PluginErrorKind::WrongPassword, "wrong password");
        return std::unexpected(sevenz_error_reply(a.error()));
    }
    // A header that decrypted and passed its CRC proves the password. Else
    // the probe: the smallest file that comes first in an encrypted block,
    // decoded and checked alone (not the rest of its block).
    std::optional<std::uint32_t> probe;
    if (!(*a)->password_proven) {
        for (const Folder& folder : (*a)->folders) {
            if (folder.file_count == 0 || !folder.uses(method::kAes)) continue;
            // Entries without data can lie between the files of a block, so the search goes on to
            // the first one with a stream and ends there: reaching a later file would mean
            // decoding those ahead of it.
            for (std::uint32_t i = folder.first_file; i < (*a)->files.size(); ++i) {
                const FileEntry& f = (*a)->files[i];
                if (!f.has_stream) continue;
                // Of first files with 5 MB, 2 KB and 2 KB the second is taken, as a tie keeps the
                // earlier one.
                if (!probe || f.size < (*a)->files[*probe].size) probe = i;
                break;
            }
        }
    }
    if (probe) {
        FdPackSource source(fd.get());
        const FileEntry& f = (*a)->files[*probe];
        // Behind a wrong key LZMA, LZMA2, Deflate and BZip2 meet bad data
        // within their first bytes: the start of the file is enough. Copy
        // and PPMd take anything, so only the file's CRC tells.
        const Folder& folder = (*a)->folders[f.folder];
        const bool self_checking = folder.uses(method::kLzma) || folder.uses(method::kLzma2) ||
                                   folder.uses(method::kDeflate) || folder.uses(method::kBzip2);
        ++other_decodes_;
        // The file index is ignored because the probe was picked as the first file with data in
        // its block. Both ways out return false, so the walk does not go on to the next file.
        auto r = walk_block(source, **a, f.folder, new_password, [&](std::uint32_t, MemberReader& data) -> SzResult<bool> {
            // A file of up to 64 KiB is read whole even with a self-checking coder, which adds the
            // CRC to the test at little cost.
            if (self_checking && data.remaining() > kProbeBytes) {
                std::vector<char> buf(kProbeBytes);
                for (std::size_t got = 0; got < buf.size();) {
                    ZORVIK_TRY_ASSIGN(auto n, data.read(buf.data() + got, buf.size() - got));
                    got += n;
                }
                return false;
            }
            ZORVIK_TRY(data.skip_rest());
            return false;
        });
        if (!r) return fail(PluginErrorKind::WrongPassword, "wrong password");
    }
    // Built aside, so that a name nested too deeply leaves the old index in place. The old store
    // needs no dropping here: `job_store` sees the changed archive or password at the next read.
    PathIndex fresh;
    if (auto e = PathIndex::build(**a, fresh)) return fail(PluginErrorKind::Other, *e);
    index = std::move(fresh);
    archive = std::move(*a);
    password = new_password;
    return {};
}

// Reads the archive file anew with the password already held. Index and archive are replaced
// together at the end, so after a failure at any step the old pair still fits together and can be
// used.
pp::PluginResult<void> SevenzPlugin::reload_index() {
    auto fd = open_archive_file(archive_path);
    if (!fd) return fail(PluginErrorKind::Other, fmt::format("reload index: {}", fd.error().message));
    auto a = read_archive(fd->get(), password.value_or(""));
    if (!a) return fail(PluginErrorKind::Other, fmt::format("reload index: {}", a.error().text));
    PathIndex fresh;
    if (auto e = PathIndex::build(**a, fresh)) return fail(PluginErrorKind::Other, fmt::format("reload index: {}", *e));
    index = std::move(fresh);
    archive = std::move(*a);
    return {};
}

}  // namespace zorvik::sevenvane
