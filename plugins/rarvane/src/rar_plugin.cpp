/*
 * Serves a RAR volume set as a read-only file tree. The constructor reads the headers twice, with
 * the plugin's own walk and with the archive library, compares the two views and fills the index.
 * Listing and stat calls answer from the index; data calls turn a path into a node, bring one
 * shared forward-only cursor to it with seek and pull bytes with read_piece, which checks length
 * and checksum at the entry's end. The outcome is kept per entry, so that range reads can refuse
 * damaged data. Going backwards means opening the archive again.
 */
#include "rar_plugin.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <cstdio>

#include <fmt/format.h>

#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/plugin_protocol/download_batch.hpp"
#include "zorvik/plugin_protocol/packer.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::rarvane {

namespace {

using pp::PluginErrorKind;

// The most that is decoded in one step, and so the distance between two looks at a cancel request
// in seek and copy_entry.
constexpr std::size_t kPiece = 256uz * 1024;

std::unexpected<pp::PluginError> fail(PluginErrorKind kind, std::string text) {
    return std::unexpected(pp::PluginError{kind, std::move(text)});
}

std::unexpected<pp::PluginError> read_only() { return fail(PluginErrorKind::ReadOnly, std::string(kReadOnlyText)); }

// Details go to stderr, as one write of a finished line; the host gets the text of the error code
// instead.
void log_detail(std::string_view what, const std::string& detail) {
    if (detail.empty()) return;
    std::string line = fmt::format("rarvane: {}: {}\n", what, detail);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// An entry as its header stored it: the mode and time when the header has
// them, a symbolic link with its target's length as its size.
pp::WireEntry wire_entry(std::string_view name, const RarNode& n, bool as_dir) {
    pp::WireEntry e{std::string(name), std::nullopt, 0, as_dir ? 0755u : 0644u, as_dir, false};
    // A path can be both a folder and a file, and as_dir picks the side described. Without a
    // header for that side, as for a folder known only from "a/b", the defaults stand: 0755 or
    // 0644, no time, size 0.
    if (!n.has_entry || n.entry_is_dir != as_dir) return e;
    if (n.mode != 0) e.mode = n.mode;
    // The wire field is unsigned, so a time before 1970 is left out instead of turning into a huge
    // number.
    if (n.has_mtime && n.mtime >= 0) e.mtime = static_cast<std::uint64_t>(n.mtime);
    if (!as_dir) {
        e.size = n.size;
        e.is_symlink = n.is_symlink;
    }
    return e;
}

std::uint64_t path_hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

std::uint32_t crc_update(std::uint32_t crc, const char* data, std::size_t n) {
    while (n > 0) {
        // zlib takes the length as uInt, so longer buffers go in steps of 1 GiB.
        const auto part = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(data), part));
        data += part;
        n -= part;
    }
    return crc;
}

}  // namespace

