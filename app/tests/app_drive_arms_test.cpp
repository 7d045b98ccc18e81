// The drive bar's arms, the watcher refresh throttle, a watched folder going
// away and the trash view, driven through the deterministic runtime with a
// fake clock over an in-memory file system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "mem_vfs.hpp"
#include "app/app.hpp"
#include "zorvik/runtime/test_runtime.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::app;
using zorvik::runtime::TestRuntime;
using namespace std::chrono_literals;
using zorvik::drives::Drive;
using zorvik::drives::DriveActionResult;
using zorvik::vfs::VfsError;
using zorvik::vfs::VfsErrorKind;
using zorvik::watch::FolderEvent;
// The tests run an App without a window: H builds it over MemVfs, whose lists counter tells how
// often a folder was asked for, and TestRuntime runs its tasks and holds the clock. H::send steps
// a message and then runs the pending work, while rt->send leaves the tasks queued so that the
// state in between can be checked. Drives, drive actions and the trash are answered from fields of
// H that a test fills before it sends. Time moves only when a test advances it.
template <class T>
using VfsResult = zorvik::vfs::VfsResult<T>;

namespace {

using zorvik::app_tests::MemVfs;

// The mode 040755 carries the directory bit as well as the permissions; f below uses 0100644, a
// regular file, with a size of 1.
VfsEntry d(std::string n) { return {std::move(n), std::nullopt, 0, 040755, true, false}; }
VfsEntry f(std::string n) { return {std::move(n), std::nullopt, 1, 0100644, false, false}; }

// The member order matters: data takes a path from tmp, and rt comes after app so that the runtime
// is destroyed before the App its handler calls. The lambdas keep this, so an H must stay where it
// was built.
struct H {
    zorvik::test_support::TempFolder tmp;
    zorvik::test_support::ScopedEnv data{"XDG_DATA_HOME", tmp.sub("data")};
    std::shared_ptr<MemVfs> fs = std::make_shared<MemVfs>();
    std::unique_ptr<App> app;
    std::optional<TestRuntime<Message>> rt;
    std::vector<Drive> next_drives;
    std::vector<std::pair<std::string, bool>> actions;
    DriveActionResult action_result;
    zorvik::vfs::TrashListing trash;
    std::vector<std::vector<std::string>> trash_mounts;

    explicit H(std::uint64_t debounce = 1) {
        zorvik::i18n::install_catalogues("en");
        // This map is the whole file system. is_local_dir asks it as well, so a test makes a
        // folder disappear by erasing its key.
        fs->dirs["/"] = {d("home"), d("media")};
        fs->dirs["/home"] = {d("u")};
        fs->dirs["/home/u"] = {d("docs"), f("a")};
        fs->dirs["/home/u/docs"] = {f("x")};
        fs->dirs["/media"] = {d("stick")};
        fs->dirs["/media/stick"] = {f("photo")};
        AppEnv env;
        // The clock is the runtime's, and rt is filled only after App::start, so start-up itself
        // must not ask for the time.
        env.now = [this] { return std::chrono::steady_clock::time_point{} + rt->now(); };
        env.new_local_vfs = [this] { return fs; };
        env.home_dir_or_root = [] { return std::string("/home/u"); };
        env.is_local_dir = [this](const std::string& p) { return fs->dirs.count(p) > 0; };
        env.path_exists = [](const std::string&) { return false; };
        env.load_drives = [this] { return next_drives; };
        env.drive_action = [this](const std::string& dev, bool eject) {
            actions.emplace_back(dev, eject);
            return action_result;
        };
        env.list_trash = [this](const std::vector<std::string>& mounts) {
            trash_mounts.push_back(mounts);
            return trash;
        };
        // Set before the first run_pending, in which the drive list task reads it, so the tests
        // begin with the root drive alone.
        next_drives = {{"/", std::nullopt, std::string("/"), false}};
        zorvik::config::Config c;
        c.left_tabs = {"/home/u"};
        c.right_tabs = {"/home/u/docs"};
        c.watch_debounce_secs = debounce;
        auto [a, t] = App::start(std::move(c), std::nullopt, env);
        // The App is in place before the runtime gets its handler, because the handler steps
        // whatever app points to.
        app = std::move(a);
        t.add(app->drive_list_task());  // as the window does after its first frame
        rt.emplace([this](Message m) { return app->step(std::move(m)); });
        rt->submit(std::move(t));
        rt->run_pending();
    }
    void send(Message m) {
        rt->send(std::move(m));
        rt->run_pending();
    }
    void advance(std::chrono::milliseconds by) {
        rt->advance(by);
        rt->run_pending();
    }
    Tab& left() { return app->panels[kLeft].active_tab(); }
    int lists(const std::string& p) { return fs->lists[p]; }
    void changed(PanelSide side = kLeft) { send(msg::FolderChanged{side, FolderEvent::Changed, left().location}); }
    // Null covers both no dialog and a dialog of another kind.
    const dialog::Alert* alert() { return app->dialog ? std::get_if<dialog::Alert>(&*app->dialog) : nullptr; }
    std::vector<std::string> names(const Tab& t) {
        std::vector<std::string> out;
        for (const auto& e : t.visible_entries()) out.emplace_back(e.name);
        return out;
    }
};

}  // namespace

