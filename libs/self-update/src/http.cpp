/*
 * Fetches the update manifest and the offered build over HTTP, verifies the download and swaps it
 * in for the running AppImage. A check goes through `update_http_client` and `perform`, then
 * decodes the body and hands it to the manifest parser. A download uses the same two steps, but
 * streams the body through `Download`, which hashes and writes it piece by piece before
 * `verify_download` judges the result. `relaunch_blocking` comes last and takes what
 * `apply_update` returned. The HTTP library is reached through a table of function pointers that
 * is loaded on demand, so handles and their deleters carry a pointer to that table.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/ucnv.h>

#include "zorvik/base/lazy_library.hpp"
#include "zorvik/base/libcrypto.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/self_update/update.hpp"
#include "zorvik/base/text.hpp"

extern char** environ;

namespace zorvik::self_update {

namespace {

// libcurl, with the TLS, LDAP, SSH and other libraries it links, is opened
// on the first update request: a run that never checks never maps it.
#define ZORVIK_LIBCURL_FUNCTIONS(X)                                                                         \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo)     \
    X(curl_easy_perform) X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all) X(curl_url)      \
    X(curl_url_cleanup) X(curl_url_set) X(curl_url_get) X(curl_free)

// The function list is expanded here for the members and again in `libcurl` for the binding, so a
// new libcurl call needs one entry in the list.
struct LibCurl {
    ZORVIK_LIBCURL_FUNCTIONS(ZORVIK_FUNCTION_POINTER)
};

UpdateError network(std::string text) { return {UpdateErrorKind::Network, std::move(text)}; }

// The HTTP client library `config` names, opened once per name; the error
// is the update check's network failure.
std::expected<const LibCurl*, UpdateError> libcurl(const UpdaterConfig& config) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<base::LazyLibrary<LibCurl>>> libraries;
    const base::LazyLibrary<LibCurl>* library = nullptr;
    {
        // The lock covers only the lookup and creation of the slot. Loading happens after it is
        // released, so opening one library does not hold up callers that ask for another.
        std::lock_guard guard(lock);
        auto& slot = libraries[config.http_library];
        if (!slot)
            slot = std::make_unique<base::LazyLibrary<LibCurl>>(
                config.http_library, [](void* library, LibCurl& table) -> const char* {
                    ZORVIK_LIBCURL_FUNCTIONS(ZORVIK_BIND_FUNCTION)
                    return nullptr;
                });
        // The pointer stays valid without the lock: entries are never erased, and the map holds
        // them through `unique_ptr`.
        library = slot.get();
    }
    auto table = library->load();
    if (!table) return std::unexpected(network("the HTTP client could not be loaded: " + table.error()));
    return *table;
}

struct CurlDeleter {
    const LibCurl* lib = nullptr;
    void operator()(CURL* c) const { lib->curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;
struct SlistDeleter {
    const LibCurl* lib = nullptr;
    void operator()(curl_slist* l) const { lib->curl_slist_free_all(l); }
};

// The one client setting of every update request: our user agent, Accept
// "*/*", the time-outs, and only HTTPS (plain HTTP to loopback under the test
// option). Redirects are followed by hand (`perform`), so that every address
// on the way passes `check_update_url`.
struct Client {
    const LibCurl* lib = nullptr;
    Curl curl;
    // libcurl keeps the pointer to this list instead of copying it, so the list has to live as
    // long as requests are made with `curl`.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
};

