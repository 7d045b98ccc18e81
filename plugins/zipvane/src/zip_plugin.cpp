#include "zip_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "entry_reader.hpp"
#include "zip_error.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::zipvane {

using pp::PluginError;
using pp::PluginErrorKind;

namespace {

constexpr std::size_t kCopyBuffer = 1024 * 1024;

std::unexpected<PluginError> fail(PluginErrorKind kind, std::string text) {
    return std::unexpected(PluginError{kind, std::move(text)});
}

// The parent of a canonical key, without allocating.
std::string_view parent_view(std::string_view key) {
    auto slash = key.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return key.substr(0, slash);
}

bool under(std::string_view key, std::string_view prefix_with_slash) { return key.starts_with(prefix_with_slash); }

PluginError open_error_reply(const OpenError& e) {
    switch (e.kind) {
    case OpenError::Kind::Io:
        return {PluginErrorKind::Other, e.io_text};
    case OpenError::Kind::WrongPassword:
        return {PluginErrorKind::WrongPassword, "wrong password"};
    case OpenError::Kind::Zip:
        break;
    }
    return zip_error_reply(e.zip);
}

// A path a change may give an entry: no "." or ".." components.
std::optional<PluginError> check_new_path(const std::string& key) {
    if (key == "/") return std::nullopt;
    if (!is_safe_entry_name(pp::trim_leading_slash(key)))
        return PluginError{PluginErrorKind::Other, fmt::format("invalid name: {}", key)};
    return std::nullopt;
}

// The name a record is written under: its stored name, unless that one
// could climb out of an extraction folder; then its canonical key.
std::string write_name(const std::string& key, const ZipIndexEntry& rec) {
    std::string base = rec.name;
    while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
    std::string check = base;
    std::replace(check.begin(), check.end(), '\\', '/');
    if (base.empty() || base.front() == '/' || !is_safe_entry_name(check)) base = std::string(pp::trim_leading_slash(key));
    if (rec.is_dir) base.push_back('/');
    return base;
}

std::uint32_t file_mode_bits(const std::optional<std::uint32_t>& mode, std::uint32_t fallback) {
    return mode ? (*mode & 0777) : fallback;
}

pp::WireEntry dir_wire(std::string name, const EntryMap& entries, const std::string& key) {
    pp::WireEntry w;
    w.name = std::move(name);
    w.is_dir = true;
    w.mode = 0755;
    auto it = entries.find(key);
    if (it != entries.end()) {
        w.mtime = entry_mtime_secs(it->second);
        if (it->second.mode) w.mode = *it->second.mode;
    }
    return w;
}

}  // namespace

std::unique_ptr<ZipPlugin> ZipPlugin::open(const std::string& archive_path) {
    auto plugin = std::make_unique<ZipPlugin>();
    plugin->archive_path = archive_path;
    IndexResult r = build_zip_index(archive_path);
    if (r.error) {
        plugin->open_error = std::move(r.error);
        return plugin;
    }
    plugin->comment = std::move(r.index.comment);
    plugin->entries = std::move(r.index.entries);
    plugin->order = std::move(r.index.order);
    plugin->dirs = std::move(r.index.dirs);
    plugin->locked = r.index.locked;
    return plugin;
}

std::optional<PluginError> ZipPlugin::check_open_error() const {
    if (open_error) return PluginError{PluginErrorKind::Other, *open_error};
    return std::nullopt;
}

std::optional<PluginError> ZipPlugin::check_unlocked() const {
    if (locked && !password)
        return PluginError{PluginErrorKind::PasswordRequired,
                           "archive is encrypted \xe2\x80\x94 call Op::Unlock with the password first"};
    return std::nullopt;
}

std::optional<PluginError> ZipPlugin::guards() const {
    if (auto e = check_open_error()) return e;
    return check_unlocked();
}

const std::string* ZipPlugin::write_password() const {
    if (locked && password && !password->empty()) return &*password;
    return nullptr;
}

// ---- reading ----

