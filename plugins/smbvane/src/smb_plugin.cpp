#include "smb_plugin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/plugin_protocol/network.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::smbvane {

namespace {

using pp::PluginError;
using pp::PluginErrorKind;
using Form = SmbPathTarget::Form;

constexpr std::size_t kPiece = 4uz * 1024 * 1024;
constexpr std::uint64_t kAll = ~std::uint64_t{0};
constexpr std::uint64_t kFiletimeEpoch = 116444736000000000ULL;

std::unexpected<PluginError> refuse(PluginErrorKind kind, std::string text) {
    return std::unexpected(PluginError{kind, std::move(text)});
}

pp::WireEntry wire_entry(const SmbDirEntry& e) {
    pp::WireEntry w;
    w.name = e.name;
    w.mtime = filetime_to_unix(e.write_time);
    w.is_dir = e.is_dir();
    w.size = w.is_dir ? 0 : e.size;
    w.mode = w.is_dir ? 0755 : 0644;
    return w;
}

std::string child_path(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

// Reads until `out` holds `want` bytes or the file ends.
bool read_full(int fd, char* out, std::size_t want, std::size_t& got, int& err) {
    got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, out + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Like read_full, at an offset of the file, leaving its position alone.
bool pread_full(int fd, char* out, std::size_t want, std::uint64_t at, std::size_t& got, int& err) {
    got = 0;
    while (got < want) {
        ssize_t n = ::pread(fd, out + got, want - got, static_cast<off_t>(at + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::uint16_t parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 445;
    for (char c : text)
        if (c < '0' || c > '9') return 445;
    unsigned long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || v > 65535) return 445;
    return static_cast<std::uint16_t>(v);
}

SmbConnectionArgs parse_connection_args(const std::vector<std::string>& a) {
    SmbConnectionArgs out;
    if (a.size() > 0) out.host = a[0];
    if (a.size() > 1) out.port = parse_port(a[1]);
    if (a.size() > 2) out.user = a[2];
    if (a.size() > 3) out.password = a[3];
    if (a.size() > 4 && !a[4].empty()) out.share = a[4];
    return out;
}

void split_user(const std::string& arg, std::string& domain, std::string& user) {
    auto slash = arg.find('\\');
    if (slash == std::string::npos) {
        domain.clear();
        user = arg;
        return;
    }
    domain = arg.substr(0, slash);
    user = arg.substr(slash + 1);
}

SmbPathTarget smb_split_path(const std::optional<std::string>& configured_share, std::string_view path) {
    // Components first, so that "docs/", "//docs" and "docs/./a" name what
    // they look like and ".." stops at the share.
    std::vector<std::string_view> parts;
    const std::size_t floor = configured_share ? 0 : 1;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        std::string_view comp = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (comp == "..") {
            if (parts.size() > floor) parts.pop_back();
        } else if (!comp.empty() && comp != ".") {
            parts.push_back(comp);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    SmbPathTarget t;
    std::size_t first = 0;
    if (configured_share) {
        t.share = *configured_share;
    } else {
        if (parts.empty()) return t;
        t.share = std::string(parts[0]);
        first = 1;
    }
    if (parts.size() == first) {
        t.form = Form::ShareRoot;
        return t;
    }
    t.form = Form::InShare;
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (i > first) t.path += '/';
        t.path += parts[i];
    }
    return t;
}

PluginError smb_error(const SmbFailure& f) {
    PluginErrorKind kind = PluginErrorKind::Other;
    switch (f.err) {
        case EACCES:
        case EPERM:
            kind = PluginErrorKind::PermissionDenied;
            break;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            kind = PluginErrorKind::NotFound;
            break;
        case EEXIST:
            kind = PluginErrorKind::AlreadyExists;
            break;
        case ENOTDIR:
            kind = PluginErrorKind::NotADirectory;
            break;
        case ENOSYS:
        case ENOTSUP:
        case ENOTTY:
            kind = PluginErrorKind::Unsupported;
            break;
        default:
            break;
    }
    return PluginError{kind, f.text};
}

PluginError smb_write_error(const SmbFailure& f) {
    if (f.err == EACCES || f.err == EROFS) return PluginError{PluginErrorKind::ReadOnly, f.text};
    return smb_error(f);
}

std::optional<std::uint64_t> filetime_to_unix(std::uint64_t filetime) {
    if (filetime < kFiletimeEpoch) return std::nullopt;
    return (filetime - kFiletimeEpoch) / 10000000;
}

PluginError local_io_error(const char* word, const std::string& path, int err) {
    return PluginError::other(fmt::format("{} {}: {}", word, path, base::os_error_text(err)));
}

SmbPlugin::SmbPlugin(SmbConnectionArgs args, std::unique_ptr<SmbConnector> connector)
    : share_(std::move(args.share)), connector_(std::move(connector)) {
    creds_.host = std::move(args.host);
    creds_.port = args.port;
    creds_.password = std::move(args.password);
    split_user(args.user, creds_.domain, creds_.user);
}

SmbPlugin::~SmbPlugin() {
    if (!lost_) {
        (void)close_cached_writer();
        close_cached_reader();
    }
}

std::optional<std::string> SmbPlugin::cached_reader_path() const {
    if (!reader_) return std::nullopt;
    return reader_->share + "/" + reader_->path;
}

std::optional<std::string> SmbPlugin::cached_writer_path() const {
    if (!writer_) return std::nullopt;
    return writer_->share + "/" + writer_->path;
}

void SmbPlugin::drop_connection() {
    // The handles died with the connection: forgotten, never finished, so
    // nothing that may have changed the server is sent again.
    reader_.reset();
    writer_.reset();
    trees_.clear();
    client_.reset();
    helpers_.clear();
    lost_ = false;
}

pp::PluginResult<SmbConnection*> SmbPlugin::open_client() {
    if (lost_) drop_connection();
    if (client_) return client_.get();
    auto c = connector_->connect(creds_);
    if (!c) return std::unexpected(smb_error(c.error()));
    client_ = std::move(*c);
    return client_.get();
}

pp::PluginResult<SmbConnection*> SmbPlugin::connect_share(const std::string& share) {
    auto c = open_client();
    if (!c) return c;
    if (trees_.contains(share)) return c;
    if (auto r = (*c)->connect_share(share); !r) {
        PluginError e = failed(r.error(), Class::Read);
        // The client says "access denied" for a refused login and for a
        // share closed to this user alike: a login that fails for the
        // share list too is what failed.
        if (e.kind == PluginErrorKind::PermissionDenied && !lost_ && login_refused(**c))
            e.message = pp::login_failed_text(e.message);
        else if (e.kind == PluginErrorKind::PermissionDenied)
            e.message = fmt::format(
                "The server refused access to share \"{}\" for this connection. Reconnect with a user name and "
                "password that has access to it.\n\nDetail: {}",
                share, e.message);
        return std::unexpected(std::move(e));
    }
    trees_.insert(share);
    return c;
}

bool SmbPlugin::login_refused(SmbConnection& c) {
    auto r = c.list_shares([](const SmbShareInfo&) {});
    return !r && (r.error().err == EACCES || r.error().err == EPERM);
}

PluginError SmbPlugin::failed(const SmbFailure& f, Class c) {
    if (connection_lost(f.err)) lost_ = true;
    return c == Class::Read ? smb_error(f) : smb_write_error(f);
}

template <class F>
auto SmbPlugin::reading(F&& body) -> decltype(body()) {
    const bool had_client = client_ && !lost_;
    auto r = body();
    if (!r && had_client && lost_) r = body();
    return r;
}

pp::PluginResult<std::pair<std::string, std::string>> SmbPlugin::file_path(const std::string& path,
                                                                           PluginErrorKind kind,
                                                                           const char* text) const {
    SmbPathTarget t = smb_split_path(share_, path);
    if (t.form != Form::InShare) return refuse(kind, text);
    return std::pair{std::move(t.share), std::move(t.path)};
}

void SmbPlugin::close_cached_reader() {
    if (!reader_) return;
    Reader r = std::move(*reader_);
    reader_.reset();
    if (client_ && !lost_) {
        if (auto c = client_->close(r.handle); !c) (void)failed(c.error(), Class::Read);
    }
}

pp::PluginResult<void> SmbPlugin::close_cached_writer() {
    if (!writer_) return {};
    Writer w = std::move(*writer_);
    writer_.reset();
    if (!client_ || lost_) return {};
    if (auto r = client_->finish(w.handle); !r) return std::unexpected(failed(r.error(), Class::Write));
    return {};
}

void SmbPlugin::close_cached_reader_for(const std::string& share, const std::string& path) {
    if (reader_ && reader_->share == share && reader_->path == path) close_cached_reader();
}

pp::PluginResult<void> SmbPlugin::close_cached_writer_for(const std::string& share, const std::string& path) {
    if (writer_ && writer_->share == share && writer_->path == path) return close_cached_writer();
    return {};
}

pp::PluginResult<SmbPlugin::Reader*> SmbPlugin::get_reader(const std::string& share, const std::string& path) {
    if (lost_) drop_connection();
    if (reader_ && reader_->share == share && reader_->path == path) return &*reader_;
    close_cached_reader();
    auto c = connect_share(share);
    if (!c) return std::unexpected(c.error());
    auto h = (*c)->open_read(share, path);
    if (!h) return std::unexpected(failed(h.error(), Class::Read));
    reader_ = Reader{share, path, *h};
    return &*reader_;
}

pp::PluginResult<SmbPlugin::Writer*> SmbPlugin::get_writer(const std::string& share, const std::string& path,
                                                           std::uint64_t offset) {
    if (lost_) drop_connection();
    if (offset != 0 && writer_ && writer_->share == share && writer_->path == path && writer_->next_offset == offset)
        return &*writer_;
    ZORVIK_TRY(close_cached_writer());
    auto c = connect_share(share);
    if (!c) return std::unexpected(c.error());
    auto h = (*c)->open_write(share, path, offset, offset == 0);
    if (!h) return std::unexpected(failed(h.error(), Class::Write));
    writer_ = Writer{share, path, *h, offset};
    return &*writer_;
}

pp::PluginResult<pp::Capabilities> SmbPlugin::capabilities() {
    pp::Capabilities c;
    c.can_write = true;
    c.can_mkdir = true;
    c.can_write_chunk = true;
    c.can_read_range = true;
    c.can_local_transfer = true;
    return c;
}

pp::PluginResult<void> SmbPlugin::unlock(const std::string& password) {
    if (password != creds_.password) {
        creds_.password = password;
        // A connection made with the old password does not stay.
        if (client_) {
            (void)close_cached_writer();
            close_cached_reader();
            drop_connection();
        }
    }
    return {};
}

pp::PluginResult<std::vector<pp::WireEntry>> SmbPlugin::list_dir(const std::string& share, const std::string& path) {
    auto c = connect_share(share);
    if (!c) return std::unexpected(c.error());
    std::vector<pp::WireEntry> out;
    auto r = (*c)->list_dir(share, path, [&](const SmbDirEntry& e) {
        if (e.name == "." || e.name == "..") return;
        out.push_back(wire_entry(e));
    });
    if (!r) return std::unexpected(failed(r.error(), Class::Read));
    return out;
}

pp::PluginResult<std::vector<pp::WireEntry>> SmbPlugin::list_once(const std::string& path) {
    SmbPathTarget t = smb_split_path(share_, path);
    if (t.form != Form::ServerRoot) return list_dir(t.share, t.path);
    auto c = open_client();
    if (!c) return std::unexpected(c.error());
    std::vector<pp::WireEntry> out;
    auto r = (*c)->list_shares([&](const SmbShareInfo& s) {
        if (s.type != SmbShareType::Disk || s.name.ends_with('$')) return;
        pp::WireEntry w;
        w.name = s.name;
        w.mode = 0755;
        w.is_dir = true;
        out.push_back(std::move(w));
    });
    if (!r) {
        PluginError e = failed(r.error(), Class::Read);
        if (e.kind == PluginErrorKind::PermissionDenied) return refuse(e.kind, pp::login_failed_text(e.message));
        return refuse(PluginErrorKind::Other,
                      fmt::format("Share enumeration failed — the server may not support automatic share discovery. "
                                  "Enter a share name in the connection dialog to connect directly.\n\nDetail: {}",
                                  e.message));
    }
    return out;
}

pp::PluginResult<std::vector<pp::WireEntry>> SmbPlugin::list(const std::string& path) {
    ZORVIK_TRY(close_cached_writer());
    auto r = reading([&] { return list_once(path); });
    if (r) memory_.remember(pp::normalize_vfs_path(path), *r, true);
    return r;
}

pp::PluginResult<void> SmbPlugin::mkdir(const std::string& path) {
    ZORVIK_TRY(close_cached_writer());
    close_cached_reader();
    auto fp = file_path(path, PluginErrorKind::ReadOnly, "cannot create shares directly");
    if (!fp) return std::unexpected(fp.error());
    // A copy asks for every file's folder: one this job listed or made is
    // there already.
    const std::string p = pp::normalize_vfs_path(path);
    if (memory_.known_folder(p))
        return refuse(PluginErrorKind::AlreadyExists, fmt::format("mkdir: {}: the folder exists", path));
    auto c = connect_share(fp->first);
    if (!c) return std::unexpected(c.error());
    memory_.changed(p, false);
    if (auto r = (*c)->mkdir(fp->first, fp->second); !r) return std::unexpected(failed(r.error(), Class::Write));
    memory_.remember(p, {}, true);
    return {};
}

pp::PluginResult<void> SmbPlugin::rename(const std::string& from, const std::string& to) {
    ZORVIK_TRY(close_cached_writer());
    close_cached_reader();
    auto src = file_path(from, PluginErrorKind::Unsupported, "can only rename files within a share");
    if (!src) return std::unexpected(src.error());
    SmbPathTarget dst = smb_split_path(share_, to);
    if (dst.form != Form::InShare || dst.share != src->first)
        return refuse(PluginErrorKind::Unsupported, "cross-share rename not supported");
    if (dst.path == src->second) return {};
    memory_.changed(pp::normalize_vfs_path(from), true);
    memory_.changed(pp::normalize_vfs_path(to), false);
    auto c = connect_share(src->first);
    if (!c) return std::unexpected(c.error());
    // The client would replace an existing file: the target is checked
    // first, and the rename is refused when anything is there.
    auto existing = (*c)->stat(src->first, dst.path);
    if (existing) return refuse(PluginErrorKind::AlreadyExists, fmt::format("rename: {} already exists", to));
    if (existing.error().err != ENOENT) return std::unexpected(failed(existing.error(), Class::Read));
    if (auto r = (*c)->rename(src->first, src->second, dst.path); !r)
        return std::unexpected(failed(r.error(), Class::Write));
    return {};
}

pp::PluginResult<void> SmbPlugin::remove_tree(const std::string& share, const std::string& path) {
    SmbConnection* c = client_.get();
    std::vector<SmbDirEntry> dirs, files;
    auto listed = c->list_dir(share, path, [&](const SmbDirEntry& e) {
        if (e.name == "." || e.name == "..") return;
        // A link or other reparse point is removed itself; what it points
        // at is never entered.
        if (e.is_dir() && !(e.attributes & kAttrReparsePoint))
            dirs.push_back(e);
        else
            files.push_back(e);
    });
    if (!listed) {
        if (listed.error().err == ENOTDIR) {
            if (auto r = c->unlink(share, path); !r) return std::unexpected(failed(r.error(), Class::Write));
            return {};
        }
        return std::unexpected(failed(listed.error(), Class::Read));
    }
    for (const auto& d : dirs) {
        if (auto r = remove_tree(share, child_path(path, d.name)); !r) return r;
    }
    for (const auto& f : files) {
        const std::string p = child_path(path, f.name);
        auto r = f.is_dir() ? c->rmdir(share, p) : c->unlink(share, p);
        if (!r) return std::unexpected(failed(r.error(), Class::Write));
    }
    if (path.empty()) return {};
    if (auto r = c->rmdir(share, path); !r) return std::unexpected(failed(r.error(), Class::Write));
    return {};
}

pp::PluginResult<void> SmbPlugin::remove(const std::string& path, bool recursive) {
    ZORVIK_TRY(close_cached_writer());
    close_cached_reader();
    auto fp = file_path(path, PluginErrorKind::Unsupported, "cannot remove shares");
    if (!fp) return std::unexpected(fp.error());
    memory_.changed(pp::normalize_vfs_path(path), true);
    auto c = connect_share(fp->first);
    if (!c) return std::unexpected(c.error());
    if (recursive) return remove_tree(fp->first, fp->second);
    // The client reports success for a file deletion of a folder without
    // deleting anything, so the kind of entry is asked first.
    auto what = (*c)->stat(fp->first, fp->second);
    if (!what) return std::unexpected(failed(what.error(), Class::Write));
    if (!what->is_dir()) {
        if (auto r = (*c)->unlink(fp->first, fp->second); !r) return std::unexpected(failed(r.error(), Class::Write));
        return {};
    }
    if (auto d = (*c)->rmdir(fp->first, fp->second); !d) return std::unexpected(failed(d.error(), Class::Write));
    return {};
}

pp::PluginResult<std::string> SmbPlugin::read_once(const std::string& path, std::uint64_t cap) {
    auto fp = file_path(path, PluginErrorKind::NotADirectory, "not a file path");
    if (!fp) return std::unexpected(fp.error());
    ZORVIK_TRY(close_cached_writer_for(fp->first, fp->second));
    auto c = connect_share(fp->first);
    if (!c) return std::unexpected(c.error());
    auto h = (*c)->open_read(fp->first, fp->second);
    if (!h) return std::unexpected(failed(h.error(), Class::Read));
    // Past the cap one byte more is asked for, which is enough to refuse
    // the file without holding more of it.
    std::string bytes, piece;
    std::optional<SmbFailure> err;
    for (;;) {
        const std::uint64_t room = cap - std::min<std::uint64_t>(cap, bytes.size());
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, room == kAll ? room : room + 1));
        if (auto r = (*c)->read_at(*h, bytes.size(), want, piece); !r) {
            err = r.error();
            break;
        }
        bytes += piece;
        if (piece.size() < want || bytes.size() > cap) break;
    }
    auto closed = (*c)->close(*h);
    if (err) return std::unexpected(failed(*err, Class::Read));
    if (!closed) return std::unexpected(failed(closed.error(), Class::Read));
    if (bytes.size() > cap)
        return refuse(PluginErrorKind::TooLarge, fmt::format("{} is larger than the cap of {} bytes", path, cap));
    return bytes;
}

pp::PluginResult<std::string> SmbPlugin::read(const std::string& path, std::uint64_t cap) {
    return reading([&] { return read_once(path, cap); });
}

pp::PluginResult<void> SmbPlugin::write(const std::string& path, std::string data) {
    ZORVIK_TRY(close_cached_writer());
    close_cached_reader();
    auto fp = file_path(path, PluginErrorKind::NotADirectory, "not a file path");
    if (!fp) return std::unexpected(fp.error());
    memory_.changed(pp::normalize_vfs_path(path), false);
    auto c = connect_share(fp->first);
    if (!c) return std::unexpected(c.error());
    auto h = (*c)->open_write(fp->first, fp->second, 0, true);
    if (!h) return std::unexpected(failed(h.error(), Class::Write));
    if (auto r = (*c)->write(*h, data); !r) {
        (*c)->discard(*h);
        return std::unexpected(failed(r.error(), Class::Write));
    }
    if (auto r = (*c)->finish(*h); !r) return std::unexpected(failed(r.error(), Class::Write));
    return {};
}

pp::PluginResult<pp::WireEntry> SmbPlugin::stat_once(const std::string& path) {
    auto fp = file_path(path, PluginErrorKind::NotADirectory, "not a file path");
    if (!fp) return std::unexpected(fp.error());
    ZORVIK_TRY(close_cached_writer_for(fp->first, fp->second));
    auto c = connect_share(fp->first);
    if (!c) return std::unexpected(c.error());
    auto e = (*c)->stat(fp->first, fp->second);
    if (!e) return std::unexpected(failed(e.error(), Class::Read));
    pp::WireEntry w = wire_entry(*e);
    auto slash = fp->second.rfind('/');
    w.name = slash == std::string::npos ? fp->second : fp->second.substr(slash + 1);
    return w;
}

pp::PluginResult<pp::WireEntry> SmbPlugin::stat(const std::string& path) {
    // The requests of one copy (is the target there, how large is the
    // source) are answered from the folder's listing while it is fresh.
    const std::string p = pp::normalize_vfs_path(path);
    pp::WireEntry known;
    switch (memory_.lookup(p, known)) {
        case pp::ListingMemory::Known::Entry: return known;
        case pp::ListingMemory::Known::Missing:
            return refuse(PluginErrorKind::NotFound, fmt::format("{}: No such file or directory (os error 2)", path));
        case pp::ListingMemory::Known::Ask: break;
    }
    auto r = reading([&] { return stat_once(path); });
    if (r) memory_.learned(p, *r);
    return r;
}

pp::PluginResult<std::string> SmbPlugin::read_range(const std::string& path, std::uint64_t offset,
                                                    std::uint64_t length) {
    auto fp = file_path(path, PluginErrorKind::NotADirectory, "not a file path");
    if (!fp) return std::unexpected(fp.error());
    ZORVIK_TRY(close_cached_writer_for(fp->first, fp->second));
    auto rd = get_reader(fp->first, fp->second);
    if (!rd) return std::unexpected(rd.error());
    std::string out;
    if (length == 0) return out;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, 64uz * 1024 * 1024));
    if (auto r = client_->read_at((*rd)->handle, offset, want, out); !r) {
        client_->discard((*rd)->handle);
        reader_.reset();
        return std::unexpected(failed(r.error(), Class::Read));
    }
    return out;
}

pp::PluginResult<void> SmbPlugin::write_chunk(const std::string& path, std::uint64_t offset, std::string data) {
    auto fp = file_path(path, PluginErrorKind::NotADirectory, "not a file path");
    if (!fp) return std::unexpected(fp.error());
    close_cached_reader_for(fp->first, fp->second);
    memory_.changed(pp::normalize_vfs_path(path), false);
    auto w = get_writer(fp->first, fp->second, offset);
    if (!w) return std::unexpected(w.error());
    if (auto r = client_->write((*w)->handle, data); !r) {
        client_->discard((*w)->handle);
        writer_.reset();
        return std::unexpected(failed(r.error(), Class::Write));
    }
    (*w)->next_offset = offset + data.size();
    return {};
}

pp::PluginResult<void> SmbPlugin::upload_local(const std::string& local_source, const std::string& destination,
                                               std::uint64_t offset, std::uint64_t length) {
    auto fp = file_path(destination, PluginErrorKind::NotADirectory, "not a file path");
    if (!fp) return std::unexpected(fp.error());
    // The local file is checked before the remote one is created or
    // truncated: a missing, unreadable or special source changes nothing.
    base::UniqueFd src(::open(local_source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!src) return std::unexpected(local_io_error("open", local_source, errno));
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return std::unexpected(local_io_error("open", local_source, errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(local_io_error("open", local_source, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    ::fcntl(src.get(), F_SETFL, 0);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (length == kAll) length = size > offset ? size - offset : 0;
    if (offset > size || size - offset < length)
        return refuse(PluginErrorKind::Other, fmt::format("{}: local file shorter than expected", local_source));
    if (offset != 0 && ::lseek(src.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(local_io_error("seek", local_source, errno));

    close_cached_reader_for(fp->first, fp->second);
    memory_.changed(pp::normalize_vfs_path(destination), false);
    if (parallel_.sessions > 1 && length > 1 && length >= parallel_.split_threshold)
        return upload_ranges(src.get(), local_source, fp->first, fp->second, offset, length, size);
    auto w = get_writer(fp->first, fp->second, offset);
    if (!w) return std::unexpected(w.error());
    Writer* writer = *w;
    auto drop_writer = [&] {
        client_->discard(writer->handle);
        writer_.reset();
    };
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, std::max<std::uint64_t>(length, 1))),
                       '\0');
    std::uint64_t sent = 0;
    while (sent < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, buffer.size()));
        std::size_t got = 0;
        int err = 0;
        if (!read_full(src.get(), buffer.data(), want, got, err)) {
            drop_writer();
            return std::unexpected(local_io_error("read", local_source, err));
        }
        if (got < want) {
            drop_writer();
            return refuse(PluginErrorKind::Other, fmt::format("{}: local file shorter than expected", local_source));
        }
        if (auto r = client_->write(writer->handle, std::string_view(buffer.data(), got)); !r) {
            drop_writer();
            return std::unexpected(failed(r.error(), Class::Write));
        }
        sent += got;
        writer->next_offset += got;
    }
    // The piece that ends the file ends the copy: the remote file is closed
    // now, so that its last write reports its own failure. A whole file
    // written here has the size the server acknowledged write by write,
    // which answers the size check that follows.
    if (offset + length >= size) {
        if (auto r = close_cached_writer(); !r) return r;
        if (offset == 0) {
            const std::string p = pp::normalize_vfs_path(destination);
            pp::WireEntry w;
            w.name = std::string(pp::vfs_file_name(p));
            w.size = sent;
            w.mode = 0644;
            memory_.learned(p, w);
        }
    }
    return {};
}

namespace {

// Writes [from, to) of the local file at the handle's position.
void write_range(SmbConnection& c, SmbHandle h, int src, const std::string& local_source, std::uint64_t from,
                 std::uint64_t to, std::atomic<bool>* stop, RangeOutcome& out) {
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, to - from)), '\0');
    for (std::uint64_t at = from; at < to && !(stop && stop->load());) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, buffer.size()));
        std::size_t got = 0;
        int err = 0;
        if (!pread_full(src, buffer.data(), want, at, got, err)) {
            out.local = local_io_error("read", local_source, err);
        } else if (got < want) {
            out.local = PluginError::other(fmt::format("{}: local file shorter than expected", local_source));
        } else if (auto x = c.write(h, std::string_view(buffer.data(), got)); !x) {
            out.remote = x.error();
        }
        if (out.failed()) {
            if (stop) *stop = true;
            return;
        }
        at += got;
    }
}

