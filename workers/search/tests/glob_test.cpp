/*
 * Checks single globs against file names, then globs that must fail to compile, then masks, which
 * are lists split at ";" where one fitting glob is enough.
 */
#include "glob.hpp"

#include <gtest/gtest.h>

using zorvik::search::compile_mask;
using zorvik::search::Glob;
using zorvik::search::mask_matches;

namespace {

TEST(Glob, MatchTable) {
    struct Case {
        const char* glob;
        const char* name;
        bool match;
    };
    // C++ reads the escapes first, so "a\\*b" reaches the glob compiler as a\*b, where the
    // backslash makes the star an ordinary character.
    const Case cases[] = {
        {"*.rs", "main.rs", true},
        {"*.RS", "main.rs", false},
        {"*.rs", "main.rsx", false},
        {"main.rs", "main.rs", true},
        {"?.c", "a.c", true},
        {"?.c", "ab.c", false},
        {"?.c", "\xC3\xA9.c", true},  // one character, two bytes
        {"[abc].txt", "b.txt", true},
        {"[!abc].txt", "b.txt", false},
        {"[^abc].txt", "d.txt", true},
        {"[a-c]x", "cx", true},
        {"[]]x", "]x", true},
        {"*.{rs,toml}", "settings.toml", true},
        {"*.{rs,toml}", "main.c", false},
        {"{a,b}{1,2}", "b2", true},
        {"a\\*b", "a*b", true},
        {"a\\*b", "axb", false},
        {"*a*b*c", "xxaxxbxxc", true},
        {"*a*b*c", "xxaxxcxxb", false},
        {"*", "", true},
        {"node_modules", "node_modules", true},
        {"*.log", "a.log.gz", false},
    };
    for (const auto& c : cases) {
        auto g = Glob::compile(c.glob);
        ASSERT_TRUE(g) << c.glob;
        EXPECT_EQ(g->matches(c.name), c.match) << c.glob << " vs " << c.name;
    }
}

TEST(Glob, RefusedGlobs) {
    // Unclosed or nested groups, a stray "}", a trailing backslash and a backward range are
    // errors, not literal text.
    for (const char* bad : {"[abc", "*.{rs", "a}b", "{a,{b}}", "abc\\", "[z-a]"}) {
        EXPECT_FALSE(Glob::compile(bad)) << bad;
    }
}

TEST(Mask, ListsAreSplitAndTrimmed) {
    auto set = compile_mask("*.rs; *.toml");
    ASSERT_TRUE(set);
    EXPECT_TRUE(mask_matches(*set, "main.rs"));
    EXPECT_TRUE(mask_matches(*set, "settings.toml"));
    EXPECT_FALSE(mask_matches(*set, "main.c"));
    // U+3000 and U+00A0 are trimmed like ASCII spaces and the empty parts around ";;" are dropped,
    // which leaves "*.md".
    auto unicode_space = compile_mask("\xE3\x80\x80*.md\xC2\xA0;;");
    ASSERT_TRUE(unicode_space);
    EXPECT_TRUE(mask_matches(*unicode_space, "README.md"));
    // A mask needs at least one glob, and one bad glob refuses the whole list.
    for (const char* bad : {";", "   ", " ; ;", "*.rs;[ab"}) EXPECT_FALSE(compile_mask(bad)) << bad;
}

}  // namespace
