// Pack sources: archive-name checks, the walk, throttled progress, read-stream
// channels and local download targets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zorvik/base/os_error.hpp"
#include "zorvik/plugin_protocol/packer.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::plugin_protocol {
namespace {

using test_support::TempFolder;

// Exercises the packing helpers through their public calls, with real files in a fresh TempFolder
// wherever the file system matters. The walk tests drive walk_pack_source with a small writer that
// records items or fails on purpose, so order, names and early stops show up as plain values. The
// progress tests hand PackProgress a clock they move themselves, which keeps the throttle exact
// and free of sleeps. The stream tests run pump_chunks on a thread with the sender that
// register_stream returned, and read the other end through the table by id.
TEST(CheckArchiveName, Table) {
    struct Row {
        std::string name;
        std::optional<std::string> ok;  // nothing: refused
        // Only a fragment of the message is matched. Accepted rows leave it empty, since it is
        // read for refused names alone.
        std::string error_part;
    };
    // Outer slashes are trimmed and inner ones kept, so "/a/b/" gives "a/b" but "a//b" stays. "//"
    // trims to nothing and fails like "". Only a component that is exactly "." or ".." is refused,
    // so "...", "..b" and "c." pass. The NUL row needs its explicit length 3, or the string would
    // end after "a".
    const Row rows[] = {
        {"/a/b/", "a/b", ""},
        {"a", "a", ""},
        {"a//b", "a//b", ""},
        {"...", "...", ""},
        {"a/..b/c.", "a/..b/c.", ""},
        {"//", std::nullopt, "pack entry has an empty archive name"},
        {"", std::nullopt, "pack entry has an empty archive name"},
        {"..", std::nullopt, "\"..\" component"},
        {"a/../../etc/passwd", std::nullopt, "\"..\" component"},
        {"/../x", std::nullopt, "\"..\" component"},
        {"a/./b", std::nullopt, "\".\" component"},
        {".", std::nullopt, "\".\" component"},
        {std::string("a\0b", 3), std::nullopt, "NUL"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = check_archive_name(r.name);
        // ASSERT comes before each dereference, because reading the value of a failed result, or
        // the error of a good one, is undefined. It also ends the whole table at the first such
        // row.
        if (r.ok) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *r.ok);
        } else {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error().kind, PluginErrorKind::Other);
            EXPECT_NE(got.error().message.find(r.error_part), std::string::npos) << got.error().message;
        }
    }
}

struct Walked {
    std::vector<std::string> items;  // "D name" or "F name"
    PluginResult<void> result;
};

// Runs the walk with a writer that accepts each item and appends it in call order, so `items`
// shows both what was visited and when. The final result is kept next to the items, which lets a
// test check what was delivered before a failure.
Walked walk(const std::string& path, const std::string& name, PackProgress& progress) {
    Walked w;
    w.result = walk_pack_source(path, name, progress, [&w](const PackItem& item) -> PluginResult<void> {
        if (auto* d = std::get_if<PackItem::Dir>(&item.value)) {
            // EXPECT and not ASSERT: ASSERT uses a bare return, which does not compile in a lambda
            // that returns a PluginResult.
            EXPECT_TRUE(S_ISDIR(d->status.st_mode));
            w.items.push_back("D " + d->archive_name);
        } else {
            const auto& f = std::get<PackItem::File>(item.value);
            EXPECT_FALSE(f.local_path.empty());
            w.items.push_back("F " + f.archive_name);
        }
        return {};
    });
    return w;
}

