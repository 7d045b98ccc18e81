// The engine's job dispatch: the event sequence of every job kind, labels
// and op names, and the delete and pack jobs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "ops/engine.hpp"
#include "ops_fake_vfs.hpp"
#include "ops_test_util.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/test_support/capture_log.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::ops;
using zorvik::ops::test::FakeVfs;
using zorvik::ops::test::final_outcome;
using zorvik::ops::test::is_there;
using zorvik::ops::test::progress_of;
using zorvik::ops::test::run_collect;
using zorvik::ops::test::shape;
using zorvik::test_support::ScopedEnv;
using zorvik::test_support::TempFolder;
using zorvik::test_support::read_text;

namespace {

// A packer that reports two items through the progress callback.
class PackingVfs : public FakeVfs {
public:
    using FakeVfs::FakeVfs;
    // Reports the count of items done so far, starting at 1, with the item's name in the archive.
    // The sources are not read, so their paths need not exist.
    zorvik::vfs::VfsResult<void> pack(const std::string& dest,
                                              const std::vector<zorvik::vfs::PackSource>& sources,
                                              std::int32_t, const std::string&, std::uint64_t, bool,
                                              zorvik::vfs::ProgressCallback progress) override {
        for (std::size_t i = 0; i < sources.size(); ++i) (*progress)(i + 1, sources[i].second);
        add_file(dest, "archive");
        return {};
    }
};

}  // namespace

TEST(OpsEngine, EventSequencePerJobKind) {
    TempFolder t;
    t.write("tree/a.txt", "0123456789");
    t.write("tree/sub/b.txt", "01234");
    t.write("m1", "x");
    t.write("m2", "y");
    t.write("d/one", "1");
    t.write("d/two", "2");
    t.write("d/three", "3");
    auto fake = std::make_shared<FakeVfs>();
    fake->add_file("/src/f.bin", "abcdefghij");
    fake->add_file("/del/x", "1");
    fake->add_file("/del/y", "2");
    auto packer = std::make_shared<PackingVfs>("zip");

    // The expected text is the shape of the event list, where a run of progress events is written
    // once as "Progress+"; how many there were is not checked here.
    struct Case {
        const char* name;
        TransferJob job;
        std::string expected;
    };
    std::vector<Case> cases;
    // The totals are bytes and then items: 10 + 5 bytes in two files.
    cases.push_back({"copy", CopyJob{{{t.sub("tree"), t.sub("tree-copy"), false}}},
                     "Totals{15,2} Progress+ Finished(done)"});
    // The scan comes before the totals, so a missing source ends the job with no other event.
    cases.push_back({"copy, scan fails", CopyJob{{{t.sub("missing"), t.sub("x"), false}}},
                     "Finished(failed: " + t.sub("missing") + ": No such file or directory (os error 2))"});
    // Within one file system a move is a rename: no bytes are counted and no progress is sent.
    cases.push_back({"move, renames", MoveJob{{{t.sub("m1"), t.sub("m1-moved"), false}, {t.sub("m2"), t.sub("m2-moved"), false}}},
                     "Totals{0,2} Finished(done)"});
    cases.push_back({"vfs copy", VfsTransferJob{{{"/src/f.bin", "/dst/f.bin", fake, fake, false, false}}},
                     "Preparing{0,0} Totals{10,1} Progress+ Finished(done)"});
    // An empty job still sends its full frame of events, so a listener can rely on Finished.
    cases.push_back({"vfs copy, empty", VfsTransferJob{}, "Preparing{0,0} Totals{0,0} Finished(done)"});
    cases.push_back({"delete", DeleteJob{{t.sub("d/one"), t.sub("d/two")}, true}, "Totals{0,2} Progress+ Finished(done)"});
    cases.push_back({"vfs delete", VfsDeleteJob{{"/del/x", "/del/y"}, fake}, "Totals{0,2} Progress+ Finished(done)"});
    cases.push_back({"pack", PackJob{"/out/a.zip", {{t.sub("m1-moved"), "m1"}, {t.sub("m2-moved"), "m2"}}, "", packer},
                     "Totals{0,2} Progress+ Finished(done)"});
    // Just the job is moved out of the case; its name and expected text are still needed
    // afterwards. The jobs run in table order, and the checks below look at what they left behind.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shape(run_collect(std::move(c.job))), c.expected);
    }
    EXPECT_EQ(zorvik::test_support::read_text(t.sub("tree-copy/sub/b.txt")), "01234");
    EXPECT_TRUE(is_there(t.sub("m1-moved")));
    EXPECT_FALSE(is_there(t.sub("m1")));
    EXPECT_FALSE(is_there(t.sub("d/one")));
    EXPECT_TRUE(is_there(t.sub("d/three")));
    EXPECT_EQ(fake->data("/dst/f.bin"), "abcdefghij");
    EXPECT_FALSE(fake->exists("/del/x"));
    EXPECT_TRUE(packer->exists("/out/a.zip"));
}