// One range over a connection of its own: opened as the file is, written,
// closed, so that the close reports its own failure.
RangeOutcome put_range(SmbConnection& c, const std::string& share, const std::string& path, int src,
                       const std::string& local_source, std::uint64_t from, std::uint64_t to, std::atomic<bool>* stop) {
    RangeOutcome out;
    auto h = c.open_write(share, path, from, false);
    if (!h) {
        out.remote = h.error();
        if (stop) *stop = true;
        return out;
    }
    write_range(c, *h, src, local_source, from, to, stop, out);
    if (out.failed()) {
        c.discard(*h);
    } else if (auto x = c.finish(*h); !x) {
        out.remote = x.error();
        if (stop) *stop = true;
    }
    return out;
}

// Reads [from, to) of the remote file open at `h` into the local one at
// the same offsets.
void fetch_range(SmbConnection& c, SmbHandle h, int dst, const std::string& local_destination, std::uint64_t from,
                 std::uint64_t to, std::atomic<bool>* stop, RangeOutcome& out) {
    std::string piece;
    for (std::uint64_t at = from; at < to && !(stop && stop->load());) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, kPiece));
        if (auto r = c.read_at(h, at, want, piece); !r) {
            out.remote = r.error();
            break;
        }
        std::size_t done = 0;
        while (done < piece.size()) {
            ssize_t n = ::pwrite(dst, piece.data() + done, piece.size() - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                out.local = local_io_error("write", local_destination, n < 0 ? errno : EIO);
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (out.local) break;
        at += piece.size();
        out.done += piece.size();
        if (piece.size() < want) break;
    }
    if (out.failed() && stop) *stop = true;
}

