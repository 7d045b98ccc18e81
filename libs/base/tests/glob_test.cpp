/*
 * Checks the wildcard masks, alone and as semicolon-separated sets. Compiling refuses a malformed
 * mask, so matching only has to answer yes or no.
 */
#include <gtest/gtest.h>

#include "zorvik/base/glob.hpp"

using namespace zorvik::base;

TEST(Glob, MatchTable) {
    struct Case {
        const char* mask;
        const char* name;
        bool match;
    };
    // A mask must cover the whole name. In "[]]" the first "]" is a member because it comes right
    // after the bracket, which is also why "[]" alone counts as unclosed below.
    const Case cases[] = {
        {"*.rs", "main.rs", true},
        {"*.rs", "main.RS", false},  // letter case counts
        {"*.rs", "main.rs.bak", false},
        {"*", "", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"?", "\xC5\xBC", true},  // one character, two bytes
        {"[abc].md", "b.md", true},
        {"[!abc].md", "b.md", false},
        {"[^abc].md", "d.md", true},
        {"[a-c]x", "cx", true},
        {"[a-c]x", "dx", false},
        {"[]]", "]", true},
        {"*.{rs,toml}", "Cargo.toml", true},
        {"*.{rs,toml}", "x.md", false},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"*/*", "a/b", true},  // "*" crosses "/"
        {"f\xFFo", "f\xFFo", true},  // stray bytes match themselves
    };
    for (const auto& c : cases) {
        auto g = Glob::compile(c.mask);
        ASSERT_TRUE(g) << c.mask;
        EXPECT_EQ(g->matches(c.name), c.match) << c.mask << " ~ " << c.name;
    }
}

TEST(Glob, RefusedMasks) {
    // The second mask is an "a" and a backslash with nothing to escape; the last is refused
    // because groups do not nest.
    for (const char* bad : {"[abc", "a\\", "{a,b", "a}", "[z-a]", "[]", "{a,{b,c}}"})
        EXPECT_FALSE(Glob::compile(bad)) << bad;
}

TEST(GlobSet, SplitsTrimsAndRefuses) {
    auto set = GlobSet::compile(" *.txt ; *.md;;");
    ASSERT_TRUE(set);
    // The text splits into four pieces; the two empty ones are dropped. A set with no piece left
    // is refused, and so is one with a single bad piece.
    EXPECT_EQ(set->size(), 2u);
    EXPECT_TRUE(set->matches("a.md"));
    EXPECT_TRUE(set->matches("b.txt"));
    EXPECT_FALSE(set->matches("c.rs"));
    EXPECT_FALSE(GlobSet::compile(";"));
    EXPECT_FALSE(GlobSet::compile("  ;  "));
    EXPECT_FALSE(GlobSet::compile("*.rs;[oops"));
    // Unicode blanks around a piece are trimmed too.
    auto wide = GlobSet::compile("\xE3\x80\x80*.md\xC2\xA0;;");
    ASSERT_TRUE(wide);
    EXPECT_TRUE(wide->matches("a.md"));
}

TEST(Glob, NoBlowUpOnManyStars) {
    // Trying every way to share 5000 letters among the stars would practically never end, so a
    // slow matcher shows up as a hanging test.
    auto g = Glob::compile("*a*a*a*a*a*a*a*a*b");
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->matches(std::string(5000, 'a')));
}
