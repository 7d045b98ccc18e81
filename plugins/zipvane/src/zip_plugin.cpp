#include "zip_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <unordered_map>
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

constexpr std::size_t kCopyBuffer = 1024uz * 1024;

std::unexpected<PluginError> fail(PluginErrorKind kind, std::string text) {
    return std::unexpected(PluginError{kind, std::move(text)});
}

// A failed read of an entry's data: bad data of an encrypted entry is most
// likely the password.
PluginError entry_read_error(const ZipRecord& rec, const CodecError& e) {
    if (rec.encrypted() && e.kind == CodecError::Kind::InvalidData)
        return PluginError{PluginErrorKind::WrongPassword, "wrong password"};
    return PluginError{PluginErrorKind::Other, e.text};
}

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
std::string write_name(const std::string& key, const std::string& name, bool is_dir) {
    std::string base = name;
    while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
    std::string check = base;
    std::replace(check.begin(), check.end(), '\\', '/');
    if (base.empty() || base.front() == '/' || !is_safe_entry_name(check)) base = std::string(pp::trim_leading_slash(key));
    if (is_dir) base.push_back('/');
    return base;
}

std::uint32_t file_mode_bits(const std::optional<std::uint32_t>& mode, std::uint32_t fallback) {
    return mode ? (*mode & 0777) : fallback;
}

// A symbolic link stored as Unix does: its data is the link's target.
bool is_link(const ZipRecord& rec) {
    auto mode = rec.unix_mode();
    return !rec.is_dir() && mode && (*mode & 0170000) == 0120000;
}

// Lets the C library convert local times without looking at the time-zone
// file again on every conversion (libzip converts every entry's DOS time).
void settle_time_zone() {
    static const bool settled = [] {
        if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
        ::tzset();
        return true;
    }();
    (void)settled;
}

}  // namespace

std::unique_ptr<ZipPlugin> ZipPlugin::open(const std::string& archive_path) {
    settle_time_zone();
    auto plugin = std::make_unique<ZipPlugin>();
    plugin->archive_path = archive_path;
    remove_stale_temp_files(archive_path);
    plugin->load_index();
    return plugin;
}

