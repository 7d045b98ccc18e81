// The freedesktop trash: the home trash under a temporary XDG_DATA_HOME, and
// per-volume trashes on a tmpfs mounted in a private mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <regex>

#include "trash/delete_batch.hpp"
#include "trash/freedesktop_trash.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace {

using zorvik::test_support::read_text;
using zorvik::test_support::ScopedEnv;
using zorvik::test_support::TempFolder;
using zorvik::trash::TrashContext;
using zorvik::trash::trash_path;

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_record(const std::string& text, const std::string& escaped_path) {
    static const std::regex date("DeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n$");
    return text.rfind("[Trash Info]\nPath=" + escaped_path + "\nDeletionDate=", 0) == 0 &&
           std::regex_search(text, date);
}

class HomeTrashTest : public ::testing::Test {
protected:
    TempFolder tmp;
    ScopedEnv home{"HOME", tmp.sub("home")};
    ScopedEnv data{"XDG_DATA_HOME", tmp.sub("data")};
    std::string trash = tmp.sub("data/Trash");
};

TEST_F(HomeTrashTest, MovesTheEntryAndWritesItsRecord) {
    const std::string file = tmp.write("work/a file%.txt", "one");
    auto got = trash_path(file);
    ASSERT_TRUE(got.has_value()) << got.error().description;
    EXPECT_EQ(got->trash_dir, trash);
    EXPECT_EQ(got->file_path, trash + "/files/a file%.txt");
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(read_text(trash + "/files/a file%.txt"), "one");
    EXPECT_TRUE(is_record(read_text(trash + "/info/a file%.txt.trashinfo"), tmp.path() + "/work/a%20file%25.txt"))
        << read_text(trash + "/info/a file%.txt.trashinfo");
    struct stat st;
    ASSERT_EQ(::stat(trash.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The same name again gets a name of its own.
    tmp.write("work/a file%.txt", "two");
    auto again = trash_path(file);
    ASSERT_TRUE(again.has_value()) << again.error().description;
    EXPECT_EQ(again->file_path, trash + "/files/a file%.2.txt");
    EXPECT_EQ(read_text(trash + "/files/a file%.2.txt"), "two");
    EXPECT_EQ(read_text(trash + "/files/a file%.txt"), "one");
    EXPECT_TRUE(exists(trash + "/info/a file%.2.txt.trashinfo"));

    // Folders go whole; a link goes itself, its target stays.
    tmp.write("work/dir/inner", "x");
    ASSERT_TRUE(trash_path(tmp.sub("work/dir")).has_value());
    EXPECT_EQ(read_text(trash + "/files/dir/inner"), "x");
    const std::string target = tmp.write("work/target/t", "t");
    ASSERT_EQ(::symlink(tmp.sub("work/target").c_str(), tmp.sub("work/link").c_str()), 0);
    ASSERT_TRUE(trash_path(tmp.sub("work/link")).has_value());
    struct stat lst;
    ASSERT_EQ(::lstat((trash + "/files/link").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(read_text(target), "t");
}

// Entries of one folder trashed one after the other reuse that folder once
// opened, but only while its path still names it: a folder put in its place
// meanwhile gives up its own entry, with its own path in the record. Once
// the run is over nothing keeps the folder open.
TEST_F(HomeTrashTest, ARunOfEntriesFollowsTheFolderItsPathNames) {
    const std::string first = tmp.write("work/a", "first");
    ASSERT_TRUE(trash_path(first).has_value());
    ASSERT_EQ(::rename(tmp.sub("work").c_str(), tmp.sub("moved").c_str()), 0);
    tmp.write("moved/b", "old folder");
    const std::string second = tmp.write("work/b", "new folder");
    auto got = trash_path(second);
    ASSERT_TRUE(got.has_value()) << got.error().description;
    EXPECT_EQ(read_text(trash + "/files/b"), "new folder");
    EXPECT_EQ(read_text(tmp.sub("moved/b")), "old folder");
    EXPECT_TRUE(is_record(read_text(trash + "/info/b.trashinfo"), tmp.path() + "/work/b"));
    // A path that stopped naming a folder fails as it would without the run.
    ASSERT_EQ(::rename(tmp.sub("work").c_str(), tmp.sub("gone").c_str()), 0);
    EXPECT_FALSE(trash_path(tmp.sub("work/c")).has_value());

    ASSERT_TRUE(trash_path(tmp.write("gone/d", "d")).has_value());
    zorvik::trash::forget_open_folders();
    const std::string gone = tmp.sub("gone");
    int held = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char buf[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).rfind(gone, 0) == 0) ++held;
    }
    EXPECT_EQ(held, 0) << "the folder stays open after the run";
}

// A name is its raw bytes: the file "n\xFF" goes, its lossy twin stays, and
// the record names the exact bytes.
TEST_F(HomeTrashTest, NonUtf8NameIsTrashedAsThatExactFile) {
    const std::string raw = tmp.write("work/n\xFF", "raw");
    const std::string twin = tmp.write("work/n\xEF\xBF\xBD", "twin");
    auto got = trash_path(raw);
    ASSERT_TRUE(got.has_value()) << got.error().description;
    EXPECT_EQ(read_text(trash + "/files/n\xFF"), "raw");
    EXPECT_EQ(read_text(twin), "twin");
    EXPECT_TRUE(is_record(read_text(trash + "/info/n\xFF.trashinfo"), tmp.path() + "/work/n%FF"));
}

// The record is reserved with O_EXCL before the entry moves: an existing
// record (or an entry in files/ without one) is never overwritten.
TEST_F(HomeTrashTest, ExistingRecordsAndEntriesAreNeverOverwritten) {
    tmp.write("data/Trash/info/c.txt.trashinfo", "old record");
    tmp.write("data/Trash/files/d.txt", "orphan");
    const std::string c = tmp.write("work/c.txt", "c");
    const std::string d = tmp.write("work/d.txt", "d");

    auto got_c = trash_path(c);
    ASSERT_TRUE(got_c.has_value()) << got_c.error().description;
    EXPECT_EQ(got_c->file_path, trash + "/files/c.2.txt");
    EXPECT_EQ(read_text(trash + "/info/c.txt.trashinfo"), "old record");
    EXPECT_FALSE(exists(trash + "/files/c.txt"));

    auto got_d = trash_path(d);
    ASSERT_TRUE(got_d.has_value()) << got_d.error().description;
    EXPECT_EQ(got_d->file_path, trash + "/files/d.2.txt");
    EXPECT_EQ(read_text(trash + "/files/d.txt"), "orphan");
    EXPECT_FALSE(exists(trash + "/info/d.txt.trashinfo"));  // the reservation was taken back
    EXPECT_EQ(read_text(trash + "/files/d.2.txt"), "d");
}

TEST_F(HomeTrashTest, MissingPathIsRefusedWithoutARecord) {
    auto got = trash_path(tmp.sub("work/none"));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().description.find("No such file or directory (os error 2)"), std::string::npos)
        << got.error().description;
    EXPECT_FALSE(exists(trash + "/info/none.trashinfo"));
    for (const char* bad : {"", "/", "a/..", "."}) EXPECT_FALSE(trash_path(bad).has_value()) << bad;
}

TEST_F(HomeTrashTest, SymlinkedTrashFoldersAreRefused) {
    const std::string elsewhere = tmp.mkdir("elsewhere");
    struct Case {
        const char* link;  // below the trash folder's parent, made a link to `elsewhere`
        const char* why;
    };
    const Case cases[] = {{"data/Trash", "symbolic link"},
                          {"data/Trash/files", "symbolic link"},
                          {"data/Trash/info", "symbolic link"}};
    for (const auto& c : cases) {
        zorvik::base::remove_tree(tmp.sub("data"));
        tmp.mkdir("data/Trash");
        ::rmdir(tmp.sub(c.link).c_str());
        ASSERT_EQ(::symlink(elsewhere.c_str(), tmp.sub(c.link).c_str()), 0) << c.link;
        const std::string file = tmp.write("work/keep.txt", "keep");
        auto got = trash_path(file);
        ASSERT_FALSE(got.has_value()) << c.link;
        EXPECT_NE(got.error().description.find(c.why), std::string::npos) << got.error().description;
        EXPECT_EQ(read_text(file), "keep");
        EXPECT_FALSE(exists(elsewhere + "/keep.txt"));
        EXPECT_FALSE(exists(elsewhere + "/files/keep.txt"));
        EXPECT_FALSE(exists(elsewhere + "/keep.txt.trashinfo"));
    }
}

TEST_F(HomeTrashTest, TrashFolderOfAnotherUserIsRefused) {
    const std::string file = tmp.write("work/f.txt", "f");
    TrashContext other{::getuid() + 4242, trash};
    auto got = trash_path(file, other);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().description.find("not owned"), std::string::npos) << got.error().description;
    EXPECT_EQ(read_text(file), "f");
}

