// Directory sizes, the dialog tasks and the drop settling step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ops/dialog_tasks.hpp"
#include "ops/dir_size.hpp"
#include "ops_fake_vfs.hpp"
#include "ops_test_util.hpp"
#include "vfs/local_vfs.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/test_support/capture_log.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::ops;
using zorvik::ops::test::FakeVfs;
using zorvik::ops::test::is_there;
using zorvik::vfs::VfsError;
using zorvik::vfs::VfsErrorKind;
using zorvik::vfs::VfsResult;
using zorvik::test_support::read_text;
using zorvik::test_support::TempFolder;

TEST(OpsDirSize, SumsRegularFilesWithoutFollowingLinks) {
    TempFolder t;
    t.mkdir("empty");
    t.write("d/ten", "0123456789");
    t.write("big", std::string(100000, 'b'));
    ::symlink(t.sub("big").c_str(), t.sub("d/link-to-big").c_str());
    ::symlink(t.sub("d").c_str(), t.sub("d-link").c_str());
    std::string sparse = t.write("s/sparse", "");
    ASSERT_EQ(::truncate(sparse.c_str(), 1 << 30), 0);
    std::atomic<bool> stop{false};
    EXPECT_EQ(sum_directory(t.sub("empty"), stop), 0u);
    EXPECT_EQ(sum_directory(t.sub("d"), stop), 10u);
    EXPECT_EQ(sum_directory(t.sub("d-link"), stop), 10u) << "a starting link is measured through";
    EXPECT_EQ(sum_directory(t.sub("s"), stop), 1u << 30) << "apparent size";
    EXPECT_EQ(sum_directory(t.sub("missing"), stop), 0u);
}

TEST(OpsDirSize, StopAnswersWithoutATotal) {
    TempFolder t;
    for (int i = 0; i < 50; ++i) t.write("d/f" + std::to_string(i), "x");
    DirSizeJob job{"d", 7, 1, t.sub("d")};
    job.flags.stop->store(true);
    auto done = dir_size_task(job);
    EXPECT_FALSE(done.total);
    EXPECT_EQ(done.name, "d");
    EXPECT_EQ(done.generation, 7u);
    EXPECT_EQ(done.side, 1);
    job.flags = DirSizeFlags{};
    EXPECT_EQ(dir_size_task(job).total, 50u);
}

TEST(OpsDialogTasks, MakeFolderAndPermissions) {
    TempFolder t;
    auto local = zorvik::vfs::LocalVfs::shared();
    zorvik::test_support::CaptureLog log;
    auto made = make_folder_task(local, t.sub("new"), 1);
    EXPECT_EQ(made.path, t.sub("new"));
    EXPECT_TRUE(is_there(t.sub("new")));
    make_folder_task(local, t.sub("new"), 1);
    EXPECT_TRUE(log.contains("mkdir failed"));

    t.write("a", "1");
    t.write("b", "2");
    auto r = set_permissions_task(local, {t.sub("a"), t.sub("missing"), t.sub("b")}, 0600, t.path(), 0);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].first, t.sub("missing"));
    struct stat st;
    ::stat(t.sub("b").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OpsDialogTasks, UnlockOutcomes) {
    struct LockedVfs : FakeVfs {
        VfsResult<void> unlock(std::string password) override {
            if (password == "right") return {};
            if (password == "wrong") return std::unexpected(VfsError(VfsErrorKind::WrongPassword, "zip"));
            return std::unexpected(VfsError(VfsErrorKind::Plugin, "crashed"));
        }
    };
    auto vfs = std::make_shared<LockedVfs>();
    EXPECT_EQ(unlock_archive_task(vfs, "right", "/a.zip", 0).outcome, UnlockResult::Outcome::Unlocked);
    EXPECT_EQ(unlock_archive_task(vfs, "wrong", "/a.zip", 0).outcome, UnlockResult::Outcome::WrongPassword);
    auto other = unlock_archive_task(vfs, "?", "/a.zip", 1);
    EXPECT_EQ(other.outcome, UnlockResult::Outcome::Failed);
    EXPECT_EQ(other.error, "plugin: crashed");
    EXPECT_EQ(other.side, 1);
}

TEST(OpsDialogTasks, PackScanCountsLinksAndFiles) {
    TempFolder t;
    t.write("sel/file", "x");
    for (int i = 0; i < 7; ++i) ::symlink("file", t.sub("sel/l" + std::to_string(i)).c_str());
    auto r = scan_pack_sources_task({t.sub("sel")});
    EXPECT_EQ(r.link_count, 7u);
    EXPECT_EQ(r.link_paths.size(), 5u);
    EXPECT_EQ(r.file_count, 1u);
}

TEST(OpsDialogTasks, RenameOntoAnExistingEntry) {
    TempFolder t;
    auto local = zorvik::vfs::LocalVfs::shared();
    t.write("old.txt", "new content");
    t.write("taken.txt", "old content");
    auto r = rename_entry_task(local, t.sub("old.txt"), t.sub("taken.txt"), true, 0);
    EXPECT_EQ(r.path, t.sub("taken.txt"));
    EXPECT_EQ(read_text(t.sub("taken.txt")), "new content");
    EXPECT_FALSE(is_there(t.sub("old.txt")));

    t.write("dir-a/x", "A");
    t.write("dir-b/y", "B");
    r = rename_entry_task(local, t.sub("dir-a"), t.sub("dir-b"), true, 0);
    EXPECT_EQ(r.path, t.sub("dir-b"));
    EXPECT_EQ(read_text(t.sub("dir-b/x")), "A");
    EXPECT_FALSE(is_there(t.sub("dir-b/y")));
    EXPECT_FALSE(is_there(t.sub("dir-b.zorvik-replaced")));

    // Without overwrite an existing name is refused and nothing changes.
    t.write("c", "C");
    t.write("d", "D");
    r = rename_entry_task(local, t.sub("c"), t.sub("d"), false, 0);
    EXPECT_EQ(r.path, t.sub("c"));
    EXPECT_EQ(read_text(t.sub("d")), "D");
}

// Mend: the old target of an overwriting rename is set aside and put back
// when the rename fails, never removed first.
TEST(OpsDialogTasks, FailedOverwritingRenameKeepsTheOldTarget) {
    auto vfs = std::make_shared<FakeVfs>("sftp");
    vfs->add_file("/dir/new/x", "new");
    vfs->add_file("/dir/old/y", "precious");
    vfs->fail("rename", "/dir/new", VfsError(VfsErrorKind::PermissionDenied, "/dir/new"));
    zorvik::test_support::CaptureLog log;
    auto r = rename_entry_task(vfs, "/dir/new", "/dir/old", true, 1);
    EXPECT_EQ(r.path, "/dir/new");
    EXPECT_EQ(vfs->data("/dir/old/y"), "precious");
    EXPECT_EQ(vfs->data("/dir/new/x"), "new");
    EXPECT_TRUE(log.contains("rename failed"));
}

