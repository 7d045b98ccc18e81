// Self-update: versions, the manifest, and the check, download and
// relaunch against a small HTTP server on 127.0.0.1 started by the test,
// with a signing key made by the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "zorvik/base/unique_fd.hpp"
#include "zorvik/self_update/update.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::self_update {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempFolder;

TEST(Versions, OrderAndSyntax) {
    struct Case {
        const char* remote;
        int order;  // remote against 1.3.6: -1, 0, 1; 2 for a parse error
    };
    const Case cases[] = {
        {"1.3.6", 0},         {"1.3.7", 1},        {"1.3.7-beta.1", 1}, {"1.3.6-rc.1", -1}, {"1.3.6+2", 1},
        {"1.3.5", -1},        {"2.0.0", 1},        {"1.10.0", 1},       {"v1.3.7", 2},      {"1.3", 2},
        {"1.3.7 extra", 2},   {"01.3.7", 2},       {"1.3.7-01", 2},     {"1.3.7-", 2},      {"1.3.7+a..b", 2},
        {"18446744073709551616.0.0", 2},
    };
    auto current = parse_version("1.3.6");
    ASSERT_TRUE(current);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        auto v = parse_version(c.remote);
        if (c.order == 2) {
            EXPECT_FALSE(v.has_value());
            continue;
        }
        ASSERT_TRUE(v.has_value()) << v.error();
        auto o = compare_versions(*v, *current);
        EXPECT_EQ(o < 0 ? -1 : o > 0 ? 1 : 0, c.order);
    }
    // Pre-release and build order.
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                               "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+a"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(ascending[i]);
        EXPECT_TRUE(compare_versions(*parse_version(ascending[i]), *parse_version(ascending[i + 1])) < 0);
    }
}

TEST(Manifest, AddressAndReading) {
    EXPECT_EQ(manifest_url("https://u.example///", std::nullopt), "https://u.example/manifest-linux-x86_64.json");
    EXPECT_EQ(manifest_url("https://u.example", std::string("")), "https://u.example/manifest-linux-x86_64.json");
    EXPECT_EQ(manifest_url("https://u.example", std::string("stable")), "https://u.example/manifest-linux-x86_64.json");
    EXPECT_EQ(manifest_url("https://u.example/", std::string("beta")),
              "https://u.example/manifest-beta-linux-x86_64.json");

    auto m = parse_manifest(R"({"size": 5, "version": " 1.3.7 ", "url": "u", "sha256": "s", "signature": "g",
                                "channel": {"nested": [1, null, {"x": 2}]}, "platform": "p"})");
    ASSERT_TRUE(m) << m.error().detail;
    EXPECT_EQ(m->version, " 1.3.7 ");
    EXPECT_EQ(m->size, 5u);
    EXPECT_EQ(m->platform, "p");
    EXPECT_EQ(m->notes, "");
    const char* bad[] = {
        R"({"url": "u", "sha256": "s", "signature": "g"})",
        R"({"version": "1", "sha256": "s", "signature": "g"})",
        R"({"version": "1", "url": "u", "sha256": "s", "signature": "g", "size": null})",
        R"({"version": "1", "url": "u", "sha256": "s", "signature": "g", "size": -1})",
        R"({"version": "1", "url": "u", "sha256": "s", "signature": "g", "size": 1.5})",
        R"({"version": "1", "url": "u", "sha256": "s", "signature": "g", "notes": null})",
        R"({"version": "1", "version": "2", "url": "u", "sha256": "s", "signature": "g"})",
        R"({"version": 1, "url": "u", "sha256": "s", "signature": "g"})",
        R"({"version": "1", "url": "u", "sha256": "s", "signature": "g"} x)",
        R"(["version"])",
        "not json",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        auto r = parse_manifest(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, UpdateErrorKind::ManifestParse);
        EXPECT_TRUE(update_error_text(r.error()).starts_with("manifest parse error: "));
    }
    Manifest remote{.version = "v1.3.7"};
    auto wrong = decide_update(remote, "1.3.6");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(update_error_text(wrong.error()).starts_with("invalid version string: remote 'v1.3.7': "));
}