pp::PluginResult<std::vector<pp::WireEntry>> ZipPlugin::list(const std::string& path) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string dir = pp::normalize_vfs_path(path);
    if (!dirs.contains(dir)) return fail(PluginErrorKind::NotADirectory, fmt::format("not a directory: {}", dir));
    // Sort light (name, record) pairs, then build the entries in order.
    struct Item {
        std::string_view name;
        const std::string* dir_key;     // a directory of `dirs`
        const ZipIndexEntry* file;      // else a file record
    };
    std::vector<Item> items;
    for (const auto& d : dirs) {
        if (d == "/" || parent_view(d) != dir) continue;
        items.push_back({pp::vfs_file_name(d), &d, nullptr});
    }
    for (const auto* item : order) {
        const auto& [key, rec] = *item;
        if (rec.is_dir || parent_view(key) != dir) continue;
        items.push_back({pp::vfs_file_name(key), nullptr, &rec});
    }
    // Archives are often written in name order: then there is nothing to sort.
    auto less = [](const Item& a, const Item& b) { return a.name < b.name; };
    if (!std::is_sorted(items.begin(), items.end(), less)) std::stable_sort(items.begin(), items.end(), less);
    std::vector<pp::WireEntry> out;
    out.reserve(items.size());
    for (const Item& item : items) {
        if (item.dir_key != nullptr) {
            out.push_back(dir_wire(std::string(item.name), entries, *item.dir_key));
            continue;
        }
        pp::WireEntry w;
        w.name = std::string(item.name);
        w.mtime = entry_mtime_secs(*item.file);
        w.size = item.file->size;
        w.mode = item.file->mode ? *item.file->mode : 0644;
        out.push_back(std::move(w));
    }
    return out;
}

pp::PluginResult<pp::WireEntry> ZipPlugin::stat(const std::string& path) {
    if (auto e = check_open_error()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    pp::WireEntry w;
    w.name = std::string(pp::vfs_file_name(key));
    if (auto it = entries.find(key); it != entries.end()) {
        const ZipIndexEntry& rec = it->second;
        w.mtime = entry_mtime_secs(rec);
        w.size = rec.size;
        w.is_dir = rec.is_dir;
        w.mode = file_mode_bits(rec.mode, rec.is_dir ? 0755 : 0644);
        return w;
    }
    if (dirs.contains(key)) {
        w.is_dir = true;
        w.mode = 0755;
        return w;
    }
    return fail(PluginErrorKind::NotFound, fmt::format("stat: not found: {}", path));
}

pp::PluginResult<std::string> ZipPlugin::zip_read_entry(const std::string& path, std::uint64_t cap,
                                                        std::optional<std::pair<std::uint64_t, std::uint64_t>> window) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    auto it = entries.find(key);
    if (it == entries.end()) return fail(PluginErrorKind::NotFound, fmt::format("no such file: {}", key));
    const ZipIndexEntry& rec = it->second;
    if (rec.is_dir) return fail(PluginErrorKind::NotADirectory, fmt::format("is a directory: {}", key));
    // The size is checked before anything is allocated or read.
    std::uint64_t offset = 0, want = rec.size;
    if (window) {
        offset = window->first;
        want = offset >= rec.size ? 0 : std::min(rec.size - offset, window->second);
    }
    const std::uint64_t limit = std::min(cap, kMaxReplyBytes);
    if (want > limit) return fail(PluginErrorKind::TooLarge, fmt::format("{} bytes exceeds cap {}", want, limit));
    if (window && want == 0) return std::string();
    auto reader = EntryReader::open(archive_path, rec, password.value_or(""));
    if (!reader) return std::unexpected(open_error_reply(reader.error()));
    auto read_error = [&](const CodecError& e) {
        if (rec.encrypted && e.kind == CodecError::Kind::InvalidData)
            return PluginError{PluginErrorKind::WrongPassword, "wrong password"};
        return PluginError{PluginErrorKind::Other, e.text};
    };
    std::vector<unsigned char> skip;
    std::uint64_t skipped = 0;
    while (skipped < offset) {
        if (skip.empty()) skip.resize(kCopyBuffer);
        auto n = (*reader)->read(skip.data(), static_cast<std::size_t>(std::min<std::uint64_t>(skip.size(), offset - skipped)));
        if (!n) return std::unexpected(read_error(n.error()));
        if (*n == 0) return std::string();
        skipped += *n;
    }
    std::string data(static_cast<std::size_t>(want), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        auto n = (*reader)->read(reinterpret_cast<unsigned char*>(data.data()) + got, data.size() - got);
        if (!n) return std::unexpected(read_error(n.error()));
        if (*n == 0) break;
        got += *n;
    }
    if (offset + got >= rec.size) {
        // At the end of the entry: let the size and CRC checks run.
        unsigned char extra[1];
        auto n = (*reader)->read(extra, 1);
        if (!n) return std::unexpected(read_error(n.error()));
        if (*n != 0) return fail(PluginErrorKind::Other, "entry data longer than its recorded size");
    }
    data.resize(got);
    return data;
}