TEST(WatchRefresh, FirstChangeAtOnceThenOncePerInterval) {
    H h(0);  // 0 behaves as 1 s
    const int start = h.lists("/home/u");
    h.changed();
    EXPECT_EQ(h.lists("/home/u"), start + 1);
    // The first change listed at 0 ms and opened the interval. The one at 200 ms falls inside it
    // and waits: 200 + 799 = 999 ms is still too early, and one more millisecond completes the
    // second.
    h.advance(200ms);
    h.changed();
    EXPECT_EQ(h.lists("/home/u"), start + 1);
    h.advance(799ms);
    EXPECT_EQ(h.lists("/home/u"), start + 1);
    h.advance(1ms);
    EXPECT_EQ(h.lists("/home/u"), start + 2);
    // Ten changes within the next second: one delayed reload.
    for (int i = 0; i < 10; ++i) {
        // The delayed reload at 1000 ms opened a new interval, so the changes at 1050 to 1500 ms
        // all wait. Advancing one second reaches 2500 ms, past the end at 2000 ms, and gives a
        // single reload.
        h.advance(50ms);
        h.changed();
    }
    EXPECT_EQ(h.lists("/home/u"), start + 2);
    h.advance(1s);
    EXPECT_EQ(h.lists("/home/u"), start + 3);
    EXPECT_FALSE(h.app->refresh_throttles[kLeft].pending);
    // The other side has a throttle of its own.
    const int right = h.lists("/home/u/docs");
    h.send(msg::FolderChanged{kRight, FolderEvent::Changed, "/home/u/docs"});
    EXPECT_EQ(h.lists("/home/u/docs"), right + 1);
}

TEST(WatchRefresh, BurstGivesBoundedReloadsAndKeepsTheLastChange) {
    // Ten seconds hold the whole burst in one interval: the clock moves 1 ms at i = 0, 1000 and so
    // on up to 9000, only 10 ms in all.
    H h(10);
    const int start = h.lists("/home/u");
    for (int i = 0; i < 10000; ++i) {
        // The file appears just before the last report, so a throttle that dropped the tail of a
        // burst could leave it out of the listing.
        if (i == 9999) h.fs->dirs["/home/u"].push_back(f("last-one"));
        // The single Overflow at i = 5000 passes through the same throttle as the changes and
        // earns no reload of its own.
        h.rt->send(msg::FolderChanged{kLeft, i == 5000 ? FolderEvent::Overflow : FolderEvent::Changed, "/home/u"});
        if (i % 1000 == 0) h.rt->advance(1ms);
    }
    h.rt->run_pending();
    EXPECT_EQ(h.lists("/home/u"), start + 1);
    h.advance(10s);
    EXPECT_EQ(h.lists("/home/u"), start + 2);
    const auto shown = h.names(h.left());
    EXPECT_NE(std::find(shown.begin(), shown.end(), "last-one"), shown.end());
}

