// Local copy and move: the copy worker, the copy of one file, the move with
// its copy fallback on one and on two file systems, cancelling, and the
// mends that keep a job from ever losing data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <future>
#include <thread>

#include <dirent.h>

#include "i18n/i18n.hpp"
#include "ops/copy_journal.hpp"
#include "ops/engine.hpp"
#include "ops/local_copy.hpp"
#include "ops_test_util.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/test_support/capture_log.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::ops;
using zorvik::ops::test::final_outcome;
using zorvik::ops::test::is_there;
using zorvik::ops::test::PrivateTmpfs;
using zorvik::ops::test::progress_of;
using zorvik::ops::test::run_collect;
using zorvik::ops::test::shape;
using zorvik::test_support::read_text;
using zorvik::test_support::TempFolder;

namespace {

std::string make_sized(const TempFolder& t, const std::string& rel, std::uint64_t size) {
    std::string p = t.write(rel, "");
    int fd = ::open(p.c_str(), O_WRONLY);
    std::string block(1 << 20, 'z');
    std::uint64_t left = size;
    while (left > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        (void)!::write(fd, block.data(), n);
        left -= n;
    }
    ::close(fd);
    return p;
}

std::string message(const std::vector<OpEvent>& e) { return final_outcome(e).message; }

// The steps a test gives a job: renames refused with an errno, a pause
// before each chunk, the link through /proc, a changed creation mask.
struct TestSteps : CopySteps {
    int refuse = 0;
    std::chrono::milliseconds pause{0};
    bool by_descriptor = true;
    std::optional<mode_t> mask;
    int rename_failure() const override { return refuse; }
    void before_chunk() const override {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    bool link_by_descriptor() const override { return by_descriptor; }
    std::optional<mode_t> creation_mask() const override { return mask; }
};

std::shared_ptr<const CopySteps> steps(int refuse, std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    auto s = std::make_shared<TestSteps>();
    s->refuse = refuse;
    s->pause = pause;
    return s;
}

}  // namespace

TEST(OpsLocalCopy, FolderWithSmallAndLargeFile) {
    TempFolder t;
    t.write("src/small.txt", "0123456789");
    make_sized(t, "src/big.bin", 20u << 20);
    ::symlink("small.txt", t.sub("src/link").c_str());
    ::mkfifo(t.sub("src/fifo").c_str(), 0600);
    zorvik::test_support::CaptureLog log;
    auto events = run_collect(CopyJob{{{t.sub("src"), t.sub("dst"), false}}});
    EXPECT_EQ(std::get<Totals>(events.front()), (Totals{10 + (20u << 20), 2}));
    auto progress = progress_of(events);
    // Reports are throttled to one per 50 ms (the first at once); their
    // counters only grow and never pass the totals.
    ASSERT_FALSE(progress.empty());
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].bytes_done, progress[i - 1].bytes_done);
        EXPECT_GE(progress[i].files_done, progress[i - 1].files_done);
    }
    EXPECT_LE(progress.back().files_done, 2u);
    EXPECT_LE(progress.back().bytes_done, 10u + (20u << 20));
    EXPECT_TRUE(final_outcome(events).is_done());
    EXPECT_EQ(read_text(t.sub("dst/small.txt")), "0123456789");
    char text[64] = {};
    ASSERT_GT(::readlink(t.sub("dst/link").c_str(), text, sizeof text), 0);
    EXPECT_STREQ(text, "small.txt");
    EXPECT_FALSE(is_there(t.sub("dst/fifo")));
    int file_events = 0;
    for (auto& r : log.records())
        if (r.message == "copy file done" && r.field("op") == "copy") ++file_events;
    EXPECT_EQ(file_events, 2);
}

