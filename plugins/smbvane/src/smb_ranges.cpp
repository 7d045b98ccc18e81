// Large transfers of the SMB plugin as ranges side by side: the first over
// the main connection, the others over connections of their own, in this
// process when the client allows threads, else each in a child process.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "smb_plugin.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::smbvane {

using pp::PluginError;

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

namespace {

// Writes [from, to) of the local file at the handle's position.
void write_range(SmbConnection& c, SmbHandle h, int src, const std::string& local_source, std::uint64_t from,
                 std::uint64_t to, std::atomic<bool>* stop, RangeOutcome& out) {
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kTransferPiece, to - from)), '\0');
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
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, kTransferPiece));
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
        base::UniqueFd ours(fds[0]), theirs(fds[1]);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return nullptr;
        if (pid == 0) {
            // A helper never outlives the plugin: killed with it, and gone at
            // once when the plugin died before the signal was set.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(0);
            // Nothing of the parent's but the pair's own end stays open.
            const int sock = theirs.get();
            if (sock > 3) ::close_range(3, static_cast<unsigned>(sock - 1), 0);
            ::close_range(static_cast<unsigned>(sock + 1), ~0u, 0);
            serve_ranges(sock, connector, creds);
        }
        return std::unique_ptr<RangeProcess>(new RangeProcess(pid, std::move(ours)));
    }
    bool ready() {
        if (!connected_) {
            auto m = receive_message(sock_.get());
            connected_ = m && !decode_outcome(*m).failed();
        }
        return connected_;
    }
    ~RangeProcess() {
        // The closed socket ends the child's loop.
        sock_.reset();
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
        return send_with_fd(sock_.get(), m, fd);
    }
    std::optional<RangeOutcome> receive() {
        auto m = receive_message(sock_.get());
        if (!m) return std::nullopt;
        return decode_outcome(*m);
    }

private:
    RangeProcess(pid_t pid, base::UniqueFd sock) : pid_(pid), sock_(std::move(sock)) {}
    pid_t pid_;
    base::UniqueFd sock_;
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
    ZORVIK_TRY_ASSIGN(auto w, get_writer(share, path, offset));
    const SmbHandle main_handle = w->handle;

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
        return std::unexpected(PluginError::other(fmt::format(
            "upload {}: short transfer: the server holds {} of {} bytes", path, st->size, offset + length)));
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
            return std::unexpected(PluginError::other(
                fmt::format("download {}: short transfer: {} of {} bytes arrived", source, arrived, length)));
    }
    return {};
}
}  // namespace zorvik::smbvane
