// Drives the tar plugin program as the host does, for bench/tar/run.sh:
//   tar_bench_driver <plugin> <archive> list <folder>
//   tar_bench_driver <plugin> <archive> stream <entry>...
//   tar_bench_driver <plugin> <archive> download <folder> <entry>...
//   tar_bench_driver <plugin> <archive> copy <folder> <target>
//   tar_bench_driver <plugin> <archive> hostmade <folder> <target>
//   tar_bench_driver <plugin> <archive> perfile <folder> <target>
// (copy: a whole folder as the host's copy engine takes it: breadth-first,
// each folder listed, each file named a temporary beside its target, the
// files copied out in batches of 512 by DownloadBatch, the plugin making
// each temporary with its mode and time and renaming it once whole;
// hostmade: as the engine did before, the host making each temporary,
// checking its size, giving it its mode and time and renaming it as its
// ItemDone comes; perfile: as
// the engine did before batches, each file in listing order stat-ed and
// copied out alone by DownloadLocal)
// Prints one line "open_ms=<ms> work_ms=<ms> total_ms=<ms> peak_kib=<n>
// entries=<n> bytes=<n> passes=<n>": the time from starting the plugin to its
// Hello, the time of the requests, the whole time from the start to the
// plugin's exit, the plugin's peak resident memory, and how often the
// requests opened the archive (each pass opens it once).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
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
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "tar_bench_driver: %s\n", text.c_str());
    std::exit(1);
}

template <class OnItem>
pp::Reply call(int fd, std::uint64_t id, pp::Op op, OnItem on_item) {
    if (!pp::write_message(fd, pp::PluginMessage::Request{id, std::move(op)})) die("write failed");
    for (;;) {
        auto msg = pp::read_message(fd);
        if (!msg || !*msg) die("connection lost");
        if (auto* r = (*msg)->get_if<pp::PluginMessage::Response>()) return std::move(r->reply);
        if (auto* d = (*msg)->get_if<pp::PluginMessage::ItemDone>()) on_item(*d);
    }
}

pp::Reply call(int fd, std::uint64_t id, pp::Op op) {
    return call(fd, id, std::move(op), [](const pp::PluginMessage::ItemDone&) { die("unexpected ItemDone"); });
}

// Files in one DownloadBatch, as the copy engine sends them.
const std::size_t kBatch = std::getenv("BATCH") ? std::strtoul(std::getenv("BATCH"), nullptr, 10) : 512;

