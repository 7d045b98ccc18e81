#include "tar_plugin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "tar_pack.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::tarvane {

namespace {

constexpr std::size_t kRangeReserveCap = 16u << 20;

pp::PluginError other(std::string text) { return pp::PluginError::other(std::move(text)); }

std::unexpected<pp::PluginError> read_only() {
    return std::unexpected(pp::PluginError{pp::PluginErrorKind::ReadOnly, std::string(kReadOnlyText)});
}

// Reads up to n bytes at `offset`, fewer when the file ends first.
std::expected<std::string, std::string> pread_up_to(int fd, std::uint64_t offset, std::uint64_t n) {
    std::string out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kRangeReserveCap)));
    std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(n, pp::kStreamChunkSize)), '\0');
    while (out.size() < n) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - out.size(), buf.size()));
        ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + out.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::last_os_error_text());
        }
        if (got == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(got));
    }
    return out;
}

// Feeds a read stream from the entry's bytes in a plain archive.
void plain_stream_worker(std::string archive_path, std::uint64_t data_offset, std::uint64_t size,
                         pp::StreamSender tx) {
    base::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        tx.send(std::unexpected(base::last_os_error_text()));
        return;
    }
    std::uint64_t pos = 0;
    pp::pump_chunks(
        [&](char* buf, std::size_t len) -> std::expected<std::size_t, std::string> {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, size - pos));
            if (want == 0) return 0;
            for (;;) {
                ssize_t got = ::pread(fd.get(), buf, want, static_cast<off_t>(data_offset + pos));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return std::unexpected(base::last_os_error_text());
                pos += static_cast<std::uint64_t>(got);
                return static_cast<std::size_t>(got);
            }
        },
        tx);
}

std::expected<void, std::string> copy_range(int in, std::uint64_t in_offset, int out, std::uint64_t len) {
    auto in_off = static_cast<off_t>(in_offset);
    bool kernel = true;
    std::string buf;
    while (len > 0) {
        if (kernel) {
            ssize_t n = ::copy_file_range(in, &in_off, out, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(len, 1u << 30)), 0);
            if (n > 0) {
                len -= static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) return {};  // the archive ended early
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) {
                return std::unexpected(base::last_os_error_text());
            }
            kernel = false;
            buf.resize(pp::kStreamChunkSize);
        }
        ssize_t got = ::pread(in, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(len, buf.size())), in_off);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::last_os_error_text());
        }
        if (got == 0) return {};
        if (auto w = base::write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(got))); !w) {
            return std::unexpected(base::os_error_text(w.error()));
        }
        in_off += got;
        len -= static_cast<std::uint64_t>(got);
    }
    return {};
}

pp::WireEntry wire_entry(std::string_view key, const TarIndexEntry& rec) {
    pp::WireEntry e;
    e.name = std::string(pp::vfs_file_name(key));
    e.mtime = rec.mtime;
    e.size = rec.is_dir ? 0 : rec.size;
    e.mode = rec.mode;
    e.is_dir = rec.is_dir;
    e.is_symlink = rec.is_symlink;
    return e;
}

}  // namespace

TarPlugin::TarPlugin(std::string archive_path)
    : archive_path_(std::move(archive_path)),
      compression_(tar_detect_compression(archive_path_)),
      index_(tar_build_index(archive_path_, compression_)) {}

TarPlugin::~TarPlugin() = default;

pp::PluginResult<void> TarPlugin::check_open_error() const {
    if (index_.open_error) return std::unexpected(other(*index_.open_error));
    return {};
}

pp::PluginResult<const TarIndexEntry*> TarPlugin::lookup(const std::string& key) const {
    auto it = index_.entries.find(key);
    if (it == index_.entries.end()) {
        return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotFound, fmt::format("no such file: {}", key)});
    }
    if (it->second.is_dir) {
        return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotADirectory, fmt::format("is a directory: {}", key)});
    }
    return &it->second;
}

pp::PluginResult<std::vector<pp::WireEntry>> TarPlugin::list(const std::string& path) {
    if (auto r = check_open_error(); !r) return std::unexpected(r.error());
    std::string k = pp::normalize_vfs_path(path);
    if (!index_.dirs.contains(k)) {
        return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotADirectory, fmt::format("not a directory: {}", k)});
    }
    std::vector<pp::WireEntry> out;
    auto kids = index_.children.find(k);
    if (kids == index_.children.end()) return out;
    out.reserve(kids->second.size());
    for (const auto& key : kids->second) {
        auto rec = index_.entries.find(key);
        if (index_.dirs.contains(key)) {
            pp::WireEntry e;
            e.name = std::string(pp::vfs_file_name(key));
            e.is_dir = true;
            e.mode = 0755;
            if (rec != index_.entries.end()) {
                e.mtime = rec->second.mtime;
                e.mode = rec->second.mode;
            }
            out.push_back(std::move(e));
        }
        if (rec != index_.entries.end() && !rec->second.is_dir) out.push_back(wire_entry(key, rec->second));
    }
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

