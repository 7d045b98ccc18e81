// The 7z plugin's changes: every change edits the index, then writes the
// whole archive anew into a temporary file beside it (old entries decoded
// and encoded again), replaces the archive and reads the index back. Also
// adding local files and packing new archives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "sevenz_decode.hpp"
#include "sevenz_plugin.hpp"
#include "sevenz_writer.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::sevenvane {

using pp::PluginError;
using pp::PluginErrorKind;

namespace {

std::unexpected<PluginError> fail(PluginErrorKind kind, std::string text) {
    return std::unexpected(PluginError{kind, std::move(text)});
}
std::unexpected<PluginError> other(std::string text) { return fail(PluginErrorKind::Other, std::move(text)); }

std::optional<std::uint64_t> now_time() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return to_sevenz_time(ts.tv_sec, ts.tv_nsec);
}

std::optional<std::uint64_t> stat_time(const struct stat& st) {
    return to_sevenz_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// A path a change may give an entry: no "." or ".." component, no NUL, and
// within the limits the index reads back (so the rewritten archive opens).
std::optional<PluginError> check_new_path(const std::string& key) {
    // Names in a 7z index end at a zero character, so a NUL inside a name would cut it short when
    // the archive is read back.
    if (key.find('\0') != std::string::npos) return PluginError{PluginErrorKind::Other, "invalid name: contains NUL"};
    // The length is counted in bytes of the key, leading slash included; exactly 65536 still
    // passes.
    if (key.size() > 65536) return PluginError{PluginErrorKind::Other, "invalid name: longer than 64 KiB"};
    // A normalized key has one slash before each component, so the number of slashes is the depth:
    // "/a/b" has two.
    if (static_cast<std::size_t>(std::count(key.begin(), key.end(), '/')) > kMaxNameDepth) {
        return PluginError{PluginErrorKind::Other, fmt::format("invalid name: more than {} components", kMaxNameDepth)};
    }
    // Starts behind the leading slash and looks at the pieces between slashes. For "/a/../b" these
    // are "a" and then "..", which ends the check with an error; "a..b" passes because whole
    // pieces are compared.
    std::size_t i = 1;
    while (i <= key.size()) {
        std::size_t j = key.find('/', i);
        if (j == std::string::npos) j = key.size();
        auto piece = std::string_view(key).substr(i, j - i);
        if (piece == "." || piece == "..") return PluginError{PluginErrorKind::Other, fmt::format("invalid name: {}", key)};
        i = j + 1;
    }
    return std::nullopt;
}

// A stored name that could climb out of an extraction folder is written
// under its canonical path instead.
std::string safe_stored_name(std::string_view stored, bool is_dir) {
    // An empty or absolute name is bad from the start; the loop below adds names with a ".."
    // component. A good name such as "docs/a.txt" comes back byte for byte, so an untouched entry
    // keeps its spelling through a rewrite.
    bool bad = stored.empty() || stored.front() == '/';
    std::size_t i = 0;
    while (!bad && i <= stored.size()) {
        std::size_t j = stored.find('/', i);
        if (j == std::string_view::npos) j = stored.size();
        if (stored.substr(i, j - i) == "..") bad = true;
        i = j + 1;
    }
    if (!bad) return std::string(stored);
    std::string out;
    for (auto piece : resolve_components(stored)) {
        if (!out.empty()) out += '/';
        out += piece;
    }
    // The components come without slashes, so the mark of a folder has to be put back. A name that
    // resolves to nothing stays empty.
    if (is_dir && !out.empty()) out += '/';
    return out;
}

// Brings a stored or walked name into the path form of the index. The comparisons with index
// paths, pending->key and the set of added items go through it, so that two spellings of one path
// count as one entry.
std::string resolved_key(std::string_view name) { return pp::resolve_vfs_path(name); }

// A local file's data, read in pieces; special files are never opened.
struct LocalFile {
    base::UniqueFd fd;
    std::string path;
    // Hands on short counts as the system gives them, and 0 at the end of the file. A read
    // interrupted by a signal is repeated, so a signal does not make a whole change fail.
    SzResult<std::size_t> read(char* buf, std::size_t len) {
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, len);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            return std::unexpected(SzError::other(fmt::format("{}: {}", path, base::last_os_error_text())));
        }
    }
};

