// Drives a read-only archive plugin program as the host does, for the run
// scripts of bench/isovane and bench/rarvane:
//   vane_bench_driver <plugin> <archive> walk            list every folder
//   vane_bench_driver <plugin> <archive> copy <entry> <target>
//                                                       download_local in 16 MiB windows
//   vane_bench_driver <plugin> <archive> extract <folder> <target>
//                          copies a folder out as the host's copy engine does:
//                          batches of 512 files when the plugin takes them
//   vane_bench_driver <plugin> <archive> extract-each <folder> <target>
//                          the same, one Stat and DownloadLocal per file
// The whole process is timed by the caller; prints "entries=<n> bytes=<n>".
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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

// Ends the process with status 1. As it never returns, callers can use a result right after the
// check that calls it.
[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "vane_bench_driver: %s\n", text.c_str());
    std::exit(1);
}

// Sends one request under the next id and reads on until a Response comes, passing over other
// kinds of message. Only one request is open at a time, so the next Response is taken as its
// answer without comparing ids.
pp::Reply call(int fd, std::uint64_t& id, pp::Op op) {
    if (!pp::write_message(fd, pp::PluginMessage::Request{id++, std::move(op)})) die("write failed");
    for (;;) {
        auto msg = pp::read_message(fd);
        // Both layers of the result are checked: the read itself may fail, or it may succeed and
        // hold no message.
        if (!msg || !*msg) die("connection lost");
        if (auto* r = (*msg)->get_if<pp::PluginMessage::Response>()) return std::move(r->reply);
    }
}

std::string error_of(const pp::Reply& r) {
    auto* e = r.get_if<pp::Reply::Error>();
    // A reply of an unexpected kind carries no message, so its kind name is given instead.
    return e ? e->message : std::string(pp::reply_kind_name(r.kind()));
}

struct FileToCopy {
    std::string source, target;
    // The entry as listed, kept because mode, time and size are applied or counted long after the
    // walk.
    pp::WireEntry entry;
};

// The folder's tree, walked breadth-first in listing order as the copy
// engine walks it: folders made as they are met, links made from their
// target, files collected.
std::vector<FileToCopy> walk_tree(int fd, std::uint64_t& id, const std::string& folder, const std::string& target) {
    std::vector<FileToCopy> files;
    std::vector<std::pair<std::string, std::string>> todo{{folder, target}};
    // The top folder may exist already. The folders below it may not: their mkdir accepts no
    // EEXIST, so the target should hold none of them.
    if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + target);
    for (std::size_t at = 0; at < todo.size(); ++at) {
        const auto [dir, local] = todo[at];
        auto r = call(fd, id, pp::Op::List{dir});
        auto* e = r.get_if<pp::Reply::Entries>();
        if (!e) die("list " + dir + ": " + error_of(r));
        for (const auto& entry : e->entries) {
            // The root is special so that its entries become "/a" and not "//a"; in "/x" the same
            // entry becomes "/x/a".
            const std::string source = (dir == "/" ? "" : dir) + "/" + entry.name, to = local + "/" + entry.name;
            if (entry.is_dir) {
                if (::mkdir(to.c_str(), 0755) != 0) die("mkdir " + to);
                todo.emplace_back(source, to);
            } else if (entry.is_symlink) {
                // For a link, Read delivers the path it points to, which becomes the new link's
                // target unchanged.
                auto link = call(fd, id, pp::Op::Read{source, 1u << 16});
                auto* b = link.get_if<pp::Reply::Bytes>();
                if (!b) die("read link " + source + ": " + error_of(link));
                if (::symlink(b->data.c_str(), to.c_str()) != 0) die("symlink " + to);
            } else {
                files.push_back({source, to, entry});
            }
        }
    }
    return files;
}

// Puts the temporary into the target's own folder, so the later rename stays within one file
// system. For process 77 and n = 3, "/out/a/b.txt" gives "/out/a/.zv-bench-77-3". A path without a
// slash gives a bare name, because npos + 1 wraps to 0.
std::string temp_beside(const std::string& path, std::uint64_t n) {
    const auto slash = path.rfind('/');
    return path.substr(0, slash + 1) + fmt::format(".zv-bench-{}-{}", ::getpid(), n);
}