pp::PluginResult<std::string> ZipPlugin::read(const std::string& path, std::uint64_t cap) {
    return zip_read_entry(path, cap, std::nullopt);
}

pp::PluginResult<std::string> ZipPlugin::read_range(const std::string& path, std::uint64_t offset,
                                                    std::uint64_t length) {
    // Only the window is held in memory, never the whole entry.
    return zip_read_entry(path, UINT64_MAX, std::pair{offset, length});
}

pp::PluginResult<pp::TreeStats> ZipPlugin::stat_tree(const std::string& path) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    pp::TreeStats stats;
    if (auto it = entries.find(key); it != entries.end() && !it->second.is_dir) {
        stats.byte_count = it->second.size;
        stats.file_count = 1;
        return stats;
    }
    if (key != "/" && !dirs.contains(key)) return fail(PluginErrorKind::NotFound, fmt::format("no such path: {}", key));
    const std::string prefix = key == "/" ? "/" : key + "/";
    for (const auto& [k, rec] : entries) {
        if (rec.is_dir || !under(k, prefix)) continue;
        stats.byte_count += rec.size;
        stats.file_count += 1;
    }
    return stats;
}

pp::PluginResult<void> ZipPlugin::download_local(const std::string& source, const std::string& local_destination,
                                                 std::uint64_t offset, std::uint64_t length) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(source);
    auto it = entries.find(key);
    if (it == entries.end()) return fail(PluginErrorKind::NotFound, fmt::format("no such file: {}", key));
    if (it->second.is_dir) return fail(PluginErrorKind::NotADirectory, fmt::format("is a directory: {}", key));
    auto reader = EntryReader::open(archive_path, it->second, password.value_or(""));
    if (!reader) return std::unexpected(open_error_reply(reader.error()));
    std::vector<unsigned char> buf(kCopyBuffer);
    std::uint64_t skipped = 0;
    while (skipped < offset) {
        auto n = (*reader)->read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), offset - skipped)));
        if (!n) return fail(PluginErrorKind::Other, n.error().text);
        if (*n == 0) return fail(PluginErrorKind::Other, fmt::format("member ends before window offset {}", offset));
        skipped += *n;
    }
    auto target = pp::open_local_target(local_destination, offset);
    if (!target) return std::unexpected(target.error());
    std::uint64_t copied = 0;
    while (copied < length) {
        auto n = (*reader)->read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - copied)));
        if (!n) return fail(PluginErrorKind::Other, n.error().text);
        if (*n == 0) break;
        std::size_t off = 0;
        while (off < *n) {
            ssize_t w = ::write(target->get(), buf.data() + off, *n - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(PluginError::last_os_error());
            }
            off += static_cast<std::size_t>(w);
        }
        copied += *n;
    }
    return {};
}

