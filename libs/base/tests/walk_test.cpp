/*
 * Tests walk_dir on small real trees: order, depth limit, links, loops and folders that cannot be
 * read. The helper walk gathers the visited paths and the errors in a Seen, which each test
 * compares with the tree it built.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zorvik/base/dir_walk.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::base;
using zorvik::test_support::TempFolder;

namespace {
struct Seen {
    std::vector<std::string> paths;
    std::vector<WalkError> errors;
};

Seen walk(const std::string& root, WalkOptions o) {
    Seen s;
    // Directory order depends on the file system; sorting makes the lists comparable.
    o.sort_by_name = true;
    walk_dir(
        root, o,
        [&](const WalkEntry& e) {
            // Paths are kept relative to the root, with a slash after folders: the root itself
            // becomes "/", its folder a becomes "/a/".
            s.paths.push_back(e.path.substr(root.size()) + (e.is_dir ? "/" : ""));
            return WalkControl::Continue;
        },
        [&](const WalkError& e) { s.errors.push_back(e); });
    return s;
}
}  // namespace

TEST(Walk, DepthFirstWithDepthLimit) {
    TempFolder t;
    t.write("a/x", "");
    t.write("a/b/y", "");
    t.write("c", "");
    using V = std::vector<std::string>;
    EXPECT_EQ(walk(t.path(), {}).paths, (V{"/", "/a/", "/a/b/", "/a/b/y", "/a/x", "/c"}));
    EXPECT_EQ(walk(t.path(), {.max_depth = 1}).paths, (V{"/", "/a/", "/c"}));
    EXPECT_EQ(walk(t.path(), {.max_depth = 0}).paths, (V{"/"}));
}

TEST(Walk, LinksAreFollowedOnlyWhenAskedAndLoopsEnd) {
    TempFolder t;
    t.write("d/f", "");
    ASSERT_EQ(::symlink("..", t.sub("d/up").c_str()), 0);  // a loop
    // This link leads to a folder that is not above it, so it is no loop: when followed, f appears
    // again as /l/f.
    ASSERT_EQ(::symlink("d", t.sub("l").c_str()), 0);
    using V = std::vector<std::string>;
    auto plain = walk(t.path(), {});
    EXPECT_EQ(plain.paths, (V{"/", "/d/", "/d/f", "/d/up", "/l"}));
    EXPECT_TRUE(plain.errors.empty());

    auto followed = walk(t.path(), {.follow_links = true});
    // "up" leads back to the root, and "l/up" too: both end as loops.
    EXPECT_EQ(followed.paths, (V{"/", "/d/", "/d/f", "/d/up/", "/l/", "/l/f", "/l/up/"}));
    ASSERT_EQ(followed.errors.size(), 2u);
    EXPECT_TRUE(followed.errors[0].loop);
}

TEST(Walk, RootLinkAndUnreadableFoldersAreReportedAndSkipped) {
    TempFolder t;
    t.write("real/f", "");
    ASSERT_EQ(::symlink(t.sub("real").c_str(), t.sub("root").c_str()), 0);
    // Through the link the walk gives the root and f; with follow_root off it gives the link
    // alone.
    EXPECT_EQ(walk(t.sub("root"), {}).paths.size(), 2u);
    EXPECT_EQ(walk(t.sub("root"), {.follow_root = false}).paths.size(), 1u);

    t.write("real/locked/g", "");
    ASSERT_EQ(::chmod(t.sub("real/locked").c_str(), 0), 0);
    // Root reads every folder: the walk runs in a child that gave that up.
    auto child = zorvik::test_support::run_in_child([&] {
        // Each exit code stands for one failed step, so the parent's check shows which one it was.
        if (!zorvik::test_support::give_up_file_override()) return 2;
        auto s = walk(t.sub("real"), {});
        if (s.errors.size() != 1) return 3;
        if (s.errors[0].err != EACCES) return 4;
        // The locked folder is still listed, and last by name; only g inside it is missing.
        return s.paths.back() == "/locked/" ? 0 : 5;
    });
    ::chmod(t.sub("real/locked").c_str(), 0700);
    EXPECT_EQ(child.code, 0) << child.err;
}

TEST(Walk, MissingRootIsAnError) {
    auto s = walk("/nonexistent/zorvik", {});
    EXPECT_TRUE(s.paths.empty());
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0].err, ENOENT);
}