TEST(WalkPackSource, OrderLinksAndNames) {
    TempFolder tmp;
    tmp.write("d/b", "b");
    tmp.write("d/a/x", "x");
    tmp.write("d/B", "B");
    tmp.mkdir("d/empty");
    // Link targets are relative to the folder holding the link, so both point at entries that
    // exist. Their absence from the result therefore means links are skipped, not that they were
    // broken.
    ASSERT_EQ(::symlink("b", tmp.sub("d/link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink("a", tmp.sub("d/link-to-dir").c_str()), 0);
    tmp.write(std::string("d/bad\xff"), "?");

    PackProgress progress;
    auto w = walk(tmp.sub("d"), "top", progress);
    ASSERT_TRUE(w.result.has_value()) << w.result.error().message;
    // Siblings come in byte order, so "B" (0x42) precedes "a" (0x61), and a folder comes right
    // before its own content. The byte 0xFF is not valid UTF-8 and turns into U+FFFD, the bytes EF
    // BF BD. Neither link appears.
    std::vector<std::string> want = {"D top",     "F top/B",       "D top/a",     "F top/a/x",
                                     "F top/b",   "F top/bad\xEF\xBF\xBD", "D top/empty"};
    EXPECT_EQ(w.items, want);
    EXPECT_EQ(progress.count(), 4u);  // files only
}

TEST(WalkPackSource, SourcesThatAreLinksOrMissing) {
    TempFolder tmp;
    tmp.write("f", "x");
    tmp.mkdir("dir");
    ASSERT_EQ(::symlink("f", tmp.sub("lf").c_str()), 0);
    ASSERT_EQ(::symlink("dir", tmp.sub("ld").c_str()), 0);
    // A source that is itself a link succeeds with no items, whether it points at a file or a
    // folder.
    for (const char* link : {"lf", "ld"}) {
        PackProgress progress;
        auto w = walk(tmp.sub(link), link, progress);
        EXPECT_TRUE(w.result.has_value());
        EXPECT_TRUE(w.items.empty());
        EXPECT_EQ(progress.count(), 0u);
    }
    PackProgress progress;
    auto missing = walk(tmp.sub("nope"), "nope", progress);
    ASSERT_FALSE(missing.result.has_value());
    // The error is the bare system text, without the path.
    EXPECT_EQ(missing.result.error(), (PluginError{PluginErrorKind::Other, base::os_error_text(ENOENT)}));

    // An empty folder still yields one item, itself.
    auto single = walk(tmp.sub("dir"), "dir", progress);
    EXPECT_EQ(single.items, std::vector<std::string>{"D dir"});
}

TEST(WalkPackSource, WriterErrorStopsTheWalk) {
    TempFolder tmp;
    tmp.write("d/1", "");
    tmp.write("d/2", "");
    tmp.write("d/3", "");
    PackProgress progress;
    int calls = 0;
    auto r = walk_pack_source(tmp.sub("d"), "d", progress, [&](const PackItem& item) -> PluginResult<void> {
        ++calls;
        // The folder "d" and the file "d/1" are accepted first, so the error arises with work
        // already done and "d/3" still ahead.
        if (auto* f = std::get_if<PackItem::File>(&item.value); f && f->archive_name == "d/2")
            return std::unexpected(PluginError::other("disk full"));
        return {};
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "disk full");
    EXPECT_EQ(calls, 3);  // d, d/1, d/2
    // Only d/1 counts: folders are not counted, and neither is the file whose writer failed.
    EXPECT_EQ(progress.count(), 1u);
}

TEST(PackProgress, ReportsFirstThenAtMostEvery100ms) {
    // The start lies an hour after the clock's epoch, so the later step back of 500 ms keeps the
    // time positive.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<std::pair<std::uint64_t, std::string>> reports;
    PackProgress p([&](std::uint64_t n, const std::string& name) { reports.emplace_back(n, name); },
                   [&] { return now; });
    // 1000 items within 50 ms: one report, for the first.
    for (int i = 0; i < 1000; ++i) {
        p.tick("f" + std::to_string(i));
        // Moves the clock at i = 0, 20, ... 980, which is 50 steps of 1 ms. The tick for f0 comes
        // before the first step, so the last report stands at 0 ms.
        if (i % 20 == 0) now += std::chrono::milliseconds(1);
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::make_pair(std::uint64_t{1}, std::string("f0")));
    // Exactly 100 ms after the last report: reported.
    now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(100);
    p.tick("at 100");
    ASSERT_EQ(reports.size(), 2u);
    // The number is the running total, 1000 + 1, not the ticks since the last report.
    EXPECT_EQ(reports[1].first, 1001u);
    // A clock that goes backwards does not report.
    now -= std::chrono::milliseconds(500);
    p.tick("back");
    EXPECT_EQ(reports.size(), 2u);
    // The tick that was not reported is still counted.
    EXPECT_EQ(p.count(), 1002u);
}

TEST(PackProgress, TwoTicks150msApart) {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> counts;
    PackProgress p([&](std::uint64_t n, const std::string&) { counts.push_back(n); }, [&] { return now; });
    p.tick("a");
    // The gap of 150 ms exceeds the 100 ms limit, so the second tick reports as well.
    now += std::chrono::milliseconds(150);
    p.tick("b");
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2}));
}

TEST(ReadStreams, PumpAndTable) {
    ReadStreamTable table;
    auto [id1, tx1] = table.register_stream();
    auto [id2, tx2] = table.register_stream();
    EXPECT_EQ(id1, 1u);
    EXPECT_EQ(id2, 2u);

    // 600 KiB in chunks of at most 256 KiB, then the end.
    std::string source(600uz * 1024, 'q');
    std::size_t at = 0;
    std::thread producer([&, tx = std::move(tx1)]() mutable {
        pump_chunks(
            [&](char* buf, std::size_t len) -> std::expected<std::size_t, std::string> {
                // Once `at` reaches the source size this gives 0, which tells the pump that the
                // data has ended.
                std::size_t n = std::min(len, source.size() - at);
                std::memcpy(buf, source.data() + at, n);
                at += n;
                return n;
            },
            tx);
    });
    std::string got;
    std::vector<std::size_t> sizes;
    // Two layers: an empty optional means the stream is over, while a message holds either a chunk
    // or an error. Receiving happens while the producer is still running.
    while (auto m = table.find(id1)->recv()) {
        ASSERT_TRUE(m->has_value());
        sizes.push_back((*m)->size());
        got += **m;
    }
    producer.join();
    EXPECT_EQ(got, source);
    // 614400 bytes in chunks of 262144 leave a last one of 614400 - 524288 = 90112.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{kStreamChunkSize, kStreamChunkSize, 600uz * 1024 - 2 * kStreamChunkSize}));

    // A read error becomes one error message.
    std::thread failing([tx = std::move(tx2)]() mutable {
        pump_chunks([](char*, std::size_t) -> std::expected<std::size_t, std::string> {
            return std::unexpected(std::string("read failed"));
        }, tx);
    });
    auto m = table.find(id2)->recv();
    failing.join();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, StreamMessage(std::unexpected(std::string("read failed"))));
    EXPECT_EQ(m->error().kind, PluginErrorKind::Other);
    // Nothing follows the error; the stream is over after it.
    EXPECT_FALSE(table.find(id2)->recv().has_value());

    // A reader that knows why it failed sends the kind with the text, and
    // the reply made of it carries both.
    auto [id4, tx4] = table.register_stream();
    std::thread refused([tx = std::move(tx4)]() mutable {
        pump_chunks([](char*, std::size_t) -> std::expected<std::size_t, StreamError> {
            return std::unexpected(PluginError{PluginErrorKind::WrongPassword, "wrong password"});
        }, tx);
    });
    auto typed = table.find(id4)->recv();
    refused.join();
    ASSERT_TRUE(typed.has_value() && !typed->has_value());
    // reply() is called on a moved error, so `typed` must not be read afterwards.
    EXPECT_EQ(std::move(typed->error()).reply(), (PluginError{PluginErrorKind::WrongPassword, "wrong password"}));

    // Closing a stream stops a producer that is still sending.
    auto [id3, tx3] = table.register_stream();
    std::thread endless([tx = std::move(tx3)]() mutable {
        // This reader never reports an end, so only the closed stream can stop the pump. Joining
        // before close would wait forever.
        pump_chunks([](char*, std::size_t len) -> std::expected<std::size_t, std::string> { return len; }, tx);
    });
    EXPECT_TRUE(table.close(id3));
    endless.join();
    // The first close removed the entry, so a second one reports false and find gives null.
    EXPECT_FALSE(table.close(id3));
    EXPECT_EQ(table.find(id3), nullptr);
}

TEST(OpenLocalTarget, TruncatesAtZeroSeeksOtherwise) {
    TempFolder tmp;
    std::string path = tmp.write("t", "longer content");
    {
        // The inner block closes the descriptor before the file is read back. Opening at offset 0
        // alone empties the file, without any write.
        auto fd = open_local_target(path, 0);
        ASSERT_TRUE(fd.has_value()) << fd.error().message;
    }
    EXPECT_EQ(test_support::read_text(path), "");
    tmp.write("t", "abcd");
    {
        auto fd = open_local_target(path, 10);
        ASSERT_TRUE(fd.has_value());
        ASSERT_EQ(::write(fd->get(), "Z", 1), 1);
    }
    // The four old bytes stay, the write lands at offset 10, and the gap at offsets 4 to 9 reads
    // as six NUL bytes: 11 in all. The explicit length keeps those NULs in the expected string.
    EXPECT_EQ(test_support::read_text(path), std::string("abcd\0\0\0\0\0\0Z", 11));
    auto missing = open_local_target(tmp.sub("no/such/dir/f"), 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, base::os_error_text(ENOENT));
}

}  // namespace
}  // namespace zorvik::plugin_protocol