std::expected<Client, UpdateError> update_http_client(const UpdaterConfig& config) {
    auto loaded = libcurl(config);
    if (!loaded) return std::unexpected(loaded.error());
    const LibCurl* lib = *loaded;
    static std::once_flag once;
    static bool ready = false;
    // The global initialisation runs once per process and its result is kept, so a failure is also
    // what later calls report.
    std::call_once(once, [lib] { ready = lib->curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    if (!ready) return std::unexpected(network("the HTTP client could not be initialised"));
    // The deleters get `lib` before there is anything to free, so each early return below releases
    // just what was created so far.
    Client c{lib, Curl(nullptr, CurlDeleter{lib}), {nullptr, SlistDeleter{lib}}};
    c.curl.reset(lib->curl_easy_init());
    if (!c.curl) return std::unexpected(network("the HTTP client could not be created"));
    c.headers.reset(lib->curl_slist_append(nullptr, "Accept: */*"));
    CURL* h = c.curl.get();
    lib->curl_easy_setopt(h, CURLOPT_USERAGENT, config.user_agent.c_str());
    lib->curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers.get());
    // With automatic redirects off, a redirect response comes back to `perform` as a finished
    // request.
    lib->curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    lib->curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, config.allow_loopback_http ? "http,https" : "https");
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    lib->curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib->curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    // Less than 1 byte per second over the low-speed time counts as a stall. No limit is set on
    // the whole transfer, so a slow but steady download may take as long as it needs.
    lib->curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl takes whole seconds here, so milliseconds are rounded up: 30000 gives 30 and 1500
    // gives 2. The minimum of 1 matters because 0 would switch the stall check off.
    lib->curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>((config.stall_timeout.count() + 999) / 1000)));
    if (config.ca_file) lib->curl_easy_setopt(h, CURLOPT_CAINFO, config.ca_file->c_str());
    return c;
}

