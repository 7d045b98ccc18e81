#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "search_test_util.hpp"

using namespace zorvik::search;
using namespace zorvik::search::testing;
using zorvik::test_support::TempFolder;

namespace {

TEST(Walk, EveryRegularFileWithoutFilters) {
    TempFolder t;
    t.write("a.txt", "1");
    t.write("sub/b.txt", "2");
    t.write("sub/deeper/c.txt", "3");
    ASSERT_EQ(::mkfifo(t.sub("fifo").c_str(), 0600), 0);
    auto lines = run_lines(manifest_for(t.path()));
    EXPECT_EQ(hits(lines), (std::set<std::string>{t.sub("a.txt"), t.sub("sub/b.txt"), t.sub("sub/deeper/c.txt")}));
    EXPECT_EQ(lines.back(), kDone);
}

TEST(Walk, FoldersAreWalkedDepthFirst) {
    TempFolder t;
    for (const char* d : {"a", "b", "c"}) {
        for (const char* f : {"1", "2", "x/3", "x/4"}) t.write(std::string(d) + "/" + f, "");
    }
    auto lines = run_lines(manifest_for(t.path()));
    // The hits of one folder's subtree come together.
    std::vector<char> tops;
    for (const auto& h : lines) {
        auto pos = h.find(t.path());
        if (pos == std::string::npos || h.find("\"hit\"") == std::string::npos) continue;
        char top = h[pos + t.path().size() + 1];
        if (tops.empty() || tops.back() != top) tops.push_back(top);
    }
    EXPECT_EQ(tops.size(), 3u);
}

TEST(Walk, MaskAndExclusions) {
    TempFolder t;
    std::string root = t.path();
    t.write("main.rs", "");
    t.write("settings.toml", "");
    t.write("notes.log", "");
    t.write("node_modules/dep.rs", "");
    t.write("src/.git/objects/x.rs", "");
    t.write("src/lib.rs", "");
    SearchManifest m = manifest_for(root);
    m.mask = "*.rs; *.toml";
    m.exclude = "node_modules;.git;*.log";
    EXPECT_EQ(hits(run_lines(m)), (std::set<std::string>{root + "/main.rs", root + "/settings.toml", root + "/src/lib.rs"}));

    m.mask = "*.RS";
    m.exclude = "";
    EXPECT_TRUE(hits(run_lines(m)).empty());
}

TEST(Walk, RootNamedLikeAnExclusionIsSearched) {
    TempFolder base;
    auto root = base.mkdir("node_modules");
    base.write("node_modules/x.txt", "");
    SearchManifest m = manifest_for(root);
    m.exclude = "node_modules";
    EXPECT_EQ(hits(run_lines(m)), (std::set<std::string>{root + "/x.txt"}));
}

TEST(Walk, BadMasksGiveAnErrorAndDone) {
    TempFolder t;
    for (const char* mask : {";", "   ", "[ab", "*.rs;{x"}) {
        SearchManifest m = manifest_for(t.path());
        m.mask = mask;
        auto lines = run_lines(m);
        ASSERT_EQ(lines.size(), 2u) << mask;
        std::string msg;
        append_json_string(msg, std::string("could not parse the file mask: ") + mask);
        EXPECT_EQ(lines[0], "{\"v\":1,\"error\":{\"kind\":\"invalid_mask\",\"msg\":" + msg + "}}");
        EXPECT_EQ(lines[1], kDone);
    }
    SearchManifest m = manifest_for(t.path());
    m.exclude = "[";
    EXPECT_NE(run_lines(m)[0].find("invalid_mask"), std::string::npos);
    m.exclude = "";
    m.content = ContentQuery{"", SearchMode::Regex};
    auto lines = run_lines(m);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"v\":1,\"error\":{\"kind\":\"invalid_content_query\",\"msg\":\"regex query is empty\"}}");
}