// The walk of the copy engine: breadth-first, each folder made and listed,
// each file given a temporary beside its target and handed to `file`
// (source, target, temporary, entry).
template <class File>
void walk_files(int fd, std::uint64_t& id, const std::string& folder, const std::string& target_folder,
                bool plugin_makes, File file) {
    std::deque<std::pair<std::string, std::string>> queue{{folder, target_folder}};
    while (!queue.empty()) {
        auto [source, target] = std::move(queue.front());
        queue.pop_front();
        if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) die("cannot make " + target);
        auto r = call(fd, id++, pp::Op::List{source});
        auto* listing = r.get_if<pp::Reply::Entries>();
        if (!listing) die("cannot list " + source);
        for (const auto& e : listing->entries) {
            std::string from = source == "/" ? "/" + e.name : source + "/" + e.name;
            std::string to = target + "/" + e.name;
            if (e.is_dir) {
                queue.emplace_back(from, to);
                continue;
            }
            if (e.is_symlink) continue;
            std::string temp = target + "/.zv-copy-" + e.name;
            if (!plugin_makes) {
                zorvik::base::UniqueFd made(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
                if (!made) die("cannot create " + temp);
            }
            file(from, to, temp, e);
        }
    }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) die("usage: tar_bench_driver <plugin> <archive> list <folder> | stream <entry>...");
    std::string plugin = argv[1], archive = argv[2], mode = argv[3];
    std::string name = fmt::format("zv-plugin-{}-bench.sock", ::getpid());
    auto listening = zorvik::base::listen_abstract(name, 1);
    if (!listening) die("cannot listen: " + listening.error());
    zorvik::base::UniqueFd listener = std::move(*listening);
    // Opens of the archive, counted from outside the plugin.
    zorvik::base::UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch || inotify_add_watch(watch.get(), archive.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE) < 0) {
        die("cannot watch the archive");
    }
    int opens = 0;
    auto count_opens = [&] {
        alignas(inotify_event) char buf[8192];
        for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
            for (ssize_t off = 0; off < n;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + off);
                if (ev->mask & IN_OPEN) ++opens;
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    };
    auto start = Clock::now();
    zorvik::base::SpawnOptions opts;
    opts.argv = {plugin, name, archive};
    auto child = zorvik::base::spawn(opts);
    if (!child) die("cannot start the plugin");
    pollfd pfd{listener.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 120'000) != 1) die("no connection");
    zorvik::base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto hello = pp::read_message(conn.get());
    if (!hello || !*hello) die("no Hello");
    auto opened = Clock::now();
    count_opens();
    int index_opens = opens;

    std::uint64_t id = 1, entries = 0, bytes = 0;
    if (mode == "list") {
        auto r = call(conn.get(), id++, pp::Op::List{argv[4]});
        auto* e = r.get_if<pp::Reply::Entries>();
        if (!e) die("list failed");
        entries = e->entries.size();
    } else if (mode == "stream") {
        for (int i = 4; i < argc; ++i) {
            auto r = call(conn.get(), id++, pp::Op::OpenReadStream{argv[i]});
            auto* s = r.get_if<pp::Reply::StreamId>();
            if (!s) die(fmt::format("cannot open a stream of {}", argv[i]));
            for (;;) {
                auto chunk = call(conn.get(), id++, pp::Op::ReadStreamNext{s->stream_id});
                auto* b = chunk.get_if<pp::Reply::Bytes>();
                if (!b) die("stream failed");
                if (b->data.empty()) break;
                bytes += b->data.size();
            }
            ++entries;
        }
    } else if (mode == "download") {
        // As the engine copies out: one local transfer per file, in the order given.
        std::string folder = argv[4];
        for (int i = 5; i < argc; ++i) {
            std::string entry = argv[i];
            std::string target = folder + "/" + std::to_string(i);
            auto r = call(conn.get(), id++, pp::Op::DownloadLocal{entry, target, 0, ~std::uint64_t{0}});
            if (!r.get_if<pp::Reply::Ok>()) die(fmt::format("cannot copy out {}", entry));
            ++entries;
        }
    } else if (mode == "copy" || mode == "hostmade") {
        if (argc < 6) die("usage: tar_bench_driver <plugin> <archive> copy|hostmade <folder> <target>");
        auto caps = call(conn.get(), id++, pp::Op::QueryCaps{});
        const bool plugin_makes = mode == "copy";
        if (plugin_makes && !caps.get_if<pp::Reply::Caps>()->caps.can_create_batch_files)
            die("the plugin does not make the files of a batch");
        struct Pending {
            std::string temp, target;
            std::uint64_t size;
            std::uint32_t mode;
            std::uint64_t mtime;
        };
        std::vector<Pending> pending;
        pp::Op::DownloadBatch batch;
        auto flush = [&] {
            if (pending.empty()) return;
            auto r = call(conn.get(), id++, std::move(batch), [&](const pp::PluginMessage::ItemDone& d) {
                if (d.failed || d.index >= pending.size()) die("cannot copy out " + d.message);
                const Pending& p = pending[d.index];
                if (!plugin_makes) {
                    struct stat st;
                    if (::stat(p.temp.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != p.size)
                        die("wrong size: " + p.target);
                    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(p.mtime), 0}};
                    if (::chmod(p.temp.c_str(), p.mode & 0777 & ~022) != 0 ||
                        ::utimensat(AT_FDCWD, p.temp.c_str(), times, 0) != 0)
                        die("cannot settle " + p.temp);
                }
                if (!plugin_makes && ::rename(p.temp.c_str(), p.target.c_str()) != 0) die("cannot rename " + p.temp);
                ++entries;
                bytes += p.size;
            });
            if (!r.get_if<pp::Reply::Ok>()) die("batch failed");
            pending.clear();
            batch = {};
        };
        walk_files(conn.get(), id, argv[4], argv[5], plugin_makes,
                   [&](const std::string& from, const std::string& to, const std::string& temp, const pp::WireEntry& e) {
                       pending.push_back({temp, to, e.size, e.mode, e.mtime.value_or(0)});
                       pp::DownloadItem item{from, temp};
                       if (plugin_makes) {
                           item.create = true;
                           item.mode = e.mode & 0777 & ~022;
                           item.size = e.size;
                           if (e.mtime) item.mtime_secs = static_cast<std::int64_t>(*e.mtime);
                           item.publish_as = to;
                       }
                       batch.items.push_back(std::move(item));
                       if (pending.size() >= kBatch) flush();
                   });
        flush();
    } else if (mode == "perfile") {
        if (argc < 6) die("usage: tar_bench_driver <plugin> <archive> perfile <folder> <target>");
        walk_files(conn.get(), id, argv[4], argv[5], false,
                   [&](const std::string& from, const std::string& to, const std::string& temp, const pp::WireEntry&) {
                       auto st = call(conn.get(), id++, pp::Op::Stat{from});
                       auto* entry = st.get_if<pp::Reply::Entry>();
                       if (!entry) die("cannot stat " + from);
                       auto copied = call(conn.get(), id++, pp::Op::DownloadLocal{from, temp, 0, entry->entry.size});
                       if (!copied.get_if<pp::Reply::Ok>()) die(fmt::format("cannot copy out {}", from));
                       if (::rename(temp.c_str(), to.c_str()) != 0) die("cannot rename " + temp);
                       ++entries;
                       bytes += entry->entry.size;
                   });
    } else {
        die("unknown mode " + mode);
    }
    auto done = Clock::now();
    count_opens();
    // The plugin's peak resident memory, read before it ends.
    unsigned long long peak = 0;
    {
        FILE* f = std::fopen(fmt::format("/proc/{}/status", child->pid()).c_str(), "r");
        char line[256];
        while (f && std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::strtoull(line + 6, nullptr, 10);
        }
        if (f) std::fclose(f);
    }
    conn.reset();
    child->wait(std::chrono::seconds(30));
    auto ended = Clock::now();
    std::printf("open_ms=%.1f work_ms=%.1f total_ms=%.1f peak_kib=%llu entries=%llu bytes=%llu passes=%d\n",
                ms(opened - start), ms(done - opened), ms(ended - start), peak,
                static_cast<unsigned long long>(entries), static_cast<unsigned long long>(bytes), opens - index_opens);
}