TEST(OpsEngine, LabelsAndOpNames) {
    // The root has no last component to show, so the label is a placeholder.
    EXPECT_EQ(item_label("/"), "?");
    EXPECT_EQ(item_label("/a/b.txt"), "b.txt");
    EXPECT_EQ(item_label("/a/dir/"), "dir");
    // A byte that is not valid UTF-8 is shown as U+FFFD, whose three bytes are EF BF BD.
    EXPECT_EQ(item_label(std::string("/a/bad\xff")), "bad\xEF\xBF\xBD");
    auto fake = std::make_shared<FakeVfs>();
    EXPECT_EQ(op_name(CopyJob{}), "copy");
    EXPECT_EQ(op_name(MoveJob{}), "move");
    EXPECT_EQ(op_name(VfsTransferJob{}), "vfs_copy");
    // Copy and move share one job type; the name follows the flag on the items, so the empty job
    // above counts as a copy.
    EXPECT_EQ(op_name(VfsTransferJob{{{"/a", "/b", fake, fake, true, false}}}), "vfs_move");
    EXPECT_EQ(op_name(DeleteJob{{}, true}), "delete");
    EXPECT_EQ(op_name(DeleteJob{{}, false}), "trash");
    EXPECT_EQ(op_name(VfsDeleteJob{}), "vfs_delete");
    EXPECT_EQ(op_name(PackJob{}), "pack");
    // A duration of zero must not lead to a division by zero.
    EXPECT_EQ(mb_per_s(0, std::chrono::nanoseconds(0)), "0.0");
    // A megabyte is 1048576 bytes here, so one of them in two seconds is 0.5.
    EXPECT_EQ(mb_per_s(1048576, std::chrono::seconds(2)), "0.5");
    // Part of a millisecond is dropped, not rounded up.
    EXPECT_EQ(elapsed_ms(std::chrono::milliseconds(1234) + std::chrono::nanoseconds(999)), 1234u);
}

TEST(OpsEngine, LocalDeleteStopsAtTheFirstFailure) {
    TempFolder t;
    const std::string a = t.write("a", "1"), b = t.sub("b-missing"), c = t.write("c", "3");
    zorvik::test_support::CaptureLog log;
    auto events = run_collect(DeleteJob{{a, b, c}, true});
    // Totals, one progress event for each of the two items tried, and Finished; c is never
    // reached.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(std::get<Totals>(events[0]), (Totals{0, 3}));
    EXPECT_EQ(std::get<Progress>(events[1]), (Progress{"a", 0, 0}));
    // Progress is sent before the item is deleted and carries the number already done, so the
    // failing item is announced with 1.
    EXPECT_EQ(std::get<Progress>(events[2]), (Progress{"b-missing", 0, 1}));
    EXPECT_TRUE(final_outcome(events).is_failed());
    EXPECT_FALSE(is_there(a));
    EXPECT_TRUE(is_there(c));
    // The batch record is written on failure too, and its count is the three files requested, not
    // the one deleted.
    bool batch = false;
    for (auto& r : log.records())
        if (r.message == "delete batch done") batch = r.field("files") == "3" && r.field("scheme") == "file";
    EXPECT_TRUE(batch);
    EXPECT_TRUE(log.contains("delete failed"));
}

