// A private Samba server on 127.0.0.1 for the tests and the benchmark: its
// own port, configuration and state folders under a temporary folder, one
// tdbsam user mapped to the account running the tests, and the shares
//   rw     writable
//   ro     read only
//   hid$   hidden, writable
//   many   10,000 small files
//   guest  the folder of rw, open to guests
//   denied no user may connect
// smbclient, run with an authentication file, is the oracle.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::smbvane::testing {

inline constexpr const char* kSmbd = "/usr/sbin/smbd";
inline constexpr const char* kDcerpcd = "/usr/libexec/samba/samba-dcerpcd";
inline constexpr const char* kUser = "zvtester";
inline constexpr const char* kPassword = "p@ss wörd;1";

// Both programs must be executable, because start() runs samba-dcerpcd itself: the configuration
// sets "rpc start on demand helpers = no", so smbd does not launch it.
inline bool have_samba() { return ::access(kSmbd, X_OK) == 0 && ::access(kDcerpcd, X_OK) == 0; }

// The zeroed address leaves the port at 0, which makes the kernel pick a free one; getsockname
// then reads back the choice. The socket closes on return, so that smbd can bind the number
// itself.
inline std::uint16_t free_port() {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Tries a real connection and drops it at once when fd goes out of scope. start() waits for true
// and stop() waits for false.
inline bool port_open(std::uint16_t port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return ok;
}

// The constructor writes the folders and configuration, adds the user and starts the servers, in
// that order. start() and stop() may then be called again on the same object: port, files and user
// stay, only the processes change. The destructor stops the servers before the members go, so the
// folder still exists while they run.
class SambaServer {
public:
    // extra_global is pasted at the end of [global], right before "[rw]", so it has to be whole
    // lines with a newline after the last. Samba takes the last value of a repeated parameter, so
    // it can also override a setting above it. Tests that do not list "many" pass 0 for many_files
    // to skip creating 10,000 files.
    explicit SambaServer(std::string extra_global = {}, std::size_t many_files = 10000) {
        // Each state folder matches a directory setting in the configuration below. "guest" has no
        // folder here because its share points at rw.
        for (const char* d : {"state/lock", "state/private", "state/cache", "state/pid", "state/state", "state/ncalrpc",
                              "state/bind-dns", "rw", "ro", "hid", "many", "denied"})
            tmp_.mkdir(d);
        tmp_.write("ro/readme.txt", "read only\n");
        // Names are padded to five digits, so i = 42 gives many/f00042.txt; each file holds one
        // byte.
        for (std::size_t i = 0; i < many_files; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "many/f%05zu.txt", i);
            std::ofstream(tmp_.sub(name)) << 'x';
        }
        // Chosen once per object: after stop() and start() the server answers on the same port,
        // and a plugin made earlier can reconnect.
        port_ = free_port();
        const std::string s = tmp_.path() + "/state/";
        // Every state path lies under the temporary folder, which keeps this server apart from a
        // Samba installed on the system. The username map named here is written further down,
        // before the servers start.
        std::string conf =
            "[global]\n"
            "  netbios name = ZVTEST\n"
            "  server role = standalone server\n"
            "  smb ports = " +
            std::to_string(port_) +
            "\n"
            "  interfaces = 127.0.0.1\n"
            "  bind interfaces only = yes\n"
            "  disable netbios = yes\n"
            "  lock directory = " +
            s +
            "lock\n"
            "  state directory = " +
            s +
            "state\n"
            "  cache directory = " +
            s +
            "cache\n"
            "  private dir = " +
            s +
            "private\n"
            "  pid directory = " +
            s +
            "pid\n"
            "  ncalrpc dir = " +
            s +
            "ncalrpc\n"
            "  binddns dir = " +
            s +
            "bind-dns\n"
            "  passdb backend = tdbsam:" +
            s +
            "private/passdb.tdb\n"
            "  log file = " +
            s +
            "log.%m\n"
            "  log level = 0\n"
            "  username map = " +
            tmp_.sub("usermap") +
            "\n"
            "  map to guest = never\n"
            "  server min protocol = SMB2_02\n"
            "  load printers = no\n"
            "  printing = bsd\n"
            "  printcap name = /dev/null\n"
            "  disable spoolss = yes\n"
            "  rpc start on demand helpers = no\n" +
            extra_global + "[rw]\n  path = " + tmp_.sub("rw") +
            "\n  read only = no\n  follow symlinks = no\n"
            "[ro]\n  path = " +
            tmp_.sub("ro") +
            "\n  read only = yes\n"
            "[hid$]\n  path = " +
            tmp_.sub("hid") +
            "\n  read only = no\n"
            "[many]\n  path = " +
            tmp_.sub("many") +
            "\n  read only = no\n"
            "[guest]\n  guest ok = yes\n  path = " +
            tmp_.sub("rw") +
            "\n"
            "[denied]\n  path = " +
            tmp_.sub("denied") + "\n  valid users = nosuchuser\n";
        conf_ = tmp_.write("smb.conf", conf);
        // The test user is the Samba user of the account running the tests
        // (root in CI), so no account is added to the system.
        tmp_.write("usermap", account() + " = " + kUser + "\n");
        // smbclient reads the logon from this file through -A, so the password stays off its
        // command line.
        auth_ = tmp_.write("auth", std::string("username = ") + kUser + "\npassword = " + kPassword + "\n");
        // A configuration of its own keeps the system's smb.conf from changing how smbclient
        // behaves.
        client_conf_ = tmp_.write("client.conf", "[global]\n  client min protocol = SMB2_02\n");
        // Needs smb.conf on disk, since smbpasswd finds the passdb through it, and has to come
        // before start(), whose share listing logs on as this user.
        add_user();
        start();
    }
    ~SambaServer() { stop(); }

    // Returns once shares can be listed, or after the waits run out: 400 steps of 25 ms for the
    // port, then up to 200 listings with 50 ms between them. It reports no failure itself; the
    // requests of the test show it.
    void start() {
        // -F keeps the server in the foreground, so the pid held in Child is the server's own.
        // --no-process-group keeps it in the group spawn() made, which stop() kills as a whole.
        dcerpcd_ = spawn({kDcerpcd, "--libexec-rpcds", "-F", "--no-process-group", "-s", conf_});
        smbd_ = spawn({kSmbd, "-F", "--no-process-group", "-s", conf_});
        for (int i = 0; i < 400 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // The RPC helper may come up after smbd's port.
        for (int i = 0; i < 200; ++i) {
            // Listing shares goes through the RPC helper, so seeing "many" proves more than an
            // open port does.
            if (smbclient_list_shares().find("many") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Ends both servers and every child that serves a connection (they
    // share the process group the test gave them).
    void stop() {
        // Empty entries are skipped, so a second call, such as the destructor's after a test's own
        // stop(), kills nothing.
        for (auto* c : {&smbd_, &dcerpcd_}) {
            if (!*c) continue;
            // spawn() made each server the leader of a new group, so its pid is also the group's
            // number, and the negative pid in kill reaches all its members.
            const pid_t pid = (*c)->pid();
            ::kill(-pid, SIGKILL);
            (*c)->wait(std::chrono::seconds(5));
            c->reset();
        }
        // Waits up to 2 s for the port to close, so that a request made after stop() meets no
        // server and a following start() does not take the old listener for the new one.
        for (int i = 0; i < 100 && port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::uint16_t port() const { return port_; }
    // The path on the local disk, for example of "rw/a.txt". Tests use it to prepare and check
    // files without going through SMB.
    std::string dir(const std::string& share_dir) const { return tmp_.sub(share_dir); }
    const std::string& conf() const { return conf_; }

    // smbclient with a password given on its command line (for wrong ones).
    base::CaptureResult smbclient_as(const std::string& share, const std::string& password,
                                     const std::string& commands) const {
        // smbclient splits the -U value at "%" into user and password. If run_capture yields
        // nothing, the caller gets a default CaptureResult instead of an error.
        auto r = base::run_capture({"smbclient", "//127.0.0.1/" + share, "-p", std::to_string(port_), "-U",
                                    std::string(kUser) + "%" + password, "-s", client_conf_, "-c", commands},
                                   std::chrono::seconds(60));
        return r ? *r : base::CaptureResult{};
    }
    // smbclient against a share with the commands of -c.
    base::CaptureResult smbclient(const std::string& share, const std::string& commands) const {
        auto r = base::run_capture({"smbclient", "//127.0.0.1/" + share, "-p", std::to_string(port_), "-A", auth_, "-s",
                                    client_conf_, "-c", commands},
                                   std::chrono::seconds(120));
        return r ? *r : base::CaptureResult{};
    }
    // -g prints one "type|name|comment" line per share. A failed run gives an empty string, which
    // start() takes as "not ready yet".
    std::string smbclient_list_shares() const {
        auto r = base::run_capture(
            {"smbclient", "-L", "127.0.0.1", "-p", std::to_string(port_), "-A", auth_, "-s", client_conf_, "-g"},
            std::chrono::seconds(20));
        return r ? r->out : std::string();
    }
    // smbstatus of this server (sessions with their dialect and signing).
    std::string smbstatus() const {
        // The -s file leads smbstatus to this server's lock and state folders, so sessions of
        // another Samba are not shown.
        auto r = base::run_capture({"smbstatus", "-b", "-s", conf_}, std::chrono::seconds(20));
        return r ? r->out : std::string();
    }

private:
    // Used for both the username map and smbpasswd, which must name the same account. The newline
    // that id prints is trimmed, as it would break the map line and the shell command.
    static std::string account() {
        auto r = base::run_capture({"id", "-un"});
        std::string name = r ? r->out : "root";
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        return name;
    }
    // -a adds the account and -s makes smbpasswd read standard input instead of asking on a
    // terminal. The input file holds the password in plain text and is removed right after.
    void add_user() {
        // smbpasswd reads the password twice from standard input.
        const std::string input = tmp_.write("pw.in", std::string(kPassword) + "\n" + kPassword + "\n");
        const std::string cmd =
            "smbpasswd -c '" + conf_ + "' -a -s '" + account() + "' < '" + input + "' >/dev/null 2>&1";
        (void)std::system(cmd.c_str());
        std::filesystem::remove(input);
    }
    // A failed start gives nullopt, which stop() skips.
    static std::optional<base::Child> spawn(std::vector<std::string> argv) {
        base::SpawnOptions o;
        o.argv = std::move(argv);
        o.stdout_mode = base::Stdio::Null;
        o.stderr_mode = base::Stdio::Null;
        // stop() depends on this: without a group of its own, kill(-pid) would not find the server
        // and its children.
        o.new_process_group = true;
        auto c = base::spawn(o);
        if (!c) return std::nullopt;
        return std::move(*c);
    }

    // Declared first, so it is destroyed last, after the Child objects whose servers work in this
    // folder.
    test_support::TempFolder tmp_;
    std::uint16_t port_ = 0;
    std::string conf_, auth_, client_conf_;
    std::optional<base::Child> smbd_, dcerpcd_;
};

}  // namespace zorvik::smbvane::testing
