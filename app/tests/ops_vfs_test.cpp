// Copy and move between file systems: the file-copy methods, counting, the
// walk, the add-local batch, stopping, and the mends that keep a job from
// ever losing data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "i18n/i18n.hpp"
#include "ops/vfs_copy.hpp"
#include "ops_fake_vfs.hpp"
#include "ops_test_util.hpp"
#include "zorvik/base/process.hpp"
#include "vfs/local_vfs.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/test_support/capture_log.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::ops;
using zorvik::ops::test::FakeVfs;
using zorvik::ops::test::final_outcome;
using zorvik::ops::test::is_there;
using zorvik::ops::test::link_text;
using zorvik::ops::test::progress_of;
using zorvik::ops::test::run_collect;
using zorvik::ops::test::shape;
using zorvik::vfs::Capabilities;
using zorvik::vfs::VfsEntry;
using zorvik::vfs::VfsError;
using zorvik::vfs::VfsErrorKind;
using zorvik::vfs::VfsResult;
using zorvik::test_support::read_text;
using zorvik::test_support::TempFolder;

namespace {

// Builds a job with a single item. Callers give each file system next to its path, while the item
// takes both paths first and then both file systems. The defaults mean a copy that refuses an
// existing target.
TransferJob transfer(std::shared_ptr<zorvik::vfs::Vfs> src, std::string s,
                     std::shared_ptr<zorvik::vfs::Vfs> dst, std::string d, bool move = false,
                     bool overwrite = false) {
    return VfsTransferJob{{{std::move(s), std::move(d), std::move(src), std::move(dst), move, overwrite}}};
}

// Keeps the calls in the order they were made. The match is by plain prefix, so "write" also takes
// in "write_chunk", while "write /out/empty" with its space matches the whole-file call only.
std::vector<std::string> starting_with(const std::vector<std::string>& calls, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& c : calls)
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

// Goes through final_outcome, so a run whose last event is not Finished gives the text "no
// Finished" instead of reading a wrong event.
std::string message(const std::vector<OpEvent>& e) { return final_outcome(e).message; }

// Runs a job and sets the flags once `after` has passed.
std::vector<OpEvent> run_and_stop(TransferJob job, std::chrono::milliseconds after, bool remove_partial,
                                  std::chrono::milliseconds* took = nullptr) {
    // The worker receives a copy of these flags, but stop and remove_partial are reached through
    // pointers, so what the stopper stores is seen by the running job.
    CancelFlags flags;
    auto [tx, rx] = make_event_channel(kEventChannelBound);
    auto start = std::chrono::steady_clock::now();
    std::thread worker([job = std::move(job), flags, tx = std::move(tx)]() mutable {
        run_job(std::move(job), flags, std::move(tx));
    });
    std::thread stopper([&] {
        std::this_thread::sleep_for(after);
        // Set before stop, because a job that sees stop may end at once and has to find the wish
        // to remove the partial file already there.
        if (remove_partial) flags.remove_partial->store(true);
        flags.stop->store(true);
    });
    std::vector<OpEvent> events;
    while (auto e = rx.recv()) events.push_back(std::move(*e));
    // Taken when the event channel ends and before the threads are joined, so the time is that of
    // the job as its listener sees it.
    auto end = std::chrono::steady_clock::now();
    worker.join();
    stopper.join();
    // The waiting time before the stop is subtracted: a job that ends 130 ms after its start with
    // a stop at 100 ms gives 30. A job that ends before the stop gives a negative number.
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(end - start - after);
    return events;
}

// A listing that is the same at every depth: a folder that contains itself,
// as a link to an ancestor looks through a file system that follows links.
// A share whose folder /top holds a file and `links` links back to itself,
// followed by the server: every folder below lists the same.
class LoopVfs : public FakeVfs {
public:
    explicit LoopVfs(int links = 1) : links_(links) {}
    VfsResult<std::vector<VfsEntry>> list(const std::string& path) override {
        (void)FakeVfs::list("/");
        // Paths under /top get their listing from the code below, so for them the discarded
        // listing of "/" just above is the one call that reaches FakeVfs::list.
        if (path.rfind("/top", 0) != 0) return FakeVfs::list(path);
        std::vector<VfsEntry> out{VfsEntry{"f", std::nullopt, 1, 0100644, false, false}};
        // With links_ at 2 each folder holds "loop" and "loop1", both of which list the same
        // again, so the number of folders doubles at each level.
        for (int i = 0; i < links_; ++i)
            out.push_back(VfsEntry{i == 0 ? "loop" : fmt::format("loop{}", i), std::nullopt, 0, 040755, true, true});
        return out;
    }
    VfsResult<VfsEntry> stat(const std::string& path) override {
        if (path.rfind("/top", 0) == 0) {
            // The type is read off the end of the path: /top/loop/f is a file, /top/loop a folder.
            // The length test comes first because size() - 2 would wrap round on a shorter path.
            bool dir = path.size() < 2 || path.substr(path.size() - 2) != "/f";
            return VfsEntry{"x", std::nullopt, dir ? 0u : 1u, dir ? 040755u : 0100644u, dir, false};
        }
        return FakeVfs::stat(path);
    }
    // Gives the single byte that list and stat promise for f, then an empty string at any later
    // offset, which tells the reader that the file has ended.
    VfsResult<std::string> read_range(const std::string& path, std::uint64_t offset, std::uint64_t) override {
        if (path.rfind("/top", 0) == 0) return std::string(offset == 0 ? "x" : "");
        return std::string{};
    }
    // Without a ready total the job has to count by listing folders itself, so the counting meets
    // the loop as well as the copying.
    VfsResult<zorvik::vfs::TreeStats> stat_tree(const std::string&) override {
        return std::unexpected(VfsError::not_implemented("stat_tree not supported"));
    }

private:
    int links_;
};

// A source that only offers whole reads and says its file is huge.
class HugeFileVfs : public FakeVfs {
public:
    // Empty capabilities offer neither ranges nor streams nor local transfers, which leaves the
    // whole-file read as the way to get the bytes.
    HugeFileVfs() {
        Capabilities c;
        set_caps(c);
    }
    VfsResult<VfsEntry> stat(const std::string& path) override {
        // Only the reported size is huge; no data of that size exists. The ull suffix is needed
        // because 40 << 30 does not fit into an int.
        if (path == "/huge.iso") return VfsEntry{"huge.iso", std::nullopt, 40ull << 30, 0100644, false, false};
        return FakeVfs::stat(path);
    }
};

// A plugin that writes files to the local disk itself.
class DownloadingVfs : public FakeVfs {
public:
    // The switch decides whether the plugin says it can read ranges, and with it whether a
    // download is split into windows or asked for in one call.
    DownloadingVfs(bool ranges) {
        Capabilities c;
        c.can_local_transfer = true;
        c.can_read_range = ranges;
        set_caps(c);
    }
    VfsResult<void> download_local(const std::string& src, const std::string& local, std::uint64_t offset,
                                   std::uint64_t length) override {
        {
            // Guards the record of windows in case downloads run on more than one thread; the
            // scope ends before the file work so that the lock is not held during it.
            std::lock_guard l(m);
            windows.emplace_back(offset, length);
        }
        auto d = data(src).value_or("");
        // The file is opened without O_TRUNC because each window opens it again: truncating would
        // throw away the windows already written. Each call writes at its own offset.
        int fd = ::open(local.c_str(), O_WRONLY | O_CREAT, 0644);
        (void)!::pwrite(fd, d.data() + offset, length, static_cast<off_t>(offset));
        ::close(fd);
        return {};
    }
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
};

// A target that takes local files in a batch. It only remembers the sources it was given and does
// not add them to its own tree, so tests look at `added` and not at the stored files.
class AddLocalVfs : public FakeVfs {
public:
    AddLocalVfs() : FakeVfs("zip") {
        Capabilities c;
        c.can_add_local = true;
        c.can_stat_tree = true;
        set_caps(c);
    }
    VfsResult<void> add_local(const std::vector<zorvik::vfs::PackSource>& sources,
                              zorvik::vfs::ProgressCallback) override {
        // Assigned rather than appended, so it shows the last call alone: a batch split over two
        // calls would leave just the second part here.
        added = sources;
        return {};
    }
    std::vector<zorvik::vfs::PackSource> added;
};

// A source that is read through streams only, as an archive plugin that
// decodes as it goes: each file comes in chunks of `chunk` bytes.
class StreamingVfs : public FakeVfs {
public:
    // Streams are the one capability switched on, so the job has no range or local transfer to
    // fall back on.
    StreamingVfs() {
        Capabilities c;
        c.can_read_stream = true;
        set_caps(c);
    }
    VfsResult<std::uint64_t> open_read_stream(const std::string& path) override {
        std::lock_guard l(m);
        // The content is copied when the stream opens, and the ids count up from 1. The entry
        // stays in the map until the end is read or the stream is closed, which is what
        // open_streams counts.
        streams[++last] = data(path).value_or("");
        return last;
    }
    VfsResult<std::string> read_stream_next(std::uint64_t id) override {
        std::lock_guard l(m);
        auto it = streams.find(id);
        // An id that was closed, or whose end was already read, is gone from the map, so reading
        // on after the end is an error and not another empty part.
        if (it == streams.end()) return std::unexpected(VfsError::io("unknown stream"));
        // With chunk at 4, "twelve bytes" comes as three parts of 4 and then an empty one that
        // marks the end.
        std::string part = it->second.substr(0, chunk);
        it->second.erase(0, part.size());
        if (part.empty()) streams.erase(it);  // the end closes the stream, as the plugins do
        return part;
    }
    VfsResult<void> close_read_stream(std::uint64_t id) override {
        std::lock_guard l(m);
        // Erasing an id that is no longer there does nothing, so a close after the end was read
        // still succeeds.
        streams.erase(id);
        return {};
    }
    // Counts the streams that were opened but neither read to their end nor closed; after a job
    // this should be 0.
    std::size_t open_streams() {
        std::lock_guard l(m);
        return streams.size();
    }
    std::mutex m;
    std::map<std::uint64_t, std::string> streams;
    std::uint64_t last = 0;
    std::size_t chunk = 4;
};

}  // namespace

