// The local delete worker and the trash-record clean-up.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>

#include "trash/delete_batch.hpp"
#include "trash/freedesktop_trash.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace {

using zorvik::test_support::read_text;
using zorvik::test_support::ScopedEnv;
using zorvik::test_support::TempFolder;
using zorvik::trash::remove_permanently;
using zorvik::trash::remove_trash_info;
using zorvik::trash::trash_or_delete_batch;

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string n = e->d_name; n != "." && n != "..") out.push_back(n);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Seen {
    std::vector<std::pair<std::string, std::uint64_t>> calls;
    zorvik::trash::DeleteProgress callback() {
        return [this](const std::string& p, std::uint64_t i) { calls.emplace_back(p, i); };
    }
};

TEST(RemoveTrashInfo, PermanentDeleteInsideATrashDropsTheRecord) {
    TempFolder tmp;
    const uid_t uid = ::getuid();
    const std::string vol = ".Trash-" + std::to_string(uid);
    struct Case {
        std::string item;     // relative to tmp, created as a file or folder
        bool folder;
        std::string record;   // the record that must go (empty: none)
        std::string kept;     // a record that must stay (empty: none)
    };
    const Case cases[] = {
        {"data/Trash/files/a.txt", false, "data/Trash/info/a.txt.trashinfo", ""},
        {vol + "/files/dir", true, vol + "/info/dir.trashinfo", ""},
        {".Trash/" + std::to_string(uid) + "/files/x", false, ".Trash/" + std::to_string(uid) + "/info/x.trashinfo",
         ""},
        // "files" whose parent is no trash: only the file goes.
        {"notrash/files/b.txt", false, "", "notrash/info/b.txt.trashinfo"},
        // A trash item without a record is removed all the same.
        {"data/Trash/files/norecord", false, "", ""},
    };
    for (const auto& c : cases) {
        if (c.folder) {
            tmp.write(c.item + "/inner/deep", "x");
        } else {
            tmp.write(c.item, "x");
        }
        if (!c.record.empty()) tmp.write(c.record, "[Trash Info]\n");
        if (!c.kept.empty()) tmp.write(c.kept, "[Trash Info]\n");
        auto done = remove_permanently(tmp.sub(c.item));
        ASSERT_TRUE(done.has_value()) << c.item << ": " << done.error();
        EXPECT_FALSE(exists(tmp.sub(c.item))) << c.item;
        if (!c.record.empty()) {
            EXPECT_FALSE(exists(tmp.sub(c.record))) << c.record;
        }
        if (!c.kept.empty()) {
            EXPECT_TRUE(exists(tmp.sub(c.kept))) << c.kept;
        }
    }
}

TEST(RemoveTrashInfo, RemovesLinksNotTheirTargets) {
    TempFolder tmp;
    tmp.write("real/keep.txt", "keep");
    const std::string link = tmp.sub("link");
    ASSERT_EQ(::symlink(tmp.sub("real").c_str(), link.c_str()), 0);
    ASSERT_TRUE(remove_permanently(link).has_value());
    EXPECT_FALSE(exists(link));
    EXPECT_EQ(read_text(tmp.sub("real/keep.txt")), "keep");
    auto missing = remove_permanently(tmp.sub("missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), tmp.sub("missing") + ": No such file or directory (os error 2)");
}

TEST(RemoveTrashInfo, MovingOutOfTheTrashDropsTheRecord) {
    TempFolder tmp;
    tmp.write("data/Trash/files/m.txt", "m");
    tmp.write("data/Trash/info/m.txt.trashinfo", "[Trash Info]\n");
    ASSERT_EQ(::rename(tmp.sub("data/Trash/files/m.txt").c_str(), tmp.sub("m.txt").c_str()), 0);
    remove_trash_info(tmp.sub("data/Trash/files/m.txt"));
    EXPECT_FALSE(exists(tmp.sub("data/Trash/info/m.txt.trashinfo")));
    remove_trash_info("/");  // nothing to do, no failure
    remove_trash_info("");
}

TEST(DeleteBatch, PermanentDeleteActsOnTheExactRawName) {
    TempFolder tmp;
    const std::string raw = tmp.write("x\xFF", "raw");
    const std::string twin = tmp.write("x\xEF\xBF\xBD", "twin");
    std::atomic<bool> stop{false};
    Seen seen;
    ASSERT_TRUE(trash_or_delete_batch({raw}, stop, seen.callback(), true).has_value());
    EXPECT_FALSE(exists(raw));
    EXPECT_EQ(read_text(twin), "twin");
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.calls[0].first, raw);
}

class TrashBatchTest : public ::testing::Test {
protected:
    TempFolder tmp;
    ScopedEnv home{"HOME", tmp.sub("home")};
    ScopedEnv data{"XDG_DATA_HOME", tmp.sub("data")};
};

TEST_F(TrashBatchTest, FirstRefusalEndsTheBatch) {
    const std::string a = tmp.write("w/a", "a"), b = tmp.sub("w/b-missing"), c = tmp.write("w/c", "c");
    std::atomic<bool> stop{false};
    Seen seen;
    auto got = trash_or_delete_batch({a, b, c}, stop, seen.callback(), false);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().rfind("Error during a `trash` operation: ", 0), 0u) << got.error();
    EXPECT_TRUE(exists(tmp.sub("data/Trash/files/a")));
    EXPECT_TRUE(exists(tmp.sub("data/Trash/info/a.trashinfo")));
    EXPECT_EQ(read_text(c), "c");
    ASSERT_EQ(seen.calls.size(), 2u);
    EXPECT_EQ(seen.calls[0], std::make_pair(a, std::uint64_t{0}));
    EXPECT_EQ(seen.calls[1], std::make_pair(b, std::uint64_t{1}));
}

