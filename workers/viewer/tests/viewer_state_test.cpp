// The viewer's state and update without a window: start-up forms, messages,
// the key table and the find with its generations.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "zorvik/runtime/test_runtime.hpp"
#include "keys.hpp"
#include "viewer.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::viewer {
namespace {

using test_support::TempFolder;

// Drives the viewer's logic through messages and checks the state that results, with no window
// open. A Harness runs the start-up call, stores its state, then submits and runs the returned
// task, so a test starts from a finished load. Messages sent through the runtime go to
// viewer_update, which changes that same state and returns follow-up work; this runs when the test
// drains pending work or moves the clock forward. Window requests and clipboard text are recorded
// by the runtime, where tests read them back. Argument parsing, titles, the search and the key
// table are called directly, mostly from tables of cases.
struct Harness {
    ViewerState state;
    // The handler captures this, so a Harness has to stay where it was built: a copied handler
    // would go on updating the state of the first object.
    runtime::TestRuntime<ViewerMessage> rt{[this](ViewerMessage m) { return viewer_update(state, std::move(m)); }};
    explicit Harness(const ViewerArgs& args) {
        auto [s, t] = viewer_init(args);
        // The state goes in before the task is submitted, because the task's message is applied to
        // this member; assigning it afterwards would overwrite the loaded result.
        state = std::move(s);
        rt.submit(std::move(t));
        rt.run_pending();
    }
    // Replaces the whole query, as an edit of the find field does, rather than adding a key. The
    // search itself waits for the clock to be advanced or for a NextMatch.
    void type(const std::string& q) { rt.send(vmsg::QueryChanged{q}); }
};

// The first free word is the path and later ones are dropped. An option takes the next word
// whatever it looks like, so "--plugin --theme x" gives the plugin "--theme" and the path "x". An
// option at the end with no value is ignored, and "--theme=dark" is no option at all but a path.
TEST(ViewerArgsTest, CommandLineTable) {
    struct Case {
        std::vector<std::string> argv;
        std::string path, theme;
        std::optional<std::string> plugin, manifest;
    };
    const std::vector<Case> cases = {
        {{"f.txt", "--theme", "dark"}, "f.txt", "dark", {}, {}},
        {{"--theme", "dark", "f.txt"}, "f.txt", "dark", {}, {}},
        {{"a", "b"}, "a", "system", {}, {}},
        {{"--manifest", "m.json", "--theme", "light", "p"}, "p", "light", {}, "m.json"},
        {{"x", "--theme"}, "x", "system", {}, {}},
        {{"x", "--plugin"}, "x", "system", {}, {}},
        {{"--plugin", "--theme", "x"}, "x", "system", "--theme", {}},
        {{"--theme=dark"}, "--theme=dark", "system", {}, {}},
        {{}, "", "system", {}, {}},
    };
    for (const auto& c : cases) {
        const ViewerArgs a = parse_args(c.argv);
        EXPECT_EQ(a.path, c.path);
        EXPECT_EQ(a.theme, c.theme);
        EXPECT_EQ(a.plugin, c.plugin);
        EXPECT_EQ(a.manifest, c.manifest);
    }
}

TEST(ViewerInitTest, DirectFormChoosesTheMode) {
    TempFolder dir;
    const std::string text = dir.write("notes.txt", "hello\nworld\n");
    // The literal is split because a hex escape takes every hex digit after it and would swallow
    // the E. The length 7 is explicit since the text holds zero bytes, at which a plain C string
    // would end.
    const std::string bin = dir.write("blob.bin", std::string("\x7F"
                                                              "ELF\0\0\x01",
                                                              7));
    const std::string empty = dir.write("empty", "");
    {
        Harness h({text});
        EXPECT_EQ(h.state.title, "notes.txt");
        EXPECT_EQ(h.state.mode, ViewMode::Text);
        EXPECT_TRUE(h.state.text_like);
        ASSERT_TRUE(h.state.lines);
        EXPECT_TRUE(h.state.lines->complete());  // built by the task
        // The newline at the end closes the second line and does not open a third.
        EXPECT_EQ(h.state.lines->line_count(), 2u);
        EXPECT_TRUE((*h.state.bytes())->mapped());
    }
    {
        Harness h({bin});
        EXPECT_EQ(h.state.mode, ViewMode::Hex);
        EXPECT_FALSE(h.state.text_like);
    }
    {
        Harness h({empty});
        EXPECT_EQ(h.state.mode, ViewMode::Hex);
        EXPECT_EQ((*h.state.bytes())->size(), 0u);
        // A mapping of length zero is refused by the system, so an empty file has to be held
        // without one.
        EXPECT_FALSE((*h.state.bytes())->mapped());
    }
    {
        Harness h({dir.sub("missing.txt")});
        // The title comes from the path alone, so it is there even when the file cannot be opened.
        EXPECT_EQ(h.state.title, "missing.txt");
        EXPECT_EQ(h.state.mode, ViewMode::Hex);
        ASSERT_TRUE(h.state.error());
        EXPECT_EQ(*h.state.error(), "No such file or directory (os error 2)");
    }
    {
        Harness h({dir.path()});
        ASSERT_TRUE(h.state.error());  // a folder is an error, not an empty view
    }
}

TEST(ViewerInitTest, RendersAnswerAsAMessageWhileTheWindowShowsLoading) {
    const char* fake = std::getenv("ZORVIK_FAKE_RENDERER_EXE");
    ASSERT_TRUE(fake);
    // Set before any task runs, so that the renderer process inherits the mode.
    test_support::ScopedEnv mode("ZORVIK_FAKE_RENDERER", "echo");
    TempFolder dir;
    // Direct form: nothing is rendered before the first frame.
    ViewerArgs args;
    args.path = dir.write("report.bin", "ELF report\n");
    args.plugin = fake;
    // These tasks are never run: this call only shows the state before the answer. The Harness
    // below starts again from the same arguments.
    auto [state, tasks] = viewer_init(args);
    EXPECT_TRUE(state.loading);
    EXPECT_EQ(state.title, "report.bin");
    Harness h(args);  // runs the render task to its message
    EXPECT_FALSE(h.state.loading);
    EXPECT_EQ(h.state.mode, ViewMode::Text);
    // The prefix proves that the bytes shown are the renderer's and not those of the file, which
    // are kept separately in file_bytes.
    EXPECT_EQ((*h.state.bytes())->bytes(), "echo:ELF report\n");
    ASSERT_TRUE(h.state.file_bytes);
    ASSERT_TRUE(h.state.lines);  // Text mode made its index

    // Manifest form: the load answers, then the render does.
    auto src = std::make_shared<LoadedSource>();
    src->title = "inner.bin";
    src->label = "local";
    src->renderer = fake;
    src->bytes = SourceBytes::in_memory(std::string("\x01\x02\x00", 3));
    ViewerArgs manifest_args;
    manifest_args.manifest = dir.sub("none.json");
    // Only the state is kept and the task that would read the manifest is dropped, so the file
    // need not exist; the Loaded message below stands for its answer.
    ViewerState s = viewer_init(manifest_args).first;
    runtime::TestRuntime<ViewerMessage> rt{[&](ViewerMessage m) { return viewer_update(s, std::move(m)); }};
    rt.send(vmsg::Loaded{std::shared_ptr<const LoadedSource>(src)});
    // The source has arrived but names a renderer, so loading stays on until the render task has
    // run as well.
    EXPECT_TRUE(s.loading);
    EXPECT_EQ(s.title, "inner.bin");
    rt.run_pending();
    EXPECT_FALSE(s.loading);
    EXPECT_EQ(s.mode, ViewMode::Hex);
    EXPECT_FALSE(s.lines);  // nothing indexes bytes only seen in hex
    // Five bytes of prefix and three of content make 8; the explicit length keeps the final zero
    // byte in the comparison.
    EXPECT_EQ((*s.bytes())->bytes(), std::string("echo:\x01\x02\x00", 8));
}

// A trailing slash or "/." is skipped to reach the last name. A path ending in ".." or the root
// has no such name and is shown whole. A byte that is not valid UTF-8 becomes the replacement
// character, EF BF BD.
TEST(ViewerInitTest, Titles) {
    EXPECT_EQ(title_for_path("/a/b/c.txt"), "c.txt");
    EXPECT_EQ(title_for_path("/a/b/"), "b");
    EXPECT_EQ(title_for_path("/a/b/."), "b");
    EXPECT_EQ(title_for_path("/a/.."), "/a/..");
    EXPECT_EQ(title_for_path("/"), "/");
    EXPECT_EQ(title_for_path(""), "");
    EXPECT_EQ(title_for_path("/x/na\xFFme"), "na\xEF\xBF\xBDme");
}

// The order of closing is fixed and does not follow the order of opening: help was opened first
// here and is also closed first. Each Escape closes one thing only.
TEST(ViewerUpdateTest, EscapeClosesHelpThenGotoThenTheViewer) {
    TempFolder dir;
    Harness h({dir.write("t.txt", "abc\n")});
    h.rt.send(vmsg::ToggleHelp{});
    h.rt.send(vmsg::OpenGoto{});
    EXPECT_TRUE(h.state.help_visible);
    ASSERT_TRUE(h.state.goto_input);
    h.rt.send(vmsg::Escape{});
    EXPECT_FALSE(h.state.help_visible);
    EXPECT_TRUE(h.state.goto_input);
    h.rt.send(vmsg::Escape{});
    EXPECT_FALSE(h.state.goto_input);
    // The list may already hold other requests, such as the focus for the go-to field, so the kind
    // of the last one is checked rather than an empty list.
    EXPECT_TRUE(h.rt.window_ops.empty() || h.rt.window_ops.back().kind != runtime::WindowOpKind::Exit);
    h.rt.send(vmsg::Escape{});
    ASSERT_FALSE(h.rt.window_ops.empty());
    EXPECT_EQ(h.rt.window_ops.back().kind, runtime::WindowOpKind::Exit);
}

// Typed numbers count from 1 and targets from 0, so "42" gives 41; 0 has no target. Space around
// the number is trimmed, including the Unicode em space and no-break space, and a leading plus is
// accepted. A number too large for 64 bits gives no target instead of wrapping round.
TEST(ViewerUpdateTest, GotoLineNumbers) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> target;
    };
    const std::vector<Case> cases = {
        {"  42 ", 41},
        {"+7", 6},
        {"\xE2\x80\x83"
         "3\xC2\xA0",
         2},
        {"0", std::nullopt},
        {"-3", std::nullopt},
        {"4a", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    TempFolder dir;
    for (const auto& c : cases) {
        Harness h({dir.write("t.txt", "abc\n")});
        h.rt.send(vmsg::OpenGoto{});
        EXPECT_EQ(h.rt.window_ops.back().text, kGotoInputId);
        h.rt.send(vmsg::GotoChanged{c.text});
        h.rt.send(vmsg::GotoSubmit{});
        // The file has a single line, yet 41 is stored as it is: the target is not limited to the
        // line count at this point.
        EXPECT_EQ(h.state.text_scroll_target, c.target) << c.text;
        // Submitting closes the field even when the text was not a valid number.
        EXPECT_FALSE(h.state.goto_input);
    }
}

TEST(ViewerUpdateTest, ModeGatedMessages) {
    TempFolder dir;
    Harness h({dir.write("t.txt", "abc\n")});
    h.rt.send(vmsg::Zoom{1});
    EXPECT_FLOAT_EQ(h.state.zoom, 1.0f);  // text mode: ignored
    h.rt.send(vmsg::SetMode{ViewMode::Hex});
    h.rt.send(vmsg::OpenGoto{});
    EXPECT_FALSE(h.state.goto_input);  // hex mode: no go-to-line
    h.rt.send(vmsg::FocusFind{});
    EXPECT_EQ(h.rt.window_ops.back().text, kFindInputId);
    h.rt.send(vmsg::SetMode{ViewMode::Image});
    h.rt.send(vmsg::Zoom{1});
    EXPECT_FLOAT_EQ(h.state.zoom, 1.15f);
    for (int i = 0; i < 100; ++i) h.rt.send(vmsg::Zoom{3});
    // Zooming in stops at 20 however many steps follow.
    EXPECT_FLOAT_EQ(h.state.zoom, 20.0f);
    h.rt.send(vmsg::CopyText{"x"});
    EXPECT_EQ(h.rt.clipboard, "x");
}

TEST(ViewerSearchTest, PauseSearchAndStaleAnswers) {
    TempFolder dir;
    Harness h({dir.write("t.txt", "one Abc\ntwo\nabc abc\n")});
    h.type("a");
    h.type("ab");
    h.type("abc");
    // Taken after the last edit, so it is the generation of the search that will really run;
    // further down it serves as the outdated one.
    const std::uint64_t gen = h.state.search.generation;
    h.rt.advance(std::chrono::milliseconds(180));  // three pauses end; only the last one searches
    EXPECT_EQ(h.rt.run_pending(), 1u);
    EXPECT_EQ(h.state.search.searched_query, "abc");
    ASSERT_EQ(h.state.search.text_matches->size(), 3u);
    EXPECT_EQ((*h.state.search.text_matches)[0], (TextMatch{0, 4, 7}));
    EXPECT_EQ((*h.state.search.text_matches)[2], (TextMatch{2, 4, 7}));
    EXPECT_EQ(h.state.search.current, 0u);
    EXPECT_EQ(h.state.text_scroll_target, 0u);
    EXPECT_EQ(counter_text(h.state), "1/3");
    h.rt.send(vmsg::PrevMatch{});
    // Going back from the first match wraps to the last, and going on from the last wraps to the
    // first.
    EXPECT_EQ(counter_text(h.state), "3/3");
    h.rt.send(vmsg::NextMatch{});
    EXPECT_EQ(counter_text(h.state), "1/3");

    // A mode switch keeps the query, clears the lists and moves the
    // generation on: an answer of the old generation is dropped.
    h.rt.send(vmsg::SetMode{ViewMode::Hex});
    EXPECT_GT(h.state.search.generation, gen);
    EXPECT_EQ(h.state.search.query, "abc");
    EXPECT_EQ(counter_text(h.state), "");
    SearchResults late;
    late.generation = gen;
    // The late answer carries one match on purpose: if it were applied, the list checked below
    // would no longer be empty.
    late.byte_matches = std::make_shared<const std::vector<ByteMatch>>(std::vector<ByteMatch>{{0, 1}});
    late.text_matches = std::make_shared<const std::vector<TextMatch>>();
    h.rt.send(vmsg::SearchDone{late});
    EXPECT_TRUE(h.state.search.byte_matches->empty());

    // Hex: the query is hex pairs; Next with stale lists searches at once.
    h.type("61 62");
    h.rt.send(vmsg::NextMatch{});
    h.rt.run_pending();
    ASSERT_EQ(h.state.search.byte_matches->size(), 2u);  // bytes are exact: "Ab" is no match
    // Hex matches are offsets in the file: "one Abc\n" and "two\n" take 8 and 4 bytes, so the
    // third line starts at 12. The scroll target is a byte offset here too, not a row.
    EXPECT_EQ((*h.state.search.byte_matches)[0], (ByteMatch{12, 14}));
    EXPECT_EQ(h.state.hex_scroll_target, 12u);
    // The pause's own search answers later with the same lists and selects the first again.
    h.rt.advance(std::chrono::milliseconds(200));
    h.rt.run_pending();
    EXPECT_EQ(counter_text(h.state), "1/2");
    h.type("6");
    h.rt.advance(std::chrono::milliseconds(200));
    h.rt.run_pending();
    EXPECT_EQ(counter_text(h.state), "no matches");  // an odd number of digits
    // An empty query clears the counter at once, without waiting for the pause.
    h.type("");
    EXPECT_EQ(counter_text(h.state), "");
}

// Matches do not overlap: "aa" in "aaaa" is found at 0 and 2, not at 1. A text query that contains
// a newline finds nothing, even where those bytes occur.
TEST(ViewerSearchTest, SearchFileTable) {
    struct Case {
        std::string hay, query;
        bool hex;
        std::vector<std::uint64_t> starts;
    };
    const std::vector<Case> cases = {
        {"aaaa", "aa", false, {0, 2}},
        {std::string(4, '\0'), "00 00", true, {0, 2}},
        {"abc Abc aBC xbc", "ABC", false, {0, 4, 8}},
        {"caf\xC3\xA9 CAF\xC3\x89", "caf\xC3\xA9", false, {0}},  // only ASCII letters fold
        {"a\nb", "a\nb", false, {}},
        {"xyz", "0x41", true, {}},
        {"ab", "abc", false, {}},
    };
    for (const auto& c : cases) {
        SearchRequest req{c.query, SourceBytes::in_memory(c.hay), nullptr, 1, c.hex, nullptr};
        const auto res = search_file(req);
        std::vector<std::uint64_t> got;
        if (c.hex)
            for (auto& m : *res.byte_matches) got.push_back(m.start);
        else
            for (auto& m : *res.text_matches) got.push_back(m.start);  // single-line cases: column = offset
        EXPECT_EQ(got, c.starts) << c.query;
    }
}

TEST(ViewerSearchTest, LinesAndColumnsOverABigText) {
    // Line numbers come from the sparse index far from the previous match.
    std::string text;
    for (int i = 0; i < 300000; ++i) text += "filler line " + std::to_string(i) + "\n";
    text += "\tthe Needle here\n";
    auto bytes = SourceBytes::in_memory(text);
    auto lines = std::make_shared<LineIndex>(bytes->bytes());
    lines->build();
    SearchRequest req{"needle", bytes, lines, 1, false, nullptr};
    const auto res = search_file(req);
    ASSERT_EQ(res.text_matches->size(), 1u);
    // The 300000 filler lines are numbered from 0, so the last line is 300000. The tab counts as
    // one column: with "the " it puts the match at 5, and six letters end it at 11.
    EXPECT_EQ((*res.text_matches)[0], (TextMatch{300000, 5, 11}));
    // A newer generation stops the search at its next chunk.
    auto live = std::make_shared<std::atomic<std::uint64_t>>(2);
    std::string big(3 * kSearchChunk, 'x');
    SearchRequest stale{"needle", SourceBytes::in_memory(big), nullptr, 1, false, live};
    EXPECT_TRUE(search_file(stale).cancelled);
}

TEST(ViewerKeysTest, HelpTableAndHandlers) {
    // The rows are checked by position below, so adding, removing or moving a help entry means
    // updating the count and these indexes.
    EXPECT_EQ(help_table.size(), 21u);
    const std::vector<std::string_view> sections = {"Navigation", "Search",     "Text mode",
                                                    "Hex mode",   "Image mode", "Window"};
    EXPECT_EQ(help_sections(), sections);
    EXPECT_EQ(help_table[6].keys, "F3  ·  Ctrl/Cmd+G");
    EXPECT_EQ(help_table[13].action, "Hex byte query — e.g.  4f 4b");
    auto key = [](std::string text, NamedKey named, bool shift = false, bool ctrl = false, bool alt = false,
                  bool logo = false) { return KeyPress{std::move(text), named, shift, ctrl, alt, logo}; };
    // Compares only which kind of message came out, with -1 for none. The payload is not looked
    // at, so "+" and "-" both just count as Zoom.
    auto index_of = [](const std::optional<ViewerMessage>& m) { return m ? static_cast<int>(m->index()) : -1; };
    using M = ViewerMessage;
    struct Case {
        KeyPress k;
        int expect;
    };
    const int none = -1;
    // Ctrl and the logo key are equal, letters match in either case, and Shift turns next into
    // previous. A bare "+" zooms, but "=" and "0" need Ctrl. Alt does not block a shortcut, and F1
    // and Escape work with modifiers held.
    const std::vector<Case> cases = {
        {key("f", NamedKey::None, false, true), static_cast<int>(M(vmsg::FocusFind{}).index())},
        {key("F", NamedKey::None, true, false, false, true), static_cast<int>(M(vmsg::FocusFind{}).index())},
        {key("f", NamedKey::None), none},
        {key("", NamedKey::F3), static_cast<int>(M(vmsg::NextMatch{}).index())},
        {key("", NamedKey::F3, true), static_cast<int>(M(vmsg::PrevMatch{}).index())},
        {key("g", NamedKey::None, false, true), static_cast<int>(M(vmsg::NextMatch{}).index())},
        {key("G", NamedKey::None, true, true), static_cast<int>(M(vmsg::PrevMatch{}).index())},
        {key("g", NamedKey::None, false, true, true), static_cast<int>(M(vmsg::NextMatch{}).index())},
        {key("l", NamedKey::None, false, true), static_cast<int>(M(vmsg::OpenGoto{}).index())},
        {key("+", NamedKey::None), static_cast<int>(M(vmsg::Zoom{}).index())},
        {key("=", NamedKey::None), none},
        {key("=", NamedKey::None, false, true), static_cast<int>(M(vmsg::Zoom{}).index())},
        {key("-", NamedKey::None, false, true), static_cast<int>(M(vmsg::Zoom{}).index())},
        {key("0", NamedKey::None), none},
        {key("0", NamedKey::None, false, true), static_cast<int>(M(vmsg::ResetZoom{}).index())},
        {key("", NamedKey::ArrowLeft), static_cast<int>(M(vmsg::StepFrame{}).index())},
        {key("", NamedKey::ArrowUp), none},
        {key("", NamedKey::F1, true, true), static_cast<int>(M(vmsg::ToggleHelp{}).index())},
        {key("", NamedKey::Escape, false, false, true), static_cast<int>(M(vmsg::Escape{}).index())},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(index_of(key_event_message(cases[i].k)), cases[i].expect) << i;
}

}  // namespace
}  // namespace zorvik::viewer

