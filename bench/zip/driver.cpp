// Drives zipvane as the host does, for the zip benchmark: starts it on an
// abstract socket, waits for Hello, sends one request and waits for its
// reply. Prints nothing on success.
//   zipvane_bench_driver <zipvane> list <archive>
//   zipvane_bench_driver <zipvane> download <archive> <entry> <local file>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "zorvik/plugin_protocol/wire.hpp"

namespace pp = zorvik::plugin_protocol;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <zipvane> list|download <archive> [entry local]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[2];
    const std::string name = "zv-zip-bench-" + std::to_string(::getpid());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0) return 3;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(argv[1], argv[1], name.c_str(), argv[3], static_cast<char*>(nullptr));
        _exit(127);
    }
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    auto hello = pp::read_message(conn);
    if (!hello || !*hello) return 4;
    pp::Op op;
    if (mode == "list") {
        op = pp::Op::List{"/"};
    } else if (mode == "download" && argc >= 6) {
        op = pp::Op::DownloadLocal{argv[4], argv[5], 0, UINT64_MAX};
    } else {
        return 2;
    }
    if (!pp::write_message(conn, pp::PluginMessage::Request{1, op})) return 5;
    auto reply = pp::read_message(conn);
    int rc = 0;
    if (!reply || !*reply) {
        rc = 6;
    } else if (auto* r = (*reply)->get_if<pp::PluginMessage::Response>()) {
        if (auto* e = r->reply.get_if<pp::Reply::Error>()) {
            std::fprintf(stderr, "error: %s\n", e->message.c_str());
            rc = 7;
        } else if (auto* entries = r->reply.get_if<pp::Reply::Entries>()) {
            if (argc >= 5 && std::string(argv[4]) == "-v") std::printf("%zu entries\n", entries->entries.size());
        }
    }
    ::close(conn);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return rc;
}
