// Directory sizes, the dialog tasks and the drop settling step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "ops/dialog_tasks.hpp"
#include "ops/dir_size.hpp"
#include "i18n/i18n.hpp"
#include "ops_fake_vfs.hpp"
#include "ops_test_util.hpp"
#include "vfs/local_vfs.hpp"
#include "zorvik/base/atomic_file.hpp"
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

// The tree is built so that each way of counting wrongly shows up as a different number: following
// link-to-big would add 100000 to the 10 bytes of d/ten, and adding the link's own size would add
// the length of its target path.
TEST(OpsDirSize, SumsRegularFilesWithoutFollowingLinks) {
    TempFolder t;
    t.mkdir("empty");
    t.write("d/ten", "0123456789");
    t.write("big", std::string(100000, 'b'));
    ::symlink(t.sub("big").c_str(), t.sub("d/link-to-big").c_str());
    ::symlink(t.sub("d").c_str(), t.sub("d-link").c_str());
    // Lengthening an empty file by truncate gives it a size of 1 GiB with no data written, so a
    // sum of allocated blocks would come out far below the 1 << 30 expected further down.
    std::string sparse = t.write("s/sparse", "");
    ASSERT_EQ(::truncate(sparse.c_str(), 1 << 30), 0);
    std::atomic<bool> stop{false};
    EXPECT_EQ(sum_directory(t.sub("empty"), stop), 0u);
    EXPECT_EQ(sum_directory(t.sub("d"), stop), 10u);
    EXPECT_EQ(sum_directory(t.sub("d-link"), stop), 10u) << "a starting link is measured through";
    EXPECT_EQ(sum_directory(t.sub("s"), stop), 1u << 30) << "apparent size";
    // A missing folder gives 0, the same as an empty one, so a caller cannot tell the two apart
    // from the sum.
    EXPECT_EQ(sum_directory(t.sub("missing"), stop), 0u);
}

TEST(OpsDirSize, StopAnswersWithoutATotal) {
    TempFolder t;
    for (int i = 0; i < 50; ++i) t.write("d/f" + std::to_string(i), "x");
    DirSizeJob job{"d", 7, 1, t.sub("d")};
    // The flag is set before the task starts, so the stop is seen without a second thread and
    // without depending on timing.
    job.flags.stop->store(true);
    auto done = dir_size_task(job);
    // A stopped job has an empty total rather than a part sum or 0, while name, generation and
    // side still come back so that the answer can be matched to its request.
    EXPECT_FALSE(done.total);
    EXPECT_EQ(done.name, "d");
    EXPECT_EQ(done.generation, 7u);
    EXPECT_EQ(done.side, 1);
    // The whole flags object is replaced because the old stop flag still holds true; with it the
    // second run would stop as well.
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
    // The folder from the first call is in the way, so this mkdir fails. The capture has to exist
    // before this call for the log line to be found.
    make_folder_task(local, t.sub("new"), 1);
    EXPECT_TRUE(log.contains("mkdir failed"));

    t.write("a", "1");
    t.write("b", "2");
    // The missing path stands between two good ones on purpose: b gets its mode only if the task
    // goes on after a failure, and the failure list must hold that one path alone.
    auto r = set_permissions_task(local, {t.sub("a"), t.sub("missing"), t.sub("b")}, 0600, t.path(), 0);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].first, t.sub("missing"));
    struct stat st;
    ::stat(t.sub("b").c_str(), &st);
    // The mask drops the file type bits that stat puts in the same field.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OpsDialogTasks, UnlockOutcomes) {
    // Only unlock is replaced, and the password picks the answer, so one object can produce
    // success, a wrong password and an unrelated failure.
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
    // An error of another kind than WrongPassword must not look like a mistyped password: it
    // becomes Failed, with the error's kind in front of its text.
    auto other = unlock_archive_task(vfs, "?", "/a.zip", 1);
    EXPECT_EQ(other.outcome, UnlockResult::Outcome::Failed);
    EXPECT_EQ(other.error, "plugin: crashed");
    EXPECT_EQ(other.side, 1);
}