// Failure does not throw: open_error_ is set and check_open_error reports it to the calls that
// need the archive. The index may be half filled by then, so those calls must look at the error
// before anything else.
RarPlugin::RarPlugin(std::string archive_path) : archive_path_(std::move(archive_path)) {
    auto set = VolumeSet::open(archive_path_);
    if (!set) {
        log_detail(archive_path_, set.error());
        open_error_ = "cannot open RAR: " + rar_code_text(kRarOpen, RarStage::Open);
        return;
    }
    // Every later opening uses this same list of volumes.
    volumes_ = set->paths();
    // Our own walk first: a block that claims more than its volume holds
    // is damage, whatever the library would make of it.
    scan_ = scan_rar_headers(*set);
    if (scan_.damaged) {
        log_detail(archive_path_, *scan_.damaged);
        open_error_ = "error reading header: " + rar_code_text(kRarBadData, RarStage::Header);
        return;
    }
    set_mismatch_ = scan_.broken_set;
    // Taken before the library reads the entries, so that a change during indexing shows at the
    // first volumes_changed.
    fingerprint_ = volume_fingerprint();
    auto reader = RarReader::open(volumes_);
    if (!reader) {
        log_detail(archive_path_, reader.error().detail);
        open_error_ = "cannot open RAR: " + rar_code_text(reader.error().code, RarStage::Open);
        return;
    }
    // Numbers the library's headers from 0. The same number indexes scan_.files and header_paths_
    // and is what seek counts up to, so each header takes one, even if its name resolves to "/"
    // and the index leaves it out.
    std::uint32_t ordinal = 0;
    for (;; ++ordinal) {
        auto h = (*reader)->next();
        if (!h) {
            log_detail(archive_path_, h.error().detail);
            // A bad archive at the very first header means the file was not recognised at all, so
            // it is reported as a failure to open.
            open_error_ = (ordinal == 0 && h.error().code == kRarBadArchive)
                              ? "cannot open RAR: " + rar_code_text(kRarBadArchive, RarStage::Open)
                              : "error reading header: " + rar_code_text(h.error().code, RarStage::Header);
            return;
        }
        if (!*h) break;
        const RarHeader& head = **h;
        RarEntryMeta meta{head.size, head.is_dir, head.is_symlink, head.link_target, head.mode, head.mtime,
                          head.raw_name};
        header_paths_.push_back(path_hash(rar_entry_path(head.name)));
        // A hard link serves the data of the file it names, as extracted.
        std::uint32_t data_ordinal = ordinal;
        if (!head.hardlink.empty() && !head.is_dir && !head.is_symlink) {
            // Finds only entries indexed before the link; otherwise the link keeps its own size
            // and number. If header 0 is a file of 100 bytes and header 3 links to it, the link
            // gets size 100 and ordinal 0. A link to that link ends at ordinal 0 too, since the
            // target's number is already resolved.
            if (auto t = index_.find(rar_entry_path(head.hardlink))) {
                const RarNode& target = index_.node(*t);
                if (target.has_entry && !target.entry_is_dir && !target.is_symlink) {
                    meta.size = target.size;
                    data_ordinal = target.ordinal;
                }
            }
        }
        if (auto bad = index_.add(head.name, meta, data_ordinal)) {
            open_error_ = "error reading header: " + *bad;
            return;
        }
        const RarFileFacts* f = facts(ordinal);
        // Where the walk gave up there is nothing to compare, so a missing record counts as a
        // disagreement only when the walk followed the whole archive.
        if (!scan_.unknown && !set_mismatch_ && (!f || f->is_dir != head.is_dir)) set_mismatch_ = true;
        if (auto s = (*reader)->skip(); !s) {
            log_detail(archive_path_, s.error().detail);
            open_error_ = "error reading header: " + rar_code_text(s.error().code, RarStage::Process);
            return;
        }
    }
    // The loop catches entries the walk did not see; this catches the walk having seen more than
    // the library.
    if (!scan_.unknown && scan_.files.size() != ordinal) set_mismatch_ = true;
    // The volumes say one thing and the library reads another (a volume
    // repeated, missing from the middle or out of order): no data can be
    // trusted, and none is served.
    if (set_mismatch_) log_detail(archive_path_, "the header walk and the archive library disagree on the entries");
}

std::vector<std::int64_t> RarPlugin::volume_fingerprint() const {
    std::vector<std::int64_t> out;
    out.reserve(volumes_.size() * 4);
    for (const auto& v : volumes_) {
        struct stat st {};
        // A volume that cannot be examined counts as four zeros, so its vanishing changes the
        // fingerprint as well.
        if (::stat(v.c_str(), &st) != 0) st = {};
        out.insert(out.end(), {static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                               static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec});
    }
    return out;
}

bool RarPlugin::volumes_changed() {
    auto now = volume_fingerprint();
    if (now == fingerprint_) return false;
    // The new state replaces the old, so one change is reported once: the caller has to drop what
    // it knew right then.
    fingerprint_ = std::move(now);
    return true;
}

// Null means that nothing is known of the entry, not that it is in order; callers leave out the
// check in question. The pointer stays good because scan_ does not change after construction.
const RarFileFacts* RarPlugin::facts(std::uint32_t ordinal) const {
    if (scan_.unknown || set_mismatch_ || ordinal >= scan_.files.size()) return nullptr;
    return &scan_.files[ordinal];
}