pp::PluginResult<std::string> TarPlugin::read(const std::string& path, std::uint64_t cap) {
    if (auto r = check_open_error(); !r) return std::unexpected(r.error());
    std::string k = pp::normalize_vfs_path(path);
    auto rec = lookup(k);
    if (!rec) return std::unexpected(rec.error());
    const TarIndexEntry& e = **rec;
    auto too_large = [&](std::uint64_t size) {
        return std::unexpected(pp::PluginError{pp::PluginErrorKind::TooLarge, fmt::format("{} bytes exceeds cap {}", size, cap)});
    };
    if (e.size > cap) return too_large(e.size);
    if (e.data_offset) {
        base::UniqueFd fd(::open(archive_path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(pp::PluginError::last_os_error());
        auto data = pread_up_to(fd.get(), *e.data_offset, e.size);
        if (!data) return std::unexpected(other(data.error()));
        return std::move(*data);
    }
    // A fresh pass from the start to the entry the index describes (by number,
    // so the last of several same-named entries is the one read).
    auto pass = open_tar_pass(archive_path_, compression_, /*seek=*/true);
    if (!pass) return std::unexpected(other(pass.error()));
    TarReader& reader = *(*pass)->reader;
    for (std::uint64_t n = 0;; ++n) {
        auto entry = reader.next();
        if (!entry) return std::unexpected(other(entry.error()));
        if (!*entry) {
            return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotFound, fmt::format("read: not found in archive: {}", k)});
        }
        if (n < e.data_entry) continue;
        std::string found = tar_entry_key(**entry);
        if (found != e.data_key) {
            return std::unexpected(other(fmt::format("archive changed on disk: expected {}, found {}", e.data_key, found)));
        }
        std::string out;
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(e.size, kRangeReserveCap)));
        std::string buf(pp::kStreamChunkSize, '\0');
        for (;;) {
            auto got = reader.read_data(buf.data(), buf.size());
            if (!got) return std::unexpected(other(got.error()));
            if (*got == 0) break;
            if (out.size() + *got > cap) return too_large(out.size() + *got);
            out.append(buf.data(), *got);
        }
        return out;
    }
}

pp::PluginResult<pp::Capabilities> TarPlugin::capabilities() {
    pp::Capabilities c;
    c.can_read_range = compression_ == TarCompression::None && !index_.has_sparse;
    c.can_read_stream = true;
    c.can_local_transfer = true;
    c.can_stat_tree = true;
    return c;
}

pp::PluginResult<std::string> TarPlugin::read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    if (auto r = check_open_error(); !r) return std::unexpected(r.error());
    auto rec = lookup(pp::normalize_vfs_path(path));
    if (!rec) return std::unexpected(rec.error());
    const TarIndexEntry& e = **rec;
    if (!e.data_offset) return pp::not_supported("no random access to this entry");
    if (e.size <= offset) return std::string();
    std::uint64_t n = std::min(length, e.size - offset);
    base::UniqueFd fd(::open(archive_path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(pp::PluginError::last_os_error());
    auto data = pread_up_to(fd.get(), *e.data_offset + offset, n);
    if (!data) return std::unexpected(other(data.error()));
    return std::move(*data);
}

pp::PluginResult<void> TarPlugin::pack(pp::Op::Pack request, const pp::ProgressSink& progress) {
    return tar_pack(request, progress);
}

pp::PluginResult<pp::WireEntry> TarPlugin::stat(const std::string& path) {
    if (auto r = check_open_error(); !r) return std::unexpected(r.error());
    std::string k = pp::normalize_vfs_path(path);
    if (auto it = index_.entries.find(k); it != index_.entries.end()) return wire_entry(k, it->second);
    if (index_.dirs.contains(k)) {
        pp::WireEntry e;
        e.name = std::string(pp::vfs_file_name(k));
        e.mode = 0755;
        e.is_dir = true;
        return e;
    }
    return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotFound, fmt::format("stat: not found: {}", path)});
}

bool TarPlugin::cursor_busy() const {
    // The cursor serves its requests in order: while it may still be filling
    // a stream the host holds open, a new request queued behind it could wait
    // for ever (the host reads one reply at a time). Such a request gets a
    // cursor of its own.
    for (const auto& [id, s] : streams_) {
        if (s.cursor_done && s.generation == cursor_.generation && !s.cursor_done->load()) return true;
    }
    return false;
}

