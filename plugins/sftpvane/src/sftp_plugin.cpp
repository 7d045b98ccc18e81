/*
 * Carries out file operations on an SFTP server through libssh2: listing, metadata, changes, and
 * whole or partial transfers. Requests normalize the path, refuse NUL bytes, obtain the shared
 * connection, which is opened on first need, and turn libssh2 codes into plugin errors; a lost
 * transport marks the connection broken so that the next request replaces it. Listings are
 * remembered to answer later metadata requests, and changing operations tell that memory before
 * they ask the server. Large local transfers are split into ranges over extra connections, one
 * thread for each, because a session must not be used by two threads at once.
 */
#include "sftp_plugin.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "host_keys.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/network.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::sftpvane {

namespace {

using pp::PluginError;
using pp::PluginErrorKind;

constexpr std::size_t kTransferBuffer = 512uz * 1024;
// The largest 64-bit value, standing for "no limit" both as a read cap and as a transfer length.
// Arithmetic on it would overflow or lose that meaning, so the code tests for it first.
constexpr std::uint64_t kToTheEnd = ~std::uint64_t{0};
// Bounds the recursion of remove_tree: the top folder has depth 0, depth 512 is still handled and
// 513 is refused.
constexpr int kMaxTreeDepth = 512;
constexpr const char* kCiphers =
    "aes128-ctr,aes192-ctr,aes256-ctr,aes256-cbc,rijndael-cbc@lysator.liu.se,aes192-cbc,aes128-cbc,blowfish-cbc,"
    "arcfour128,arcfour,cast128-cbc,3des-cbc";

// The libssh2 path calls here take a pointer and a length, so an embedded NUL would not end the
// name but travel inside it. Such paths are turned away before a connection is even opened.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Worded like a libssh2 session error, though the library was never called.
PluginError nul_path(const char* context) {
    return PluginError::other(fmt::format("{}: [Session({})] the path holds a NUL byte", context, LIBSSH2_ERROR_INVAL));
}

// Accepts a null session, as when no connection exists, and then gives the fallback text. The
// message is copied out of the session's own buffer.
std::string session_error_text(LIBSSH2_SESSION* session, int rc) {
    char* msg = nullptr;
    int len = 0;
    if (session) libssh2_session_last_error(session, &msg, &len, 0);
    std::string text = (msg && len > 0) ? std::string(msg, static_cast<std::size_t>(len))
                                        : std::string("<failed to fetch the error message>");
    return fmt::format("[Session({})] {}", rc, text);
}

// The transport is gone: nothing more can be asked on this connection.
bool transport_lost(int rc) {
    // LIBSSH2_ERROR_SFTP_PROTOCOL is not among these: there the server did answer, with a refusal
    // such as "no such file", and the connection stays usable.
    switch (rc) {
        case LIBSSH2_ERROR_SOCKET_NONE:
        case LIBSSH2_ERROR_SOCKET_SEND:
        case LIBSSH2_ERROR_SOCKET_RECV:
        case LIBSSH2_ERROR_SOCKET_DISCONNECT:
        case LIBSSH2_ERROR_SOCKET_TIMEOUT:
        case LIBSSH2_ERROR_TIMEOUT:
        case LIBSSH2_ERROR_CHANNEL_CLOSED:
        case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
        case LIBSSH2_ERROR_CHANNEL_FAILURE:
        case LIBSSH2_ERROR_BAD_USE:
            return true;
        default:
            return false;
    }
}

void init_library() {
    // Global library setup is not thread-safe and has to happen once, however many plugin objects
    // are constructed.
    static std::once_flag once;
    std::call_once(once, [] { libssh2_init(0); });
}

// The server may leave attributes out, and the flags say which ones are present; a field whose
// flag is missing keeps the entry's default instead of a meaningless zero.
pp::WireEntry wire_entry_from_attrs(std::string name, const LIBSSH2_SFTP_ATTRIBUTES& a) {
    pp::WireEntry e;
    e.name = std::move(name);
    if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) e.mtime = a.mtime;
    if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) e.size = a.filesize;
    if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
        e.is_dir = (a.permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFDIR;
        // Keeps the permission bits and drops the file type and the special bits: 0100644 becomes
        // 0644.
        e.mode = static_cast<std::uint32_t>(a.permissions & 0777);
    } else {
        // Without permissions the type is unknown too, so the entry is not marked as a folder.
        e.mode = 0644;
    }
    return e;
}

