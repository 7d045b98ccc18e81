#include "plugin_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

#include <gtest/gtest.h>

namespace zorvik::vane_testing {

namespace fs = std::filesystem;
using pp::Op;
using pp::Reply;

std::string pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

void expect_every_read(PluginClient& plugin, const std::string& path, const std::string& want,
                       const std::string& scratch, bool streams) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(bytes_of(plugin.reply(Op::Read{path, ~std::uint64_t{0}})) == want);
    const std::size_t at = want.size() / 3;
    EXPECT_TRUE(bytes_of(plugin.reply(Op::ReadRange{path, at, 70'000})) == want.substr(at, 70'000));
    ::unlink(scratch.c_str());
    auto r = plugin.reply(Op::DownloadLocal{path, scratch, 0, ~std::uint64_t{0}});
    ASSERT_NE(r.get_if<Reply::Ok>(), nullptr) << describe(r);
    EXPECT_TRUE(read_file(scratch) == want);
    if (!streams) return;
    auto id = plugin.reply(Op::OpenReadStream{path});
    ASSERT_NE(id.get_if<Reply::StreamId>(), nullptr) << describe(id);
    std::string streamed;
    for (int i = 0; i < 100'000; ++i) {
        auto chunk = plugin.reply(Op::ReadStreamNext{id.get_if<Reply::StreamId>()->stream_id});
        ASSERT_NE(chunk.get_if<Reply::Bytes>(), nullptr) << describe(chunk);
        if (chunk.get_if<Reply::Bytes>()->data.empty()) break;
        streamed += chunk.get_if<Reply::Bytes>()->data;
    }
    EXPECT_TRUE(streamed == want);
}

TreeCount compare_extracted_tree(PluginClient& plugin, const std::string& root, const std::string& scratch,
                                 const TreeCheck& check) {
    TreeCount count;
    for (const auto& it : fs::recursive_directory_iterator(root)) {
        const std::string rel = "/" + it.path().lexically_relative(root).string();
        SCOPED_TRACE(rel);
        struct stat st {};
        EXPECT_EQ(::lstat(it.path().c_str(), &st), 0);
        const pp::WireEntry e = entry_of(plugin.reply(Op::Stat{rel}));
        EXPECT_EQ(e.is_dir, S_ISDIR(st.st_mode));
        EXPECT_EQ(e.is_symlink, S_ISLNK(st.st_mode));
        EXPECT_TRUE(e.mtime.has_value());
        // A folder's time is the oracle's own once it wrote into the folder.
        if (e.mtime && (S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && check.link_times))) {
            EXPECT_EQ(*e.mtime, static_cast<std::uint64_t>(st.st_mtime));
        }
        if (S_ISLNK(st.st_mode)) {
            // A link's own mode means nothing on Linux; its size is its target's.
            const std::string target = fs::read_symlink(it.path()).string();
            EXPECT_EQ(e.size, target.size());
            expect_every_read(plugin, rel, target, scratch, check.streams);
            ++count.links;
        } else if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(e.mode, st.st_mode & 07777);
            EXPECT_EQ(e.size, static_cast<std::uint64_t>(st.st_size));
            expect_every_read(plugin, rel, read_file(it.path()), scratch, check.streams);
            ++count.files;
        }
    }
    return count;
}