std::uint64_t TarPlugin::send_to_cursor(const TarIndexEntry& rec, pp::StreamSender tx,
                                        const std::shared_ptr<std::atomic<bool>>& done) {
    CursorRequest req;
    req.reply = std::move(tx);
    req.expected = rec.data_key;
    req.entry_number = rec.data_entry;
    req.done = done;
    return cursor_request(cursor_, archive_path_, compression_, std::move(req), cursor_busy());
}

pp::PluginResult<std::uint64_t> TarPlugin::open_read_stream(const std::string& path) {
    if (auto r = check_open_error(); !r) return std::unexpected(r.error());
    auto rec = lookup(pp::normalize_vfs_path(path));
    if (!rec) return std::unexpected(rec.error());
    const TarIndexEntry& e = **rec;
    auto [tx, rx] = base::make_channel<pp::StreamMessage>(pp::kStreamChannelCapacity);
    std::uint64_t id = next_stream_id_++;
    OpenStream stream{std::move(rx), nullptr, 0};
    if (e.data_offset) {
        try {
            std::thread(plain_stream_worker, archive_path_, *e.data_offset, e.size, std::move(tx)).detach();
        } catch (const std::system_error& err) {
            return std::unexpected(other(fmt::format("cannot start a stream thread: {}", err.what())));
        }
    } else {
        auto done = std::make_shared<std::atomic<bool>>(false);
        stream.cursor_done = done;
        stream.generation = send_to_cursor(e, std::move(tx), done);
    }
    streams_.insert_or_assign(id, std::move(stream));
    return id;
}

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

pp::PluginResult<void> TarPlugin::close_read_stream(std::uint64_t stream_id) {
    streams_.erase(stream_id);
    return {};
}

pp::PluginResult<void> TarPlugin::download_local(const std::string& source, const std::string& local_destination,
                                                 std::uint64_t offset, std::uint64_t length) {
    if (auto r = check_open_error(); !r) return std::unexpected(r.error());
    auto rec = lookup(pp::normalize_vfs_path(source));
    if (!rec) return std::unexpected(rec.error());
    const TarIndexEntry& e = **rec;
    std::uint64_t left = offset >= e.size ? 0 : e.size - offset;
    std::uint64_t want = std::min(length, left);

    if (e.data_offset) {
        base::UniqueFd in(::open(archive_path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) return std::unexpected(pp::PluginError::last_os_error());
        auto out = pp::open_local_target(local_destination, offset);
        if (!out) return std::unexpected(out.error());
        if (auto c = copy_range(in.get(), *e.data_offset + offset, out->get(), want); !c) {
            return std::unexpected(other(c.error()));
        }
        if (::close(out->release()) != 0) return std::unexpected(pp::PluginError::last_os_error());
        return {};
    }

    auto [tx, rx] = base::make_channel<pp::StreamMessage>(pp::kStreamChannelCapacity);
    send_to_cursor(e, std::move(tx), std::make_shared<std::atomic<bool>>(false));
    auto out = pp::open_local_target(local_destination, offset);
    if (!out) return std::unexpected(out.error());
    std::uint64_t to_drop = offset;
    std::uint64_t written = 0;
    while (written < want) {
        auto msg = rx.recv();
        if (!msg) break;
        if (!*msg) return std::unexpected(other(std::move(msg->error())));
        std::string_view chunk = **msg;
        if (to_drop > 0) {
            std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(to_drop, chunk.size()));
            chunk.remove_prefix(drop);
            to_drop -= drop;
        }
        chunk = chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), want - written)));
        if (chunk.empty()) continue;
        if (auto w = base::write_all(out->get(), chunk); !w) {
            return std::unexpected(pp::PluginError::from_errno(w.error()));
        }
        written += chunk.size();
    }
    if (::close(out->release()) != 0) return std::unexpected(pp::PluginError::last_os_error());
    return {};
}

pp::PluginResult<pp::TreeStats> TarPlugin::stat_tree(const std::string& path) {
    if (auto r = check_open_error(); !r) return std::unexpected(r.error());
    std::string k = pp::normalize_vfs_path(path);
    if (auto it = index_.entries.find(k); it != index_.entries.end() && !it->second.is_dir) {
        return pp::TreeStats{it->second.size, 1};
    }
    if (k != "/" && !index_.dirs.contains(k)) {
        return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotFound, fmt::format("no such path: {}", k)});
    }
    std::string prefix = k == "/" ? "/" : k + "/";
    pp::TreeStats stats;
    for (const auto& [key, rec] : index_.entries) {
        if (rec.is_dir || !key.starts_with(prefix)) continue;
        stats.byte_count += rec.size;
        stats.file_count += 1;
    }
    return stats;
}

}  // namespace zorvik::tarvane