void ZipPlugin::load_index() {
    verdicts_.clear();
    IndexResult r = build_zip_index(archive_path);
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
    comment = std::move(r.index.comment);
    index = std::move(r.index);
    // Encrypted entries seen once keep the archive locked for the process.
    locked = locked || index.locked;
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

pp::PluginResult<const ZipRecord*> ZipPlugin::file_record(const std::string& path) const {
    const std::string key = pp::normalize_vfs_path(path);
    auto id = index.find(key);
    const ZipRecord* rec = id ? index.record_at(*id) : nullptr;
    if (rec == nullptr) return fail(PluginErrorKind::NotFound, fmt::format("no such file: {}", key));
    if (rec->is_dir()) return fail(PluginErrorKind::NotADirectory, fmt::format("is a directory: {}", key));
    return rec;
}

pp::PluginResult<std::vector<pp::WireEntry>> ZipPlugin::list(const std::string& path) {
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
    if (auto e = check_open_error()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    pp::WireEntry w;
    w.name = std::string(pp::vfs_file_name(key));
    auto id = index.find(key);
    if (id) {
        if (const ZipRecord* rec = index.record_at(*id)) {
            w.mtime = entry_mtime_secs(*rec);
            w.size = rec->size;
            w.is_dir = rec->is_dir();
            w.mode = file_mode_bits(rec->unix_mode(), rec->is_dir() ? 0755 : 0644);
            w.is_symlink = is_link(*rec);
            return w;
        }
        if (index.node(*id).in_dirs) {
            w.is_dir = true;
            w.mode = 0755;
            return w;
        }
    }
    return fail(PluginErrorKind::NotFound, fmt::format("stat: not found: {}", path));
}

pp::PluginResult<std::string> ZipPlugin::zip_read_entry(const std::string& path, std::uint64_t cap,
                                                        std::optional<std::pair<std::uint64_t, std::uint64_t>> window) {
    if (auto e = guards()) return std::unexpected(*e);
    auto found = file_record(path);
    if (!found) return std::unexpected(found.error());
    const ZipRecord& rec = **found;
    // The size is checked before anything is allocated or read.
    std::uint64_t offset = 0, want = rec.size;
    if (window) {
        offset = window->first;
        want = offset >= rec.size ? 0 : std::min(rec.size - offset, window->second);
    }
    const std::uint64_t limit = std::min(cap, kMaxReplyBytes);
    if (want > limit) return fail(PluginErrorKind::TooLarge, fmt::format("{} bytes exceeds cap {}", want, limit));
    if (window && want == 0) return std::string();
    // A part of an entry says nothing of the whole: the entry is checked
    // first (once), so a range of a damaged entry fails like a read of it.
    if (window) {
        if (auto checked = verify_entry(rec); !checked) return std::unexpected(checked.error());
    }
    auto reader = EntryReader::open(file, rec, password.value_or(""));
    if (!reader) return std::unexpected(open_error_reply(reader.error()));
    auto read_error = [&](const CodecError& e) { return entry_read_error(rec, e); };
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
        // At the end of the entry: let the size, CRC and authentication checks run.
        unsigned char extra[1];
        auto n = (*reader)->read(extra, 1);
        if (!n) return std::unexpected(read_error(n.error()));
        if (*n != 0) return fail(PluginErrorKind::Other, "entry data longer than its recorded size");
    }
    data.resize(got);
    return data;
}

pp::PluginResult<void> ZipPlugin::verify_entry(const ZipRecord& rec) {
    if (auto it = verdicts_.find(rec.local_offset); it != verdicts_.end()) {
        if (it->second) return std::unexpected(*it->second);
        return {};
    }
    auto reader = EntryReader::open(file, rec, password.value_or(""));
    if (!reader) return std::unexpected(open_error_reply(reader.error()));
    if (copy_buffer_.empty()) copy_buffer_.resize(kCopyBuffer);
    while (true) {
        auto n = (*reader)->read(copy_buffer_.data(), copy_buffer_.size());
        if (!n) {
            PluginError e = entry_read_error(rec, n.error());
            // A failed read of the file may pass next time; bad data never does.
            if (n.error().kind != CodecError::Kind::Io) verdicts_[rec.local_offset] = e;
            return std::unexpected(e);
        }
        if (*n == 0) break;
    }
    verdicts_[rec.local_offset] = std::nullopt;
    return {};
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
    auto id = index.find(key);
    if (id) {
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

pp::PluginResult<void> ZipPlugin::download_local(const std::string& source, const std::string& local_destination,
                                                 std::uint64_t offset, std::uint64_t length) {
    if (auto e = guards()) return std::unexpected(*e);
    auto found = file_record(source);
    if (!found) return std::unexpected(found.error());
    const ZipRecord& rec = **found;
    auto reader = EntryReader::open(file, rec, password.value_or(""));
    if (!reader) return std::unexpected(open_error_reply(reader.error()));
    // One buffer serves every download of the process.
    if (copy_buffer_.empty()) copy_buffer_.resize(kCopyBuffer);
    std::vector<unsigned char>& buf = copy_buffer_;
    std::uint64_t skipped = 0;
    while (skipped < offset) {
        auto n = (*reader)->read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), offset - skipped)));
        if (!n) return fail(PluginErrorKind::Other, n.error().text);
        if (*n == 0) return fail(PluginErrorKind::Other, fmt::format("member ends before window offset {}", offset));
        skipped += *n;
    }
    auto target = pp::open_local_target(local_destination, offset);
    if (!target) return std::unexpected(target.error());
    // A copy that fails its checks was never a good copy: a file this
    // request wrote from its start is removed again.
    auto failed = [&](PluginError e) -> pp::PluginResult<void> {
        target->reset();
        if (offset == 0) ::unlink(local_destination.c_str());
        return std::unexpected(std::move(e));
    };
    std::uint64_t copied = 0;
    // A window that reaches the end of the entry reads on to the end, so
    // that the size, CRC and authentication checks run.
    const bool to_end = length >= rec.size || offset >= rec.size - length;
    while (true) {
        std::size_t want = buf.size();
        if (!to_end) {
            if (copied >= length) break;
            want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - copied));
        }
        auto n = (*reader)->read(buf.data(), want);
        if (!n) return failed(PluginError{PluginErrorKind::Other, n.error().text});
        if (*n == 0) break;
        std::size_t take = *n;
        if (to_end && copied + take > length) take = static_cast<std::size_t>(length - std::min(length, copied));
        std::size_t off = 0;
        while (off < take) {
            ssize_t w = ::write(target->get(), buf.data() + off, take - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                return failed(PluginError::last_os_error());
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
    const ZipRecord* probe = nullptr;
    if (locked) {
        const auto& records = index.records();
        for (std::uint32_t i = 0; i < records.size(); ++i) {
            const ZipRecord& rec = records[i];
            if (!rec.encrypted() || rec.is_dir() || !index.live(i)) continue;
            if (probe == nullptr || rec.size < probe->size) probe = &rec;
        }
    }
    if (probe != nullptr) {
        auto reader = EntryReader::open(file, *probe, new_password);
        if (!reader) return std::unexpected(open_error_reply(reader.error()));
        std::vector<unsigned char> buf(256uz * 1024);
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
    if (password != new_password) verdicts_.clear();
    password = new_password;
    return {};
}

// ---- read streams ----

namespace {

void read_stream_worker(const ArchiveHandle& file, ZipRecord record, const std::string& password,
                        pp::StreamSender sender) {
    auto reader = EntryReader::open(file, record, password);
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
    auto found = file_record(path);
    if (!found) return std::unexpected(found.error());
    auto [id, sender] = streams.register_stream();
    try {
        std::thread(read_stream_worker, file, **found, password.value_or(""), std::move(sender)).detach();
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

ZipPlugin::Plan ZipPlugin::current_plan() const {
    Plan plan;
    const auto& records = index.records();
    plan.reserve(records.size());
    for (std::uint32_t i = 0; i < records.size(); ++i) {
        if (!index.live(i)) continue;
        const ZipRecord& rec = records[i];
        plan.push_back({i, index.key_of(rec.node), index.name(rec), rec.is_dir(), rec.unix_mode()});
    }
    return plan;
}

pp::PluginResult<void> ZipPlugin::carry_records(ArchiveWriter& writer, const Plan& plan, pp::PackProgress* progress) {
    zip_t* za = writer.zip();
    const auto count = static_cast<zip_uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(za, 0), 0));
    std::vector<const PlanItem*> keep(count, nullptr);
    std::vector<const PlanItem*> dir_items;
    // Finds records by their stored names when the archive moved under us.
    std::optional<std::unordered_map<std::string, zip_uint64_t>> by_name;
    auto locate = [&](const ZipRecord& rec) -> std::optional<zip_uint64_t> {
        const std::string raw = index.raw_name(rec);
        if (rec.cd_index < count) {
            const char* n = zip_get_name(za, rec.cd_index, ZIP_FL_ENC_RAW);
            if (n != nullptr && raw == n) return rec.cd_index;
        }
        if (!by_name) {
            by_name.emplace();
            for (zip_uint64_t i = 0; i < count; ++i)
                if (const char* n = zip_get_name(za, i, ZIP_FL_ENC_RAW)) (*by_name)[n] = i;
        }
        auto it = by_name->find(raw);
        if (it == by_name->end()) return std::nullopt;
        return it->second;
    };
    for (const PlanItem& item : plan) {
        if (item.is_dir) {
            dir_items.push_back(&item);
            continue;
        }
        if (item.record == kNoRecord) continue;  // the pending file
        if (!file) return fail(PluginErrorKind::Other, "archive changed on disk");
        auto idx = locate(index.records()[item.record]);
        if (!idx || keep[*idx] != nullptr) return fail(PluginErrorKind::Other, "archive changed on disk");
        keep[*idx] = &item;
        if (progress != nullptr) progress->tick(item.name);
    }
    for (zip_uint64_t i = 0; i < count; ++i)
        if (keep[i] == nullptr && zip_delete(za, i) != 0) return std::unexpected(writer.last_error());
    // Renames go through a temporary name so that two entries can swap names.
    std::vector<std::pair<zip_uint64_t, std::string>> renames;
    for (zip_uint64_t i = 0; i < count; ++i) {
        if (keep[i] == nullptr) continue;
        std::string name = write_name(keep[i]->key, keep[i]->name, false);
        if (name != index.name(index.records()[keep[i]->record])) renames.emplace_back(i, std::move(name));
    }
    for (const auto& [i, name] : renames)
        if (zip_file_rename(za, i, fmt::format("\x01zipvane-rename-{}", i).c_str(), 0) != 0)
            return std::unexpected(writer.last_error());
    for (const auto& [i, name] : renames)
        if (zip_file_rename(za, i, name.c_str(), ZIP_FL_ENC_UTF_8) != 0) return std::unexpected(writer.last_error());
    const auto [date, time] = dos_now();
    for (const PlanItem* item : dir_items) {
        auto idx = writer.add_dir(write_name(item->key, item->name, true));
        if (!idx) return std::unexpected(idx.error());
        auto r = writer.set_times_and_mode(*idx, date, time, 040000 | file_mode_bits(item->mode, 0755), true);
        if (!r) return r;
    }
    return {};
}

pp::PluginResult<void> ZipPlugin::zip_rewrite(const Plan& plan, PendingWrite* pending) {
    auto writer = ArchiveWriter::open(archive_path, CommitMode::Replace);
    if (!writer) return std::unexpected(writer.error());
    if (auto carried = carry_records(**writer, plan, nullptr); !carried) return carried;
    if (pending != nullptr) {
        const PlanItem* item = nullptr;
        for (const PlanItem& p : plan)
            if (p.record == kNoRecord && !p.is_dir && p.key == pending->key) item = &p;
        if (item == nullptr) return fail(PluginErrorKind::Other, "internal error: no pending entry");
        const std::string name = write_name(item->key, item->name, false);
        auto idx = pending->fd ? (*writer)->add_local(name, {}, std::move(pending->fd), pending->size)
                               : (*writer)->add_memory(name, std::move(pending->data));
        if (!idx) return std::unexpected(idx.error());
        const auto [date, time] = dos_now();
        if (auto r = (*writer)->set_times_and_mode(*idx, date, time, 0100000 | file_mode_bits(item->mode, 0644), false); !r)
            return r;
        if (auto r = (*writer)->set_method(*idx, false, 6); !r) return r;
        if (const std::string* pw = write_password())
            if (auto r = (*writer)->set_aes256(*idx, *pw); !r) return r;
    }
    if (auto r = (*writer)->set_comment(comment); !r) return r;
    if (auto r = (*writer)->commit(); !r) return r;
    load_index();
    return {};
}

namespace {

bool at_or_under(const std::string& key, const std::string& base) {
    return key == base || (key.size() > base.size() && key.starts_with(base) && key[base.size()] == '/');
}

}  // namespace

pp::PluginResult<void> ZipPlugin::mkdir(const std::string& path) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    if (index.find(key)) return fail(PluginErrorKind::AlreadyExists, fmt::format("already exists: {}", key));
    if (auto e = check_new_path(key)) return std::unexpected(*e);
    Plan plan = current_plan();
    plan.push_back({kNoRecord, key, std::string(pp::trim_leading_slash(key)) + "/", true, 0755u});
    return zip_rewrite(plan, nullptr);
}

pp::PluginResult<void> ZipPlugin::rename(const std::string& from_path, const std::string& to_path) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string from = pp::normalize_vfs_path(from_path);
    const std::string to = pp::normalize_vfs_path(to_path);
    if (index.find(to)) return fail(PluginErrorKind::AlreadyExists, fmt::format("already exists: {}", to));
    auto source = index.find(from);
    if (!source) return fail(PluginErrorKind::NotFound, fmt::format("no such path: {}", from));
    if (from == "/" || (to + "/").starts_with(from + "/"))
        return fail(PluginErrorKind::Other, "cannot rename a directory into itself");
    if (auto e = check_new_path(to)) return std::unexpected(*e);
    const bool is_dir = index.node(*source).in_dirs;
    Plan plan = current_plan();
    for (PlanItem& item : plan) {
        if (!(item.key == from || (is_dir && at_or_under(item.key, from)))) continue;
        item.key = item.key == from ? to : to + item.key.substr(from.size());
        item.name = std::string(pp::trim_leading_slash(item.key)) + (item.is_dir ? "/" : "");
    }
    return zip_rewrite(plan, nullptr);
}

pp::PluginResult<void> ZipPlugin::remove(const std::string& path, bool recursive) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    if (key == "/") return fail(PluginErrorKind::Other, "cannot remove the archive root");
    auto id = index.find(key);
    if (!id) return fail(PluginErrorKind::NotFound, fmt::format("no such path: {}", key));
    Plan plan = current_plan();
    if (index.node(*id).in_dirs) {
        if (!recursive && index.node(*id).child_count > 0)
            return fail(PluginErrorKind::Other, "directory not empty (use recursive remove)");
        std::erase_if(plan, [&](const PlanItem& item) { return at_or_under(item.key, key); });
    } else {
        std::erase_if(plan, [&](const PlanItem& item) { return item.key == key; });
    }
    return zip_rewrite(plan, nullptr);
}

