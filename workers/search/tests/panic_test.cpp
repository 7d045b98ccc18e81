/*
 * Makes the content test of a file fail through SearchHooks::scan and checks both traces this
 * leaves: a failed event in the output and an entry in the log at log_path. A failure must stay
 * within its file, so the search still ends with its done event. Entries written for panic() carry
 * a message, a place and a backtrace, which other exceptions lack. The tests share one
 * process-wide hook, so each test that runs a search calls quiet_hook() first.
 */
#include "panic.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "search_test_util.hpp"

using namespace zorvik::search;
using namespace zorvik::search::testing;
using zorvik::test_support::TempFolder;

namespace {

// The search's hook, installed once for these tests, with a quiet report.
void quiet_hook() {
    // The static's initializer runs once per process, however many tests call this. The silent
    // hook is set first, so it is already in place when the search's own hook is installed.
    static bool done = [] {
        set_panic_hook([](const PanicInfo&) {});
        install_search_panic_hook();
        return true;
    }();
    (void)done;
}

std::vector<std::string> lines_of(const std::string& text) { return split_lines(text); }

// The panic("boom") call must stay exactly four lines below line_of_panic, because the log is
// searched for that line number; adding or removing a line between them breaks the test.
TEST(Panic, EntryAndFailedEventPerFile) {
    quiet_hook();
    TempFolder t;
    t.write("tree/a.txt", "x");
    t.write("tree/b.txt", "x");
    std::string log = t.sub("logs/new/panic.log");  // the folders do not exist yet
    SearchManifest m = manifest_for(t.sub("tree"));
    m.content = ContentQuery{"x", SearchMode::Literal};
    m.log_path = log;
    // The content tests run side by side: which file panics how is told by
    // its name, and the events give the order the walk met them.
    const int line_of_panic = __LINE__ + 4;
    SearchHooks hooks;
    hooks.scan = [](ContentMatcher&, const std::string& path) -> ScanOutcome {
        if (path.ends_with("/a.txt")) {
            panic("boom");
        }
        panic_without_text();
    };
    auto lines = run_lines(m, hooks);
    ASSERT_EQ(lines.size(), 3u);
    // Gives the position of the file's failed event. A missing event gives lines.size(), which is
    // 3 here, so the checks for less than 2 catch that as well as an event after done.
    auto event_at = [&](const std::string& path) {
        std::string l = "{\"v\":1,\"failed\":{\"path\":";
        append_json_string(l, path);
        return std::find(lines.begin(), lines.end(), l + ",\"kind\":\"panic\"}}") - lines.begin();
    };
    const std::string a = t.sub("tree/a.txt"), b = t.sub("tree/b.txt");
    ASSERT_LT(event_at(a), 2);
    ASSERT_LT(event_at(b), 2);
    EXPECT_EQ(lines.back(), kDone);
    // The walk follows the system's listing order, so either file may come first; the log is then
    // checked against the order seen in the events.
    const std::vector<std::string> order = event_at(a) < event_at(b) ? std::vector{a, b} : std::vector{b, a};
    const bool a_first = order[0] == t.sub("tree/a.txt");

    auto entries = lines_of(zorvik::test_support::read_text(log));
    ASSERT_GE(entries.size(), 8u);
    EXPECT_EQ(entries[0].substr(0, 1), "[");
    // The log's entries come in the order of the events, each with its own snapshot.
    EXPECT_NE(entries[0].find("Z] panic while scanning " + order[0]), std::string::npos);
    EXPECT_EQ(entries[2], "  backtrace:");
    EXPECT_EQ(entries[3].rfind("    ", 0), 0u);
    std::size_t second = 0;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].find("panic while scanning " + order[1]) != std::string::npos) second = i;
    }
    ASSERT_GT(second, 3u);
    EXPECT_EQ(entries[second - 1], "");
    const std::string& with_text = a_first ? entries[1] : entries[second + 1];
    const std::string& without_text = a_first ? entries[second + 1] : entries[1];
    EXPECT_EQ(with_text.rfind("  panic: boom at ", 0), 0u) << with_text;
    // The colon after the number keeps a longer line number with the same first digits from
    // matching.
    EXPECT_NE(with_text.find("panic_test.cpp:" + std::to_string(line_of_panic) + ":"), std::string::npos) << with_text;
    EXPECT_EQ(without_text.rfind("  panic: <non-string panic payload> at ", 0), 0u) << without_text;
    EXPECT_EQ(entries.back(), "");

    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Panic, ForeignExceptionsHaveNoSnapshot) {
    quiet_hook();
    TempFolder t;
    t.write("tree/a.txt", "x");
    SearchManifest m = manifest_for(t.sub("tree"));
    m.content = ContentQuery{"x", SearchMode::Literal};
    m.log_path = t.sub("log");
    SearchHooks hooks;
    // A plain throw bypasses panic(), so there is no message, place or backtrace to log; the entry
    // holds a note instead, and the failed event is still written.
    hooks.scan = [](ContentMatcher&, const std::string&) -> ScanOutcome { throw std::bad_alloc(); };
    auto lines = run_lines(m, hooks);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"failed\""), std::string::npos);
    auto entries = lines_of(zorvik::test_support::read_text(t.sub("log")));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1], "  (no panic snapshot \xE2\x80\x94 hook may not have run)");
}

TEST(Panic, LogThatCannotBeWrittenOrIsALink) {
    quiet_hook();
    TempFolder t;
    t.write("tree/a.txt", "x");
    auto victim = t.write("victim", "keep");
    ASSERT_EQ(::symlink(victim.c_str(), t.sub("link.log").c_str()), 0);
    SearchHooks hooks;
    hooks.scan = [](ContentMatcher&, const std::string&) -> ScanOutcome { panic("boom"); };
    // Nothing can be created under that /proc path, and the second path is a symbolic link to an
    // existing file. In both cases the failed and done events must still come out.
    for (std::string log : {std::string("/proc/no/such/log"), t.sub("link.log")}) {
        SearchManifest m = manifest_for(t.sub("tree"));
        m.content = ContentQuery{"x", SearchMode::Literal};
        m.log_path = log;
        auto lines = run_lines(m, hooks);
        ASSERT_EQ(lines.size(), 2u) << log;
        EXPECT_NE(lines[0].find("\"failed\""), std::string::npos);
    }
    EXPECT_EQ(zorvik::test_support::read_text(victim), "keep");  // never written through the link
}

TEST(Panic, TimestampsAreUtc) {
    EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
    // Times before the epoch are raised to it rather than shown as 1969.
    EXPECT_EQ(utc_timestamp(-5), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_timestamp(1709967900), "2024-03-09T07:05:00Z");
    zorvik::test_support::ScopedEnv tz("TZ", "Asia/Kolkata");
    ::tzset();
    // India is 5:30 ahead of UTC, so a conversion to local time would give 12:35:00 here.
    EXPECT_EQ(utc_timestamp(1709967900), "2024-03-09T07:05:00Z");
}

}  // namespace