TEST(Walk, SymbolicLinksFollowedOrNot) {
    TempFolder t;
    auto target = t.write("data/file.txt", "x");
    t.mkdir("walk");
    ASSERT_EQ(::symlink(target.c_str(), t.sub("walk/link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(t.sub("data").c_str(), t.sub("walk/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", t.sub("walk/broken").c_str()), 0);
    ASSERT_EQ(::symlink("..", t.sub("walk/loop").c_str()), 0);  // back to an ancestor
    SearchManifest m = manifest_for(t.sub("walk"));
    EXPECT_TRUE(hits(run_lines(m)).empty());
    m.follow_symlinks = true;
    auto lines = run_lines(m);
    std::set<std::string> got = hits(lines);
    EXPECT_TRUE(got.count(t.sub("walk/link.txt")));
    // "data" is reached through "dirlink" and through the loop link to the
    // root's parent: it is walked once, on whichever path comes first.
    EXPECT_EQ(got.count(t.sub("walk/dirlink/file.txt")) + got.count(t.sub("walk/loop/data/file.txt")), 1u);
    EXPECT_EQ(got.size(), 2u);
    for (const auto& p : got) EXPECT_EQ(p.find("loop/walk"), std::string::npos) << p;
    EXPECT_EQ(lines.back(), kDone);

    // A root that is a link is always followed.
    ASSERT_EQ(::symlink(t.sub("data").c_str(), t.sub("rootlink").c_str()), 0);
    EXPECT_EQ(hits(run_lines(manifest_for(t.sub("rootlink")))), (std::set<std::string>{t.sub("rootlink/file.txt")}));
}

// Two links from every level to the next make 2^n paths to the last level;
// each folder is still walked once.
TEST(Walk, GraphOfFolderLinksIsWalkedOncePerFolder) {
    TempFolder t;
    constexpr int kLevels = 15;
    for (int i = 0; i < kLevels; ++i) {
        t.write("g/l" + std::to_string(i) + "/file", "x");
        if (i + 1 == kLevels) break;
        for (const char* link : {"a", "b"}) {
            std::string target = t.sub("g/l" + std::to_string(i + 1));
            ASSERT_EQ(::symlink(target.c_str(), t.sub("g/l" + std::to_string(i) + "/" + link).c_str()), 0);
        }
    }
    SearchManifest m = manifest_for(t.sub("g/l0"));
    m.follow_symlinks = true;
    auto lines = run_lines(m);
    std::set<std::string> got = hits(lines);
    EXPECT_EQ(got.size(), std::size_t(kLevels));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("\"hit\"") != std::string::npos; }),
              kLevels);
    EXPECT_EQ(lines.back(), kDone);
    // Without following links only the first level is there.
    m.follow_symlinks = false;
    EXPECT_EQ(hits(run_lines(m)), (std::set<std::string>{t.sub("g/l0/file")}));
}

TEST(Walk, RootThatIsAFileOrMissing) {
    TempFolder t;
    auto f = t.write("one.txt", "x");
    EXPECT_EQ(run_lines(manifest_for(f)), (std::vector<std::string>{hit_line(f), kDone}));
    EXPECT_EQ(run_lines(manifest_for(t.sub("missing"))), (std::vector<std::string>{kDone}));
}

TEST(Walk, NonUtf8NamesProduceNoEvent) {
    TempFolder t;
    t.write("ok.txt", "");
    t.write("bad\xFF.txt", "");
    t.write("bad\xFE" "dir/inner.txt", "");
    auto lines = run_lines(manifest_for(t.path()));
    EXPECT_EQ(lines, (std::vector<std::string>{hit_line(t.sub("ok.txt")), kDone}));
    // Names are matched as lossy text.
    SearchManifest m = manifest_for(t.path());
    m.exclude = "bad\xEF\xBF\xBD.txt";
    m.mask = "*";
    EXPECT_EQ(run_lines(m), (std::vector<std::string>{hit_line(t.sub("ok.txt")), kDone}));
}

TEST(Walk, SkipPathsAreComparedNormalised) {
    TempFolder t;
    t.write("x.txt", "");
    t.write("sub/y.txt", "");
    t.write("sub/z.txt", "");
    SearchManifest m = manifest_for(t.path() + "/");
    m.skip_paths = {t.path() + "//x.txt", t.path() + "/sub", t.path() + "/sub/z.txt/"};
    // The folder "sub" in the list does not stop the walk; no "//" appears.
    EXPECT_EQ(hits(run_lines(m)), (std::set<std::string>{t.path() + "/sub/y.txt"}));
}

// The hits, checkpoints and their order are those of a walk on one thread,
// whether names alone decide (the walk reports at once) or content tests run
// on the workers, also when some folders take far longer to read than
// others and some files far longer to test.
TEST(Walk, CheckpointsEvery256CandidatesInWalkOrder) {
    TempFolder t;
    // Three levels, files on each, so that the readers run ahead of the walk
    // on several levels at once.
    for (int i = 0; i < 600; ++i) {
        const std::string d = "d" + std::to_string(i % 3) + "/e" + std::to_string(i % 7);
        t.write(d + "/g" + std::to_string(i % 2) + "/f" + std::to_string(i), "x\n");
        if (i % 20 == 0) t.write(d + "/f" + std::to_string(1000 + i), "x\n");
    }
    std::vector<std::string> walk_order_lines;
    {
        for (const auto& f : walk_order(t.path())) walk_order_lines.push_back(hit_line(f));
    }
    ASSERT_EQ(walk_order_lines.size(), 630u);

    // Folders ending in 0 or 3 are slow to read, the first-level ones
    // slowest; every 50th file is slow to test, the first ones slowest.
    auto slow_folder = [](const std::string& path) {
        const char last = path.back();
        if (last == '0' || last == '3') ::usleep(path[path.size() - 2] == 'd' ? 30000 : 5000);
    };
    SearchHooks slow_folders;
    slow_folders.folder = slow_folder;
    SearchHooks slow_both = slow_folders;
    slow_both.scan = [](ContentMatcher& matcher, const std::string& path) {
        auto digits = path.substr(path.rfind("/f") + 2);
        int n = std::stoi(digits);
        if (n % 50 == 0) ::usleep(static_cast<useconds_t>(n < 100 ? 30000 : 2000));
        return matcher.scan_file(path);
    };
    SearchManifest with_content = manifest_for(t.path());
    with_content.content = ContentQuery{"x", SearchMode::Literal};
    const std::pair<std::vector<std::string>, const char*> runs[] = {
        {run_lines(manifest_for(t.path())), "names"},
        {run_lines(manifest_for(t.path()), slow_folders), "names, slow folders"},
        {run_lines(with_content, slow_both), "content, slow folders and files"},
    };
    for (const auto& [lines, what] : runs) {
        ASSERT_EQ(lines.back(), kDone) << what;
        std::size_t since = 0, checkpoints = 0;
        std::vector<std::string> hit_lines;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i].find("\"checkpoint\"") != std::string::npos) {
                ++checkpoints;
                EXPECT_LE(since, 256u) << what;  // the checkpointed hit and at most 255 more
                since = 0;
                // The checkpointed file is the next hit.
                std::string path = lines[i].substr(lines[i].find(":{") + 1);
                EXPECT_EQ(lines[i + 1], "{\"v\":1,\"hit\":" + path) << what;
            } else {
                ++since;
                hit_lines.push_back(lines[i]);
            }
        }
        EXPECT_EQ(hit_lines, walk_order_lines) << what;
        EXPECT_GE(checkpoints, 2u) << what;
    }
}

