#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unicode/ucnv.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/self_update/update.hpp"

extern char** environ;

namespace zorvik::self_update {

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

UpdateError network(std::string text) { return {UpdateErrorKind::Network, std::move(text)}; }

// The one client setting of every update request: our user agent, Accept
// "*/*", redirects followed, and only HTTP and HTTPS (a manifest cannot send
// the download to another kind of address).
struct Client {
    Curl curl;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
};

std::expected<Client, UpdateError> update_http_client(const std::string& user_agent) {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ready) return std::unexpected(network("the HTTP client could not be initialised"));
    Client c;
    c.curl.reset(curl_easy_init());
    if (!c.curl) return std::unexpected(network("the HTTP client could not be created"));
    c.headers.reset(curl_slist_append(nullptr, "Accept: */*"));
    CURL* h = c.curl.get();
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers.get());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    return c;
}

long status_of(CURL* h) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::string status_text(long code) { return fmt::format("HTTP status client or server error ({})", code); }

// The charset parameter of a Content-Type value, lower-cased; "utf-8" when none.
std::string charset_of(const char* content_type) {
    if (!content_type) return "utf-8";
    std::string ct(content_type);
    for (auto& ch : ct) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto at = ct.find("charset=");
    if (at == std::string::npos) return "utf-8";
    std::string cs = ct.substr(at + 8);
    if (auto semi = cs.find(';'); semi != std::string::npos) cs.resize(semi);
    while (!cs.empty() && (cs.back() == ' ' || cs.back() == '"')) cs.pop_back();
    while (!cs.empty() && (cs.front() == ' ' || cs.front() == '"')) cs.erase(cs.begin());
    return cs.empty() ? "utf-8" : cs;
}

std::expected<std::string, UpdateError> decode_body(const std::string& body, const std::string& charset) {
    if (charset == "utf-8" || charset == "utf8") {
        if (!base::is_valid_utf8(body)) return std::unexpected(network("error decoding response body: invalid UTF-8"));
        return body;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::string out(body.size() * 4 + 16, '\0');
    int32_t n = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()), body.data(),
                             static_cast<int32_t>(body.size()), &status);
    if (U_FAILURE(status))
        return std::unexpected(network(fmt::format("error decoding response body: {}", u_errorName(status))));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string hex(const std::array<std::uint8_t, 32>& d) {
    std::string out;
    for (auto b : d) out += fmt::format("{:02x}", b);
    return out;
}

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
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
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        int v[4];
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = value(text[i + static_cast<std::size_t>(k)]);
            if (v[k] < 0) return std::nullopt;
        }
        for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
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

CheckResult check_for_update(const UpdaterConfig& config) {
    std::string url = manifest_url(config.base_url, config.channel);
    auto client = update_http_client(config.user_agent);
    if (!client) return std::unexpected(client.error());
    CURL* h = client->curl.get();
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
        CURL* easy = nullptr;
        (void)easy;
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h);
    long code = status_of(h);
    if (rc != CURLE_OK) return std::unexpected(network(curl_easy_strerror(rc)));
    if (code == 404) return std::optional<Offer>();
    if (code >= 400 && code <= 599) return std::unexpected(network(status_text(code)));
    const char* ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    auto text = decode_body(body, charset_of(ct));
    if (!text) return std::unexpected(text.error());
    auto manifest = parse_manifest(*text);
    if (!manifest) return std::unexpected(manifest.error());
    return decide_update(*manifest, config.current_version);
}

std::expected<std::string, UpdateError> appimage_path() {
    const char* v = std::getenv("APPIMAGE");
    if (!v || !*v)
        return std::unexpected(
            UpdateError{UpdateErrorKind::NotPackaged, "APPIMAGE is not set \xE2\x80\x94 not running as an AppImage"});
    return std::string(v);
}

std::string download_path_for(const std::string& appimage) {
    auto slash = appimage.rfind('/');
    std::string dir = slash == std::string::npos ? "." : appimage.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? appimage : appimage.substr(slash + 1);
    if (!base::is_valid_utf8(name) || name.empty()) name = "app";
    return base::path_join(dir, "." + name + ".update");
}

