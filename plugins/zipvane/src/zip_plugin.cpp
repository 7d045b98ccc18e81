// The zip plugin's state and the requests that only look at the index:
// opening, listing, stat, the capabilities and the password.
#include "zip_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "plugin_support.hpp"
#include "zorvik/base/os_error.hpp"

namespace zorvik::zipvane {

// Serves lookups from an index that is filled no further than a request needs. open_archive keeps
// the file handle or an error text; later a request for one name goes through prepare_lookup and
// record_for, while listings, tree totals and unlocking call ensure_index for the whole index.
// Failures on the way do not come back from these helpers but stay in open_error, so a request
// must do its lookup first and then ask check_open_error or guards. The index, locked and
// scanned_key_ are shared state, and take_index replaces the index, which ends the use of record
// pointers got before it.
std::unique_ptr<ZipPlugin> ZipPlugin::open(const std::string& archive_path) {
    auto plugin = std::make_unique<ZipPlugin>();
    plugin->archive_path = archive_path;
    plugin->open_archive();
    return plugin;
}

void ZipPlugin::open_archive() {
    struct stat st;
    if (::stat(archive_path.c_str(), &st) != 0) {  // served as an empty archive
        index = ZipIndex();
        index.finish();
        // Marks the empty index as complete, so that later lookups answer from it instead of
        // trying a pass over a file that is not there.
        index_whole_ = true;
        return;
    }
    base::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    // A file that exists but cannot be opened is an error, unlike a missing one. The plugin object
    // is still made, and requests report the stored text.
    if (!fd) {
        open_error = fmt::format("open: {}", base::last_os_error_text());
        return;
    }
    auto opened = adopt_archive_file(std::move(fd));
    if (!opened) {
        open_error = fmt::format("open: {}", opened.error());
        return;
    }
    file = std::move(*opened);
}

void ZipPlugin::take_index(IndexResult r) {
    // The comment has to be moved out first, because the next line moves the rest of r.index away.
    comment = std::move(r.index.comment);
    index = std::move(r.index);
    // Encrypted entries seen once keep the archive locked for the process.
    locked = locked || index.locked;
}

void ZipPlugin::ensure_index() {
    // With an earlier error or no file there is nothing to index. index_whole_ then keeps its
    // value, which is how record_for notices that the build failed.
    if (index_whole_ || open_error || !file) return;
    sieve_ = NameSieve();  // given back before the index takes its memory
    IndexResult r = index_zip_file(file->fd.get());
    if (r.error) {
        open_error = std::move(r.error);
        return;
    }
    take_index(std::move(r));
    index_whole_ = true;
    scanned_key_.reset();
}

void ZipPlugin::scan(std::optional<std::string_view> key) {
    // Counted before the pass runs, so a failed one counts too, and ensure_scanned does not start
    // a second.
    ++scans_;
    // The pass without a name keeps where every record is, for the names asked for next.
    IndexResult r = scan_zip_file(file->fd.get(), key, &sieve_);
    if (r.error) {
        open_error = std::move(r.error);
        return;
    }
    take_index(std::move(r));
    // Set only after success: from here the index answers for this one name, and record_for trusts
    // it for no other.
    if (key) scanned_key_ = std::string(*key);
}

void ZipPlugin::ensure_scanned() {
    if (index_whole_ || open_error || !file || scans_ > 0) return;
    scan(std::nullopt);
}

void ZipPlugin::prepare_lookup(const std::string& key) {
    if (index_whole_ || open_error || !file || scanned_key_ == key) return;
    // A name with " (" may be one the index gives a record whose stored
    // name another record has: only the whole index knows.
    const bool may_be_renamed = pp::vfs_file_name(key).find(" (") != std::string_view::npos;
    // With kMaxScans at 2, stat of a, then b, makes two passes; stat of c finds scans_ at 2 and
    // builds the whole index. If capabilities came first, its pass without a name used one, so b
    // already builds it. Asking for the same name again costs nothing, since scanned_key_ matches.
    if (scans_ >= kMaxScans || key == "/" || may_be_renamed)
        ensure_index();
    else
        scan(key);
}

const ZipRecord* ZipPlugin::record_for(const std::string& key) {
    if (!index_whole_ && scanned_key_ == key) {
        auto id = index.find(key);
        if (const ZipRecord* rec = id ? index.record_at(*id) : nullptr) return rec;
    }
    // No record under the key: it may still be a folder, which only the
    // whole index knows.
    ensure_index();
    // Still not whole means that the build failed or could not start. The caller tells this from a
    // plain missing name by checking open_error.
    if (!index_whole_) return nullptr;
    auto id = index.find(key);
    return id ? index.record_at(*id) : nullptr;
}

void ZipPlugin::load_index() {
    // Verdicts are kept by local header offset, and after a rewrite another entry may start at the
    // same offset, so an old verdict could be taken for the new entry's.
    verdicts_.clear();
    IndexResult r = build_zip_index(archive_path);
    // Returns before file and index are replaced; requests that check open_error then fail instead
    // of answering from the old index.
    if (r.error) {
        open_error = std::move(r.error);
        return;
    }
    if (r.fd) {
        auto opened = adopt_archive_file(std::move(r.fd));
        if (!opened) {
            open_error = fmt::format("open: {}", opened.error());
            return;
        }
        file = std::move(*opened);
    } else {
        file.reset();
    }
    take_index(std::move(r));
    index_whole_ = true;
    scanned_key_.reset();
    sieve_ = NameSieve();
}

std::optional<PluginError> ZipPlugin::check_open_error() const {
    if (open_error) return PluginError{PluginErrorKind::Other, *open_error};
    return std::nullopt;
}

// Tests that a password was given, not what it is: unlock stores one only after its probe entry,
// if there is one, decoded with it.
std::optional<PluginError> ZipPlugin::check_unlocked() const {
    if (locked && !password)
        return PluginError{PluginErrorKind::PasswordRequired,
                           "archive is encrypted \xe2\x80\x94 call Op::Unlock with the password first"};
    return std::nullopt;
}

std::optional<PluginError> ZipPlugin::guards() {
    // Must come first, as this pass is what fills in open_error and locked. An archive that cannot
    // be read is then reported before one that needs a password.
    ensure_scanned();
    if (auto e = check_open_error()) return e;
    return check_unlocked();
}

// The pointer leads into the password member, so it holds only until that member is changed. An
// archive that is not locked, or an empty password, gives nullptr.
const std::string* ZipPlugin::write_password() const {
    if (locked && password && !password->empty()) return &*password;
    return nullptr;
}

pp::PluginResult<const ZipRecord*> ZipPlugin::file_record(const std::string& path) {
    const std::string key = pp::normalize_vfs_path(path);
    const ZipRecord* rec = record_for(key);
    // Checked after the lookup, because a defect found during it also yields nullptr and would
    // otherwise be reported as a missing file.
    if (auto e = check_open_error()) return std::unexpected(*e);
    if (rec == nullptr) return fail(PluginErrorKind::NotFound, fmt::format("no such file: {}", key));
    if (rec->is_dir()) return fail(PluginErrorKind::NotADirectory, fmt::format("is a directory: {}", key));
    return rec;
}

pp::PluginResult<std::vector<pp::WireEntry>> ZipPlugin::list(const std::string& path) {
    // Called before guards, so that ensure_scanned finds a whole index and makes no extra pass.
    ensure_index();
    if (auto e = guards()) return std::unexpected(*e);
    const std::string dir = pp::normalize_vfs_path(path);
    auto id = index.find(dir);
    if (!id || !index.node(*id).in_dirs)
        return fail(PluginErrorKind::NotADirectory, fmt::format("not a directory: {}", dir));
    // The folder's own children, already in name order; a name that is both
    // a folder and a file shows twice, the folder first.
    std::vector<pp::WireEntry> out;
    auto children = index.children(*id);
    out.reserve(children.size());
    for (std::uint32_t child : children) {
        const ZipNode& node = index.node(child);
        const ZipRecord* rec = index.record_at(child);
        if (node.in_dirs) {
            pp::WireEntry w;
            w.name = std::string(index.node_name(child));
            w.is_dir = true;
            w.mode = 0755;
            if (rec != nullptr) {
                w.mtime = entry_mtime_secs(*rec);
                if (auto mode = rec->unix_mode()) w.mode = *mode;
            }
            out.push_back(std::move(w));
        }
        // Not an else branch, since one node can give both rows. A directory's own record adds no
        // row here.
        if (rec != nullptr && !rec->is_dir()) {
            pp::WireEntry w;
            w.name = std::string(index.node_name(child));
            w.mtime = entry_mtime_secs(*rec);
            w.size = rec->size;
            w.mode = rec->unix_mode().value_or(0644);
            w.is_symlink = is_link(*rec);
            out.push_back(std::move(w));
        }
    }
    return out;
}

pp::PluginResult<pp::WireEntry> ZipPlugin::stat(const std::string& path) {
    const std::string key = pp::normalize_vfs_path(path);
    prepare_lookup(key);
    const ZipRecord* rec = record_for(key);
    // The lock is not checked, so names, sizes and times can be asked for before the password is
    // given.
    if (auto e = check_open_error()) return std::unexpected(*e);
    pp::WireEntry w;
    w.name = std::string(pp::vfs_file_name(key));
    if (rec != nullptr) {
        w.mtime = entry_mtime_secs(*rec);
        w.size = rec->size;
        w.is_dir = rec->is_dir();
        w.mode = file_mode_bits(rec->unix_mode(), rec->is_dir() ? 0755 : 0644);
        w.is_symlink = is_link(*rec);
        return w;
    }
    // Without a record of its own (record_for built the whole index): a
    // folder only its entries name.
    if (auto id = index.find(key); id && index.node(*id).in_dirs) {
        w.is_dir = true;
        w.mode = 0755;
        return w;
    }
    return fail(PluginErrorKind::NotFound, fmt::format("stat: not found: {}", path));
}

pp::PluginResult<pp::TreeStats> ZipPlugin::stat_tree(const std::string& path) {
    ensure_index();
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    pp::TreeStats stats;
    auto id = index.find(key);
    if (id) {
        // A path that is both a file and a folder is answered as the file alone.
        if (const ZipRecord* rec = index.record_at(*id); rec != nullptr && !rec->is_dir()) {
            stats.byte_count = rec->size;
            stats.file_count = 1;
            return stats;
        }
    }
    if (!id || !index.node(*id).in_dirs) return fail(PluginErrorKind::NotFound, fmt::format("no such path: {}", key));
    // The folder's own subtree, nothing else.
    std::vector<std::uint32_t> todo{*id};
    while (!todo.empty()) {
        const std::uint32_t at = todo.back();
        todo.pop_back();
        for (std::uint32_t child : index.children(at)) {
            if (const ZipRecord* rec = index.record_at(child); rec != nullptr && !rec->is_dir()) {
                stats.byte_count += rec->size;
                stats.file_count += 1;
            }
            if (index.node(child).child_count > 0) todo.push_back(child);
        }
    }
    return stats;
}

pp::PluginResult<pp::Capabilities> ZipPlugin::capabilities() {
    // Needed for locked, which is false until a pass has seen the entries. There is no guards
    // call, so a locked archive still gets this reply and the host can learn that a password is
    // needed.
    ensure_scanned();
    pp::Capabilities c;
    c.can_write = true;
    c.can_mkdir = true;
    c.locked = locked;
    c.can_read_stream = true;
    c.can_local_transfer = true;
    c.can_stat_tree = true;
    c.can_add_local = true;
    c.can_download_batch = true;
    return c;
}

pp::PluginResult<void> ZipPlugin::unlock(const std::string& new_password) {
    ensure_index();
    if (auto e = check_open_error()) return std::unexpected(*e);
    const ZipRecord* probe = nullptr;
    if (locked) {
        const auto& records = index.records();
        for (std::uint32_t i = 0; i < records.size(); ++i) {
            const ZipRecord& rec = records[i];
            if (!rec.encrypted() || rec.is_dir() || !index.live(i)) continue;
            // The smallest encrypted file is chosen because the probe is decoded to its end; among
            // equal sizes the first stays.
            if (probe == nullptr || rec.size < probe->size) probe = &rec;
        }
    }
    // Without a probe, as in an archive that is not locked, the password is stored unchecked.
    if (probe != nullptr) {
        auto reader = EntryReader::open(file, *probe, new_password);
        if (!reader) return std::unexpected(open_error_reply(reader.error()));
        std::vector<unsigned char> buf(256uz * 1024);
        // Reads on until 0 bytes come back, because the size, CRC and authentication checks run at
        // the end of the entry. The data itself is thrown away.
        while (true) {
            auto n = (*reader)->read(buf.data(), buf.size());
            if (!n) {
                if (n.error().kind == CodecError::Kind::InvalidData)
                    return fail(PluginErrorKind::WrongPassword, "wrong password");
                return fail(PluginErrorKind::Other, n.error().text);
            }
            if (*n == 0) break;
        }
    }
    // Verdicts reached with another password no longer count. The comparison must stand before the
    // assignment, and a failed probe has returned earlier, leaving the old password in place.
    if (password != new_password) verdicts_.clear();
    password = new_password;
    return {};
}
}  // namespace zorvik::zipvane
