/*
 * Tests logging from its single decisions up to a complete start: which filter applies, how a line
 * looks and when it is coloured, then the file writer, and last init_logging with real folders.
 * Settings reach the code through environment variables set for one case at a time, and files go
 * to temporary folders. The file tests depend on order, since lines are queued and written later:
 * a line has to be on disk before the date changes, and the queue drained before the files are
 * read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "logging/logging.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik;
using logging::choose_filter;
using test_support::ScopedEnv;
using test_support::TempFolder;

TEST(LoggingFilter, ChoosesEnvironmentThenConfigurationThenInfo) {
    struct Case {
        std::optional<std::string> env;
        std::string level;
        bool quiet;
        std::string target;
        log::Level probe;
        bool passes;
    };
    // The two "shout" cases show that a bad variable is dropped as a whole: the configured "warn"
    // then blocks Info and lets Warn through, whereas keeping the valid "trace" piece would have
    // let Info pass. With "zorvik::config=trace" other targets have no directive at all, so even
    // Info from zorvik::app is off.
    const Case cases[] = {
        // The configured level, with the toolkit quieted to warnings.
        {std::nullopt, "debug", true, "zorvik::app", log::Level::Debug, true},
        {std::nullopt, "debug", true, "qt::qpa::xcb", log::Level::Info, false},
        {std::nullopt, "debug", true, "qt::qpa::xcb", log::Level::Warn, true},
        // Empty level is info.
        {std::nullopt, "", true, "zorvik", log::Level::Info, true},
        {std::nullopt, "", true, "zorvik", log::Level::Debug, false},
        // A misspelt level gives "info" and drops the quieting directives.
        {std::nullopt, "debgu", true, "zorvik", log::Level::Debug, false},
        {std::nullopt, "debgu", true, "qt::qpa", log::Level::Info, true},
        // The variable replaces the configuration entirely.
        {"zorvik::config=trace", "debug", true, "zorvik::config", log::Level::Trace, true},
        {"zorvik::config=trace", "debug", true, "zorvik::app", log::Level::Info, false},
        // One bad piece rejects the whole variable.
        {"trace,zorvik::app=shout", "warn", false, "zorvik::app", log::Level::Info, false},
        {"trace,zorvik::app=shout", "warn", false, "zorvik::app", log::Level::Warn, true},
        // No quieting when the switch is off.
        {std::nullopt, "info", false, "qt::widgets", log::Level::Info, true},
    };
    for (const auto& c : cases) {
        // Must be in place before choose_filter, which looks at the variable when called. For the
        // nullopt cases it has to be unset, or a value from the tester's own shell would decide.
        ScopedEnv env(logging::kLogFilterVar, c.env);
        auto f = choose_filter(c.level, c.quiet);
        EXPECT_EQ(f.enabled(c.target, c.probe), c.passes)
            << c.env.value_or("-") << " / " << c.level << " / " << c.target;
    }
}

TEST(LoggingFilter, ConfiguredTextHasNineQuietingDirectives) {
    auto text = logging::configured_filter_text("", true);
    EXPECT_TRUE(text.starts_with("info,qt::qpa=warn,"));
    // Each directive follows a comma after the leading level, so nine commas mean nine directives.
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 9);
    EXPECT_EQ(logging::configured_filter_text("debug", false), "debug");
}

TEST(LoggingFormat, LineWithFieldsAndColours) {
    std::vector<log::Field> fields{{"error", "disk full"}, {"path", "/x"}};
    // The event holds only a pointer to the fields, so they must outlive it.
    log::Event e{log::Level::Warn, "zorvik::app", "failed to save config", &fields};
    auto plain = logging::format_line(e, false);
    // Only the end of the line is compared, which leaves open what stands before the level.
    EXPECT_TRUE(plain.ends_with(" WARN zorvik::app: failed to save config error=disk full path=/x")) << plain;
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_NE(logging::format_line(e, true).find("\x1b["), std::string::npos);
}

TEST(LoggingFormat, ColourOnlyOnATerminalWithoutNoColor) {
    struct Case {
        bool terminal;
        const char* no_color;
        bool colour;
    };
    // An empty NO_COLOR counts as unset; a non-empty one turns colour off. Without a terminal
    // there is no colour in either case.
    for (const Case& c : {Case{true, nullptr, true}, Case{true, "", true}, Case{true, "1", false},
                          Case{false, nullptr, false}, Case{false, "", false}})
        EXPECT_EQ(logging::console_colour(c.terminal, c.no_color), c.colour)
            << c.terminal << " " << (c.no_color ? c.no_color : "(unset)");
}

TEST(LoggingFile, NameAndDailyRollover) {
    // Month and day are padded to two digits, so the names sort by date.
    EXPECT_EQ(logging::log_file_name(2026, 3, 7), "zorvik.log.2026-03-07");
    TempFolder tmp;
    std::string day = "zorvik.log.2026-12-31";
    std::mutex m;
    // The writer asks this function for the current file name, which lets the test move the date
    // by hand. It may be called from another thread, hence the lock, and it refers to day and m,
    // so both are declared before the writer and outlive it.
    auto w = logging::open_file_writer(tmp.path(), [&] {
        std::lock_guard l(m);
        return day;
    });
    ASSERT_TRUE(w) << w.error();
    // Pushing only queues the line. The loop below polls up to 500 times, 2 ms apart, so about a
    // second; without it the date could change first and "first" would land in the January file.
    logging::file_writer_push(**w, "first");
    // Wait until the first line is on disk before the date changes.
    for (int i = 0; i < 500 && test_support::read_text(tmp.sub("zorvik.log.2026-12-31")).empty(); ++i)
        usleep(2000);
    {
        std::lock_guard l(m);
        day = "zorvik.log.2027-01-01";
    }
    logging::file_writer_push(**w, "second");
    { logging::LogGuard guard(*w); }  // drains the queue
    // Read only after the guard's scope has ended, when both lines are written. The writer adds
    // the line ends itself.
    EXPECT_EQ(test_support::read_text(tmp.sub("zorvik.log.2026-12-31")), "first\n");
    EXPECT_EQ(test_support::read_text(tmp.sub("zorvik.log.2027-01-01")), "second\n");
}

TEST(LoggingInit, FileOutputAndItsFailures) {
    // Each case runs in a child: logging is set up once per process.
    TempFolder tmp;
    // Starts logging in a child whose data folder is data_home and reports through the exit code:
    // 1 for an error, 3 for a start without a log file, 0 for one with it.
    auto run = [&](const std::string& data_home) {
        return test_support::run_in_child([&] {
            ScopedEnv home("HOME", tmp.path());
            ScopedEnv data("XDG_DATA_HOME", data_home);
            ScopedEnv filter(logging::kLogFilterVar, std::nullopt);
            ScopedEnv colour("NO_COLOR", "1");
            auto g = logging::init_logging("info", true);
            if (!g) {
                std::fprintf(stderr, "%s\n", g.error().c_str());
                return 1;
            }
            log::info("zorvik", "hello", {{"n", "1"}});
            // The result has two layers: the outer one says whether start-up succeeded, the inner
            // one whether there is file output.
            return g->has_value() ? 0 : 3;
        });
    };

    auto ok = run(tmp.sub("data"));
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_NE(ok.err.find(" INFO zorvik: hello n=1"), std::string::npos) << ok.err;
    EXPECT_EQ(ok.err.find('\x1b'), std::string::npos);  // NO_COLOR
    std::string logs = tmp.sub("data/zorvik/logs");
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(logs)) {
        ++files;
        // Checks only the start of the year, so the test does not depend on the day it runs.
        EXPECT_TRUE(e.path().filename().string().starts_with("zorvik.log.20"));
        EXPECT_NE(test_support::read_text(e.path()).find("hello n=1"), std::string::npos);
    }
    EXPECT_EQ(files, 1);

    // A log file that cannot be opened stops start-up: a folder stands
    // where today's file should be (also for root, who may write anywhere).
    tmp.mkdir("ro/zorvik/logs");
    const std::time_t now = std::time(nullptr);
    // File names use the UTC date. The second time covers a midnight between this set-up and the
    // child's start: at 23:30 it adds tomorrow's name. Usually both give the same folder.
    for (std::time_t t : {now, now + 3600}) {
        std::tm d{};
        ::gmtime_r(&t, &d);
        // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 stand for 2026 and March.
        tmp.mkdir("ro/zorvik/logs/" + logging::log_file_name(d.tm_year + 1900, d.tm_mon + 1, d.tm_mday));
    }
    auto ro = run(tmp.sub("ro"));
    EXPECT_EQ(ro.code, 1);
    EXPECT_NE(ro.err.find("initializing rolling file appender failed"), std::string::npos) << ro.err;
    // A logs folder that cannot be created (a file stands where the
    // program's data folder should be): console only, no message.
    tmp.write("locked/zorvik", "not a folder");
    auto none = run(tmp.sub("locked"));
    // 3 and not 1: the start succeeds, just without a file.
    EXPECT_EQ(none.code, 3) << none.err;
}