void expect_copy_out_cancelled_mid_file(const std::string& program, const std::string& archive,
                                        const std::string& path, std::uint64_t size, const std::string& scratch) {
    using Clock = std::chrono::steady_clock;
    const std::string pipe = scratch + "/copy.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opened first, so that the plugin's open of the pipe does not wait.
    base::UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    auto session = PluginSession::start({.program = program, .args = {archive}});
    ASSERT_TRUE(session) << session.error();
    const int fd = session->fd();
    constexpr std::uint64_t kId = 41;
    ASSERT_TRUE(pp::write_message(fd, pp::PluginMessage::Request{kId, Op::DownloadLocal{path, pipe, 0, ~std::uint64_t{0}}}));

    // The pipe is read at about 32 MB/s, until the plugin closes its end.
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> ended{false};
    std::thread drain([&] {
        std::string buf(65536, '\0');
        bool opened = false;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            pollfd p{reader.get(), POLLIN, 0};
            ::poll(&p, 1, 100);
            const ssize_t n = ::read(reader.get(), buf.data(), buf.size());
            if (n > 0) {
                opened = true;
                received += static_cast<std::uint64_t>(n);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            } else if (n == 0 && opened) {
                break;
            } else if (n == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ended = true;
    });
    const auto asked = Clock::now();
    while (received < (1u << 20) && !ended && Clock::now() - asked < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(received.load(), 1u << 20) << "the copy did not start";
    const auto cancelled = Clock::now();
    ASSERT_TRUE(pp::write_message(fd, pp::PluginMessage::Cancel{kId}));
    auto reply = await_answer(fd, kId);
    const auto answered = Clock::now() - cancelled;
    drain.join();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(error_text(*reply), "cancelled") << describe(*reply);
    EXPECT_LT(answered, std::chrono::milliseconds(1000));
    EXPECT_LT(received.load(), size / 2) << "the copy went on after the cancel";
    // And the plugin serves the next request.
    auto next = session->call(Op::Stat{path});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(entry_of(*next).size, size);
}

namespace {

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

mode_t current_umask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// An item the plugin makes, named by it when `named`, as the host asks.
pp::DownloadItem made_item(const BatchFile& f, const std::string& temp, const std::string& name) {
    pp::DownloadItem item{f.source, temp};
    item.create = true;
    item.mode = f.mode;
    item.size = f.data.size();
    item.mtime_secs = f.mtime;
    item.publish_as = name;
    return item;
}

}  // namespace

std::vector<std::string> expect_batch_copies(test_support::PluginClient& plugin, const std::vector<BatchFile>& files,
                                             const std::string& out) {
    fs::create_directories(out);
    const mode_t mask = current_umask();
    Op::DownloadBatch batch;
    std::vector<const BatchFile*> asked;
    std::set<std::string> want_names;
    for (auto f = files.rbegin(); f != files.rend(); ++f) {
        const std::string name = fmt::format("{}/f{:04}", out, batch.items.size());
        if (batch.items.size() % 2 == 0) {
            batch.items.push_back(made_item(*f, name + ".part", name));
        } else {
            batch.items.push_back({f->source, name});
            write_file(name, "old contents, longer than some of the files");
        }
        want_names.insert(fs::path(name).filename().string());
        asked.push_back(&*f);
    }
    auto result = plugin.request(batch);
    EXPECT_NE(result.reply.get_if<Reply::Ok>(), nullptr) << describe(result.reply);
    EXPECT_EQ(result.items.size(), files.size());
    std::vector<std::string> told;
    std::vector<bool> seen(batch.items.size(), false);
    for (const auto& item : result.items) {
        if (item.index >= batch.items.size()) {
            ADD_FAILURE() << "item " << item.index << " was never asked for";
            continue;
        }
        const pp::DownloadItem& it = batch.items[item.index];
        const BatchFile& f = *asked[item.index];
        SCOPED_TRACE(f.source);
        EXPECT_FALSE(seen[item.index]) << "told twice";
        seen[item.index] = true;
        EXPECT_FALSE(item.failed) << item.message;
        told.push_back(f.source);
        const std::string path = it.create ? it.publish_as : it.local_destination;
        EXPECT_TRUE(read_file(path) == f.data) << "the copy differs";
        if (!it.create) continue;
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, f.mode & ~mask);
        if (f.mtime) {
            EXPECT_EQ(st.st_mtim.tv_sec, *f.mtime);
        }
    }
    EXPECT_EQ(names_in(out), want_names) << "a temporary was left, or a file not made";
    return told;
}

void expect_batch_refusals(test_support::PluginClient& plugin, const BatchFile& file, const std::string& folder,
                           const std::string& out) {
    fs::create_directories(out);
    write_file(out + "/there", "kept");
    write_file(out + "/replaced", "old");
    write_file(out + "/aimed-at", "kept too");
    ASSERT_EQ(::symlink("aimed-at", (out + "/link").c_str()), 0);
    struct Case {
        std::string source;
        std::string temp;   // the item's local file
        std::string named;  // the name the plugin gives it ("": a file the host made)
        bool create = true;
        bool replace = false;
        std::uint64_t size;
        std::optional<pp::PluginErrorKind> kind;  // of the failure; nothing: copied
        std::string text;                         // the failure's text ("": any)
    };
    const std::uint64_t size = file.data.size();
    const std::vector<Case> cases = {
        {"/no/such/file", ".t-missing", "missing", true, false, size, pp::PluginErrorKind::NotFound, ""},
        {folder, ".t-folder", "folder", true, false, 0, pp::PluginErrorKind::NotADirectory, ""},
        {file.source, ".t-size", "size", true, false, size + 1, pp::PluginErrorKind::Other,
         fmt::format("the entry holds {} bytes, its listed size is {}", size, size + 1)},
        {file.source, ".t-there", "there", true, false, size, pp::PluginErrorKind::AlreadyExists,
         "target already exists: " + out + "/there"},
        {file.source, ".t-link", "link", true, false, size, pp::PluginErrorKind::AlreadyExists,
         "target already exists: " + out + "/link"},
        {file.source, ".t-replaced", "replaced", true, true, size, std::nullopt, ""},
        {file.source, "there", "", true, false, size, pp::PluginErrorKind::Other, ""},
        {file.source, "gone", "", false, false, size, pp::PluginErrorKind::Other, ""},
        {file.source, ".t-fine", "fine", true, false, size, std::nullopt, ""},
    };
    Op::DownloadBatch batch;
    for (const Case& c : cases) {
        if (!c.create) {
            batch.items.push_back({c.source, out + "/" + c.temp});
            continue;
        }
        BatchFile f = file;
        f.source = c.source;
        f.data.resize(static_cast<std::size_t>(c.size));
        pp::DownloadItem item = made_item(f, out + "/" + c.temp, c.named.empty() ? "" : out + "/" + c.named);
        item.replace = c.replace;
        batch.items.push_back(std::move(item));
    }
    auto result = plugin.request(batch);
    EXPECT_NE(result.reply.get_if<Reply::Ok>(), nullptr) << describe(result.reply);
    ASSERT_EQ(result.items.size(), cases.size());
    for (const auto& item : result.items) {
        ASSERT_LT(item.index, cases.size());
        const Case& c = cases[item.index];
        SCOPED_TRACE(c.temp + " " + c.named);
        EXPECT_EQ(item.failed, c.kind.has_value()) << item.message;
        if (item.failed && c.kind) {
            EXPECT_EQ(item.kind, *c.kind) << item.message;
            if (!c.text.empty()) {
                EXPECT_EQ(item.message, c.text);
            }
        }
    }
    EXPECT_EQ(read_file(out + "/there"), "kept");
    EXPECT_EQ(read_file(out + "/aimed-at"), "kept too");
    EXPECT_TRUE(fs::is_symlink(out + "/link"));
    EXPECT_TRUE(read_file(out + "/replaced") == file.data);
    EXPECT_TRUE(read_file(out + "/fine") == file.data);
    EXPECT_EQ(names_in(out), (std::set<std::string>{"there", "replaced", "aimed-at", "link", "fine"}));
}

void expect_batch_cancel_leaves_only_told(const std::string& program, const std::string& archive,
                                          const std::vector<BatchFile>& sources, const std::string& out) {
    ASSERT_GE(sources.size(), 6u);
    fs::create_directories(out);
    const std::string pipe = out + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    write_file(out + "/f00", "");
    // Entry 0 into a file there, 1 made and left to the host to name, 2 into
    // the pipe, then made files, every second one named by the batch.
    Op::DownloadBatch batch;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const BatchFile& f = sources[i];
        const std::string temp = out + fmt::format("/.t-f{:02}", i);
        if (i == 0) {
            batch.items.push_back({f.source, out + "/f00"});
        } else if (i == 2) {
            batch.items.push_back({f.source, pipe});
        } else {
            batch.items.push_back(made_item(f, temp, i > 2 && i % 2 == 0 ? out + fmt::format("/f{:02}", i) : ""));
        }
    }
    auto session = PluginSession::start({.program = program, .args = {archive}});
    ASSERT_TRUE(session) << session.error();
    const int fd = session->fd();
    ASSERT_TRUE(pp::write_message(fd, pp::PluginMessage::Request{7, batch}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(pp::write_message(fd, pp::PluginMessage::Cancel{7}));
    // The pipe's writer goes on once it has a reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    base::UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    std::vector<pp::PluginMessage::ItemDone> items;
    auto reply = await_answer(fd, 7, nullptr, &items);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(error_text(*reply), "cancelled") << describe(*reply);
    std::set<std::uint64_t> told;
    for (const auto& item : items) {
        EXPECT_FALSE(item.failed) << item.index << ": " << item.message;
        EXPECT_TRUE(told.insert(item.index).second) << "item " << item.index << " told twice";
    }
    EXPECT_TRUE(told.contains(0) && told.contains(1)) << "what came before the pipe was not told of";
    EXPECT_LT(told.size(), sources.size()) << "the batch went on after the cancel";
    std::set<std::string> want = {"pipe", "f00"};
    for (std::uint64_t i : told) {
        const pp::DownloadItem& item = batch.items[i];
        if (!item.create) continue;
        const std::string& path = item.publish_as.empty() ? item.local_destination : item.publish_as;
        want.insert(fs::path(path).filename().string());
        EXPECT_TRUE(read_file(path) == sources[i].data) << path;
    }
    EXPECT_EQ(names_in(out), want);
    // And the plugin serves the next request.
    auto next = session->call(Op::Stat{sources[0].source});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(entry_of(*next).size, sources[0].data.size());
}

}  // namespace zorvik::vane_testing
