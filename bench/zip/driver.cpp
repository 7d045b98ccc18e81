// Drives zipvane as the host does, for the zip benchmark: starts it on an
// abstract socket, waits for Hello, asks for the capabilities (as the host
// does of every new plugin process), sends its requests and waits for each
// reply. Prints nothing on success unless asked to.
//   zipvane_bench_driver <zipvane> list <archive> [-v]
//   zipvane_bench_driver <zipvane> download <archive> <entry> <local file>   Stat, then DownloadLocal
//   zipvane_bench_driver <zipvane> add <archive> <local path> <name>
//   zipvane_bench_driver <zipvane> list-all <archive>        every folder, one List each
//   zipvane_bench_driver <zipvane> copy-all <archive> <dir>  every file copied out with DownloadLocal
//   zipvane_bench_driver <zipvane> copy-batch <archive> <dir>  the same in DownloadBatch requests of 512
//                                                              files, into temporaries made first, as the host does
//   zipvane_bench_driver <zipvane> folder-cost <archive>     prints "<folders> <ns per List> <plugin peak RSS KiB>"
// With ZIPVANE_BENCH_CPU=<file> set, the plugin's own CPU time (user and
// system, in microseconds) is written to that file when it has ended.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>

#include "zorvik/base/path.hpp"
#include "zorvik/base/unix_socket.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace pp = zorvik::plugin_protocol;

