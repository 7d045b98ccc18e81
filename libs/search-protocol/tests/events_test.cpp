#include <gtest/gtest.h>

#include "zorvik/search_protocol/search_protocol.hpp"

using namespace zorvik::search_protocol;

namespace {

std::string line_of(const SearchEvent& e) {
    std::string out;
    append_event_line(out, e);
    return out;
}

TEST(Events, LinesTheProgramWritesAreReadBackWhole) {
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
        EXPECT_EQ(line.find('\n'), std::string::npos);
        auto back = parse_event_line(line);
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(*back, e) << line;
    }
    EXPECT_EQ(line_of(FailedEvent{"/x"}), "{\"v\":1,\"failed\":{\"path\":\"/x\",\"kind\":\"panic\"}}\n");
    EXPECT_EQ(line_of(DoneEvent{}), "{\"v\":1,\"done\":{\"reason\":\"complete\"}}\n");
}

TEST(Events, HostReadingRules) {
    struct Case {
        const char* line;
        std::optional<SearchEvent> want;
    };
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

TEST(Events, ManifestTheHostWritesIsWhatTheProgramReads) {
    SearchManifest m;
    m.root = "/r/\xC3\xA9 \"x\"";
    m.mask = "*.rs; *.toml";
    m.exclude = ".git";
    m.follow_symlinks = true;
    m.content = ContentQuery{"a\\b", SearchMode::Hex, true, false, true};
    m.skip_paths = {"/r/a", "/r/b"};
    m.log_path = "/tmp/log";
    auto back = parse_manifest(manifest_json(m).dump());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);

    SearchManifest bare;
    bare.root = "/";
    EXPECT_EQ(manifest_json(bare).dump(),
              R"({"v":1,"root":"/","mask":"","exclude":"","follow_symlinks":false,"content":null,"skip_paths":[],"log_path":null})");
    EXPECT_EQ(*parse_manifest(manifest_json(bare).dump()), bare);
}

}  // namespace