TEST(OpsEngine, TrashMovesIntoTheHomeTrashAndRecordsRefusals) {
    TempFolder t;
    // The home trash lies under XDG_DATA_HOME, so this keeps the test out of the user's own trash.
    ScopedEnv data("XDG_DATA_HOME", t.sub("data"));
    const std::string a = t.write("work/a", "1"), b = t.sub("work/missing"), c = t.write("work/c", "3");
    auto events = run_collect(DeleteJob{{a, b, c}, false});
    // Compares the first 21 characters, exactly the length of the expected text, because the
    // failure message that follows depends on the system.
    EXPECT_EQ(shape(events).substr(0, 21), "Totals{0,3} Progress+");
    auto outcome = final_outcome(events);
    ASSERT_TRUE(outcome.is_failed());
    EXPECT_EQ(outcome.message.rfind("Error during a `trash` operation: ", 0), 0u) << outcome.message;
    // One event for a and one for the missing file; the job stops there, so c stays in place.
    EXPECT_EQ(progress_of(events).size(), 2u);
    EXPECT_TRUE(is_there(t.sub("data/Trash/files/a")));
    EXPECT_TRUE(is_there(t.sub("data/Trash/info/a.trashinfo")));
    EXPECT_TRUE(is_there(c));
}

// XDG_DATA_HOME is not pointed at this folder, so the record has to be found from the item's own
// path: files/a.txt belongs to info/a.txt.trashinfo.
TEST(OpsEngine, DeleteFromTheTrashDropsTheRecord) {
    TempFolder t;
    const std::string item = t.write("data/Trash/files/a.txt", "x");
    const std::string record = t.write("data/Trash/info/a.txt.trashinfo", "[Trash Info]\n");
    EXPECT_TRUE(final_outcome(run_collect(DeleteJob{{item}, true})).is_done());
    EXPECT_FALSE(is_there(item));
    EXPECT_FALSE(is_there(record));
}

TEST(OpsEngine, CancelledDeletesKeepTheRest) {
    TempFolder t;
    const std::string a = t.write("a", "1");
    CancelFlags flags;
    // The flag is set before the job starts. The totals are still sent, but the flag is checked
    // before the first item, so no progress follows and nothing is deleted.
    flags.stop->store(true);
    EXPECT_EQ(shape(run_collect(DeleteJob{{a}, true}, flags)), "Totals{0,1} Finished(cancelled)");
    EXPECT_TRUE(is_there(a));

    auto fake = std::make_shared<FakeVfs>();
    fake->add_file("/x", "1");
    fake->add_file("/y", "1");
    zorvik::test_support::CaptureLog log;
    EXPECT_EQ(shape(run_collect(VfsDeleteJob{{"/x", "/y"}, fake}, flags)), "Totals{0,2} Finished(cancelled)");
    EXPECT_TRUE(fake->exists("/x"));
    bool batch = false;
    // A cancelled batch is logged as well, with the two requested files although none was removed.
    for (auto& r : log.records())
        if (r.message == "delete batch done") batch = r.field("files") == "2" && r.field("scheme") == "fake";
    EXPECT_TRUE(batch);
}

TEST(OpsEngine, VfsDeleteFailureLeavesTheRemainingPaths) {
    auto fake = std::make_shared<FakeVfs>();
    fake->add_file("/x", "1");
    fake->add_file("/y", "1");
    // The error is tied to one path, so /y could have been deleted; that it is still there shows
    // the job stopped at the first failure.
    fake->fail("remove", "/x", zorvik::vfs::VfsError::io("boom"));
    auto events = run_collect(VfsDeleteJob{{"/x", "/y"}, fake});
    EXPECT_EQ(shape(events), "Totals{0,2} Progress+ Finished(failed: /x: io: boom)");
    EXPECT_TRUE(fake->exists("/y"));
}

