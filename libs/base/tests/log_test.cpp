/*
 * Checks how filter text is parsed, which rule decides for a target, and that a logged event
 * arrives with its fields. A bare level sets the default; target=level sets it for that target and
 * its children.
 */
#include <gtest/gtest.h>

#include "zorvik/base/log.hpp"
#include "zorvik/test_support/capture_log.hpp"

using namespace zorvik::log;

TEST(LogFilter, StrictParsing) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Empty text is accepted, but an empty piece after a comma is not. Unknown levels, a missing
    // target and a blank inside a rule are refused too.
    const Case cases[] = {
        {"info", true},
        {"debug,zorvik::config=trace", true},
        {"zorvik::ops=warn", true},
        {"", true},
        {"infoo", false},
        {"info,", false},
        {"info,zorvik::config=loud", false},
        {"=info", false},
        {"zorvik config=info", false},
        {"off", true},
    };
    for (const auto& c : cases) {
        Filter f;
        EXPECT_EQ(Filter::parse_strict(c.text, f), c.ok) << c.text;
    }
}

TEST(LogFilter, MostSpecificTargetDecides) {
    Filter f;
    ASSERT_TRUE(Filter::parse_strict("info,zorvik::ops=trace,zorvik::ops::vfs_copy=error,wgpu=warn", f));
    EXPECT_TRUE(f.enabled("zorvik", Level::Info));
    EXPECT_FALSE(f.enabled("zorvik", Level::Debug));
    EXPECT_TRUE(f.enabled("zorvik::ops", Level::Trace));
    EXPECT_TRUE(f.enabled("zorvik::ops::local", Level::Trace));
    // Three rules cover this target: info, trace and error. The longest one wins, so Warn is off
    // although zorvik::ops lets even Trace through.
    EXPECT_FALSE(f.enabled("zorvik::ops::vfs_copy", Level::Warn));
    EXPECT_FALSE(f.enabled("zorvik::opsx", Level::Debug));  // not a child of zorvik::ops
    EXPECT_FALSE(f.enabled("wgpu", Level::Info));
    EXPECT_TRUE(f.enabled("wgpu", Level::Warn));

    Filter empty;
    ASSERT_TRUE(Filter::parse_strict("", empty));
    // A filter with no rules still lets errors through, and nothing below them.
    EXPECT_TRUE(empty.enabled("zorvik", Level::Error));
    EXPECT_FALSE(empty.enabled("zorvik", Level::Warn));
}

TEST(Log, CaptureSeesEventsWithFields) {
    zorvik::test_support::CaptureLog cap;
    warn("zorvik::app", "failed to save config", {{"error", "disk full"}});
    auto r = cap.records();
    // Stops the test here if nothing was captured, as r[0] would then read past the end.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].level, Level::Warn);
    EXPECT_EQ(r[0].target, "zorvik::app");
    EXPECT_EQ(r[0].field("error"), "disk full");
    EXPECT_TRUE(cap.contains("failed to save config"));
}