// Also works inside a write callback, where it gives the status of the response whose body is
// arriving. It is 0 while no response has been received.
long status_of(const LibCurl& lib, CURL* h) {
    long code = 0;
    lib.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Fetches `url`, following up to ten redirects, each checked first.
// `restart` runs before every new request so that the body of a redirect
// response is thrown away.
std::expected<void, UpdateError> perform(const Client& client, std::string url, const UpdaterConfig& config,
                                         const std::function<void()>& restart) {
    const LibCurl& lib = *client.lib;
    CURL* h = client.curl.get();
    // Hop 0 is the original request. Ten redirects are followed, and an eleventh redirect
    // response, seen at hop 10, ends in the error, so at most eleven requests are sent.
    for (int hop = 0;; ++hop) {
        if (auto ok = check_update_url(url, config); !ok) return std::unexpected(network(ok.error()));
        restart();
        lib.curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        CURLcode rc = lib.curl_easy_perform(h);
        // An HTTP status such as 404 or 500 is not an error at this point, so callers look at the
        // status themselves. A write callback that refuses its data does end up here, as a general
        // write error.
        if (rc != CURLE_OK) return std::unexpected(network(lib.curl_easy_strerror(rc)));
        if (!is_redirect(status_of(lib, h))) return {};
        char* next = nullptr;
        lib.curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        // A redirect status without a target address is taken as the final response.
        if (next == nullptr) return {};
        if (hop == 10) return std::unexpected(network("too many redirects"));
        // `next` belongs to the curl handle, so it is copied and not freed.
        url = next;
    }
}

std::string status_text(long code) { return fmt::format("HTTP status client or server error ({})", code); }

// The charset parameter of a Content-Type value, lower-cased; "utf-8" when none.
std::string charset_of(const char* content_type) {
    if (!content_type) return "utf-8";
    std::string ct(content_type);
    for (auto& ch : ct) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto at = ct.find("charset=");
    if (at == std::string::npos) return "utf-8";
    // Cut at the semicolon first, then strip blanks and quotes. `text/json; charset="ISO-8859-1";
    // x=y` leaves `"iso-8859-1"; x=y`, then `"iso-8859-1"`, then `iso-8859-1`.
    std::string cs = ct.substr(at + 8);
    if (auto semi = cs.find(';'); semi != std::string::npos) cs.resize(semi);
    while (!cs.empty() && (cs.back() == ' ' || cs.back() == '"')) cs.pop_back();
    while (!cs.empty() && (cs.front() == ' ' || cs.front() == '"')) cs.erase(cs.begin());
    return cs.empty() ? "utf-8" : cs;
}

std::expected<std::string, UpdateError> decode_body(const std::string& body, const std::string& charset) {
    // UTF-8 is only validated and returned as it came. Other charsets go through ICU, which
    // reports an unknown name as a failure.
    if (charset == "utf-8" || charset == "utf8") {
        if (!base::is_valid_utf8(body)) return std::unexpected(network("error decoding response body: invalid UTF-8"));
        return body;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Room for four output bytes per input byte, plus some slack for short bodies. If that were
    // too little, ICU would report an overflow as a failure, not return a cut text.
    std::string out(body.size() * 4 + 16, '\0');
    int32_t n = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()), body.data(),
                             static_cast<int32_t>(body.size()), &status);
    if (U_FAILURE(status))
        return std::unexpected(network(fmt::format("error decoding response body: {}", u_errorName(status))));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Standard base64 with "=" padding required and canonical.
std::optional<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Missing padding is refused here. Empty text passes and decodes to an empty string, so
    // callers have to check the length.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // Padding counts only at the end of the last group. An "=" anywhere else reaches `value`,
        // gives -1 and is refused.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        int v[4];
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = value(text[i + static_cast<std::size_t>(k)]);
            if (v[k] < 0) return std::nullopt;
        }
        for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
        // Four 6-bit values make 24 bits, or three bytes. "QQ==" gives 16 and 16, so n is
        // 0x410000: one byte 0x41, and the low 16 bits are zero. "QR==" gives 0x411000, whose
        // leftover 0x1000 makes the check below refuse it.
        std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                          (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
        // Canonical: the bits the padding leaves out are zero.
        if (pad == 2 && (n & 0xffff) != 0) return std::nullopt;
        if (pad == 1 && (n & 0xff) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace

std::expected<void, std::string> check_update_url(const std::string& url, const UpdaterConfig& config) {
    // The address is taken apart by the same library that will request it, so the check and the
    // request agree on scheme and host. This is why even a check of an address needs the library
    // loaded.
    auto loaded = libcurl(config);
    if (!loaded) return std::unexpected(loaded.error().detail);
    const LibCurl& lib = **loaded;
    std::unique_ptr<CURLU, decltype(lib.curl_url_cleanup)> u(lib.curl_url(), lib.curl_url_cleanup);
    // With flags 0 a missing scheme is not guessed, so "host/file" is refused as invalid.
    if (!u || lib.curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::unexpected("not a valid update address: " + base::display_lossy(url));
    char* scheme = nullptr;
    char* host = nullptr;
    lib.curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
    lib.curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
    // The parts are copied before they are freed, since `curl_url_get` hands out memory the caller
    // must release with `curl_free`. A part that is absent stays null and becomes an empty string,
    // which matches no accepted scheme.
    const std::string sch = scheme ? scheme : "";
    const std::string hst = host ? host : "";
    lib.curl_free(scheme);
    lib.curl_free(host);
    if (sch == "https") return {};
    if (sch == "http" && config.allow_loopback_http && (hst == "127.0.0.1" || hst == "[::1]" || hst == "localhost"))
        return {};
    return std::unexpected("update addresses must use https: " + base::display_lossy(url));
}

CheckResult check_for_update(const UpdaterConfig& config) {
    std::string url = manifest_url(config.base_url, config.channel);
    auto client = update_http_client(config);
    if (!client) return std::unexpected(client.error());
    const LibCurl& lib = *client->lib;
    CURL* h = client->curl.get();
    std::string body;
    // The unary plus turns the lambda into a plain function pointer. `curl_easy_setopt` is
    // variadic and would otherwise be passed the lambda object itself.
    lib.curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
            static_cast<std::string*>(ud)->append(p, s * n);
            return s * n;
        });
    lib.curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    ZORVIK_TRY(perform(*client, url, config, [&] { body.clear(); }));
    long code = status_of(lib, h);
    // A missing manifest counts as "no update", not as a failure: the result holds an empty
    // optional. This must come before the general 4xx test, which would turn it into an error.
    if (code == 404) return std::optional<Offer>();
    if (code >= 400 && code <= 599) return std::unexpected(network(status_text(code)));
    const char* ct = nullptr;
    lib.curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    auto text = decode_body(body, charset_of(ct));
    if (!text) return std::unexpected(text.error());
    auto manifest = parse_manifest(*text);
    if (!manifest) return std::unexpected(manifest.error());
    return decide_update(*manifest, config.current_version);
}

std::expected<std::string, UpdateError> appimage_path() {
    const char* v = std::getenv("APPIMAGE");
    // An empty value is treated like an unset one, since it could not name a file to replace.
    if (!v || !*v)
        return std::unexpected(
            UpdateError{UpdateErrorKind::NotPackaged, "APPIMAGE is not set \xE2\x80\x94 not running as an AppImage"});
    return std::string(v);
}

std::string download_path_for(const std::string& appimage) {
    auto slash = appimage.rfind('/');
    // The download goes into the AppImage's own directory so that the later rename stays on one
    // file system. "/opt/z.AppImage" gives "/opt" and "z.AppImage"; for "/z.AppImage" the root
    // slash is kept, and a bare name uses ".".
    std::string dir = slash == std::string::npos ? "." : appimage.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? appimage : appimage.substr(slash + 1);
    if (!base::is_valid_utf8(name) || name.empty()) name = "app";
    return base::path_join(dir, "." + name + ".update");
}

std::expected<void, UpdateError> verify_download(const std::string& file, const std::array<std::uint8_t, 32>& digest,
                                                 const Offer& offer, const std::array<std::uint8_t, 32>& public_key) {
    // Each refusal goes through here and removes the file, so a download that failed verification
    // is not left behind to be started.
    auto fail = [&](UpdateErrorKind kind) {
        ::unlink(file.c_str());
        return std::unexpected(UpdateError{kind, {}});
    };
    // Blanks around the declared digest and the case of its letters do not matter.
    std::string want(base::trim_ascii_space(offer.sha256));
    for (auto& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (want != base::sha256_hex(digest)) return fail(UpdateErrorKind::IntegrityMismatch);
    auto crypto = base::libcrypto();
    // When the crypto library cannot be loaded, the signature counts as invalid: an update that
    // cannot be verified is refused.
    if (!crypto) return fail(UpdateErrorKind::SignatureInvalid);
    const base::LibCrypto& lib = **crypto;
    std::unique_ptr<EVP_PKEY, decltype(lib.EVP_PKEY_free)> key(
        lib.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
        lib.EVP_PKEY_free);
    if (!key) return fail(UpdateErrorKind::SignatureInvalid);
    auto sig = base64_decode(base::trim_ascii_space(offer.signature));
    // An Ed25519 signature is 64 bytes, which is 88 characters of base64. Another length is an
    // encoding fault and not a failed verification.
    if (!sig || sig->size() != 64) return fail(UpdateErrorKind::MalformedSignature);
    std::unique_ptr<EVP_MD_CTX, decltype(lib.EVP_MD_CTX_free)> ctx(lib.EVP_MD_CTX_new(), lib.EVP_MD_CTX_free);
    // No digest algorithm is named because Ed25519 hashes internally and OpenSSL requires null
    // here.
    if (!ctx || lib.EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail(UpdateErrorKind::SignatureInvalid);
    // The signed message is the 32 raw bytes of the SHA-256 digest, not the file and not the hex
    // text, so the signing side must sign the same bytes. Only 1 means success; 0 and negative
    // results are both refused.
    if (lib.EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             digest.data(), digest.size()) != 1)
        return fail(UpdateErrorKind::SignatureInvalid);
    return {};
}

namespace {

// The SHA-256 of a whole file, read in pieces.
std::expected<std::array<std::uint8_t, 32>, UpdateError> file_digest(const std::string& path) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(UpdateError{UpdateErrorKind::Io, base::last_os_error_text()});
    base::Sha256 sha;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(UpdateError{UpdateErrorKind::Io, base::last_os_error_text()});
        if (n == 0) break;
        sha.feed(buf.data(), static_cast<std::size_t>(n));
    }
    auto digest = sha.finish();
    if (!digest) return std::unexpected(UpdateError{UpdateErrorKind::Io, "the SHA-256 digest could not be computed"});
    return *digest;
}

// State of one download, shared between `apply_update` and the write callback. The pointers are
// borrowed from `apply_update`, whose locals outlive the transfer.
struct Download {
    const LibCurl* lib = nullptr;
    CURL* curl = nullptr;
    const Offer* offer = nullptr;
    std::string path;
    base::UniqueFd fd;
    base::Sha256* sha = nullptr;
    DownloadProgress progress;
    const std::function<void(const DownloadProgress&)>* report = nullptr;
    // The callback can only tell libcurl to stop, so the real reason is kept here, or in
    // `bad_status`, and read once the transfer has ended.
    std::optional<UpdateError> error;
    long bad_status = 0;

    // The file is made new, only for us, and never through a link: a stale
    // one from an earlier try is removed first.
    bool open_file() {
        // The status is looked at before the disk is touched, so an error page is never written as
        // an update.
        long code = status_of(*lib, curl);
        if (code >= 400 && code <= 599) {
            bad_status = code;
            return false;
        }
        // Stays -1 when the server names no length. A length above the declared size is refused at
        // once: with 1000 declared, 1200 fails here. A shorter one passes and is caught by the
        // final count in `apply_update`.
        curl_off_t length = -1;
        lib->curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (offer->size != 0 && length > 0 && static_cast<std::uint64_t>(length) > offer->size) {
            error = too_large();
            return false;
        }
        // The expected size for the progress display comes from the server if it gives one, else
        // from the offer, else it is unknown.
        if (length >= 0) {
            progress = {true, static_cast<std::uint64_t>(length), 0};
        } else if (offer->size != 0) {
            progress = {true, offer->size, 0};
        } else {
            progress = {false, 0, 0};
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = UpdateError{UpdateErrorKind::Io, base::last_os_error_text()};
            return false;
        }
        // O_EXCL makes this fail if something appeared under the name after the unlink. The file
        // gets no execute permission until `relaunch_blocking`.
        fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            error = UpdateError{UpdateErrorKind::Io, base::last_os_error_text()};
            return false;
        }
        return true;
    }

    UpdateError too_large() const {
        return network(fmt::format("the download is larger than the {} bytes the update declares", offer->size));
    }

    // Called by libcurl for each block of the body. Returning anything but `size` aborts the
    // transfer.
    std::size_t piece(const char* data, std::size_t size) {
        if (is_redirect(status_of(*lib, curl))) return size;  // the body of a redirect
        // Opening waits for the first block of the final response, because only then are its
        // status and length known.
        if (!fd && !open_file()) return 0;
        // Tested before hashing and writing, so the file never grows past the declared size: with
        // 1000 declared and 900 written, a block of 200 is refused. A declared size of 0 means no
        // limit.
        if (offer->size != 0 && progress.downloaded + size > offer->size) {
            error = too_large();
            return 0;
        }
        sha->feed(data, size);
        std::size_t done = 0;
        while (done < size) {
            // `write` may take only part of the block, so the loop goes on from `done`.
            ssize_t n = ::write(fd.get(), data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = UpdateError{UpdateErrorKind::Io,
                                    n < 0 ? base::last_os_error_text() : "failed to write whole buffer"};
                return 0;
            }
            done += static_cast<std::size_t>(n);
        }
        progress.downloaded += size;
        // Reported after the whole block is written, on the thread that runs the transfer. An
        // empty function is allowed and skipped.
        if (*report) (*report)(progress);
        return size;
    }
};

}  // namespace