TEST(OpsEngine, PackIgnoresTheStopFlagAndForwardsProgress) {
    auto packer = std::make_shared<PackingVfs>("zip");
    CancelFlags flags;
    flags.stop->store(true);
    auto events = run_collect(PackJob{"/out/b.zip", {{"/l/one", "one"}, {"/l/two", "two"}}, "", packer}, flags);
    auto progress = progress_of(events);
    // The engine sends one event of its own, with the archive's name and a count of 0, and the
    // packer adds one for each of the two sources.
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0], (Progress{"b.zip", 0, 0}));
    EXPECT_EQ(progress[2], (Progress{"two", 0, 2}));
    EXPECT_TRUE(final_outcome(events).is_done());

    // A file system that does not override pack fails the job with this message instead of
    // finishing without an archive.
    auto plain = std::make_shared<FakeVfs>();
    EXPECT_EQ(final_outcome(run_collect(PackJob{"/o.zip", {}, "", plain})).message,
              "scheme not yet implemented: pack not supported");
}

// A packer on the local disk that writes half an archive to its
// destination and then dies, as a killed plugin would; or, with `finish`,
// writes the whole one.
class DyingPacker : public FakeVfs {
public:
    explicit DyingPacker(bool finish) : FakeVfs("zip"), finish_(finish) {}
    zorvik::vfs::VfsResult<void> pack(const std::string& dest, const std::vector<zorvik::vfs::PackSource>&,
                                      std::int32_t, const std::string&, std::uint64_t, bool,
                                      zorvik::vfs::ProgressCallback) override {
        // O_EXCL refuses a path that exists, so the pack succeeds only if the engine hands over a
        // fresh name instead of the archive to be replaced. The mode 0600 differs from the old
        // archive's 0640, which lets the test see that the bits were carried over.
        const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return std::unexpected(zorvik::vfs::VfsError::io("exists"));
        const std::string data = finish_ ? "new archive" : "half";
        (void)!::write(fd, data.data(), data.size());
        ::close(fd);
        // SIGKILL cannot be caught, so no destructor or cleanup code gets to run after the
        // half-written file.
        if (!finish_) ::raise(SIGKILL);
        return {};
    }

private:
    bool finish_;
};

// A pack that replaces an archive and is killed half-way leaves the old
// archive whole under its name; one that completes replaces it, with its
// permission bits, and leaves nothing beside it.
TEST(OpsEngine, AKilledPackKeepsTheArchiveItReplaces) {
    TempFolder t;
    const std::string archive = t.write("tree.zip", "old archive");
    ASSERT_EQ(::chmod(archive.c_str(), 0640), 0);
    // The packer kills its whole process, so the first pack runs in a child and the test survives
    // to look at the disk.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PackJob job{archive, {{t.sub("a"), "a"}}, "", std::make_shared<DyingPacker>(false)};
        job.overwrite = true;
        (void)run_collect(job);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by signal shows that the child got as far as the packer; an early failure of the job
    // would have ended in a normal exit.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(read_text(archive), "old archive");
    EXPECT_FALSE(is_there(archive + ".zorvik-replaced"));

    // The same pack again, this time completed, with the remains of the killed one still in the
    // folder.
    PackJob job{archive, {{t.sub("a"), "a"}}, "", std::make_shared<DyingPacker>(true)};
    job.overwrite = true;
    auto events = run_collect(job);
    EXPECT_TRUE(final_outcome(events).is_done()) << shape(events);
    EXPECT_EQ(read_text(archive), "new archive");
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // What the killed pack left beside it is hidden and says what it was for.
    std::vector<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(t.path()))
        if (e.path() != archive) beside.push_back(e.path().filename().string());
    // One file remains after two packs: the part from the killed one. The completed pack has moved
    // its own into place.
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_TRUE(beside[0].starts_with(".zorvik-part-") && beside[0].ends_with("-tree.zip")) << beside[0];
}

TEST(OpsEngine, PackProgressNeverWaitsForAFullChannel) {
    // There is room for a single event and nobody reads while the callback runs, so a callback
    // that waited for space would hang this test.
    auto [tx, rx] = make_event_channel(1);
    auto cb = forward_pack_progress(std::make_shared<std::mutex>(), tx);
    (*cb)(1, "a");
    (*cb)(2, "b");  // dropped: the channel is full
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<Progress>(*first), (Progress{"a", 0, 1}));
    // The second event is gone for good and not held back for later; a listener must expect gaps
    // in the counts.
    EXPECT_FALSE(rx.try_recv());
}
