/*
 * Runs a private sshd on a loopback port for the life of one object, so tests can drive a real
 * server and compare with OpenSSH's own client. The availability check comes first, because it
 * also prepares the account. The constructor then writes keys, known_hosts and configuration into
 * a temporary folder, forks sshd and waits until the port answers. The destructor stops the daemon
 * before deleting the folder.
 */
#include "sshd_fixture.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "zorvik/base/unique_fd.hpp"
#include "zorvik/test_support/test_support.hpp"
#include "zorvik/base/text.hpp"

namespace zorvik::sftpvane::sshtest {

namespace fs = std::filesystem;

// Captures standard output; a command that wants its errors in the result redirects them itself.
// Output is returned even when the command fails, and death by a signal counts as not ok.
std::string shell(const std::string& command, bool* ok) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        if (ok) *ok = false;
        return out;
    }
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int status = ::pclose(p);
    if (ok) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

namespace {

std::uint16_t free_port() {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port left at zero makes bind pick an unused one, which getsockname reads back. The
    // socket closes on return, leaving the port for sshd.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool can_connect(std::uint16_t port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return ok;
}

// The test account: made once when missing (useradd, no home, no login
// shell), its password set with chpasswd. Only root can do this.
bool ensure_test_user() {
    // Evaluated once per process, so a failure is remembered too. chpasswd runs even for an
    // existing account, which brings its password in line with kPassword.
    static const bool ready = [] {
        bool ok = false;
        shell(
            fmt::format("id -u {} >/dev/null 2>&1 || useradd -M -d /nonexistent -s /usr/sbin/nologin {}", kUser, kUser),
            &ok);
        if (!ok) return false;
        shell(fmt::format("echo '{}:{}' | chpasswd", kUser, kPassword), &ok);
        return ok;
    }();
    return ready;
}

}  // namespace

// The account check comes last because it may create a user, which must not happen on a host
// without root or sshd.
std::string sshd_unavailable() {
    if (::geteuid() != 0) return "the test server needs root (it logs a test account in with a password)";
    if (::access("/usr/sbin/sshd", X_OK) != 0) return "/usr/sbin/sshd is not installed";
    if (!ensure_test_user()) return "the test account could not be made";
    return {};
}

std::string other_public_key(const std::string& type) {
    char tmpl[] = "/tmp/zv-sftp-key-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    shell(fmt::format("ssh-keygen -q -t {} -N '' -f {}/k", type, dir));
    std::string key(base::trim_ascii_space(test_support::read_text(dir + "/k.pub")));
    fs::remove_all(dir);
    // Cuts at the second space to drop the comment: "ssh-ed25519 AAAA me@host" becomes
    // "ssh-ed25519 AAAA", the form host_key() has.
    auto sp = key.find(' ', key.find(' ') + 1);
    return key.substr(0, sp);
}

