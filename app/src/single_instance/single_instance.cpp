/*
 * Lets a process either claim a Unix-domain socket as the sole running instance or hand its launch
 * over to the process that already holds it. Start-up probes the path, then removes a dead socket
 * and binds, or connects and trades HELLO, FOCUS and OK with the holder. The bound listener owns
 * the socket file, so whoever holds it decides how long the guard lasts. The accept loop takes it
 * from a process-wide slot, or acquires the socket itself, and publishes its path in a second slot
 * so that exit code can remove the file. Failures to claim the socket are mostly logged and leave
 * the process running without a guard.
 */
#include "single_instance/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dirs/app_dirs.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unix_socket.hpp"

namespace zorvik::single_instance {

namespace {

constexpr std::string_view kTarget = "zorvik::single_instance";
// Compared with >= in fitting(), so the longest accepted path has 99 bytes.
constexpr std::size_t kPathLimit = 100;
// Both the size of one read and the length at which a line without a line feed is handed back
// unfinished.
constexpr std::size_t kReadBuffer = 8192;

std::optional<std::string> fitting(std::string path) {
    if (path.size() >= kPathLimit) return std::nullopt;
    return path;
}

// A quoted form of the received line with escapes, the line feed as \n.
std::string debug_quoted(std::string_view line) {
    std::string out = "\"";
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, pass
    // the < 0x20 test and be escaped as control characters.
    for (unsigned char c : line) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// The returned views point into `line`, so its storage must outlive them. Runs of white space
// count as one separator and the line feed is one of them: "FOCUS  34\n" gives "FOCUS" and "34".
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        // Trailing white space leaves an empty span at the end of the line; without this test
        // "OK\n" would yield a second, empty word and be refused as a message.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Accepts decimal digits with at most one leading plus. "+12" gives 12, while "", "+", "++1", "-1"
// and "4294967296" (one past the 32-bit range) give nothing.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters: for "12x" from_chars succeeds with 12 but stops
    // at the x.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Each mutex guards the slot declared after it. Replacing a listener parked in g_listener runs its
// release(), which takes g_path_mutex, so the two locks nest in that order; taking the listener
// lock while holding the path lock could deadlock.
std::mutex g_listener_mutex;
std::optional<InstanceListener> g_listener;
std::mutex g_path_mutex;
std::optional<std::string> g_path;

}  // namespace

// Compares whole path components, so "/x/Contents/MacOS/app" matches but "/x/MyContents/MacOS/app"
// does not. A set, non-empty `appimage` decides at once and the path is not looked at.
bool packaged_by(const char* appimage, std::string_view exe_path) {
    if (appimage && *appimage) return true;
    std::string_view previous;
    while (!exe_path.empty()) {
        auto slash = exe_path.find('/');
        std::string_view part = exe_path.substr(0, slash);
        // Empty components from leading or doubled slashes are skipped without touching
        // `previous`, so "Contents//MacOS" still counts as adjacent.
        if (!part.empty()) {
            if (previous == "Contents" && part == "MacOS") return true;
            previous = part;
        }
        // The last component has no slash after it. Without this break npos + 1 would wrap to 0,
        // nothing would be removed and the loop would never end.
        if (slash == std::string_view::npos) break;
        exe_path.remove_prefix(slash + 1);
    }
    return false;
}

bool is_packaged_run() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminating null, so the view takes its length from `n`. On failure the
    // path is empty and APPIMAGE alone decides.
    std::string_view exe = n > 0 ? std::string_view(buf, static_cast<std::size_t>(n)) : std::string_view();
    return packaged_by(std::getenv("APPIMAGE"), exe);
}

std::optional<std::string> instance_socket_path() {
    auto dirs = dirs::app_dirs();
    if (!dirs) return std::nullopt;
    std::string base = dirs->runtime_dir ? *dirs->runtime_dir : dirs->data_dir;
    // A path that is too long is not an error yet; control falls through to the shorter candidate
    // under the temporary folder.
    if (auto p = fitting(base::path_join(base, "instance.sock"))) return p;
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    std::string tmp_dir = tmp && *tmp ? tmp : "/tmp";
    // A folder of the user's own, so that no other user can take the name.
    return fitting(base::path_join(base::path_join(tmp_dir, fmt::format("zorvik-{}", ::getuid())), "instance.sock"));
}

// Builds the wire form that read_instance_line parses back. `pid` is ignored for Ok, and a kind
// outside the enumeration gives an empty string, for which write_instance_line sends nothing.
std::string format_instance_message(const InstanceMessage& m) {
    switch (m.kind) {
        case InstanceMessage::Kind::Hello: return fmt::format("HELLO {}\n", m.pid);
        case InstanceMessage::Kind::Focus: return fmt::format("FOCUS {}\n", m.pid);
        case InstanceMessage::Kind::Ok: return "OK\n";
    }
    return {};
}

std::string debug_form(const InstanceMessage& m) {
    switch (m.kind) {
        case InstanceMessage::Kind::Hello: return fmt::format("Hello {{ pid: {} }}", m.pid);
        case InstanceMessage::Kind::Focus: return fmt::format("Focus {{ pid: {} }}", m.pid);
        case InstanceMessage::Kind::Ok: return "Ok";
    }
    return {};
}

// Bytes read past a line feed stay in `buffer_`, with `pos_` at the first unused one. If one read
// brings "HELLO 7\nOK\n", the first call returns 8 bytes and the second returns "OK\n" without
// touching the descriptor. A conversation must therefore keep one reader for all its reads.
std::expected<std::string, std::string> LineReader::read_line() {
    std::string line;
    for (;;) {
        if (pos_ < buffer_.size()) {
            auto nl = buffer_.find('\n', pos_);
            std::size_t end = nl == std::string::npos ? buffer_.size() : nl + 1;
            line.append(buffer_, pos_, end - pos_);
            pos_ = end;
            if (nl != std::string::npos) return line;
            // A line longer than the buffer stops at the buffer's size.
            if (line.size() >= kReadBuffer) return line;
        }
        // Reached only when the buffered bytes are used up, so overwriting them loses nothing; the
        // part of the line seen so far is already in `line`.
        buffer_.resize(kReadBuffer);
        pos_ = 0;
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
            // The buffer was resized before the read and holds no received data now. Left at full
            // size, it would be taken for input by the retry after EINTR or by a later call.
            buffer_.clear();
            if (errno == EINTR) continue;
            // An expired SO_RCVTIMEO shows up here as EAGAIN, so a silent peer ends the wait with
            // this error.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(base::os_error_text(EAGAIN));
            return std::unexpected(base::last_os_error_text());
        }
        buffer_.resize(static_cast<std::size_t>(n));
        // At the end of the stream an unfinished line is returned as it is, and an empty string
        // means that nothing was left. read_instance_line relies on the latter to report a closed
        // peer.
        if (n == 0) return line;
    }
}