TEST(OpsDialogTasks, PackScanCountsLinksAndFiles) {
    TempFolder t;
    t.write("sel/file", "x");
    // The links are relative and resolve to sel/file, so a scan that followed them would count 8
    // files instead of 1.
    for (int i = 0; i < 7; ++i) ::symlink("file", t.sub("sel/l" + std::to_string(i)).c_str());
    auto r = scan_pack_sources_task({t.sub("sel")});
    EXPECT_EQ(r.link_count, 7u);
    // The list of paths stops at 5 while the count goes on to 7, so link_count, not the size of
    // the list, is the true number.
    EXPECT_EQ(r.link_paths.size(), 5u);
    EXPECT_EQ(r.file_count, 1u);
}

// Every pair of entry kinds on the local disk: the source takes the
// target's name in place of what was there, and nothing else is left.
TEST(OpsDialogTasks, RenameOntoAnExistingEntry) {
    auto local = zorvik::vfs::LocalVfs::shared();
    struct Case {
        const char* name;
        bool source_folder, target_folder, source_link;
    };
    const Case cases[] = {
        {"file onto file", false, false, false},
        {"folder onto folder", true, true, false},
        {"file onto folder", false, true, false},
        {"folder onto file", true, false, false},
        {"link onto file", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder t;
        const std::string dir = t.mkdir("d");
        // The link's target lies outside d, so the listing of d at the end should still hold one
        // name. Reading d/dst then goes through the renamed link to the new content.
        if (c.source_link) {
            t.write("elsewhere", "new content");
            ASSERT_EQ(::symlink(t.sub("elsewhere").c_str(), t.sub("d/src").c_str()), 0);
        } else {
            t.write(c.source_folder ? "d/src/inner" : "d/src", "new content");
        }
        // A folder target gets a nested file, because a plain POSIX rename replaces an empty
        // folder but refuses one with entries.
        t.write(c.target_folder ? "d/dst/old/deep" : "d/dst", "old content");
        auto r = rename_entry_task(local, t.sub("d/src"), t.sub("d/dst"), true, 0);
        EXPECT_EQ(r.path, t.sub("d/dst"));
        // The streamed text is evaluated only when the expectation fails, so the empty optional is
        // not dereferenced on success.
        EXPECT_FALSE(r.error.has_value()) << *r.error;
        EXPECT_EQ(read_text(t.sub(c.source_folder ? "d/dst/inner" : "d/dst")), "new content");
        EXPECT_FALSE(is_there(t.sub("d/dst/old")));
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
        // Comparing the whole listing catches a source left behind as well as a temporary name
        // nobody removed.
        EXPECT_EQ(left, std::vector<std::string>{"dst"});
    }

    // Without overwrite an existing name is refused and nothing changes.
    TempFolder t;
    t.write("c", "C");
    t.write("d", "D");
    auto r = rename_entry_task(local, t.sub("c"), t.sub("d"), false, 0);
    // On refusal the result carries the source path, which is where the entry still is.
    EXPECT_EQ(r.path, t.sub("c"));
    EXPECT_EQ(read_text(t.sub("d")), "D");
}

// When the old folder cannot be removed after the exchange, the new entry
// has the name all the same, and the user is told where the rest of the old
// one is left and which file would not go.
TEST(OpsDialogTasks, AnOldFolderThatWillNotGoIsReported) {
    TempFolder t;
    t.write("d/src/new.txt", "new");
    t.write("d/dst/locked/stuck.txt", "old");
    // Removing a file needs write permission on its folder, so 0555 on locked keeps stuck.txt from
    // being deleted, while the folders above can still be renamed.
    ASSERT_EQ(::chmod(t.sub("d/dst/locked").c_str(), 0555), 0);
    zorvik::i18n::install_catalogues("en");
    auto r = zorvik::test_support::run_in_child([&]() -> int {
        // A process that may override file permissions would delete stuck.txt despite the mode, so
        // the child gives that up first. Exit code 2 means it could not, 1 that the rename
        // reported no error, and 0 that the expected report came.
        if (!zorvik::test_support::give_up_file_override()) return 2;
        auto done = rename_entry_task(zorvik::vfs::LocalVfs::shared(), t.sub("d/src"), t.sub("d/dst"), true, 0);
        // The child's memory is not shared with the test, so the message travels back through
        // standard output and is checked as r.out.
        std::fputs(done.error.value_or("").c_str(), stdout);
        return done.error ? 0 : 1;
    });
    ::chmod(t.sub("d/src/locked").c_str(), 0755);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(read_text(t.sub("d/dst/new.txt")), "new");
    // After the exchange the old folder sits under the source's name, which is why the remains are
    // looked for in d/src and not in d/dst.
    EXPECT_EQ(read_text(t.sub("d/src/locked/stuck.txt")), "old");
    EXPECT_NE(r.out.find(t.sub("d/src/locked/stuck.txt") + ": Permission denied"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("left as " + t.sub("d/src")), std::string::npos) << r.out;
}

// Where the file system cannot replace in one step, the old target waits
// under a temporary name of ours beside it (one a later clean-up knows),
// and goes once the new entry has its name.
TEST(OpsDialogTasks, OverwritingRenameSetsTheOldTargetAsideUnderATemporaryName) {
    auto vfs = std::make_shared<FakeVfs>("sftp");
    vfs->add_file("/dir/new", "new");
    vfs->add_file("/dir/old", "old");
    auto r = rename_entry_task(vfs, "/dir/new", "/dir/old", true, 1);
    EXPECT_FALSE(r.error.has_value()) << *r.error;
    EXPECT_EQ(vfs->data("/dir/old"), "new");
    const auto calls = vfs->calls();
    // The exact number matters because the calls are indexed below, and because an extra remove or
    // rename would mean another order of steps.
    ASSERT_EQ(calls.size(), 3u);
    const std::string prefix = "rename /dir/old -> /dir/";
    ASSERT_EQ(calls[0].rfind(prefix, 0), 0u) << calls[0];
    // The temporary name is not fixed, so it is cut out of the first call and reused to check the
    // later ones.
    const std::string aside = calls[0].substr(prefix.size());
    EXPECT_TRUE(zorvik::base::is_temp_beside_name(aside)) << aside;
    EXPECT_TRUE(aside.ends_with("-old")) << aside;
    EXPECT_EQ(calls[1], "rename /dir/new -> /dir/old");
    EXPECT_EQ(calls[2], "remove /dir/" + aside + " recursive");
    EXPECT_FALSE(vfs->exists("/dir/" + aside));
}

// Mend: the old target of an overwriting rename is set aside and put back
// when the rename fails, never removed first.
TEST(OpsDialogTasks, FailedOverwritingRenameKeepsTheOldTarget) {
    auto vfs = std::make_shared<FakeVfs>("sftp");
    vfs->add_file("/dir/new/x", "new");
    vfs->add_file("/dir/old/y", "precious");
    // The failure is tied to the source path, so moving /dir/old aside still works and only the
    // second rename fails, the point at which the old target has no name of its own.
    vfs->fail("rename", "/dir/new", VfsError(VfsErrorKind::PermissionDenied, "/dir/new"));
    zorvik::test_support::CaptureLog log;
    auto r = rename_entry_task(vfs, "/dir/new", "/dir/old", true, 1);
    EXPECT_EQ(r.path, "/dir/new");
    EXPECT_EQ(vfs->data("/dir/old/y"), "precious");
    EXPECT_EQ(vfs->data("/dir/new/x"), "new");
    EXPECT_TRUE(log.contains("rename failed"));
}

