// Drives sevenvane as the host does, for the 7z benchmark: starts it on an
// abstract socket, waits for Hello, sends the requests and waits for their
// replies. Prints nothing on success unless asked.
//   sevenvane_bench_driver <sevenvane> list <archive>              every folder, recursively
//   sevenvane_bench_driver <sevenvane> download <archive> <out dir> <entry>...
//   sevenvane_bench_driver <sevenvane> pack <archive> <level> <local folder>
//   sevenvane_bench_driver <sevenvane> unlock <archive> <password>    unlock, then list the root
//   sevenvane_bench_driver <sevenvane> copy <archive> <out dir>       the whole archive out as the host's
//       copy engine takes a folder: breadth first, each folder listed, each file stated and downloaded
#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/test_support/plugin_session.hpp"

namespace pp = zorvik::plugin_protocol;

namespace {

std::optional<zorvik::test_support::PluginSession> session;

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "sevenvane_bench_driver: %s\n", text.c_str());
    std::exit(1);
}

pp::Reply call(pp::Op op) {
    auto reply = session->call(std::move(op));
    if (!reply) die(reply.error());
    if (auto* e = reply->get_if<pp::Reply::Error>()) die("error: " + e->message);
    return std::move(*reply);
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

// Breadth first in listing order, as the host's copy engine walks a folder.
void copy_tree(const std::string& out) {
    std::deque<std::pair<std::string, std::string>> folders{{"/", out}};
    while (!folders.empty()) {
        auto [dir, target] = folders.front();
        folders.pop_front();
        auto reply = call(pp::Op::List{dir});
        auto* entries = reply.get_if<pp::Reply::Entries>();
        if (entries == nullptr) die("no entries");
        for (const auto& e : entries->entries) {
            const std::string path = dir == "/" ? "/" + e.name : dir + "/" + e.name;
            const std::string local = target + "/" + e.name;
            if (e.is_dir) {
                if (::mkdir(local.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + local);
                folders.emplace_back(path, local);
                continue;
            }
            call(pp::Op::Stat{path});
            call(pp::Op::DownloadLocal{path, local, 0, UINT64_MAX});
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) die("usage: sevenvane_bench_driver <sevenvane> list|download|pack|unlock <archive> ...");
    const std::string mode = argv[2];
    const std::string archive = argv[3];
    const std::string target = mode == "pack" ? "/nonexistent.7z" : archive;
    auto started = zorvik::test_support::PluginSession::start({.program = argv[1], .args = {target}});
    if (!started) die(started.error());
    session = std::move(*started);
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
    } else if (mode == "copy" && argc >= 5) {
        copy_tree(argv[4]);
    } else if (mode == "unlock" && argc >= 5) {
        call(pp::Op::Unlock{argv[4]});
        call(pp::Op::List{"/"});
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
    auto status = session->finish();
    return status && status->exited ? status->code : 1;
}