// Thousands of small folders, some empty, one large one with its files
// tested in several pieces between its subfolders, and the first folder of
// the walk slow to read, so that the workers read as far ahead as they may
// while the events wait for it: the events are still every file, in the
// order of a walk on one thread.
TEST(Walk, ManyFoldersReadAheadOfASlowOneKeepWalkOrder) {
    TempFolder t;
    for (int i = 0; i < 1500; ++i) {
        const std::string dir = "t" + std::to_string(i % 20) + "/u" + std::to_string(i % 100) + "/v" + std::to_string(i);
        if (i % 3 == 0) {
            t.mkdir(dir);
        } else {
            t.write(dir + "/f" + std::to_string(i), "x\n");
        }
    }
    for (int i = 0; i < 100; ++i) {
        t.write("big/f" + std::to_string(i), i % 7 == 0 ? "y\n" : "x\n");
        if (i % 10 == 0) t.write("big/sub" + std::to_string(i) + "/f" + std::to_string(i), "x\n");
    }
    std::vector<std::string> want_all, want_hits;
    for (const auto& f : walk_order(t.path())) {
        want_all.push_back(hit_line(f));
        if (zorvik::test_support::read_text(f) == "x\n") want_hits.push_back(hit_line(f));
    }
    ASSERT_EQ(want_all.size(), 1000u + 110u);
    std::string first_folder;
    {
        auto order = walk_order(t.path());
        first_folder = order.front().substr(0, order.front().find('/', t.path().size() + 1));
    }
    SearchHooks hooks;
    hooks.folder = [&](const std::string& path) {
        if (path == first_folder) ::usleep(300000);
    };
    hooks.scan = [](ContentMatcher& matcher, const std::string& path) {
        if (path.size() % 13 == 0) ::usleep(1000);
        return matcher.scan_file(path);
    };
    SearchManifest with_content = manifest_for(t.path());
    with_content.content = ContentQuery{"x", SearchMode::Literal};
    const std::tuple<std::vector<std::string>, const std::vector<std::string>*, const char*> runs[] = {
        {run_lines(manifest_for(t.path()), hooks), &want_all, "names"},
        {run_lines(with_content, hooks), &want_hits, "content"},
    };
    for (const auto& [lines, want, what] : runs) {
        ASSERT_FALSE(lines.empty()) << what;
        EXPECT_EQ(lines.back(), kDone) << what;
        std::vector<std::string> got;
        for (const auto& l : lines) {
            if (l.find("\"hit\"") != std::string::npos) got.push_back(l);
        }
        EXPECT_EQ(got, *want) << what;
    }
}

TEST(Walk, ContentDecidesHits) {
    TempFolder t;
    t.write("yes.txt", "one\nneedle two\n");
    t.write("no.txt", "nothing\n");
    t.write("bin.dat", std::string("needle\0", 7));
    SearchManifest m = manifest_for(t.path());
    m.content = ContentQuery{"NEEDLE", SearchMode::Literal};
    EXPECT_EQ(hits(run_lines(m)), (std::set<std::string>{t.sub("yes.txt")}));
    m.content->negative = true;
    EXPECT_EQ(hits(run_lines(m)), (std::set<std::string>{t.sub("no.txt")}));
    m.content = ContentQuery{"6e65656466", SearchMode::Hex};
    EXPECT_TRUE(hits(run_lines(m)).empty());
    m.content = ContentQuery{"6e6565646c65", SearchMode::Hex};
    EXPECT_EQ(hits(run_lines(m)), (std::set<std::string>{t.sub("yes.txt"), t.sub("bin.dat")}));
}

}  // namespace