pp::PluginResult<LocalFile> open_local_file(const std::string& path) {
    // O_NONBLOCK: a file swapped for a FIFO since the walk cannot block the open.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // With O_NOFOLLOW the open fails on a symbolic link in the last component, so a link put in
    // the file's place is reported here and not followed.
    if (!fd) return other(fmt::format("{}: {}", path, base::last_os_error_text()));
    // The type is asked of the open descriptor, not of the path, so the file checked is the file
    // read even if the path is replaced in between.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return other(fmt::format("{}: {}", path, base::last_os_error_text()));
    if (!S_ISREG(st.st_mode)) return other(fmt::format("{}: not a regular file", path));
    // Once the file is known to be regular the flag has done its work and is cleared again. A
    // failure here is ignored on purpose: the descriptor can still be read.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return LocalFile{std::move(fd), path};
}

// The attributes 7-Zip stores for a Unix file: the Windows bits (folder or
// archive), the Unix extension bit and the mode in the high 16 bits (the
// permission bits as they are; setuid and setgid are not kept).
std::uint32_t unix_attrib(const struct stat& st) {
    const bool dir = S_ISDIR(st.st_mode);
    const std::uint32_t mode = (dir ? S_IFDIR : S_IFREG) | (st.st_mode & 0777);
    // A regular file with mode 0644 gives S_IFREG | 0644 = 0x81A4 and so 0x81A48020; a folder with
    // mode 0755 gives 0x41ED and so 0x41ED8010.
    return (dir ? 0x10u : 0x20u) | 0x8000u | (mode << 16);
}

// Writes one walked item (a folder, or a regular file streamed from disk).
pp::PluginResult<void> write_pack_item(SevenzWriter& writer, const pp::PackItem& item) {
    if (const auto* dir = std::get_if<pp::PackItem::Dir>(&item.value)) {
        ItemProps props;
        // The trailing slash matches the form rewrite gives to folder names.
        props.name = dir->archive_name + "/";
        props.is_dir = true;
        props.mtime = stat_time(dir->status);
        props.attrib = unix_attrib(dir->status);
        if (auto r = writer.add_dir(props); !r) return other(fmt::format("add dir: {}", r.error().text));
        return {};
    }
    const auto& file = std::get<pp::PackItem::File>(item.value);
    // Pipes, sockets and devices have no data to keep; opening one could block.
    if (!S_ISREG(file.status.st_mode)) return {};
    ItemProps props;
    props.name = file.archive_name;
    props.mtime = stat_time(file.status);
    props.attrib = unix_attrib(file.status);
    // An empty file becomes an entry without a data stream, so the local file need not even be
    // opened.
    if (file.status.st_size == 0) {
        writer.add_empty(props);
        return {};
    }
    ZORVIK_TRY_ASSIGN(auto local, open_local_file(file.local_path));
    auto r = writer.add_file(props, [&](char* buf, std::size_t len) { return local.read(buf, len); },
                             static_cast<std::uint64_t>(file.status.st_size));
    if (!r) return other(fmt::format("add file: {}", r.error().text));
    return {};
}

// Copies only what the old entry really has: a time or an attribute that the archive did not store
// stays unset, so a rewrite does not invent one. The name is passed in because the change may have
// altered it.
ItemProps kept_props(const Archive& a, const FileEntry& f, std::string name) {
    ItemProps p;
    p.name = std::move(name);
    p.is_dir = f.is_dir;
    if (f.has_mtime) p.mtime = f.mtime;
    if (f.has_ctime) p.ctime = f.ctime;
    if (f.has_atime) p.atime = f.atime;
    if (f.has_attrib) p.attrib = f.attrib;
    (void)a;
    return p;
}