std::expected<DownloadedUpdate, UpdateError> apply_update(const Offer& offer, const UpdaterConfig& config,
                                                          const std::function<void(const DownloadProgress&)>& report) {
    // Asked first, so that a build that is not packaged fails before any request is made.
    auto appimage = appimage_path();
    if (!appimage) return std::unexpected(appimage.error());
    Download dl;
    dl.path = download_path_for(*appimage);
    dl.offer = &offer;
    dl.report = &report;
    auto client = update_http_client(config);
    if (!client) return std::unexpected(client.error());
    base::Sha256 sha;
    dl.sha = &sha;
    dl.lib = client->lib;
    dl.curl = client->curl.get();
    dl.lib->curl_easy_setopt(
        dl.curl, CURLOPT_WRITEFUNCTION,
        +[](char* p, size_t s, size_t n, void* ud) -> size_t { return static_cast<Download*>(ud)->piece(p, s * n); });
    dl.lib->curl_easy_setopt(dl.curl, CURLOPT_WRITEDATA, &dl);
    // A restart resets only the hash. The file needs no reset, since redirect bodies never reach
    // it.
    auto done = perform(*client, offer.url, config, [&] { sha.restart(); });
    // The order matters: a stop from `piece` also makes `done` fail, with only a general write
    // error, so the more exact reasons are returned first.
    if (dl.error) return std::unexpected(*dl.error);
    if (dl.bad_status) return std::unexpected(network(status_text(dl.bad_status)));
    if (!done) return std::unexpected(done.error());
    // A response without a body never calls `piece`, so its status is checked and its empty file
    // created here. If this fails without an `error`, the cause was a bad status.
    if (!dl.fd && !dl.open_file()) {
        if (dl.error) return std::unexpected(*dl.error);
        return std::unexpected(network(status_text(dl.bad_status)));
    }
    if (offer.size != 0 && dl.progress.downloaded != offer.size) {
        ::unlink(dl.path.c_str());
        return std::unexpected(network(fmt::format("the download ended after {} of the {} bytes the update declares",
                                                   dl.progress.downloaded, offer.size)));
    }
    // The data is forced to disk before the file can be renamed over the program, so a crash
    // afterwards should not leave a half-written one in its place.
    while (::fsync(dl.fd.get()) != 0) {
        if (errno != EINTR) return std::unexpected(UpdateError{UpdateErrorKind::Io, base::last_os_error_text()});
    }
    dl.fd.reset();
    const auto digest = sha.finish();
    if (!digest) {
        ::unlink(dl.path.c_str());
        return std::unexpected(UpdateError{UpdateErrorKind::Io, "the SHA-256 digest could not be computed"});
    }
    // The digest comes from the bytes as they arrived, so the file is not read again here.
    ZORVIK_TRY(verify_download(dl.path, *digest, offer, config.public_key));
    return DownloadedUpdate{dl.path, offer};
}