pp::PluginResult<pp::Capabilities> ZipPlugin::capabilities() {
    pp::Capabilities c;
    c.can_write = true;
    c.can_mkdir = true;
    c.locked = locked;
    c.can_read_stream = true;
    c.can_local_transfer = true;
    c.can_stat_tree = true;
    c.can_add_local = true;
    return c;
}

pp::PluginResult<void> ZipPlugin::unlock(const std::string& new_password) {
    if (auto e = check_open_error()) return std::unexpected(*e);
    const ZipIndexEntry* probe = nullptr;
    if (locked) {
        for (const auto& [key, rec] : entries) {
            if (!rec.encrypted || rec.is_dir) continue;
            if (probe == nullptr || rec.size < probe->size) probe = &rec;
        }
    }
    if (probe != nullptr) {
        auto reader = EntryReader::open(archive_path, *probe, new_password);
        if (!reader) return std::unexpected(open_error_reply(reader.error()));
        std::vector<unsigned char> buf(256 * 1024);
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
    password = new_password;
    return {};
}

// ---- read streams ----

namespace {

void read_stream_worker(std::string archive_path, ZipIndexEntry record, std::string password, pp::StreamSender sender) {
    auto reader = EntryReader::open(archive_path, record, password);
    if (!reader) {
        const OpenError& e = reader.error();
        if (e.kind == OpenError::Kind::WrongPassword)
            sender.send(std::unexpected(kWrongPasswordMarker));
        else if (e.kind == OpenError::Kind::Io)
            sender.send(std::unexpected(e.io_text));
        else
            sender.send(std::unexpected(zip_error_reply(e.zip).message));
        return;
    }
    EntryReader& r = **reader;
    pp::pump_chunks(
        [&r](char* buf, std::size_t len) -> std::expected<std::size_t, std::string> {
            auto n = r.read(reinterpret_cast<unsigned char*>(buf), len);
            if (!n) return std::unexpected(n.error().text);
            return *n;
        },
        sender);
}

}  // namespace

pp::PluginResult<std::uint64_t> ZipPlugin::open_read_stream(const std::string& path) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    auto it = entries.find(key);
    if (it == entries.end()) return fail(PluginErrorKind::NotFound, fmt::format("no such file: {}", key));
    if (it->second.is_dir) return fail(PluginErrorKind::NotADirectory, fmt::format("is a directory: {}", key));
    auto [id, sender] = streams.register_stream();
    try {
        std::thread(read_stream_worker, archive_path, it->second, password.value_or(""), std::move(sender)).detach();
    } catch (const std::exception& e) {
        streams.close(id);
        return fail(PluginErrorKind::Other, fmt::format("cannot start a read stream: {}", e.what()));
    }
    return id;
}

pp::PluginResult<std::string> ZipPlugin::read_stream_next(std::uint64_t stream_id) {
    pp::StreamReceiver* rx = streams.find(stream_id);
    if (rx == nullptr) return fail(PluginErrorKind::Other, fmt::format("unknown stream {}", stream_id));
    auto msg = rx->recv();
    if (!msg) {
        streams.close(stream_id);
        return std::string();
    }
    if (msg->has_value()) return std::move(**msg);
    std::string text = std::move(msg->error());
    streams.close(stream_id);
    if (text == kWrongPasswordMarker) return fail(PluginErrorKind::WrongPassword, "wrong password");
    return fail(PluginErrorKind::Other, std::move(text));
}

pp::PluginResult<void> ZipPlugin::close_read_stream(std::uint64_t stream_id) {
    streams.close(stream_id);
    return {};
}

// ---- changes ----

void ZipPlugin::adopt_index(EntryMap fallback_entries, DirSet fallback_dirs) {
    IndexResult r = build_zip_index(archive_path);
    if (!r.error) {
        entries = std::move(r.index.entries);
        order = std::move(r.index.order);
        dirs = std::move(r.index.dirs);
        comment = std::move(r.index.comment);
        return;
    }
    entries = std::move(fallback_entries);
    dirs = std::move(fallback_dirs);
    order.clear();
    for (const auto& item : entries) order.push_back(&item);
}