TEST(TrashInfo, EscapesAllButUnreservedBytesAndSlashes) {
    EXPECT_EQ(zorvik::trash::trashinfo_escape("/a b/c%d/é~_-.x\xFF"), "/a%20b/c%25d/%C3%A9~_-.x%FF");
}

// --- per-volume trashes ---------------------------------------------------

#define CHILD_CHECK(cond)                                                        \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                            \
        }                                                                        \
    } while (0)

constexpr int kNotPermitted = 77;

std::string fmt_map(unsigned id) { return std::to_string(id) + " " + std::to_string(id) + " 1"; }

bool write_proc(const char* file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    return static_cast<bool>(out.flush());
}

// In a child with a private mount namespace (and a user namespace where that
// is what allows it), a fresh tmpfs on each of `mounts`, then `body`.
zorvik::test_support::ChildResult in_private_tmpfs(const std::vector<std::string>& mounts,
                                                   const std::function<int()>& body) {
    return zorvik::test_support::run_in_child([&]() -> int {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            if (!write_proc("/proc/self/setgroups", "deny") ||
                !write_proc("/proc/self/uid_map", fmt_map(uid)) || !write_proc("/proc/self/gid_map", fmt_map(gid))) {
                std::fprintf(stderr, "cannot map ids in the user namespace\n");
                return kNotPermitted;
            }
        } else if (::unshare(CLONE_NEWNS) != 0) {
            std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
            return kNotPermitted;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::fprintf(stderr, "private mounts: %s\n", std::strerror(errno));
            return kNotPermitted;
        }
        for (const auto& m : mounts) {
            if (::mount("zorvik-test", m.c_str(), "tmpfs", 0, "mode=0755") != 0) {
                std::fprintf(stderr, "mount tmpfs: %s\n", std::strerror(errno));
                return kNotPermitted;
            }
        }
        return body();
    });
}

