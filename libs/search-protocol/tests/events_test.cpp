/*
 * Checks that events and manifests survive being written and read back, and pins the rules for
 * lines the writer would not produce. The event tests cover both ways through parse_event_line:
 * the quick scan for the writer's exact shape and the general reader for everything else, with the
 * same results expected of either. The last test takes a manifest through manifest_json and
 * parse_manifest and fixes its exact text.
 */
#include <gtest/gtest.h>

#include "zorvik/search_protocol/search_protocol.hpp"

using namespace zorvik::search_protocol;

namespace {

// Returns the line with its line feed, which tests must remove before calling parse_event_line.
std::string line_of(const SearchEvent& e) {
    std::string out;
    append_event_line(out, e);
    return out;
}

TEST(Events, LinesTheProgramWritesAreReadBackWhole) {
    // The first path mixes a quote, a backslash, a tab, a control byte without a short escape and
    // a two-byte character, so it takes each way through the escaping except the other short
    // forms.
    const SearchEvent events[] = {
        HitEvent{"/r/a \"q\" \\ \t\x1b\xC3\xA9"},
        CheckpointEvent{"/r/b"},
        FailedEvent{"/r/c"},
        ErrorEvent{SearchErrorKind::InvalidMask, "could not parse the file mask: ;"},
        ErrorEvent{SearchErrorKind::InvalidContentQuery, "regex query is empty"},
        DoneEvent{},
    };
    for (const auto& e : events) {
        std::string line = line_of(e);
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        // With its last byte gone, the line must hold no other line feed, since the feed is what
        // separates events.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        auto back = parse_event_line(line);
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(*back, e) << line;
    }
    // Exact text, because quick_scan compares with these very bytes; the round trip alone would
    // still pass by the general reader if the shape changed.
    EXPECT_EQ(line_of(FailedEvent{"/x"}), "{\"v\":1,\"failed\":{\"path\":\"/x\",\"kind\":\"panic\"}}\n");
    EXPECT_EQ(line_of(DoneEvent{}), "{\"v\":1,\"done\":{\"reason\":\"complete\"}}\n");
}

TEST(Events, HostReadingRules) {
    struct Case {
        const char* line;
        std::optional<SearchEvent> want;
    };
    // None of these lines begins with {"v":1," so all of them are decided by the general reader.
    const Case cases[] = {
        {R"({"hit":{"path":"/a","extra":1},"v":9})", HitEvent{"/a"}},
        {R"({"hit":{}})", std::nullopt},
        {R"({"hit":{"path":5}})", std::nullopt},
        {R"({"hit":{"path":5},"failed":{"path":"/b"}})", std::nullopt},  // the first known key decides
        {R"({"failed":{"path":"/b","kind":"other"}})", FailedEvent{"/b"}},
        {R"({"checkpoint":{"path":"/c"}})", CheckpointEvent{"/c"}},
        {R"({"done":{}})", DoneEvent{}},
        {R"({"done":null,"error":{"msg":"m"}})", DoneEvent{}},
        {R"({"error":{"kind":"invalid_mask"}})", ErrorEvent{SearchErrorKind::InvalidMask, std::nullopt}},
        {R"({"error":"text"})", ErrorEvent{}},
        {R"({"other":{}})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_event_line(c.line), c.want) << c.line;
    }
}

// Every byte a file name can hold, alone and between others, comes back as
// it went out; a name that is not UTF-8 makes a line the host skips.
TEST(Events, NamesWithEveryOddByte) {
    // Covers the single-byte characters; zero follows in the next list, and from 0x80 up a lone
    // byte is not UTF-8.
    for (int b = 1; b < 0x80; ++b) {
        const std::string name = std::string("/r/a") + static_cast<char>(b) + "z";
        for (const SearchEvent& e :
             {SearchEvent{HitEvent{name}}, SearchEvent{CheckpointEvent{name}}, SearchEvent{FailedEvent{name}}}) {
            std::string line = line_of(e);
            line.pop_back();
            EXPECT_EQ(parse_event_line(line), e) << b;
        }
    }
    // Characters at the edges of the UTF-8 ranges: U+0080, U+07FF, U+0800, U+D7FF, U+FFFF, U+10000
    // and U+10FFFF. The zero byte needs an explicit length, as a plain literal would end at it.
    const std::string utf8[] = {"\xC2\x80",     "\xDF\xBF",         "\xE0\xA0\x80",     "\xED\x9F\xBF",
                                "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", std::string("\0", 1)};
    for (const auto& ch : utf8) {
        // Places the character twice in a row and once more behind eight ASCII bytes, at the very
        // end of the name.
        std::string line = line_of(HitEvent{"/r/" + ch + ch + "12345678" + ch});
        line.pop_back();
        EXPECT_EQ(parse_event_line(line), (SearchEvent{HitEvent{"/r/" + ch + ch + "12345678" + ch}}));
    }
    // Stray continuation bytes, overlong forms, an encoded surrogate, values above U+10FFFF, a
    // byte that never occurs in UTF-8, and sequences cut short by the x that follows.
    const std::string broken[] = {"\x80",         "\xC0\xAF",         "\xC1\xBF",         "\xE0\x80\xAF",
                                  "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",
                                  "\xC3",         "\xE2\x82",         "12345678\xFE"};
    for (const auto& bad : broken) {
        // The writer passes these bytes through unchanged, so it is the reading side that must
        // turn the line down, in the scan and again in the general reader.
        std::string line = line_of(HitEvent{"/r/" + bad + "x"});
        line.pop_back();
        EXPECT_EQ(parse_event_line(line), std::nullopt) << line;
    }
}

// Lines of the program's own shape and lines near it: the exact shape, its
// escapes, and every way of leaving it are read as any JSON reader would.
TEST(Events, LinesNearTheProgramsShape) {
    struct Case {
        std::string line;
        std::optional<SearchEvent> want;
    };
    // Most rows open with the writer's prefix and leave its shape later, which tests the handover
    // from the scan. A change of key order, a further member or a trailing space must not alter
    // the result, and of a repeated path the last one counts.
    const Case cases[] = {
        {R"({"v":1,"hit":{"path":"\/a\u00e9\u20ac\u0001\"b\\"}})", HitEvent{"/a\xC3\xA9\xE2\x82\xAC\x01\"b\\"}},
        {R"({"v":1,"hit":{"path":"\uD83D\uDE00"}})", HitEvent{"\xF0\x9F\x98\x80"}},  // a surrogate pair
        {R"({"v":1,"hit":{"path":"\uD83D"}})", std::nullopt},                        // a lone surrogate
        {R"({"v":1,"hit":{"path":"\u00G0"}})", std::nullopt},
        {R"({"v":1,"hit":{"path":"\q"}})", std::nullopt},
        {"{\"v\":1,\"hit\":{\"path\":\"a\tb\"}}", std::nullopt},  // a raw control byte
        {R"({"v":1,"hit":{"path":"/a"}} )", HitEvent{"/a"}},
        {R"({"v":1,"hit":{"path":"/a"}}x)", std::nullopt},
        {R"({"v":1,"hit":{"path":"/a"}}})", std::nullopt},
        {R"({"v":1,"hit":{"path":"/a","x":[1]}})", HitEvent{"/a"}},
        {R"({"v":1,"hit":{"path":"/a"},"failed":{"path":"/b"}})", HitEvent{"/a"}},
        {R"({"v":1,"failed":{"path":"/b","kind":"panic"},"hit":{"path":"/a"}})", HitEvent{"/a"}},
        {R"({"v":1,"done":{},"checkpoint":{"path":"/c"}})", CheckpointEvent{"/c"}},
        {R"({"v":1,"failed":{"path":"/b"}})", FailedEvent{"/b"}},
        {R"({"v":1,"failed":{"path":"/b","kind":"other"}})", FailedEvent{"/b"}},
        {R"({"v":1,"done":{"reason":"complete"},"error":{}})", DoneEvent{}},
        {R"({"v":2,"hit":{"path":"/a"}})", HitEvent{"/a"}},
        {R"({"v":1,"hit":{"path":"/a","path":"/b"}})", HitEvent{"/b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_event_line(c.line), c.want) << c.line;

    // A line cut anywhere short of its end is nothing.
    for (const SearchEvent& e : {SearchEvent{HitEvent{"/r/\xC3\xA9\\\"x"}}, SearchEvent{FailedEvent{"/f"}},
                                 SearchEvent{CheckpointEvent{"/c"}}, SearchEvent{DoneEvent{}}}) {
        std::string line = line_of(e);
        line.pop_back();
        // Stops one short of the full length, so even a line that lacks only its final brace is
        // tested, as is the empty one.
        for (std::size_t n = 0; n < line.size(); ++n)
            EXPECT_EQ(parse_event_line(std::string_view(line).substr(0, n)), std::nullopt) << line.substr(0, n);
    }
}

TEST(Events, ManifestTheHostWritesIsWhatTheProgramReads) {
    SearchManifest m;
    m.root = "/r/\xC3\xA9 \"x\"";
    m.mask = "*.rs; *.toml";
    m.exclude = ".git";
    m.follow_symlinks = true;
    // The query holds a backslash and is no hex text: the manifest reader takes it as it stands
    // and does not check it against the mode.
    m.content = ContentQuery{"a\\b", SearchMode::Hex, true, false, true};
    m.skip_paths = {"/r/a", "/r/b"};
    m.log_path = "/tmp/log";
    auto back = parse_manifest(manifest_json(m).dump());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);

    // Only root is set, so the other values are the defaults of SearchManifest.
    SearchManifest bare;
    bare.root = "/";
    // Pins the key order and that absent values are written as null or [] instead of being left
    // out.
    EXPECT_EQ(manifest_json(bare).dump(),
              R"({"v":1,"root":"/","mask":"","exclude":"","follow_symlinks":false,"content":null,"skip_paths":[],"log_path":null})");
    EXPECT_EQ(*parse_manifest(manifest_json(bare).dump()), bare);
}

}  // namespace
