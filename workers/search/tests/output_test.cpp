/*
 * Runs an EventWriter against a real file or pipe and compares the bytes that arrive. Each event
 * has to come out as one JSON object on its own line, with its fields in a fixed order. The pipe
 * test adds what a finished file cannot show: a line leaves at once, and a vanished reader does
 * not stop the caller.
 */
#include "output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::search;

namespace {

std::string capture(const std::function<void(EventWriter&)>& body) {
    zorvik::test_support::TempFolder dir;
    auto path = dir.sub("out");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    {
        // The writer's scope ends before the descriptor is closed and the file is read back.
        EventWriter w(fd);
        body(w);
    }
    ::close(fd);
    return zorvik::test_support::read_text(path);
}

TEST(Output, GoldenLines) {
    std::string got = capture([](EventWriter& w) {
        w.checkpoint("/r/a");
        w.hit("/r/a");
        w.failed_panic("/r/b");
        w.error(SearchErrorKind::InvalidMask, ";");
        w.error(SearchErrorKind::InvalidContentQuery, "literal query is empty");
        w.done();
    });
    EXPECT_EQ(got,
              "{\"v\":1,\"checkpoint\":{\"path\":\"/r/a\"}}\n"
              "{\"v\":1,\"hit\":{\"path\":\"/r/a\"}}\n"
              "{\"v\":1,\"failed\":{\"path\":\"/r/b\",\"kind\":\"panic\"}}\n"
              "{\"v\":1,\"error\":{\"kind\":\"invalid_mask\",\"msg\":\"could not parse the file mask: ;\"}}\n"
              "{\"v\":1,\"error\":{\"kind\":\"invalid_content_query\",\"msg\":\"literal query is empty\"}}\n"
              "{\"v\":1,\"done\":{\"reason\":\"complete\"}}\n");
}

TEST(Output, Escapes) {
    std::string got = capture([](EventWriter& w) { w.hit("q\"b\\t\tn\nx\x1b/\x7f\xC3\xA9\b\f\r\x01"); });
    EXPECT_EQ(got, "{\"v\":1,\"hit\":{\"path\":\"q\\\"b\\\\t\\tn\\nx\\u001b/\x7f\xC3\xA9\\b\\f\\r\\u0001\"}}\n");
}

TEST(Output, LongLinesStayWhole) {
    std::string long_path = "/" + std::string(20000, 'p');
    std::string got = capture([&](EventWriter& w) {
        w.hit("/short");
        w.hit(long_path);
        w.done();
    });
    EXPECT_EQ(got, "{\"v\":1,\"hit\":{\"path\":\"/short\"}}\n{\"v\":1,\"hit\":{\"path\":\"" + long_path +
                       "\"}}\n{\"v\":1,\"done\":{\"reason\":\"complete\"}}\n");
}

TEST(Output, EachLineIsFlushedAtOnce) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EventWriter w(p[1]);
    w.hit("/a");
    char buf[64];
    ssize_t n = ::read(p[0], buf, sizeof buf);  // would block if the line were held back
    EXPECT_EQ(std::string(buf, n), "{\"v\":1,\"hit\":{\"path\":\"/a\"}}\n");
    ::close(p[0]);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process, so
    // getting past this call is the check.
    w.hit("/b");  // the reader is gone: ignored
    ::close(p[1]);
}

}  // namespace