class VolumeTrashTest : public ::testing::Test {
protected:
    void run(const std::vector<std::string>& mounts, const std::function<int()>& body) {
        auto r = in_private_tmpfs(mounts, body);
        if (r.exited && r.code == kNotPermitted)
            GTEST_SKIP() << "no private mount namespace with tmpfs here: " << r.err;
        EXPECT_TRUE(r.exited) << "child ended by signal " << r.code;
        EXPECT_EQ(r.code, 0) << r.err << r.out;
    }
    TempFolder tmp;
    ScopedEnv home{"HOME", tmp.sub("home")};
    ScopedEnv data{"XDG_DATA_HOME", tmp.sub("data")};
    std::string uid = std::to_string(::getuid());
};

TEST_F(VolumeTrashTest, UsesTheVolumesOwnTrashFolders) {
    const std::string fresh = tmp.mkdir("fresh"), shared = tmp.mkdir("shared"), plain = tmp.mkdir("plain"),
                      linked = tmp.mkdir("linked");
    run({fresh, shared, plain, linked}, [&]() -> int {
        auto file = [&](const std::string& top, const std::string& rel) {
            const std::string p = top + "/" + rel;
            std::ofstream(p) << rel;
            return p;
        };
        // No trash yet: $topdir/.Trash-$uid is made (mode 0700), with a
        // record whose path is relative to the volume's top.
        const std::string a = file(fresh, "a.txt");
        auto got = trash_path(a);
        if (!got) std::fprintf(stderr, "%s\n", got.error().description.c_str());
        CHILD_CHECK(got.has_value());
        CHILD_CHECK(got->trash_dir == fresh + "/.Trash-" + uid);
        CHILD_CHECK(!exists(a));
        CHILD_CHECK(read_text(fresh + "/.Trash-" + uid + "/files/a.txt") == "a.txt");
        CHILD_CHECK(is_record(read_text(fresh + "/.Trash-" + uid + "/info/a.txt.trashinfo"), "a.txt"));
        struct stat st;
        CHILD_CHECK(::stat((fresh + "/.Trash-" + uid).c_str(), &st) == 0 && (st.st_mode & 07777) == 0700);

        // A real, sticky $topdir/.Trash: its $uid folder is used.
        CHILD_CHECK(::mkdir((shared + "/.Trash").c_str(), 0777) == 0);
        CHILD_CHECK(::chmod((shared + "/.Trash").c_str(), 01777) == 0);
        CHILD_CHECK(::mkdir((shared + "/sub").c_str(), 0755) == 0);
        const std::string b = file(shared, "sub/b.txt");
        got = trash_path(b);
        CHILD_CHECK(got.has_value());
        CHILD_CHECK(got->trash_dir == shared + "/.Trash/" + uid);
        CHILD_CHECK(is_record(read_text(shared + "/.Trash/" + uid + "/info/b.txt.trashinfo"), "sub/b.txt"));

        // .Trash without the sticky bit is not used.
        CHILD_CHECK(::mkdir((plain + "/.Trash").c_str(), 0777) == 0);
        CHILD_CHECK(::chmod((plain + "/.Trash").c_str(), 0777) == 0);
        got = trash_path(file(plain, "c.txt"));
        CHILD_CHECK(got.has_value());
        CHILD_CHECK(got->trash_dir == plain + "/.Trash-" + uid);
        CHILD_CHECK(!exists(plain + "/.Trash/" + uid));

        // .Trash as a link to a sticky folder is not used either.
        CHILD_CHECK(::mkdir((linked + "/real").c_str(), 0777) == 0);
        CHILD_CHECK(::chmod((linked + "/real").c_str(), 01777) == 0);
        CHILD_CHECK(::symlink("real", (linked + "/.Trash").c_str()) == 0);
        got = trash_path(file(linked, "d.txt"));
        CHILD_CHECK(got.has_value());
        CHILD_CHECK(got->trash_dir == linked + "/.Trash-" + uid);
        CHILD_CHECK(!exists(linked + "/real/" + uid));
        return 0;
    });
}