// A canned response per path; `drop_after` cuts the body short.
struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool length = true;
    std::optional<std::size_t> drop_after;
};

class HttpServer {
public:
    HttpServer() {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_.get(), 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        stop_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void set(const std::string& path, Response r) {
        std::lock_guard l(mu_);
        responses_[path] = std::move(r);
    }
    std::vector<std::string> requests() {
        std::lock_guard l(mu_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            base::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) return;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c.get(), buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            auto sp = req.find(' ');
            std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
            Response r;
            {
                std::lock_guard l(mu_);
                requests_.push_back(req);
                auto it = responses_.find(path);
                r = it == responses_.end() ? Response{404, "missing"} : it->second;
            }
            std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type +
                               "\r\nConnection: close\r\n";
            if (r.length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
            head += "\r\n";
            std::string body = r.drop_after ? r.body.substr(0, *r.drop_after) : r.body;
            std::string all = head + body;
            (void)!::write(c.get(), all.data(), all.size());
        }
    }
    base::UniqueFd fd_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, Response> responses_;
    std::vector<std::string> requests_;
};

UpdaterConfig config_for(const HttpServer& s) {
    UpdaterConfig c;
    c.base_url = s.url("/updates/");
    c.current_version = "1.3.6";
    c.user_agent = "zorvik/1.3.6";
    return c;
}

std::string manifest_json(const std::string& version) {
    return R"({"version": ")" + version + R"(", "notes": "fixes", "url": "u", "sha256": "ab", "signature": "cd"})";
}

TEST(UpdateCheck, AgainstAServer) {
    HttpServer s;
    auto c = config_for(s);
    const std::string path = "/updates/manifest-linux-x86_64.json";

    EXPECT_EQ(check_for_update(c), CheckResult(std::optional<Offer>()));  // 404: no update offered
    for (int status : {403, 500}) {
        s.set(path, {status, "no"});
        auto r = check_for_update(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, UpdateErrorKind::Network);
        EXPECT_NE(update_error_text(r.error()).find(std::to_string(status)), std::string::npos);
    }
    s.set(path, {200, manifest_json("1.3.7")});
    auto newer = check_for_update(c);
    ASSERT_TRUE(newer);
    ASSERT_TRUE(newer->has_value());
    EXPECT_EQ(**newer, (Offer{"1.3.7", "fixes", "u", "ab", "cd", 0}));
    auto req = s.requests().back();
    EXPECT_NE(req.find("User-Agent: zorvik/1.3.6\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("Accept: */*\r\n"), std::string::npos);

    s.set(path, {200, manifest_json("1.3.6")});
    EXPECT_EQ(check_for_update(c), CheckResult(std::optional<Offer>()));
    // Latin-1 notes are read as the response says.
    s.set(path, {200, "{\"version\": \"1.4.0\", \"notes\": \"caf\xe9\", \"url\": \"u\", \"sha256\": \"a\", \"signature\": \"b\"}",
                 "application/json; charset=ISO-8859-1"});
    auto latin = check_for_update(c);
    ASSERT_TRUE(latin && latin->has_value());
    EXPECT_EQ((*latin)->notes, "caf\xc3\xa9");

    c.base_url = "";
    auto empty = check_for_update(c);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, UpdateErrorKind::Network);
}

// An Ed25519 key made for the test, and signatures with it.
struct Signer {
    Signer() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        std::size_t len = 32;
        EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
    }
    ~Signer() { EVP_PKEY_free(key); }
    std::string sign(std::string_view message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        unsigned char sig[64];
        std::size_t len = sizeof sig;
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return base64(std::string(reinterpret_cast<char*>(sig), len));
    }
    static std::string base64(const std::string& raw) {
        std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    EVP_PKEY* key = nullptr;
    std::array<std::uint8_t, 32> pub{};
};

std::string sha256_raw(const std::string& data) {
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    return std::string(reinterpret_cast<char*>(d), 32);
}

std::string hex_of(const std::string& raw) {
    std::string out;
    for (unsigned char c : raw) out += fmt::format("{:02x}", c);
    return out;
}

TEST(UpdateDownload, VerifiesDigestAndSignature) {
    HttpServer s;
    Signer signer;
    TempFolder tmp;
    auto c = config_for(s);
    c.public_key = signer.pub;
    const std::string image(300000, 'N');
    s.set("/Tool.AppImage", {200, image, "application/octet-stream"});
    const std::string app = tmp.write("Tool.AppImage", "old build");
    const std::string file = tmp.sub(".Tool.AppImage.update");
    ASSERT_EQ(download_path_for(app), file);
    ScopedEnv appimage("APPIMAGE", app);

    const std::string digest = sha256_raw(image);
    Offer good{"1.3.7", "", s.url("/Tool.AppImage"), hex_of(digest), signer.sign(digest), 0};
    std::vector<DownloadProgress> reports;
    auto ok = apply_update(good, c, [&](const DownloadProgress& p) { reports.push_back(p); });
    ASSERT_TRUE(ok) << update_error_text(ok.error());
    EXPECT_EQ(ok->path, file);
    EXPECT_EQ(test_support::read_text(file), image);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports.back().size_known);
    EXPECT_EQ(reports.back().expected_size, image.size());
    EXPECT_EQ(reports.back().downloaded, image.size());

    struct Case {
        const char* name;
        Offer offer;
        UpdateErrorKind kind;
    };
    std::string upper = hex_of(digest);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    std::string unpadded = good.signature;
    while (unpadded.ends_with('=')) unpadded.pop_back();
    const Case cases[] = {
        {"digest one digit short", {"", "", good.url, hex_of(digest).substr(1), good.signature, 0},
         UpdateErrorKind::IntegrityMismatch},
        {"signature over the hex text", {"", "", good.url, hex_of(digest), signer.sign(hex_of(digest)), 0},
         UpdateErrorKind::SignatureInvalid},
        {"signature without padding", {"", "", good.url, hex_of(digest), unpadded, 0},
         UpdateErrorKind::MalformedSignature},
        {"63 bytes", {"", "", good.url, hex_of(digest), Signer::base64(std::string(63, 'x')), 0},
         UpdateErrorKind::MalformedSignature},
        {"digest bad and signature bad", {"", "", good.url, std::string(64, '0'), "!!", 0},
         UpdateErrorKind::IntegrityMismatch},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        auto r = apply_update(cs.offer, c, [](const DownloadProgress&) {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, cs.kind);
        EXPECT_FALSE(fs::exists(file));
    }
    // Capitals and blanks around the digest match.
    Offer spaced = good;
    spaced.sha256 = "  " + upper + " \n";
    EXPECT_TRUE(apply_update(spaced, c, [](const DownloadProgress&) {}));

    // No length in the response and no size in the offer: unknown size.
    s.set("/nolength", {200, image, "application/octet-stream", false});
    Offer nolength = good;
    nolength.url = s.url("/nolength");
    reports.clear();
    EXPECT_TRUE(apply_update(nolength, c, [&](const DownloadProgress& p) { reports.push_back(p); }));
    ASSERT_FALSE(reports.empty());
    EXPECT_FALSE(reports.back().size_known);
    // The offer's size stands in when the response has no length; a length wins.
    nolength.size = 77;
    reports.clear();
    EXPECT_TRUE(apply_update(nolength, c, [&](const DownloadProgress& p) { reports.push_back(p); }));
    EXPECT_EQ(reports.back().expected_size, 77u);
    Offer sized = good;
    sized.size = 77;
    reports.clear();
    EXPECT_TRUE(apply_update(sized, c, [&](const DownloadProgress& p) { reports.push_back(p); }));
    EXPECT_EQ(reports.back().expected_size, image.size());

    // A 404 is a failure here; a connection lost mid-body leaves the partial file.
    Offer missing = good;
    missing.url = s.url("/gone");
    auto gone = apply_update(missing, c, [](const DownloadProgress&) {});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, UpdateErrorKind::Network);
    s.set("/cut", {200, image, "application/octet-stream", true, 100000});
    Offer cut = good;
    cut.url = s.url("/cut");
    auto lost = apply_update(cut, c, [](const DownloadProgress&) {});
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, UpdateErrorKind::Network);
    EXPECT_TRUE(fs::exists(file));
    // Only HTTP and HTTPS are fetched.
    Offer local = good;
    local.url = "file://" + app;
    auto refused = apply_update(local, c, [](const DownloadProgress&) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, UpdateErrorKind::Network);
}

TEST(UpdateDownload, NotPackagedAndOddNames) {
    ScopedEnv unset("APPIMAGE", std::nullopt);
    auto r = apply_update(Offer{}, UpdaterConfig{}, [](const DownloadProgress&) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(update_error_text(r.error()),
              "app is not packaged for self-update: APPIMAGE is not set \xE2\x80\x94 not running as an AppImage");
    EXPECT_EQ(update_error_text(relaunch_blocking(DownloadedUpdate{})), update_error_text(r.error()));
    ScopedEnv empty("APPIMAGE", "");
    EXPECT_FALSE(appimage_path());
    EXPECT_EQ(download_path_for("/opt/x/bad\xff.AppImage"), "/opt/x/.app.update");
    EXPECT_EQ(download_path_for("Tool.AppImage"), "./.Tool.AppImage.update");
}

TEST(UpdateRelaunch, ReplacesTheAppImageAndStartsIt) {
    TempFolder tmp;
    const std::string app = tmp.write("Tool.AppImage", "old");
    const std::string marker = tmp.sub("started");
    const std::string update = tmp.write(".Tool.AppImage.update", "#!/bin/sh\necho new > '" + marker + "'\n");
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("APPIMAGE", app.c_str(), 1);
        relaunch_blocking(DownloadedUpdate{update, {}});
        ::_exit(3);  // only reached when the relaunch failed
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test_support::read_text(marker), "new\n");
    EXPECT_FALSE(fs::exists(update));
    EXPECT_EQ(fs::status(app).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    // A rename that cannot replace the AppImage (a folder stands there).
    tmp.mkdir("Dir.AppImage/inside");
    const std::string again = tmp.write(".Dir.AppImage.update", "x");
    ScopedEnv appimage("APPIMAGE", tmp.sub("Dir.AppImage"));
    auto err = relaunch_blocking(DownloadedUpdate{again, {}});
    EXPECT_EQ(err.kind, UpdateErrorKind::ApplyFailed);
    EXPECT_TRUE(update_error_text(err).starts_with("apply failed: could not replace " + tmp.sub("Dir.AppImage") + ": "));
}

TEST(UpdaterConfig, BuiltForThisProgram) {
    ScopedEnv url("ZORVIK_UPDATE_URL", std::nullopt);
    auto c = build_updater_config("1.3.6");
    EXPECT_EQ(c.base_url, "https://updates.zorvik.invalid");
    EXPECT_EQ(c.user_agent, "zorvik/1.3.6");
    EXPECT_FALSE(c.channel.has_value());
    // The key is a valid Ed25519 point.
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, c.public_key.data(), 32);
    EXPECT_NE(key, nullptr);
    EVP_PKEY_free(key);
    ScopedEnv set("ZORVIK_UPDATE_URL", "");
    EXPECT_EQ(build_updater_config("1.3.6").base_url, "");
}

}  // namespace
}  // namespace zorvik::self_update