pp::PluginResult<void> RarPlugin::check_open_error() const {
    if (open_error_) return fail(PluginErrorKind::Other, *open_error_);
    return {};
}

pp::PluginResult<std::vector<pp::WireEntry>> RarPlugin::list(const std::string& path) {
    ZORVIK_TRY(check_open_error());
    const std::string key = pp::normalize_vfs_path(path);
    auto node = index_.find(key);
    if (!node || !index_.node(*node).in_dirs) {
        return fail(PluginErrorKind::NotADirectory, fmt::format("not a directory: {}", key));
    }
    std::vector<pp::WireEntry> out;
    // Two passes, because a path that is both folder and file is listed twice: headers "a" and
    // "a/b" give a folder "a" and a file "a".
    index_.for_each_child(*node, [&](std::uint32_t, const RarNode& n) {
        if (n.in_dirs) out.push_back(wire_entry(index_.name(n), n, true));
    });
    index_.for_each_child(*node, [&](std::uint32_t, const RarNode& n) {
        if (n.has_entry && !n.entry_is_dir) out.push_back(wire_entry(index_.name(n), n, false));
    });
    // Stable, so that of two equal names the folder stays before the file.
    std::stable_sort(out.begin(), out.end(),
                     [](const pp::WireEntry& a, const pp::WireEntry& b) { return a.name < b.name; });
    return out;
}

pp::PluginResult<void> RarPlugin::mkdir(const std::string&) { return read_only(); }
pp::PluginResult<void> RarPlugin::rename(const std::string&, const std::string&) { return read_only(); }
pp::PluginResult<void> RarPlugin::remove(const std::string&, bool) { return read_only(); }
pp::PluginResult<void> RarPlugin::write(const std::string&, std::string) { return read_only(); }
pp::PluginResult<void> RarPlugin::upload_local(const std::string&, const std::string&, std::uint64_t, std::uint64_t) {
    return read_only();
}

pp::PluginResult<pp::Capabilities> RarPlugin::capabilities() {
    pp::Capabilities c;
    c.can_read_range = true;
    c.can_read_stream = true;
    c.can_local_transfer = true;
    c.can_stat_tree = true;
    c.can_download_batch = true;
    c.can_create_batch_files = true;
    return c;
}

pp::PluginResult<pp::WireEntry> RarPlugin::stat(const std::string& path) {
    ZORVIK_TRY(check_open_error());
    const std::string key = pp::normalize_vfs_path(path);
    auto node = index_.find(key);
    // For a path that is both, the folder side answers here, while stat_tree and file_node take
    // the file side.
    if (node && index_.node(*node).in_dirs)
        return wire_entry(key == "/" ? "" : pp::vfs_file_name(key), index_.node(*node), true);
    if (node && index_.node(*node).has_entry) return wire_entry(pp::vfs_file_name(key), index_.node(*node), false);
    return fail(PluginErrorKind::NotFound, fmt::format("no such file: {}", key));
}

pp::PluginResult<pp::TreeStats> RarPlugin::stat_tree(const std::string& path) {
    ZORVIK_TRY(check_open_error());
    const std::string key = pp::normalize_vfs_path(path);
    auto node = index_.find(key);
    if (node && index_.node(*node).has_entry && !index_.node(*node).entry_is_dir) {
        return pp::TreeStats{index_.node(*node).size, 1};
    }
    if (!node || !index_.node(*node).in_dirs)
        return fail(PluginErrorKind::NotFound, fmt::format("no such path: {}", key));
    pp::TreeStats stats;
    // An explicit stack instead of recursion, since paths may be thousands of folders deep.
    std::vector<std::uint32_t> todo{*node};
    while (!todo.empty()) {
        const std::uint32_t cur = todo.back();
        todo.pop_back();
        index_.for_each_child(cur, [&](std::uint32_t id, const RarNode& n) {
            if (n.has_entry && !n.entry_is_dir) {
                // The sizes come from headers and can claim anything, so the sum stops at
                // UINT64_MAX instead of wrapping.
                stats.byte_count = n.size > UINT64_MAX - stats.byte_count ? UINT64_MAX : stats.byte_count + n.size;
                stats.file_count += 1;
            }
            if (n.first_child != UINT32_MAX) todo.push_back(id);
        });
    }
    return stats;
}

