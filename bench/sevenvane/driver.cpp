// Drives sevenvane as the host does, for the 7z benchmark: starts it on an
// abstract socket, waits for Hello, sends the requests and waits for their
// replies. Prints nothing on success unless asked.
//   sevenvane_bench_driver <sevenvane> list <archive>              every folder, recursively
//   sevenvane_bench_driver <sevenvane> download <archive> <out dir> <entry>...
//   sevenvane_bench_driver <sevenvane> pack <archive> <level> <local folder>
//   sevenvane_bench_driver <sevenvane> unlock <archive> <password>    unlock, then list the root
//   sevenvane_bench_driver <sevenvane> copy <archive> <out dir>       the whole archive out file by file:
//       breadth first, each folder listed, each file stated and downloaded
//   sevenvane_bench_driver <sevenvane> batch <archive> <out dir>      the whole archive out as the host's
//       copy engine takes a folder: breadth first, each folder listed, each file up to 16 MiB given a
//       temporary beside its target and copied in DownloadBatch requests of up to 512 files and 64 MiB,
//       each temporary given its mode and time and renamed as its ItemDone comes; larger files by
//       DownloadLocal
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/plugin_protocol/wire.hpp"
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

// Breadth first in listing order, as the host's copy engine walks a folder:
// each folder made and listed, each file handed to `file` (its path in the
// archive, its local target, its entry).
template <class File>
void walk_tree(const std::string& out, File file) {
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
            file(path, local, e);
        }
    }
}

void copy_tree(const std::string& out) {
    walk_tree(out, [](const std::string& path, const std::string& local, const pp::WireEntry&) {
        call(pp::Op::Stat{path});
        call(pp::Op::DownloadLocal{path, local, 0, UINT64_MAX});
    });
}

// A file of a batch on its way: its temporary, its target, its entry.
struct Pending {
    std::string temp, target;
    pp::WireEntry entry;
};

// Gives a copied file its entry's mode (less the umask) and time, and its name.
void settle(const Pending& p) {
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    if ((p.entry.mode & 0777) != 0 && ::chmod(p.temp.c_str(), static_cast<mode_t>(p.entry.mode & 0777) & ~mask) != 0)
        die("chmod " + p.temp);
    if (p.entry.mtime) {
        const timespec times[2] = {{static_cast<time_t>(*p.entry.mtime), 0}, {static_cast<time_t>(*p.entry.mtime), 0}};
        if (::utimensat(AT_FDCWD, p.temp.c_str(), times, 0) != 0) die("utimensat " + p.temp);
    }
    if (::rename(p.temp.c_str(), p.target.c_str()) != 0) die("rename " + p.temp);
}

void batch_tree(const std::string& out) {
    constexpr std::size_t kFiles = 512;
    constexpr std::uint64_t kBytes = 64ull << 20, kFileMax = 16ull << 20;
    std::vector<Pending> pending;
    std::uint64_t pending_bytes = 0;
    // Ids of their own, apart from the session's.
    std::uint64_t id = 1ull << 40;
    auto flush = [&] {
        if (pending.empty()) return;
        pp::Op::DownloadBatch batch;
        for (const Pending& p : pending) batch.items.push_back({p.entry.name, p.temp});
        if (!pp::write_message(session->fd(), pp::PluginMessage::Request{++id, std::move(batch)})) die("write failed");
        // Each file settled as it is told done, while the plugin writes the next.
        std::size_t told = 0;
        for (;;) {
            auto msg = pp::read_message(session->fd());
            if (!msg || !*msg) die("connection lost");
            if (auto* d = (*msg)->get_if<pp::PluginMessage::ItemDone>()) {
                if (d->failed || d->index >= pending.size()) die("item: " + d->message);
                settle(pending[d->index]);
                ++told;
                continue;
            }
            auto* r = (*msg)->get_if<pp::PluginMessage::Response>();
            if (r == nullptr || r->request_id != id) die("unexpected message");
            if (auto* e = r->reply.get_if<pp::Reply::Error>()) die("batch: " + e->message);
            break;
        }
        if (told != pending.size()) die("a batch left files unanswered");
        pending.clear();
        pending_bytes = 0;
    };
    walk_tree(out, [&](const std::string& path, const std::string& local, const pp::WireEntry& e) {
        const std::string folder = local.substr(0, local.rfind('/'));
        Pending p{folder + "/.zv-copy-" + e.name, local, e};
        p.entry.name = path;
        const int made = ::open(p.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (made < 0) die("cannot create " + p.temp);
        ::close(made);
        if (e.size > kFileMax) {
            call(pp::Op::DownloadLocal{path, p.temp, 0, UINT64_MAX});
            settle(p);
            return;
        }
        pending.push_back(std::move(p));
        pending_bytes += e.size;
        if (pending.size() >= kFiles || pending_bytes >= kBytes) flush();
    });
    flush();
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
    } else if (mode == "batch" && argc >= 5) {
        batch_tree(argv[4]);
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