TEST(OpsLocalCopy, WholeFileAndChunkLoopBoundary) {
    TempFolder t;
    struct Case {
        std::uint64_t size;
        std::string exists_text;
    };
    for (const Case& c : {Case{kWholeFileCopyMax, "target already exists: "}, Case{kWholeFileCopyMax + 1, "File exists (os error 17)"}}) {
        SCOPED_TRACE(c.size);
        std::string src = make_sized(t, "s" + std::to_string(c.size), c.size);
        std::string dst = t.write("d" + std::to_string(c.size), "old");
        auto events = run_collect(CopyJob{{{src, dst, false}}});
        // The refusal names the file, in the engine's text or after the system's.
        const std::string text = message(events);
        EXPECT_TRUE(text.starts_with(c.exists_text) || text == src + ": " + c.exists_text) << text;
        EXPECT_EQ(read_text(dst), "old");
        EXPECT_TRUE(final_outcome(run_collect(CopyJob{{{src, dst, true}}})).is_done());
        struct stat st;
        ASSERT_EQ(::stat(dst.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.size);
    }
}

TEST(OpsLocalCopy, LinkItemsCopyTheirTargetContent) {
    TempFolder t;
    t.write("real.txt", "content");
    t.mkdir("realdir");
    ::symlink(t.sub("real.txt").c_str(), t.sub("lnk").c_str());
    ::symlink(t.sub("realdir").c_str(), t.sub("dirlnk").c_str());
    EXPECT_TRUE(final_outcome(run_collect(CopyJob{{{t.sub("lnk"), t.sub("out/copy.txt"), false}}})).is_done());
    struct stat st;
    ASSERT_EQ(::lstat(t.sub("out/copy.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_text(t.sub("out/copy.txt")), "content");
    EXPECT_TRUE(final_outcome(run_collect(CopyJob{{{t.sub("dirlnk"), t.sub("out/d"), false}}})).is_failed());
}

// Stops a copy of a large file as soon as its first progress arrives.
std::vector<OpEvent> cancel_mid_file(const std::string& src, const std::string& dst, bool remove_partial,
                                     std::shared_ptr<const CopySteps> slow) {
    CancelFlags flags;
    auto [tx, rx] = make_event_channel(kEventChannelBound);
    std::thread worker([job = TransferJob(CopyJob{{{src, dst, false}}, std::move(slow)}), flags,
                        tx = std::move(tx)]() mutable {
        run_job(std::move(job), flags, std::move(tx));
    });
    std::vector<OpEvent> events;
    while (auto e = rx.recv()) {
        if (std::holds_alternative<Progress>(*e) && !flags.stopped()) {
            if (remove_partial) flags.remove_partial->store(true);
            flags.stop->store(true);
        }
        events.push_back(std::move(*e));
    }
    worker.join();
    return events;
}

// Names in a folder other than the copier's hidden temporaries.
std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.starts_with(".zorvik-part-")) out.push_back(n);
        }
        ::closedir(d);
    }
    return out;
}

// Names that appeared in a folder while the inotify watch was on it.
struct WatchedNames {
    explicit WatchedNames(const std::string& dir) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM);
    }
    ~WatchedNames() { ::close(fd); }
    std::vector<std::string> take() {
        std::vector<std::string> out;
        alignas(inotify_event) char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len) out.emplace_back(e->name);
                p += sizeof(inotify_event) + e->len;
            }
        return out;
    }
    int fd;
};