pp::PluginResult<std::uint32_t> RarPlugin::file_node(const std::string& key) const {
    auto node = index_.find(key);
    // A folder known only as an ancestor has no entry of its own and ends here as not found.
    if (!node || !index_.node(*node).has_entry)
        return fail(PluginErrorKind::NotFound, fmt::format("no such file: {}", key));
    if (index_.node(*node).entry_is_dir)
        return fail(PluginErrorKind::NotADirectory, fmt::format("is a directory: {}", key));
    return *node;
}

std::unexpected<pp::PluginError> RarPlugin::extract_failure(std::uint32_t node, const RarFailure& f) {
    // After an error the reader's state cannot be built on, so the cursor is dropped and the next
    // seek opens the archive anew.
    cursor_ = Cursor{};
    log_detail(archive_path_, f.detail);
    int code = f.code;
    const RarFileFacts* ff = facts(index_.node(node).ordinal);
    // The data ends in a volume that is not there.
    if (ff && ff->continues_past_end && (code == kRarRead || code == kRarBadData || code == kRarUnknown))
        code = kRarOpen;
    return fail(PluginErrorKind::Other, "extract: " + rar_code_text(code, RarStage::Process));
}

// On success the cursor stands in the node's entry at the offset, with the checksum run over all
// bytes before it. read_piece must follow a seek to the same node, as it reads wherever the cursor
// is.
pp::PluginResult<void> RarPlugin::seek(std::uint32_t node, const std::string& key, std::uint64_t offset) {
    const RarNode& n = index_.node(node);
    if (set_mismatch_) {
        return fail(PluginErrorKind::Other,
                    "extract: the volumes of this set do not fit together (a volume repeated, missing or out of order)");
    }
    const RarFileFacts* ff = facts(n.ordinal);
    if (ff && ff->encrypted) {
        return fail(PluginErrorKind::Other, "extract: " + rar_code_text(kRarMissingPassword, RarStage::Process));
    }
    const auto want = static_cast<std::int64_t>(n.ordinal);
    // The reader only goes forward. Standing in entry 5 at byte 300, it can go on to byte 500 or
    // to entry 9, but byte 100 or entry 4 needs a new reader. So does a finished entry, from which
    // nothing more can be read.
    const bool usable = cursor_.reader && (cursor_.ordinal < want ||
                                           (cursor_.ordinal == want && cursor_.pos <= offset && !cursor_.finished));
    if (!usable) {
        cursor_ = Cursor{};
        auto reader = RarReader::open(volumes_);
        if (!reader) {
            log_detail(archive_path_, reader.error().detail);
            return fail(PluginErrorKind::Other, "open: " + rar_code_text(reader.error().code, RarStage::Open));
        }
        cursor_.reader = std::move(*reader);
    }
    while (cursor_.ordinal < want) {
        // There is nothing to skip before the first header, nor behind an entry already read to
        // its end.
        if (cursor_.ordinal >= 0 && !cursor_.finished) {
            if (auto s = cursor_.reader->skip(); !s) {
                cursor_ = Cursor{};
                log_detail(archive_path_, s.error().detail);
                return fail(PluginErrorKind::Other, "skip: " + rar_code_text(s.error().code, RarStage::Process));
            }
        }
        auto h = cursor_.reader->next();
        if (!h) {
            cursor_ = Cursor{};
            log_detail(archive_path_, h.error().detail);
            return fail(PluginErrorKind::Other, "read header: " + rar_code_text(h.error().code, RarStage::Header));
        }
        if (!*h) {
            cursor_ = Cursor{};
            return fail(PluginErrorKind::NotFound, fmt::format("entry not found in archive: {}", key));
        }
        cursor_.ordinal += 1;
        cursor_.pos = 0;
        cursor_.crc = 0;
        cursor_.finished = false;
        if (cursor_.ordinal == want) {
            // The index tells entries apart by number, so a replaced archive could hand out
            // another file's data under this name. The path at this number must hash as it did
            // when the index was built.
            if (static_cast<std::size_t>(want) >= header_paths_.size() ||
                path_hash(rar_entry_path((*h)->name)) != header_paths_[static_cast<std::size_t>(want)]) {
                cursor_ = Cursor{};
                return fail(PluginErrorKind::Other,
                            fmt::format("archive changed on disk: {} is no longer where it was", key));
            }
            // Needed where the header walk knew nothing and facts gave null above: here the
            // library's own header tells.
            if ((*h)->data_encrypted) {
                cursor_ = Cursor{};
                return fail(PluginErrorKind::Other,
                            "extract: " + rar_code_text(kRarMissingPassword, RarStage::Process));
            }
        }
    }
    // Forward to the offset, reading: the checksum covers every byte.
    std::string skip;
    while (cursor_.pos < offset) {
        // The cursor is left as it is, since its position and checksum still agree and a later
        // request can go on from there.
        if (pp::request_cancelled()) return std::unexpected(pp::cancelled_error());
        if (skip.empty()) skip.resize(kPiece);
        ZORVIK_TRY_ASSIGN(auto got, read_piece(node, skip.data(),
                                               static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, offset - cursor_.pos))));
        if (got == 0) break;
    }
    return {};
}

