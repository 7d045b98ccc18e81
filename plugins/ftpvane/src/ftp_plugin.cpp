#include "ftp_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "ftp_listing.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::ftpvane {

namespace {

constexpr std::size_t kMaxListingLine = 64uz * 1024;
constexpr std::size_t kMaxListing = 256uz * 1024 * 1024;
constexpr std::size_t kCopyBuffer = 256uz * 1024;

using pp::PluginError;
using pp::PluginErrorKind;

// CR, LF and NUL would end or split the command line: refused before
// anything is sent.
std::optional<PluginError> invalid_name(std::string_view path) {
    if (path.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return std::nullopt;
    return PluginError{PluginErrorKind::Other, "invalid name: " + base::display_lossy(path)};
}

std::string os_text(int err) { return base::os_error_text(err); }

// Reads what the data connection holds until the server closes it.
FtpResult<void> read_all(int fd, const std::function<FtpResult<void>(std::string_view)>& sink) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(socket_failure(errno));
        }
        if (n == 0) return {};
        if (auto r = sink(std::string_view(buf, static_cast<std::size_t>(n))); !r) return r;
    }
}

FtpResult<void> send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(socket_failure(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::uint16_t parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 21;
    for (char c : text)
        if (c < '0' || c > '9') return 21;
    unsigned long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || v > 65535) return 21;
    return static_cast<std::uint16_t>(v);
}

FtpConnectionArgs parse_connection_args(const std::vector<std::string>& a) {
    FtpConnectionArgs out;
    if (a.size() > 0) out.host = a[0];
    if (a.size() > 1) out.port = parse_port(a[1]);
    if (a.size() > 2) out.user = a[2];
    if (a.size() > 3) out.password = a[3];
    return out;
}

PluginError ftp_error_with_context(const char* word, const FtpFailure& failure) {
    // Classed by the reply that failed, never by digits inside a message.
    PluginErrorKind kind = failure.code == 550 ? PluginErrorKind::NotFound : PluginErrorKind::Other;
    return {kind, fmt::format("{}: {}", word, failure.text)};
}

pp::PluginResult<FtpControl*> FtpPlugin::ftp_connect() {
    if (connection_ && !connection_->lost()) return &*connection_;
    // A control connection the server dropped is opened again, once: a
    // failure of that attempt is remembered like a first one.
    connection_.reset();
    if (remembered_failure_) return std::unexpected(PluginError::other(*remembered_failure_));
    auto fail = [&](const char* prefix, const FtpFailure& f) -> std::unexpected<PluginError> {
        remembered_failure_ = fmt::format("{}: {}", prefix, f.text);
        return std::unexpected(PluginError::other(*remembered_failure_));
    };
    if (invalid_name(args_.user) || invalid_name(args_.password))
        return fail("login", FtpFailure{"invalid name: the user or the password holds a line break or NUL"});
    auto ctl = FtpControl::connect(args_.host, args_.port, timeout_);
    if (!ctl) return fail("connect", ctl.error());
    if (auto greeting = ctl->expect({220}); !greeting) return fail("connect", greeting.error());
    auto user = ctl->command("USER " + args_.user, {230, 331});
    if (!user) return fail("login", user.error());
    if (user->code == 331) {
        if (auto pass = ctl->command("PASS " + args_.password, {230}); !pass) return fail("login", pass.error());
    }
    if (auto type = ctl->command("TYPE I", {200}); !type) return fail("TYPE I", type.error());
    connection_ = std::move(*ctl);
    return &*connection_;
}

pp::PluginResult<void> FtpPlugin::unlock(const std::string& password) {
    args_.password = password;
    return {};
}

pp::PluginResult<pp::Capabilities> FtpPlugin::capabilities() {
    pp::Capabilities c;
    c.can_write = true;
    c.can_mkdir = true;
    c.can_local_transfer = true;
    return c;
}