Sshd::Sshd(const std::string& sftp_preload) {
    char tmpl[] = "/tmp/zv-sshd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // sshd reads the authorized keys as the account: the folder is open to
    // it, the keys and configuration stay root's.
    ::chmod(dir_.c_str(), 0755);
    ::mkdir("/run/sshd", 0755);
    root_ = dir_ + "/root";
    ::mkdir(root_.c_str(), 0755);
    give(root_);
    log_ = dir_ + "/sshd.log";
    client_key_ = dir_ + "/client";
    shell(fmt::format("ssh-keygen -q -t ed25519 -N '' -C '' -f {}/host_ed25519", dir_));
    shell(fmt::format("ssh-keygen -q -t ed25519 -N '' -C '' -f {}", client_key_));
    fs::copy_file(client_key_ + ".pub", dir_ + "/authorized_keys");
    ::chmod((dir_ + "/authorized_keys").c_str(), 0644);
    std::string pub(base::trim_ascii_space(test_support::read_text(dir_ + "/host_ed25519.pub")));
    host_key_ = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
    std::string fp = shell(fmt::format("ssh-keygen -l -E sha256 -f {}/host_ed25519.pub", dir_));
    auto s = fp.find("SHA256:");
    // For "256 SHA256:abc name (ED25519)", s is 4 and the next space is at 14, so the 10
    // characters "SHA256:abc" are kept.
    fingerprint_ = fp.substr(s, fp.find(' ', s) - s);

    // Chosen before known_hosts and the configuration are written, since both contain it.
    port_ = free_port();
    known_hosts_ = dir_ + "/known_hosts";
    std::ofstream(known_hosts_) << fmt::format("[127.0.0.1]:{} {}\n", port_, host_key_);
    std::string preload;
    if (!sftp_preload.empty()) {
        // Copied beside the configuration, where the account can read it.
        preload = dir_ + "/preload.so";
        fs::copy_file(sftp_preload, preload);
        ::chmod(preload.c_str(), 0755);
    }
    const std::string config = dir_ + "/sshd_config";
    // The temporary stream closes at the end of the statement, so the file is complete before sshd
    // reads it. internal-sftp needs no login shell, which the test account lacks.
    std::ofstream(config) << fmt::format(
        "Port {}\nListenAddress 127.0.0.1\nHostKey {}/host_ed25519\nPidFile {}/sshd.pid\nUsePAM no\n"
        "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
        "AuthorizedKeysFile {}/authorized_keys\nStrictModes no\nPermitRootLogin no\nAllowUsers {}\n"
        "Subsystem sftp internal-sftp\nLogLevel VERBOSE\nUseDNS no\nMaxStartups 100\n",
        port_, dir_, dir_, dir_, kUser);
    // With -D sshd stays in the foreground, so pid_ is the daemon itself, which the destructor can
    // signal and reap. If exec fails, _exit ends the child without running the test program's exit
    // handlers.
    pid_ = ::fork();
    if (pid_ == 0) {
        // The SFTP server runs inside sshd's session processes, which are
        // started from this program as it stands.
        if (!preload.empty()) ::setenv("LD_PRELOAD", preload.c_str(), 1);
        ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", config.c_str(), "-E", log_.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Polls for up to 500 times 10 ms, about 5 seconds, and stops at the first accepted
    // connection.
    for (int i = 0; i < 500 && !can_connect(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(can_connect(port_)) << "sshd did not start: " << log();
}

Sshd::~Sshd() {
    // A failed fork leaves -1 here, and kill(-1) would signal every process root can reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // Sessions of the server end on their own a moment after it.
    std::error_code ec;
    // A session still writing can make removal fail, so it is retried for up to about a second;
    // the error_code overload keeps a destructor from throwing.
    for (int i = 0; i < 50; ++i) {
        fs::remove_all(dir_, ec);
        if (!ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string Sshd::log() const { return test_support::read_text(log_); }

// Counts accepted and failed passwords alike: one wrong try followed by a right one gives 2. The
// oracle's key logins do not count.
int Sshd::password_attempts() const {
    std::istringstream in(log());
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("password for") != std::string::npos) ++n;
    return n;
}

// Changes the owner recursively; the path must already exist.
void Sshd::give(const std::string& path) const { shell(fmt::format("chown -R {}:{} '{}'", kUser, kUser, path)); }

// Each call overwrites the same batch file, so calls on one server must not overlap. With the
// global file set to /dev/null and strict checking on, the chosen known_hosts alone decides
// whether the host key is accepted. Error text is merged into the output, which is returned even
// when ok is false.
std::string Sshd::oracle(const std::string& batch, bool* ok, const std::string& known_hosts) const {
    const std::string file = dir_ + "/batch";
    std::ofstream(file) << batch;
    return shell(fmt::format("sftp -q -b {} -P {} -i {} -o IdentitiesOnly=yes -o BatchMode=yes "
                             "-o UserKnownHostsFile={} -o GlobalKnownHostsFile=/dev/null "
                             "-o StrictHostKeyChecking=yes {}@127.0.0.1 2>&1",
                             file, port_, client_key_, known_hosts.empty() ? known_hosts_ : known_hosts, kUser),
                 ok);
}

}  // namespace zorvik::sftpvane::sshtest