std::expected<void, UpdateError> verify_download(const std::string& file, const std::array<std::uint8_t, 32>& digest,
                                                 const Offer& offer, const std::array<std::uint8_t, 32>& public_key) {
    auto fail = [&](UpdateErrorKind kind) {
        ::unlink(file.c_str());
        return std::unexpected(UpdateError{kind, {}});
    };
    std::string want(trim(offer.sha256));
    for (auto& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (want != hex(digest)) return fail(UpdateErrorKind::IntegrityMismatch);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
    if (!key) return fail(UpdateErrorKind::SignatureInvalid);
    auto sig = base64_decode(trim(offer.signature));
    if (!sig || sig->size() != 64) return fail(UpdateErrorKind::MalformedSignature);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail(UpdateErrorKind::SignatureInvalid);
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(), digest.data(),
                         digest.size()) != 1)
        return fail(UpdateErrorKind::SignatureInvalid);
    return {};
}

namespace {

struct Download {
    CURL* curl = nullptr;
    const Offer* offer = nullptr;
    std::string path;
    base::UniqueFd fd;
    EVP_MD_CTX* sha = nullptr;
    DownloadProgress progress;
    const std::function<void(const DownloadProgress&)>* report = nullptr;
    std::optional<UpdateError> error;
    long bad_status = 0;

    bool open_file() {
        long code = status_of(curl);
        if (code >= 400 && code <= 599) {
            bad_status = code;
            return false;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) {
            progress = {true, static_cast<std::uint64_t>(length), 0};
        } else if (offer->size != 0) {
            progress = {true, offer->size, 0};
        } else {
            progress = {false, 0, 0};
        }
        fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd) {
            error = UpdateError{UpdateErrorKind::Io, base::last_os_error_text()};
            return false;
        }
        return true;
    }

    std::size_t piece(const char* data, std::size_t size) {
        if (!fd && !open_file()) return 0;
        EVP_DigestUpdate(sha, data, size);
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::write(fd.get(), data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = UpdateError{UpdateErrorKind::Io, n < 0 ? base::last_os_error_text() : "failed to write whole buffer"};
                return 0;
            }
            done += static_cast<std::size_t>(n);
        }
        progress.downloaded += size;
        if (*report) (*report)(progress);
        return size;
    }
};

}  // namespace

std::expected<DownloadedUpdate, UpdateError> apply_update(const Offer& offer, const UpdaterConfig& config,
                                                          const std::function<void(const DownloadProgress&)>& report) {
    auto appimage = appimage_path();
    if (!appimage) return std::unexpected(appimage.error());
    Download dl;
    dl.path = download_path_for(*appimage);
    dl.offer = &offer;
    dl.report = &report;
    auto client = update_http_client(config.user_agent);
    if (!client) return std::unexpected(client.error());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    dl.sha = sha.get();
    dl.curl = client->curl.get();
    curl_easy_setopt(dl.curl, CURLOPT_URL, offer.url.c_str());
    curl_easy_setopt(dl.curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
        return static_cast<Download*>(ud)->piece(p, s * n);
    });
    curl_easy_setopt(dl.curl, CURLOPT_WRITEDATA, &dl);
    CURLcode rc = curl_easy_perform(dl.curl);
    if (dl.error) return std::unexpected(*dl.error);
    if (dl.bad_status) return std::unexpected(network(status_text(dl.bad_status)));
    if (rc != CURLE_OK) return std::unexpected(network(curl_easy_strerror(rc)));
    if (!dl.fd && !dl.open_file()) {
        if (dl.error) return std::unexpected(*dl.error);
        return std::unexpected(network(status_text(dl.bad_status)));
    }
    while (::fsync(dl.fd.get()) != 0) {
        if (errno != EINTR) return std::unexpected(UpdateError{UpdateErrorKind::Io, base::last_os_error_text()});
    }
    dl.fd.reset();
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha.get(), digest.data(), &len);
    if (auto v = verify_download(dl.path, digest, offer, config.public_key); !v) return std::unexpected(v.error());
    return DownloadedUpdate{dl.path, offer};
}

UpdateError relaunch_blocking(const DownloadedUpdate& update) {
    auto appimage = appimage_path();
    if (!appimage) return appimage.error();
    if (::chmod(update.path.c_str(), 0755) != 0) return {UpdateErrorKind::Io, base::last_os_error_text()};
    if (::rename(update.path.c_str(), appimage->c_str()) != 0)
        return {UpdateErrorKind::ApplyFailed,
                fmt::format("could not replace {}: {}", base::display_lossy(*appimage), base::last_os_error_text())};
    pid_t pid = 0;
    char* argv[] = {appimage->data(), nullptr};
    int err = ::posix_spawn(&pid, appimage->c_str(), nullptr, nullptr, argv, environ);
    if (err != 0) return {UpdateErrorKind::ApplyFailed, fmt::format("relaunch: {}", base::os_error_text(err))};
    std::_Exit(0);
}

}  // namespace zorvik::self_update
