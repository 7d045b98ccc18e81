// The folder and drive watchers on real folders: which changes count, the
// folder going away, a lost event queue, and mount-table notices in a private
// mount namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "watch/drive_watch.hpp"
#include "watch/folder_watch.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::watch {
namespace {

using namespace std::chrono_literals;
using test_support::TempFolder;

// Everything the watch reports within a short while.
std::vector<FolderEvent> drain(FolderWatch& w, std::chrono::milliseconds quiet = 150ms) {
    // The loop stops at the first wait of `quiet` that brings nothing. Each event starts a new
    // wait, so a steady stream can hold it longer than `quiet`, and a silent folder costs one full
    // wait.
    std::vector<FolderEvent> out;
    while (auto e = w.wait(quiet)) out.push_back(*e);
    return out;
}

TEST(FolderWatch, EntryChangesCountAndReadsOrMetadataDoNot) {
    TempFolder tmp;
    const std::string dir = tmp.mkdir("shown");
    const std::string outside = tmp.mkdir("outside");
    const std::string file = tmp.write("shown/a.txt", "x");
    tmp.mkdir("shown/sub");
    tmp.write("outside/moved-in", "m");
    // Opened only after the set-up above, so the folders and files made there are not taken for
    // changes by the first case.
    auto w = FolderWatch::open(dir);
    ASSERT_TRUE(w.has_value()) << w.error();

    struct Case {
        const char* what;
        std::function<void()> act;
        bool counts;
    };
    // The order matters: the read, chmod and touch cases need a.txt under its first name, "rename
    // inside" turns it into the b.txt that "rename out" moves away, and "remove" deletes the
    // new.txt that "create" made.
    const std::vector<Case> cases = {
        {"create", [&] { tmp.write("shown/new.txt", ""); }, true},
        {"write", [&] { std::ofstream(file, std::ios::app) << "more"; }, true},
        {"read",
         [&] {
             std::ifstream in(file);
             std::string s;
             in >> s;
         },
         false},
        {"chmod", [&] { ::chmod(file.c_str(), 0600); }, false},
        {"touch times", [&] { ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0); }, false},
        {"file in sub-folder", [&] { tmp.write("shown/sub/deep.txt", "d"); }, false},
        {"rename inside", [&] { std::rename(file.c_str(), (dir + "/b.txt").c_str()); }, true},
        {"rename out", [&] { std::rename((dir + "/b.txt").c_str(), (outside + "/b.txt").c_str()); }, true},
        {"rename in", [&] { std::rename((outside + "/moved-in").c_str(), (dir + "/moved-in").c_str()); }, true},
        {"remove", [&] { ::unlink((dir + "/new.txt").c_str()); }, true},
    };
    for (const auto& c : cases) {
        // Empties the queue of late events from the case before, which would otherwise be counted
        // for this one.
        drain(*w, 20ms);
        c.act();
        const auto got = drain(*w);
        if (c.counts) {
            ASSERT_FALSE(got.empty()) << c.what;
            // One action may give several events, so the number is left open, but each must be
            // Changed and not Gone or Overflow.
            for (auto e : got) EXPECT_EQ(e, FolderEvent::Changed) << c.what;
        } else {
            EXPECT_TRUE(got.empty()) << c.what;
        }
    }
}

TEST(FolderWatch, FolderRemovedOrMovedAwayIsGone) {
    TempFolder tmp;
    // The first round deletes an empty folder, the second renames one within the same temporary
    // folder. Both leave the watched path without its folder, and the watch has to say so either
    // way.
    for (bool remove : {true, false}) {
        const std::string dir = tmp.mkdir(remove ? "doomed" : "moving");
        auto w = FolderWatch::open(dir);
        ASSERT_TRUE(w.has_value());
        if (remove)
            ASSERT_EQ(::rmdir(dir.c_str()), 0);
        else
            ASSERT_EQ(std::rename(dir.c_str(), tmp.sub("moved").c_str()), 0);
        const auto got = drain(*w);
        ASSERT_FALSE(got.empty());
        // Only the first event is checked; further ones may follow it.
        EXPECT_EQ(got.front(), FolderEvent::Gone) << (remove ? "removed" : "moved");
    }
}

TEST(FolderWatch, MissingFolderCannotBeWatched) {
    TempFolder tmp;
    EXPECT_FALSE(FolderWatch::open(tmp.sub("absent")).has_value());
    // A path that exists but is a plain file must be refused as well, not only an absent one.
    tmp.write("plain", "");
    EXPECT_FALSE(FolderWatch::open(tmp.sub("plain")).has_value());
}