pp::PluginResult<std::vector<ParsedLine>> FtpPlugin::read_listing(const std::string& dir, const char* word) {
    auto ctl = ftp_connect();
    if (!ctl) return std::unexpected(ctl.error());
    FtpControl& c = **ctl;
    auto data = c.open_passive();
    if (!data) return std::unexpected(ftp_error_with_context(word, data.error()));
    if (auto pre = c.command("LIST " + dir, {150, 125}); !pre) {
        return std::unexpected(ftp_error_with_context(word, pre.error()));
    }
    std::string raw;
    std::size_t line_start = 0;
    std::optional<FtpFailure> too_big;
    auto got = read_all(data->get(), [&](std::string_view piece) -> FtpResult<void> {
        raw.append(piece);
        if (raw.size() > kMaxListing) {
            too_big = FtpFailure{fmt::format("the listing is larger than {} MiB", kMaxListing >> 20)};
            return std::unexpected(*too_big);
        }
        for (;;) {
            auto nl = raw.find('\n', line_start);
            if (nl == std::string::npos) break;
            if (nl - line_start > kMaxListingLine) break;
            line_start = nl + 1;
        }
        if (raw.size() - line_start > kMaxListingLine) {
            too_big = FtpFailure{fmt::format("a listing line is longer than {} KiB", kMaxListingLine >> 10)};
            return std::unexpected(*too_big);
        }
        return {};
    });
    if (too_big) {
        c.abort_transfer(*data);
        return std::unexpected(ftp_error_with_context(word, *too_big));
    }
    data->reset();
    auto fin = c.expect({226, 250});
    if (!fin) return std::unexpected(ftp_error_with_context(word, fin.error()));
    if (!got) return std::unexpected(ftp_error_with_context(word, FtpFailure{"Response contains an invalid syntax"}));
    return parse_listing(raw, std::time(nullptr));
}

pp::PluginResult<std::vector<pp::WireEntry>> FtpPlugin::list(const std::string& path) {
    if (auto bad = invalid_name(path)) return std::unexpected(*bad);
    const std::string p = pp::normalize_vfs_path(path);
    auto lines = read_listing(p, "list");
    if (!lines) return std::unexpected(lines.error());
    std::vector<pp::WireEntry> out;
    for (const auto& l : *lines) {
        if (l.name == "." || l.name == "..") continue;
        out.push_back(ftp_list_entry(l));
    }
    if (p != "/" && out.size() == 1 && !out[0].is_dir && out[0].name == pp::vfs_file_name(p)) {
        return std::unexpected(PluginError{PluginErrorKind::NotADirectory, "not a directory: " + path});
    }
    return out;
}

pp::PluginResult<pp::WireEntry> FtpPlugin::stat(const std::string& path) {
    if (auto bad = invalid_name(path)) return std::unexpected(*bad);
    const std::string p = pp::normalize_vfs_path(path);
    if (p == "/") {
        pp::WireEntry root;
        root.name = "/";
        root.mode = 0755;
        root.is_dir = true;
        return root;
    }
    auto slash = p.rfind('/');
    std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    std::string name = p.substr(slash + 1);
    auto lines = read_listing(parent, "stat");
    if (!lines) return std::unexpected(lines.error());
    for (const auto& l : *lines) {
        if (l.name == name) return ftp_list_entry(l);
    }
    return std::unexpected(PluginError{PluginErrorKind::NotFound, path + ": not found"});
}

pp::PluginResult<void> FtpPlugin::mkdir(const std::string& path) {
    if (auto bad = invalid_name(path)) return std::unexpected(*bad);
    auto ctl = ftp_connect();
    if (!ctl) return std::unexpected(ctl.error());
    if (auto r = (*ctl)->command("MKD " + pp::normalize_vfs_path(path), {257}); !r)
        return std::unexpected(ftp_error_with_context("mkdir", r.error()));
    return {};
}

pp::PluginResult<void> FtpPlugin::rename(const std::string& from, const std::string& to) {
    if (auto bad = invalid_name(from)) return std::unexpected(*bad);
    if (auto bad = invalid_name(to)) return std::unexpected(*bad);
    const std::string a = pp::normalize_vfs_path(from), b = pp::normalize_vfs_path(to);
    auto ctl = ftp_connect();
    if (!ctl) return std::unexpected(ctl.error());
    if (auto r = (*ctl)->command("RNFR " + a, {350}); !r) return std::unexpected(ftp_error_with_context("rename", r.error()));
    if (auto r = (*ctl)->command("RNTO " + b, {250}); !r) return std::unexpected(ftp_error_with_context("rename", r.error()));
    return {};
}