// Checks the word count first, then the keyword, then the number. "OK", "HELLO 12" and "FOCUS 34"
// pass; "OK 5", "HELLO" and "HELLO 12 x" are reported as bad with the line quoted. A final line
// without its line feed is still parsed.
std::expected<InstanceMessage, std::string> read_instance_line(LineReader& reader) {
    ZORVIK_TRY_ASSIGN(auto line, reader.read_line());
    if (line.empty()) return std::unexpected(std::string("peer closed"));
    if (!base::is_valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    auto w = words(line);
    auto bad = [&] { return std::unexpected("bad message " + debug_quoted(line)); };
    if (w.empty() || w.size() > 2) return bad();
    if (w.size() == 1) {
        if (w[0] == "OK") return InstanceMessage{InstanceMessage::Kind::Ok, 0};
        return bad();
    }
    if (w[0] != "HELLO" && w[0] != "FOCUS") return bad();
    auto pid = parse_pid(w[1]);
    if (!pid) return bad();
    return InstanceMessage{w[0] == "HELLO" ? InstanceMessage::Kind::Hello : InstanceMessage::Kind::Focus, *pid};
}

std::expected<void, std::string> write_instance_line(int fd, std::string_view line) {
    while (!line.empty()) {
        // send may take only part of the line, so the loop drops what was sent and goes on with
        // the rest. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise
        // SIGPIPE would end the process by default.
        ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::last_os_error_text());
        }
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Splits milliseconds into whole seconds and microseconds: 2500 becomes 2 s and 500000 us. A value
// of 0 switches the time-outs off, as the socket options read zero as no limit. The limit applies
// to each blocking call, not to a whole handshake.
std::expected<void, std::string> set_instance_timeouts(int fd, int timeout_ms) {
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(base::last_os_error_text());
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::unexpected(base::last_os_error_text());
    return {};
}

// Tells the states of the path apart by connecting to it. On success the open connection is handed
// back in `stream`, ready for the client handshake, so the running instance sees the probe itself
// as a launch.
ProbeOutcome instance_probe(const std::string& path) {
    ProbeOutcome out;
    const auto addr = base::path_address(path);
    if (!addr) {
        out.kind = ProbeOutcome::Kind::Failed;
        out.error = "path must be shorter than SUN_LEN";
        return out;
    }
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        out.kind = ProbeOutcome::Kind::Failed;
        out.error = base::last_os_error_text();
        return out;
    }
    int r;
    do {
        r = ::connect(fd.get(), addr->get(), addr->len);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
        out.kind = ProbeOutcome::Kind::Connected;
        out.stream = std::move(fd);
    } else if (errno == ECONNREFUSED) {
        out.kind = ProbeOutcome::Kind::Stale;
    } else if (errno == ENOENT) {
        out.kind = ProbeOutcome::Kind::Absent;
    } else {
        out.kind = ProbeOutcome::Kind::Failed;
        out.error = base::last_os_error_text();
    }
    return out;
}