UpdateError relaunch_blocking(const DownloadedUpdate& update) {
    auto appimage = appimage_path();
    if (!appimage) return appimage.error();
    // The file is hashed once more right before it replaces the program: what
    // runs is what was verified, even if the file was changed meanwhile.
    auto digest = file_digest(update.path);
    if (!digest) return digest.error();
    std::string want(base::trim_ascii_space(update.offer.sha256));
    for (auto& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (want != base::sha256_hex(*digest)) {
        ::unlink(update.path.c_str());
        return {UpdateErrorKind::IntegrityMismatch, {}};
    }
    if (::chmod(update.path.c_str(), 0755) != 0) return {UpdateErrorKind::Io, base::last_os_error_text()};
    // The rename swaps the directory entry in one step. The running program keeps using the old
    // file, which stays until it is no longer open.
    if (::rename(update.path.c_str(), appimage->c_str()) != 0)
        return {UpdateErrorKind::ApplyFailed,
                fmt::format("could not replace {}: {}", base::display_lossy(*appimage), base::last_os_error_text())};
    pid_t pid = 0;
    // The new build gets only its own path as an argument; the arguments of this run are not
    // passed on.
    char* argv[] = {appimage->data(), nullptr};
    int err = ::posix_spawn(&pid, appimage->c_str(), nullptr, nullptr, argv, environ);
    // `posix_spawn` returns the error number instead of setting errno. By now the new build is
    // already in place, so this failure concerns only the start.
    if (err != 0) return {UpdateErrorKind::ApplyFailed, fmt::format("relaunch: {}", base::os_error_text(err))};
    // Ends the process without running destructors or exit handlers and without flushing streams,
    // so callers must have saved their state before calling.
    std::_Exit(0);
}

}  // namespace zorvik::self_update