// Returns 0 only at the end of an entry whose checks passed, now or on an earlier call. A caller
// that stops after the last byte without seeing that 0 has not had the length and checksum
// checked.
pp::PluginResult<std::size_t> RarPlugin::read_piece(std::uint32_t node, char* buf, std::size_t len) {
    if (cursor_.finished) return 0;
    const RarNode& n = index_.node(node);
    // A verdict on the entry's data, kept for every later range of it.
    auto judged = [&](std::unexpected<pp::PluginError> e) {
        // Keyed by ordinal, so a hard link shares the verdict of the file it names.
        verdicts_[n.ordinal] = e.error();
        return e;
    };
    auto got = cursor_.reader->read(buf, len);
    if (!got) {
        const int code = got.error().code;
        auto e = extract_failure(node, got.error());
        // Only these codes are held against the entry. Others, such as a read error, are reported
        // but not kept, so the next request tries again.
        if (code == kRarBadData || code == kRarUnknownFormat || code == kRarMissingPassword) return judged(e);
        return e;
    }
    if (*got > 0) {
        cursor_.crc = crc_update(cursor_.crc, buf, *got);
        cursor_.pos += *got;
        // Checked at every piece, so an entry that unpacks to more than its header says is stopped
        // at once and not followed to its end.
        if (cursor_.pos > n.size) {
            cursor_ = Cursor{};
            return judged(fail(PluginErrorKind::Other, "extract: entry data longer than its recorded size"));
        }
        return *got;
    }
    // The end of the entry: its length and checksum are checked before the
    // last piece counts as read.
    if (cursor_.pos < n.size) return judged(extract_failure(node, RarFailure{kRarRead, "entry data ends early"}));
    const RarFileFacts* ff = facts(n.ordinal);
    // Without a known checksum the length is the only check made here.
    if (ff && ff->has_crc && ff->crc != cursor_.crc) {
        // The text is put together before extract_failure runs, because that call resets the
        // cursor and the checksum in it.
        return judged(extract_failure(
            node, RarFailure{kRarBadData, fmt::format("checksum {:08x}, header says {:08x}", cursor_.crc, ff->crc)}));
    }
    cursor_.finished = true;
    // An empty verdict means passed; an ordinal missing from the map means not judged yet.
    verdicts_[n.ordinal] = std::nullopt;
    return 0;
}