TEST(OpsVfsCopy, ChunkedMethodReadsAndWritesInFourMiBChunks) {
    auto src = std::make_shared<FakeVfs>();
    auto dst = std::make_shared<FakeVfs>();
    // 10 MiB is 10485760 bytes, which is two full chunks of 4194304 and a last one of 2097152, so
    // both a full and a short chunk are covered.
    src->add_file("/ten.bin", std::string(10u << 20, 'q'));
    src->add_file("/empty", "");
    zorvik::test_support::CaptureLog log;
    auto events = run_collect(transfer(src, "/ten.bin", dst, "/out/ten.bin"));
    EXPECT_EQ(shape(events), "Preparing{0,0} Totals{10485760,1} Progress+ Finished(done)");
    // Each read asks for a full chunk, even with only 2 MiB left. The fourth read starts at the
    // very end of the file and brings nothing, so it has no matching write among the three below.
    EXPECT_EQ(starting_with(src->calls(), "read_range"),
              (std::vector<std::string>{"read_range /ten.bin 0 4194304", "read_range /ten.bin 4194304 4194304",
                                        "read_range /ten.bin 8388608 4194304", "read_range /ten.bin 10485760 4194304"}));
    EXPECT_EQ(starting_with(dst->calls(), "write_chunk"),
              (std::vector<std::string>{"write_chunk /out/ten.bin 0", "write_chunk /out/ten.bin 4194304",
                                        "write_chunk /out/ten.bin 8388608"}));
    EXPECT_EQ(dst->data("/out/ten.bin")->size(), 10u << 20);

    // An empty file has no chunk to write, so it needs a write of its own to come into being at
    // the target.
    EXPECT_TRUE(final_outcome(run_collect(transfer(src, "/empty", dst, "/out/empty"))).is_done());
    EXPECT_EQ(dst->data("/out/empty"), "");
    EXPECT_EQ(starting_with(dst->calls(), "write /out/empty"), (std::vector<std::string>{"write /out/empty 0"}));
    // The log must also report the empty file as done with 0 bytes; it would be easy to lose if
    // the record were written only after a chunk.
    bool zero_event = false;
    for (auto& r : log.records())
        if (r.message == "vfs_copy file done" && r.field("file") == "empty") zero_event = r.field("bytes") == "0";
    EXPECT_TRUE(zero_event);
}

