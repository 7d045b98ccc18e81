// Drives a read-only archive plugin program as the host does, for the run
// scripts of bench/isovane and bench/rarvane:
//   vane_bench_driver <plugin> <archive> walk            list every folder
//   vane_bench_driver <plugin> <archive> copy <entry> <target>
//                                                       download_local in 16 MiB windows
// The whole process is timed by the caller; prints "entries=<n> bytes=<n>".
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/messages.hpp"
#include "zorvik/plugin_protocol/wire.hpp"
#include "zorvik/base/unix_socket.hpp"

namespace pp = zorvik::plugin_protocol;

namespace {

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "vane_bench_driver: %s\n", text.c_str());
    std::exit(1);
}

pp::Reply call(int fd, std::uint64_t& id, pp::Op op) {
    if (!pp::write_message(fd, pp::PluginMessage::Request{id++, std::move(op)})) die("write failed");
    for (;;) {
        auto msg = pp::read_message(fd);
        if (!msg || !*msg) die("connection lost");
        if (auto* r = (*msg)->get_if<pp::PluginMessage::Response>()) return std::move(r->reply);
    }
}

std::string error_of(const pp::Reply& r) {
    auto* e = r.get_if<pp::Reply::Error>();
    return e ? e->message : std::string(pp::reply_kind_name(r.kind()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) die("usage: vane_bench_driver <plugin> <archive> walk | copy <entry> <target>");
    const std::string plugin = argv[1], archive = argv[2], mode = argv[3];
    const std::string name = fmt::format("zv-plugin-{}-vbench.sock", ::getpid());
    auto listening = zorvik::base::listen_abstract(name, 1);
    if (!listening) die("cannot listen: " + listening.error());
    zorvik::base::UniqueFd listener = std::move(*listening);
    zorvik::base::SpawnOptions opts;
    opts.argv = {plugin, name, archive};
    auto child = zorvik::base::spawn(opts);
    if (!child) die("cannot start the plugin");
    pollfd pfd{listener.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 120'000) != 1) die("no connection");
    zorvik::base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto hello = pp::read_message(conn.get());
    if (!hello || !*hello) die("no Hello");

    std::uint64_t id = 1, entries = 0, bytes = 0;
    if (mode == "walk") {
        std::vector<std::string> todo{"/"};
        while (!todo.empty()) {
            std::string dir = std::move(todo.back());
            todo.pop_back();
            auto r = call(conn.get(), id, pp::Op::List{dir});
            auto* e = r.get_if<pp::Reply::Entries>();
            if (!e) die("list " + dir + ": " + error_of(r));
            for (const auto& entry : e->entries) {
                ++entries;
                if (entry.is_dir) todo.push_back((dir == "/" ? "" : dir) + "/" + entry.name);
            }
        }
    } else if (mode == "copy" && argc >= 6) {
        auto st = call(conn.get(), id, pp::Op::Stat{argv[4]});
        auto* e = st.get_if<pp::Reply::Entry>();
        if (!e) die("stat: " + error_of(st));
        const std::uint64_t size = e->entry.size, window = 16ull << 20;
        for (std::uint64_t off = 0; off < size || off == 0; off += window) {
            auto r = call(conn.get(), id, pp::Op::DownloadLocal{argv[4], argv[5], off, window});
            if (!r.get_if<pp::Reply::Ok>()) die("download: " + error_of(r));
            if (size == 0) break;
        }
        bytes = size;
        entries = 1;
    } else {
        die("unknown mode " + mode);
    }
    conn.reset();
    child->wait(std::chrono::seconds(30));
    std::printf("entries=%llu bytes=%llu\n", static_cast<unsigned long long>(entries),
                static_cast<unsigned long long>(bytes));
}
