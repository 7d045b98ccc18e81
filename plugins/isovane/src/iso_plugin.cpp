/*
 * Answers a host's file system requests from an ISO image: listings, lookups, whole and ranged
 * reads, and copies to local files. Requests that read first go through open_image, which compares
 * the file on disk with the one opened before and opens it again after a change; the path is then
 * normalized and looked up with IsoImage::find. Small answers come back as strings, while
 * downloads go through copy_data, which hands plain data to copy_out and decoded data to
 * read_data. Requests that would change the tree are refused without touching the image.
 */
#include "iso_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/plugin_protocol/download_batch.hpp"
#include "zorvik/plugin_protocol/packer.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::isovane {

namespace {

using pp::PluginErrorKind;

// The count belongs to one warning callback, and each opening of the image makes a new callback,
// so requests served by the same opening share this allowance.
constexpr int kMaxWarningsPerRequest = 100;

// Returns the unexpected half alone, so the same call serves functions with any result type.
std::unexpected<pp::PluginError> fail(PluginErrorKind kind, std::string text) {
    return std::unexpected(pp::PluginError{kind, std::move(text)});
}

std::unexpected<pp::PluginError> read_only() { return fail(PluginErrorKind::ReadOnly, std::string(kReadOnlyText)); }

// Warnings go to standard error, which the host copies into its log; a
// hostile image cannot flood it.
IsoWarn stderr_warnings() {
    // The count sits behind a shared pointer so that copies of the callback go on counting
    // together instead of each starting at zero.
    auto count = std::make_shared<int>(0);
    return [count](const std::string& text) {
        if (++*count > kMaxWarningsPerRequest) return;
        std::string line = fmt::format("isovane: warning: {}\n", text);
        std::fwrite(line.data(), 1, line.size(), stderr);
    };
}

// The most a copy out moves between two looks for the host's cancel.
constexpr std::uint64_t kCopyPiece = 8u << 20;

// Copies `len` bytes at `in_offset` of the image into `out`; the image
// ending first is an error, and so is a cancel by the host (the copy stops
// within a piece).
pp::PluginResult<void> copy_out(int in, std::uint64_t in_offset, int out, std::uint64_t len) {
    // copy_file_range moves this offset itself, pread does not; that is why only the second path
    // below adds to it by hand. Neither uses the position of `in`, so several copies can share
    // that descriptor.
    auto in_off = static_cast<off_t>(in_offset);
    bool kernel = true;
    std::string buf;
    while (len > 0) {
        if (pp::request_cancelled()) return std::unexpected(pp::cancelled_error());
        if (kernel) {
            ssize_t n = ::copy_file_range(in, &in_off, out, nullptr,
                                          static_cast<std::size_t>(std::min<std::uint64_t>(len, kCopyPiece)), 0);
            if (n > 0) {
                len -= static_cast<std::uint64_t>(n);
                continue;
            }
            // Zero bytes before `len` is used up means the end of the image. Without this return
            // the loop would ask for the same bytes for ever.
            if (n == 0) return fail(PluginErrorKind::Other, fmt::format("the image ends at byte {} (short read)", in_off));
            if (errno == EINTR) continue;
            // These errors mean that the kernel cannot copy between this pair of files, for
            // example across file systems. Anything else is a real failure and ends the copy.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) {
                return fail(PluginErrorKind::Other, base::last_os_error_text());
            }
            // The switch is for the rest of this copy and can happen midway: in_off and len
            // already count what the kernel moved, and the kernel advanced the position of `out`,
            // so the writes carry on at the right byte. The buffer is made only here, as the
            // kernel path needs none.
            kernel = false;
            buf.resize(pp::kStreamChunkSize);
        }
        ssize_t got =
            ::pread(in, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(len, buf.size())), in_off);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(PluginErrorKind::Other, base::last_os_error_text());
        }
        if (got == 0) return fail(PluginErrorKind::Other, fmt::format("the image ends at byte {} (short read)", in_off));
        if (auto w = base::write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(got))); !w) {
            return fail(PluginErrorKind::Other, base::os_error_text(w.error()));
        }
        in_off += got;
        len -= static_cast<std::uint64_t>(got);
    }
    return {};
}

}  // namespace

// An image without Rock Ridge modes gets 0755 for directories and 0644 for files. A record marked
// both directory and link is answered as a directory.
pp::WireEntry iso_wire_entry(const IsoImage& image, const IsoRecord& rec) {
    pp::WireEntry e;
    e.name = image.shown_name(rec);
    e.size = rec.size;
    e.mode = rec.mode.value_or(rec.is_dir ? 0755 : 0644);
    e.is_dir = rec.is_dir;
    e.is_symlink = rec.is_symlink && !rec.is_dir;
    e.mtime = rec.mtime;
    return e;
}

