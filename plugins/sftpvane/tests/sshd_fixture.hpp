// A real OpenSSH server on 127.0.0.1 for the tests: its own host key,
// configuration and log under a temporary folder, password authentication
// for a dedicated test account, internal-sftp, and OpenSSH's `sftp -b` as
// the oracle (logging in with a client key of its own).
#pragma once

#include <unistd.h>

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zorvik::sftpvane::sshtest {

inline constexpr const char* kUser = "zvsftptest";
inline constexpr const char* kPassword = "zorvik sftp test pw";

// Empty when the server can be run here; else why not (not root, no sshd).
std::string sshd_unavailable();

// Ends the test when the server cannot run: a failure as root (where CI runs
// it, so a missing sshd or account is a fault), a skip for other users.
#define NEED_SSHD()                                                                     \
    do {                                                                                \
        if (auto why = ::zorvik::sftpvane::sshtest::sshd_unavailable(); !why.empty()) {                   \
            if (::geteuid() == 0) GTEST_FAIL() << why;                                  \
            GTEST_SKIP() << why;                                                        \
        }                                                                               \
    } while (0)

class Sshd {
public:
    // `sftp_preload`: a module loaded into the server (and so into the SFTP
    // server its sessions run).
    explicit Sshd(const std::string& sftp_preload = {});
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    std::uint16_t port() const { return port_; }
    // The folder the test account owns and may change; served as itself.
    const std::string& root() const { return root_; }
    // "ssh-ed25519 AAAA..." of the server's key.
    const std::string& host_key() const { return host_key_; }
    // Its fingerprint as ssh-keygen prints it ("SHA256:...").
    const std::string& fingerprint() const { return fingerprint_; }
    // A known_hosts file naming the server with its key.
    const std::string& known_hosts() const { return known_hosts_; }
    std::string log() const;
    // Lines of the log that record a password attempt.
    int password_attempts() const;
    // Runs `sftp -b` with the batch commands; the output, or "" with
    // `ok` false when sftp failed.
    std::string oracle(const std::string& batch, bool* ok = nullptr, const std::string& known_hosts = {}) const;
    // Makes a file or folder as root, owned by the test account.
    void give(const std::string& path) const;

private:
    std::string dir_, root_, host_key_, fingerprint_, known_hosts_, log_, client_key_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Output of a shell command, and whether it exited 0.
std::string shell(const std::string& command, bool* ok = nullptr);
// A fresh public key line of the given type ("ed25519", "ecdsa"), not the server's.
std::string other_public_key(const std::string& type);

}  // namespace zorvik::sftpvane::sshtest