// The current socket is released before the new one is taken over, so its file is removed while
// `path_` still names it. The self-assignment check keeps that release from destroying the very
// socket being assigned.
InstanceListener& InstanceListener::operator=(InstanceListener&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        other.path_.clear();
    }
    return *this;
}

InstanceListener::~InstanceListener() { release(); }

// Takes the socket-path lock, which is not recursive: destroying or overwriting a live listener
// while holding lock_socket_path_slot() would deadlock. Without a descriptor there is nothing to
// undo, and the file is left alone.
void InstanceListener::release() {
    if (!fd_) return;
    ::unlink(path_.c_str());
    {
        auto slot = lock_socket_path_slot();
        // The slot may already name another listener's socket; clearing it regardless would keep
        // remove_served_socket from removing that file.
        if (slot.value && *slot.value == path_) slot.value.reset();
    }
    fd_.reset();
}

// Prepares the folder, then binds, restricts and listens, and returns the listener that owns the
// file from then on. An existing file at `path` makes bind fail with EADDRINUSE, so callers remove
// a stale one first.
std::expected<InstanceListener, BindError> instance_bind(const std::string& path) {
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        // The socket's own folder is made private (0700); the folders above
        // it as usual.
        std::filesystem::create_directories(parent.parent_path(), ec);
        if (ec) return std::unexpected(BindError{ec.value(), base::os_error_text(ec.value())});
        // An existing folder is accepted here and judged by the checks that follow.
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(BindError{errno, base::last_os_error_text()});
        // The folder must be the user's and closed to others' writes: a
        // folder someone else made (in a shared temporary folder) is refused.
        struct stat st {};
        // lstat does not follow a symbolic link, so a link in the folder's place fails the
        // directory test even if it points to a suitable folder.
        if (::lstat(parent.c_str(), &st) != 0) return std::unexpected(BindError{errno, base::last_os_error_text()});
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
            // Only the write bits of group and others are taken away: mode 0775 becomes 0755. If
            // chmod fails, the folder is refused like a foreign one.
            if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && ::chmod(parent.c_str(), st.st_mode & 0755) == 0) {
                // Our own folder, made group- or world-writable: closed again.
            } else {
                return std::unexpected(BindError{EPERM, "the socket folder " + base::display_lossy(parent.string()) +
                                                            " belongs to another user or is open to others"});
            }
        }
    }
    const auto addr = base::path_address(path);
    if (!addr) return std::unexpected(BindError{ENAMETOOLONG, base::os_error_text(ENAMETOOLONG)});
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(BindError{errno, base::last_os_error_text()});
    if (::bind(fd.get(), addr->get(), addr->len) != 0)
        return std::unexpected(BindError{errno, base::last_os_error_text()});
    // Only the user may talk to the socket, whatever the umask says.
    ::chmod(path.c_str(), 0600);
    // Connections are refused until listen succeeds, so the file mode is set before the first one
    // can come in.
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        // Saved first because unlink may change errno. No InstanceListener exists yet to remove
        // the file, so this path does it by hand.
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(BindError{err, base::os_error_text(err)});
    }
    return InstanceListener(path, std::move(fd));
}