namespace {

int conn = -1;
std::uint64_t next_id = 1;

// One request as the host sends it.
bool call(const pp::Op& op, pp::Reply& reply) {
    auto r = zorvik::plugin_host::exchange_request(conn, next_id++, op, {}, std::chrono::minutes(10));
    if (!r) return false;
    reply = std::move(*r);
    if (auto* e = reply.get_if<pp::Reply::Error>()) {
        std::fprintf(stderr, "error: %s\n", e->message.c_str());
        return false;
    }
    return true;
}

// The peak resident memory of a process in KiB (VmHWM), 0 when unknown.
long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Lists every folder from the root down; calls `file` for each file.
template <class OnFile>
bool walk(std::size_t& folders, OnFile&& file) {
    std::deque<std::string> todo{"/"};
    while (!todo.empty()) {
        std::string dir = std::move(todo.front());
        todo.pop_front();
        pp::Reply reply;
        if (!call(pp::Op::List{dir}, reply)) return false;
        ++folders;
        auto* entries = reply.get_if<pp::Reply::Entries>();
        if (entries == nullptr) return false;
        for (const auto& e : entries->entries) {
            std::string path = dir == "/" ? "/" + e.name : dir + "/" + e.name;
            if (e.is_dir)
                todo.push_back(std::move(path));
            else if (!file(path))
                return false;
        }
    }
    return true;
}

// Makes the folders above `target` (a file under `out`); false for a name
// the host would not pass to a plugin (only UTF-8 ones).
bool local_target(const std::string& out, const std::string& path, const std::string& target) {
    for (std::size_t slash = target.find('/', out.size() + 1); slash != std::string::npos;
         slash = target.find('/', slash + 1))
        ::mkdir(target.substr(0, slash).c_str(), 0755);
    return zorvik::base::is_valid_utf8(path) && zorvik::base::is_valid_utf8(target);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <zipvane> list|download|list-all|copy-all|folder-cost <archive> ...\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[2];
    const std::string name = "zv-zip-bench-" + std::to_string(::getpid());
    auto listening = zorvik::base::listen_abstract(name, 1);
    if (!listening) return 3;
    const int listener = listening->release();
    // Started as the host starts its plugins (posix_spawn, no copy of this
    // process's memory).
    pid_t pid = -1;
    char* child_argv[] = {argv[1], const_cast<char*>(name.c_str()), argv[3], nullptr};
    if (::posix_spawn(&pid, argv[1], nullptr, nullptr, child_argv, environ) != 0) return 3;
    conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // The capability query the host sends first, with id 0, before it reads the Hello.
    if (!pp::write_message(conn, pp::PluginMessage::Request{0, pp::Op::QueryCaps{}})) return 4;
    auto hello = pp::read_message(conn);
    if (!hello || !*hello) return 4;
    int rc = 0;
    pp::Reply reply;
    auto caps = zorvik::plugin_host::await_reply(conn, 0, {}, std::chrono::minutes(1));
    if (!caps || caps->get_if<pp::Reply::Caps>() == nullptr) return 5;
    if (mode == "list") {
        if (!call(pp::Op::List{"/"}, reply)) rc = 7;
        else if (argc >= 5 && std::string(argv[4]) == "-v")
            std::printf("%zu entries\n", reply.get_if<pp::Reply::Entries>()->entries.size());
    } else if (mode == "download" && argc >= 6) {
        if (!call(pp::Op::Stat{argv[4]}, reply) || !call(pp::Op::DownloadLocal{argv[4], argv[5], 0, UINT64_MAX}, reply))
            rc = 7;
    } else if (mode == "add" && argc >= 6) {
        if (!call(pp::Op::AddLocal{{{argv[4], argv[5]}}, false}, reply)) rc = 7;
    } else if (mode == "list-all") {
        std::size_t folders = 0;
        if (!walk(folders, [](const std::string&) { return true; })) rc = 7;
    } else if (mode == "copy-all" && argc >= 5) {
        const std::string out = argv[4];
        std::size_t folders = 0;
        bool ok = walk(folders, [&](const std::string& path) {
            const std::string target = out + path;
            if (!local_target(out, path, target)) return false;
            pp::Reply r;
            return call(pp::Op::DownloadLocal{path, target, 0, UINT64_MAX}, r);
        });
        if (!ok) rc = 7;
    } else if (mode == "copy-batch" && argc >= 5) {
        const std::string out = argv[4];
        std::size_t folders = 0;
        pp::Op::DownloadBatch batch;
        bool failed = false;
        const zorvik::plugin_host::ItemDoneCallback told = [&failed](const pp::PluginMessage::ItemDone& d) {
            if (d.failed) {
                std::fprintf(stderr, "item %llu: %s\n", static_cast<unsigned long long>(d.index), d.message.c_str());
                failed = true;
            }
        };
        auto flush = [&] {
            if (batch.items.empty()) return true;
            zorvik::plugin_host::CallOptions options;
            options.item_done = &told;
            auto r = zorvik::plugin_host::exchange_request(conn, next_id++, batch, options, std::chrono::minutes(10));
            batch.items.clear();
            if (!r) std::fprintf(stderr, "batch: no answer%s\n", r.error().timed_out ? " (timed out)" : "");
            else if (auto* e = r->get_if<pp::Reply::Error>()) std::fprintf(stderr, "batch: %s\n", e->message.c_str());
            return r && r->get_if<pp::Reply::Error>() == nullptr && !failed;
        };
        bool ok = walk(folders, [&](const std::string& path) {
            const std::string target = out + path;
            if (!local_target(out, path, target)) return false;
            const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            ::close(fd);
            batch.items.push_back({path, target});
            return batch.items.size() < 512 || flush();
        });
        if (!ok || !flush()) rc = 7;
    } else if (mode == "folder-cost") {
        std::size_t folders = 0;
        const auto start = std::chrono::steady_clock::now();
        if (!walk(folders, [](const std::string&) { return true; })) rc = 7;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("%zu %lld %ld\n", folders, static_cast<long long>(ns / static_cast<long long>(folders ? folders : 1)),
                    peak_rss_kib(pid));
    } else {
        return 2;
    }
    ::close(conn);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (const char* cpu_file = std::getenv("ZIPVANE_BENCH_CPU")) {
        const long long us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
                             usage.ru_stime.tv_usec;
        std::ofstream(cpu_file) << us << "\n";
    }
    return rc;
}