TEST(FolderWatch, BurstOfTenThousandIsReadInFewWakeUps) {
    TempFolder tmp;
    const std::string dir = tmp.mkdir("burst");
    std::atomic<bool> stop{false};
    // The counters are atomic because the watcher thread writes them while the test thread owns
    // the checks.
    std::atomic<int> reports{0};
    std::atomic<long> wakeups{0};
    std::thread watcher([&] {
        run_folder_watch(
            dir, [&](FolderEvent) { return ++reports, true; }, [&] { return stop.load(); }, 20ms);
        // RUSAGE_THREAD covers just the calling thread, so this has to run inside the watcher once
        // its loop has returned. Voluntary context switches count the times the thread blocked and
        // gave up the CPU, which serves here as the number of wake-ups.
        struct rusage use {};
        ::getrusage(RUSAGE_THREAD, &use);
        wakeups = use.ru_nvcsw;
    });
    // Gives the thread time to set up its watch before the first file appears.
    std::this_thread::sleep_for(50ms);
    // Every file written in a burst: each one queues events, none of which
    // may wake the watcher on its own (the process making the files pays
    // for every wake-up).
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) {
        const int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    }
    const auto burst = std::chrono::steady_clock::now() - t0;
    // Leaves the watcher several 20 ms ticks to report the end of the burst before it is told to
    // stop.
    std::this_thread::sleep_for(300ms);
    stop = true;
    // `wakeups` is stored as the thread's last step, so it may be read only after the join.
    watcher.join();
    EXPECT_GE(reports.load(), 1);
    // At most about two wake-ups per tick of the burst and of the wait after it.
    const long ticks = (burst + 350ms) / 20ms + 1;
    // The 350 ms in `ticks` are the 50 ms sleep before the burst and the 300 ms after it. A burst
    // of 250 ms gives 600 / 20 + 1 = 31 ticks, so at most 31 reports and 2 * 31 + 4 = 66 wake-ups.
    EXPECT_LE(reports.load(), ticks);
    EXPECT_LE(wakeups.load(), 2 * ticks + 4) << "over " << ticks << " ticks";
}

