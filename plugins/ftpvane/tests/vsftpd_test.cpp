// The main paths of the FTP handler against vsftpd on 127.0.0.1: a server of
// the test's own (its own configuration, a free high port, anonymous users
// with a writable folder), started as a child process of the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "ftp_plugin.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::ftpvane {
namespace {

namespace fs = std::filesystem;
using pp::PluginErrorKind;
using test_support::TempFolder;

constexpr const char* kVsftpd = "/usr/sbin/vsftpd";

std::uint16_t free_port() {
    base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) return 0;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool answers(std::uint16_t port) {
    base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// vsftpd refuses a chroot root that its user can write to and needs an
// empty folder of its own for its unprivileged part: the anonymous root
// belongs to root, its "pub" folder to the ftp user.
class Vsftpd {
public:
    Vsftpd() {
        const std::string root = tmp_.mkdir("root");
        pub_ = tmp_.mkdir("root/pub");
        const std::string empty = tmp_.mkdir("empty");
        ::chmod(root.c_str(), 0755);
        ::chmod(empty.c_str(), 0755);
        const passwd* ftp = ::getpwnam("ftp");
        if (!ftp) {
            ADD_FAILURE() << "no ftp user: vsftpd's package makes it";
            return;
        }
        if (::chown(pub_.c_str(), ftp->pw_uid, ftp->pw_gid) != 0) ADD_FAILURE() << "chown pub";
        log_ = tmp_.sub("vsftpd.log");
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            const std::uint16_t port = free_port();
            const std::string conf = tmp_.write(
                "vsftpd.conf",
                fmt::format("listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port={}\nbackground=NO\n"
                            "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\nanon_root={}\n"
                            "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                            "anon_other_write_enable=YES\nanon_umask=022\nsecure_chroot_dir={}\n"
                            "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\npasv_enable=YES\n"
                            "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
                            "vsftpd_log_file={}\nsyslog_enable=NO\n",
                            port, root, empty, log_));
            ::chmod(conf.c_str(), 0600);
            pid_ = ::fork();
            if (pid_ == 0) {
                ::execl(kVsftpd, "vsftpd", conf.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            for (int i = 0; i < 2000; ++i) {
                if (answers(port)) {
                    port_ = port;
                    break;
                }
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (port_ == 0) stop();
        }
        if (port_ == 0) ADD_FAILURE() << "vsftpd did not start (is it installed at " << kVsftpd << "?)";
    }
    ~Vsftpd() { stop(); }
    std::uint16_t port() const { return port_; }
    const std::string& pub() const { return pub_; }
    // The commands vsftpd logged, in order.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            // ... FTP command: Client "127.0.0.1", "LIST /pub"
            auto at = line.find("FTP command: Client ");
            if (at == std::string::npos) continue;
            auto q = line.find("\", \"", at);
            if (q == std::string::npos) continue;
            std::string cmd = line.substr(q + 4);
            if (cmd.ends_with('"')) cmd.pop_back();
            out.push_back(cmd);
        }
        return out;
    }

private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    TempFolder tmp_;
    std::string pub_, log_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

TEST(FtpVsftpd, MainPaths) {
    Vsftpd server;
    ASSERT_NE(server.port(), 0);
    TempFolder local;
    std::string big(2'000'000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 253);
    const std::string src = local.write("big.bin", big);
    FtpPlugin ftp(FtpConnectionArgs{"127.0.0.1", server.port(), "anonymous", ""});

    // Upload, mkdir, list, download, rename.
    ASSERT_TRUE(ftp.mkdir("/pub/tree"));
    ASSERT_TRUE(ftp.upload_local(src, "/pub/tree/big.bin", 0, big.size()));
    ASSERT_TRUE(ftp.mkdir("/pub/tree/sub"));
    ASSERT_TRUE(ftp.write("/pub/tree/sub/small.txt", "small"));
    auto entries = ftp.list("/pub/tree");
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries->size(), 2u);
    std::map<std::string, pp::WireEntry> by_name;
    for (const auto& e : *entries) by_name[e.name] = e;
    EXPECT_EQ(by_name["big.bin"].size, big.size());
    EXPECT_TRUE(by_name["sub"].is_dir);
    auto st = ftp.stat("/pub/tree/big.bin");
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->size, big.size());
    const std::string back = local.sub("back.bin");
    ASSERT_TRUE(ftp.download_local("/pub/tree/big.bin", back, 0, big.size()));
    EXPECT_EQ(test_support::read_text(back), big);
    ASSERT_TRUE(ftp.rename("/pub/tree/sub/small.txt", "/pub/tree/sub/renamed.txt"));
    EXPECT_EQ(test_support::read_text(server.pub() + "/tree/sub/renamed.txt"), "small");
    EXPECT_FALSE(ftp.stat("/pub/tree/sub/small.txt"));

    // A folder that is not empty goes with the recursive flag only.
    auto refused = ftp.remove("/pub/tree", false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().kind, PluginErrorKind::NotFound) << refused.error().message;
    EXPECT_EQ(refused.error().message.find_first_of("\r\n"), std::string::npos);
    ASSERT_TRUE(ftp.remove("/pub/tree", true));
    EXPECT_FALSE(fs::exists(server.pub() + "/tree"));
}

TEST(FtpVsftpd, ManySmallFilesWithoutMlst) {
    Vsftpd server;
    ASSERT_NE(server.port(), 0);
    TempFolder local;
    const std::string one = local.write("one", "12345");
    FtpPlugin ftp(FtpConnectionArgs{"127.0.0.1", server.port(), "anonymous", ""});
    ASSERT_TRUE(ftp.mkdir("/pub/many"));
    for (int i = 0; i < 30; ++i) {
        const std::string target = fmt::format("/pub/many/f{:02}", i);
        auto none = ftp.stat(target);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind, PluginErrorKind::NotFound) << none.error().message;
        (void)ftp.mkdir("/pub/many");
        ASSERT_TRUE(ftp.upload_local(one, target, 0, 5));
        auto st = ftp.stat(target);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->size, 5u);
    }
    auto cmds = server.commands();
    auto count = [&](std::string_view prefix) {
        return std::count_if(cmds.begin(), cmds.end(), [&](const std::string& c) { return c.starts_with(prefix); });
    };
    EXPECT_EQ(count("MKD"), 1);
    EXPECT_EQ(count("LIST"), 0);
    EXPECT_EQ(count("SIZE"), 30);
    EXPECT_EQ(count("STOR"), 30);

    // A copy out answers its stats from one listing.
    ASSERT_TRUE(ftp.list("/pub/many"));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(ftp.stat(fmt::format("/pub/many/f{:02}", i)));
    cmds = server.commands();
    EXPECT_EQ(count("LIST"), 1);
}

}  // namespace
}  // namespace zorvik::ftpvane