pp::PluginResult<void> RarPlugin::verify(std::uint32_t node, const std::string& key, std::uint64_t offset,
                                         std::string& out) {
    // Starts at 0 whatever the range, because the checksum needs the whole entry. The bytes asked
    // for are picked out on the way, so they need no second decoding.
    ZORVIK_TRY(seek(node, key, 0));
    std::string buf(kPiece, '\0');
    std::uint64_t pos = 0;
    for (;;) {
        ZORVIK_TRY_ASSIGN(auto got, read_piece(node, buf.data(), buf.size()));
        if (got == 0) return {};
        // The overlap of this piece with the range asked for.
        const std::uint64_t lo = std::max(pos, offset), hi = std::min(pos + got, offset + out.size());
        if (lo < hi) std::copy_n(buf.data() + (lo - pos), hi - lo, out.data() + (lo - offset));
        pos += got;
    }
}

pp::PluginResult<std::string> RarPlugin::read(const std::string& path, std::uint64_t cap) {
    ZORVIK_TRY(check_open_error());
    const std::string key = pp::normalize_vfs_path(path);
    ZORVIK_TRY_ASSIGN(auto node, file_node(key));
    const std::uint64_t size = index_.node(node).size;
    const std::uint64_t limit = std::min(cap, kMaxReplyBytes);
    // Judged by the header's size, before read_whole allocates that much.
    if (size > limit) return fail(PluginErrorKind::TooLarge, pp::exceeds_cap_text(size, limit));
    return read_whole(node, key);
}

pp::PluginResult<std::string> RarPlugin::read_whole(std::uint32_t node, const std::string& key) {
    const RarNode& entry = index_.node(node);
    // A link's text lies in the index, so the archive is not touched.
    if (entry.is_symlink) return std::string(index_.link_target(entry));
    ZORVIK_TRY(seek(node, key, 0));
    std::string out(static_cast<std::size_t>(entry.size), '\0');
    std::size_t have = 0;
    for (;;) {
        // One byte of room past the size lets an overlong entry show itself.
        char extra;
        // Once out is full, reading goes on into the spare byte until read_piece returns 0: that
        // last call runs the end checks. An empty entry starts there directly.
        char* at = have < out.size() ? out.data() + have : &extra;
        ZORVIK_TRY_ASSIGN(auto got, read_piece(node, at, have < out.size() ? std::min(out.size() - have, kPiece) : 1));
        if (got == 0) break;
        have += got;
    }
    return out;
}

pp::PluginResult<std::string> RarPlugin::read_range(const std::string& path, std::uint64_t offset,
                                                    std::uint64_t length) {
    ZORVIK_TRY(check_open_error());
    const std::string key = pp::normalize_vfs_path(path);
    ZORVIK_TRY_ASSIGN(auto node, file_node(key));
    const std::uint64_t size = index_.node(node).size;
    // An offset at or past the end gives an empty answer, not an error, and keeps size - offset
    // below from wrapping. With size 1000, offset 900 and length 500, 100 bytes are served.
    if (offset >= size) return std::string();
    const std::uint64_t n = std::min(length, size - offset);
    if (n > kMaxReplyBytes)
        return fail(PluginErrorKind::TooLarge, pp::exceeds_cap_text(n, kMaxReplyBytes));
    const RarNode& entry = index_.node(node);
    if (entry.is_symlink) return std::string(index_.link_target(entry).substr(offset, n));
    std::string out(static_cast<std::size_t>(n), '\0');
    // A range is served only from an entry that passed its checks: the first
    // range asked for reads the entry whole.
    if (volumes_changed()) verdicts_.clear();
    // Three cases: not judged yet, so the entry is read whole; failed, so the kept error is
    // returned without reading; passed, so only the way to the range is read.
    if (auto v = verdicts_.find(entry.ordinal); v == verdicts_.end()) {
        ZORVIK_TRY(verify(node, key, offset, out));
        return out;
    } else if (v->second) {
        return std::unexpected(*v->second);
    }
    ZORVIK_TRY(seek(node, key, offset));
    std::size_t have = 0;
    while (have < out.size()) {
        ZORVIK_TRY_ASSIGN(auto got, read_piece(node, out.data() + have, std::min(out.size() - have, kPiece)));
        if (got == 0) return extract_failure(node, RarFailure{kRarRead, "entry data ends early"});
        have += got;
    }
    // A range that touches the end reads once more, so that read_piece meets the end, checks it
    // and marks the cursor finished.
    if (offset + n == size) {
        char probe;
        ZORVIK_TRY(read_piece(node, &probe, 1));
    }
    return out;
}