// One download range over a connection of its own, with a handle of its own.
RangeOutcome get_range(SmbConnection& c, const std::string& share, const std::string& path, int dst,
                       const std::string& local_destination, std::uint64_t from, std::uint64_t to,
                       std::atomic<bool>* stop) {
    RangeOutcome out;
    auto h = c.open_read(share, path);
    if (!h) {
        out.remote = h.error();
        if (stop) *stop = true;
        return out;
    }
    fetch_range(c, *h, dst, local_destination, from, to, stop, out);
    if (out.failed()) {
        c.discard(*h);
    } else {
        (void)c.close(*h);
    }
    return out;
}

void put_u64(std::string& m, std::uint64_t v) { m.append(reinterpret_cast<const char*>(&v), sizeof v); }
std::uint64_t get_u64(std::string_view& m) {
    std::uint64_t v = 0;
    if (m.size() < sizeof v) return 0;
    std::memcpy(&v, m.data(), sizeof v);
    m.remove_prefix(sizeof v);
    return v;
}
void put_text(std::string& m, std::string_view t) {
    put_u64(m, t.size());
    m.append(t);
}
std::string get_text(std::string_view& m) {
    const std::uint64_t n = std::min<std::uint64_t>(get_u64(m), m.size());
    std::string t(m.substr(0, static_cast<std::size_t>(n)));
    m.remove_prefix(static_cast<std::size_t>(n));
    return t;
}