TEST(OpsVfsCopy, DownloadWindowsFollowTheRangeFlag) {
    TempFolder t;
    auto local = zorvik::vfs::LocalVfs::shared();
    for (bool ranges : {true, false}) {
        SCOPED_TRACE(ranges);
        auto plugin = std::make_shared<DownloadingVfs>(ranges);
        // 40 MiB is not a multiple of the 16 MiB window, so the split has to be 16, 16 and 8, with
        // the last window cut to what remains.
        plugin->add_file("/forty", std::string(40u << 20, 'd'));
        // Each round has its own target name, since the jobs run without overwrite and would
        // refuse a file left by the round before.
        std::string dst = t.sub(ranges ? "w.bin" : "one.bin");
        EXPECT_TRUE(final_outcome(run_collect(transfer(plugin, "/forty", local, dst))).is_done());
        using W = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
        if (ranges)
            EXPECT_EQ(plugin->windows, (W{{0, 16u << 20}, {16u << 20, 16u << 20}, {32u << 20, 8u << 20}}));
        else
            EXPECT_EQ(plugin->windows, (W{{0, 40u << 20}}));
        struct stat st;
        ASSERT_EQ(::stat(dst.c_str(), &st), 0);
        // The size is the end of the furthest window, so a missing last window would give 32 MiB
        // here.
        EXPECT_EQ(st.st_size, 40 << 20);
    }
}

TEST(OpsVfsCopy, TreesAcrossFileSystemsBothWays) {
    TempFolder t;
    auto local = zorvik::vfs::LocalVfs::shared();
    auto fake = std::make_shared<FakeVfs>();
    t.write("tree/a.txt", "A");
    t.write("tree/sub/b.txt", "BB");
    // local -> fake, a move: sources go once everything is there.
    auto events = run_collect(transfer(local, t.sub("tree"), fake, "/in/tree", true));
    // The 3 bytes are "A" and "BB" together, and the 2 counts files alone: the folders tree and
    // sub are not part of it.
    EXPECT_EQ(shape(events), "Preparing{0,0} Totals{3,2} Progress+ Finished(done)");
    EXPECT_EQ(fake->data("/in/tree/sub/b.txt"), "BB");
    EXPECT_FALSE(is_there(t.sub("tree")));
    // fake -> local, a copy into an existing folder (merged).
    t.write("back/keep.txt", "K");
    // The target folder exists and overwrite is off, yet the job is not refused: for a folder
    // source an existing folder is merged into, and keep.txt stays beside the new files.
    EXPECT_TRUE(final_outcome(run_collect(transfer(fake, "/in/tree", local, t.sub("back")))).is_done());
    EXPECT_EQ(read_text(t.sub("back/sub/b.txt")), "BB");
    EXPECT_EQ(read_text(t.sub("back/keep.txt")), "K");
    // The second job is a copy, so its source must still be there, unlike the moved tree above.
    EXPECT_TRUE(fake->exists("/in/tree/a.txt"));
}