pp::PluginResult<void> FtpPlugin::remove(const std::string& path, bool) {
    if (auto bad = invalid_name(path)) return std::unexpected(*bad);
    const std::string p = pp::normalize_vfs_path(path);
    auto ctl = ftp_connect();
    if (!ctl) return std::unexpected(ctl.error());
    if ((*ctl)->command("DELE " + p, {250})) return {};
    // The same connection again: a file that was not there may be a folder.
    auto again = ftp_connect();
    if (!again) return std::unexpected(again.error());
    if (auto r = (*again)->command("RMD " + p, {250}); !r) return std::unexpected(ftp_error_with_context("remove", r.error()));
    return {};
}

pp::PluginResult<std::string> FtpPlugin::ftp_read_file(const std::string& path, std::uint64_t cap) {
    if (auto bad = invalid_name(path)) return std::unexpected(*bad);
    auto ctl = ftp_connect();
    if (!ctl) return std::unexpected(ctl.error());
    FtpControl& c = **ctl;
    auto data = c.open_passive();
    if (!data) return std::unexpected(ftp_error_with_context("read", data.error()));
    if (auto pre = c.command("RETR " + pp::normalize_vfs_path(path), {150, 125}); !pre)
        return std::unexpected(ftp_error_with_context("read", pre.error()));
    // Past the cap only the size is counted, so a large file never fills
    // the memory before it is refused.
    std::string bytes;
    std::uint64_t total = 0;
    auto got = read_all(data->get(), [&](std::string_view piece) -> FtpResult<void> {
        total += piece.size();
        if (bytes.size() <= cap) {
            // Keep at most one byte past the cap, which is enough to refuse.
            std::uint64_t room = cap - bytes.size();
            room = room == ~std::uint64_t{0} ? room : room + 1;
            bytes.append(piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), room))));
        }
        return {};
    });
    if (!got) {
        c.abort_transfer(*data);
        return std::unexpected(ftp_error_with_context("read", got.error()));
    }
    data->reset();
    if (auto fin = c.expect({226, 250}); !fin) return std::unexpected(ftp_error_with_context("read", fin.error()));
    if (total > cap)
        return std::unexpected(PluginError{PluginErrorKind::TooLarge, fmt::format("{} bytes exceeds cap {}", total, cap)});
    return bytes;
}

pp::PluginResult<std::string> FtpPlugin::read(const std::string& path, std::uint64_t cap) {
    return ftp_read_file(path, cap);
}

pp::PluginResult<void> FtpPlugin::write(const std::string& path, std::string data_bytes) {
    if (auto bad = invalid_name(path)) return std::unexpected(*bad);
    auto ctl = ftp_connect();
    if (!ctl) return std::unexpected(ctl.error());
    FtpControl& c = **ctl;
    auto data = c.open_passive();
    if (!data) return std::unexpected(ftp_error_with_context("write", data.error()));
    if (auto pre = c.command("STOR " + pp::normalize_vfs_path(path), {125, 150}); !pre)
        return std::unexpected(ftp_error_with_context("write", pre.error()));
    if (auto sent = send_all(data->get(), data_bytes); !sent) {
        c.abort_transfer(*data);
        return std::unexpected(ftp_error_with_context("write", sent.error()));
    }
    data->reset();
    if (auto fin = c.expect({226, 250}); !fin) return std::unexpected(ftp_error_with_context("write", fin.error()));
    return {};
}

