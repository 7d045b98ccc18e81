/*
 * Decides whether a server's host key is acceptable by comparing it with a known-hosts file, and
 * records the key of a host that the file does not list. A load step parses the file into plain
 * and revoked collections, and both main operations start from a fresh load: one orders the key
 * algorithms before the handshake, the other judges the received key after it. A constant table
 * ties the session's key type, the lookup mask and the algorithm names together, so both
 * operations agree on what a key type is. Apart from that table, the state kept between calls is
 * the file itself.
 */
#include "host_keys.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::sftpvane {

namespace {

// A collection is made from a session and released through it, so it has to go before
// libssh2_session_free. The functions here keep collections in locals while they borrow the
// caller's session, which ensures that order.
struct KnownHostsFree {
    void operator()(LIBSSH2_KNOWNHOSTS* h) const { libssh2_knownhost_free(h); }
};
using KnownHostsPtr = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsFree>;

// What the known-hosts file says, read into two collections: the plain
// entries, and the keys marked "@revoked".
struct KnownHosts {
    KnownHostsPtr hosts;
    KnownHostsPtr revoked;
    // When false, verify_host_key writes a newline ahead of its own line, so that the new entry
    // does not run into the last one.
    bool ends_with_newline = true;  // also true for a missing or empty file
};

// One key type in its three forms: the number the session reports after the handshake, the mask a
// known-hosts lookup takes, and the algorithm names used in negotiation. RSA has three names
// because one RSA key serves several signature algorithms.
struct KeyKind {
    int hostkey_type;
    int knownhost_mask;
    const char* label;
    std::vector<const char*> methods;
};

// The order is a preference: preferred_host_key_methods walks it from the top, so a host recorded
// with both an ED25519 and an RSA key is asked for ED25519 first. The vector is built once and
// never changed, which keeps the pointers from kind_of valid.
const std::vector<KeyKind>& key_kinds() {
    static const std::vector<KeyKind> kinds = {
        {LIBSSH2_HOSTKEY_TYPE_ED25519, LIBSSH2_KNOWNHOST_KEY_ED25519, "ED25519", {"ssh-ed25519"}},
        {LIBSSH2_HOSTKEY_TYPE_ECDSA_256, LIBSSH2_KNOWNHOST_KEY_ECDSA_256, "ECDSA", {"ecdsa-sha2-nistp256"}},
        {LIBSSH2_HOSTKEY_TYPE_ECDSA_384, LIBSSH2_KNOWNHOST_KEY_ECDSA_384, "ECDSA", {"ecdsa-sha2-nistp384"}},
        {LIBSSH2_HOSTKEY_TYPE_ECDSA_521, LIBSSH2_KNOWNHOST_KEY_ECDSA_521, "ECDSA", {"ecdsa-sha2-nistp521"}},
        {LIBSSH2_HOSTKEY_TYPE_RSA, LIBSSH2_KNOWNHOST_KEY_SSHRSA, "RSA", {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
        {LIBSSH2_HOSTKEY_TYPE_DSS, LIBSSH2_KNOWNHOST_KEY_SSHDSS, "DSA", {"ssh-dss"}},
    };
    return kinds;
}

// Null for a type outside the table; verify_host_key then refuses the key, and host_key_type_label
// answers "unknown".
const KeyKind* kind_of(int hostkey_type) {
    for (const auto& k : key_kinds())
        if (k.hostkey_type == hostkey_type) return &k;
    return nullptr;
}

// The last argument, 0, leaves the message in the session's own buffer, so the text is copied here
// before another call can replace it.
std::string last_session_error(LIBSSH2_SESSION* session) {
    char* msg = nullptr;
    int len = 0;
    libssh2_session_last_error(session, &msg, &len, 0);
    if (msg == nullptr || len <= 0) return "<failed to fetch the error message>";
    return std::string(msg, static_cast<std::size_t>(len));
}

// Reads the file whole; a missing file is an empty one.
std::expected<std::string, std::string> read_file(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        // With no file there are no entries, so a first connection goes on as one to an unknown
        // host. Other failures are errors: an unreadable file must not pass for an empty one.
        if (errno == ENOENT) return std::string{};
        return std::unexpected(base::last_os_error_text());
    }
    std::string text;
    char buf[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before it took any bytes; the same read is tried
            // again.
            if (errno == EINTR) continue;
            return std::unexpected(base::last_os_error_text());
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Lines the library cannot read (key types it does not know, certificate
// authorities) are left out; they never name a key this client could get.
std::expected<KnownHosts, std::string> load(LIBSSH2_SESSION* session, const std::string& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(fmt::format("cannot read {}: {}", path, text.error()));
    // The third value is worked out from the raw text, before the loop below trims line ends away.
    KnownHosts out{KnownHostsPtr(libssh2_knownhost_init(session)), KnownHostsPtr(libssh2_knownhost_init(session)),
                   text->empty() || text->back() == '\n'};
    if (!out.hosts || !out.revoked) return std::unexpected("cannot set up the known-hosts check");
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // On a last line without a newline nl is npos, and substr(0, npos) takes all that is left.
        std::string_view line = rest.substr(0, nl);
        // The newline goes with its line: for "a\nb" nl is 1 and two characters are dropped,
        // leaving "b". Without a newline everything is dropped, which ends the loop.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        LIBSSH2_KNOWNHOSTS* into = out.hosts.get();
        // The marker with its space is 9 characters. Once it is cut off, the rest is an ordinary
        // entry that the library can parse, and the collection it lands in is what remembers the
        // revocation.
        if (line.starts_with("@revoked ")) {
            line.remove_prefix(9);
            into = out.revoked.get();
        } else if (line.front() == '@') {
            continue;
        }
        // The library wants the line with its end, as the file holds it.
        const std::string whole = std::string(line) + "\n";
        (void)libssh2_knownhost_readline(into, whole.c_str(), whole.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    }
    return out;
}

// Looks up one key type at a time: entries of a type other than key_mask do not count, so a host
// listed just with an RSA key answers "not found" to an ED25519 lookup. The host and port go in
// separately, not in the joined form known_hosts_name gives. The result is a
// LIBSSH2_KNOWNHOST_CHECK_ value.
int check(LIBSSH2_KNOWNHOSTS* hosts, const std::string& host, std::uint16_t port, std::string_view key, int key_mask) {
    return libssh2_knownhost_checkp(hosts, host.c_str(), port, key.data(), key.size(),
                                    LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_mask, nullptr);
}

// Lets the library format the line by adding the key to the collection and writing that one entry
// out. The collection then holds the new key, so it must not be judged afterwards as if it were
// still the file's contents.
std::expected<std::string, std::string> entry_line(LIBSSH2_KNOWNHOSTS* hosts, const std::string& name,
                                                   std::string_view key, int key_mask) {
    libssh2_knownhost* stored = nullptr;
    if (libssh2_knownhost_addc(hosts, name.c_str(), nullptr, key.data(), key.size(), nullptr, 0,
                               LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_mask, &stored) != 0)
        return std::unexpected("cannot form the known-hosts entry");
    std::vector<char> buf(16uz * 1024);
    for (;;) {
        std::size_t len = 0;
        int rc =
            libssh2_knownhost_writeline(hosts, stored, buf.data(), buf.size(), &len, LIBSSH2_KNOWNHOST_FILE_OPENSSH);
        if (rc == 0) {
            std::string line(buf.data(), len);
            // The appended text has to end its line, or the next entry added would continue it.
            if (line.empty() || line.back() != '\n') line.push_back('\n');
            return line;
        }
        // The buffer starts at 16 KiB and doubles while it is too small. At 1 MiB it still grows
        // once, to 2 MiB; if that is too small as well, the call gives up.
        if (rc != LIBSSH2_ERROR_BUFFER_TOO_SMALL || buf.size() > (1u << 20))
            return std::unexpected("cannot form the known-hosts entry");
        buf.resize(buf.size() * 2);
    }
}

// Loops because write may take just part of the data. On false, errno holds the reason, which the
// caller turns into text.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes does not set errno, so a value is put there for the caller's
            // message.
            if (n == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// Each 3 bytes become 4 characters of 6 bits: "Man" is 0x4D616E and gives "TWFu". A remainder
// gives 2 or 3 characters with no '=' after them.
std::string base64_unpadded(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // A plain char may be signed; without the cast a byte of 0x80 or more would turn negative and
    // spill ones over the neighbouring bits of v.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left fills two characters, the second padded with zero bits: "M" gives "TQ". Two
    // bytes left fill three: "Ma" gives "TWE".
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// A 32-byte digest gives 43 characters after the prefix: ten groups of 3 bytes make 40, and the 2
// bytes left make 3.
std::string sha256_fingerprint(std::string_view digest) { return "SHA256:" + base64_unpadded(digest); }

std::string host_key_type_label(int type) {
    const KeyKind* k = kind_of(type);
    return k ? k->label : "unknown";
}

// This is the name written to the file and shown in messages, so an entry on a non-standard port
// stays apart from the one on port 22: port 2222 of "h" is "[h]:2222".
std::string known_hosts_name(const std::string& host, std::uint16_t port) {
    if (port == 22) return host;
    return fmt::format("[{}]:{}", host, port);
}

std::string default_known_hosts_path() {
    std::string home;
    // An empty HOME counts as unset, since it would otherwise yield a path outside the user's home
    // folder.
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    return base::path_join(base::path_join(home, ".ssh"), "known_hosts");
}

// Has to run before the handshake, since it steers which key the server presents. It trusts
// nothing by itself: verify_host_key still judges the key that arrives.
std::optional<std::string> preferred_host_key_methods(LIBSSH2_SESSION* session, const std::string& host,
                                                      std::uint16_t port, const std::string& known_hosts) {
    auto known = load(session, known_hosts);
    // A file that cannot be read is no error here; the caller keeps its default order, and
    // verify_host_key loads the same path later and reports the failure.
    if (!known) return std::nullopt;
    // A stand-in key: any entry of that type for the host then answers
    // "mismatch", which is all this needs to know.
    std::vector<std::string> first;
    for (const auto& k : key_kinds()) {
        if (check(known->hosts.get(), host, port, "-", k.knownhost_mask) != LIBSSH2_KNOWNHOST_CHECK_MISMATCH) continue;
        for (const char* m : k.methods) first.emplace_back(m);
    }
    if (first.empty()) return std::nullopt;
    const char** algs = nullptr;
    // A negative count means the query failed. The loop below then copies nothing, out stays empty
    // and the answer is "no preference".
    int count = libssh2_session_supported_algs(session, LIBSSH2_METHOD_HOSTKEY, &algs);
    std::vector<std::string> supported;
    supported.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (int i = 0; i < count; ++i) supported.emplace_back(algs[i]);
    // The names were copied into supported above, so the library's array can go.
    if (algs) libssh2_free(session, static_cast<void*>(algs));
    std::string out;
    // Adds a name only if this build of the library supports it, and puts a comma before all but
    // the first.
    auto add = [&](const std::string& m) {
        for (const auto& s : supported)
            if (s == m) {
                if (!out.empty()) out += ',';
                out += m;
                return;
            }
    };
    // The recorded types come first and the remaining supported ones follow, so a server that no
    // longer has the recorded key can still complete the handshake. With an RSA entry the list
    // begins "rsa-sha2-512,rsa-sha2-256,ssh-rsa", as far as these are supported.
    for (const auto& m : first) add(m);
    for (const auto& m : supported) {
        bool listed = false;
        for (const auto& f : first) listed = listed || f == m;
        if (!listed) add(m);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Needs a finished handshake on the session. It judges the key against the file once without a
// lock, which settles known hosts cheaply, and takes the lock just for a host that has to be
// recorded.
std::expected<void, std::string> verify_host_key(LIBSSH2_SESSION* session, const std::string& host, std::uint16_t port,
                                                 const std::string& path) {
    const std::string name = known_hosts_name(host, port);
    std::size_t key_len = 0;
    int type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    const char* key_data = libssh2_session_hostkey(session, &key_len, &type);
    if (key_data == nullptr || key_len == 0)
        return std::unexpected(fmt::format("host key of {}: the server sent none", name));
    // A view into memory the session owns, valid while the session lives; the key is binary, so
    // its length travels with it.
    const std::string_view key(key_data, key_len);
    const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
    // The hash is 32 raw bytes that may include zeros, hence the explicit length.
    const std::string fingerprint = hash ? sha256_fingerprint(std::string_view(hash, 32)) : std::string("SHA256:?");
    const KeyKind* kind = kind_of(type);
    const std::string offered = fmt::format("{} key {}", kind ? kind->label : "unknown", fingerprint);
    if (!kind)
        return std::unexpected(fmt::format("host key of {} is of a type that cannot be checked ({})", name, offered));

    auto cannot_check = [&](const std::string& why) {
        return std::unexpected(
            fmt::format("host key of {} cannot be checked: {} (the server offered {})", name, why, offered));
    };
    // A key recorded under any type other than the offered one counts as a
    // mismatch too: the server may not choose which key gets checked.
    auto judge = [&](const KnownHosts& known) -> std::optional<std::expected<void, std::string>> {
        // Revocation is asked first, so a revoked key is refused even when a plain entry lists it
        // too. The result has three states: no value for an unknown host, a value for acceptance,
        // an error for refusal.
        if (check(known.revoked.get(), host, port, key, kind->knownhost_mask) == LIBSSH2_KNOWNHOST_CHECK_MATCH)
            return std::unexpected(
                fmt::format("host key of {} is marked as revoked in {}: the server offered {}", name, path, offered));
        auto mismatch = [&](bool other_type) {
            return std::unexpected(fmt::format(
                "host key of {} does not match its entry in {}{}: the server offered {}; the connection was refused",
                name, path, other_type ? " (the host is known under another key type)" : "", offered));
        };
        switch (check(known.hosts.get(), host, port, key, kind->knownhost_mask)) {
            case LIBSSH2_KNOWNHOST_CHECK_MATCH:
                return std::expected<void, std::string>{};
            case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
                return mismatch(false);
            case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
                break;
            default:
                return cannot_check(last_session_error(session));
        }
        // Not listed under this type: an entry of any other type for the
        // host (a stand-in key then answers "mismatch") refuses it too.
        for (const auto& k : key_kinds()) {
            // The offered type has already answered "not found" above.
            if (k.knownhost_mask == kind->knownhost_mask) continue;
            if (check(known.hosts.get(), host, port, "-", k.knownhost_mask) == LIBSSH2_KNOWNHOST_CHECK_MISMATCH)
                return mismatch(true);
        }
        return std::nullopt;
    };

    auto known = load(session, path);
    // An unreadable file ends the check with a refusal; treating it as empty would accept a
    // changed key as that of a new host.
    if (!known) return cannot_check(known.error());
    if (auto verdict = judge(*known)) return *verdict;

    // Unknown host: record it. The folder and the file are private to the
    // user; the line is appended under a lock, and the file is read again
    // under that lock so that two processes never record one host twice.
    const std::string dir = base::path_parent(path);
    // Makes one level only, so the folder above must exist. A folder that is already there is
    // fine.
    if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return cannot_check(fmt::format("cannot create {}: {}", dir, base::last_os_error_text()));
    // O_CREAT without O_TRUNC keeps existing entries, and O_APPEND puts the write at the end of
    // the file wherever that is by then.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return cannot_check(fmt::format("cannot open {}: {}", path, base::last_os_error_text()));
    // Waits until other holders are done. The lock lasts until fd is closed, on the early returns
    // as well.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return cannot_check(fmt::format("cannot lock {}: {}", path, base::last_os_error_text()));
    }
    // load opens and closes the file through a descriptor of its own. A flock lock belongs to the
    // open file behind fd, so that close does not release it.
    auto again = load(session, path);
    if (!again) return cannot_check(again.error());
    // A verdict at this point means the host's entry was added between the two reads; that entry
    // now decides.
    if (auto verdict = judge(*again)) return *verdict;
    auto line = entry_line(again->hosts.get(), name, key, kind->knownhost_mask);
    if (!line) return cannot_check(line.error());
    // If the file ends in "x" with no newline, the text written is "\n" plus the line, so the old
    // entry keeps its own line.
    std::string text = again->ends_with_newline ? *line : "\n" + *line;
    if (!write_all(fd.get(), text))
        return cannot_check(fmt::format("cannot write {}: {}", path, base::last_os_error_text()));
    // Closing is checked because some file systems report a failed write only then. It also gives
    // up the lock.
    if (int err = fd.close(); err != 0)
        return cannot_check(fmt::format("cannot write {}: {}", path, base::os_error_text(err)));
    std::fprintf(stderr, "sftpvane: recorded the new host key of %s in %s: %s\n", name.c_str(), path.c_str(),
                 offered.c_str());
    return {};
}

}  // namespace zorvik::sftpvane