// A tree copied out of an archive (or a connection) gets each entry's
// stored mode bits, less the creation mask and never setuid or setgid, and
// its modification time, whichever way its bytes come: by ranges, by a
// stream or by the plugin's own download.
TEST(OpsVfsCopy, CopiesOutKeepTheEntriesModesAndTimes) {
    TempFolder t;
    auto local = zorvik::vfs::LocalVfs::shared();
    // The expected modes depend on the mask of the process running the test, so it is read rather
    // than assumed; 022 stands in if it cannot be read.
    const mode_t mask = zorvik::base::process_umask().value_or(022);
    std::vector<std::pair<const char*, std::shared_ptr<FakeVfs>>> sources{
        {"ranges", std::make_shared<FakeVfs>()},
        {"stream", std::make_shared<StreamingVfs>()},
        {"download", std::make_shared<DownloadingVfs>(true)}};
    for (auto& [how, src] : sources) {
        SCOPED_TRACE(how);
        src->add_file("/tree/bin/run.sh", "#!/bin/sh\n");
        src->add_file("/tree/secret", "s");
        src->set_meta("/tree", 040750, {1'500'000'000, 0});
        src->set_meta("/tree/bin", 040700, {1'500'000'100, 0});
        // 0106755 is a regular file with setuid and setgid on top of 0755, so a mode passed on
        // unfiltered would carry 06000 too much. The quarter second shows whether the part below a
        // second survives.
        src->set_meta("/tree/bin/run.sh", 0106755, {1'400'000'000, 250'000'000});
        src->set_meta("/tree/secret", 0100600, {1'300'000'000, 0});
        const std::string out = t.sub(std::string("out-") + how);
        auto events = run_collect(transfer(src, "/tree", local, out));
        ASSERT_TRUE(final_outcome(events).is_done()) << shape(events);
        struct Want {
            std::string path;
            mode_t mode;
            std::int64_t secs;
            long nanos;
        };
        // With a mask of 022 the script keeps 0755 and the folder 0750. The folder times are the
        // delicate ones: creating an entry inside a folder changes its time, so they hold only if
        // they are set after the contents.
        for (const Want& w : {Want{out, 0750 & ~mask, 1'500'000'000, 0}, Want{out + "/bin", 0700 & ~mask, 1'500'000'100, 0},
                              Want{out + "/bin/run.sh", 0755 & ~mask, 1'400'000'000, 250'000'000},
                              Want{out + "/secret", 0600 & ~mask, 1'300'000'000, 0}}) {
            struct stat st {};
            ASSERT_EQ(::stat(w.path.c_str(), &st), 0) << w.path;
            // The mask 07777 keeps the setuid and setgid bits in the comparison; with 0777 a
            // leaked bit would go unnoticed.
            EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
            EXPECT_EQ(st.st_mtim.tv_sec, w.secs) << w.path;
            EXPECT_EQ(st.st_mtim.tv_nsec, w.nanos) << w.path;
        }
    }
}

TEST(OpsVfsCopy, UnreadableFolderIsSkippedByACopy) {
    auto src = std::make_shared<FakeVfs>();
    auto dst = std::make_shared<FakeVfs>();
    src->add_file("/t/ok.txt", "1");
    src->add_file("/t/locked/x.txt", "2");
    // Only the listing of this one folder is refused. The copy still makes the folder, leaves it
    // empty and ends as done, so the expectations below check the folder and its content
    // separately.
    src->fail("list", "/t/locked", VfsError(VfsErrorKind::PermissionDenied, "/t/locked"));
    EXPECT_TRUE(final_outcome(run_collect(transfer(src, "/t", dst, "/d"))).is_done());
    EXPECT_TRUE(dst->exists("/d/ok.txt"));
    EXPECT_TRUE(dst->exists("/d/locked"));
    EXPECT_FALSE(dst->exists("/d/locked/x.txt"));
}

TEST(OpsVfsCopy, SourceWithoutStatIsTriedAsAFolder) {
    auto src = std::make_shared<FakeVfs>();
    auto dst = std::make_shared<FakeVfs>();
    src->add_file("/t/f.txt", "1");
    // Without stat the job cannot ask whether /t is a file or a folder, so it can only find out by
    // trying to list it.
    src->set_stat_supported(false);
    EXPECT_TRUE(final_outcome(run_collect(transfer(src, "/t", dst, "/d"))).is_done());
    EXPECT_EQ(dst->data("/d/f.txt"), "1");
}

TEST(OpsVfsCopy, ExistingTargetWithoutOverwriteFailsBeforeWriting) {
    auto src = std::make_shared<FakeVfs>();
    auto dst = std::make_shared<FakeVfs>();
    src->add_file("/a", "new");
    dst->add_file("/b", "old");
    EXPECT_EQ(message(run_collect(transfer(src, "/a", dst, "/b"))), "target already exists: /b");
    EXPECT_EQ(dst->data("/b"), "old");
    // The prefix covers whole-file and chunk writes alike, so the refusal is shown to come before
    // any data is sent.
    EXPECT_TRUE(starting_with(dst->calls(), "write").empty());
    // The same pair of files is used again with overwrite on, which shows that the refusal came
    // from the flag and not from the files.
    EXPECT_TRUE(final_outcome(run_collect(transfer(src, "/a", dst, "/b", false, true))).is_done());
    EXPECT_EQ(dst->data("/b"), "new");
}

TEST(OpsVfsCopy, StopWhileACallIsPendingEndsTheJobPromptly) {
    auto src = std::make_shared<FakeVfs>();
    auto dst = std::make_shared<FakeVfs>();
    src->add_file("/slow", "data");
    src->set_stat_tree(false);
    std::chrono::milliseconds took{0};
    // The stop at 100 ms falls well inside the 3000 ms of delay, so it reaches a job that is
    // waiting for an answer and not one between two calls.
    src->set_delay(std::chrono::milliseconds(3000));
    auto events = run_and_stop(transfer(src, "/slow", dst, "/out"), std::chrono::milliseconds(100), false, &took);
    EXPECT_TRUE(final_outcome(events).is_cancelled());
    EXPECT_LT(took.count(), 3000) << "the job waited for the pending call";
}

TEST(OpsVfsCopy, AddLocalBatchSendsEverythingInOneCall) {
    TempFolder t;
    auto local = zorvik::vfs::LocalVfs::shared();
    auto zip = std::make_shared<AddLocalVfs>();
    // The archive is not empty at the start, because the total reported for a batch includes what
    // it already holds.
    for (int i = 0; i < 10; ++i) zip->add_file("/old" + std::to_string(i), "x");
    std::string f = t.write("new.txt", "n");
    auto events = run_collect(transfer(local, f, zip, "/dir/new.txt"));
    // 11 is the 10 old entries plus the new one. The byte total is 0 and no Progress event
    // appears, since this target does not report any progress.
    EXPECT_EQ(shape(events), "Preparing{0,0} Totals{0,11} Finished(done)");
    ASSERT_EQ(zip->added.size(), 1u);
    // The name inside the archive has no leading slash: the target /dir/new.txt becomes
    // dir/new.txt.
    EXPECT_EQ(zip->added[0], (zorvik::vfs::PackSource{f, "dir/new.txt"}));
    zip->add_file("/dir/new.txt", "exists");
    // The record of the first run has to go, or the check that nothing was sent the second time
    // could not hold.
    zip->added.clear();
    EXPECT_EQ(message(run_collect(transfer(local, f, zip, "/dir/new.txt"))), "target already exists: /dir/new.txt");
    EXPECT_TRUE(zip->added.empty());
}

// ---- mends: no job ever loses data ----

TEST(OpsVfsMend, CopyOntoOrIntoItselfIsRefusedBeforeWriting) {
    TempFolder t;
    auto local = zorvik::vfs::LocalVfs::shared();
    auto fake = std::make_shared<FakeVfs>();
    fake->add_file("/a/f", "keep");
    t.write("src/f", "keep");
    // Copying /a to /a/b/a would put the copy inside the tree being read, so the walk would keep
    // meeting its own output.
    EXPECT_EQ(message(run_collect(transfer(fake, "/a", fake, "/a/b/a"))), "target lies inside the source: /a/b/a");
    // Overwrite is on here, and the job must be refused all the same: opening the target for
    // writing would destroy the very bytes still to be read.
    EXPECT_EQ(message(run_collect(transfer(fake, "/a/f", fake, "/a/f", false, true))), "source and target are the same: /a/f");
    EXPECT_EQ(message(run_collect(transfer(local, t.sub("src"), local, t.sub("src/in")))),
              "target lies inside the source: " + t.sub("src/in"));
    // Counted after both jobs on the fake file system, so neither of them may have made even a
    // folder before its refusal.
    EXPECT_EQ(fake->count("write"), 0u);
    EXPECT_EQ(fake->count("mkdir"), 0u);
    EXPECT_EQ(fake->data("/a/f"), "keep");
    EXPECT_FALSE(is_there(t.sub("src/in")));
}

TEST(OpsVfsMend, OnlyNotFoundMeansTheTargetIsAbsent) {
    auto src = std::make_shared<FakeVfs>();
    auto dst = std::make_shared<FakeVfs>();
    src->add_file("/a", "new");
    dst->add_file("/b", "precious");
    // The target exists, but asking about it fails with a connection error. Taking this failure
    // for a missing file would let the copy write over "precious" without overwrite being set.
    dst->fail("stat", "/b", VfsError(VfsErrorKind::Plugin, "connection reset"));
    auto events = run_collect(transfer(src, "/a", dst, "/b"));
    EXPECT_EQ(message(events), "/b: cannot check the target: plugin: connection reset");
    EXPECT_EQ(dst->data("/b"), "precious");
    EXPECT_EQ(dst->count("write_chunk"), 0u);
}

TEST(OpsVfsMend, AReadStreamIsClosedOnEveryWayOutOfItsCopy) {
    auto src = std::make_shared<StreamingVfs>();
    src->add_file("/a.txt", "twelve bytes");
    {
        auto dst = std::make_shared<FakeVfs>();
        EXPECT_TRUE(final_outcome(run_collect(transfer(src, "/a.txt", dst, "/b.txt"))).is_done());
        EXPECT_EQ(dst->data("/b.txt"), "twelve bytes");
        // Here the stream was read to its end, which closes it by itself; the block below leaves
        // it halfway.
        EXPECT_EQ(src->open_streams(), 0u);
    }
    {
        // The target fails after the first chunk: the source's stream does
        // not stay open behind the failed copy.
        auto dst = std::make_shared<FakeVfs>();
        // The folder is made beforehand so that the write_chunk failure is what ends the copy, not
        // a missing parent.
        dst->add_dir("/full");
        dst->fail("write_chunk", "/full/b.txt", VfsError::io("No space left on device (os error 28)"));
        auto events = run_collect(transfer(src, "/a.txt", dst, "/full/b.txt"));
        ASSERT_TRUE(final_outcome(events).is_failed()) << shape(events);
        EXPECT_NE(message(events).find("No space left on device"), std::string::npos) << message(events);
        // At the default chunk of 4 only part of the 12 bytes had been read, so the stream is gone
        // only if the failed copy closed it explicitly.
        EXPECT_EQ(src->open_streams(), 0u);
    }
}

TEST(OpsVfsMend, AFolderTheTargetCannotMakeFailsTheCopy) {
    auto src = std::make_shared<FakeVfs>();
    src->add_file("/t/a.txt", "A");
    // An empty folder is the telling case: there is no file inside whose write would fail later,
    // so a failed mkdir is the only sign that it is missing.
    src->add_dir("/t/empty");
    {
        // Made by nobody: the copy does not end as done without the folder.
        auto dst = std::make_shared<FakeVfs>();
        dst->fail("mkdir", "/d/empty", VfsError(VfsErrorKind::PermissionDenied, "permission denied: /d/empty"));
        auto events = run_collect(transfer(src, "/t", dst, "/d"));
        ASSERT_TRUE(final_outcome(events).is_failed()) << shape(events);
        EXPECT_NE(message(events).find("/d/empty: the folder could not be made: "), std::string::npos)
            << message(events);
        // The message alone would not be enough; this makes sure the failure was real and the
        // folder is absent.
        EXPECT_FALSE(dst->exists("/d/empty"));
    }
    {
        // A folder that is there already, whatever mkdir answers about it, is merged into.
        auto dst = std::make_shared<FakeVfs>();
        dst->add_dir("/d/empty");
        // The error is a general io one whose text merely mentions that the folder exists. The job
        // must go by whether the folder is there, as servers word this differently.
        dst->fail("mkdir", "/d/empty", VfsError::io("550 File exists"));
        EXPECT_TRUE(final_outcome(run_collect(transfer(src, "/t", dst, "/d"))).is_done());
        EXPECT_EQ(dst->data("/d/a.txt"), "A");
    }
}

TEST(OpsVfsMend, PartialRemovalTakesOnlyWhatTheCopyWrote) {
    auto src = std::make_shared<FakeVfs>();
    // 9 MiB makes chunks of 4, 4 and 1 MiB, so a stop after the first chunk leaves a file that is
    // plainly unfinished.
    src->add_file("/a", std::string(9u << 20, 'n'));
    src->set_stat_tree(false);
    {
        // Stopped while the first read is pending: the earlier file is untouched and stays.
        auto dst = std::make_shared<FakeVfs>();
        dst->add_file("/b", "precious");
        // The first read takes 1500 ms and the stop comes at 300 ms, so no byte has been written.
        // Removing the target now would delete a file the job had not touched, although
        // remove_partial is set.
        src->set_delay(std::chrono::milliseconds(1500), "read_range");
        auto events = run_and_stop(transfer(src, "/a", dst, "/b", false, true), std::chrono::milliseconds(300), true);
        EXPECT_TRUE(final_outcome(events).is_cancelled());
        EXPECT_EQ(dst->data("/b"), "precious");
        EXPECT_EQ(dst->count("remove"), 0u);
    }
    {
        // Stopped after the first chunk was written: the partial file goes.
        auto dst = std::make_shared<FakeVfs>();
        dst->add_file("/b", "precious");
        // With 300 ms for each read, the first chunk is there at about 300 ms and the second at
        // about 600 ms. The stop at 450 ms falls between them, so one chunk has been written.
        src->set_delay(std::chrono::milliseconds(300), "read_range");
        auto events = run_and_stop(transfer(src, "/a", dst, "/b", false, true), std::chrono::milliseconds(450), true);
        EXPECT_TRUE(final_outcome(events).is_cancelled());
        // The first chunk had already replaced the start of the old file, so nothing worth keeping
        // remains under the name.
        EXPECT_FALSE(dst->exists("/b"));
    }
    {
        // Without remove_partial the partial file stays.
        auto dst = std::make_shared<FakeVfs>();
        src->set_delay(std::chrono::milliseconds(300), "read_range");
        // Same timing as the case before, but with remove_partial off, so the written chunk must
        // stay.
        auto events = run_and_stop(transfer(src, "/a", dst, "/b"), std::chrono::milliseconds(450), false);
        EXPECT_TRUE(final_outcome(events).is_cancelled());
        EXPECT_TRUE(dst->exists("/b"));
    }
}

TEST(OpsVfsMend, MoveKeepsItsSourcesUnlessEverythingWasCopied) {
    struct Case {
        const char* name;
        bool failed_listing;
        bool hidden_entry;
        bool stat_tree;
    };
    // The cases differ in how the job can notice the loss: by an error from the listing, by a tree
    // count that does not match what was listed, or, with neither, not before the sources are
    // being removed.
    for (const Case& c : {Case{"failed listing", true, false, true}, Case{"entry dropped, stat_tree", false, true, true},
                          Case{"entry dropped, no stat_tree", false, true, false}}) {
        SCOPED_TRACE(c.name);
        auto src = std::make_shared<FakeVfs>();
        auto dst = std::make_shared<FakeVfs>();
        src->add_file("/t/a.txt", "A");
        src->add_file("/t/sub/b.txt", "B");
        // The C++ text holds an escaped backslash, so the name has a single one in it. This is the
        // file at risk, as a move that removed the whole folder would take it along uncopied.
        src->add_file("/t/sub/bad\\name", "hidden by the listing");
        src->set_stat_tree(c.stat_tree);
        if (c.failed_listing) src->fail("list", "/t/sub", VfsError::io("Input/output error (os error 5)"));
        if (c.hidden_entry) src->hide("bad\\name");
        auto events = run_collect(transfer(src, "/t", dst, "/d", true));
        EXPECT_TRUE(final_outcome(events).is_failed()) << shape(events);
        EXPECT_EQ(src->data("/t/sub/bad\\name"), "hidden by the listing");
        // An entry dropped silently, with no tree count to compare against, is left out here. For
        // that case the test asks only that the job fails and that the hidden file survives.
        if (c.stat_tree || c.failed_listing) {
            EXPECT_EQ(message(events).rfind("move incomplete: ", 0), 0u) << message(events);
            EXPECT_EQ(src->count("remove"), 0u) << "no source may go";
            EXPECT_TRUE(src->exists("/t/a.txt"));
        }
    }
}

TEST(OpsVfsMend, LinkLoopsInAWalkEnd) {
    TempFolder t;
    auto local = zorvik::vfs::LocalVfs::shared();
    auto fake = std::make_shared<FakeVfs>();
    t.write("top/f", "1");
    // The link points to the folder above top, so top/loop/top is top again and a walk that
    // follows links could go down without end.
    ASSERT_EQ(::symlink("..", t.sub("top/loop").c_str()), 0);
    EXPECT_TRUE(final_outcome(run_collect(transfer(local, t.sub("top"), fake, "/c"))).is_done());
    EXPECT_EQ(fake->data("/c/f"), "1");
    // The first pass through the link may be copied, but the second round must not start: the
    // local walk has to recognise a folder it is already in.
    EXPECT_FALSE(fake->exists("/c/loop/top/loop/top"));
    // The same tree that a copy ends as done is refused as a move, because removing the sources
    // after a walk that was cut short could lose files.
    auto moved = run_collect(transfer(local, t.sub("top"), fake, "/m", true));
    EXPECT_EQ(message(moved).rfind("move incomplete: ", 0), 0u) << message(moved);
    EXPECT_TRUE(is_there(t.sub("top/f")));

    // A file system without identities (a share whose server follows the
    // links): the folder that repeats its parents ends the walk and the
    // count, and is named; also where each folder holds two such links,
    // which no nesting limit would end in time.
    zorvik::i18n::install_catalogues("en");
    for (int links : {1, 2}) {
        SCOPED_TRACE(links);
        auto loop = std::make_shared<LoopVfs>(links);
        // The targets are /l1 and /l2, so the second round does not merge into what the first one
        // left.
        auto events = run_collect(transfer(loop, "/top", fake, fmt::format("/l{}", links)));
        ASSERT_TRUE(final_outcome(events).is_failed()) << shape(events);
        // The repeat is not reported at the first nested loop but at the third, when the listings
        // above it have been the same several times in a row.
        EXPECT_NE(message(events).find("/top/loop/loop/loop: the folder repeats the folders above it, a link loop"),
                  std::string::npos)
            << message(events);
        // With two links the folders double at each level, so ten levels alone would hold more
        // than a thousand of them. A limit of 80 listings holds only if the loop ends the whole
        // walk and not just one branch.
        EXPECT_LE(loop->count("list"), 2u * 40u);
    }
}

TEST(OpsVfsMend, WholeFileCopyIsCapped) {
    auto src = std::make_shared<HugeFileVfs>();
    auto dst = std::make_shared<FakeVfs>();
    // The file is registered as empty, and the class reports 40 GiB for it, so the refusal has to
    // rest on the reported size.
    src->add_file("/huge.iso", "");
    src->set_stat_tree(false);
    auto events = run_collect(transfer(src, "/huge.iso", dst, "/h"));
    // 42949672960 is 40 times 1 GiB, and the cap of 268435456 is 256 MiB. Such a read holds the
    // whole file in memory, so it has to be refused before it starts, which the read count of 0
    // confirms.
    EXPECT_EQ(message(events), "/huge.iso: file too large: 42949672960 bytes (cap 268435456)");
    EXPECT_EQ(src->count("read"), 0u);
    // A file within the cap is read with the cap, not without one.
    src->add_file("/small", "s");
    EXPECT_TRUE(final_outcome(run_collect(transfer(src, "/small", dst, "/s"))).is_done());
    EXPECT_EQ(starting_with(src->calls(), "read /small"), (std::vector<std::string>{"read /small cap=268435456"}));
}

TEST(OpsVfsMend, LocalTargetLinksAreReplacedNotWrittenThrough) {
    TempFolder t;
    auto local = zorvik::vfs::LocalVfs::shared();
    auto src = std::make_shared<FakeVfs>();
    src->add_file("/a", "new");
    // This file is not created, so the link dangles. If the copy wrote through the link, the file
    // would appear and be found below.
    const std::string victim = t.sub("elsewhere/victim");
    t.mkdir("elsewhere");
    ASSERT_EQ(::symlink(victim.c_str(), t.sub("target").c_str()), 0);
    // A look through the dangling link finds nothing, but the name itself is taken. Without
    // overwrite the copy must see the link and refuse.
    EXPECT_TRUE(final_outcome(run_collect(transfer(src, "/a", local, t.sub("target")))).is_failed());
    EXPECT_TRUE(final_outcome(run_collect(transfer(src, "/a", local, t.sub("target"), false, true))).is_done());
    EXPECT_FALSE(is_there(victim));
    // Reading the target gives the new content although the victim is still missing, so the name
    // must now belong to a regular file instead of the link.
    EXPECT_EQ(read_text(t.sub("target")), "new");
}

namespace {

// Looks at the folder itself and not below it. A folder that cannot be opened gives an empty list,
// the same as one without temporaries, so callers also check its files by other means.
std::vector<std::string> temporaries_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string_view(e->d_name).starts_with(".zorvik-part-")) out.emplace_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

}  // namespace

// A download the plugin reports as failed (its integrity check: CRC, AES
// authentication, size), or one that brought fewer bytes than asked, fails
// the job; nothing is left under the target's name, no temporary is left
// beside it, and a file it was to replace stays as it was.
TEST(OpsVfsIntegrity, FailedOrShortDownloadLeavesNothingBehind) {
    TempFolder t;
    auto local = zorvik::vfs::LocalVfs::shared();
    struct Case {
        const char* name;
        bool ranges;
        bool fails;
        const char* message_part;
    };
    const Case cases[] = {
        {"integrity check fails", true, true, "plugin: CRC error in /f"},
        {"integrity check fails, one window", false, true, "plugin: CRC error in /f"},
        {"short window", true, false, "bytes after copy, expected 16777216"},
        {"short single call", false, false, "bytes after copy, expected 20971520"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plugin = std::make_shared<FakeVfs>("plugin");
        Capabilities caps;
        caps.can_local_transfer = true;
        caps.can_read_range = c.ranges;
        // With ranges the first window should bring 16777216 bytes, without them the single call
        // all 20971520; these are the sizes that the short cases expect in the message.
        plugin->set_caps(caps);
        plugin->add_file("/f", std::string(20u << 20, 'f'));
        // Two different failures are set up: the plugin reports an error, or it reports success
        // and brings too little. The second is noticed only by comparing the size afterwards.
        if (c.fails)
            plugin->fail("download_local", "/f", VfsError(VfsErrorKind::Plugin, "CRC error in /f"));
        else
            plugin->set_download_short(1);
        const std::string dir = t.mkdir(c.name);
        auto fresh = run_collect(transfer(plugin, "/f", local, dir + "/f"));
        EXPECT_TRUE(final_outcome(fresh).is_failed()) << shape(fresh);
        EXPECT_NE(message(fresh).find(c.message_part), std::string::npos) << message(fresh);
        // The data is written under a temporary name first, but the user knows only the target, so
        // that internal name must not turn up in the message.
        EXPECT_EQ(message(fresh).find(".zorvik-part-"), std::string::npos) << message(fresh);
        EXPECT_FALSE(is_there(dir + "/f"));
        t.write(std::string(c.name) + "/old", "keep");
        // The second run replaces an existing file. It shows that the old file is exchanged only
        // after the download has passed its checks, since its content must outlast the failure.
        auto replaced = run_collect(transfer(plugin, "/f", local, dir + "/old", false, true));
        EXPECT_TRUE(final_outcome(replaced).is_failed()) << shape(replaced);
        EXPECT_EQ(read_text(dir + "/old"), "keep");
        // Checked after both runs, so a temporary left by either of them is found.
        EXPECT_TRUE(temporaries_in(dir).empty());
    }
}

// Every entry a copy could not take is named at its end, with how many;
// the rest is copied. A move that could not take everything keeps all its
// sources.
TEST(OpsVfsReport, EntriesACopyCannotTakeAreNamedAndTheRestIsCopied) {
    zorvik::i18n::install_catalogues("en");
    TempFolder t;
    auto local = zorvik::vfs::LocalVfs::shared();
    auto src = std::make_shared<FakeVfs>("plugin");
    src->add_file("/t/a.txt", "A");
    src->add_file("/t/back\\slash", "dropped by the listing");
    src->drop_reported("back\\slash");
    // Usual Linux file systems allow 255 bytes for a name, so 300 is refused by the disk itself
    // and not by a rule of the job.
    src->add_file("/t/" + std::string(300, 'n'), "name too long for the disk");
    src->add_link("/t/link");
    // The source has a folder named clash, and each target gets a plain file of that name below.
    // The folder cannot be merged into a file, so it counts as one error together with its
    // content.
    src->add_file("/t/clash/inner.txt", "a file of the same name is in the way");
    src->add_file("/t/big/f1", "1");
    // The listing of this folder is marked as cut off. The entry that was listed is still copied,
    // but the job has to say that there may be more.
    src->set_cut("/t/big");
    src->add_file("/t/sub/b.txt", "B");
    // One source serves both rounds, which works because the move has to keep it whole; the remove
    // count at the end therefore covers the copy and the move.
    for (bool move : {false, true}) {
        SCOPED_TRACE(move);
        const std::string out = t.sub(move ? "moved" : "copied");
        t.write(std::string(move ? "moved" : "copied") + "/clash", "in the way");
        auto events = run_collect(transfer(src, "/t", local, out, move));
        ASSERT_TRUE(final_outcome(events).is_failed()) << shape(events);
        const std::string text = message(events);
        // Five errors are the dropped name, the name that is too long, the link without a target,
        // the clash and the cut listing. A move words its summary differently, because the user
        // must know that the sources are still there.
        EXPECT_EQ(text.rfind(move ? "Move incomplete, the sources were kept: 5 errors: " : "Done with 5 errors: ", 0),
                  0u)
            << text;
        for (const char* part :
             {"/t/back\\slash: the name cannot be used here, not copied", "/t/link: the link has no target, not copied",
              "File name too long", "/clash: a file of the same name is in the way; the folder was not copied",
              "/t/big: only the first 1 entries of this folder could be listed"})
            EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
        EXPECT_EQ(read_text(out + "/a.txt"), "A");
        // This file lies in another folder than the failed entries, so its arrival shows that the
        // walk went on past them.
        EXPECT_EQ(read_text(out + "/sub/b.txt"), "B");
        EXPECT_EQ(read_text(out + "/big/f1"), "1");
        EXPECT_FALSE(is_there(out + "/link"));
        EXPECT_EQ(read_text(out + "/clash"), "in the way");
        EXPECT_EQ(src->count("remove"), 0u) << "a move keeps every source";
        EXPECT_TRUE(temporaries_in(out).empty());
    }
}

// A link entry of a plugin file system becomes a link on the local disk
// with the text it serves, taken as it stands; a text the disk cannot hold
// as a link target is named and the rest copied. Into another plugin file
// system a link is named, not turned into a file holding a path.
TEST(OpsVfsReport, LinkEntriesBecomeLinksOnTheLocalDiskOnly) {
    zorvik::i18n::install_catalogues("en");
    TempFolder t;
    auto local = zorvik::vfs::LocalVfs::shared();
    auto src = std::make_shared<FakeVfs>("plugin");
    src->add_file("/t/a.txt", "A");
    src->add_link("/t/up", "../../etc/passwd");
    // The length of 3 is needed: without it the string would end at the NUL and hold just "a", a
    // valid link target.
    src->add_link("/t/nul", std::string("a\0b", 3));
    // 5000 characters are more than the 4095 that a Linux path can hold beside its closing NUL.
    src->add_link("/t/long", std::string(5000, 'x'));
    auto events = run_collect(transfer(src, "/t", local, t.sub("out")));
    const std::string text = final_outcome(events).message;
    EXPECT_EQ(text.rfind("Done with 2 errors: ", 0), 0u) << text;
    EXPECT_NE(text.find("/t/nul: the link's target holds a NUL byte, not copied"), std::string::npos) << text;
    EXPECT_NE(text.find("/t/long: the link's target is longer than 4095 bytes, not copied"), std::string::npos) << text;
    // The text is compared by reading the link itself. It must arrive unchanged even though it
    // points out of the copied tree, and nothing is resolved or opened on the way.
    EXPECT_EQ(link_text(t.sub("out/up")), "../../etc/passwd");
    EXPECT_EQ(read_text(t.sub("out/a.txt")), "A");
    EXPECT_FALSE(is_there(t.sub("out/nul")));
    EXPECT_FALSE(is_there(t.sub("out/long")));

    auto other = std::make_shared<FakeVfs>("plugin");
    // The link is the source itself this time and not an entry met in a walk, and the summary uses
    // the singular for one error.
    auto into = run_collect(transfer(src, "/t/up", other, "/up"));
    EXPECT_EQ(final_outcome(into).message, "Done with 1 error: /t/up: a symbolic link, not copied") << shape(into);
    // The name must be absent altogether; an entry holding the text "../../etc/passwd" as its
    // content would pass for a copied file.
    EXPECT_FALSE(other->stat("/up"));
}

// What the plugin answers for one entry's data (it cannot decode it, a
// check fails) is that entry's failure: the rest is copied and the entry
// named. The host's failures to reach the plugin, the plugin's own failure
// to write the local disk, and a password the archive wants end the job.
TEST(OpsVfsReport, AnEntryThePluginCannotDecodeIsNamedAndTheRestCopied) {
    zorvik::i18n::install_catalogues("en");
    struct Case {
        const char* name;
        VfsError error;
        bool goes_on;
    };
    // The kind of the error does not decide alone: "crc answered" and "connection lost" are both
    // of kind Plugin, but only the first was made as the plugin's answer. A full disk ends the job
    // even as an answer, as later files would fail on it too.
    const Case cases[] = {
        {"crc answered", VfsError::plugin_answer(VfsErrorKind::Plugin, "CRC mismatch in b"), true},
        {"method answered", VfsError::plugin_answer(VfsErrorKind::SchemeNotImplemented, "unsupported method chain"),
         true},
        {"connection lost", VfsError(VfsErrorKind::Plugin, "plugin connection lost"), false},
        {"disk full answered",
         VfsError::plugin_answer(VfsErrorKind::Plugin, zorvik::base::os_error_text(ENOSPC)), false},
        {"password answered", VfsError::plugin_answer(VfsErrorKind::PasswordRequired, "the archive is encrypted"), false},
    };
    TempFolder t;
    auto local = zorvik::vfs::LocalVfs::shared();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto src = std::make_shared<FakeVfs>("plugin");
        Capabilities caps;
        // With local transfer as the only capability, each file is fetched by one download_local
        // call, which is the call made to fail for b.
        caps.can_local_transfer = true;
        src->set_caps(caps);
        // Each file is filled with its own letter, so a mix-up would show. The names put b in the
        // middle: a is copied before the failure, and c tells whether the job went on after it.
        for (const char* f : {"a", "b", "c"}) src->add_file(std::string("/t/") + f, std::string(1000, *f));
        src->fail("download_local", "/t/b", c.error);
        const std::string out = t.sub(c.name);
        auto events = run_collect(transfer(src, "/t", local, out));
        ASSERT_TRUE(final_outcome(events).is_failed()) << shape(events);
        const std::string text = message(events);
        EXPECT_NE(text.find("/t/b: " + c.error.text()), std::string::npos) << text;
        EXPECT_EQ(read_text(out + "/a"), std::string(1000, 'a'));
        EXPECT_FALSE(is_there(out + "/b"));
        if (c.goes_on) {
            EXPECT_EQ(text.rfind("Done with 1 error: ", 0), 0u) << text;
            EXPECT_EQ(read_text(out + "/c"), std::string(1000, 'c'));
        } else {
            // A job that was ended gives the bare error of the entry, without the "Done with"
            // summary, since the rest was not tried.
            EXPECT_EQ(text, "/t/b: " + c.error.text());
            EXPECT_FALSE(is_there(out + "/c"));
        }
        EXPECT_TRUE(temporaries_in(out).empty());
    }
}

// A plugin's failure on one file of a thousand names that file.
TEST(OpsVfsReport, AFailureOnOneFileOfAThousandNamesIt) {
    TempFolder t;
    auto local = zorvik::vfs::LocalVfs::shared();
    auto src = std::make_shared<FakeVfs>();
    // The number is padded to four digits, so the names run from f0000 to f0999 and f0500 lies in
    // the middle of the tree.
    for (int i = 0; i < 1000; ++i) src->add_file(fmt::format("/tree/f{:04}", i), "x");
    src->fail("read_range", "/tree/f0500", VfsError::io("Permission denied"));
    auto events = run_collect(transfer(src, "/tree", local, t.sub("out")));
    ASSERT_TRUE(final_outcome(events).is_failed()) << shape(events);
    // The whole message is compared: the path of the file, then the kind of the error, then its
    // text. Without the path the user could not tell which of the thousand files had failed.
    EXPECT_EQ(message(events), "/tree/f0500: io: Permission denied");
}