TEST(WatchRefresh, FolderGoneMovesToTheNearestExistingParent) {
    H h;
    h.send(msg::Panel{panel::GoToLocal{"/home/u/docs"}, kLeft});
    const auto gen = h.app->watch_generation[kLeft];
    // A stale report of a folder the side no longer shows changes nothing.
    h.send(msg::FolderChanged{kLeft, FolderEvent::Gone, "/home/u"});
    EXPECT_EQ(h.left().location, "/home/u/docs");
    EXPECT_EQ(h.app->watch_generation[kLeft], gen);

    // With both levels gone, the way up from /home/u/docs passes /home/u and ends at /home.
    h.fs->dirs.erase("/home/u/docs");
    h.fs->dirs.erase("/home/u");
    h.send(msg::FolderChanged{kLeft, FolderEvent::Gone, "/home/u/docs"});
    EXPECT_EQ(h.left().location, "/home");
    EXPECT_EQ(h.app->watch_generation[kLeft], gen + 1);
    EXPECT_FALSE(h.left().load_error.has_value());

    // An unmounted folder leaves for the folder above its mount point even
    // though the empty mount point is still there.
    h.send(msg::Panel{panel::GoToLocal{"/media/stick"}, kLeft});
    h.send(msg::FolderChanged{kLeft, FolderEvent::Unmounted, "/media/stick"});
    EXPECT_EQ(h.left().location, "/media");
    // The Gone and the Unmounted report each raised the generation by one; the GoToLocal between
    // them did not.
    EXPECT_EQ(h.app->watch_generation[kLeft], gen + 2);
}

TEST(Drives, ListAtStartAndOnChange) {
    H h;
    ASSERT_EQ(h.app->drives.size(), 1u);
    h.next_drives.push_back({"stick", std::string("/dev/sdb1"), std::string("/media/stick"), true});
    // These counts are the baseline: a change of drives alone must not cost a listing on either
    // side.
    const int left = h.lists("/home/u"), right = h.lists("/home/u/docs");
    h.send(msg::DrivesChanged{});
    EXPECT_EQ(h.app->drives, h.next_drives);
    // The mount table changed, but both folders are still there: neither lists again.
    EXPECT_EQ(h.lists("/home/u"), left);
    EXPECT_EQ(h.lists("/home/u/docs"), right);
    // The right side's folder went with a volume: only that side lists again,
    // and lands in a folder that exists.
    const auto left_generation = h.left().listing_generation;
    h.fs->dirs.erase("/home/u/docs");
    h.send(msg::DrivesChanged{});
    // The left side is judged by its own generation, not by the count for /home/u: the right side
    // may land in that folder and list it too.
    EXPECT_EQ(h.left().listing_generation, left_generation);
    // The reload asks for the lost folder first, and MemVfs counts that request although it cannot
    // succeed.
    EXPECT_GT(h.lists("/home/u/docs"), right);
    EXPECT_NE(h.app->panels[kRight].active_tab().location, "/home/u/docs");
}

TEST(Drives, OneActionAtATimeAndFailuresAlert) {
    H h;
    h.action_result = {false, std::nullopt, "Error mounting: not authorized\n(exit status: 1)"};
    // rt->send leaves the mount's task waiting, so the action is still under way when the eject
    // arrives.
    h.rt->send(msg::MountDrive{"/dev/sdb1", kRight});
    h.rt->send(msg::EjectDrive{"/dev/sdc1"});  // ignored: the mount still runs
    EXPECT_EQ(h.app->drive_action, std::optional<std::string>("/dev/sdb1"));
    h.rt->run_pending();
    ASSERT_EQ(h.actions.size(), 1u);
    EXPECT_EQ(h.actions[0], (std::pair<std::string, bool>("/dev/sdb1", false)));
    EXPECT_FALSE(h.app->drive_action.has_value());
    ASSERT_NE(h.alert(), nullptr);
    EXPECT_EQ(h.alert()->title, "Mount failed");
    EXPECT_EQ(h.alert()->body, "Error mounting: not authorized\n(exit status: 1)");
    // Cleared by hand, so that the alert seen next can only come from the eject.
    h.app->dialog.reset();
    h.send(msg::EjectDrive{"/dev/sdc1"});
    ASSERT_EQ(h.actions.size(), 2u);
    EXPECT_TRUE(h.actions[1].second);
    ASSERT_NE(h.alert(), nullptr);
    EXPECT_EQ(h.alert()->title, "Eject failed");
}