// A small new file gets no other name on the way to its own (a kill while
// it is written is the journal's to mend); it keeps the source's permission
// bits and the copier's owner; a missing folder above it is made; a file it
// replaces is renamed over in one step.
TEST(OpsLocalCopy, SmallFilesShowNoTemporaryNameAndKeepTheirBits) {
    TempFolder t;
    const std::string src = t.write("src/a.txt", "alpha");
    ASSERT_EQ(::chmod(src.c_str(), 0751), 0);
    t.mkdir("dst");
    const int probe = ::open(t.sub("dst").c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    const bool unnamed = probe >= 0;
    if (probe >= 0) ::close(probe);
    struct Case {
        const char* target;
        bool existing;  // an older file is there and is replaced
    };
    for (const Case& c : {Case{"dst/a.txt", false}, Case{"dst/new/deeper/a.txt", false}, Case{"dst/old.txt", true}}) {
        SCOPED_TRACE(c.target);
        const std::string dst = t.sub(c.target);
        if (c.existing) {
            t.write(c.target, "an older and longer text");
            ASSERT_EQ(::chmod(dst.c_str(), 0600), 0);
        }
        WatchedNames names(t.sub("dst"));
        auto events = run_collect(CopyJob{{{src, dst, c.existing}}});
        ASSERT_TRUE(final_outcome(events).is_done()) << shape(events);
        EXPECT_EQ(read_text(dst), "alpha");
        struct stat st;
        ASSERT_EQ(::stat(dst.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0751u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_TRUE(leftovers(t.sub("dst")).empty());
        const auto seen = names.take();
        if (unnamed && !c.existing && std::string(c.target) == "dst/a.txt") {
            EXPECT_EQ(seen, std::vector<std::string>{"a.txt"}) << "a temporary name showed in the folder";
        }
        if (c.existing) {
            EXPECT_EQ(std::count(seen.begin(), seen.end(), "old.txt"), 1);
        }
    }
    // A target that is there and may not be replaced stays as it was.
    auto refused = run_collect(CopyJob{{{src, t.sub("dst/old.txt"), false}}});
    EXPECT_EQ(message(refused).rfind("target already exists: ", 0), 0u) << message(refused);
    EXPECT_EQ(read_text(t.sub("dst/old.txt")), "alpha");
}

// When a small file's copy fails (here the file size limit cuts the write
// short) nothing is left under its name or beside it, and a name that is
// taken is never written to.
TEST(OpsLocalCopy, AFailedSmallCopyLeavesNoPartialTarget) {
    TempFolder t;
    const std::string src = t.write("src/a.bin", std::string(64 * 1024, 'a'));
    t.mkdir("dst");
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto events = run_collect(CopyJob{{{src, t.sub("dst/a.bin"), false}}});
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(final_outcome(events).is_failed()) << shape(events);
    EXPECT_FALSE(is_there(t.sub("dst/a.bin")));
    EXPECT_TRUE(leftovers(t.sub("dst")).empty());

    t.write("dst/taken.bin", "mine");
    auto refused = run_collect(CopyJob{{{src, t.sub("dst/taken.bin"), false}}});
    EXPECT_EQ(message(refused), "target already exists: " + t.sub("dst/taken.bin"));
    EXPECT_EQ(read_text(t.sub("dst/taken.bin")), "mine");
}

// A default ACL on a folder: the owner keeps everything, nobody else gets
// anything (what a new file there is born with unless its bits are set).
bool set_private_default_acl(const std::string& dir) {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    struct Acl {
        std::uint32_t version = 2;
        Entry entries[3] = {{0x01, 7, ~0u}, {0x04, 0, ~0u}, {0x20, 0, ~0u}};  // user::rwx group::--- other::---
    } acl;
    return ::setxattr(dir.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) == 0;
}

// The copy's permission bits are the source's whichever way the file gets
// them: made with them where the creation mask keeps them all, set after
// writing where the mask or a default ACL would take some, or where a bit
// (set-user-ID) is never given at creation; linked in by its descriptor or
// through /proc.
TEST(OpsLocalCopy, CopiesKeepTheSourceBitsUnderAnyMaskOrDefaultAcl) {
    TempFolder t;
    t.mkdir("plain");
    t.mkdir("acl");
    const bool acl = set_private_default_acl(t.sub("acl"));
    const mode_t old_mask = ::umask(022);
    int n = 0;
    for (bool by_descriptor : {true, false}) {
        for (mode_t mask : {mode_t{022}, mode_t{077}}) {
            ::umask(mask);
            auto given = std::make_shared<TestSteps>();
            given->by_descriptor = by_descriptor;
            given->mask = mask;
            for (mode_t bits : {mode_t{0644}, mode_t{0600}, mode_t{0751}, mode_t{0666}, mode_t{04755}, mode_t{0}}) {
                for (const char* folder : {"plain", "acl"}) {
                    if (std::string(folder) == "acl" && !acl) continue;
                    SCOPED_TRACE(fmt::format("{} mask {:03o} bits {:04o} in {}", by_descriptor ? "fd" : "/proc", mask,
                                             bits, folder));
                    const std::string src = t.write(fmt::format("src/{}", n), "text");
                    ASSERT_EQ(::chmod(src.c_str(), bits), 0);
                    const std::string dst = t.sub(fmt::format("{}/{}", folder, n++));
                    auto events = run_collect(CopyJob{{{src, dst, false}}, given});
                    ASSERT_TRUE(final_outcome(events).is_done()) << shape(events);
                    struct stat st;
                    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
                    EXPECT_EQ(st.st_mode & 07777, bits);
                    EXPECT_EQ(read_text(dst), "text");
                }
            }
        }
    }
    ::umask(old_mask);
    // A large file is written unnamed and linked in, by its descriptor or
    // through /proc.
    const std::string big = make_sized(t, "src/big", kWholeFileCopyMax + 1);
    for (bool by_descriptor : {true, false}) {
        SCOPED_TRACE(by_descriptor ? "large, fd" : "large, /proc");
        auto given = std::make_shared<TestSteps>();
        given->by_descriptor = by_descriptor;
        const std::string dst = t.sub(fmt::format("plain/big-{}", by_descriptor));
        auto events = run_collect(CopyJob{{{big, dst, false}}, given});
        ASSERT_TRUE(final_outcome(events).is_done()) << shape(events);
        EXPECT_EQ(read_text(dst), read_text(big));
    }
    EXPECT_TRUE(leftovers(t.sub("plain")).empty());
}

TEST(OpsLocalCopy, CancelMidFileNeverLeavesAPartialFileUnderTheTargetName) {
    TempFolder t;
    std::string src = make_sized(t, "big", 24u << 20);
    const auto slow = steps(0, std::chrono::milliseconds(20));
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove);
        t.mkdir(remove ? "out-removed" : "out-kept");
        std::string dst = t.sub(remove ? "out-removed/big" : "out-kept/big");
        auto events = cancel_mid_file(src, dst, remove, slow);
        EXPECT_TRUE(final_outcome(events).is_cancelled()) << shape(events);
        EXPECT_FALSE(is_there(dst));
        EXPECT_TRUE(leftovers(zorvik::base::path_parent(dst)).empty());
    }
}

// Holes stay holes, as with `cp`: the copy takes no more room than the
// source, whichever way the file is copied (whole or in chunks).
TEST(OpsLocalCopy, SparseFilesKeepTheirHoles) {
    TempFolder t;
    struct Case {
        const char* name;
        std::uint64_t size;
        std::vector<std::uint64_t> data_at;
    };
    const Case cases[] = {
        {"small", 6u << 20, {0, 3u << 20}},
        {"large", 1ull << 30, {1u << 20, 512u << 20}},
        {"hole at both ends", 64u << 20, {32u << 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = t.write(std::string("src-") + c.name, "");
        int fd = ::open(src.c_str(), O_WRONLY);
        const std::string block(64 * 1024, 'd');
        for (auto at : c.data_at) ASSERT_EQ(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)), 65536);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
        ::close(fd);
        std::string dst = t.sub(std::string("dst-") + c.name);
        auto events = run_collect(CopyJob{{{src, dst, false}}});
        ASSERT_TRUE(final_outcome(events).is_done()) << shape(events);
        struct stat s1, s2;
        ASSERT_EQ(::stat(src.c_str(), &s1), 0);
        ASSERT_EQ(::stat(dst.c_str(), &s2), 0);
        EXPECT_EQ(s2.st_size, s1.st_size);
        EXPECT_LE(s2.st_blocks, s1.st_blocks);
        // The data reads back where it was written, and the holes as zeros.
        int b = ::open(dst.c_str(), O_RDONLY);
        std::string got(block.size(), '\0');
        for (auto at : c.data_at) {
            ASSERT_EQ(::pread(b, got.data(), got.size(), static_cast<off_t>(at)), 65536);
            EXPECT_EQ(got, block) << at;
            ASSERT_EQ(::pread(b, got.data(), got.size(), static_cast<off_t>(at + block.size())), 65536);
            EXPECT_EQ(got, std::string(block.size(), '\0')) << at;
        }
        ::close(b);
    }
}

// A copy that fails half-way (the disk fills) leaves neither a partial file
// under the target's name nor a temporary, and a file it was to replace
// stays as it was. Source and target share the small tmpfs, so the copy is
// not refused up front.
TEST(OpsLocalCopy, FailedCopyLeavesNoPartialFile) {
    TempFolder t;
    t.mkdir("mnt");
    PrivateTmpfs tmpfs(t.sub("mnt"), "24m");
    ASSERT_TRUE(tmpfs.ok()) << "a private tmpfs is needed";
    const std::string root = tmpfs.path();
    for (std::uint64_t size : {std::uint64_t{5} << 20, std::uint64_t{9} << 20}) {
        SCOPED_TRACE(size);
        const std::string src = root + "/src";
        {
            int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            std::string block(1 << 20, 's');
            for (std::uint64_t i = 0; i < size; i += block.size())
                ASSERT_EQ(::write(fd, block.data(), block.size()), 1 << 20);
            ::close(fd);
        }
        // Fill the disk, then free half of what the copy needs.
        const std::string filler = root + "/filler";
        {
            int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            std::string block(64 * 1024, 'f');
            off_t written = 0;
            while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) written += 65536;
            ASSERT_GT(written, static_cast<off_t>(size / 2));
            ASSERT_EQ(::ftruncate(fd, written - static_cast<off_t>(size / 2)), 0);
            ::close(fd);
        }
        const std::string fresh = root + "/fresh";
        auto failed = run_collect(CopyJob{{{src, fresh, false}}});
        EXPECT_TRUE(final_outcome(failed).is_failed()) << shape(failed);
        EXPECT_NE(message(failed).find("No space left on device"), std::string::npos) << message(failed);
        EXPECT_FALSE(is_there(fresh));
        const std::string old = root + "/old";
        {
            int fd = ::open(old.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_EQ(::write(fd, "keep", 4), 4);
            ::close(fd);
        }
        auto replaced = run_collect(CopyJob{{{src, old, true}}});
        EXPECT_TRUE(final_outcome(replaced).is_failed()) << shape(replaced);
        EXPECT_EQ(read_text(old), "keep");
        EXPECT_TRUE(leftovers(root).empty());
        ::unlink(src.c_str());
        ::unlink(filler.c_str());
        ::unlink(old.c_str());
    }
}

// Before anything is written, a copy onto another file system that cannot
// hold it is refused; a sparse file counts by the room it really takes.
TEST(OpsLocalCopy, CopyThatCannotFitIsRefusedBeforeItStarts) {
    zorvik::i18n::install_catalogues("en");
    TempFolder t;
    t.mkdir("mnt");
    PrivateTmpfs tmpfs(t.sub("mnt"), "4m");
    ASSERT_TRUE(tmpfs.ok()) << "a private tmpfs is needed";
    make_sized(t, "tree/big", 6u << 20);
    t.write("tree/small", "s");
    auto refused = run_collect(CopyJob{{{t.sub("tree"), tmpfs.path() + "/tree", false}}});
    EXPECT_EQ(shape(refused), "Finished(failed: " + message(refused) + ")");
    EXPECT_EQ(message(refused).rfind("Not enough free space in " + tmpfs.path() + ": 6.0 MiB needed, ", 0), 0u)
        << message(refused);
    EXPECT_FALSE(is_there(tmpfs.path() + "/tree"));

    std::string sparse = t.write("sparse", "");
    ASSERT_EQ(::truncate(sparse.c_str(), static_cast<off_t>(1ull << 40)), 0);
    auto fits = run_collect(CopyJob{{{sparse, tmpfs.path() + "/sparse", false}}});
    EXPECT_TRUE(final_outcome(fits).is_done()) << shape(fits);
}

TEST(OpsLocalCopy, StopDuringTheScanCopiesNothing) {
    TempFolder t;
    for (int i = 0; i < 20; ++i) t.write("src/f" + std::to_string(i), "x");
    CancelFlags flags;
    flags.stop->store(true);
    auto events = run_collect(CopyJob{{{t.sub("src"), t.sub("dst"), false}}}, flags);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Totals>(events[0]));
    EXPECT_TRUE(final_outcome(events).is_cancelled());
    EXPECT_FALSE(is_there(t.sub("dst")));
}