constexpr std::size_t kMessageMax = 256uz * 1024;

// Outcome on the wire: kind 0 done, 1 a local failure, 2 the server's.
std::string encode_outcome(const RangeOutcome& o) {
    std::string m;
    put_u64(m, o.local ? 1 : o.remote ? 2 : 0);
    put_u64(m, o.remote ? static_cast<std::uint64_t>(o.remote->err) : 0);
    put_text(m, o.local ? o.local->message : o.remote ? o.remote->text : std::string());
    put_u64(m, o.done);
    return m;
}
RangeOutcome decode_outcome(std::string_view m) {
    RangeOutcome o;
    const std::uint64_t kind = get_u64(m);
    const int err = static_cast<int>(get_u64(m));
    std::string text = get_text(m);
    if (kind == 1) o.local = PluginError::other(std::move(text));
    else if (kind == 2) o.remote = SmbFailure{err, std::move(text)};
    o.done = get_u64(m);
    return o;
}

bool send_message(int sock, const std::string& m) {
    for (;;) {
        ssize_t n = ::send(sock, m.data(), m.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(m.size());
    }
}
std::optional<std::string> receive_message(int sock, base::UniqueFd* passed = nullptr) {
    std::string m(kMessageMax, '\0');
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{m.data(), m.size()};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    for (;;) {
        ssize_t n = ::recvmsg(sock, &h, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            base::UniqueFd owned(fd);
            if (passed) *passed = std::move(owned);
        }
        m.resize(static_cast<std::size_t>(n));
        return m;
    }
}

// A message with an open file passed along.
bool send_with_fd(int sock, const std::string& m, int fd) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{const_cast<char*>(m.data()), m.size()};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    for (;;) {
        ssize_t n = ::sendmsg(sock, &h, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(m.size());
    }
}

// The loop of a range process: its own connection, one range per request.
[[noreturn]] void serve_ranges(int sock, SmbConnector& connector, const SmbCredentials& creds) {
    std::unique_ptr<SmbConnection> conn;
    std::set<std::string> trees;
    {
        RangeOutcome ready;
        auto c = connector.connect(creds);
        if (c) {
            conn = std::move(*c);
        } else {
            ready.remote = c.error();
        }
        if (!send_message(sock, encode_outcome(ready)) || !conn) ::_exit(0);
    }
    for (;;) {
        base::UniqueFd fd;
        auto m = receive_message(sock, &fd);
        if (!m) ::_exit(0);
        std::string_view v(*m);
        const bool download = get_u64(v) != 0;
        const std::uint64_t from = get_u64(v), to = get_u64(v);
        const std::string share = get_text(v), path = get_text(v), local = get_text(v);
        RangeOutcome out;
        if (!conn) {
            auto c = connector.connect(creds);
            if (c) {
                conn = std::move(*c);
                trees.clear();
            } else {
                out.remote = c.error();
            }
        }
        if (conn && !trees.contains(share)) {
            if (auto r = conn->connect_share(share); !r) {
                out.remote = r.error();
            } else {
                trees.insert(share);
            }
        }
        if (!out.failed()) {
            // The parent's own open file, so the range comes from (or goes
            // to) the file it opened whatever happens to the name.
            if (!fd) {
                out.local = local_io_error(download ? "write" : "read", local, EBADF);
            } else if (download) {
                out = get_range(*conn, share, path, fd.get(), local, from, to, nullptr);
            } else {
                out = put_range(*conn, share, path, fd.get(), local, from, to, nullptr);
            }
        }
        if (out.remote && connection_lost(out.remote->err)) conn.reset();
        if (!send_message(sock, encode_outcome(out))) ::_exit(0);
    }
}

}  // namespace