pp::PluginResult<void> ZipPlugin::carry_records(ArchiveWriter& writer, const EntryMap& records,
                                                const std::function<bool(const std::string& key)>& skip,
                                                pp::PackProgress* progress) {
    zip_t* za = writer.zip();
    const auto count = static_cast<zip_uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(za, 0), 0));
    std::vector<const std::pair<const std::string, ZipIndexEntry>*> keep(count, nullptr);
    std::vector<const std::pair<const std::string, ZipIndexEntry>*> dir_records;
    // Finds records by their stored names when the archive moved under us.
    std::optional<std::unordered_map<std::string, zip_uint64_t>> by_name;
    auto locate = [&](const ZipIndexEntry& rec) -> std::optional<zip_uint64_t> {
        const SourceRef& ref = *rec.source_name;
        if (ref.index < count) {
            const char* n = zip_get_name(za, ref.index, ZIP_FL_ENC_RAW);
            if (n != nullptr && ref.raw_name == n) return ref.index;
        }
        if (!by_name) {
            by_name.emplace();
            for (zip_uint64_t i = 0; i < count; ++i)
                if (const char* n = zip_get_name(za, i, ZIP_FL_ENC_RAW)) (*by_name)[n] = i;
        }
        auto it = by_name->find(ref.raw_name);
        if (it == by_name->end()) return std::nullopt;
        return it->second;
    };
    for (const auto& item : records) {
        const auto& [key, rec] = item;
        if (skip(key)) continue;
        if (rec.is_dir) {
            dir_records.push_back(&item);
            continue;
        }
        if (!rec.source_name) return fail(PluginErrorKind::Other, "archive changed on disk");
        auto idx = locate(rec);
        if (!idx || keep[*idx] != nullptr) return fail(PluginErrorKind::Other, "archive changed on disk");
        keep[*idx] = &item;
        if (progress != nullptr) progress->tick(rec.name);
    }
    for (zip_uint64_t i = 0; i < count; ++i)
        if (keep[i] == nullptr && zip_delete(za, i) != 0) return std::unexpected(writer.last_error());
    // Renames go through a temporary name so that two entries can swap names.
    std::vector<std::pair<zip_uint64_t, std::string>> renames;
    for (zip_uint64_t i = 0; i < count; ++i) {
        if (keep[i] == nullptr) continue;
        std::string name = write_name(keep[i]->first, keep[i]->second);
        if (name != decode_entry_name(keep[i]->second.source_name->raw_name)) renames.emplace_back(i, std::move(name));
    }
    for (const auto& [i, name] : renames)
        if (zip_file_rename(za, i, fmt::format("\x01zipvane-rename-{}", i).c_str(), 0) != 0)
            return std::unexpected(writer.last_error());
    for (const auto& [i, name] : renames)
        if (zip_file_rename(za, i, name.c_str(), ZIP_FL_ENC_UTF_8) != 0) return std::unexpected(writer.last_error());
    const auto [date, time] = dos_now();
    for (const auto* item : dir_records) {
        auto idx = writer.add_dir(write_name(item->first, item->second));
        if (!idx) return std::unexpected(idx.error());
        auto r = writer.set_times_and_mode(*idx, date, time, 040000 | file_mode_bits(item->second.mode, 0755), true);
        if (!r) return r;
    }
    return {};
}