pp::PluginResult<std::uint64_t> RarPlugin::open_read_stream(const std::string& path) {
    ZORVIK_TRY(check_open_error());
    const std::string key = pp::normalize_vfs_path(path);
    ZORVIK_TRY_ASSIGN(auto node, file_node(key));
    // Refused here, so that the caller learns it when opening and not at the first chunk.
    if (const RarFileFacts* ff = facts(index_.node(node).ordinal); ff && ff->encrypted) {
        return fail(PluginErrorKind::Other, "extract: " + rar_code_text(kRarMissingPassword, RarStage::Process));
    }
    const std::uint64_t id = next_stream_id_++;
    // A stream is a node and a position and holds no reader, so many can be open over the one
    // cursor.
    streams_[id] = Stream{node, key, 0};
    return id;
}

pp::PluginResult<std::string> RarPlugin::read_stream_next(std::uint64_t stream_id) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return fail(PluginErrorKind::Other, fmt::format("unknown stream {}", stream_id));
    Stream& s = it->second;
    if (const RarNode& n = index_.node(s.node); n.is_symlink) {
        // The target in one piece, then the end.
        std::string chunk(index_.link_target(n).substr(std::min<std::uint64_t>(s.pos, n.size)));
        if (chunk.empty()) streams_.erase(it);
        else s.pos += chunk.size();
        return chunk;
    }
    // Sought anew for each chunk, because another call may have moved the cursor. If none did, it
    // already stands at s.pos and nothing is reread; two streams taking turns on different entries
    // make it reopen the archive.
    if (auto r = seek(s.node, s.key, s.pos); !r) {
        streams_.erase(it);
        return std::unexpected(r.error());
    }
    std::string chunk(kPiece, '\0');
    auto got = read_piece(s.node, chunk.data(), chunk.size());
    if (!got) {
        streams_.erase(it);
        return std::unexpected(got.error());
    }
    // The empty chunk comes only after the end checks passed; an entry with a bad checksum ends in
    // an error instead. Either way the stream is gone and its id unknown from then on.
    if (*got == 0) {
        streams_.erase(it);
        return std::string();
    }
    s.pos += *got;
    chunk.resize(*got);
    return chunk;
}

pp::PluginResult<void> RarPlugin::close_read_stream(std::uint64_t stream_id) {
    // An id already dropped at the end or by an error is fine here: erase does nothing.
    streams_.erase(stream_id);
    return {};
}

// The caller keeps start + want within the entry's size; the end test below relies on it.
pp::PluginResult<void> RarPlugin::copy_entry(std::uint32_t node, const std::string& key, int out, std::uint64_t start,
                                             std::uint64_t want) {
    const RarNode& entry = index_.node(node);
    if (entry.is_symlink) {
        // The target's text: the host makes the link from it.
        if (auto w = base::write_all(out, index_.link_target(entry).substr(start, want)); !w) {
            return std::unexpected(pp::PluginError::from_errno(w.error()));
        }
        return {};
    }
    ZORVIK_TRY(seek(node, key, start));
    // Room for the bytes asked for and the look past their end, at most a piece.
    std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, want + 1)), '\0');
    std::uint64_t copied = 0;
    while (copied < want) {
        // A cancel by the host stops the copy within a piece.
        if (pp::request_cancelled()) return std::unexpected(pp::cancelled_error());
        ZORVIK_TRY_ASSIGN(auto got, read_piece(node, buf.data(),
                                               static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), want - copied))));
        if (got == 0) return extract_failure(node, RarFailure{kRarRead, "entry data ends early"});
        if (auto w = base::write_all(out, std::string_view(buf.data(), got)); !w) {
            return std::unexpected(pp::PluginError::from_errno(w.error()));
        }
        copied += got;
    }
    // A copy that reaches the end of the entry ends with its checks.
    if (start + want == entry.size) {
        // A failure here fails the copy although all its bytes are already written to the target.
        ZORVIK_TRY(read_piece(node, buf.data(), 1));
    }
    return {};
}