// A child process with a connection of its own that writes ranges it is
// sent: the client library keeps state that threads must not share.
class SmbPlugin::RangeProcess {
public:
    // The child is started; ready() waits for its connection.
    static std::unique_ptr<RangeProcess> start(SmbConnector& connector, const SmbCredentials& creds) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return nullptr;
        }
        if (pid == 0) {
            // A helper never outlives the plugin: killed with it, and gone at
            // once when the plugin died before the signal was set.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(0);
            // Nothing of the parent's but the pair's own end stays open.
            const int sock = fds[1];
            if (sock > 3) ::close_range(3, static_cast<unsigned>(sock - 1), 0);
            ::close_range(static_cast<unsigned>(sock + 1), ~0u, 0);
            serve_ranges(sock, connector, creds);
        }
        ::close(fds[1]);
        return std::unique_ptr<RangeProcess>(new RangeProcess(pid, fds[0]));
    }
    bool ready() {
        if (!connected_) {
            auto m = receive_message(sock_);
            connected_ = m && !decode_outcome(*m).failed();
        }
        return connected_;
    }
    ~RangeProcess() {
        ::close(sock_);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    RangeProcess(const RangeProcess&) = delete;
    RangeProcess& operator=(const RangeProcess&) = delete;

    bool send(bool download, const std::string& share, const std::string& path, int fd, const std::string& local,
              std::uint64_t from, std::uint64_t to) {
        std::string m;
        put_u64(m, download ? 1 : 0);
        put_u64(m, from);
        put_u64(m, to);
        put_text(m, share);
        put_text(m, path);
        put_text(m, local);
        return send_with_fd(sock_, m, fd);
    }
    std::optional<RangeOutcome> receive() {
        auto m = receive_message(sock_);
        if (!m) return std::nullopt;
        return decode_outcome(*m);
    }

private:
    RangeProcess(pid_t pid, int sock) : pid_(pid), sock_(sock) {}
    pid_t pid_;
    int sock_;
    bool connected_ = false;
};