// The image opened here serves only as a check and is closed again on return; open_image opens its
// own. An error is kept for the life of the object. The parse error, which already begins with
// "failed", is kept as it is, and the others get "open: " in front.
IsoPlugin::IsoPlugin(std::string image_path) : image_path_(std::move(image_path)) {
    base::UniqueFd fd(::open(image_path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        open_error_ = "open: " + base::last_os_error_text();
        return;
    }
    auto image = IsoImage::open(std::move(fd), stderr_warnings());
    if (!image) open_error_ = image.error().starts_with("failed") ? image.error() : "open: " + image.error();
}

// The pointer returned is to image_ itself, so it holds only until a later call finds the file
// changed and replaces the image.
pp::PluginResult<IsoImage*> IsoPlugin::open_image() {
    if (open_error_) return fail(PluginErrorKind::Other, *open_error_);
    struct stat st {};
    if (::stat(image_path_.c_str(), &st) != 0) return std::unexpected(pp::PluginError::last_os_error());
    // The change time and the nanoseconds are part of the identity so that a file rewritten in
    // place with the same size and inode is still noticed.
    std::vector<std::int64_t> id{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                                 static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                 st.st_mtim.tv_nsec, static_cast<std::int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec};
    if (image_ && id == image_id_) return &*image_;
    // Dropping the old image first means that a failed opening leaves nothing stale behind: image_
    // stays empty and the next request tries again.
    image_.reset();
    auto image = IsoImage::open_path(image_path_, stderr_warnings());
    if (!image) return fail(PluginErrorKind::Other, image.error());
    image_ = std::move(*image);
    image_id_ = std::move(id);
    return &*image_;
}

pp::PluginResult<std::vector<pp::WireEntry>> IsoPlugin::list(const std::string& path) {
    ZORVIK_TRY_ASSIGN(auto image, open_image());
    const std::string key = pp::normalize_vfs_path(path);
    IsoRecord dir = image->root();
    // Blocks of the directories from the root down to the one listed. For "/a/b", find fills in
    // the root and a, and the push below adds b; for "/" the push adds the root alone.
    std::vector<std::uint32_t> chain;
    if (key != "/") {
        auto found = image->find(key, &chain);
        if (!found) return fail(PluginErrorKind::Other, found.error());
        if (!*found) return fail(PluginErrorKind::NotFound, fmt::format("not found: {}", key));
        if (!(*found)->is_dir) return fail(PluginErrorKind::NotADirectory, fmt::format("not a directory: {}", key));
        dir = std::move(**found);
    }
    chain.push_back(dir.block());
    auto records = image->read_dir(dir);
    if (!records) return fail(PluginErrorKind::Other, records.error());
    std::vector<pp::WireEntry> out;
    out.reserve((*records)->records.size());
    for (const auto& rec : (*records)->records) {
        if (is_dot_entry(rec.name) || rec.relocated) continue;
        if (rec.is_dir && std::find(chain.begin(), chain.end(), rec.block()) != chain.end()) {
            // A directory that is one of its own ancestors would never end a walk.
            std::fputs(
                fmt::format("isovane: warning: directory loop at {}/{} dropped\n", key == "/" ? "" : key, rec.name)
                    .c_str(),
                stderr);
            continue;
        }
        out.push_back(iso_wire_entry(*image, rec));
    }
    // Names are ordered by their bytes, so upper case ASCII sorts before lower case.
    std::stable_sort(out.begin(), out.end(),
                     [](const pp::WireEntry& a, const pp::WireEntry& b) { return a.name < b.name; });
    return out;
}

// The refusals come before any look at the image, so they read the same even when the image could
// not be opened.
pp::PluginResult<void> IsoPlugin::mkdir(const std::string&) { return read_only(); }
pp::PluginResult<void> IsoPlugin::rename(const std::string&, const std::string&) { return read_only(); }
pp::PluginResult<void> IsoPlugin::remove(const std::string&, bool) { return read_only(); }
pp::PluginResult<void> IsoPlugin::write(const std::string&, std::string) { return read_only(); }
pp::PluginResult<void> IsoPlugin::upload_local(const std::string&, const std::string&, std::uint64_t, std::uint64_t) {
    return read_only();
}

// A fixed answer that does not depend on the image, so it is given even when open_error_ is set.
pp::PluginResult<pp::Capabilities> IsoPlugin::capabilities() {
    pp::Capabilities c;
    c.can_read_range = true;
    c.can_local_transfer = true;
    c.can_download_batch = true;
    c.can_create_batch_files = true;
    return c;
}

// A symbolic link passes as a file here, and reading it gives its target. The root is "no such
// file", because find has no record for "/".
pp::PluginResult<IsoRecord> IsoPlugin::find_file(const IsoImage& image, const std::string& key) const {
    auto found = image.find(key);
    if (!found) return fail(PluginErrorKind::Other, found.error());
    if (!*found) return fail(PluginErrorKind::NotFound, fmt::format("no such file: {}", key));
    if ((*found)->is_dir) return fail(PluginErrorKind::NotADirectory, fmt::format("is a directory: {}", key));
    return std::move(**found);
}

pp::PluginResult<std::string> IsoPlugin::read(const std::string& path, std::uint64_t cap) {
    ZORVIK_TRY_ASSIGN(auto image, open_image());
    const std::string key = pp::normalize_vfs_path(path);
    ZORVIK_TRY_ASSIGN(auto rec, find_file(*image, key));
    // The caller's cap can lower the limit but not raise it above kMaxReplyBytes.
    const std::uint64_t limit = std::min(cap, kMaxReplyBytes);
    if (rec.size > limit)
        return fail(PluginErrorKind::TooLarge, pp::exceeds_cap_text(rec.size, limit));
    // Checked before the buffer is made, so a record whose extents run past the image costs no
    // allocation.
    if (auto c = image->check_extents(rec); !c) return fail(PluginErrorKind::Other, c.error());
    std::string data(static_cast<std::size_t>(rec.size), '\0');
    if (auto r = image->read_data(rec, 0, data.data(), data.size()); !r)
        return fail(PluginErrorKind::Other, r.error());
    return data;
}

pp::PluginResult<std::string> IsoPlugin::read_range(const std::string& path, std::uint64_t offset,
                                                    std::uint64_t length) {
    ZORVIK_TRY_ASSIGN(auto image, open_image());
    const std::string key = pp::normalize_vfs_path(path);
    ZORVIK_TRY_ASSIGN(auto rec, find_file(*image, key));
    // A range that starts at or past the end is an empty answer, not an error. After this test the
    // subtraction cannot wrap: with a size of 100, offset 90 and length 50 give n = 10.
    if (offset >= rec.size) return std::string();
    const std::uint64_t n = std::min(length, rec.size - offset);
    if (n > kMaxReplyBytes)
        return fail(PluginErrorKind::TooLarge, pp::exceeds_cap_text(n, kMaxReplyBytes));
    std::string data(static_cast<std::size_t>(n), '\0');
    if (auto r = image->read_data(rec, offset, data.data(), data.size()); !r)
        return fail(PluginErrorKind::Other, r.error());
    return data;
}

pp::PluginResult<pp::WireEntry> IsoPlugin::stat(const std::string& path) {
    ZORVIK_TRY_ASSIGN(auto image, open_image());
    const std::string key = pp::normalize_vfs_path(path);
    // find answers nothing for the root, so its entry is made up here, with no modification time.
    if (key == "/") return pp::WireEntry{"/", std::nullopt, 0, 0755, true, false};
    auto found = image->find(key);
    if (!found) return fail(PluginErrorKind::Other, found.error());
    if (!*found) return fail(PluginErrorKind::NotFound, fmt::format("stat: not found: {}", path));
    pp::WireEntry e = iso_wire_entry(*image, **found);
    // The lookup ignores ASCII case: the name answered is the one asked for.
    e.name = (*found)->rock_ridge_name ? std::string(pp::vfs_file_name(key))
                                       : strip_version_suffix(std::string(pp::vfs_file_name(key)));
    return e;
}

// Data stored as it is goes extent by extent through copy_out; the rest has to pass through
// memory. Callers run check_extents first, so that a bad extent is reported before the output is
// made.
pp::PluginResult<void> IsoPlugin::copy_data(const IsoImage& image, const IsoRecord& rec, int out, std::uint64_t pos,
                                            std::uint64_t end) {
    if (rec.is_symlink || rec.zisofs) {
        // A link's target, or a compressed file's bytes decoded piece by piece.
        std::string buf;
        while (pos < end) {
            if (pp::request_cancelled()) return std::unexpected(pp::cancelled_error());
            // A piece of 1 MiB is a whole number of zisofs blocks (at most 128 KiB each), so a
            // copy that starts at 0 decodes no block twice.
            buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(end - pos, 1u << 20)));
            if (auto r = image.read_data(rec, pos, buf.data(), buf.size()); !r)
                return fail(PluginErrorKind::Other, r.error());
            if (auto w = base::write_all(out, buf); !w) return std::unexpected(pp::PluginError::from_errno(w.error()));
            pos += buf.size();
        }
        return {};
    }
    // The extents are laid end to end to place `pos`. With lengths 4096 and 1000, pos 5000 and end
    // 5096 skip the first extent; in the second, extent_start is 4096, so 96 bytes are copied from
    // 904 bytes into its block.
    std::uint64_t extent_start = 0;
    for (const auto& e : rec.extents) {
        const std::uint64_t extent_end = extent_start + e.length;
        if (pos < extent_end && pos < end) {
            const std::uint64_t n = std::min(extent_end, end) - pos;
            const std::uint64_t at = std::uint64_t{e.block} * kBlockSize + (pos - extent_start);
            ZORVIK_TRY(copy_out(image.fd(), at, out, n));
            // `pos` now stands at the end of this extent or at `end`, so the next extent is read
            // from its own first byte.
            pos += n;
        }
        extent_start = extent_end;
    }
    return {};
}