std::uint32_t worker_threads() { return std::min(base::usable_processors(), 256u); }

}  // namespace

// Gives 0 only when each coder of each block is Copy, so an archive of plainly stored data stays
// that way. A single other coder leads to 2, and so does an archive without blocks, which has no
// data to judge by.
int SevenzPlugin::rewrite_level() const {
    if (!archive || archive->folders.empty()) return 2;
    for (const auto& f : archive->folders) {
        for (const auto& c : f.coders) {
            if (c.method != method::kCopy) return 2;
        }
    }
    return 0;
}

// Writes the archive that the index now describes. The index is turned into a map from old to new
// names, the old file is decoded entry by entry through keep, then the pending data and the
// folders still without an entry follow. The target is replaced only by commit, after finish has
// succeeded. Pending is null for changes that bring no data (mkdir, rename, remove).
pp::PluginResult<void> SevenzPlugin::rewrite(Pending* pending) {
    WriterOptions options;
    options.level = rewrite_level();
    options.threads = worker_threads();
    // Data stays encrypted exactly when the archive was; a password given to
    // a plain archive was never tested and does not encrypt it.
    options.encrypt = locked && password.has_value() && !password->empty();
    options.password = password.value_or("");
    options.encrypt_names = options.encrypt && archive && archive->header_encrypted;

    const std::string target = real_target(archive_path);
    auto temp = TempArchive::create_beside(target);
    if (!temp) return other(temp.error().text);
    auto writer = SevenzWriter::create(temp->fd(), options);
    if (!writer) return other(fmt::format("create writer: {}", writer.error().text));

    // Where each name on disk goes.
    std::unordered_map<std::string, std::string> renames;
    // Maps the exact stored name to the name to write. After a rename of /a to /b, the stored
    // "a/x.txt" maps to "b/x.txt". Unlinked nodes are left out, and that is how a removed file
    // disappears: keep does not find its name.
    for (std::uint32_t id = 0; id < index.node_count(); ++id) {
        const IndexNode& n = index.node(id);
        if (!n.linked || !n.has_record) continue;
        std::string new_name;
        // A node with own_name, or one without an old entry, is named after its place in the tree.
        // The others keep their stored spelling, apart from names that safe_stored_name has to
        // change.
        if (n.own_name || n.file == kNone || !archive) {
            new_name = std::string(pp::trim_leading_slash(index.path(id)));
            if (n.record_is_dir) new_name += '/';
        } else {
            new_name = safe_stored_name(archive->name(archive->files[n.file]), n.record_is_dir);
        }
        // A node that write_entry has just reset has no old entry, so its new name is its own key.
        // An old entry stored under that same name is then still found by keep, which puts the new
        // data in its place.
        std::string source = n.file != kNone && archive ? std::string(archive->name(archive->files[n.file])) : new_name;
        renames[source] = std::move(new_name);
    }

    // Paths of the folders that keep has written, so that the loop near the end adds only the
    // others.
    std::unordered_set<std::string> written_dirs;
    bool pending_written = false;
    auto write_pending = [&](const std::string& name) -> SzResult<void> {
        ItemProps props;
        props.name = name;
        props.mtime = now_time();
        // Set before the data is handed over; the step after the old entries looks at it and does
        // not write the data a second time.
        pending_written = true;
        if (pending->size == 0) {
            writer.value()->add_empty(props);
            return {};
        }
        if (pending->fd >= 0) {
            // LocalFile closes its descriptor, so it gets a duplicate and the caller's one stays
            // open. A duplicate shares the file position with the original, hence the seek to the
            // start before reading.
            LocalFile local{base::UniqueFd(::dup(pending->fd)), "upload"};
            ::lseek(local.fd.get(), 0, SEEK_SET);
            return writer.value()->add_file(
                props, [&](char* buf, std::size_t len) { return local.read(buf, len); }, pending->size);
        }
        // Position in the in-memory data; once it reaches the end, the callback copies nothing and
        // returns 0.
        std::size_t pos = 0;
        return writer.value()->add_file(props, [&](char* buf, std::size_t len) -> SzResult<std::size_t> {
            std::size_t n = std::min(len, pending->data.size() - pos);
            std::copy_n(pending->data.data() + pos, n, buf);
            pos += n;
            return n;
        });
    };

    struct stat st;
    if (::stat(archive_path.c_str(), &st) == 0) {
        base::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return other(fmt::format("open: {}", base::last_os_error_text()));
        // The file is read afresh, and entry numbers of this result are not mixed with those of
        // the member archive. The two are joined by stored name, through renames.
        auto old = read_archive(fd.get(), password.value_or(""));
        if (!old) return other(fmt::format("open: {}", old.error().text));
        const Archive& a = **old;
        FdPackSource source(fd.get());
        // Decides about one old entry: write it under its new name, put the pending data in its
        // place, or leave it out. It returns true in all of these cases, because false would end
        // walk_block before the block's later entries. Data is null for entries without a stream.
        auto keep = [&](std::uint32_t i, MemberReader* data) -> SzResult<bool> {
            const FileEntry& f = a.files[i];
            std::string stored(a.name(f));
            std::string new_name;
            if (auto it = renames.find(stored); it != renames.end()) {
                new_name = it->second;
            } else if (f.is_dir) {
                // A folder entry that is not in the map is kept as long as the index still has a
                // folder at its path.
                std::uint32_t id = index.find(resolved_key(stored));
                if (id == kNone || !index.node(id).is_dir) return true;
                new_name = safe_stored_name(stored, true);
            } else {
                return true;  // removed
            }
            const std::string key = resolved_key(new_name);
            // The new data takes the position of the old entry. The old data is not used, but
            // walk_block still decodes it, since the entries behind it in the block can be reached
            // only that way.
            if (pending != nullptr && !pending_written && key == pending->key && !f.is_dir) {
                ZORVIK_TRY(write_pending(new_name));
                return true;
            }
            ItemProps props = kept_props(a, f, new_name);
            if (f.is_dir) {
                written_dirs.insert(key);
                ZORVIK_TRY(writer.value()->add_dir(props));
            } else if (data == nullptr || f.size == 0) {
                writer.value()->add_empty(props);
            } else {
                ZORVIK_TRY(writer.value()->add_file(
                    props, [&](char* buf, std::size_t len) { return data->read(buf, len); }, f.size));
            }
            return true;
        };
        // Entries with data come first, block by block, so each block is decoded once from front
        // to back. Entries without a stream belong to no block and are picked up by the loop after
        // this one.
        for (std::uint32_t b = 0; b < a.folders.size(); ++b) {
            ++other_decodes_;
            auto r = walk_block(source, a, b, password.value_or(""),
                                [&](std::uint32_t i, MemberReader& data) { return keep(i, &data); });
            if (!r) return other(fmt::format("rewrite: {}", r.error().text));
        }
        for (std::uint32_t i = 0; i < a.files.size(); ++i) {
            if (a.files[i].has_stream) continue;
            if (auto r = keep(i, nullptr); !r) return other(fmt::format("rewrite: {}", r.error().text));
        }
    }
    // No old entry had the pending path, so this is a new file and goes behind the old ones.
    if (pending != nullptr && !pending_written) {
        if (auto r = write_pending(std::string(pp::trim_leading_slash(pending->key))); !r) {
            return other(fmt::format("write entry: {}", r.error().text));
        }
    }
    // Gives an entry to each folder of the index that has not been written yet: the one mkdir
    // made, its new ancestors, and folders known only from the paths of their files. An archive
    // holding just "a/b.txt" thus gains "a/" with the current time.
    for (std::uint32_t id = 1; id < index.node_count(); ++id) {
        const IndexNode& n = index.node(id);
        if (!n.linked || !n.is_dir) continue;
        std::string p = index.path(id);
        if (written_dirs.count(p) != 0) continue;
        ItemProps props;
        props.name = std::string(pp::trim_leading_slash(p)) + "/";
        props.is_dir = true;
        props.mtime = now_time();
        if (auto r = writer.value()->add_dir(props); !r) return other(fmt::format("write dir: {}", r.error().text));
    }
    if (auto r = writer.value()->finish(); !r) return other(fmt::format("finish: {}", r.error().text));
    if (auto r = temp->commit(target, false); !r) return other(fmt::format("persist: {}", r.error()));
    // The new file is already in place at this point. If it cannot be read back, the message is
    // also kept in stale_error.
    if (auto r = reload_index(); !r) {
        stale_error = r.error().message;
        return std::unexpected(r.error());
    }
    return {};
}