TEST_F(VolumeTrashTest, HostileTrashFoldersAreRefused) {
    const std::string link_top = tmp.mkdir("link_top"), files_top = tmp.mkdir("files_top"),
                      other_top = tmp.mkdir("other_top");
    run({link_top, files_top, other_top}, [&]() -> int {
        auto keep = [](const std::string& p) {
            std::ofstream(p) << "keep";
            return p;
        };
        // $topdir/.Trash-$uid as a link: refused, the file stays.
        CHILD_CHECK(::mkdir((link_top + "/elsewhere").c_str(), 0700) == 0);
        CHILD_CHECK(::symlink("elsewhere", (link_top + "/.Trash-" + uid).c_str()) == 0);
        const std::string a = keep(link_top + "/a.txt");
        auto got = trash_path(a);
        CHILD_CHECK(!got.has_value());
        CHILD_CHECK(got.error().description.find("symbolic link") != std::string::npos);
        CHILD_CHECK(read_text(a) == "keep");
        CHILD_CHECK(!exists(link_top + "/elsewhere/files"));

        // Its files folder as a link: refused.
        CHILD_CHECK(::mkdir((files_top + "/.Trash-" + uid).c_str(), 0700) == 0);
        CHILD_CHECK(::mkdir((files_top + "/elsewhere").c_str(), 0700) == 0);
        CHILD_CHECK(::symlink("../elsewhere", (files_top + "/.Trash-" + uid + "/files").c_str()) == 0);
        const std::string b = keep(files_top + "/b.txt");
        got = trash_path(b);
        CHILD_CHECK(!got.has_value());
        CHILD_CHECK(read_text(b) == "keep");
        CHILD_CHECK(!exists(files_top + "/elsewhere/b.txt"));

        // $topdir/.Trash-$uid not owned by the trashing user: refused.
        const uid_t other = ::getuid() + 4242;
        const std::string c = keep(other_top + "/c.txt");
        got = trash_path(c, TrashContext{other, tmp.sub("data/Trash")});
        CHILD_CHECK(!got.has_value());
        CHILD_CHECK(got.error().description.find("not owned") != std::string::npos);
        CHILD_CHECK(read_text(c) == "keep");
        return 0;
    });
}

// A delete that stops at an entry it cannot remove names that entry, the
// one inside a folder too, and a trashing that fails names its file: here a
// folder holding a read-only file system.
TEST_F(VolumeTrashTest, FailuresOfTheDeleteBatchNameTheirFile) {
    const std::string tree = tmp.mkdir("tree");
    const std::string frozen = tmp.mkdir("tree/frozen");
    tmp.write("tree/loose", "x");
    run({frozen}, [&]() -> int {
        const std::string kept = frozen + "/kept.txt";
        std::ofstream(kept) << "kept";
        CHILD_CHECK(::mount(nullptr, frozen.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
        const std::string refused = kept + ": Read-only file system (os error 30)";
        std::atomic<bool> stop{false};
        struct Case {
            std::vector<std::string> paths;
            bool permanent;
            std::string error;  // the whole text; empty: the trash's own, naming the file
        };
        const Case cases[] = {
            {{tree}, true, refused},  // the entry inside the folder, not the folder
            {{kept}, true, refused},  // the file itself
            {{kept}, false, ""},      // the trash cannot take it
        };
        for (const auto& c : cases) {
            auto got = zorvik::trash::trash_or_delete_batch(c.paths, stop, nullptr, c.permanent);
            CHILD_CHECK(!got.has_value());
            if (!c.error.empty()) {
                if (got.error() != c.error) std::fprintf(stderr, "%s\n", got.error().c_str());
                CHILD_CHECK(got.error() == c.error);
            } else {
                if (got.error().find(kept) == std::string::npos) std::fprintf(stderr, "%s\n", got.error().c_str());
                CHILD_CHECK(got.error().rfind("Error during a `trash` operation: ", 0) == 0);
                CHILD_CHECK(got.error().find(kept) != std::string::npos);
            }
        }
        CHILD_CHECK(read_text(kept) == "kept");
        CHILD_CHECK(!exists(tree + "/loose"));
        return 0;
    });
}

}  // namespace
