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
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Checks parsing and order in two ways: a table of versions held against 1.3.6, then a strictly
// rising chain.
TEST(Versions, OrderAndSyntax) {
    struct Case {
        const char* remote;
        int order;  // remote against 1.3.6: -1, 0, 1; 2 for a parse error
    };
    // The patch number decides before the pre-release, so 1.3.7-beta.1 is still newer than 1.3.6,
    // while 1.3.6-rc.1 is older. 1.10.0 guards against comparing numbers as text. The last entry
    // is 2 to the power of 64, one more than a 64-bit number holds.
    const Case cases[] = {
        {"1.3.6", 0},    {"1.3.7", 1},  {"1.3.7-beta.1", 1}, {"1.3.6-rc.1", -1},
        {"1.3.6+2", 1},  {"1.3.5", -1}, {"2.0.0", 1},        {"1.10.0", 1},
        {"v1.3.7", 2},   {"1.3", 2},    {"1.3.7 extra", 2},  {"01.3.7", 2},
        {"1.3.7-01", 2}, {"1.3.7-", 2}, {"1.3.7+a..b", 2},   {"18446744073709551616.0.0", 2},
    };
    auto current = parse_version("1.3.6");
    ASSERT_TRUE(current);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        auto v = parse_version(c.remote);
        if (c.order == 2) {
            EXPECT_FALSE(v.has_value());
            // A version that failed to parse has no value to compare, so the loop must go on
            // before the dereference below.
            continue;
        }
        ASSERT_TRUE(v.has_value()) << v.error();
        auto o = compare_versions(*v, *current);
        EXPECT_EQ(o < 0 ? -1 : o > 0 ? 1 : 0, c.order);
    }
    // Pre-release and build order.
    const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                               "1.0.0+1",      "1.0.0+01",      "1.0.0+2",          "1.0.0+a"};
    // Comparing neighbours is enough for a transitive order. The entries must be valid versions,
    // because the results are dereferenced unchecked. Near the end, +01 follows +1 as the same
    // number with more zeros, and +a comes last because text sorts after digits.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(ascending[i]);
        EXPECT_TRUE(compare_versions(*parse_version(ascending[i]), *parse_version(ascending[i + 1])) < 0);
    }
}

// Covers the manifest's file name, a good manifest, malformed ones and the error for an unusable
// remote version.
TEST(Manifest, AddressAndReading) {
    EXPECT_EQ(manifest_url("https://u.example///", std::nullopt), "https://u.example/manifest-linux-x86_64.json");
    EXPECT_EQ(manifest_url("https://u.example", std::string("")), "https://u.example/manifest-linux-x86_64.json");
    EXPECT_EQ(manifest_url("https://u.example", std::string("stable")), "https://u.example/manifest-linux-x86_64.json");
    EXPECT_EQ(manifest_url("https://u.example/", std::string("beta")),
              "https://u.example/manifest-beta-linux-x86_64.json");

    // Mixes key order, puts blanks around the version, leaves out notes and adds an unknown key
    // whose nested value holds a null. The reader has to skip that value and still pick up
    // `platform` after it.
    auto m = parse_manifest(R"({"size": 5, "version": " 1.3.7 ", "url": "u", "sha256": "s", "signature": "g",
                                "channel": {"nested": [1, null, {"x": 2}]}, "platform": "p"})");
    ASSERT_TRUE(m) << m.error().detail;
    // The reader keeps the blanks; decide_update trims them when it compares.
    EXPECT_EQ(m->version, " 1.3.7 ");
    EXPECT_EQ(m->size, 5u);
    EXPECT_EQ(m->platform, "p");
    EXPECT_EQ(m->notes, "");
    // The entries cover missing fields, nulls and wrong types for known keys, a repeated key, text
    // after the object, a top-level array and plain text.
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
    // number() refuses the major part "v1", and decide_update quotes the text it was given, so the
    // message shows the manifest's own spelling.
    Manifest remote{.version = "v1.3.7"};
    auto wrong = decide_update(remote, "1.3.6");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(update_error_text(wrong.error()).starts_with("invalid version string: remote 'v1.3.7': "));
}