TEST(Drives, MountOpensItsMountPointNowOrWithTheNextList) {
    H h;
    h.action_result = {true, std::string("/media/stick"), ""};
    // The action reports the mount point itself, so the panel gets there although next_drives
    // still holds nothing but the root.
    h.send(msg::MountDrive{"/dev/sdb1", kRight});
    EXPECT_EQ(h.app->panels[kRight].active_tab().location, "/media/stick");
    EXPECT_EQ(h.left().location, "/home/u");

    // Without a reported mount point the list that follows tells it.
    h.action_result = {true, std::nullopt, ""};
    // Filled before the mount is sent, because the list is loaded again after it; the entry with
    // the device /dev/sdb1 then supplies /media/stick.
    h.next_drives = {{"/", std::nullopt, std::string("/"), false},
                     {"stick", std::string("/dev/sdb1"), std::string("/media/stick"), true}};
    h.send(msg::MountDrive{"/dev/sdb1", kLeft});
    EXPECT_EQ(h.left().location, "/media/stick");
    EXPECT_FALSE(h.app->pending_drive_open.has_value());
}

TEST(TrashView, OpensOverTheListingAndReplacesItself) {
    H h;
    // Written to the real temporary folder: the trash folders checked below are made on disk, not
    // in MemVfs.
    const std::string a = h.tmp.write("data/Trash/files/old.txt", "x");
    const std::string b = h.tmp.write("vol/.Trash-0/files/gone.bin", "y");
    h.trash = {{a, b}, true};  // one folder denied, others listed: the view opens
    h.next_drives = {{"/", std::nullopt, std::string("/"), false},
                     {"vol", std::string("/dev/sdb1"), h.tmp.sub("vol"), true}};
    // The mount points handed to list_trash come from the App's own drive list, so the new volume
    // has to reach that list first.
    h.send(msg::DrivesChanged{});
    h.send(msg::OpenTrash{kLeft});
    ASSERT_EQ(h.trash_mounts.size(), 1u);
    EXPECT_EQ(h.trash_mounts[0], (std::vector<std::string>{"/", h.tmp.sub("vol")}));
    // The home trash's files and info folders now exist.
    struct stat st;
    EXPECT_EQ(::stat(h.tmp.sub("data/Trash/info").c_str(), &st), 0);
    ASSERT_TRUE(h.left().vfs);
    EXPECT_EQ(h.left().vfs->scheme(), "trash");
    // Entries carry their full path as the name, which keeps files of different trashes apart.
    EXPECT_EQ(h.names(h.left()), (std::vector<std::string>{a, b}));
    EXPECT_EQ(h.alert(), nullptr);

    // Opened again: the new view replaces the old one, and leaving it goes
    // back to the folder shown before.
    h.send(msg::OpenTrash{kLeft});
    EXPECT_EQ(h.left().vfs->scheme(), "trash");
    // The one entry is the file system under the view. With two, leaving would only lead back to
    // the older trash view.
    EXPECT_EQ(h.left().vfs_stack.size(), 1u);
    h.send(msg::Panel{panel::GoToParent{}, kLeft});
    EXPECT_EQ(h.left().vfs->scheme(), "file");
    EXPECT_EQ(h.left().location, "/home/u");
}

TEST(TrashView, DeniedWithNothingListedAlerts) {
    H h;
    // The same denied flag as in the test above, but with nothing to show it becomes an alert and
    // the tab keeps its file system.
    h.trash = {{}, true};
    h.send(msg::OpenTrash{kRight});
    ASSERT_NE(h.alert(), nullptr);
    EXPECT_EQ(h.alert()->title, "Trash is not accessible");
    EXPECT_EQ(h.alert()->body, "Reading the trash directories was not permitted.");
    EXPECT_EQ(h.app->panels[kRight].active_tab().vfs->scheme(), "file");
}