pp::PluginResult<void> FtpPlugin::upload_local(const std::string& local_source, const std::string& destination,
                                               std::uint64_t offset, std::uint64_t length) {
    if (offset != 0) return std::unexpected(PluginError{PluginErrorKind::Unsupported, "FTP cannot resume writes"});
    if (auto bad = invalid_name(destination)) return std::unexpected(*bad);
    base::UniqueFd src(::open(local_source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src) return std::unexpected(PluginError::other(fmt::format("open {}: {}", local_source, os_text(errno))));
    struct stat st {};
    ::fstat(src.get(), &st);
    const std::uint64_t expected = std::min<std::uint64_t>(length, static_cast<std::uint64_t>(st.st_size));
    auto ctl = ftp_connect();
    if (!ctl) return std::unexpected(ctl.error());
    FtpControl& c = **ctl;
    auto data = c.open_passive();
    if (!data) return std::unexpected(ftp_error_with_context("upload", data.error()));
    if (auto pre = c.command("STOR " + pp::normalize_vfs_path(destination), {125, 150}); !pre)
        return std::unexpected(ftp_error_with_context("upload", pre.error()));
    std::uint64_t sent = 0;
    char buf[64 * 1024];
    while (sent < length) {
        ssize_t n = ::read(src.get(), buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, length - sent)));
        if (n < 0) {
            if (errno == EINTR) continue;
            FtpFailure f = socket_failure(errno);
            c.abort_transfer(*data);
            return std::unexpected(ftp_error_with_context("upload", f));
        }
        if (n == 0) break;
        if (auto s = send_all(data->get(), std::string_view(buf, static_cast<std::size_t>(n))); !s) {
            c.abort_transfer(*data);
            return std::unexpected(ftp_error_with_context("upload", s.error()));
        }
        sent += static_cast<std::uint64_t>(n);
    }
    data->reset();
    if (auto fin = c.expect({226, 250}); !fin) return std::unexpected(ftp_error_with_context("upload", fin.error()));
    if (sent < expected)
        return std::unexpected(PluginError::other(
            fmt::format("upload: short transfer: {} of {} bytes of {} were sent", sent, expected, local_source)));
    return {};
}

pp::PluginResult<void> FtpPlugin::download_local(const std::string& source, const std::string& local_destination,
                                                 std::uint64_t offset, std::uint64_t length) {
    if (offset != 0) return std::unexpected(PluginError{PluginErrorKind::Unsupported, "FTP cannot resume reads"});
    if (auto bad = invalid_name(source)) return std::unexpected(*bad);
    // The data goes to a hidden file beside the destination, which takes the
    // destination's name only once the whole file has arrived.
    auto slash = local_destination.rfind('/');
    std::string dir = slash == std::string::npos ? "." : local_destination.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? local_destination : local_destination.substr(slash + 1);
    std::string temp = base::path_join(dir, "." + name + ".zvpart-XXXXXX");
    base::UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (!out) return std::unexpected(PluginError::other(fmt::format("create {}: {}", local_destination, os_text(errno))));
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(out.get(), 0666 & ~mask);
    auto discard = [&](PluginError e) -> std::unexpected<PluginError> {
        out.reset();
        ::unlink(temp.c_str());
        return std::unexpected(std::move(e));
    };
    const std::string remote = pp::normalize_vfs_path(source);
    auto ctl = ftp_connect();
    if (!ctl) return discard(ctl.error());
    FtpControl& c = **ctl;
    auto data = c.open_passive();
    if (!data) return discard(ftp_error_with_context("download", data.error()));
    if (auto pre = c.command("RETR " + remote, {150, 125}); !pre) return discard(ftp_error_with_context("download", pre.error()));
    std::uint64_t received = 0;
    std::vector<char> buffer(kCopyBuffer);
    char* buf = buffer.data();
    for (;;) {
        ssize_t n = ::recv(data->get(), buf, buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            c.abort_transfer(*data);
            return discard(PluginError::other(fmt::format("download {}: {}", remote, os_text(err))));
        }
        if (n == 0) break;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                std::string err = w < 0 ? os_text(errno) : std::string("failed to write whole buffer");
                c.abort_transfer(*data);
                return discard(PluginError::other(fmt::format("download {}: {}", remote, err)));
            }
            done += static_cast<std::size_t>(w);
        }
        received += static_cast<std::uint64_t>(n);
    }
    data->reset();
    if (auto fin = c.expect({226, 250}); !fin) return discard(ftp_error_with_context("download", fin.error()));
    if (length != ~std::uint64_t{0} && received < length)
        return discard(PluginError::other(
            fmt::format("download {}: short transfer: {} of {} bytes arrived", remote, received, length)));
    if (::close(out.release()) != 0) return discard(PluginError::other(fmt::format("download {}: {}", remote, os_text(errno))));
    if (::rename(temp.c_str(), local_destination.c_str()) != 0)
        return discard(PluginError::other(fmt::format("create {}: {}", local_destination, os_text(errno))));
    return {};
}

}  // namespace zorvik::ftpvane