// A canned response per path; `drop_after` cuts the body short.
struct Response {
    // The tests fill this struct by position, as in {200, image, "text/plain", false}, so a new
    // field belongs at the end.
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // When false, no Content-Length is sent and the client can tell the end of the body just from
    // the connection closing.
    bool length = true;
    // Content-Length still gives the full body size, so the client can notice that bytes are
    // missing.
    std::optional<std::size_t> drop_after;
    std::string location;  // sent as Location (for redirects)
    bool stall = false;    // sends the head and then nothing until the server stops
};

// Serves canned responses from one background thread, one connection at a time. A test sets a
// response for a path, runs the client code and can then read the recorded requests. Responses may
// be replaced between requests; mu_ guards them and the request list, since the test and the
// server thread use both.
class HttpServer {
public:
    HttpServer() {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The zeroed address leaves the port at 0, so the system picks a free one and parallel
        // test runs don't collide.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Reads back the port the system chose, which url() needs.
        socklen_t len = sizeof a;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_.get(), 16);
        // Started last, when the socket is listening and the members that serve() uses have been
        // constructed.
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        // The order matters: the flag ends the loops in serve(), the shutdown wakes a blocked
        // accept4, and the join keeps the members alive until the thread has finished.
        stop_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void set(const std::string& path, Response r) {
        std::lock_guard l(mu_);
        responses_[path] = std::move(r);
    }
    // Returns a copy taken under the lock, so the caller can look through it while the server goes
    // on recording.
    std::vector<std::string> requests() {
        std::lock_guard l(mu_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            base::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // The shutdown in the destructor makes accept4 fail, which ends the thread here.
            if (!c) return;
            std::string req;
            char buf[4096];
            // Reads up to the blank line that ends the request head, which may arrive in several
            // pieces. A closed or failed connection ends the loop early.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c.get(), buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            // The path lies between the first two spaces: in "GET /real HTTP/1.1" sp is 3 and the
            // substring is "/real".
            auto sp = req.find(' ');
            std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
            Response r;
            {
                // The response is copied out under the lock, so set() isn't blocked while the
                // reply is being written or stalled.
                std::lock_guard l(mu_);
                requests_.push_back(req);
                auto it = responses_.find(path);
                // A path without a response answers 404, which the tests use as the "nothing
                // there" case.
                r = it == responses_.end() ? Response{404, "missing"} : it->second;
            }
            std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type +
                               "\r\nConnection: close\r\n";
            // Uses the size of the uncut body, even when drop_after shortens what is sent.
            if (r.length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
            if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
            head += "\r\n";
            // The head promises a body that never follows. This holds the one server thread until
            // the destructor runs, so a stalled request must be the last one a test makes.
            if (r.stall) {
                (void)!::write(c.get(), head.data(), head.size());
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return;
            }
            // substr accepts a drop_after larger than the body and then sends the whole body.
            std::string body = r.drop_after ? r.body.substr(0, *r.drop_after) : r.body;
            std::string all = head + body;
            (void)!::write(c.get(), all.data(), all.size());
        }
    }
    base::UniqueFd fd_;
    int port_ = 0;
    // Atomic because the destructor sets it while the server thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, Response> responses_;
    // Complete request heads in the order of arrival, so back() is the latest request.
    std::vector<std::string> requests_;
};

// Gives a config that points at the test server. The slash at the end of the base address also
// sends manifest_url's trimming through a real request.
UpdaterConfig config_for(const HttpServer& s) {
    UpdaterConfig c;
    c.base_url = s.url("/updates/");
    c.current_version = "1.3.6";
    c.user_agent = "zorvik/1.3.6";
    c.allow_loopback_http = true;  // the test server speaks plain HTTP on 127.0.0.1
    return c;
}

// The version is pasted in without escaping, so it must not contain quotes or backslashes. There
// is no size, which leaves it 0 in the offer, and "ab" and "cd" are placeholders that the check
// passes on without verifying.
std::string manifest_json(const std::string& version) {
    return R"({"version": ")" + version + R"(", "notes": "fixes", "url": "u", "sha256": "ab", "signature": "cd"})";
}

// Runs the check against changing responses on one path: no manifest, server errors, a newer
// version, the same version and a manifest in another character set.
TEST(UpdateCheck, AgainstAServer) {
    HttpServer s;
    auto c = config_for(s);
    const std::string path = "/updates/manifest-linux-x86_64.json";

    EXPECT_EQ(check_for_update(c), CheckResult(std::optional<Offer>()));  // 404: no update offered
    // Unlike 404, these statuses are errors, and the message has to contain the number.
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
    // Two layers are tested: the outer one says that the check worked, the inner one that there is
    // an offer.
    ASSERT_TRUE(newer->has_value());
    EXPECT_EQ(**newer, (Offer{"1.3.7", "fixes", "u", "ab", "cd", 0}));
    // The request just recorded shows the headers the client really sent.
    auto req = s.requests().back();
    EXPECT_NE(req.find("User-Agent: zorvik/1.3.6\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("Accept: */*\r\n"), std::string::npos);

    // The same version as the running one is a successful check without an offer.
    s.set(path, {200, manifest_json("1.3.6")});
    EXPECT_EQ(check_for_update(c), CheckResult(std::optional<Offer>()));
    // Latin-1 notes are read as the response says.
    s.set(path,
          {200,
           "{\"version\": \"1.4.0\", \"notes\": \"caf\xe9\", \"url\": \"u\", \"sha256\": \"a\", \"signature\": \"b\"}",
           "application/json; charset=ISO-8859-1"});
    auto latin = check_for_update(c);
    ASSERT_TRUE(latin && latin->has_value());
    // The single byte E9 is é in Latin-1 but not valid UTF-8 by itself; converted it becomes the
    // two bytes C3 A9.
    EXPECT_EQ((*latin)->notes, "caf\xc3\xa9");

    c.base_url = "";
    auto empty = check_for_update(c);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, UpdateErrorKind::Network);
}

// An Ed25519 key made for the test, and signatures with it.
struct Signer {
    // Makes a fresh key pair and keeps the raw public half, which is what UpdaterConfig takes.
    Signer() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        // Goes in as the room in pub and comes out as the bytes written; a raw Ed25519 public key
        // has 32.
        std::size_t len = 32;
        EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
    }
    // The key is owned here and freed once, so a Signer must not be copied.
    ~Signer() { EVP_PKEY_free(key); }
    // Returns the signature as base64. The digest argument is null because Ed25519 does its own
    // hashing and OpenSSL accepts no separate digest for it. The 64 signature bytes become 88
    // characters, the last two of them padding.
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
        // Base64 turns each started group of 3 bytes into 4 characters. The extra byte is for the
        // terminating zero that EVP_EncodeBlock writes but leaves out of its result, so the resize
        // below drops it.
        std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    EVP_PKEY* key = nullptr;
    std::array<std::uint8_t, 32> pub{};
};

// Returns the 32 raw bytes, not text. Signatures are made over these, while the offer carries them
// as hex from hex_of().
std::string sha256_raw(const std::string& data) {
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    return std::string(reinterpret_cast<char*>(d), 32);
}

std::string hex_of(const std::string& raw) {
    std::string out;
    // The loop variable is unsigned so that bytes from 80 up aren't negative, and the width of 2
    // keeps the zero in "0a".
    for (unsigned char c : raw) out += fmt::format("{:02x}", c);
    return out;
}

// Shows that a library that can't be loaded is reported as an error naming it and doesn't spoil
// later checks in the process.
TEST(UpdateCheck, AMissingHttpClientIsANetworkError) {
    HttpServer s;
    auto c = config_for(s);
    c.http_library = "libzorvik-no-such-curl.so.4";
    auto r = check_for_update(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::Network);
    EXPECT_NE(update_error_text(r.error()).find("the HTTP client could not be loaded: cannot load "
                                                "libzorvik-no-such-curl.so.4"),
              std::string::npos)
        << update_error_text(r.error());
    // The failure comes before any request reaches the server.
    EXPECT_TRUE(s.requests().empty());
    EXPECT_FALSE(check_update_url("https://example.invalid/", c));
    // The library that is there still serves the same process.
    EXPECT_EQ(check_for_update(config_for(s)), CheckResult(std::optional<Offer>()));
}

// Takes one good offer through download and verification, then changes one thing at a time:
// digest, signature, declared size, what lies at the download path, and the address. The steps
// share that path, so their order matters.
TEST(UpdateDownload, VerifiesDigestAndSignature) {
    HttpServer s;
    Signer signer;
    TempFolder tmp;
    auto c = config_for(s);
    c.public_key = signer.pub;
    const std::string image(300000, 'N');
    // Sent with a Content-Length, which is where the expected size comes from while the offer's
    // size is 0.
    s.set("/Tool.AppImage", {200, image, "application/octet-stream"});
    const std::string app = tmp.write("Tool.AppImage", "old build");
    const std::string file = tmp.sub(".Tool.AppImage.update");
    // The download goes to a hidden file in the folder of the program it will replace.
    ASSERT_EQ(download_path_for(app), file);
    // apply_update finds the program to update through this variable.
    ScopedEnv appimage("APPIMAGE", app);

    const std::string digest = sha256_raw(image);
    // The signature covers the 32 raw digest bytes, not the hex text; a case below signs the hex
    // text and is refused.
    Offer good{"1.3.7", "", s.url("/Tool.AppImage"), hex_of(digest), signer.sign(digest), 0};
    std::vector<DownloadProgress> reports;
    auto ok = apply_update(good, c, [&](const DownloadProgress& p) { reports.push_back(p); });
    ASSERT_TRUE(ok) << update_error_text(ok.error());
    EXPECT_EQ(ok->path, file);
    EXPECT_EQ(test_support::read_text(file), image);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports.back().size_known);
    EXPECT_EQ(reports.back().expected_size, image.size());
    // The last report must cover the complete file.
    EXPECT_EQ(reports.back().downloaded, image.size());

    struct Case {
        const char* name;
        Offer offer;
        UpdateErrorKind kind;
    };
    std::string upper = hex_of(digest);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    // Taking the padding off leaves 86 characters, used below to show that unpadded base64 is
    // refused.
    std::string unpadded = good.signature;
    while (unpadded.ends_with('=')) unpadded.pop_back();
    // MalformedSignature stands for text that doesn't decode to a 64-byte signature,
    // SignatureInvalid for one that decodes but doesn't match. In the last case both checks would
    // fail, and the expected kind shows that the digest is judged first.
    const Case cases[] = {
        {"digest one digit short",
         {"", "", good.url, hex_of(digest).substr(1), good.signature, 0},
         UpdateErrorKind::IntegrityMismatch},
        {"signature over the hex text",
         {"", "", good.url, hex_of(digest), signer.sign(hex_of(digest)), 0},
         UpdateErrorKind::SignatureInvalid},
        {"signature without padding",
         {"", "", good.url, hex_of(digest), unpadded, 0},
         UpdateErrorKind::MalformedSignature},
        {"63 bytes",
         {"", "", good.url, hex_of(digest), Signer::base64(std::string(63, 'x')), 0},
         UpdateErrorKind::MalformedSignature},
        {"digest bad and signature bad",
         {"", "", good.url, std::string(64, '0'), "!!", 0},
         UpdateErrorKind::IntegrityMismatch},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        auto r = apply_update(cs.offer, c, [](const DownloadProgress&) {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, cs.kind);
        // The successful download above left a file here, so its absence shows that a refused
        // update leaves neither the old nor the new one behind.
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
    // The download succeeds; just the total for the progress display is missing.
    EXPECT_FALSE(reports.back().size_known);
    // The offer's size stands in when the response has no length, and it caps
    // the download: more bytes than declared, or fewer, fail.
    nolength.size = image.size();
    reports.clear();
    EXPECT_TRUE(apply_update(nolength, c, [&](const DownloadProgress& p) { reports.push_back(p); }));
    // Now the total comes from the offer, as the response still has no length.
    EXPECT_EQ(reports.back().expected_size, image.size());
    // The image has 300000 bytes, so 77 is too few and 300001 one too many. Both are tried with
    // and without a Content-Length, because the mismatch has to be found either way.
    for (std::uint64_t declared : {std::uint64_t{77}, std::uint64_t{image.size() + 1}}) {
        for (const char* where : {"/nolength", "/Tool.AppImage"}) {
            SCOPED_TRACE(fmt::format("{} declared {}", where, declared));
            Offer wrong = good;
            wrong.url = s.url(where);
            wrong.size = declared;
            auto r = apply_update(wrong, c, [](const DownloadProgress&) {});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, UpdateErrorKind::Network);
            EXPECT_NE(update_error_text(r.error()).find("bytes the update declares"), std::string::npos)
                << update_error_text(r.error());
        }
    }

    // A file or a link left at the download path is replaced, never written
    // through; the new file is the user's alone.
    const std::string victim = tmp.write("victim", "keep me");
    // create_symlink throws if the path is taken, so the failed downloads above must have left
    // nothing there.
    fs::create_symlink(victim, file);
    ASSERT_TRUE(apply_update(good, c, [](const DownloadProgress&) {}));
    // The link's target keeps its text, so the download replaced the link and did not follow it.
    EXPECT_EQ(test_support::read_text(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(file));
    // Compares the full permission set, so access for the group or others would fail the test.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A 404 is a failure here; a connection lost mid-body leaves the partial file.
    Offer missing = good;
    // The server has no response for this path and answers 404, which in a check would mean "no
    // update".
    missing.url = s.url("/gone");
    auto gone = apply_update(missing, c, [](const DownloadProgress&) {});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, UpdateErrorKind::Network);
    // The head promises 300000 bytes, but the connection ends after 100000.
    s.set("/cut", {200, image, "application/octet-stream", true, 100000});
    Offer cut = good;
    cut.url = s.url("/cut");
    auto lost = apply_update(cut, c, [](const DownloadProgress&) {});
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, UpdateErrorKind::Network);
    EXPECT_TRUE(fs::exists(file));
    // Only HTTPS is fetched (and plain HTTP to loopback under the test option).
    Offer local = good;
    // The file exists and is readable, so the refusal is due to the scheme.
    local.url = "file://" + app;
    auto refused = apply_update(local, c, [](const DownloadProgress&) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, UpdateErrorKind::Network);
    auto strict = c;
    // The very offer that was accepted above is now refused, because its address is plain HTTP.
    strict.allow_loopback_http = false;
    auto plain = apply_update(good, strict, [](const DownloadProgress&) {});
    ASSERT_FALSE(plain);
    EXPECT_TRUE(update_error_text(plain.error()).find("must use https") != std::string::npos)
        << update_error_text(plain.error());
}

// Redirects are followed only to addresses the rules allow, each one checked
// before it is fetched; a server that stops sending is given up on.
TEST(UpdateDownload, RedirectsAndStalls) {
    HttpServer s;
    Signer signer;
    TempFolder tmp;
    auto c = config_for(s);
    c.public_key = signer.pub;
    const std::string image(1000, 'R');
    const std::string digest = sha256_raw(image);
    // The paths stand for the real file, a redirect to it, one to another host over plain HTTP,
    // one to a local file, and a server that goes silent.
    s.set("/real", {200, image, "application/octet-stream"});
    s.set("/moved", {302, "see elsewhere", "text/plain", true, std::nullopt, s.url("/real")});
    // Names under .invalid don't resolve, so the "must use https" text expected below shows that
    // the address was refused before a lookup could fail.
    s.set("/away", {302, "see elsewhere", "text/plain", true, std::nullopt, "http://updates.example.invalid/x"});
    s.set("/file", {302, "", "text/plain", true, std::nullopt, "file:///etc/passwd"});
    s.set("/stall", {200, image, "application/octet-stream", true, std::nullopt, "", true});
    ScopedEnv appimage("APPIMAGE", tmp.write("Tool.AppImage", "old"));
    // The declared size is 1000, so the 13 bytes of the redirect's own body would break the size
    // check if they were counted.
    Offer offer{"1.3.7", "", s.url("/moved"), hex_of(digest), signer.sign(digest), image.size()};
    auto moved = apply_update(offer, c, [](const DownloadProgress&) {});
    ASSERT_TRUE(moved) << update_error_text(moved.error());
    EXPECT_EQ(test_support::read_text(moved->path), image);  // the redirect's own body is not in it
    // The starting address is allowed in both cases; the error has to come from the redirect's
    // target.
    for (const char* path : {"/away", "/file"}) {
        SCOPED_TRACE(path);
        offer.url = s.url(path);
        auto r = apply_update(offer, c, [](const DownloadProgress&) {});
        ASSERT_FALSE(r);
        EXPECT_NE(update_error_text(r.error()).find("must use https"), std::string::npos)
            << update_error_text(r.error());
    }
    // Shortened so that the test needn't wait out the normal limit.
    c.stall_timeout = std::chrono::milliseconds(1000);
    // Comes last because the server thread answers nothing more once it stalls.
    offer.url = s.url("/stall");
    const auto start = std::chrono::steady_clock::now();
    auto stalled = apply_update(offer, c, [](const DownloadProgress&) {});
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, UpdateErrorKind::Network);
    // Leaves a wide margin over the one-second limit, so a slow machine passes but a client that
    // waits forever does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Covers running outside an AppImage and program paths that need special care when the download
// name is formed.
TEST(UpdateDownload, NotPackagedAndOddNames) {
    ScopedEnv unset("APPIMAGE", std::nullopt);
    // Offer and config are left at their defaults, so the expected message shows that the missing
    // variable is reported ahead of anything wrong with them.
    auto r = apply_update(Offer{}, UpdaterConfig{}, [](const DownloadProgress&) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(update_error_text(r.error()),
              "app is not packaged for self-update: APPIMAGE is not set \xE2\x80\x94 not running as an AppImage");
    // Downloading and relaunching have to give the same text for this state.
    EXPECT_EQ(update_error_text(relaunch_blocking(DownloadedUpdate{})), update_error_text(r.error()));
    ScopedEnv empty("APPIMAGE", "");
    EXPECT_FALSE(appimage_path());
    // The byte FF can't occur in UTF-8. For such a name the download falls back to a fixed one in
    // the same folder.
    EXPECT_EQ(download_path_for("/opt/x/bad\xff.AppImage"), "/opt/x/.app.update");
    // A bare file name has no folder part, so the result is placed in the current folder
    // explicitly.
    EXPECT_EQ(download_path_for("Tool.AppImage"), "./.Tool.AppImage.update");
}

// Lets a real relaunch happen in a child process, then provokes two failures in the test process,
// where relaunch_blocking returns its error.
TEST(UpdateRelaunch, ReplacesTheAppImageAndStartsIt) {
    TempFolder tmp;
    const std::string app = tmp.write("Tool.AppImage", "old");
    const std::string marker = tmp.sub("started");
    // The "new build" is a shell script that writes to the marker file, which proves that it was
    // really started.
    const std::string update = tmp.write(".Tool.AppImage.update", "#!/bin/sh\necho new > '" + marker + "'\n");
    // A successful relaunch doesn't come back to its caller, so it has to run in a child or the
    // test would end with it.
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("APPIMAGE", app.c_str(), 1);
        Offer verified;
        // relaunch_blocking checks the file against this digest again before it replaces the
        // program, so the offer needs it; the other fields can stay empty.
        verified.sha256 = hex_of(sha256_raw(test_support::read_text(update)));
        relaunch_blocking(DownloadedUpdate{update, verified});
        ::_exit(3);  // only reached when the relaunch failed
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Status 3 would mean that relaunch_blocking returned in the child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The started program writes the marker after creating it: wait for its text.
    for (int i = 0; i < 500 && test_support::read_text(marker) != "new\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test_support::read_text(marker), "new\n");
    // The update was moved over the program, so nothing is left at its old path.
    EXPECT_FALSE(fs::exists(update));
    // Without the execute bit the new program couldn't be started.
    EXPECT_EQ(fs::status(app).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    // A rename that cannot replace the AppImage (a folder stands there).
    tmp.mkdir("Dir.AppImage/inside");
    // A file can't be renamed onto a folder, so the replacement must fail.
    const std::string again = tmp.write(".Dir.AppImage.update", "x");
    ScopedEnv appimage("APPIMAGE", tmp.sub("Dir.AppImage"));
    Offer of_again;
    // The digest matches the file's content "x", so the integrity check passes and the error comes
    // from the rename.
    of_again.sha256 = hex_of(sha256_raw("x"));
    auto err = relaunch_blocking(DownloadedUpdate{again, of_again});
    EXPECT_EQ(err.kind, UpdateErrorKind::ApplyFailed);
    EXPECT_TRUE(
        update_error_text(err).starts_with("apply failed: could not replace " + tmp.sub("Dir.AppImage") + ": "));

    // A file changed after it was verified never replaces the program.
    const std::string app2 = tmp.write("Other.AppImage", "old");
    const std::string changed = tmp.write(".Other.AppImage.update", "tampered");
    ScopedEnv other("APPIMAGE", app2);
    // of_again still carries the digest of "x", which the text "tampered" doesn't match.
    auto tampered = relaunch_blocking(DownloadedUpdate{changed, of_again});
    EXPECT_EQ(tampered.kind, UpdateErrorKind::IntegrityMismatch);
    // The installed program stays as it was, and the changed file is removed so that it can't be
    // picked up later.
    EXPECT_EQ(test_support::read_text(app2), "old");
    EXPECT_FALSE(fs::exists(changed));
}

// Over real HTTPS: a loopback server with a certificate of a CA made for the
// test. The check trusts that CA only when told to, and a redirect from HTTPS
// to plain HTTP is refused even on loopback once the test option is off.
TEST(UpdateCheck, OverHttpsWithATestCa) {
    if (!test_support::have_tool("openssl") || !test_support::have_tool("python3"))
        GTEST_FAIL() << "needs openssl and python3";
    TempFolder tmp;
    const std::string d = tmp.path();
    // Runs a shell command inside the temporary folder with its output dropped and returns 0 on
    // success. The folder's path goes between single quotes, so it must not contain one.
    auto run = [&](const std::string& cmd) {
        return std::system(("cd '" + d + "' && " + cmd + " >/dev/null 2>&1").c_str());
    };
    // Makes the self-signed test CA, valid for two days, with an unencrypted key so that openssl
    // doesn't ask for a password.
    ASSERT_EQ(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=TestCA "
                  "-keyout ca.key -out ca.pem"),
              0);
    // Makes the server's own key and a signing request, which the CA turns into a certificate
    // below.
    ASSERT_EQ(run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
                  "-keyout srv.key -out srv.csr"),
              0);
    // Clients match an IP address against this extension, so the certificate needs it to be
    // accepted for 127.0.0.1.
    tmp.write("ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    ASSERT_EQ(run("openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
                  "-out srv.pem"),
              0);
    tmp.mkdir("www/updates");
    // The Python server hands out files below www, so this file answers the check's request under
    // /updates.
    tmp.write("www/updates/manifest-linux-x86_64.json", manifest_json("2.0.0"));
    // The script binds to port 0 and prints the port it got, flushed at once because output to a
    // pipe is buffered. Requests under /plain are redirected to plain HTTP on port 9; nothing has
    // to listen there, since the redirect should be refused unfetched.
    tmp.write("serve.py", R"(import http.server, ssl, sys, os
os.chdir(sys.argv[1] + "/www")
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path == "/plain/manifest-linux-x86_64.json":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:9/updates/manifest-linux-x86_64.json")
            self.end_headers()
            return
        super().do_GET()
s = http.server.HTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1] + "/srv.pem", sys.argv[1] + "/srv.key")
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)");
    // exec replaces the shell with Python, so no shell is left in between, and the pipe delivers
    // the port.
    FILE* server = ::popen(("exec python3 '" + d + "/serve.py' '" + d + "'").c_str(), "r");
    ASSERT_NE(server, nullptr);
    char line[32] = {};
    // Blocks until the script has printed its port. By then the socket is listening, so no waiting
    // loop is needed.
    ASSERT_NE(std::fgets(line, sizeof line, server), nullptr);
    // strcspn finds the newline that fgets keeps, so the port goes into the address without it.
    const std::string base = "https://127.0.0.1:" + std::string(line, std::strcspn(line, "\n"));

    UpdaterConfig c;
    c.current_version = "1.3.6";
    c.user_agent = "zorvik/1.3.6";
    c.base_url = base + "/updates";
    // The test CA is unknown at this point, so the certificate must be refused even though a newer
    // version is there.
    auto untrusted = check_for_update(c);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, UpdateErrorKind::Network);
    // Naming the CA is the one change from the failed check, so the success below is due to it.
    c.ca_file = d + "/ca.pem";
    auto found = check_for_update(c);
    ASSERT_TRUE(found) << update_error_text(found.error());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "2.0.0");
    // The first request goes over trusted HTTPS; what must be refused is the redirect to plain
    // HTTP.
    c.base_url = base + "/plain";
    auto downgraded = check_for_update(c);
    ASSERT_FALSE(downgraded);
    EXPECT_NE(update_error_text(downgraded.error()).find("must use https"), std::string::npos);
    ::system(("pkill -f '" + d + "/serve.py'").c_str());
    ::pclose(server);
}

// Checks the configuration the program builds for itself when the environment gives no address.
TEST(UpdaterConfig, BuiltForThisProgram) {
    // Removes the override first, so a variable set on the developer's machine can't change the
    // result.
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
