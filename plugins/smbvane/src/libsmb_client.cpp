// The SMB connection over libsmbclient. Each connection has a context of its
// own; the client reads a private configuration that pins the dialects and
// the signing and keeps its log quiet, and it gets the credentials only from
// the authentication callback (never from the URL).
#include <fcntl.h>
#include <libsmbclient.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "smb_client.hpp"
#include "zorvik/base/os_error.hpp"

namespace zorvik::smbvane {

namespace {

constexpr int kTimeoutMs = 10000;

// Zero is replaced by EIO, so a failure never carries the errno that means success.
SmbFailure failure(int err) {
    if (err == 0) err = EIO;
    return SmbFailure{err, base::os_error_text(err)};
}

// Must directly follow the failed call, because any call in between may change errno. Where
// cleanup comes first, the callers save errno and use failure() instead.
std::unexpected<SmbFailure> fail_errno() { return std::unexpected(failure(errno)); }

// A file time counts 100 ns ticks, and kEpoch is its value at Unix time zero. One second and 250
// ns gives 10000000 + 2 + kEpoch = 116444736010000002. Times too early for the format become 0
// rather than wrapping to a huge unsigned value.
std::uint64_t to_filetime(const struct timespec& ts) {
    constexpr std::int64_t kEpoch = 116444736000000000LL;
    const std::int64_t ticks = static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kEpoch;
    return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

// Truncates to len - 1 characters and terminates the result: "admin" with len 4 becomes "adm". The
// guard matters because a negative len would turn into a huge size in the cast.
void copy_field(char* out, int len, const std::string& value) {
    if (len <= 0) return;
    std::snprintf(out, static_cast<std::size_t>(len), "%s", value.c_str());
}

void quiet_log(void*, int, const char*) {}

// Writes the client's private configuration into a fresh folder; the file
// is removed once the client has read it.
std::string write_private_conf(const char* signing) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvik-smb-XXXXXX";
    if (!::mkdtemp(dir.data())) return {};
    std::string path = dir + "/smb.conf";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return {};
    std::fprintf(f,
                 "[global]\n"
                 "log level = 0\n"
                 "client signing = %s\n"
                 "client ipc signing = %s\n"
                 "client min protocol = SMB2_02\n"
                 "client max protocol = SMB3\n"
                 "client use kerberos = off\n",
                 signing, signing);
    std::fclose(f);
    return path;
}

// Takes the path from write_private_conf, an empty one included. The file goes first because rmdir
// accepts only an empty folder.
void remove_private_conf(const std::string& path) {
    if (path.empty()) return;
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

// Owns one context and the files opened through it. Callers hold numeric handles that are looked
// up in files_, so a stale number yields EBADF instead of reaching a closed file.
class LibSmbConnection final : public SmbConnection {
public:
    LibSmbConnection(SMBCCTX* ctx, SmbCredentials creds) : ctx_(ctx), creds_(std::move(creds)) {
        // The context keeps a pointer to creds_ for auth_callback, so this object must stay at its
        // address while the context lives.
        smbc_setOptionUserData(ctx_, &creds_);
    }
    ~LibSmbConnection() override {
        // Files still open are closed while their context exists; the context is freed after them.
        for (auto& [id, file] : files_) smbc_getFunctionClose(ctx_)(ctx_, file);
        smbc_free_context(ctx_, 1);
    }

    SmbResult<void> list_shares(const std::function<void(const SmbShareInfo&)>& sink) override {
        // An empty share gives the URL of the server itself, whose directory entries are its
        // shares.
        SMBCFILE* dir = smbc_getFunctionOpendir(ctx_)(ctx_, url("", "").c_str());
        if (!dir) return fail_errno();
        // Readdir returns null both at the end and on an error, and errno tells them apart, so it
        // must start at zero.
        errno = 0;
        while (struct smbc_dirent* d = smbc_getFunctionReaddir(ctx_)(ctx_, dir)) {
            SmbShareInfo info;
            info.name.assign(d->name);
            switch (d->smbc_type) {
                case SMBC_FILE_SHARE:
                    info.type = SmbShareType::Disk;
                    break;
                case SMBC_PRINTER_SHARE:
                    info.type = SmbShareType::Printer;
                    break;
                case SMBC_IPC_SHARE:
                    info.type = SmbShareType::Ipc;
                    break;
                default:
                    info.type = SmbShareType::Other;
                    break;
            }
            sink(info);
        }
        // Saved before closedir can overwrite it. ENOENT is taken as a normal end; with another
        // error, the sink may already have received some shares.
        const int err = errno;
        smbc_getFunctionClosedir(ctx_)(ctx_, dir);
        if (err != 0 && err != ENOENT) return std::unexpected(failure(err));
        return {};
    }

    // The stat result is dropped: asking for the share's root is enough to make the library log on
    // and connect to the share.
    SmbResult<void> connect_share(const std::string& share) override {
        struct stat st {};
        if (smbc_getFunctionStat(ctx_)(ctx_, url(share, "").c_str(), &st) != 0) return fail_errno();
        return {};
    }

    SmbResult<void> list_dir(const std::string& share, const std::string& path,
                             const std::function<void(const SmbDirEntry&)>& sink) override {
        SMBCFILE* dir = smbc_getFunctionOpendir(ctx_)(ctx_, url(share, path).c_str());
        if (!dir) return fail_errno();
        // One entry is reused for the whole listing, so a sink that wants to keep it must copy it.
        SmbDirEntry e;
        errno = 0;
        while (const struct libsmb_file_info* info = smbc_getFunctionReaddirPlus2(ctx_)(ctx_, dir, nullptr)) {
            e.name.assign(info->name ? info->name : "");
            e.size = info->size;
            e.attributes = info->attrs;
            e.write_time = to_filetime(info->mtime_ts);
            sink(e);
            // The sink may have changed errno, which would make the normal end of the listing look
            // like an error.
            errno = 0;
        }
        const int err = errno;
        smbc_getFunctionClosedir(ctx_)(ctx_, dir);
        if (err != 0 && err != ENOENT) return std::unexpected(failure(err));
        return {};
    }

    SmbResult<SmbDirEntry> stat(const std::string& share, const std::string& path) override {
        struct stat st {};
        if (smbc_getFunctionStat(ctx_)(ctx_, url(share, path).c_str(), &st) != 0) return fail_errno();
        SmbDirEntry e;
        auto slash = path.rfind('/');
        // "a/b.txt" gives "b.txt"; a path without a slash is the name itself, and the share's root
        // has an empty name.
        e.name = slash == std::string::npos ? path : path.substr(slash + 1);
        e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
        // Derived from the mode, so the directory bit is the only attribute set here, whereas
        // list_dir passes on the attributes the server sent.
        e.attributes = S_ISDIR(st.st_mode) ? kAttrDirectory : 0;
        e.write_time = to_filetime(st.st_mtim);
        return e;
    }

    SmbResult<void> mkdir(const std::string& share, const std::string& path) override {
        if (smbc_getFunctionMkdir(ctx_)(ctx_, url(share, path).c_str(), 0755) != 0) return fail_errno();
        return {};
    }
    SmbResult<void> unlink(const std::string& share, const std::string& path) override {
        if (smbc_getFunctionUnlink(ctx_)(ctx_, url(share, path).c_str()) != 0) return fail_errno();
        return {};
    }
    SmbResult<void> rmdir(const std::string& share, const std::string& path) override {
        if (smbc_getFunctionRmdir(ctx_)(ctx_, url(share, path).c_str()) != 0) return fail_errno();
        return {};
    }
    SmbResult<void> rename(const std::string& share, const std::string& from, const std::string& to) override {
        // The context appears twice because the library takes one for the source and one for the
        // target; both URLs lie in the same share.
        if (smbc_getFunctionRename(ctx_)(ctx_, url(share, from).c_str(), ctx_, url(share, to).c_str()) != 0)
            return fail_errno();
        return {};
    }

    SmbResult<SmbHandle> open_read(const std::string& share, const std::string& path) override {
        SMBCFILE* f = smbc_getFunctionOpen(ctx_)(ctx_, url(share, path).c_str(), O_RDONLY, 0);
        if (!f) return fail_errno();
        return keep(f);
    }

    // Seeks first, so the result does not depend on earlier reads of the handle. On failure out is
    // left empty, even if part of the data had arrived.
    SmbResult<void> read_at(SmbHandle h, std::uint64_t offset, std::size_t length, std::string& out) override {
        out.clear();
        SMBCFILE* f = file(h);
        if (!f) return std::unexpected(failure(EBADF));
        if (smbc_getFunctionLseek(ctx_)(ctx_, f, static_cast<off_t>(offset), SEEK_SET) < 0) return fail_errno();
        out.resize(length);
        std::size_t got = 0;
        // A read may return less than asked, so it repeats until the length is reached or the file
        // ends. With 8 bytes asked at offset 6 of a 10-byte file, got reaches 4, the next read
        // returns 0, and out shrinks to 4.
        while (got < length) {
            ssize_t n = smbc_getFunctionRead(ctx_)(ctx_, f, out.data() + got, length - got);
            if (n < 0) {
                out.clear();
                return fail_errno();
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return {};
    }

    SmbResult<void> close(SmbHandle h) override { return finish(h); }

    SmbResult<SmbHandle> open_write(const std::string& share, const std::string& path, std::uint64_t offset,
                                    bool truncate) override {
        // With truncate the file starts empty at position 0 and offset is ignored; without it the
        // existing content stays and the position moves to offset.
        const int flags = O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0);
        SMBCFILE* f = smbc_getFunctionOpen(ctx_)(ctx_, url(share, path).c_str(), flags, 0644);
        if (!f) return fail_errno();
        if (!truncate && smbc_getFunctionLseek(ctx_)(ctx_, f, static_cast<off_t>(offset), SEEK_SET) < 0) {
            // The file has no handle yet, so it must be closed here or it would stay open until
            // the context goes. errno is saved because the close may change it.
            const int err = errno;
            smbc_getFunctionClose(ctx_)(ctx_, f);
            return std::unexpected(failure(err));
        }
        return keep(f);
    }

    // Sends the rest again after a partial write. An error can therefore come after some bytes
    // were already written and the position has moved; the handle stays open until finish or
    // discard. Empty data succeeds without a request.
    SmbResult<void> write(SmbHandle h, std::string_view data) override {
        SMBCFILE* f = file(h);
        if (!f) return std::unexpected(failure(EBADF));
        while (!data.empty()) {
            ssize_t n = smbc_getFunctionWrite(ctx_)(ctx_, f, data.data(), data.size());
            if (n < 0) return fail_errno();
            // Without this check a server that accepts nothing would keep the loop running
            // forever.
            if (n == 0) return std::unexpected(SmbFailure{EIO, "the server accepted no bytes of a write"});
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    SmbResult<void> seek(SmbHandle h, std::uint64_t offset) override {
        SMBCFILE* f = file(h);
        if (!f) return std::unexpected(failure(EBADF));
        if (smbc_getFunctionLseek(ctx_)(ctx_, f, static_cast<off_t>(offset), SEEK_SET) < 0) return fail_errno();
        return {};
    }

    SmbResult<void> truncate(SmbHandle h, std::uint64_t size) override {
        SMBCFILE* f = file(h);
        if (!f) return std::unexpected(failure(EBADF));
        if (smbc_getFunctionFtruncate(ctx_)(ctx_, f, static_cast<off_t>(size)) != 0) return fail_errno();
        return {};
    }

    SmbResult<void> finish(SmbHandle h) override {
        auto it = files_.find(h);
        if (it == files_.end()) return std::unexpected(failure(EBADF));
        SMBCFILE* f = it->second;
        // Erased before the close, so the handle is gone even when closing fails and the
        // destructor cannot close the file twice. A later discard of the same handle does nothing.
        files_.erase(it);
        if (smbc_getFunctionClose(ctx_)(ctx_, f) != 0) return fail_errno();
        return {};
    }

    // For use after a failure: the result of the close is ignored, and an unknown handle is
    // accepted silently.
    void discard(SmbHandle h) override {
        auto it = files_.find(h);
        if (it == files_.end()) return;
        smbc_getFunctionClose(ctx_)(ctx_, it->second);
        files_.erase(it);
    }

private:
    std::string url(std::string_view share, std::string_view path) const {
        return smb_url(creds_.host, creds_.port, share, path);
    }
    SmbHandle keep(SMBCFILE* f) {
        // Numbers start at 1 and are not reused, so 0 is never a valid handle and an old one
        // cannot refer to a newer file.
        files_[++next_id_] = f;
        return next_id_;
    }
    SMBCFILE* file(SmbHandle h) const {
        auto it = files_.find(h);
        return it == files_.end() ? nullptr : it->second;
    }

    SMBCCTX* ctx_;
    SmbCredentials creds_;
    std::map<SmbHandle, SMBCFILE*> files_;
    SmbHandle next_id_ = 0;
};

// The library calls this when it needs a logon and supplies the buffers with their sizes. Until a
// LibSmbConnection has registered its credentials the user data is null, and the buffers stay as
// they are.
void auth_callback(SMBCCTX* ctx, const char*, const char*, char* workgroup, int workgroup_len, char* user, int user_len,
                   char* password, int password_len) {
    auto* creds = static_cast<const SmbCredentials*>(smbc_getOptionUserData(ctx));
    if (!creds) return;
    copy_field(workgroup, workgroup_len, creds->domain);
    copy_field(user, user_len, creds->user);
    copy_field(password, password_len, creds->password);
}

// Prepares a context and hands it to a LibSmbConnection. No share or path is opened here, so an
// unreachable server or wrong password shows up in the first operation on the connection.
class LibSmbConnector final : public SmbConnector {
public:
    SmbResult<std::unique_ptr<SmbConnection>> connect(const SmbCredentials& credentials) override {
        if (credentials.host.empty()) return std::unexpected(SmbFailure{EINVAL, "no server host was given"});
        // smb_url inserts the host unescaped, so characters that would alter the URL's structure
        // are refused: "srv/x" would add a path and "u@srv" a user name. A colon is allowed for
        // IPv6 addresses.
        if (credentials.host.find_first_of("/@?#;\\ \t\r\n%") != std::string::npos)
            return std::unexpected(SmbFailure{EINVAL, "invalid host name: " + credentials.host});
        SMBCCTX* ctx = smbc_new_context();
        if (!ctx) return fail_errno();
        smbc_setDebug(ctx, 0);
        smbc_setLogCallback(ctx, nullptr, quiet_log);
        smbc_setTimeout(ctx, kTimeoutMs);
        smbc_setOptionUseKerberos(ctx, false);
        smbc_setOptionFallbackAfterKerberos(ctx, true);
        smbc_setOptionUseCCache(ctx, false);
        // A wrong password must fail, not turn into an anonymous session.
        smbc_setOptionNoAutoAnonymousLogin(ctx, !credentials.user.empty());
        smbc_setFunctionAuthDataWithContext(ctx, auth_callback);
        if (!smbc_init_context(ctx)) {
            // Saved first, because freeing the context may change errno.
            const int err = errno;
            smbc_free_context(ctx, 1);
            return std::unexpected(failure(err));
        }
        // Read after the context is set up, so the system's configuration
        // cannot override it.
        // Every SMB2 server can sign; only a guest or anonymous session
        // cannot. Demanding it for a logon with a user name is what keeps
        // a server from turning a wrong password into a guest session.
        const std::string conf = write_private_conf(credentials.user.empty() ? "desired" : "required");
        if (!conf.empty()) smbc_setConfiguration(ctx, conf.c_str());
        remove_private_conf(conf);
        smbc_setLogCallback(ctx, nullptr, quiet_log);
        // Set on the context as well, so the dialect range does not depend on the private file
        // having been written.
        smbc_setOptionProtocols(ctx, "SMB2_02", "SMB3");
        // From here the connection owns the context and frees it; it holds its own copy of the
        // credentials.
        return std::make_unique<LibSmbConnection>(ctx, credentials);
    }
};

}  // namespace

std::unique_ptr<SmbConnector> make_libsmb_connector() { return std::make_unique<LibSmbConnector>(); }

// EIO is not in the list, so a failure that came without an errno does not count as a lost
// connection, and neither does a refusal such as EACCES.
bool connection_lost(int err) {
    switch (err) {
        case ECONNRESET:
        case ECONNABORTED:
        case ECONNREFUSED:
        case EPIPE:
        case ENOTCONN:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETRESET:
            return true;
        default:
            return false;
    }
}

// Encodes a slash too, so it must be given one path component at a time. A space (0x20) becomes
// "%20" from the digits 2 and 0.
std::string percent_encode(std::string_view component) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(component.size());
    // The unsigned type matters: with a signed char, bytes from 0x80 up would give a negative
    // index into kHex.
    for (unsigned char c : component) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string smb_url(const std::string& host, std::uint16_t port, std::string_view share, std::string_view path) {
    std::string out = "smb://";
    // An IPv6 address needs brackets, or its colons would run into the one before the port; a host
    // that already has them is left alone.
    const bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
    out += v6 ? "[" + host + "]" : host;
    out += ":" + std::to_string(port) + "/";
    if (share.empty()) return out;
    out += percent_encode(share);
    out += '/';
    std::size_t start = 0;
    bool first = true;
    // The <= lets a trailing slash produce a last empty component, so "a/" stays "a/".
    while (start <= path.size() && !path.empty()) {
        auto slash = path.find('/', start);
        std::string_view comp = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (!first) out += '/';
        out += percent_encode(comp);
        first = false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace zorvik::smbvane