pp::PluginResult<void> ZipPlugin::zip_write_entry(const std::string& path, PendingWrite pending) {
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    auto id = index.find(key);
    if (id && index.node(*id).in_dirs)
        return fail(PluginErrorKind::AlreadyExists, fmt::format("is a directory: {}", key));
    if (auto e = check_new_path(key)) return std::unexpected(*e);
    Plan plan = current_plan();
    std::optional<std::uint32_t> mode = 0644u;
    if (const ZipRecord* old = id ? index.record_at(*id) : nullptr; old != nullptr && old->unix_mode())
        mode = old->unix_mode();
    std::erase_if(plan, [&](const PlanItem& item) { return item.key == key; });
    plan.push_back({kNoRecord, key, std::string(pp::trim_leading_slash(key)), false, mode});
    pending.key = key;
    return zip_rewrite(plan, &pending);
}

pp::PluginResult<void> ZipPlugin::write(const std::string& path, std::string data) {
    PendingWrite pending;
    pending.data = std::move(data);
    return zip_write_entry(path, std::move(pending));
}

pp::PluginResult<void> ZipPlugin::upload_local(const std::string& local_source, const std::string& destination,
                                               std::uint64_t offset, std::uint64_t /*length*/) {
    if (offset != 0) return fail(PluginErrorKind::Unsupported, "packer upload cannot resume at an offset");
    base::UniqueFd fd(::open(local_source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(PluginError::last_os_error());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(PluginError::last_os_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(PluginError::from_errno(EISDIR));
    PendingWrite pending;
    pending.fd = std::move(fd);  // streamed into the archive, never read whole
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
        if (auto r = writer.set_times_and_mode(*idx, when.first, when.second, 040000 | (dir->status.st_mode & 0777), true);
            !r)
            return r;
        return writer.set_unix_mtime(*idx, dir->status.st_mtime);
    }
    const auto& file = std::get<pp::PackItem::File>(item.value);
    // Pipes, sockets and devices could block or never end: only regular files are packed.
    if (!S_ISREG(file.status.st_mode)) return {};
    std::string name = file.archive_name;
    auto idx = writer.add_local(name, file.local_path, base::UniqueFd(), static_cast<std::uint64_t>(file.status.st_size),
                                [&progress, name] { progress.tick(name); });
    if (!idx) return std::unexpected(idx.error());
    auto when = unix_to_dos(file.status.st_mtime).value_or(options.default_time);
    // The permission bits as they are (setuid and setgid are not kept), so
    // that a script comes back executable.
    if (auto r = writer.set_times_and_mode(*idx, when.first, when.second, 0100000 | (file.status.st_mode & 0777), false);
        !r)
        return r;
    if (auto r = writer.set_unix_mtime(*idx, file.status.st_mtime); !r) return r;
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

// ---- carrying entries behind newly written ones ----

namespace {

void put_u16(std::string& s, std::uint64_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put_u32(std::string& s, std::uint64_t v) {
    put_u16(s, v & 0xFFFF);
    put_u16(s, (v >> 16) & 0xFFFF);
}
void put_u64(std::string& s, std::uint64_t v) {
    put_u32(s, v & 0xFFFFFFFFu);
    put_u32(s, v >> 32);
}
std::uint16_t get_u16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
std::uint32_t get_u32(const std::string& s, std::size_t at) {
    return get_u16(s, at) | (static_cast<std::uint32_t>(get_u16(s, at + 2)) << 16);
}
void set_u16(std::string& s, std::size_t at, std::uint64_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void set_u32(std::string& s, std::size_t at, std::uint64_t v) {
    set_u16(s, at, v & 0xFFFF);
    set_u16(s, at + 2, (v >> 16) & 0xFFFF);
}
void set_u64(std::string& s, std::size_t at, std::uint64_t v) {
    set_u32(s, at, v & 0xFFFFFFFFu);
    set_u32(s, at + 4, v >> 32);
}

pp::PluginResult<std::string> pread_string(int fd, std::uint64_t offset, std::size_t len) {
    std::string out(len, '\0');
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(PluginError::last_os_error());
        if (n == 0) return fail(PluginErrorKind::Other, "archive changed on disk");
        got += static_cast<std::size_t>(n);
    }
    return out;
}

pp::PluginResult<void> pwrite_all(int fd, const char* data, std::size_t len, std::uint64_t offset) {
    while (len > 0) {
        ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(PluginError::last_os_error());
        data += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Points a central header at its entry's new local header.
void set_local_offset(std::string& header, std::uint64_t offset) {
    const bool wide = get_u32(header, 42) == 0xFFFFFFFFu;
    if (!wide && offset < 0xFFFFFFFFu) {
        set_u32(header, 42, offset);
        return;
    }
    const std::size_t name_len = get_u16(header, 28), extra_len = get_u16(header, 30);
    const std::size_t extra_at = 46 + name_len;
    std::size_t pos = extra_at;
    while (pos + 4 <= extra_at + extra_len) {
        const std::size_t size = get_u16(header, pos + 2);
        if (get_u16(header, pos) == 0x0001) {
            std::size_t at = pos + 4;
            if (get_u32(header, 24) == 0xFFFFFFFFu) at += 8;
            if (get_u32(header, 20) == 0xFFFFFFFFu) at += 8;
            if (wide && at + 8 <= pos + 4 + size) {
                set_u64(header, at, offset);
                return;
            }
            // The field holds no offset yet: it grows by one.
            header.insert(pos + 4 + size, std::string(8, '\0'));
            set_u64(header, pos + 4 + size, offset);
            set_u16(header, pos + 2, size + 8);
            set_u16(header, 30, extra_len + 8);
            set_u32(header, 42, 0xFFFFFFFFu);
            return;
        }
        pos += 4 + size;
    }
    std::string field;
    put_u16(field, 0x0001);
    put_u16(field, 8);
    put_u64(field, offset);
    header.insert(extra_at + extra_len, field);
    set_u16(header, 30, extra_len + field.size());
    set_u32(header, 42, 0xFFFFFFFFu);
}

}  // namespace

// Copies the stored bytes of `carried` (records of `index`, whose archive is
// `old`) behind the entries of the finished archive open on `fd`, and writes
// the central directory of both anew.
static pp::PluginResult<void> append_carried(int fd, const ZipIndex& index, const ArchiveFile& old,
                                             const std::vector<std::uint32_t>& carried, const std::string& comment,
                                             pp::PackProgress& progress) {
    CentralDirectory fresh;
    if (auto err = read_central_directory(fd, fresh, [](std::uint64_t, CentralEntry&&) { return std::nullopt; }))
        return fail(PluginErrorKind::Other, fmt::format("invalid zip: {}", *err));
    auto central = pread_string(fd, fresh.offset, static_cast<std::size_t>(fresh.size));
    if (!central) return std::unexpected(central.error());
    // Where each old entry's bytes end: at the next local header, or at the
    // central directory. Headers of the carried records by their position.
    CentralDirectory old_cd;
    std::vector<std::uint64_t> starts;
    std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> headers;
    std::unordered_set<std::uint32_t> wanted;
    for (std::uint32_t r : carried) wanted.insert(index.records()[r].cd_index);
    auto err = read_central_directory(old.fd.get(), old_cd, [&](std::uint64_t i, CentralEntry&& ce) -> std::optional<std::string> {
        starts.push_back(ce.local_header_offset);
        if (wanted.contains(static_cast<std::uint32_t>(i))) headers[static_cast<std::uint32_t>(i)] = {ce.header_offset, ce.header_size};
        return std::nullopt;
    });
    if (err) return fail(PluginErrorKind::Other, fmt::format("invalid zip: {}", *err));
    starts.push_back(old_cd.offset);
    std::sort(starts.begin(), starts.end());
    std::uint64_t pos = fresh.offset;
    std::uint64_t count = fresh.entry_count;
    std::string& cd = *central;
    std::vector<char> buf(kCopyBuffer);
    for (std::uint32_t r : carried) {
        const ZipRecord& rec = index.records()[r];
        auto h = headers.find(rec.cd_index);
        if (h == headers.end()) return fail(PluginErrorKind::Other, "archive changed on disk");
        auto header = pread_string(old.fd.get(), h->second.first, h->second.second);
        if (!header) return std::unexpected(header.error());
        auto next = std::upper_bound(starts.begin(), starts.end(), rec.local_offset);
        const std::uint64_t end = next == starts.end() ? old_cd.offset : *next;
        if (end < rec.local_offset + rec.compressed_size) return fail(PluginErrorKind::Other, "archive changed on disk");
        set_local_offset(*header, pos);
        for (std::uint64_t at = rec.local_offset; at < end;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - at));
            ssize_t n = ::pread(old.fd.get(), buf.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(PluginError::last_os_error());
            if (n == 0) return fail(PluginErrorKind::Other, "archive changed on disk");
            if (auto w = pwrite_all(fd, buf.data(), static_cast<std::size_t>(n), pos); !w) return w;
            at += static_cast<std::uint64_t>(n);
            pos += static_cast<std::uint64_t>(n);
        }
        cd += *header;
        ++count;
        progress.tick(index.name(rec));
    }
    const std::uint64_t cd_offset = pos, cd_size = cd.size();
    std::string tail;
    const bool zip64 = count >= 0xFFFF || cd_offset >= 0xFFFFFFFFu || cd_size >= 0xFFFFFFFFu;
    if (zip64) {
        const std::uint64_t z64_at = cd_offset + cd_size;
        put_u32(tail, 0x06064b50);
        put_u64(tail, 44);
        put_u16(tail, 45);
        put_u16(tail, 45);
        put_u32(tail, 0);
        put_u32(tail, 0);
        put_u64(tail, count);
        put_u64(tail, count);
        put_u64(tail, cd_size);
        put_u64(tail, cd_offset);
        put_u32(tail, 0x07064b50);
        put_u32(tail, 0);
        put_u64(tail, z64_at);
        put_u32(tail, 1);
    }
    put_u32(tail, 0x06054b50);
    put_u16(tail, 0);
    put_u16(tail, 0);
    put_u16(tail, std::min<std::uint64_t>(count, 0xFFFF));
    put_u16(tail, std::min<std::uint64_t>(count, 0xFFFF));
    put_u32(tail, std::min<std::uint64_t>(cd_size, 0xFFFFFFFFu));
    put_u32(tail, std::min<std::uint64_t>(cd_offset, 0xFFFFFFFFu));
    const std::size_t comment_len = std::min<std::size_t>(comment.size(), 0xFFFF);
    put_u16(tail, comment_len);
    tail.append(comment, 0, comment_len);
    cd += tail;
    if (auto w = pwrite_all(fd, cd.data(), cd.size(), cd_offset); !w) return w;
    if (::ftruncate(fd, static_cast<off_t>(cd_offset + cd.size())) != 0) return std::unexpected(PluginError::last_os_error());
    return {};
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
    // The added items are written first; the entries they do not replace
    // follow as stored bytes, copied behind them.
    auto writer = ArchiveWriter::open(archive_path, CommitMode::ReplaceFresh);
    if (!writer) return std::unexpected(writer.error());
    pp::PackProgress progress = pp::make_pack_progress(sink, request.progress);
    ItemOptions options{{false, 6}, write_password(), dos_now()};
    for (const auto& entry : request.entries) {
        auto name = pp::check_archive_name(entry.archive_name);
        if (!name) return std::unexpected(name.error());
        auto r = pp::walk_pack_source(entry.local_path, *name, silent, [&](const pp::PackItem& item) {
            return write_pack_item(**writer, options, progress, item);
        });
        if (!r) return r;
    }
    std::vector<std::uint32_t> carried;
    const auto [date, time] = dos_now();
    for (const PlanItem& item : current_plan()) {
        if (added.contains(item.key)) continue;
        if (!item.is_dir) {
            carried.push_back(item.record);
            continue;
        }
        auto idx = (*writer)->add_dir(write_name(item.key, item.name, true));
        if (!idx) return std::unexpected(idx.error());
        if (auto r = (*writer)->set_times_and_mode(*idx, date, time, 040000 | file_mode_bits(item.mode, 0755), true); !r)
            return r;
    }
    if (!carried.empty() && !file) return fail(PluginErrorKind::Other, "archive changed on disk");
    (*writer)->set_finish([&](int fd) { return append_carried(fd, index, *file, carried, comment, progress); });
    if (auto r = (*writer)->set_comment(comment); !r) return r;
    if (auto r = (*writer)->commit(); !r) return r;
    load_index();
    return {};
}

}  // namespace zorvik::zipvane