pp::PluginResult<void> RarPlugin::download_local(const std::string& source, const std::string& local_destination,
                                                 std::uint64_t offset, std::uint64_t length) {
    ZORVIK_TRY(check_open_error());
    const std::string key = pp::normalize_vfs_path(source);
    ZORVIK_TRY_ASSIGN(auto node, file_node(key));
    const std::uint64_t size = index_.node(node).size;
    // An offset past the end is pulled back to it, leaving nothing to copy; want is cut so that
    // start + want does not pass size.
    const std::uint64_t start = std::min(offset, size);
    const std::uint64_t want = std::min(length, size - start);
    // Found in the archive before the target is touched.
    if (!index_.node(node).is_symlink) ZORVIK_TRY(seek(node, key, start));
    ZORVIK_TRY_ASSIGN(auto out, pp::open_local_target(local_destination, offset));
    ZORVIK_TRY(copy_entry(node, key, out.get(), start, want));
    ZORVIK_TRY(pp::close_local_target(out));
    return {};
}

pp::PluginResult<void> RarPlugin::download_batch(pp::Op::DownloadBatch request, const pp::ProgressSink& progress) {
    ZORVIK_TRY(check_open_error());
    struct Found {
        std::uint32_t node = 0;
        std::string key;
        // A small entry read whole before a writer thread makes its file.
        std::optional<pp::PluginResult<std::string>> loaded;
    };
    // In archive order: the one reader goes forward through the whole batch,
    // decoding every entry once. Small entries are read into memory a few
    // MiB at a time and their files made by several writers at once (the
    // kernel's work per file is most of their cost).
    auto items = pp::find_batch_entries<Found>(
        request, progress, [&](const pp::DownloadItem& asked) -> pp::PluginResult<pp::BatchEntry<Found>> {
            std::string key = pp::normalize_vfs_path(asked.source);
            ZORVIK_TRY_ASSIGN(auto node, file_node(key));
            pp::BatchEntry<Found> found;
            found.size = index_.node(node).size;
            found.order = index_.node(node).ordinal;
            found.shared = found.size <= pp::kSharedCopyMax;
            found.entry.node = node;
            found.entry.key = std::move(key);
            return found;
        });
    auto load = [&](std::size_t at) {
        Found& f = items[at].entry;
        // The result is kept with its error, if any, and copy_item reports it for this item.
        f.loaded = read_whole(f.node, f.key);
    };
    auto copy_item = [&](std::size_t at) -> pp::PluginResult<void> {
        Found& f = items[at].entry;
        // The items are in archive order, not in the order asked for, so index leads back to the
        // request.
        const pp::DownloadItem& asked = request.items[items[at].index];
        if (!f.loaded) {
            // Without loaded data the copy goes through the shared cursor; with it, only this
            // item's memory and its own file are touched.
            return pp::write_batch_file(asked, [&](int out) {
                return copy_entry(f.node, f.key, out, 0, index_.node(f.node).size);
            });
        }
        auto data = std::move(*f.loaded);
        // Moved out and cleared, so the memory goes as soon as this file is written and not with
        // the whole batch.
        f.loaded.reset();
        if (!data) return std::unexpected(std::move(data.error()));
        return pp::write_batch_file(asked, [&](int out) -> pp::PluginResult<void> {
            if (auto w = base::write_all(out, *data); !w) return std::unexpected(pp::PluginError::from_errno(w.error()));
            return {};
        });
    };
    return pp::copy_batch(request, items, progress,
                          {.copy = copy_item,
                           .load = load,
                           .writers = pp::kBatchWriters});
}

}  // namespace zorvik::rarvane
