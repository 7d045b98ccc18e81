/*
 * Runs both helpers over tables of literal inputs, each failure naming its case through the
 * streamed text. The byte strings for looks_like_text are mostly pairs on either side of a limit:
 * the last byte of the window, the share of control bytes, the ranges of UTF-8 second bytes. The
 * hex tests compare decoded bytes for accepted queries and only the refusal for the rest.
 */
#include "zorvik/text_scan/text_scan.hpp"

#include <gtest/gtest.h>

#include <string>

using zorvik::text_scan::looks_like_text;
using zorvik::text_scan::parse_hex_query;

namespace {

std::string letters(std::size_t n) { return std::string(n, 'a'); }

TEST(LooksLikeText, Table) {
    struct Case {
        const char* what;
        std::string bytes;
        bool text;
    };
    std::string zero_8191 = letters(9000);
    zero_8191[8191] = '\0';
    std::string zero_8192 = letters(9000);
    zero_8192[8192] = '\0';
    // 99 letters and one escape make 100 bytes, and 1 * 100 < 100 is false, so it is refused; with
    // one more letter 100 < 101 holds.
    std::string esc100 = letters(99) + "\x1b";
    std::string esc101 = letters(100) + "\x1b";
    std::string cut_window = letters(8191) + "\xE2\x82\xAC" + "tail";  // window ends after E2
    // The limit in a full window: 81 * 100 = 8100 is below 8192, while 82 * 100 = 8200 is not.
    std::string controls_81 = letters(8192 - 81) + std::string(81, '\x01');
    std::string controls_82 = letters(8192 - 82) + std::string(82, '\x01');
    const Case cases[] = {
        {"empty", "", false},
        {"short line", "hello world\n", true},
        {"zero at 8192 is outside the window", zero_8192, true},
        {"zero at 8191", zero_8191, false},
        {"100 bytes with one escape", esc100, false},
        {"101 bytes with one escape", esc101, true},
        {"tab cr vt ff del do not count", "a\t\r\x0b\x0c\x7f" + letters(10), true},
        {"single E9", "\xE9", false},
        {"euro sign", "\xE2\x82\xAC", true},
        {"two letters and a cut character at the end", "ab\xE2\x82", true},
        {"full window ends after a lead byte", cut_window, true},
        {"lead byte then a letter", "\xE2" "a", false},
        {"stray continuation", "ab\x80", false},
        {"overlong", "\xC0\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"F8", "a\xF8", false},
        {"81 controls in a full window", controls_81, true},
        {"82 controls in a full window", controls_82, false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_text(c.bytes), c.text) << c.what;
}

TEST(ParseHexQuery, AcceptsPairsWithWhiteSpaceAnywhere) {
    for (const char* q : {"4f 4b", "4F4b", "4 f 4 b", "4f\t\n4b", " 4f4b\r\x0c"}) {
        auto bytes = parse_hex_query(q);
        ASSERT_TRUE(bytes) << q;
        EXPECT_EQ(*bytes, "\x4F\x4B") << q;
    }
    // The explicit length keeps the leading zero byte, at which a plain literal would end.
    EXPECT_EQ(parse_hex_query("00ff"), std::string("\x00\xff", 2));
}

TEST(ParseHexQuery, RefusesEverythingElse) {
    for (const char* q : {"", "   ", "4", "4f4", "0x4f", "4f,4b", "4g", "4f\x0b" "4b", "4f:4b", "\xC3\xA9"}) {
        EXPECT_FALSE(parse_hex_query(q)) << q;
    }
}

}  // namespace