SmbPlugin::Helper::Helper() = default;
SmbPlugin::Helper::~Helper() = default;
SmbPlugin::Helper::Helper(Helper&&) noexcept = default;
SmbPlugin::Helper& SmbPlugin::Helper::operator=(Helper&&) noexcept = default;

std::size_t SmbPlugin::helpers_ready(std::size_t wanted, const std::string& share) {
    if (helpers_.size() < wanted) helpers_.resize(wanted);
    if (!connector_->threads_allowed()) {
        // Every child logs on at the same time; the first that cannot ends
        // the count.
        for (std::size_t i = 0; i < wanted; ++i)
            if (!helpers_[i].process) helpers_[i].process = RangeProcess::start(*connector_, creds_);
        std::size_t n = 0;
        while (n < wanted && helpers_[n].process && helpers_[n].process->ready()) ++n;
        for (std::size_t i = n; i < wanted; ++i)
            if (helpers_[i].process && !helpers_[i].process->ready()) helpers_[i].process.reset();
        return n;
    }
    std::size_t n = 0;
    for (; n < wanted; ++n) {
        Helper& h = helpers_[n];
        if (!h.conn) {
            auto c = connector_->connect(creds_);
            if (!c) break;
            h.conn = std::move(*c);
            h.trees.clear();
        }
        if (!h.trees.contains(share)) {
            if (auto r = h.conn->connect_share(share); !r) {
                h.conn.reset();
                break;
            }
            h.trees.insert(share);
        }
    }
    return n;
}