namespace {

// Runs a change on a copy of the index; the old one comes back on failure,
// so the index always describes the file on disk.
template <class F>
pp::PluginResult<void> transactional(PathIndex& index, F&& change) {
    // This copies the whole index, so the cost grows with the number of entries. On success the
    // copy is dropped and the index is the one that reload_index read from the new file.
    PathIndex saved = index;
    auto r = change();
    if (!r) index = std::move(saved);
    return r;
}

}  // namespace

pp::PluginResult<void> SevenzPlugin::mkdir(const std::string& path) {
    if (auto e = change_guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    std::uint32_t id = index.find(key);
    // A node that is neither a folder nor has a record does not count as existing; make then uses
    // the path again.
    if (key == "/" || (id != kNone && (index.node(id).is_dir || index.node(id).has_record))) {
        return fail(PluginErrorKind::AlreadyExists, fmt::format("already exists: {}", key));
    }
    if (auto e = check_new_path(key)) return std::unexpected(*e);
    return transactional(index, [&]() -> pp::PluginResult<void> {
        std::uint32_t n = index.make(key);
        // Missing ancestors become folders too (the tree holds them anyway).
        for (std::uint32_t p = n; p != PathIndex::kRoot; p = index.node(p).parent) index.node(p).is_dir = true;
        IndexNode& node = index.node(n);
        node.has_record = true;
        node.record_is_dir = true;
        // The node has no old entry behind it, so rewrite names it by its path and writes it in
        // the final loop over folders, with the current time.
        node.file = kNone;
        node.block = kNoFolder;
        node.size = 0;
        node.has_mtime = false;
        node.own_name = true;
        return rewrite(nullptr);
    });
}

pp::PluginResult<void> SevenzPlugin::rename(const std::string& from, const std::string& to) {
    if (auto e = change_guards()) return std::unexpected(*e);
    const std::string src = pp::normalize_vfs_path(from);
    const std::string dst = pp::normalize_vfs_path(to);
    std::uint32_t dst_id = index.find(dst);
    if (dst == "/" || (dst_id != kNone && (index.node(dst_id).is_dir || index.node(dst_id).has_record))) {
        return fail(PluginErrorKind::AlreadyExists, fmt::format("already exists: {}", dst));
    }
    std::uint32_t src_id = index.find(src);
    if (src == "/" || src_id == kNone || (!index.node(src_id).is_dir && !index.node(src_id).has_record)) {
        return fail(PluginErrorKind::NotFound, fmt::format("no such path: {}", src));
    }
    // The added slashes make this a test of whole components: moving "/a" to "/a/b" is refused,
    // while "/a" to "/ab" is allowed.
    if ((dst + "/").starts_with(src + "/")) return other("cannot rename a directory into itself");
    if (auto e = check_new_path(dst)) return std::unexpected(*e);
    return transactional(index, [&]() -> pp::PluginResult<void> {
        std::string parent = pp::vfs_parent(dst);
        std::uint32_t parent_id = index.make(parent);
        for (std::uint32_t p = parent_id; p != PathIndex::kRoot; p = index.node(p).parent) index.node(p).is_dir = true;
        // A leftover node (no record, not a folder) at the target is dropped.
        if (std::uint32_t left = index.find(dst); left != kNone) index.unlink(left);
        index.move(src_id, parent_id, pp::vfs_file_name(dst));
        // Everything below is written under its new path.
        std::vector<std::uint32_t> stack{src_id};
        while (!stack.empty()) {
            std::uint32_t n = stack.back();
            stack.pop_back();
            // Without this mark rewrite would use the stored name, and the children of a moved
            // folder would be written under the old path.
            index.node(n).own_name = true;
            index.for_each_child(n, [&](std::uint32_t c) { stack.push_back(c); });
        }
        return rewrite(nullptr);
    });
}

pp::PluginResult<void> SevenzPlugin::remove(const std::string& path, bool recursive) {
    if (auto e = change_guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    std::uint32_t id = index.find(key);
    if (id == kNone || (!index.node(id).is_dir && !index.node(id).has_record)) {
        return fail(PluginErrorKind::NotFound, fmt::format("no such path: {}", key));
    }
    // Only a folder that still has something below it needs the recursive flag; an empty one goes
    // without it.
    if (index.node(id).is_dir && !recursive && index.has_descendants(id)) {
        return other("directory not empty (use recursive remove)");
    }
    return transactional(index, [&]() -> pp::PluginResult<void> {
        if (id == PathIndex::kRoot) {
            // The root itself stays, so its children are unlinked one by one. They are collected
            // first, because unlinking during the walk would change the list being walked.
            std::vector<std::uint32_t> children;
            index.for_each_child(id, [&](std::uint32_t c) { children.push_back(c); });
            for (auto c : children) index.unlink(c);
            index.node(id).has_record = false;
        } else {
            index.unlink(id);
        }
        return rewrite(nullptr);
    });
}

// Shared end of write and upload_local, which have both called change_guards before. It turns the
// node into a file without an old entry, and rewrite finds the data by pending.key.
pp::PluginResult<void> SevenzPlugin::write_entry(const std::string& path, Pending pending) {
    const std::string key = pp::normalize_vfs_path(path);
    std::uint32_t id = index.find(key);
    if (key == "/" || (id != kNone && index.node(id).is_dir)) {
        return fail(PluginErrorKind::AlreadyExists, fmt::format("is a directory: {}", key));
    }
    if (auto e = check_new_path(key)) return std::unexpected(*e);
    pending.key = key;
    return transactional(index, [&]() -> pp::PluginResult<void> {
        std::uint32_t n = index.make(key);
        // Starts at the parent, as the node itself is a file; all ancestors become folders.
        for (std::uint32_t p = index.node(n).parent; p != PathIndex::kRoot; p = index.node(p).parent) {
            index.node(p).is_dir = true;
        }
        IndexNode& node = index.node(n);
        node.has_record = true;
        node.record_is_dir = false;
        node.file = kNone;
        node.block = kNoFolder;
        node.size = pending.size;
        node.has_mtime = false;
        node.own_name = true;
        return rewrite(&pending);
    });
}

pp::PluginResult<void> SevenzPlugin::write(const std::string& path, std::string data) {
    if (auto e = change_guards()) return std::unexpected(*e);
    Pending pending;
    // The size has to be taken before the string is moved away.
    pending.size = data.size();
    pending.data = std::move(data);
    return write_entry(path, std::move(pending));
}

pp::PluginResult<void> SevenzPlugin::upload_local(const std::string& local_source, const std::string& destination,
                                                  std::uint64_t offset, std::uint64_t) {
    if (offset > 0) return fail(PluginErrorKind::Unsupported, "packer upload cannot resume at an offset");
    ZORVIK_TRY_ASSIGN(auto local, open_local_file(local_source));
    if (auto e = change_guards()) return std::unexpected(*e);
    struct stat st;
    if (::fstat(local.fd.get(), &st) != 0) return std::unexpected(PluginError::last_os_error());
    Pending pending;
    // The descriptor is only borrowed: local owns it and stays open until write_entry has
    // returned.
    pending.fd = local.fd.get();
    pending.size = static_cast<std::uint64_t>(st.st_size);
    return write_entry(destination, std::move(pending));
}

// Walks the sources twice: first to collect the paths that the new items take, then to write them.
// The old entries follow, except those whose path was taken. The index is not edited beforehand,
// so no copy of it is needed; it is read anew at the end.
pp::PluginResult<void> SevenzPlugin::add_local(pp::Op::AddLocal request, const pp::ProgressSink& sink) {
    pp::PackProgress progress = pp::make_pack_progress(sink, request.progress);
    if (auto e = change_guards()) return std::unexpected(*e);
    // First walk: what the new items replace.
    std::unordered_set<std::string> added;
    for (const auto& entry : request.entries) {
        ZORVIK_TRY_ASSIGN(auto name, pp::check_archive_name(entry.archive_name));
        // A progress of its own, so that this first walk does not count towards the one the caller
        // sees.
        pp::PackProgress counting;
        ZORVIK_TRY(pp::walk_pack_source(entry.local_path, name, counting, [&](const pp::PackItem& item) -> pp::PluginResult<void> {
            std::visit([&](const auto& v) { added.insert(resolved_key(v.archive_name)); }, item.value);
            return {};
        }));
    }
    WriterOptions options;
    options.level = rewrite_level();
    options.threads = worker_threads();
    options.encrypt = locked && password.has_value() && !password->empty();
    options.password = password.value_or("");
    options.encrypt_names = options.encrypt && archive && archive->header_encrypted;
    const std::string target = real_target(archive_path);
    auto temp = TempArchive::create_beside(target);
    if (!temp) return other(temp.error().text);
    auto writer = SevenzWriter::create(temp->fd(), options);
    if (!writer) return other(fmt::format("create writer: {}", writer.error().text));
    for (const auto& entry : request.entries) {
        ZORVIK_TRY_ASSIGN(auto name, pp::check_archive_name(entry.archive_name));
        ZORVIK_TRY(pp::walk_pack_source(entry.local_path, name, progress,
                                        [&](const pp::PackItem& item) { return write_pack_item(**writer, item); }));
    }
    struct stat st;
    if (::stat(archive_path.c_str(), &st) == 0) {
        base::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return other(fmt::format("open: {}", base::last_os_error_text()));
        auto old = read_archive(fd.get(), password.value_or(""));
        if (!old) return other(fmt::format("open: {}", old.error().text));
        const Archive& a = **old;
        std::unordered_map<std::string, std::string> renames;
        for (std::uint32_t id = 0; id < index.node_count(); ++id) {
            const IndexNode& n = index.node(id);
            // Only nodes with an old entry matter here, as the new items come straight from the
            // disk and not from the index.
            if (!n.linked || !n.has_record || n.file == kNone || !archive) continue;
            std::string new_name;
            if (n.own_name) {
                new_name = std::string(pp::trim_leading_slash(index.path(id)));
                if (n.record_is_dir) new_name += '/';
            } else {
                new_name = safe_stored_name(archive->name(archive->files[n.file]), n.record_is_dir);
            }
            renames[std::string(archive->name(archive->files[n.file]))] = std::move(new_name);
        }
        FdPackSource source(fd.get());
        auto keep = [&](std::uint32_t i, MemberReader* data) -> SzResult<bool> {
            const FileEntry& f = a.files[i];
            std::string stored(a.name(f));
            std::string new_name;
            if (auto it = renames.find(stored); it != renames.end()) {
                new_name = it->second;
            } else if (f.is_dir) {
                std::uint32_t id = index.find(resolved_key(stored));
                if (id == kNone || !index.node(id).is_dir) return true;
                new_name = safe_stored_name(stored, true);
            } else {
                return true;
            }
            // Only equal paths are replaced. Adding a folder "docs" with "a.txt" to an archive
            // with "docs/", "docs/a.txt" and "docs/b.txt" replaces the first two and keeps
            // "docs/b.txt".
            if (added.count(resolved_key(new_name)) != 0) return true;  // replaced by the added item
            ItemProps props = kept_props(a, f, new_name);
            if (f.is_dir) {
                ZORVIK_TRY((*writer)->add_dir(props));
            } else if (data == nullptr || f.size == 0) {
                (*writer)->add_empty(props);
            } else {
                ZORVIK_TRY((*writer)->add_file(
                    props, [&](char* buf, std::size_t len) { return data->read(buf, len); }, f.size));
            }
            progress.tick(new_name);
            return true;
        };
        for (std::uint32_t b = 0; b < a.folders.size(); ++b) {
            ++other_decodes_;
            auto r = walk_block(source, a, b, password.value_or(""),
                                [&](std::uint32_t i, MemberReader& data) { return keep(i, &data); });
            if (!r) return other(fmt::format("rewrite: {}", r.error().text));
        }
        for (std::uint32_t i = 0; i < a.files.size(); ++i) {
            if (a.files[i].has_stream) continue;
            if (auto r = keep(i, nullptr); !r) return other(fmt::format("rewrite: {}", r.error().text));
        }
    }
    if (auto r = (*writer)->finish(); !r) return other(fmt::format("finish: {}", r.error().text));
    if (auto r = temp->commit(target, false); !r) return other(fmt::format("persist: {}", r.error()));
    if (auto r = reload_index(); !r) {
        stale_error = r.error().message;
        return std::unexpected(r.error());
    }
    return {};
}

pp::PluginResult<void> SevenzPlugin::pack(pp::Op::Pack request, const pp::ProgressSink& sink) {
    pp::PackProgress progress = pp::make_pack_progress(sink, request.progress);
    struct stat st;
    // lstat does not follow links, so a symbolic link at the destination counts as existing even
    // if it points nowhere.
    if (::lstat(request.destination.c_str(), &st) == 0) {
        return fail(PluginErrorKind::AlreadyExists, fmt::format("archive already exists: {}", request.destination));
    }
    if (request.entries.empty()) return other("nothing to pack");
    auto temp = TempArchive::create_beside(request.destination);
    if (!temp) return other(temp.error().text);
    WriterOptions options;
    options.level = request.level;
    options.password = request.password;
    // A password alone turns encryption on, and names can be encrypted only together with the
    // data.
    options.encrypt = !request.password.empty();
    options.encrypt_names = options.encrypt && request.encrypt_names;
    options.threads = worker_threads();
    auto writer = SevenzWriter::create(temp->fd(), options);
    if (!writer) return other(fmt::format("create writer: {}", writer.error().text));
    for (const auto& entry : request.entries) {
        ZORVIK_TRY_ASSIGN(auto name, pp::check_archive_name(entry.archive_name));
        ZORVIK_TRY(pp::walk_pack_source(entry.local_path, name, progress,
                                        [&](const pp::PackItem& item) { return write_pack_item(**writer, item); }));
    }
    if (auto r = (*writer)->finish(); !r) return other(fmt::format("finish: {}", r.error().text));
    // Never over an archive that appeared meanwhile.
    if (auto r = temp->commit(request.destination, true); !r) {
        // Looks again to tell the two causes of a failed commit apart: another file now at the
        // destination, or some other error.
        if (::lstat(request.destination.c_str(), &st) == 0) {
            return fail(PluginErrorKind::AlreadyExists, fmt::format("archive already exists: {}", request.destination));
        }
        return other(fmt::format("persist: {}", r.error()));
    }
    return {};
}

}  // namespace zorvik::sevenvane
