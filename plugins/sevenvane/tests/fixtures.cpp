/*
 * Starts the sevenvane program as the child of a test client, runs other programs to their end,
 * and makes repeatable text from a seed. Both ways of starting a program take an argument list.
 */
#include "fixtures.hpp"

#include <unistd.h>

#include "zorvik/test_support/test_support.hpp"

namespace zorvik::sevenvane::testing {

std::string sevenvane_path() { return test_support::program_path("plugins/sevenvane"); }

PluginSession::PluginSession(const std::string& archive)
    : test_support::PluginClient({.program = sevenvane_path(),
                                  .args = {archive},
                                  .pipe_stderr = false,
                                  .connect_timeout = std::chrono::seconds(20),
                                  .io_timeout = {},
                                  .expect_clean_exit = true}) {}

int run_tool(const std::vector<std::string>& argv, const std::string& cwd, std::string* out) {
    base::SpawnOptions options;
    options.argv = argv;
    options.cwd = cwd;
    options.stdout_mode = out ? base::Stdio::Pipe : base::Stdio::Null;
    options.stderr_mode = base::Stdio::Null;
    options.stdin_mode = base::Stdio::Null;
    auto child = base::spawn(options);
    if (!child) return -1;
    if (out) {
        out->clear();
        char buf[65536];
        for (;;) {
            // The pipe is drained before wait(): a child with more output than the pipe holds
            // would block in its write and never exit.
            ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
            if (n <= 0) break;
            out->append(buf, static_cast<std::size_t>(n));
        }
    }
    auto status = child->wait();
    if (!status || !status->exited) return -1;
    return status->code;
}

std::string sample_text(std::size_t size, unsigned seed) {
    std::string block;
    unsigned x = seed;
    for (int i = 0; i < 50000; ++i) {
        x = x * 1103515245 + 12345;
        block += static_cast<char>('a' + (x >> 16) % 23);
        if (i % 61 == 0) block += " lorem ipsum ";
    }
    // The block is 50000 letters plus 820 insertions of 13 bytes, 60660 bytes in all, so 700000
    // bytes are 11 whole copies and part of a twelfth.
    std::string s;
    while (s.size() < size) s += block.substr(0, std::min(block.size(), size - s.size()));
    return s;
}

}  // namespace zorvik::sevenvane::testing