GuardOutcome instance_client_handshake(base::UniqueFd stream, std::uint32_t pid, int timeout_ms) {
    // The steps sit in a lambda so that an error from any of them ends only the exchange and is
    // logged below. The server speaks first: this side waits for HELLO, sends FOCUS with its own
    // pid, then waits for OK.
    auto run = [&]() -> std::expected<std::uint32_t, std::string> {
        ZORVIK_TRY(set_instance_timeouts(stream.get(), timeout_ms));
        LineReader reader(stream.get());
        ZORVIK_TRY_ASSIGN(auto hello, read_instance_line(reader));
        if (hello.kind != InstanceMessage::Kind::Hello) return std::unexpected(std::string("expected HELLO"));
        ZORVIK_TRY(write_instance_line(stream.get(), format_instance_message({InstanceMessage::Kind::Focus, pid})));
        ZORVIK_TRY_ASSIGN(auto ok, read_instance_line(reader));
        if (ok.kind != InstanceMessage::Kind::Ok) return std::unexpected("expected OK, got " + debug_form(ok));
        return hello.pid;
    };
    auto primary = run();
    if (primary) {
        log::info(kTarget, "another instance is running; asked it to focus",
                  {{"primary_pid", std::to_string(*primary)}});
    } else {
        log::warn(kTarget, "single-instance handshake failed; exiting anyway", {{"error", primary.error()}});
    }
    stream.reset();
    // A failed exchange gives the same answer as a good one: something accepted the connection, so
    // this launch ends instead of running beside it.
    return {GuardKind::ExitNow, std::nullopt};
}

std::expected<std::uint32_t, std::string> instance_server_handshake(base::UniqueFd stream, std::uint32_t pid,
                                                                    int timeout_ms) {
    // Only a launch of the same user may ask this window for anything.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(stream.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
        return std::unexpected(base::last_os_error_text());
    // Checked before a byte is read or written, using the credentials the kernel recorded for the
    // connection rather than anything the peer sends.
    if (peer.uid != ::getuid()) return std::unexpected(fmt::format("peer belongs to another user (uid {})", peer.uid));
    int flags = ::fcntl(stream.get(), F_GETFL);
    // The accept loop hands over non-blocking connections, on which the time-outs set next would
    // have no effect: a read would fail with EAGAIN at once instead of waiting for the peer.
    if (flags >= 0) ::fcntl(stream.get(), F_SETFL, flags & ~O_NONBLOCK);
    ZORVIK_TRY(set_instance_timeouts(stream.get(), timeout_ms));
    ZORVIK_TRY(write_instance_line(stream.get(), format_instance_message({InstanceMessage::Kind::Hello, pid})));
    LineReader reader(stream.get());
    ZORVIK_TRY_ASSIGN(auto focus, read_instance_line(reader));
    if (focus.kind != InstanceMessage::Kind::Focus) return std::unexpected(std::string("expected FOCUS"));
    // OK is sent before the pid is returned, so the client gets its answer before the listener
    // calls `focus`; it confirms receipt, not that a window was raised.
    ZORVIK_TRY(write_instance_line(stream.get(), format_instance_message({InstanceMessage::Kind::Ok, 0})));
    return focus.pid;
}

// Probes, clears a stale file if there is one, then binds. A missing path or a failed step gives
// the default outcome, Unguarded, so the program still starts.
GuardOutcome acquire_single_instance(const std::optional<std::string>& path) {
    if (!path) return {};
    auto probe = instance_probe(*path);
    switch (probe.kind) {
        case ProbeOutcome::Kind::Connected: return instance_client_handshake(std::move(probe.stream), own_pid());
        case ProbeOutcome::Kind::Stale:
            log::info(kTarget, "reclaiming stale single-instance socket", {{"path", base::display_lossy(*path)}});
            // ENOENT is fine here: the file is already gone, perhaps removed by another launch,
            // and that is all the bind needs.
            if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
                log::warn(kTarget, "failed to remove stale socket; running unguarded",
                          {{"error", base::last_os_error_text()}});
                return {};
            }
            break;
        case ProbeOutcome::Kind::Absent: break;
        case ProbeOutcome::Kind::Failed:
            log::warn(kTarget, "single-instance probe failed; running unguarded", {{"error", probe.error}});
            return {};
    }
    auto bound = instance_bind(*path);
    // The caller must keep this listener alive or park it in the listener slot, since destroying
    // it removes the socket file.
    if (bound) return {GuardKind::Listening, std::move(*bound)};
    // The name was taken between the probe and the bind, for instance by a launch started at the
    // same moment. One more probe hands over to that process if it already listens; there is no
    // further retry.
    if (bound.error().err == EADDRINUSE) {
        auto again = instance_probe(*path);
        if (again.kind == ProbeOutcome::Kind::Connected)
            return instance_client_handshake(std::move(again.stream), own_pid());
        log::warn(kTarget, "single-instance socket busy but unresponsive; running unguarded");
        return {};
    }
    log::warn(kTarget, "failed to bind single-instance socket; running unguarded", {{"error", bound.error().text}});
    return {};
}