// False when the server sent no permissions, since the type is part of them. The removal code then
// treats the name as a file.
bool attrs_are_dir(const LIBSSH2_SFTP_ATTRIBUTES& a) {
    return (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (a.permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFDIR;
}

// Can be true only for attributes of the name itself, from a folder listing or LSTAT; a STAT
// request follows the link and describes its target.
bool attrs_are_link(const LIBSSH2_SFTP_ATTRIBUTES& a) {
    return (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (a.permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFLNK;
}

// A remote file or directory handle, closed when dropped.
class Handle {
public:
    // Takes ownership. Null is allowed and stands for a failed open, which callers test with the
    // bool conversion.
    explicit Handle(LIBSSH2_SFTP_HANDLE* h) : h_(h) {}
    // A close failure is lost here, which is acceptable for reading and after an earlier error; a
    // finished write goes through close() instead.
    ~Handle() {
        if (h_) libssh2_sftp_close_handle(h_);
    }
    // Two copies would close the same handle twice. This rules out moving as well, so
    // open_remote's result is built directly in its final place.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    LIBSSH2_SFTP_HANDLE* get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    // Closes it now: 0, or libssh2's error code. A file written through it
    // is only known to be kept when its close succeeds (the server closes
    // its own file then, and says when that failed).
    int close() {
        // Emptied before the close, so the destructor does not close it again; a second close()
        // returns 0.
        LIBSSH2_SFTP_HANDLE* h = std::exchange(h_, nullptr);
        return h ? libssh2_sftp_close_handle(h) : 0;
    }

private:
    LIBSSH2_SFTP_HANDLE* h_;
};

unsigned uint_len(const std::string& s) { return static_cast<unsigned>(s.size()); }

// On failure the result tests false and the reason is in the session, so read it with last_errno
// before making another call there. c.sftp must be set, which holds for a connection that
// open_connection returned.
Handle open_remote(SshConnection& c, const std::string& path, unsigned long flags, long mode, int type) {
    return Handle(libssh2_sftp_open_ex(c.sftp, path.data(), uint_len(path), flags, mode, type));
}

// Reads an open folder to its end, handing each name (as the server wrote
// it) and its attributes to `each`; 0 at the end, or libssh2's error code.
int read_dir(const Handle& dir, const std::function<void(std::string_view, const LIBSSH2_SFTP_ATTRIBUTES&)>& each) {
    // The name buffer starts at 4 KiB and doubles when the library says it is too small. At 16 MiB
    // it stops growing, and the error goes back to the caller.
    std::vector<char> name(4096);
    for (;;) {
        // Fresh for each entry, so flags left from the previous one cannot leak in.
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        int rc = libssh2_sftp_readdir_ex(dir.get(), name.data(), name.size(), nullptr, 0, &attrs);
        if (rc == LIBSSH2_ERROR_BUFFER_TOO_SMALL && name.size() < (1u << 24)) {
            name.resize(name.size() * 2);
            continue;
        }
        if (rc == LIBSSH2_ERROR_EAGAIN) continue;
        // Above zero rc is the length of the name; zero is the end of the folder and negative an
        // error.
        if (rc <= 0) return rc;
        each(std::string_view(name.data(), static_cast<std::size_t>(rc)), attrs);
    }
}

// Called after an open has failed, so a recorded code of 0 explains nothing. It is reported as a
// missing socket, which transport_lost counts as lost, and the next request reconnects.
int last_errno(SshConnection& c) {
    int rc = libssh2_session_last_errno(c.session);
    return rc == 0 ? LIBSSH2_ERROR_SOCKET_NONE : rc;
}

PluginError local_error(const char* context, int err) {
    return PluginError::other(fmt::format("{}: {}", context, base::os_error_text(err)));
}

// Writes all of it or returns false. With false, err holds the errno value, or 0 when write
// accepted no bytes without naming an error; the caller words the two cases differently.
bool write_local(int fd, const char* data, std::size_t size, int& err) {
    while (size > 0) {
        ssize_t w = ::write(fd, data, size);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = w < 0 ? errno : 0;
            return false;
        }
        data += w;
        size -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

// The status is the index into the table, so the order of the texts must not change: 2 gives "no
// such file" and 18 "directory not empty". 0 has no text, and it and values from 22 up give
// "unknown error".
std::string sftp_status_text(unsigned long n) {
    static constexpr const char* kTexts[] = {
        nullptr,
        "end of file",
        "no such file",
        "permission denied",
        "failure",
        "bad message",
        "no connection",
        "connection lost",
        "operation unsupported",
        "invalid handle",
        "no such path",
        "file already exists",
        "file is write protected",
        "no media available",
        "no space on filesystem",
        "quota exceeded",
        "unknown principal",
        "lock conflict",
        "directory not empty",
        "not a directory",
        "invalid filename",
        "link loop",
    };
    if (n >= 1 && n < std::size(kTexts)) return kTexts[n];
    return "unknown error";
}

// Tears down from the inside out: the SFTP channel, the farewell to the server, then the session.
// The socket is a member and closes after this body, so it is still open for the messages sent
// here. Null members are skipped, which lets a half-built connection be dropped at any step.
SshConnection::~SshConnection() {
    if (sftp) libssh2_sftp_shutdown(sftp);
    if (session) {
        // With the transport gone there is nobody to say goodbye to.
        if (!broken) libssh2_session_disconnect(session, "closing");
        libssh2_session_free(session);
    }
}

// Opens no connection; that waits for the first request that needs one. An empty path selects the
// user's default known-hosts file.
SftpPlugin::SftpPlugin(SftpConnectionArgs args, std::string known_hosts_path)
    : args_(std::move(args)),
      known_hosts_(known_hosts_path.empty() ? default_known_hosts_path() : std::move(known_hosts_path)) {
    init_library();
}

SftpPlugin::~SftpPlugin() = default;

// For errors on the main connection. conn_ may be null, in which case the text has no session
// message.
PluginError SftpPlugin::fail(const char* context, int rc, bool io) { return fail_on(conn_.get(), context, rc, io); }

// Touches nothing but the connection it is given, so a range worker can call it for its own
// connection while others run. Besides building the error it may mark that connection broken.
PluginError SftpPlugin::fail_on(SshConnection* c, const char* context, int rc, bool io) const {
    std::string text;
    PluginErrorKind kind = PluginErrorKind::Other;
    // The server answered with a status of its own, and the SFTP session holds the detail.
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && c && c->sftp) {
        unsigned long status = libssh2_sftp_last_error(c->sftp);
        text = fmt::format("[SFTP({})] {}", status, sftp_status_text(status));
        // Set io for failures on a file already open: a "no such file" status there is a transfer
        // that failed, not a path that does not exist.
        if (status == LIBSSH2_FX_NO_SUCH_FILE && !io) kind = PluginErrorKind::NotFound;
    } else {
        text = session_error_text(c ? c->session : nullptr, rc);
        // A broken main connection is replaced by sftp_connect, a broken helper by
        // range_connections.
        if (c && transport_lost(rc)) c->broken = true;
    }
    return PluginError{kind, fmt::format("{}: {}", context, text)};
}

// The pointer stays owned by conn_ and is good until a later call replaces a broken connection, so
// callers fetch it anew for each request.
pp::PluginResult<SshConnection*> SftpPlugin::sftp_connect() {
    if (conn_ && !conn_->broken) return conn_.get();
    // A lost connection is opened again by the request that needs it next;
    // a failed attempt is remembered and answers every later request at
    // once, so a wrong password is not tried again and again (servers lock
    // such accounts out), until the user connects anew.
    conn_.reset();
    if (connect_error_) return std::unexpected(PluginError::other(*connect_error_));
    auto c = open_connection();
    if (!c) {
        // The message alone is kept; unlock clears it. Failures while opening helper connections
        // are not recorded here, so they do not block later requests.
        connect_error_ = c.error().message;
        return std::unexpected(c.error());
    }
    conn_ = std::move(*c);
    return conn_.get();
}

// Runs in a fixed order: resolve, connect, handshake, host key, password, SFTP. It stores nothing
// in the plugin, so it serves the main connection and the helpers alike. An early return drops c,
// whose destructor releases whatever had been set up.
pp::PluginResult<std::unique_ptr<SshConnection>> SftpPlugin::open_connection() const {
    auto c = std::make_unique<SshConnection>();
    auto failed = [](std::string text) { return std::unexpected(PluginError::other(std::move(text))); };

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(args_.port);
    int gai = ::getaddrinfo(args_.host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) {
        // For EAI_SYSTEM the real cause is in errno; other codes have their own text.
        std::string why = gai == EAI_SYSTEM ? base::last_os_error_text() : std::string(::gai_strerror(gai));
        return failed(fmt::format("connect: failed to lookup address information: {}", why));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    int last_err = 0;
    bool any = false;
    // Takes the addresses in the resolver's order and stops at the first that connects. A host
    // with an unreachable IPv6 address and a working IPv4 one therefore still connects.
    for (addrinfo* ai = found; ai && !c->socket; ai = ai->ai_next) {
        any = true;
        base::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            last_err = errno;
            continue;
        }
        int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
        while (rc != 0 && errno == EINTR) rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
        // EISCONN counts as success, since a repeated connect can find the connection already
        // made. On a real failure fd closes itself and the next address is tried.
        if (rc != 0 && errno != EISCONN) {
            last_err = errno;
            continue;
        }
        // Sends small packets at once: SFTP requests are short and wait for answers, so holding
        // them back to gather more data would slow each round trip.
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c->socket = std::move(fd);
    }
    if (!c->socket) {
        // Two different failures: the lookup gave no address at all, or each address failed and
        // the last error is reported.
        if (!any) return failed("connect: could not resolve to any addresses");
        return failed(fmt::format("connect: {}", base::os_error_text(last_err)));
    }

    c->session = libssh2_session_init();
    if (!c->session) return failed("session: [Session(-6)] <failed to fetch the error message>");
    // Calls wait for their result, so the code here need not poll the socket.
    libssh2_session_set_blocking(c->session, 1);
    // Algorithm preferences take effect in the handshake and have to be set before it. Without an
    // entry for the host the library's own order stands.
    if (auto methods = preferred_host_key_methods(c->session, args_.host, args_.port, known_hosts_))
        libssh2_session_method_pref(c->session, LIBSSH2_METHOD_HOSTKEY, methods->c_str());
    // The library's own ciphers, the cheapest first: a transfer spends most
    // of its time deciphering, and AES-128 takes fewer rounds than AES-256.
    // The set is the library's default, only its order differs.
    libssh2_session_method_pref(c->session, LIBSSH2_METHOD_CRYPT_CS, kCiphers);
    // The two directions are negotiated separately; this one is for data sent to the server.
    libssh2_session_method_pref(c->session, LIBSSH2_METHOD_CRYPT_SC, kCiphers);
    if (int rc = libssh2_session_handshake(c->session, c->socket.get()); rc != 0) {
        // Without a completed handshake no orderly disconnect is possible, so the destructor skips
        // it.
        c->broken = true;
        return failed(fmt::format("handshake: {}", session_error_text(c->session, rc)));
    }
    // The key is settled before anything of the user's goes to the server.
    if (auto ok = verify_host_key(c->session, args_.host, args_.port, known_hosts_); !ok) return failed(ok.error());
    if (has_nul(args_.user) || has_nul(args_.password))
        return failed(
            fmt::format("auth: [Session({})] the user name or the password holds a NUL byte", LIBSSH2_ERROR_INVAL));
    int rc = libssh2_userauth_password_ex(c->session, args_.user.data(), uint_len(args_.user), args_.password.data(),
                                          uint_len(args_.password), nullptr);
    // These two codes mean the server turned the login down, so the text goes through
    // login_failed_text. Other errors, such as a lost connection, say nothing about the password
    // and are reported plainly.
    if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PASSWORD_EXPIRED)
        return failed(pp::login_failed_text(fmt::format("auth: {}", session_error_text(c->session, rc))));
    if (rc != 0) return failed(fmt::format("auth: {}", session_error_text(c->session, rc)));
    if (!libssh2_userauth_authenticated(c->session)) return failed(pp::login_failed_text("authentication failed"));
    // The server opens the SFTP channel only for an authenticated session, so this comes last.
    c->sftp = libssh2_sftp_init(c->session);
    if (!c->sftp)
        return failed(
            fmt::format("open sftp: {}", session_error_text(c->session, libssh2_session_last_errno(c->session))));
    return c;
}

// Makes no connection itself and leaves a working one in place; the new password is used the next
// time a connection is opened.
pp::PluginResult<void> SftpPlugin::unlock(const std::string& password) {
    // The user connects again with this password: the next request tries.
    args_.password = password;
    connect_error_.reset();
    return {};
}

// Answers without contacting the server, so it works before a connection exists and after one has
// failed.
pp::PluginResult<pp::Capabilities> SftpPlugin::capabilities() {
    pp::Capabilities c;
    c.can_write = true;
    c.unix_perms = true;
    c.can_mkdir = true;
    c.can_read_range = true;
    c.can_local_transfer = true;
    return c;
}

// Reads the folder in one pass and then asks once more for each link in it, so a folder full of
// links costs one extra round trip per link.
pp::PluginResult<std::vector<pp::WireEntry>> SftpPlugin::list(const std::string& path) {
    const std::string p = pp::normalize_vfs_path(path);
    if (has_nul(p)) return std::unexpected(nul_path("list"));
    ZORVIK_TRY_ASSIGN(auto c, sftp_connect());
    Handle dir = open_remote(*c, p, 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (!dir) return std::unexpected(fail("list", last_errno(*c)));
    std::vector<pp::WireEntry> out;
    // Indexes rather than pointers, because out may move its elements as it grows. The raw name is
    // kept beside them: the entry holds a display form, which may differ from the bytes the server
    // needs.
    std::vector<std::pair<std::size_t, std::string>> links;
    int rc = read_dir(dir, [&](std::string_view n, const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
        // Keeps the part after the last slash, so "a/b" becomes "b" and an entry always names
        // something inside this folder. The test for "." and ".." comes after it and so also
        // catches "a/..".
        if (auto slash = n.rfind('/'); slash != std::string_view::npos) n.remove_prefix(slash + 1);
        if (n.empty() || n == "." || n == "..") return;
        out.push_back(wire_entry_from_attrs(base::display_lossy(n), attrs));
        if (attrs_are_link(attrs)) links.emplace_back(out.size() - 1, std::string(n));
    });
    if (rc < 0) return std::unexpected(fail("list", rc));
    // A link is shown as what it points to, as a local folder shows it: a
    // link to a folder is a folder to open and to copy (the copy's walk
    // bounds its depth), a link to a file has that file's size; a link
    // that points nowhere stays a link.
    for (const auto& [at, name] : links) {
        pp::WireEntry& e = out[at];
        e.is_symlink = true;
        // The root already ends in a slash; without this case its children would start with two.
        const std::string target = p == "/" ? "/" + name : p + "/" + name;
        LIBSSH2_SFTP_ATTRIBUTES to{};
        // The target cannot be read, so the entry keeps the link's own attributes; one bad link
        // does not fail the listing.
        if (libssh2_sftp_stat_ex(c->sftp, target.data(), uint_len(target), LIBSSH2_SFTP_STAT, &to) != 0) continue;
        // Built afresh from the target's attributes, so no size or mode of the link itself
        // remains. The link mark is lost that way and is set again below.
        pp::WireEntry followed = wire_entry_from_attrs(e.name, to);
        followed.is_symlink = true;
        e = std::move(followed);
    }
    // Lets stat and mkdir answer for this folder without another request.
    memory_.remember(p, out, true);
    return out;
}

// Tries the remembered listings first and asks the server when they cannot tell.
pp::PluginResult<pp::WireEntry> SftpPlugin::stat(const std::string& path) {
    const std::string p = pp::normalize_vfs_path(path);
    if (has_nul(p)) return std::unexpected(nul_path("stat"));
    // The requests of one copy (is the target there, how large is the
    // source) are answered from the folder's listing while it is fresh.
    // A long copy into one folder outlives its listing: the folder is
    // listed again rather than asked about name by name.
    pp::WireEntry known;
    // The callback may run list, which can itself open a connection and refresh the memory. It
    // reports just success or failure; if the answer is still open, the server is asked below and
    // gives its own error.
    switch (memory_.lookup_or_relist(p, known, [&](const std::string& dir) { return list(dir).has_value(); })) {
        case pp::ListingMemory::Known::Entry: return known;
        case pp::ListingMemory::Known::Missing:
            // Worded as fail would word the server's status 2, so callers see the same error
            // whichever way the answer was found.
            return std::unexpected(PluginError{PluginErrorKind::NotFound, "stat: [SFTP(2)] no such file"});
        case pp::ListingMemory::Known::Ask: break;
    }
    ZORVIK_TRY_ASSIGN(auto c, sftp_connect());
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    // Follows links, in keeping with list, which shows a link as its target.
    if (int rc = libssh2_sftp_stat_ex(c->sftp, p.data(), uint_len(p), LIBSSH2_SFTP_STAT, &attrs); rc != 0)
        return std::unexpected(fail("stat", rc));
    // The root has no last component, so it is named "/".
    std::string name = p == "/" ? std::string("/") : std::string(pp::vfs_file_name(p));
    pp::WireEntry e = wire_entry_from_attrs(base::display_lossy(name), attrs);
    memory_.learned(p, e);
    return e;
}

// A folder the memory knows is reported as AlreadyExists without a request; for others the server
// decides.
pp::PluginResult<void> SftpPlugin::mkdir(const std::string& path) {
    const std::string p = pp::normalize_vfs_path(path);
    if (has_nul(p)) return std::unexpected(nul_path("mkdir"));
    // A copy asks for every file's folder: one this job listed or made is
    // there already.
    if (memory_.known_folder(p))
        return std::unexpected(PluginError{PluginErrorKind::AlreadyExists, "mkdir: " + p + ": the folder exists"});
    ZORVIK_TRY_ASSIGN(auto c, sftp_connect());
    // Told before the request: if the answer is lost on the way, the folder may exist all the
    // same, and an old memory of it would be wrong.
    memory_.changed(p, false);
    if (int rc = libssh2_sftp_mkdir_ex(c->sftp, p.data(), uint_len(p), 0755); rc != 0)
        return std::unexpected(fail("mkdir", rc));
    // A folder just made is empty, so it is remembered with an empty listing and the server need
    // not be asked about its contents.
    memory_.remember(p, {}, true);
    return {};
}

pp::PluginResult<void> SftpPlugin::rename(const std::string& from, const std::string& to) {
    const std::string a = pp::normalize_vfs_path(from), b = pp::normalize_vfs_path(to);
    if (has_nul(a) || has_nul(b)) return std::unexpected(nul_path("rename"));
    ZORVIK_TRY_ASSIGN(auto c, sftp_connect());
    // Both ends change, so both are reported before the request is sent.
    memory_.changed(a, true);
    memory_.changed(b, false);
    // Overwriting is allowed, so an existing target does not by itself rule the rename out.
    const long flags = LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;
    if (int rc = libssh2_sftp_rename_ex(c->sftp, a.data(), uint_len(a), b.data(), uint_len(b), flags); rc != 0)
        return std::unexpected(fail("rename", rc));
    return {};
}

// Deletes depth first: the children go before their folder, since a server removes only empty
// folders. It uses conn_ without checking it, so the caller must have connected, as remove does.
pp::PluginResult<void> SftpPlugin::remove_tree(const std::string& p, int depth) {
    if (depth > kMaxTreeDepth)
        return std::unexpected(PluginError::other("rmdir: " + p + ": the folder tree is too deep"));
    SshConnection& c = *conn_;
    // Gathered completely before anything is deleted, so the listing is not disturbed while it is
    // read. The block closes the folder's handle before the recursion, which keeps a deep tree
    // from holding one open handle per level.
    std::vector<std::pair<std::string, bool>> children;
    {
        Handle dir = open_remote(c, p, 0, 0, LIBSSH2_SFTP_OPENDIR);
        if (!dir) return std::unexpected(fail("rmdir", last_errno(c)));
        int rc = read_dir(dir, [&](std::string_view listed, const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
            std::string n(listed);
            if (n == "." || n == ".." || n.find('/') != std::string::npos) return;
            // The attributes of a listed name are those of the name itself,
            // so a link to a folder is unlinked and never followed.
            children.emplace_back(p == "/" ? "/" + n : p + "/" + n, attrs_are_dir(attrs));
        });
        if (rc < 0) return std::unexpected(fail("rmdir", rc));
    }
    // Stops at the first failure; what was deleted before it stays deleted.
    for (const auto& [child, is_dir] : children) {
        if (is_dir) {
            ZORVIK_TRY(remove_tree(child, depth + 1));
        } else if (int rc = libssh2_sftp_unlink_ex(c.sftp, child.data(), uint_len(child)); rc != 0) {
            return std::unexpected(fail("remove", rc));
        }
    }
    if (int rc = libssh2_sftp_rmdir_ex(c.sftp, p.data(), uint_len(p)); rc != 0)
        return std::unexpected(fail("rmdir", rc));
    return {};
}

// A folder is removed with its contents only if recursive is set; otherwise rmdir is sent alone,
// and the server refuses a folder that is not empty.
pp::PluginResult<void> SftpPlugin::remove(const std::string& path, bool recursive) {
    const std::string p = pp::normalize_vfs_path(path);
    if (has_nul(p)) return std::unexpected(nul_path("remove"));
    ZORVIK_TRY_ASSIGN(auto c, sftp_connect());
    // Said once for the path, ahead of the requests, and so it also covers a tree removal that
    // stops halfway.
    memory_.changed(p, true);
    // The link itself is looked at: a link to a folder is removed as a link.
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    int st = libssh2_sftp_stat_ex(c->sftp, p.data(), uint_len(p), LIBSSH2_SFTP_LSTAT, &attrs);
    // If the lookup failed, the code goes on to the unlink, whose error is then the one reported.
    if (st == 0 && attrs_are_dir(attrs)) {
        if (recursive) return remove_tree(p, 0);
        if (int rc = libssh2_sftp_rmdir_ex(c->sftp, p.data(), uint_len(p)); rc != 0)
            return std::unexpected(fail("rmdir", rc));
        return {};
    }
    if (int rc = libssh2_sftp_unlink_ex(c->sftp, p.data(), uint_len(p)); rc != 0)
        return std::unexpected(fail("remove", rc));
    return {};
}

// Returns the whole file or an error, not a shortened text. With a cap of 10 the loop fetches up
// to 11 bytes: 10 or fewer are returned, and an eleventh means TooLarge.
pp::PluginResult<std::string> SftpPlugin::read(const std::string& path, std::uint64_t cap) {
    const std::string p = pp::normalize_vfs_path(path);
    if (has_nul(p)) return std::unexpected(nul_path("read"));
    ZORVIK_TRY_ASSIGN(auto c, sftp_connect());
    Handle file = open_remote(*c, p, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (!file) return std::unexpected(fail("read", last_errno(*c)));
    // One byte past the cap is enough to know the file is too large; the
    // rest is never fetched.
    const std::uint64_t limit = cap == kToTheEnd ? cap : cap + 1;
    std::string data;
    std::vector<char> buf(kTransferBuffer);
    while (data.size() < limit) {
        // The last request is cut down to what is still missing, so data does not grow past limit.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - data.size()));
        ssize_t n = libssh2_sftp_read(file.get(), buf.data(), want);
        if (n < 0) return std::unexpected(fail("read", static_cast<int>(n), true));
        if (n == 0) break;
        data.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (data.size() > cap) {
        // The error should name the file's real size, so the open handle is asked. The larger of
        // the two numbers is used, as the server may report no size or one smaller than what was
        // already read.
        std::uint64_t size = data.size();
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        if (libssh2_sftp_fstat_ex(file.get(), &attrs, 0) == 0 && (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE))
            size = std::max<std::uint64_t>(size, attrs.filesize);
        return std::unexpected(
            PluginError{PluginErrorKind::TooLarge, pp::exceeds_cap_text(size, cap)});
    }
    return data;
}

// Replaces the contents in place: opening truncates the file, so an error on the way leaves it
// incomplete.
pp::PluginResult<void> SftpPlugin::write(const std::string& path, std::string data) {
    const std::string p = pp::normalize_vfs_path(path);
    if (has_nul(p)) return std::unexpected(nul_path("write"));
    ZORVIK_TRY_ASSIGN(auto c, sftp_connect());
    memory_.changed(p, false);
    Handle file =
        open_remote(*c, p, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644, LIBSSH2_SFTP_OPENFILE);
    if (!file) return std::unexpected(fail("write", last_errno(*c)));
    std::string_view rest = data;
    while (!rest.empty()) {
        // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the length goes beside it
        ssize_t n = libssh2_sftp_write(file.get(), rest.data(), std::min(rest.size(), kTransferBuffer));
        // A call may accept less than it was offered, hence the loop; a negative value is an
        // error.
        if (n < 0) return std::unexpected(fail("write", static_cast<int>(n), true));
        if (n == 0) return std::unexpected(PluginError::other("write: failed to write whole buffer"));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Success is reported only after the server has confirmed the close.
    if (int rc = file.close(); rc != 0) return std::unexpected(fail("write", rc, true));
    return {};
}

// Returns up to length bytes from offset. Reaching the end of the file early gives a shorter or
// empty string, not an error.
pp::PluginResult<std::string> SftpPlugin::read_range(const std::string& path, std::uint64_t offset,
                                                     std::uint64_t length) {
    const std::string p = pp::normalize_vfs_path(path);
    if (has_nul(p)) return std::unexpected(nul_path("read_chunk"));
    ZORVIK_TRY_ASSIGN(auto c, sftp_connect());
    Handle file = open_remote(*c, p, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (!file) return std::unexpected(fail("read_chunk", last_errno(*c)));
    // No more room than the file can fill.
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    // Besides saving requests, this bounds the allocation below. For a file of 100 bytes, offset
    // 90 and length 50 become length 10, and an offset of 100 or more becomes 0. If the size is
    // unknown, length stays as given.
    if (libssh2_sftp_fstat_ex(file.get(), &attrs, 0) == 0 && (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE))
        length = std::min<std::uint64_t>(length, attrs.filesize > offset ? attrs.filesize - offset : 0);
    if (length == 0) return std::string{};
    libssh2_sftp_seek64(file.get(), offset);
    std::string data(static_cast<std::size_t>(length), '\0');
    std::size_t got = 0;
    // The library may deliver fewer bytes than asked, so it is called until the range is full or
    // the file ends.
    while (got < data.size()) {
        ssize_t n = libssh2_sftp_read(file.get(), data.data() + got, data.size() - got);
        if (n < 0) return std::unexpected(fail("read_chunk", static_cast<int>(n), true));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Cuts off the zero bytes that were never filled because the file ended sooner.
    data.resize(got);
    return data;
}

// Sends one piece of a local file to the same offset of the remote file. The piece at offset 0
// creates or truncates the target; later pieces write into the file that is there, so the first
// piece has to come first.
pp::PluginResult<void> SftpPlugin::upload_local(const std::string& local_source, const std::string& destination,
                                                std::uint64_t offset, std::uint64_t length) {
    const std::string p = pp::normalize_vfs_path(destination);
    if (has_nul(p)) return std::unexpected(nul_path("upload"));
    // The local side is checked first, so that a source that cannot be read
    // never costs the remote file its contents.
    base::UniqueFd src(::open(local_source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!src) return std::unexpected(local_error("open local", errno));
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return std::unexpected(local_error("open local", errno));
    // A folder can be opened for reading on Linux and would fail only at the first read, after the
    // remote file had been truncated.
    if (S_ISDIR(st.st_mode)) return std::unexpected(local_error("open local", EISDIR));
    auto shorter = [&] {
        return std::unexpected(PluginError::other(fmt::format("{}: local file shorter than expected", local_source)));
    };
    // Only a regular file has a size to rely on. With a size of 100, offset 80 and length 30 need
    // 110 bytes and are refused before the server is touched.
    if (S_ISREG(st.st_mode) && length != kToTheEnd && static_cast<std::uint64_t>(st.st_size) < offset + length)
        return shorter();
    if (::lseek(src.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(local_error("seek local", errno));

    ZORVIK_TRY_ASSIGN(auto c, sftp_connect());
    // Truncating at another offset would throw away the pieces sent before.
    const unsigned long flags = offset == 0 ? LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC
                                            : static_cast<unsigned long>(LIBSSH2_FXF_WRITE);
    memory_.changed(p, false);
    Handle file = open_remote(*c, p, flags, 0644, LIBSSH2_SFTP_OPENFILE);
    if (!file) return std::unexpected(fail("upload", last_errno(*c)));
    if (offset != 0) libssh2_sftp_seek64(file.get(), offset);

    // A large piece goes as ranges side by side, as a large download does.
    std::uint64_t span = length;
    // "To the end" becomes a byte count so that it can be divided. For a source without a fixed
    // size it stays the marker, which rules the parallel way out.
    if (span == kToTheEnd && S_ISREG(st.st_mode))
        span = static_cast<std::uint64_t>(st.st_size) > offset ? static_cast<std::uint64_t>(st.st_size) - offset : 0;
    // Ranges need a regular file because the workers read at chosen positions, and a span above 1
    // because there must be something to split. Everything else takes the sequential loop below.
    if (parallel_.sessions > 1 && S_ISREG(st.st_mode) && span != kToTheEnd && span > 1 &&
        span >= parallel_.split_threshold) {
        auto r = transfer_ranges(Direction::Up, p, file.get(), src.get(), local_source, offset, span);
        if (!r) {
            // A range that never arrived must not hide behind ranges written
            // after it: the remote file ends where this piece began.
            if (!c->broken) {
                // Sets the size alone, back to offset. The result is ignored, as the transfer's
                // own error is the one to report, and on a broken connection the request could not
                // be made.
                LIBSSH2_SFTP_ATTRIBUTES cut{};
                cut.flags = LIBSSH2_SFTP_ATTR_SIZE;
                cut.filesize = offset;
                (void)libssh2_sftp_fsetstat(file.get(), &cut);
            }
            return r;
        }
        // The helpers' handles were closed inside transfer_ranges; the first belongs to this
        // method and is closed here.
        if (int rc = file.close(); rc != 0) return std::unexpected(fail("upload", rc, true));
        return r;
    }

    std::vector<char> buf(kTransferBuffer);
    std::uint64_t remaining = length;
    // A length of 0 skips the loop, yet the file has been opened by then, so at offset 0 an empty
    // file is still created.
    while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining));
        ssize_t n = ::read(src.get(), buf.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(local_error("read local", errno));
        }
        if (n == 0) {
            // The end of the source is the normal finish when no length was given, and an error
            // when one was promised.
            if (length == kToTheEnd) break;
            return shorter();
        }
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        // The server may take a block in several parts; the next block is read when this one has
        // gone out completely.
        while (!chunk.empty()) {
            ssize_t w = libssh2_sftp_write(file.get(), chunk.data(), chunk.size());
            if (w < 0) return std::unexpected(fail("upload", static_cast<int>(w), true));
            if (w == 0) return std::unexpected(PluginError::other("upload: failed to write whole buffer"));
            chunk.remove_prefix(static_cast<std::size_t>(w));
        }
        // Without a given length, remaining keeps the marker value and the loop ends at the
        // source's end.
        if (length != kToTheEnd) remaining -= static_cast<std::uint64_t>(n);
    }
    if (int rc = file.close(); rc != 0) return std::unexpected(fail("upload", rc, true));
    return {};
}

// The counterpart of upload_local: it fetches one piece into the same offset of a local file, and
// again the piece at offset 0 is the one that creates or truncates the target.
pp::PluginResult<void> SftpPlugin::download_local(const std::string& source, const std::string& local_destination,
                                                  std::uint64_t offset, std::uint64_t length) {
    const std::string p = pp::normalize_vfs_path(source);
    if (has_nul(p)) return std::unexpected(nul_path("download"));
    ZORVIK_TRY_ASSIGN(auto c, sftp_connect());
    // The remote side first: a source that cannot be opened leaves the local
    // file untouched.
    Handle file = open_remote(*c, p, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (!file) return std::unexpected(fail("download", last_errno(*c)));
    if (offset != 0) libssh2_sftp_seek64(file.get(), offset);

    // At a later offset O_CREAT is absent, so a missing file is an error rather than a new file
    // with a hole in front.
    const int oflags =
        offset == 0 ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY : O_WRONLY | O_CLOEXEC | O_NOCTTY;
    base::UniqueFd out(::open(local_destination.c_str(), oflags, 0666));
    if (!out) return std::unexpected(local_error("open local", errno));
    if (::lseek(out.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(local_error("seek local", errno));

    if (parallel_.sessions > 1) {
        // A length given by the caller is used as it is; if the remote file turns out shorter, a
        // worker reports that. If the size cannot be learned, the marker stays and the sequential
        // loop does the work.
        std::uint64_t span = length;
        if (length == kToTheEnd) {
            // To the end: as far as the file reaches now.
            LIBSSH2_SFTP_ATTRIBUTES attrs{};
            if (libssh2_sftp_fstat(file.get(), &attrs) == 0 && (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE))
                span = attrs.filesize > offset ? attrs.filesize - offset : 0;
        }
        if (span != kToTheEnd && span > 1 && span >= parallel_.split_threshold) {
            auto r = transfer_ranges(Direction::Down, p, file.get(), out.get(), local_destination, offset, span);
            // Ranges may have been written beyond a gap, which the file's size alone would not
            // show; hence the cut back to offset.
            if (!r) {
                // What arrived is not taken for a copy: the file ends where
                // this piece began.
                [[maybe_unused]] const int cut = ::ftruncate(out.get(), static_cast<off_t>(offset));
                return r;
            }
            // Closing can bring up a delayed write error, so it is checked before success is
            // reported.
            if (int err = out.close(); err != 0) return std::unexpected(local_error("write local", err));
            return {};
        }
    }

    std::vector<char> buf(kTransferBuffer);
    std::uint64_t remaining = length, received = 0;
    while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining));
        ssize_t n = libssh2_sftp_read(file.get(), buf.data(), want);
        if (n < 0) return std::unexpected(fail("download", static_cast<int>(n), true));
        if (n == 0) {
            // An end of file is expected only when no length was given.
            if (length == kToTheEnd) break;
            // The file ended before the length the caller knew it to have.
            return std::unexpected(PluginError::other(
                fmt::format("download: {}: remote file shorter than expected ({} of {} bytes)", p, received, length)));
        }
        // Stays 0 if write took nothing without setting an error; the message is chosen by that.
        int err = 0;
        if (!write_local(out.get(), buf.data(), static_cast<std::size_t>(n), err))
            return std::unexpected(err ? local_error("write local", err)
                                       : PluginError::other("write local: failed to write whole buffer"));
        received += static_cast<std::uint64_t>(n);
        if (length != kToTheEnd) remaining -= static_cast<std::uint64_t>(n);
    }
    if (int err = out.close(); err != 0) return std::unexpected(local_error("write local", err));
    return {};
}

// The main connection comes first and must be live, as the callers have just used it. Helpers are
// kept in helpers_ for later transfers, so the cost of logging in is paid once as long as they
// stay usable.
std::vector<SshConnection*> SftpPlugin::range_connections(std::uint64_t length) {
    // A server that takes fewer connections gets fewer ranges.
    std::vector<SshConnection*> conns{conn_.get()};
    // No more connections than bytes, so that no range would be empty.
    const std::uint64_t wanted = std::min<std::uint64_t>(parallel_.sessions, length);
    while (conns.size() < wanted) {
        // The main connection takes position 0 of conns, so helper i sits at position i + 1.
        const std::size_t i = conns.size() - 1;
        if (helpers_.size() <= i) helpers_.resize(i + 1);
        if (!helpers_[i] || helpers_[i]->broken) {
            // The broken connection is dropped before its successor is opened, so the two do not
            // exist side by side.
            helpers_[i].reset();
            auto c = open_connection();
            // Not an error for the transfer: it goes on with the connections gathered so far, at
            // the least the main one.
            if (!c) break;
            helpers_[i] = std::move(*c);
        }
        conns.push_back(helpers_[i].get());
    }
    return conns;
}

// Splits the span into contiguous ranges and moves each over its own connection, the first on the
// calling thread. length must be at least 1, and first must already stand at offset; it remains
// the caller's to close. On an error some ranges may be complete and others not, so the callers
// cut the file back.
pp::PluginResult<void> SftpPlugin::transfer_ranges(Direction dir, const std::string& p, LIBSSH2_SFTP_HANDLE* first,
                                                   int local, const std::string& local_name, std::uint64_t offset,
                                                   std::uint64_t length) {
    const bool up = dir == Direction::Up;
    const char* what = up ? "upload" : "download";
    const std::vector<SshConnection*> conns = range_connections(length);

    // What one worker uses: its connection, its handle, the bytes from "from" up to but not
    // including "to", and its own place for an error, so that workers share no field they write.
    // own is empty for the first range, whose handle is borrowed.
    struct Range {
        SshConnection* conn = nullptr;
        LIBSSH2_SFTP_HANDLE* handle = nullptr;
        std::unique_ptr<Handle> own;
        std::uint64_t from = 0, to = 0;
        std::optional<PluginError> error;
    };
    // Rounded up, so there are never more ranges than connections. 10 bytes on 3 connections give
    // a step of 4 and the ranges 0-4, 4-8 and 8-10; 5 bytes on 4 give a step of 2 and just 3
    // ranges.
    const std::uint64_t step = (length + conns.size() - 1) / conns.size();
    std::vector<Range> ranges;
    for (std::uint64_t at = offset; at < offset + length; at += step) {
        Range r;
        r.conn = conns[ranges.size()];
        r.from = at;
        r.to = std::min(offset + length, at + step);
        ranges.push_back(std::move(r));
    }
    ranges[0].handle = first;
    // The first handle made the file (an upload created or truncated it):
    // the others open it as it stands.
    const unsigned long flags = up ? static_cast<unsigned long>(LIBSSH2_FXF_WRITE) : LIBSSH2_FXF_READ;
    // The remaining handles are opened before any thread starts, so a failure here can simply
    // return.
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        Range& r = ranges[i];
        r.own.reset(new Handle(open_remote(*r.conn, p, flags, 0, LIBSSH2_SFTP_OPENFILE)));
        if (!*r.own) return std::unexpected(fail_on(r.conn, what, last_errno(*r.conn), false));
        r.handle = r.own->get();
        libssh2_sftp_seek64(r.handle, r.from);
    }

    // Set by the first worker to fail. The others look at it between blocks, so they finish the
    // block in hand and then stop.
    std::atomic<bool> stop = false;
    auto run = [&](Range& r) {
        std::vector<char> buf(kTransferBuffer);
        for (std::uint64_t at = r.from; at < r.to && !stop.load();) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), r.to - at));
            // The bytes moved in this round. A download may get fewer than want, and at advances
            // by what really arrived.
            std::size_t n = 0;
            if (up) {
                // The local piece, then all of it to the server.
                while (n < want && !r.error) {
                    // pread and pwrite carry their own position, so the workers can share one
                    // local descriptor without moving each other's place in the file.
                    ssize_t got = ::pread(local, buf.data() + n, want - n, static_cast<off_t>(at + n));
                    if (got < 0 && errno == EINTR) continue;
                    if (got < 0) r.error = local_error("read local", errno);
                    else if (got == 0)
                        r.error = PluginError::other(fmt::format("{}: local file shorter than expected", local_name));
                    else n += static_cast<std::size_t>(got);
                }
                for (std::size_t sent = 0; sent < n && !r.error;) {
                    ssize_t w = libssh2_sftp_write(r.handle, buf.data() + sent, n - sent);
                    if (w < 0) r.error = fail_on(r.conn, what, static_cast<int>(w), true);
                    else if (w == 0) r.error = PluginError::other("upload: failed to write whole buffer");
                    else sent += static_cast<std::size_t>(w);
                }
            } else {
                // The handle's position advances with each read, so after the seek at the start
                // the ranges need no further seeking.
                ssize_t got = libssh2_sftp_read(r.handle, buf.data(), want);
                if (got < 0) {
                    r.error = fail_on(r.conn, what, static_cast<int>(got), true);
                } else if (got == 0) {
                    // The file ends here, before the length the caller knew.
                    r.error = PluginError::other(fmt::format(
                        "download: {}: remote file shorter than expected ({} of {} bytes)", p, at - offset, length));
                } else {
                    n = static_cast<std::size_t>(got);
                }
                for (std::size_t done = 0; done < n && !r.error;) {
                    ssize_t w = ::pwrite(local, buf.data() + done, n - done, static_cast<off_t>(at + done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0)
                        r.error = w < 0 ? local_error("write local", errno)
                                        : PluginError::other("write local: failed to write whole buffer");
                    else
                        done += static_cast<std::size_t>(w);
                }
            }
            // The error is stored before the flag goes up and is read after the threads have
            // joined.
            if (r.error) {
                stop = true;
                return;
            }
            at += n;
        }
    };
    {
        // Leaving this block joins the threads, so beyond it no worker touches ranges, the handles
        // or the local file. The references handed to them hold because ranges no longer grows.
        std::vector<std::jthread> workers;
        for (std::size_t i = 1; i < ranges.size(); ++i) workers.emplace_back([&run, &r = ranges[i]] { run(r); });
        run(ranges[0]);
    }
    // If several ranges failed, the one nearest the start of the file is reported. Handles still
    // open are closed as ranges goes out of scope.
    for (Range& r : ranges)
        if (r.error) return std::unexpected(std::move(*r.error));
    // The ranges' own handles are closed here: the first one is the caller's.
    for (std::size_t i = 1; up && i < ranges.size(); ++i)
        if (int rc = ranges[i].own->close(); rc != 0) return std::unexpected(fail_on(ranges[i].conn, what, rc, true));
    // Reached when each range is complete and, for an upload, the server has confirmed the close
    // of each helper's handle.
    return {};
}

}  // namespace zorvik::sftpvane