// The lookup and the extent check come before the target is opened, so a request for a missing or
// damaged file leaves the local destination alone.
pp::PluginResult<void> IsoPlugin::download_local(const std::string& source, const std::string& local_destination,
                                                 std::uint64_t offset, std::uint64_t length) {
    ZORVIK_TRY_ASSIGN(auto image, open_image());
    const std::string key = pp::normalize_vfs_path(source);
    ZORVIK_TRY_ASSIGN(auto rec, find_file(*image, key));
    if (auto c = image->check_extents(rec); !c) return fail(PluginErrorKind::Other, c.error());
    ZORVIK_TRY_ASSIGN(auto out, pp::open_local_target(local_destination, offset));
    // Taking the minimum before adding keeps a huge length from overflowing: size 100, offset 40
    // and the largest length give end 100. An offset at or past the end gives an empty range, and
    // the target is still opened and closed.
    const std::uint64_t end = offset >= rec.size ? offset : offset + std::min(length, rec.size - offset);
    ZORVIK_TRY(copy_data(*image, rec, out.get(), offset, end));
    ZORVIK_TRY(pp::close_local_target(out));
    return {};
}

// Works in two passes: every item is looked up and given an order and a size, then copy_batch
// calls copy_item for the entries found.
pp::PluginResult<void> IsoPlugin::download_batch(pp::Op::DownloadBatch request, const pp::ProgressSink& progress) {
    ZORVIK_TRY_ASSIGN(auto image, open_image());
    // In the order of the files' data on the image: the reads go forward.
    // Files stored as they are, up to a few MiB, are made by several
    // writers at once (the kernel's work per file is most of their cost).
    auto items = pp::find_batch_entries<IsoRecord>(
        request, progress, [&](const pp::DownloadItem& asked) -> pp::PluginResult<pp::BatchEntry<IsoRecord>> {
            ZORVIK_TRY_ASSIGN(auto rec, find_file(*image, pp::normalize_vfs_path(asked.source)));
            if (auto c = image->check_extents(rec); !c) return fail(PluginErrorKind::Other, c.error());
            pp::BatchEntry<IsoRecord> found;
            found.size = rec.size;
            // A link's target is in its record, so there is no data block to sort it by.
            found.order = rec.is_symlink ? 0 : rec.block();
            // Compressed files are left out because their cost is in the decoding, and large ones
            // because of their size.
            found.shared = !rec.zisofs && rec.size <= pp::kSharedCopyMax;
            found.entry = std::move(rec);
            return found;
        });
    // May run in several writers at once. That works because copy_data reads at explicit offsets
    // and changes nothing in the image; find and read_dir fill caches and must not be called from
    // here. `index` leads from an entry back to the item it was asked for by.
    auto copy_item = [&](std::size_t at) {
        const IsoRecord& rec = items[at].entry;
        return pp::write_batch_file(request.items[items[at].index],
                                    [&](int out) { return copy_data(*image, rec, out, 0, rec.size); });
    };
    return pp::copy_batch(request, items, progress,
                          {.copy = copy_item, .writers = pp::kBatchWriters});
}

}  // namespace zorvik::isovane