// Has to run after the content is written, since a later write would set the modification time
// anew. An entry without a time keeps the one it got from writing.
void give_meta(const std::string& path, const pp::WireEntry& e) {
    // The mask keeps the permission, set-id and sticky bits and drops the file type bits.
    if (::chmod(path.c_str(), e.mode & 07777) != 0) die("chmod " + path);
    if (e.mtime) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*e.mtime), 0}};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) die("utimensat " + path);
    }
}

// Copies the files in batches of up to 512 (64 MiB), as the copy engine
// does for a plugin that takes them; the plugin makes and names each file
// when it says it can.
std::uint64_t copy_batched(int fd, std::uint64_t& id, const std::vector<FileToCopy>& files, bool plugin_creates) {
    std::uint64_t bytes = 0, n = 0;
    for (std::size_t from = 0; from < files.size();) {
        pp::Op::DownloadBatch batch;
        std::uint64_t batch_bytes = 0;
        std::size_t to = from;
        // The size limit is tested before a file is added, so the last one may overshoot it: after
        // 60 MiB a file of 100 MiB still joins. This also lets a file larger than 64 MiB through
        // and gives each batch at least one file.
        for (; to < files.size() && batch.items.size() < 512 && batch_bytes < (64u << 20); ++to) {
            const FileToCopy& f = files[to];
            pp::DownloadItem item{f.source, temp_beside(f.target, n++)};
            // With `create` set, the plugin gets mode, size, time and final name along with the
            // item, so nothing is left to do here after the copy.
            if (plugin_creates) {
                item.create = true;
                item.mode = f.entry.mode & 07777;
                item.size = f.entry.size;
                if (f.entry.mtime) item.mtime_secs = static_cast<std::int64_t>(*f.entry.mtime);
                item.publish_as = f.target;
            } else {
                // Otherwise the empty file is made here, and O_EXCL refuses a name already taken.
                // The descriptor closes at the end of this block; the plugin is given the path
                // only.
                zorvik::base::UniqueFd made(::open(item.local_destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
                if (!made) die("create " + item.local_destination);
            }
            batch_bytes += f.entry.size;
            batch.items.push_back(std::move(item));
        }
        const std::uint64_t request = id++;
        if (!pp::write_message(fd, pp::PluginMessage::Request{request, batch})) die("write failed");
        std::size_t told = 0;
        for (;;) {
            auto msg = pp::read_message(fd);
            if (!msg || !*msg) die("connection lost");
            // An ItemDone comes for the single files ahead of the closing Response. Its index
            // counts within the batch, so `from` is added to find the file: in a second batch
            // starting at 512, index 3 is files[515].
            if (auto* done = (*msg)->get_if<pp::PluginMessage::ItemDone>()) {
                if (done->failed) die("copy " + batch.items[done->index].source + ": " + done->message);
                const FileToCopy& f = files[from + done->index];
                if (!plugin_creates) {
                    give_meta(batch.items[done->index].local_destination, f.entry);
                    if (::rename(batch.items[done->index].local_destination.c_str(), f.target.c_str()) != 0)
                        die("rename " + f.target);
                }
                bytes += f.entry.size;
                ++told;
            } else if (auto* r = (*msg)->get_if<pp::PluginMessage::Response>()) {
                if (!r->reply.get_if<pp::Reply::Ok>()) die("batch: " + error_of(r->reply));
                break;
            }
        }
        // An Ok at the end is not enough: the number of files reported done must equal the number
        // sent.
        if (told != batch.items.size()) die(fmt::format("the batch told of {} of {} files", told, batch.items.size()));
        from = to;
    }
    return bytes;
}

// One Stat and one DownloadLocal per file into a temporary, then its mode,
// time and name.
std::uint64_t copy_each(int fd, std::uint64_t& id, const std::vector<FileToCopy>& files) {
    std::uint64_t bytes = 0, n = 0;
    for (const FileToCopy& f : files) {
        auto st = call(fd, id, pp::Op::Stat{f.source});
        auto* e = st.get_if<pp::Reply::Entry>();
        if (!e) die("stat " + f.source + ": " + error_of(st));
        const std::string temp = temp_beside(f.target, n++);
        // The length comes from the fresh Stat, while mode and time below come from the listing.
        auto r = call(fd, id, pp::Op::DownloadLocal{f.source, temp, 0, e->entry.size});
        if (!r.get_if<pp::Reply::Ok>()) die("download " + f.source + ": " + error_of(r));
        // Mode and time are set before the rename, so the file appears under its final name only
        // when complete.
        give_meta(temp, f.entry);
        if (::rename(temp.c_str(), f.target.c_str()) != 0) die("rename " + f.target);
        bytes += e->entry.size;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) die("usage: vane_bench_driver <plugin> <archive> walk | copy <entry> <target>");
    const std::string plugin = argv[1], archive = argv[2], mode = argv[3];
    // The process id in the name keeps drivers running side by side apart.
    const std::string name = fmt::format("zv-plugin-{}-vbench.sock", ::getpid());
    // Listening starts before the plugin does, so its connection attempt finds the socket ready.
    auto listening = zorvik::base::listen_abstract(name, 1);
    if (!listening) die("cannot listen: " + listening.error());
    zorvik::base::UniqueFd listener = std::move(*listening);
    zorvik::base::SpawnOptions opts;
    opts.argv = {plugin, name, archive};
    auto child = zorvik::base::spawn(opts);
    if (!child) die("cannot start the plugin");
    pollfd pfd{listener.get(), POLLIN, 0};
    // Anything but 1 ends the run: 0 after two minutes without a connection, -1 on an error.
    if (::poll(&pfd, 1, 120'000) != 1) die("no connection");
    zorvik::base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto hello = pp::read_message(conn.get());
    if (!hello || !*hello) die("no Hello");

    std::uint64_t id = 1, entries = 0, bytes = 0;
    if (mode == "walk") {
        // Used as a stack, so the last folder found is listed first. The order does not matter
        // here because entries are only counted; the starting root itself is not among them.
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
        // A file of 40 MiB is fetched at offsets 0, 16 and 32 MiB, the last window reaching past
        // its end. The test for offset 0 gives an empty file one request too.
        for (std::uint64_t off = 0; off < size || off == 0; off += window) {
            auto r = call(conn.get(), id, pp::Op::DownloadLocal{argv[4], argv[5], off, window});
            if (!r.get_if<pp::Reply::Ok>()) die("download: " + error_of(r));
            if (size == 0) break;
        }
        bytes = size;
        entries = 1;
    } else if ((mode == "extract" || mode == "extract-each") && argc >= 6) {
        auto caps = call(conn.get(), id, pp::Op::QueryCaps{});
        auto* c = caps.get_if<pp::Reply::Caps>();
        if (!c) die("caps: " + error_of(caps));
        const auto files = walk_tree(conn.get(), id, argv[4], argv[5]);
        // Batches are used only for "extract" and only if the plugin offers them; "extract" falls
        // back to single files otherwise, as "extract-each" does from the start.
        bytes = mode == "extract" && c->caps.can_download_batch
                    ? copy_batched(conn.get(), id, files, c->caps.can_create_batch_files)
                    : copy_each(conn.get(), id, files);
        // Counts files alone; folders and links were made during the walk and are left out, unlike
        // in "walk".
        entries = files.size();
    } else {
        die("unknown mode " + mode);
    }
    // The connection is closed before the wait, so that a plugin serving until its connection ends
    // can exit; the wait itself is limited to 30 seconds.
    conn.reset();
    child->wait(std::chrono::seconds(30));
    std::printf("entries=%llu bytes=%llu\n", static_cast<unsigned long long>(entries),
                static_cast<unsigned long long>(bytes));
}
