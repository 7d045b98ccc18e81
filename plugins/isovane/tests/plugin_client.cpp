/*
 * Asks a running plugin for data and compares its replies with bytes or files known to be right.
 * expect_every_read() fetches one path by several routes, and compare_extracted_tree() applies it
 * to the regular files and links of an extracted tree. The cancel check starts a session of its
 * own, where one thread drains a named pipe while the calling thread sends the cancel and times
 * the answer.
 */
#include "plugin_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

#include <gtest/gtest.h>

namespace zorvik::vane_testing {

namespace fs = std::filesystem;
using pp::Op;
using pp::Reply;

// A linear congruential generator: the same seed gives the same bytes, and a shorter pattern is
// the start of a longer one. The top byte is taken because the low bits of such a generator repeat
// after few steps.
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
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print whole files into the
    // log.
    EXPECT_TRUE(bytes_of(plugin.reply(Op::Read{path, ~std::uint64_t{0}})) == want);
    const std::size_t at = want.size() / 3;
    // The range starts a third of the way in and is cut off at the end of the file: of 90,000
    // bytes it asks for 70,000 from 30,000 on and expects 60,000 back.
    EXPECT_TRUE(bytes_of(plugin.reply(Op::ReadRange{path, at, 70'000})) == want.substr(at, 70'000));
    ::unlink(scratch.c_str());
    // The scratch file was unlinked just before, so bytes left by an earlier path cannot pass for
    // this copy.
    auto r = plugin.reply(Op::DownloadLocal{path, scratch, 0, ~std::uint64_t{0}});
    ASSERT_NE(r.get_if<Reply::Ok>(), nullptr) << describe(r);
    EXPECT_TRUE(read_file(scratch) == want);
    if (!streams) return;
    auto id = plugin.reply(Op::OpenReadStream{path});
    ASSERT_NE(id.get_if<Reply::StreamId>(), nullptr) << describe(id);
    std::string streamed;
    // An empty chunk marks the end; the limit on rounds stops a stream that keeps sending.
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
    // The iterator does not follow links to folders, so such a link is checked as a link and not
    // walked into.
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
    // Here scratch must be an existing folder, and one without this pipe in it, since mkfifo fails
    // on a name already taken.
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
        // A read of the pipe gives 0 both before a writer has opened it and after the last one
        // closed it. This flag tells the two apart, so that only the second ends the loop.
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
    // Waits for 1 MiB so that the cancel meets a copy in progress; ended cuts the wait short if
    // the draining thread has already stopped.
    while (received < (1u << 20) && !ended && Clock::now() - asked < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(received.load(), 1u << 20) << "the copy did not start";
    const auto cancelled = Clock::now();
    ASSERT_TRUE(pp::write_message(fd, pp::PluginMessage::Cancel{kId}));
    auto reply = await_answer(fd, kId);
    const auto answered = Clock::now() - cancelled;
    // Joined before the reply is asserted, because a failed ASSERT returns, and destroying a
    // thread that is still joinable terminates the program. The answer was timed above, so the
    // draining does not count.
    drain.join();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(error_text(*reply), "cancelled") << describe(*reply);
    EXPECT_LT(answered, std::chrono::milliseconds(1000));
    // At least 1 MiB arrived before the cancel, so the file has to be well over 2 MiB for this
    // limit to hold.
    EXPECT_LT(received.load(), size / 2) << "the copy went on after the cancel";
    // And the plugin serves the next request.
    auto next = session->call(Op::Stat{path});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(entry_of(*next).size, size);
}

}  // namespace zorvik::vane_testing
