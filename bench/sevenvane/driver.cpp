// Drives sevenvane as the host does, for the 7z benchmark: starts it on an
// abstract socket, waits for Hello, sends the requests and waits for their
// replies. Prints nothing on success unless asked.
//   sevenvane_bench_driver <sevenvane> list <archive>              every folder, recursively
//   sevenvane_bench_driver <sevenvane> download <archive> <out dir> <entry>...
//   sevenvane_bench_driver <sevenvane> pack <archive> <level> <local folder>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zorvik/plugin_protocol/wire.hpp"

namespace pp = zorvik::plugin_protocol;

namespace {

int conn = -1;
std::uint64_t next_id = 1;

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "sevenvane_bench_driver: %s\n", text.c_str());
    std::exit(1);
}

pp::Reply call(pp::Op op) {
    if (!pp::write_message(conn, pp::PluginMessage::Request{next_id++, std::move(op)})) die("write");
    for (;;) {
        auto msg = pp::read_message(conn);
        if (!msg || !*msg) die("plugin closed the connection");
        if (auto* r = (*msg)->get_if<pp::PluginMessage::Response>()) {
            if (auto* e = r->reply.get_if<pp::Reply::Error>()) die("error: " + e->message);
            return r->reply;
        }
    }
}

std::size_t list_all(const std::string& dir) {
    auto reply = call(pp::Op::List{dir});
    auto* entries = reply.get_if<pp::Reply::Entries>();
    if (entries == nullptr) die("no entries");
    std::size_t n = entries->entries.size();
    for (const auto& e : entries->entries) {
        if (e.is_dir) n += list_all(dir == "/" ? "/" + e.name : dir + "/" + e.name);
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) die("usage: sevenvane_bench_driver <sevenvane> list|download|pack <archive> ...");
    const std::string mode = argv[2];
    const std::string archive = argv[3];
    const std::string name = "zv-7z-bench-" + std::to_string(::getpid());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0) die("listen");
    pid_t pid = ::fork();
    if (pid == 0) {
        const std::string target = mode == "pack" ? "/nonexistent.7z" : archive;
        ::execl(argv[1], argv[1], name.c_str(), target.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    auto hello = pp::read_message(conn);
    if (!hello || !*hello) die("no Hello");
    if (mode == "list") {
        std::size_t n = list_all("/");
        if (std::getenv("VERBOSE") != nullptr) std::printf("%zu entries\n", n);
    } else if (mode == "download" && argc >= 6) {
        const std::string out = argv[4];
        for (int i = 5; i < argc; ++i) {
            std::string entry = argv[i];
            std::string base = entry.substr(entry.rfind('/') + 1);
            call(pp::Op::DownloadLocal{entry, out + "/" + base, 0, UINT64_MAX});
        }
    } else if (mode == "pack" && argc >= 6) {
        pp::Op::Pack p;
        p.destination = archive;
        p.level = std::atoi(argv[4]);
        std::string src = argv[5];
        p.entries = {{src, src.substr(src.rfind('/') + 1)}};
        call(p);
    } else {
        die("bad arguments");
    }
    ::close(conn);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