pp::PluginResult<void> ZipPlugin::zip_rewrite(const EntryMap& new_entries, const DirSet& new_dirs,
                                              PendingWrite* pending) {
    auto writer = ArchiveWriter::open(archive_path, CommitMode::Replace);
    if (!writer) return std::unexpected(writer.error());
    const std::string* pending_key = pending != nullptr ? &pending->key : nullptr;
    auto carried = carry_records(**writer, new_entries,
                                 [&](const std::string& key) { return pending_key != nullptr && key == *pending_key; },
                                 nullptr);
    if (!carried) {
        if (pending != nullptr && pending->fd >= 0) ::close(pending->fd);
        return carried;
    }
    if (pending != nullptr) {
        const ZipIndexEntry& rec = new_entries.at(pending->key);
        const std::string name = write_name(pending->key, rec);
        auto idx = pending->fd >= 0 ? (*writer)->add_local(name, {}, std::exchange(pending->fd, -1), pending->size)
                                    : (*writer)->add_memory(name, std::move(pending->data));
        if (!idx) return std::unexpected(idx.error());
        const auto [date, time] = dos_now();
        if (auto r = (*writer)->set_times_and_mode(*idx, date, time, 0100000 | file_mode_bits(rec.mode, 0644), false); !r)
            return r;
        if (auto r = (*writer)->set_method(*idx, false, 6); !r) return r;
        if (const std::string* pw = write_password())
            if (auto r = (*writer)->set_aes256(*idx, *pw); !r) return r;
    }
    if (auto r = (*writer)->set_comment(comment); !r) return r;
    if (auto r = (*writer)->commit(); !r) return r;
    adopt_index(new_entries, new_dirs);
    return {};
}

pp::PluginResult<void> ZipPlugin::mkdir(const std::string& path) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    if (dirs.contains(key) || entries.contains(key))
        return fail(PluginErrorKind::AlreadyExists, fmt::format("already exists: {}", key));
    if (auto e = check_new_path(key)) return std::unexpected(*e);
    EntryMap new_entries = entries;
    DirSet new_dirs = dirs;
    new_dirs.insert(key);
    ZipIndexEntry rec;
    rec.name = std::string(pp::trim_leading_slash(key)) + "/";
    rec.mode = 0755;
    rec.is_dir = true;
    new_entries.insert_or_assign(key, std::move(rec));
    return zip_rewrite(new_entries, new_dirs, nullptr);
}

pp::PluginResult<void> ZipPlugin::rename(const std::string& from_path, const std::string& to_path) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string from = pp::normalize_vfs_path(from_path);
    const std::string to = pp::normalize_vfs_path(to_path);
    if (entries.contains(to) || dirs.contains(to))
        return fail(PluginErrorKind::AlreadyExists, fmt::format("already exists: {}", to));
    if (!entries.contains(from) && !dirs.contains(from))
        return fail(PluginErrorKind::NotFound, fmt::format("no such path: {}", from));
    if (from == "/" || (to + "/").starts_with(from + "/"))
        return fail(PluginErrorKind::Other, "cannot rename a directory into itself");
    if (auto e = check_new_path(to)) return std::unexpected(*e);
    const std::string from_slash = from + "/";
    auto new_key = [&](const std::string& k) { return k == from ? to : to + k.substr(from.size()); };
    EntryMap new_entries;
    new_entries.reserve(entries.size());
    const bool is_dir = dirs.contains(from);
    for (const auto& [k, rec] : entries) {
        if (k == from || (is_dir && k.starts_with(from_slash))) {
            ZipIndexEntry moved = rec;
            const std::string nk = new_key(k);
            moved.name = std::string(pp::trim_leading_slash(nk)) + (moved.is_dir ? "/" : "");
            new_entries.insert_or_assign(nk, std::move(moved));
        } else {
            new_entries.insert_or_assign(k, rec);
        }
    }
    DirSet new_dirs;
    for (const auto& d : dirs) {
        if (is_dir && (d == from || d.starts_with(from_slash)))
            new_dirs.insert(new_key(d));
        else
            new_dirs.insert(d);
    }
    return zip_rewrite(new_entries, new_dirs, nullptr);
}

