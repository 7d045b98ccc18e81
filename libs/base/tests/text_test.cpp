/*
 * Table tests for parse_port and trim_ascii_space, one row for each input and its exact result.
 */
#include <gtest/gtest.h>

#include "zorvik/base/text.hpp"

using namespace zorvik::base;

TEST(Text, PortTable) {
    struct Case {
        const char* text;
        std::uint16_t port;
    };
    // The fallback is 7, so a row with 7 expects a refused text: 65535 still parses, 65536 does
    // not.
    const Case cases[] = {
        {"2121", 2121}, {"+2121", 2121}, {"65535", 65535}, {"0021", 21}, {"0", 0},  {"65536", 7},
        {"70000", 7},   {"", 7},         {"+", 7},         {"-1", 7},    {"x", 7},  {"21a", 7},
        {" 21", 7},     {"2121 ", 7},    {"++21", 7},      {"99999999999999999999999", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_port(c.text, 7), c.port) << c.text;
}

TEST(Text, TrimAsciiSpace) {
    // In UTF-8 C2 A0 is a no-break space, not ASCII space, so it stays.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {" \t\r\n\f\v", ""}, {"  a b \n", "a b"}, {"a", "a"}, {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(trim_ascii_space(in), out) << in;
}