std::vector<SmbPlugin::Range> SmbPlugin::run_ranges(bool download, SmbHandle main_handle, int fd,
                                                    const std::string& local, const std::string& share,
                                                    const std::string& path, std::uint64_t offset,
                                                    std::uint64_t length) {
    // A server that takes fewer connections gets fewer ranges.
    const std::uint64_t wanted = std::min<std::uint64_t>(parallel_.sessions, length);
    const std::size_t count = 1 + helpers_ready(static_cast<std::size_t>(wanted) - 1, share);
    const std::uint64_t step = (length + count - 1) / count;
    std::vector<Range> ranges;
    for (std::uint64_t at = offset; at < offset + length; at += step)
        ranges.push_back(Range{at, std::min(offset + length, at + step), {}});

    auto main_range = [&](std::atomic<bool>* stop) {
        Range& r = ranges[0];
        if (download)
            fetch_range(*client_, main_handle, fd, local, r.from, r.to, stop, r.out);
        else
            write_range(*client_, main_handle, fd, local, r.from, r.to, stop, r.out);
    };
    if (connector_->threads_allowed()) {
        std::atomic<bool> stop = false;
        std::vector<std::jthread> workers;
        for (std::size_t i = 1; i < ranges.size(); ++i)
            workers.emplace_back([&, i] {
                SmbConnection& c = *helpers_[i - 1].conn;
                Range& r = ranges[i];
                r.out = download ? get_range(c, share, path, fd, local, r.from, r.to, &stop)
                                 : put_range(c, share, path, fd, local, r.from, r.to, &stop);
            });
        main_range(&stop);
    } else {
        std::vector<bool> sent(ranges.size(), false);
        for (std::size_t i = 1; i < ranges.size(); ++i)
            sent[i] = helpers_[i - 1].process->send(download, share, path, fd, local, ranges[i].from, ranges[i].to);
        main_range(nullptr);
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            std::optional<RangeOutcome> o;
            if (sent[i]) o = helpers_[i - 1].process->receive();
            if (o) {
                ranges[i].out = std::move(*o);
            } else {
                ranges[i].out.remote = SmbFailure{EIO, "a transfer process ended before its range was done"};
                helpers_[i - 1].process.reset();
            }
        }
    }
    // A helper whose connection was lost is made afresh next time.
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].out.remote && connection_lost(ranges[i].out.remote->err)) helpers_[i - 1] = Helper{};
    return ranges;
}