TEST(FolderWatch, LostEventsAskForOneFullReload) {
    TempFolder tmp;
    const std::string dir = tmp.mkdir("flood");
    auto w = FolderWatch::open(dir);
    ASSERT_TRUE(w.has_value());
    // More events than the kernel queues for one watcher (16384 by default)
    // while nobody reads them.
    int max_events = 16384;
    // Takes the limit of the running system, since a larger one than the default would leave the
    // queue unfilled. If the file cannot be opened, 16384 stays.
    if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> max_events;
    // Each new file queues at least its creation, and the differing names keep the kernel from
    // merging equal neighbours. With a limit of 16384, 16484 files are made.
    for (int i = 0; i < max_events + 100; ++i) {
        const int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    auto e = w->wait(1000ms);
    ASSERT_TRUE(e.has_value());
    // The kernel puts its overflow mark behind the events that still fitted, so this first answer
    // holds only if the watch reads past them and lets the loss outrank the plain changes.
    EXPECT_EQ(*e, FolderEvent::Overflow);
}

// Enters a private mount namespace (with a user namespace when not root);
// mounts made there are seen by nobody else.
bool private_mounts() {
    int flags = CLONE_NEWNS;
    // Without root, a mount namespace may be made only together with a user namespace, in which
    // the process then has the needed rights.
    if (::geteuid() != 0) flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0) return false;
    // A new mount namespace can inherit shared propagation from the old one. Making the whole tree
    // private keeps later mounts from spreading out of it.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST(FolderWatch, UnmountedFolderIsReported) {
    TempFolder tmp;
    const std::string point = tmp.mkdir("mnt");
    // Runs in a child so that the test process keeps its own namespaces. The exit code tells which
    // step failed: 2 for the namespace up to 6 for a wrong first event.
    auto r = test_support::run_in_child([&] {
        if (!private_mounts()) return 2;
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) return 3;
        // Opened after the mount, so the watch sits on the root of the tmpfs and not on the folder
        // underneath. An inotify watch does not keep the file system busy, so the umount can
        // succeed.
        auto w = FolderWatch::open(point);
        if (!w) return 4;
        if (::umount(point.c_str()) != 0) return 5;
        auto got = drain(*w);
        return !got.empty() && got.front() == FolderEvent::Unmounted ? 0 : 6;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(DriveNames, DiskAndPartitionNamesOnly) {
    for (const char* yes :
         {"sda", "sdab", "sdb1", "sdb12", "vda2", "vdz", "sr0", "mmcblk0", "mmcblk0p1", "nvme0n1", "nvme0n1p2"})
        EXPECT_TRUE(is_block_device_name(yes)) << yes;
    // The whole name has to fit: a prefix without its letter or number, an upper-case letter, or
    // anything left over after the partition number makes it fail.
    for (const char* no : {"sd", "sd1", "sdB", "sdb1a", "sr", "mmcblk", "mmcblk0p", "mmcblk0boot0", "mmcblk0rpmb",
                           "nvme0", "nvme0n", "dm-0", "loop3", "ram0", "tty1", ""})
        EXPECT_FALSE(is_block_device_name(no)) << no;
}

TEST(DriveNames, OnlyCreationsAndRemovalsOfDisksSignal) {
    // One disk among the paths is enough; the loop device beside it does not spoil the match.
    EXPECT_TRUE(block_device_event_filter(NotifyKind::Create, {"/dev/loop0", "/dev/sdb"}));
    EXPECT_TRUE(block_device_event_filter(NotifyKind::Remove, {"/dev/sda"}));
    EXPECT_FALSE(block_device_event_filter(NotifyKind::Modify, {"/dev/sda"}));
    EXPECT_FALSE(block_device_event_filter(NotifyKind::Access, {"/dev/sda"}));
    // "/dev/" leaves an empty name after the last slash, which must not pass for a disk.
    EXPECT_FALSE(block_device_event_filter(NotifyKind::Create, {"/dev/dm-0", "/dev/"}));
}

// Runs the drive watcher with a fake /dev folder on a thread; counts reports.
struct DriveWatchRun {
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::thread thread;
    explicit DriveWatchRun(DriveWatchOptions o) {
        // The options are captured by value because the parameter ends with the constructor while
        // the thread runs on. `this` is captured too, so the object has to stay where it is.
        thread = std::thread(
            [this, o] { run_drive_watch([this] { return ++reports, true; }, [this] { return stop.load(); }, o); });
        std::this_thread::sleep_for(50ms);
    }
    ~DriveWatchRun() {
        // Stop has to be set before the join, or the join would wait for a loop that has no reason
        // to end.
        stop = true;
        thread.join();
    }
};

TEST(DriveWatch, DeviceBurstGivesOneReport) {
    TempFolder tmp;
    const std::string dev = tmp.mkdir("dev");
    DriveWatchOptions o;
    o.dev_dir = dev;
    o.mounts = tmp.sub("no-mounts");  // unopenable: device events still count
    o.settle = 100ms;
    o.tick = 20ms;
    DriveWatchRun run(o);
    // Both sdb files fall within the 100 ms settle time and merge into one report; tty5 is no disk
    // name and adds none.
    tmp.write("dev/sdb", "");
    tmp.write("dev/sdb1", "");
    tmp.write("dev/tty5", "");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(run.reports.load(), 1);
    tmp.write("dev/loop7", "");
    tmp.write("dev/dm-3", "");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run.reports.load(), 1);
    ::unlink(tmp.sub("dev/sdb1").c_str());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run.reports.load(), 2);
}

TEST(DriveWatch, MountAndUnmountEachReport) {
    TempFolder tmp;
    const std::string dev = tmp.mkdir("dev");
    const std::string point = tmp.mkdir("mnt");
    auto r = test_support::run_in_child([&] {
        if (!private_mounts()) return 2;
        DriveWatchOptions o;
        o.dev_dir = dev;
        o.settle = 50ms;
        o.tick = 20ms;
        // Started after the namespace change on purpose: a process with more than one thread may
        // not enter a new user namespace, and the new thread takes over the mount namespace of its
        // creator. The fake /dev stays empty, so only mounts can cause reports.
        DriveWatchRun run(o);
        if (run.reports.load() != 0) return 3;
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) return 4;
        std::this_thread::sleep_for(300ms);
        // The wrong count goes into the exit code: 10 means no report came, 12 means two did.
        if (run.reports.load() != 1) return 10 + run.reports.load();
        if (::umount(point.c_str()) != 0) return 5;
        std::this_thread::sleep_for(300ms);
        if (run.reports.load() != 2) return 20 + run.reports.load();
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace zorvik::watch