TEST(OpsLocalCopy, PipesNeverHangACopy) {
    TempFolder t;
    t.write("file", "x");
    ASSERT_EQ(::mkfifo(t.sub("pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(t.sub("target-pipe").c_str(), 0600), 0);
    EXPECT_TRUE(final_outcome(run_collect(CopyJob{{{t.sub("pipe"), t.sub("out"), false}}})).is_failed());
    EXPECT_TRUE(final_outcome(run_collect(CopyJob{{{t.sub("file"), t.sub("target-pipe"), true}}})).is_failed());
}

TEST(OpsLocalMove, WithinOneFileSystemOnlyRenames) {
    TempFolder t;
    t.write("a/x", "1");
    t.write("b", "2");
    zorvik::test_support::CaptureLog log;
    auto events = run_collect(MoveJob{{{t.sub("a"), t.sub("moved-a"), false}, {t.sub("b"), t.sub("moved-b"), false}}});
    EXPECT_EQ(shape(events), "Totals{0,2} Finished(done)");
    EXPECT_EQ(read_text(t.sub("moved-a/x")), "1");
    EXPECT_FALSE(is_there(t.sub("a")));
    int moves = 0;
    for (auto& r : log.records())
        if (r.message == "move file done" && r.field("bytes") == "0") ++moves;
    EXPECT_EQ(moves, 2);
}

TEST(OpsLocalMove, CancelAfterTheFirstRename) {
    TempFolder t;
    t.write("a", "1");
    t.write("b", "2");
    CancelFlags flags;
    flags.stop->store(true);
    EXPECT_EQ(shape(run_collect(MoveJob{{{t.sub("a"), t.sub("x"), false}, {t.sub("b"), t.sub("y"), false}}}, flags)),
              "Finished(cancelled)");
    EXPECT_TRUE(is_there(t.sub("a")));
    EXPECT_TRUE(is_there(t.sub("b")));
}

// Copy and move to a second file system: a tmpfs in a private namespace
// where the system allows one, and an injected rename failure in any case.
TEST(OpsLocalMove, AcrossTwoFileSystems) {
    TempFolder t;
    t.mkdir("mnt");
    PrivateTmpfs tmpfs(t.sub("mnt"));
    struct Setup {
        const char* name;
        std::string target_root;
        int injected;
    };
    std::vector<Setup> setups{{"injected EXDEV", t.mkdir("other"), EXDEV}};
    if (tmpfs.ok())
        setups.push_back({"tmpfs", tmpfs.path(), 0});
    else
        std::cerr << "no private tmpfs here; only the injected rename failure is used\n";
    for (auto& s : setups) {
        SCOPED_TRACE(s.name);
        std::string base = std::string("case-") + (s.injected ? "i" : "t");
        t.write(base + "/tree/a.txt", "A");
        t.write(base + "/tree/sub/b.txt", "B");
        t.write(base + "/file.txt", "F");
        t.write(base + "/copyme.txt", "C");
        const std::string root = s.target_root;
        auto events = run_collect(MoveJob{{{t.sub(base + "/tree"), root + "/tree", false},
                                           {t.sub(base + "/file.txt"), root + "/file.txt", false}},
                                          steps(s.injected)});
        EXPECT_EQ(shape(events), "Totals{3,3} Progress+ Finished(done)");
        EXPECT_EQ(read_text(root + "/tree/sub/b.txt"), "B");
        EXPECT_EQ(read_text(root + "/file.txt"), "F");
        EXPECT_FALSE(is_there(t.sub(base + "/tree")));
        EXPECT_FALSE(is_there(t.sub(base + "/file.txt")));
        EXPECT_TRUE(final_outcome(run_collect(CopyJob{{{t.sub(base + "/copyme.txt"), root + "/copyme.txt", false}}})).is_done());
        EXPECT_EQ(read_text(root + "/copyme.txt"), "C");
        EXPECT_TRUE(is_there(t.sub(base + "/copyme.txt")));
    }
}

TEST(OpsLocalMove, MoveOutOfTheTrashDropsTheRecord) {
    TempFolder t;
    const std::string item = t.write("data/Trash/files/a.txt", "x");
    const std::string record = t.write("data/Trash/info/a.txt.trashinfo", "[Trash Info]\n");
    EXPECT_TRUE(final_outcome(run_collect(MoveJob{{{item, t.sub("back.txt"), false}}})).is_done());
    EXPECT_FALSE(is_there(record));
}

// ---- mends: no job ever loses data ----

TEST(OpsLocalMend, CopyOrMoveOntoOrIntoItselfIsRefusedBeforeWriting) {
    TempFolder t;
    t.write("src/f.txt", "keep");
    ::link(t.sub("src/f.txt").c_str(), t.sub("hard.txt").c_str());
    ::symlink(t.sub("src").c_str(), t.sub("alias").c_str());
    struct Case {
        const char* name;
        bool move;
        CopyItem item;
        std::string text;
    };
    std::vector<Case> cases{
        {"folder into its own subfolder", false, {t.sub("src"), t.sub("src/sub/src"), false}, "target lies inside the source: "},
        {"folder onto itself", false, {t.sub("src"), t.sub("src/"), true}, "source and target are the same: "},
        {"into itself through a link", false, {t.sub("src"), t.sub("alias/inner"), false}, "target lies inside the source: "},
        {"file onto a hard link of itself", false, {t.sub("hard.txt"), t.sub("src/f.txt"), true}, "source and target are the same: "},
        {"move into its own subfolder", true, {t.sub("src"), t.sub("src/deeper"), false}, "target lies inside the source: "},
        {"move onto a hard link of itself", true, {t.sub("hard.txt"), t.sub("src/f.txt"), true}, "source and target are the same: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = c.move ? run_collect(MoveJob{{c.item}}) : run_collect(CopyJob{{c.item}});
        EXPECT_EQ(message(events).rfind(c.text, 0), 0u) << message(events);
        EXPECT_EQ(shape(events).rfind("Finished(failed", 0), 0u) << "nothing may be reported as done";
    }
    EXPECT_EQ(read_text(t.sub("src/f.txt")), "keep");
    EXPECT_EQ(read_text(t.sub("hard.txt")), "keep");
    EXPECT_FALSE(is_there(t.sub("src/sub")));
    EXPECT_FALSE(is_there(t.sub("src/deeper")));
    EXPECT_FALSE(is_there(t.sub("src/inner")));
}

TEST(OpsLocalMend, TargetLinksAreNeverWrittenThrough) {
    TempFolder t;
    t.write("small", "new");
    make_sized(t, "large", kWholeFileCopyMax + 5);
    t.write("elsewhere/kept", "outside");
    for (const char* src : {"small", "large"}) {
        SCOPED_TRACE(src);
        const std::string dangling = t.sub(std::string("out/dangling-") + src);
        const std::string live = t.sub(std::string("out/live-") + src);
        const std::string victim = t.sub(std::string("elsewhere/victim-") + src);
        t.mkdir("out");
        ::symlink(victim.c_str(), dangling.c_str());
        ::symlink(t.sub("elsewhere/kept").c_str(), live.c_str());
        // Without the overwrite flag the link counts as an existing target.
        EXPECT_TRUE(final_outcome(run_collect(CopyJob{{{t.sub(src), dangling, false}}})).is_failed());
        EXPECT_FALSE(is_there(victim));
        // With it the link itself is replaced, never the file it points to.
        EXPECT_TRUE(final_outcome(run_collect(CopyJob{{{t.sub(src), dangling, true}}})).is_done());
        EXPECT_TRUE(final_outcome(run_collect(CopyJob{{{t.sub(src), live, true}}})).is_done());
        EXPECT_FALSE(is_there(victim));
        EXPECT_EQ(read_text(t.sub("elsewhere/kept")), "outside");
        struct stat st;
        ASSERT_EQ(::lstat(live.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

TEST(OpsLocalMend, MoveKeepsSourcesItCouldNotCopy) {
    TempFolder t;
    t.write("src/data.txt", "D");
    ASSERT_EQ(::mkfifo(t.sub("src/pipe").c_str(), 0600), 0);
    auto events = run_collect(MoveJob{{{t.sub("src"), t.sub("dst"), false}}, steps(EXDEV)});
    EXPECT_EQ(message(events).rfind("move incomplete: ", 0), 0u) << message(events);
    EXPECT_TRUE(is_there(t.sub("src/pipe")));
    EXPECT_EQ(read_text(t.sub("src/data.txt")), "D");
}

TEST(OpsLocalMend, MoveNeverReplacesATargetThatAppearedLater) {
    TempFolder t;
    t.write("a.txt", "source");
    t.write("b.txt", "appeared after the check");
    auto events = run_collect(MoveJob{{{t.sub("a.txt"), t.sub("b.txt"), false}}});
    EXPECT_EQ(message(events), "target already exists: " + t.sub("b.txt"));
    EXPECT_EQ(read_text(t.sub("a.txt")), "source");
    EXPECT_EQ(read_text(t.sub("b.txt")), "appeared after the check");
    // Accepted with overwrite, a file replaces a file in one rename.
    EXPECT_EQ(shape(run_collect(MoveJob{{{t.sub("a.txt"), t.sub("b.txt"), true}}})), "Totals{0,1} Finished(done)");
    EXPECT_EQ(read_text(t.sub("b.txt")), "source");
}

// A move across file systems removes only what it copied: a file that
// appears in a source folder, or changes, while the copy runs stays, and
// the move says which folder it kept.
TEST(OpsLocalMend, MoveRemovesOnlyWhatItCopied) {
    TempFolder t;
    t.write("src/tree/a/one.txt", "1");
    t.write("src/tree/a/two.txt", "2");
    t.write("src/tree/b/three.txt", "3");
    std::vector<CopyItem> items{{t.sub("src/tree"), t.sub("dst/tree"), false}};
    CancelFlags flags;
    auto [tx, rx] = make_event_channel(1024);
    CopyLedger ledger;
    ASSERT_TRUE(copy_worker(items, flags, tx, nullptr, &ledger));
    ledger.seal();
    t.write("src/tree/a/late.txt", "appeared during the copy");
    ASSERT_EQ(::utimensat(AT_FDCWD, t.sub("src/tree/b/three.txt").c_str(), nullptr, 0), 0);  // changed after
    std::string kept;
    ASSERT_TRUE(delete_sources(items, flags, &ledger, &kept));
    EXPECT_FALSE(is_there(t.sub("src/tree/a/one.txt")));
    EXPECT_FALSE(is_there(t.sub("src/tree/a/two.txt")));
    EXPECT_EQ(read_text(t.sub("src/tree/a/late.txt")), "appeared during the copy");
    EXPECT_EQ(read_text(t.sub("src/tree/b/three.txt")), "3");
    EXPECT_TRUE(kept == t.sub("src/tree/a") || kept == t.sub("src/tree/b")) << kept;

    // Through the whole move job: a file made in a folder the copy has
    // already listed (while a large file of it is copied) stays, and the
    // kept folder is reported.
    t.write("job/tree/a/small.txt", "s");
    make_sized(t, "job/tree/z/big", 10u << 20);
    auto [jtx, jrx] = make_event_channel(kEventChannelBound);
    std::thread worker([&, tx = std::move(jtx)]() mutable {
        run_job(MoveJob{{{t.sub("job/tree"), t.sub("moved/tree"), false}}, steps(EXDEV, std::chrono::milliseconds(20))},
                CancelFlags{}, std::move(tx));
    });
    std::vector<OpEvent> events;
    bool made = false;
    while (auto e = jrx.recv()) {
        if (auto* p = std::get_if<Progress>(&*e); p && !made && p->current == "z/big") {
            t.write("job/tree/z/late.txt", "late");
            made = true;
        }
        events.push_back(std::move(*e));
    }
    worker.join();
    ASSERT_TRUE(made);
    EXPECT_EQ(read_text(t.sub("job/tree/z/late.txt")), "late");
    EXPECT_EQ(message(events),
              "move incomplete: " + t.sub("job/tree/z") + " kept: it holds entries that appeared during the move");
    EXPECT_FALSE(is_there(t.sub("job/tree/a")));
    EXPECT_EQ(read_text(t.sub("moved/tree/z/big")).size(), 10u << 20);
    EXPECT_FALSE(is_there(t.sub("job/tree/z/big")));
}

// The temporaries a killed copy left beside the files it replaced go when a
// copy next writes into that folder: ours by name, owner and age only.
TEST(OpsLocalCopy, StaleTemporariesGoWhenTheFolderIsNextUsed) {
    TempFolder t;
    const std::string src = t.write("src/a.txt", "alpha");
    t.write("dst/keep.txt", "mine");
    const std::string stale = zorvik::base::temp_path_beside(t.sub("dst/big.bin"));
    const std::string young = zorvik::base::temp_path_beside(t.sub("dst/other.bin"));
    for (const auto& p : {stale, young}) t.write(p.substr(t.path().size() + 1), "partial");
    const struct timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), hour_ago, 0), 0);
    auto events = run_collect(CopyJob{{{src, t.sub("dst/a.txt"), false}}});
    EXPECT_TRUE(final_outcome(events).is_done()) << shape(events);
    EXPECT_FALSE(is_there(stale));
    EXPECT_TRUE(is_there(young));
    EXPECT_EQ(read_text(t.sub("dst/keep.txt")), "mine");
}

// A copying thread that died while it wrote a small file under its name
// leaves its journal behind; the next copy removes the file it names while
// that is still the dead copy's partial file (born after the note, shorter
// than noted), then writes it whole. A file that was there before the note,
// one that is complete, and the note of a copy still running stay.
TEST(OpsLocalCopy, AStaleJournalIsActedOnByTheNextCopy) {
    TempFolder t;
    const char* old_state = std::getenv("XDG_STATE_HOME");
    const std::string saved = old_state ? old_state : "";
    ::setenv("XDG_STATE_HOME", t.sub("state").c_str(), 1);
    const auto dir = copy_journal_dir();
    ASSERT_TRUE(dir.has_value());
    const std::string src = t.write("src/partial.bin", std::string(1000, 'p'));
    t.write("dst/mine.txt", "mine");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a clock tick or more before the notes
    // Each note in a thread of its own that ends with it open, as a killed
    // copy would; the file named is left as written so far.
    auto noted = [&](const std::string& rel, std::uint64_t size, const std::string& written) {
        std::thread([&] {
            CopyJournal* journal = CopyJournal::for_this_thread(*dir);
            ASSERT_NE(journal, nullptr);
            ASSERT_TRUE(journal->begin(t.sub(rel), size));
            if (!is_there(t.sub(rel))) t.write(rel, written);
        }).join();
    };
    noted("dst/partial.bin", 1000, std::string(10, 'p'));
    noted("dst/complete.bin", 5, "whole");
    noted("dst/mine.txt", 1000, "");
    // A file made at the noted name well after the copy died is someone else's.
    std::thread([&] {
        CopyJournal* journal = CopyJournal::for_this_thread(*dir);
        ASSERT_NE(journal, nullptr);
        ASSERT_TRUE(journal->begin(t.sub("dst/later.bin"), 1000));
    }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    t.write("dst/later.bin", "later");
    // A copy that is still running keeps its note and its file.
    std::promise<void> noted_live, done;
    std::thread live([&] {
        CopyJournal* journal = CopyJournal::for_this_thread(*dir);
        if (journal && journal->begin(t.sub("dst/live.bin"), 1000)) t.write("dst/live.bin", "liv");
        noted_live.set_value();
        done.get_future().wait();
        if (journal) journal->finish();
    });
    noted_live.get_future().wait();
    std::size_t journals = 0;
    for (const auto& e : std::filesystem::directory_iterator(*dir)) journals += e.is_regular_file();
    EXPECT_EQ(journals, 5u);

    auto events = run_collect(CopyJob{{{src, t.sub("dst/partial.bin"), false}}});
    EXPECT_TRUE(final_outcome(events).is_done()) << shape(events);
    EXPECT_EQ(read_text(t.sub("dst/partial.bin")), std::string(1000, 'p'));
    EXPECT_EQ(read_text(t.sub("dst/complete.bin")), "whole");
    EXPECT_EQ(read_text(t.sub("dst/mine.txt")), "mine");
    EXPECT_EQ(read_text(t.sub("dst/later.bin")), "later");
    EXPECT_EQ(read_text(t.sub("dst/live.bin")), "liv");
    done.set_value();
    live.join();
    journals = 0;
    for (const auto& e : std::filesystem::directory_iterator(*dir)) journals += e.is_regular_file();
    EXPECT_LE(journals, 1u) << "the stale journals stayed";
    if (old_state)
        ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
}

// A move to another file system keeps what `mv` keeps: the modification
// times and modes of files (small and large) and of folders.
TEST(OpsLocalMove, AcrossFileSystemsKeepsTimesAndModes) {
    TempFolder t;
    t.write("src/private/small.txt", "small");
    t.write("src/private/deep/large.bin", std::string((9u << 20) + 5, 'L'));
    struct Want {
        const char* rel;
        mode_t mode;
        std::int64_t secs;
    };
    const Want wants[] = {{"private/deep/large.bin", 0700, 1'400'000'000},
                          {"private/small.txt", 0640, 1'400'000'100},
                          {"private/deep", 0711, 1'300'000'000},
                          {"private", 0750, 1'200'000'000}};
    for (const Want& w : wants) {
        const std::string p = t.sub(std::string("src/") + w.rel);
        ASSERT_EQ(::chmod(p.c_str(), w.mode), 0);
        const struct timespec times[2] = {{w.secs, 0}, {w.secs, 123}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    std::vector<OpEvent> events;
    events = run_collect(MoveJob{{{t.sub("src/private"), t.sub("dst/private"), false}}, steps(EXDEV)});
    ASSERT_TRUE(final_outcome(events).is_done()) << shape(events);
    EXPECT_FALSE(is_there(t.sub("src/private")));
    for (const Want& w : wants) {
        struct stat st {};
        ASSERT_EQ(::stat(t.sub(std::string("dst/") + w.rel).c_str(), &st), 0) << w.rel;
        EXPECT_EQ(st.st_mode & 07777, w.mode) << w.rel;
        EXPECT_EQ(st.st_mtim.tv_sec, w.secs) << w.rel;
        EXPECT_EQ(st.st_mtim.tv_nsec, 123) << w.rel;
    }
}

// A failure on one file of a thousand names that file: the copy of a
// folder where the file size limit refuses one file, and a move whose
// source removal is refused for one file (a folder that became read-only
// is not refused to root, a file system mounted read-only is).
TEST(OpsLocalCopy, AFailureOnOneFileOfAThousandNamesIt) {
    TempFolder t;
    for (int i = 0; i < 1000; ++i) t.write(fmt::format("src/f{:04}.txt", i), "small");
    const std::string big = t.write("src/f0500-big.bin", std::string(64 * 1024, 'b'));
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto events = run_collect(CopyJob{{{t.sub("src"), t.sub("dst"), false}}});
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(final_outcome(events).is_failed()) << shape(events);
    EXPECT_EQ(message(events), big + ": File too large (os error 27)");
}