pp::PluginResult<void> ZipPlugin::remove(const std::string& path, bool recursive) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    if (key == "/") return fail(PluginErrorKind::Other, "cannot remove the archive root");
    EntryMap new_entries = entries;
    DirSet new_dirs = dirs;
    if (dirs.contains(key)) {
        const std::string prefix = key + "/";
        if (!recursive) {
            bool busy = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first.starts_with(prefix); }) ||
                        std::any_of(dirs.begin(), dirs.end(), [&](const auto& d) { return d.starts_with(prefix); });
            if (busy) return fail(PluginErrorKind::Other, "directory not empty (use recursive remove)");
        }
        std::erase_if(new_entries, [&](const auto& e) { return e.first == key || e.first.starts_with(prefix); });
        std::erase_if(new_dirs, [&](const auto& d) { return d == key || d.starts_with(prefix); });
    } else if (entries.contains(key)) {
        new_entries.erase(key);
    } else {
        return fail(PluginErrorKind::NotFound, fmt::format("no such path: {}", key));
    }
    return zip_rewrite(new_entries, new_dirs, nullptr);
}

pp::PluginResult<void> ZipPlugin::zip_write_entry(const std::string& path, PendingWrite pending) {
    auto close_fd = [&] {
        if (pending.fd >= 0) ::close(pending.fd);
        pending.fd = -1;
    };
    if (auto e = guards()) {
        close_fd();
        return std::unexpected(*e);
    }
    const std::string key = pp::normalize_vfs_path(path);
    if (dirs.contains(key)) {
        close_fd();
        return fail(PluginErrorKind::AlreadyExists, fmt::format("is a directory: {}", key));
    }
    if (auto e = check_new_path(key)) {
        close_fd();
        return std::unexpected(*e);
    }
    EntryMap new_entries = entries;
    DirSet new_dirs = dirs;
    for (std::string p = pp::vfs_parent(key); p != "/" && !new_dirs.contains(p); p = pp::vfs_parent(p)) new_dirs.insert(p);
    ZipIndexEntry rec;
    rec.name = std::string(pp::trim_leading_slash(key));
    if (auto it = entries.find(key); it != entries.end() && it->second.mode) rec.mode = *it->second.mode;
    else rec.mode = 0644;
    rec.size = pending.fd >= 0 ? pending.size : pending.data.size();
    rec.encrypted = write_password() != nullptr;
    new_entries.insert_or_assign(key, std::move(rec));
    pending.key = key;
    return zip_rewrite(new_entries, new_dirs, &pending);
}

pp::PluginResult<void> ZipPlugin::write(const std::string& path, std::string data) {
    PendingWrite pending;
    pending.data = std::move(data);
    return zip_write_entry(path, std::move(pending));
}

pp::PluginResult<void> ZipPlugin::upload_local(const std::string& local_source, const std::string& destination,
                                               std::uint64_t offset, std::uint64_t /*length*/) {
    if (offset != 0) return fail(PluginErrorKind::Unsupported, "packer upload cannot resume at an offset");
    int fd = ::open(local_source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(PluginError::last_os_error());
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return std::unexpected(PluginError::from_errno(err));
    }
    PendingWrite pending;
    pending.fd = fd;  // streamed into the archive, never read whole
    pending.size = static_cast<std::uint64_t>(st.st_size);
    return zip_write_entry(destination, std::move(pending));
}

// ---- pack and add ----

namespace {

struct LevelChoice {
    bool store;
    int level;
};

LevelChoice level_for(std::int32_t level) {
    switch (static_cast<std::uint32_t>(level)) {
    case 0:
        return {true, 0};
    case 1:
        return {false, 1};
    case 3:
        return {false, 9};
    default:
        return {false, 6};
    }
}

struct ItemOptions {
    LevelChoice level;
    const std::string* password = nullptr;
    std::pair<std::uint16_t, std::uint16_t> default_time;
};

// write_pack_item: one walked item into the archive.
pp::PluginResult<void> write_pack_item(ArchiveWriter& writer, const ItemOptions& options, pp::PackProgress& progress,
                                       const pp::PackItem& item) {
    if (const auto* dir = std::get_if<pp::PackItem::Dir>(&item.value)) {
        auto idx = writer.add_dir(dir->archive_name);
        if (!idx) return std::unexpected(idx.error());
        auto when = unix_to_dos(dir->status.st_mtime).value_or(options.default_time);
        if (auto r = writer.set_times_and_mode(*idx, when.first, when.second, 040755, true); !r) return r;
        return {};
    }
    const auto& file = std::get<pp::PackItem::File>(item.value);
    // Pipes, sockets and devices could block or never end: only regular files are packed.
    if (!S_ISREG(file.status.st_mode)) return {};
    std::string name = file.archive_name;
    auto idx = writer.add_local(name, file.local_path, -1, static_cast<std::uint64_t>(file.status.st_size),
                                [&progress, name] { progress.tick(name); });
    if (!idx) return std::unexpected(idx.error());
    auto when = unix_to_dos(file.status.st_mtime).value_or(options.default_time);
    if (auto r = writer.set_times_and_mode(*idx, when.first, when.second, 0100644, false); !r) return r;
    if (auto r = writer.set_method(*idx, options.level.store, options.level.level); !r) return r;
    if (options.password != nullptr)
        if (auto r = writer.set_aes256(*idx, *options.password); !r) return r;
    return {};
}

}  // namespace