namespace zorvik::viewer {
namespace {

TEST(ViewerSourceGuardTest, FileTruncatedUnderTheMapReadsZerosInsteadOfCrashing) {
    TempFolder dir;
    const std::string path = dir.write("shrinks.bin", std::string(1 << 20, 'a'));
    // Reading a mapped page past the end of its file raises SIGBUS, which would end the whole test
    // program, so the reads happen in a child. Each return code from 2 to 6 names the step that
    // failed.
    auto r = test_support::run_in_child([&] {
        auto bytes = map_file(path);
        if (!bytes) return 2;
        // The file shrinks after it was mapped, so the view still spans 1 MiB while only the first
        // 4096 bytes have a file behind them.
        if (::truncate(path.c_str(), 4096) != 0) return 3;
        // Touch every page, as a scroll to the end or a search would.
        std::uint64_t sum = 0;
        const std::string_view v = (*bytes)->bytes();
        for (std::size_t i = 0; i < v.size(); i += 4096) sum += static_cast<unsigned char>(v[i]);
        // Asked after the loop, once the reads have gone past the new end.
        if (!source_truncated()) return 4;
        // Offset 4095 is the last byte the file still has, and 8192 lies beyond it.
        if (v[4095] != 'a' || v[8192] != '\0') return 5;
        // Of the 256 bytes read only the one at offset 0 is still in the file, so the sum is a
        // single 'a' if the others read as zero.
        return sum == 'a' ? 0 : 6;
    });
    EXPECT_TRUE(r.exited) << "signal " << r.code;
    EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace zorvik::viewer