// The lock lasts as long as the returned object, and `value` may be used only during that time.
// Keep the object in a narrow scope, as the callers here do.
ListenerSlot lock_listener_slot() { return {std::unique_lock<std::mutex>(g_listener_mutex), g_listener}; }

SocketPathSlot lock_socket_path_slot() { return {std::unique_lock<std::mutex>(g_path_mutex), g_path}; }

void remove_served_socket() {
    std::optional<std::string> path;
    {
        auto slot = lock_socket_path_slot();
        // Emptying the slot under the lock makes a second call do nothing. The unlink runs after
        // the lock is dropped.
        path = std::exchange(slot.value, std::nullopt);
    }
    if (path) ::unlink(path->c_str());
}

void instance_listener(const std::optional<std::string>& path, const std::function<bool()>& focus,
                       const std::function<bool()>& stopped, int timeout_ms) {
    std::optional<InstanceListener> listener;
    {
        auto slot = lock_listener_slot();
        // Moved out of the slot, so this function now owns the socket: each return from here on
        // destroys the listener and removes its file.
        listener = std::exchange(slot.value, std::nullopt);
    }
    if (!listener) {
        if (!path) return;
        auto probe = instance_probe(*path);
        switch (probe.kind) {
            case ProbeOutcome::Kind::Connected:
                log::warn(kTarget,
                          "another instance already owns the single-instance socket; this one stays unguarded");
                return;
            case ProbeOutcome::Kind::Stale:
                if (::unlink(path->c_str()) != 0 && errno != ENOENT) return;
                break;
            case ProbeOutcome::Kind::Absent: break;
            case ProbeOutcome::Kind::Failed:
                log::warn(kTarget, "single-instance probe failed", {{"error", probe.error}});
                return;
        }
        // Unlike at start-up, a name taken since the probe is not probed again; any bind error
        // ends the task.
        auto bound = instance_bind(*path);
        if (!bound) {
            log::warn(kTarget, "failed to bind single-instance socket", {{"error", bound.error().text}});
            return;
        }
        listener = std::move(*bound);
    }
    // The accept loop waits on a non-blocking duplicate so that it can look
    // at the stop flag between connections.
    base::UniqueFd accept_fd(::fcntl(listener->fd(), F_DUPFD_CLOEXEC, 0));
    // A connection may vanish between poll and accept, and a blocking accept would then hang past
    // the stop flag. Status flags belong to the shared open socket, so the listener's own
    // descriptor becomes non-blocking too.
    if (!accept_fd || ::fcntl(accept_fd.get(), F_SETFL, O_NONBLOCK) != 0) {
        log::warn(kTarget, "single-instance listener could not join the runtime",
                  {{"error", base::last_os_error_text()}});
        return;
    }
    {
        auto slot = lock_socket_path_slot();
        slot.value = listener->path();
    }
    log::debug(kTarget, "single-instance listener active", {{"path", base::display_lossy(listener->path())}});
    const std::uint32_t pid = own_pid();
    while (!stopped()) {
        pollfd p{accept_fd.get(), POLLIN, 0};
        // Waits at most 200 ms, which bounds how long an idle loop takes to notice `stopped()`. A
        // time-out and a poll error both lead back to that check.
        int r = ::poll(&p, 1, 200);
        if (r <= 0) continue;
        base::UniqueFd conn(::accept4(accept_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            log::warn(kTarget, "single-instance accept failed", {{"error", base::last_os_error_text()}});
            // A lasting error such as running out of descriptors leaves the connection pending, so
            // poll would report it again at once; the pause keeps the loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        std::expected<std::uint32_t, std::string> client;
        try {
            // Runs on this thread, so later launches wait in the socket's queue meanwhile. The
            // connection is moved in and does not outlive the call. An error or exception costs
            // only this client.
            client = instance_server_handshake(std::move(conn), pid, timeout_ms);
        } catch (const std::exception& e) {
            log::warn(kTarget, "single-instance handshake task panicked", {{"error", e.what()}});
            continue;
        }
        if (!client) {
            log::warn(kTarget, "single-instance handshake failed", {{"error", client.error()}});
            continue;
        }
        log::info(kTarget, "another launch asked for focus", {{"client_pid", std::to_string(*client)}});
        // False means nobody is left to act on requests. Returning destroys the listener, so the
        // next launch finds no socket and can become the running instance.
        if (!focus()) return;
    }
}

}  // namespace zorvik::single_instance