pp::PluginResult<void> ZipPlugin::pack(pp::Op::Pack request, const pp::ProgressSink& sink) {
    struct stat st;
    if (::stat(request.destination.c_str(), &st) == 0)
        return fail(PluginErrorKind::AlreadyExists, fmt::format("archive already exists: {}", request.destination));
    if (request.entries.empty()) return fail(PluginErrorKind::Other, "nothing to pack");
    ItemOptions options{level_for(request.level), request.password.empty() ? nullptr : &request.password, dos_now()};
    auto writer = ArchiveWriter::open(request.destination, CommitMode::CreateNew);
    if (!writer) return std::unexpected(writer.error());
    pp::PackProgress progress = pp::make_pack_progress(sink, request.progress);
    pp::PackProgress walk_count;  // files are counted when they are written, below
    for (const auto& entry : request.entries) {
        auto name = pp::check_archive_name(entry.archive_name);
        if (!name) return std::unexpected(name.error());
        auto r = pp::walk_pack_source(entry.local_path, *name, walk_count, [&](const pp::PackItem& item) {
            return write_pack_item(**writer, options, progress, item);
        });
        if (!r) return r;
    }
    return (*writer)->commit();
}

pp::PluginResult<void> ZipPlugin::add_local(pp::Op::AddLocal request, const pp::ProgressSink& sink) {
    if (auto e = guards()) return std::unexpected(*e);
    std::unordered_set<std::string> added;
    pp::PackProgress silent;
    for (const auto& entry : request.entries) {
        auto name = pp::check_archive_name(entry.archive_name);
        if (!name) return std::unexpected(name.error());
        auto r = pp::walk_pack_source(entry.local_path, *name, silent, [&](const pp::PackItem& item) -> pp::PluginResult<void> {
            const std::string& n = std::visit([](const auto& v) -> const std::string& { return v.archive_name; }, item.value);
            added.insert(pp::resolve_vfs_path(n));
            return {};
        });
        if (!r) return r;
    }
    auto writer = ArchiveWriter::open(archive_path, CommitMode::Replace);
    if (!writer) return std::unexpected(writer.error());
    pp::PackProgress progress = pp::make_pack_progress(sink, request.progress);
    ItemOptions options{{false, 6}, write_password(), dos_now()};
    auto carried = carry_records(**writer, entries, [&](const std::string& key) { return added.contains(key); }, &progress);
    if (!carried) return carried;
    for (const auto& entry : request.entries) {
        auto name = pp::check_archive_name(entry.archive_name);
        if (!name) return std::unexpected(name.error());
        auto r = pp::walk_pack_source(entry.local_path, *name, silent, [&](const pp::PackItem& item) {
            return write_pack_item(**writer, options, progress, item);
        });
        if (!r) return r;
    }
    if (auto r = (*writer)->set_comment(comment); !r) return r;
    if (auto r = (*writer)->commit(); !r) return r;
    adopt_index(entries, dirs);
    return {};
}

}  // namespace zorvik::zipvane
