// The host-key check against a real sshd: an unknown host is recorded in a
// private file that OpenSSH itself accepts, a changed key or a key of
// another type is refused before any password is sent, an unreadable file
// stops the connection.
#include <sys/stat.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "host_keys.hpp"
#include "sftp_plugin.hpp"
#include "sshd_fixture.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::sftpvane {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;
using namespace sshtest;

std::unique_ptr<SftpPlugin> plugin_at(const Sshd& s, const std::string& known_hosts) {
    auto p = std::make_unique<SftpPlugin>(SftpConnectionArgs{"127.0.0.1", s.port(), kUser, ""}, known_hosts);
    EXPECT_TRUE(p->unlock(kPassword));
    return p;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(SftpText, FingerprintAndNames) {
    // RFC 4648 vectors without the padding.
    EXPECT_EQ(base64_unpadded(""), "");
    EXPECT_EQ(base64_unpadded("f"), "Zg");
    EXPECT_EQ(base64_unpadded("fo"), "Zm8");
    EXPECT_EQ(base64_unpadded("foo"), "Zm9v");
    EXPECT_EQ(base64_unpadded("foob"), "Zm9vYg");
    EXPECT_EQ(sha256_fingerprint(std::string(32, '\0')), "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(known_hosts_name("example.org", 22), "example.org");
    EXPECT_EQ(known_hosts_name("10.0.0.1", 2222), "[10.0.0.1]:2222");
    EXPECT_EQ(host_key_type_label(LIBSSH2_HOSTKEY_TYPE_ED25519), "ED25519");
    EXPECT_EQ(host_key_type_label(LIBSSH2_HOSTKEY_TYPE_ECDSA_384), "ECDSA");
}

TEST(SftpHostKeys, NewHostIsRecordedPrivatelyAndFoundByTheNextProcess) {
    NEED_SSHD();
    Sshd s;
    TempFolder home;
    const std::string file = home.sub(".ssh/known_hosts");
    ::testing::internal::CaptureStderr();
    auto first = plugin_at(s, file)->list("/");
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(mode_of(home.sub(".ssh")), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    const std::string entry = fmt::format("[127.0.0.1]:{} {}\n", s.port(), s.host_key());
    EXPECT_EQ(test_support::read_text(file), entry);
    EXPECT_NE(said.find(fmt::format("[127.0.0.1]:{}", s.port())), std::string::npos) << said;
    EXPECT_NE(said.find("ED25519 key " + s.fingerprint()), std::string::npos) << said;

    // A second process finds the entry and adds nothing; OpenSSH itself
    // accepts the file with strict checking.
    auto second = plugin_at(s, file)->stat("/");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(test_support::read_text(file), entry);
    bool ok = false;
    s.oracle("ls /\n", &ok, file);
    EXPECT_TRUE(ok);

    // An existing file keeps its lines; a last line without a line end
    // gets one before the new entry.
    TempFolder home2;
    const std::string other = home2.write(".ssh/known_hosts", "# mine\nexample.org " + other_public_key("ed25519"));
    ::chmod(other.c_str(), 0644);
    const std::string before = test_support::read_text(other);
    ASSERT_TRUE(plugin_at(s, other)->list("/"));
    EXPECT_EQ(test_support::read_text(other), before + "\n" + entry);
    EXPECT_EQ(mode_of(other), 0644u) << "an existing file keeps its mode";
}

TEST(SftpHostKeys, ConnectionsAtOnceRecordTheHostOnce) {
    NEED_SSHD();
    Sshd s;
    TempFolder home;
    const std::string file = home.sub(".ssh/known_hosts");
    std::vector<std::thread> threads;
    std::atomic<int> connected{0};
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            if (plugin_at(s, file)->stat("/")) ++connected;
        });
    for (auto& t : threads) t.join();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(connected.load(), 6);
    EXPECT_EQ(test_support::read_text(file), fmt::format("[127.0.0.1]:{} {}\n", s.port(), s.host_key()));
}

TEST(SftpHostKeys, ADifferentKeyIsRefusedBeforeThePassword) {
    NEED_SSHD();
    Sshd s;
    const std::string name = fmt::format("[127.0.0.1]:{}", s.port());
    struct Case {
        const char* what;
        std::string entries;
        bool other_type;
    };
    const Case cases[] = {
        {"changed key", name + " " + other_public_key("ed25519") + "\n", false},
        {"other key type only", name + " " + other_public_key("ecdsa") + "\n", true},
        {"hashed name, changed key", "", false},
        {"revoked key", "@revoked " + name + " " + s.host_key() + "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder home;
        std::string file = home.sub("known_hosts");
        std::string entries = c.entries;
        if (entries.empty()) {
            // ssh-keygen -H writes the name hashed, as hashing OpenSSH clients do.
            std::ofstream(file) << name << " " << other_public_key("ed25519") << "\n";
            shell("ssh-keygen -q -H -f " + file + " >/dev/null 2>&1");
            entries = test_support::read_text(file);
            ASSERT_EQ(entries.rfind("|1|", 0), 0u) << entries;
        }
        std::ofstream(file) << entries;
        const int attempts = s.password_attempts();
        auto r = plugin_at(s, file)->list("/");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, pp::PluginErrorKind::Other);
        const std::string& m = r.error().message;
        EXPECT_NE(m.find(name), std::string::npos) << m;
        EXPECT_NE(m.find("ED25519 key " + s.fingerprint()), std::string::npos) << m;
        EXPECT_NE(m.find(c.what == std::string("revoked key") ? "revoked" : "does not match"), std::string::npos) << m;
        EXPECT_EQ(m.find("another key type") != std::string::npos, c.other_type) << m;
        EXPECT_EQ(test_support::read_text(file), entries) << "nothing is written";
        EXPECT_EQ(s.password_attempts(), attempts) << "no password reached the server";
    }
    // A key of another type beside the right one is no obstacle: the known
    // type is asked for first.
    TempFolder home;
    const std::string both =
        home.write("known_hosts", fmt::format("{} {}\n{} {}\n", name, other_public_key("ecdsa"), name, s.host_key()));
    auto ok = plugin_at(s, both)->list("/");
    EXPECT_TRUE(ok) << ok.error().message;
}

TEST(SftpHostKeys, AnUnreadableFileStopsTheConnection) {
    NEED_SSHD();
    Sshd s;
    TempFolder home;
    const std::string dir = home.mkdir("known_hosts");  // a folder cannot be read as the file
    const int attempts = s.password_attempts();
    auto r = plugin_at(s, dir)->list("/");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("cannot be checked: cannot read " + dir + ": "), std::string::npos)
        << r.error().message;
    EXPECT_EQ(s.password_attempts(), attempts);
}

}  // namespace
}  // namespace zorvik::sftpvane
