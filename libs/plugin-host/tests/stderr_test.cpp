/*
 * Runs the stderr forwarder over a real pipe and checks the log events it produces. A helper
 * writes the test's bytes from a second thread while the forwarder reads on the calling one, then
 * returns the captured messages in order. One test covers splitting and cleaning of lines, the
 * other the limit on how much is logged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/test_support/capture_log.hpp"

namespace zorvik::plugin_host {
namespace {

// Runs the forwarder over what `writer` writes into a pipe; returns the
// messages of the plugin's log events in order.
std::vector<std::string> forward(const std::function<void(int)>& writer, bool* writer_finished = nullptr) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    test_support::CaptureLog capture;
    // A pipe holds a limited amount, so a large write blocks until someone reads; on a single
    // thread the flood test would hang.
    std::thread w([&] {
        writer(fds[1]);
        ::close(fds[1]);
        if (writer_finished) *writer_finished = true;
    });
    // Takes over the read end and returns at end of input, which comes once the thread has closed
    // the write end.
    forward_plugin_stderr("fake", base::UniqueFd(fds[0]));
    w.join();
    std::vector<std::string> out;
    for (auto& r : capture.records()) {
        EXPECT_EQ(r.target, "plugin_host");
        EXPECT_EQ(r.level, log::Level::Warn);
        EXPECT_EQ(r.field("plugin"), "fake");
        out.push_back(r.message);
    }
    return out;
}

TEST(StderrForwarding, LinesAreCutTrimmedAndEmptyOnesSkipped) {
    auto lines = forward([](int fd) {
        // The bytes C2 A0 are a no-break space, which is trimmed like the blanks and the tab.
        std::string data = "first line  \t\n\n\nsecond\xC2\xA0\n";
        data += std::string(10000, 'a');  // no newline: 8192 + 1808
        data += "\nbad \xff byte\nlast without newline";
        ASSERT_TRUE(base::write_all(fd, data));
    });
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "first line");
    EXPECT_EQ(lines[1], "second");
    EXPECT_EQ(lines[2], std::string(8192, 'a'));
    EXPECT_EQ(lines[3], std::string(1808, 'a'));
    EXPECT_EQ(lines[4], "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(lines[5], "last without newline");
}

TEST(StderrForwarding, FloodIsCappedAtOneMebibyteAndStillDrained) {
    bool finished = false;
    const std::string line = std::string(999, 'x') + "\n";
    auto lines = forward(
        [&](int fd) {
            for (int i = 0; i < 3000; ++i) ASSERT_TRUE(base::write_all(fd, line));
        },
        &finished);
    EXPECT_TRUE(finished);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "further plugin output suppressed");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "further plugin output suppressed"), 1);
    // Lines are logged while fewer than 1,048,576 bytes were: 1050 of 999 bytes.
    EXPECT_EQ(lines.size() - 1, 1050u);
}

}  // namespace
}  // namespace zorvik::plugin_host