// A long batch writes the records of later paths while earlier ones move:
// whichever way it ends, the trash holds a record for each entry moved and
// for nothing else, every moved entry is the path's own, and the paths after
// the end stay where they were.
TEST_F(TrashBatchTest, ABatchEndingEarlyLeavesNoRecordWithoutItsEntry) {
    struct Case {
        const char* what;
        std::size_t stop_at;     // the progress call that sets stop (0: never)
        std::size_t missing_at;  // the path that is missing (SIZE_MAX: none)
        bool folder_gone;        // the missing path's folder is missing too
        std::size_t moved;       // entries that end in the trash
    };
    const Case cases[] = {
        {"all", 0, SIZE_MAX, false, 200},
        {"stopped", 40, SIZE_MAX, false, 40},  // the path in progress is finished first
        {"a missing file", 0, 70, false, 70},
        {"a missing folder", 0, 120, true, 120},
        {"failed at the first", 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < 200; ++i) {
            const std::string name = fmt::format("f{:03}", i);
            const std::string folder = fmt::format("w-{}", c.moved);
            if (i != c.missing_at) {
                paths.push_back(tmp.write(folder + "/" + name, name));
            } else {
                paths.push_back(tmp.sub((c.folder_gone ? "gone/" : folder + "/") + name));
            }
        }
        std::atomic<bool> stop{false};
        std::size_t calls = 0;
        auto progress = [&](const std::string&, std::uint64_t) {
            if (++calls == c.stop_at) stop = true;
        };
        auto got = trash_or_delete_batch(paths, stop, progress, false);
        EXPECT_EQ(got.has_value(), c.missing_at == SIZE_MAX);
        std::vector<std::string> files, records;
        for (std::size_t i = 0; i < c.moved; ++i) {
            files.push_back(fmt::format("f{:03}", i));
            records.push_back(fmt::format("f{:03}.trashinfo", i));
            EXPECT_EQ(read_text(tmp.sub("data/Trash/files/" + files.back())), files.back());
        }
        EXPECT_EQ(names_in(tmp.sub("data/Trash/files")), files);
        EXPECT_EQ(names_in(tmp.sub("data/Trash/info")), records);
        for (std::size_t i = c.moved; i < paths.size(); ++i) {
            if (i != c.missing_at) {
                EXPECT_TRUE(exists(paths[i])) << paths[i];
            }
        }
        std::filesystem::remove_all(tmp.sub("data/Trash"));
    }
}

TEST_F(TrashBatchTest, StopIsSeenBetweenPaths) {
    const std::string a = tmp.write("w/a", "a"), b = tmp.write("w/b", "b"), c = tmp.write("w/c", "c");
    std::atomic<bool> stop{false};
    int calls = 0;
    auto progress = [&](const std::string&, std::uint64_t) {
        if (++calls == 2) stop = true;  // set while the second path is in progress
    };
    ASSERT_TRUE(trash_or_delete_batch({a, b, c}, stop, progress, true).has_value());
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));  // the path in progress is finished first
    EXPECT_EQ(read_text(c), "c");
    EXPECT_EQ(calls, 2);

    // Trashing an item out of the trash again keeps the new record.
    const std::string d = tmp.write("w/d", "d");
    ASSERT_TRUE(zorvik::trash::trash_path(d).has_value());
    stop = false;
    ASSERT_TRUE(trash_or_delete_batch({tmp.sub("data/Trash/files/d")}, stop, nullptr, false).has_value());
    EXPECT_TRUE(exists(tmp.sub("data/Trash/files/d.2")));
    EXPECT_TRUE(exists(tmp.sub("data/Trash/info/d.2.trashinfo")));
}

}  // namespace
