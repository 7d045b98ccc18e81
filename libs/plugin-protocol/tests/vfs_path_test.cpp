// The archive path helpers on the table of inputs that matter.
#include <gtest/gtest.h>

#include <string>

#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::plugin_protocol {
namespace {

// Checks the archive path helpers on plain strings. The table runs each input through five
// helpers, so their differing treatment of the same slashes and dots shows side by side. Two
// further tests sweep the search for the last slash and climb from a resolved path to the root.
struct Row {
    std::string input;
    // Outer slashes shrink to one leading slash while inner text stays: "//a//b//" gives "/a//b".
    std::string normalized;
    // Empty, "." and ".." parts are worked out, and ".." stops at the root: "../../x" gives "/x".
    std::string resolved;
    // Cut at the last slash of the raw input, so "/a/b/" gives "/a/b", not "/a".
    std::string parent;
    std::string file_name;
    std::string trimmed;
};

TEST(VfsPath, Table) {
    const Row rows[] = {
        {"", "/", "/", "/", "", ""},
        {"/", "/", "/", "/", "", ""},
        {"/a", "/a", "/a", "/", "a", "a"},
        {"a/b", "/a/b", "/a/b", "a", "b", "a/b"},
        {"/a/b/", "/a/b", "/a/b", "/a/b", "", "a/b/"},
        {"//a//b//", "/a//b", "/a/b", "//a//b/", "", "a//b//"},
        {"/a/./b/../c", "/a/./b/../c", "/a/c", "/a/./b/..", "c", "a/./b/../c"},
        {"../../x", "/../../x", "/x", "../..", "x", "../../x"},
        {"a\\b", "/a\\b", "/a\\b", "/", "a\\b", "a\\b"},
        {"/.../..", "/.../..", "/", "/...", "..", ".../.."},
        {"/./../", "/./..", "/", "/./..", "", "./../"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("input: \"" + r.input + "\"");
        EXPECT_EQ(normalize_vfs_path(r.input), r.normalized);
        EXPECT_EQ(resolve_vfs_path(r.input), r.resolved);
        EXPECT_EQ(vfs_parent(r.input), r.parent);
        EXPECT_EQ(vfs_file_name(r.input), r.file_name);
        EXPECT_EQ(trim_leading_slash(r.input), r.trimmed);
    }
}

TEST(VfsPath, RfindSlashAcrossWordBoundaries) {
    // Slashes at every position of texts longer than one 8-byte word.
    for (std::size_t len = 0; len < 40; ++len) {
        // With at == len no slash is placed, so each length also checks the empty result.
        for (std::size_t at = 0; at <= len; ++at) {
            std::string text(len, 'x');
            std::optional<std::size_t> want;
            if (at < len) {
                text[at] = '/';
                want = at;
            }
            ASSERT_EQ(rfind_slash(text), want) << "len " << len << " at " << at;
        }
    }
    // The last of several, with bytes that look like '/' in high bits.
    EXPECT_EQ(rfind_slash("a/b/c\xaf\xef\xafzzzzzzzzzzzz"), std::optional<std::size_t>(3));
}

TEST(VfsPath, ParentOfCanonicalPathsReachesRoot) {
    std::string p = resolve_vfs_path("a/b/c/d");
    int steps = 0;
    // /a/b/c/d, /a/b/c, /a/b, /a, /: four steps. The cap ends the loop if a parent stops
    // shrinking.
    while (p != "/" && steps < 10) {
        p = vfs_parent(p);
        ++steps;
    }
    EXPECT_EQ(p, "/");
    EXPECT_EQ(steps, 4);
}

}  // namespace
}  // namespace zorvik::plugin_protocol