pp::PluginResult<void> SmbPlugin::upload_ranges(int src, const std::string& local_source, const std::string& share,
                                                const std::string& path, std::uint64_t offset, std::uint64_t length,
                                                std::uint64_t size) {
    // The main connection creates or truncates the file and writes the
    // first range; the others open it as it is and write theirs.
    auto w = get_writer(share, path, offset);
    if (!w) return std::unexpected(w.error());
    const SmbHandle main_handle = (*w)->handle;

    std::vector<Range> ranges = run_ranges(false, main_handle, src, local_source, share, path, offset, length);

    auto first_error = [&]() -> std::optional<PluginError> {
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const RangeOutcome& o = ranges[i].out;
            if (o.local) return o.local;
            if (o.remote) return i == 0 ? failed(*o.remote, Class::Write) : smb_write_error(*o.remote);
        }
        return std::nullopt;
    };
    if (auto e = first_error()) {
        // A range that never arrived must not hide behind ranges written
        // after it: the file goes back to what it held before this piece.
        if (!lost_) (void)client_->truncate(main_handle, offset);
        client_->discard(main_handle);
        writer_.reset();
        return std::unexpected(std::move(*e));
    }

    // The main handle stands at the end of the first range: the next piece
    // of the file goes on from the end of this one.
    if (auto r = client_->seek(main_handle, offset + length); !r) {
        client_->discard(main_handle);
        writer_.reset();
        return std::unexpected(failed(r.error(), Class::Write));
    }
    writer_->next_offset = offset + length;
    if (offset + length >= size) {
        if (auto r = close_cached_writer(); !r) return r;
    }
    auto st = client_->stat(share, path);
    if (!st) return std::unexpected(failed(st.error(), Class::Write));
    if (st->size < offset + length)
        return refuse(PluginErrorKind::Other, fmt::format("upload {}: short transfer: the server holds {} of {} bytes",
                                                          path, st->size, offset + length));
    return {};
}

pp::PluginResult<void> SmbPlugin::download_ranges(SmbHandle main_handle, int dst, const std::string& local_destination,
                                                  const std::string& source, const std::string& share,
                                                  const std::string& path, std::uint64_t offset, std::uint64_t length) {
    std::vector<Range> ranges = run_ranges(true, main_handle, dst, local_destination, share, path, offset, length);
    if (ranges[0].out.remote) {
        client_->discard(main_handle);
        reader_.reset();
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const RangeOutcome& o = ranges[i].out;
        if (o.local) return std::unexpected(*o.local);
        if (o.remote) return std::unexpected(i == 0 ? failed(*o.remote, Class::Read) : smb_error(*o.remote));
    }
    // The host asks for what it listed: a range that ended early means the
    // file changed, never a finished copy.
    std::uint64_t arrived = 0;
    for (const Range& r : ranges) {
        arrived += r.out.done;
        if (r.out.done < r.to - r.from)
            return refuse(PluginErrorKind::Other,
                          fmt::format("download {}: short transfer: {} of {} bytes arrived", source, arrived, length));
    }
    return {};
}

pp::PluginResult<void> SmbPlugin::download_local(const std::string& source, const std::string& local_destination,
                                                 std::uint64_t offset, std::uint64_t length) {
    auto fp = file_path(source, PluginErrorKind::NotADirectory, "not a file path");
    if (!fp) return std::unexpected(fp.error());
    ZORVIK_TRY(close_cached_writer_for(fp->first, fp->second));
    auto rd = get_reader(fp->first, fp->second);
    if (!rd) return std::unexpected(rd.error());
    const int flags = O_WRONLY | O_CLOEXEC | (offset == 0 ? O_CREAT | O_TRUNC : 0);
    base::UniqueFd out(::open(local_destination.c_str(), flags, 0666));
    if (!out) return std::unexpected(local_io_error("open", local_destination, errno));
    if (offset != 0 && ::lseek(out.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(local_io_error("seek", local_destination, errno));
    if (parallel_.sessions > 1 && length != kAll && length > 1 && length >= parallel_.split_threshold) {
        auto r =
            download_ranges((*rd)->handle, out.get(), local_destination, source, fp->first, fp->second, offset, length);
        if (!r) {
            // What arrived is not taken for a copy: the local file ends
            // where this piece began.
            [[maybe_unused]] const int cut = ::ftruncate(out.get(), static_cast<off_t>(offset));
            return r;
        }
        if (::close(out.release()) != 0) return std::unexpected(local_io_error("write", local_destination, errno));
        return {};
    }
    const std::uint64_t end = length > kAll - offset ? kAll : offset + length;
    std::uint64_t at = offset;
    std::string piece;
    while (at < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kPiece));
        if (auto r = client_->read_at((*rd)->handle, at, want, piece); !r) {
            client_->discard((*rd)->handle);
            reader_.reset();
            return std::unexpected(failed(r.error(), Class::Read));
        }
        std::size_t done = 0;
        while (done < piece.size()) {
            ssize_t n = ::write(out.get(), piece.data() + done, piece.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(local_io_error("write", local_destination, n < 0 ? errno : EIO));
            done += static_cast<std::size_t>(n);
        }
        at += piece.size();
        if (piece.size() < want) break;
    }
    if (::close(out.release()) != 0) return std::unexpected(local_io_error("write", local_destination, errno));
    // The host asks for what it listed: less means the file changed or the
    // transfer broke off, never a finished copy.
    if (length != kAll && at < end)
        return refuse(PluginErrorKind::Other,
                      fmt::format("download {}: short transfer: {} of {} bytes arrived", source, at - offset, length));
    return {};
}

}  // namespace zorvik::smbvane
