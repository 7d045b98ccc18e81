/*
 * Checks starting, watching and ending child processes with real programs such as sh and sleep.
 * run_capture runs a command to its end and collects its output, while spawn hands back an object
 * that owns the child. What became of the child is then read from waitpid, ps and /proc, not only
 * from that object.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/process.hpp"

using namespace zorvik::base;
using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndExitStatus) {
    struct Case {
        std::vector<std::string> argv;
        std::string out, err, status;
    };
    // In the second case the shell signals itself, so the status names a signal and no exit code.
    // In the third, `read` meets the end of input at once and leaves x empty.
    const Case cases[] = {
        {{"sh", "-c", "printf out; printf err >&2; exit 3"}, "out", "err", "exit status 3"},
        {{"sh", "-c", "kill -TERM $$"}, "", "", "signal 15"},
        {{"sh", "-c", "read x; echo \"[$x]\""}, "[]\n", "", "exit status 0"},  // stdin is /dev/null
    };
    for (const auto& c : cases) {
        auto r = run_capture(c.argv);
        ASSERT_TRUE(r) << c.argv[2];
        EXPECT_EQ(r->out, c.out);
        EXPECT_EQ(r->err, c.err);
        EXPECT_EQ(exit_status_text(r->status), c.status);
    }
}

TEST(Process, MissingProgramIsENOENT) {
    // The failed start is reported by spawn itself, not as a child that exits with an error
    // status.
    auto r = spawn({.argv = {"/nonexistent/program"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ENOENT);
}

TEST(Process, DroppedChildIsKilledAndReaped) {
    pid_t pid;
    {
        auto c = spawn({.argv = {"sleep", "30"}});
        ASSERT_TRUE(c);
        pid = c->pid();
        // No value means still running, so it is the drop below that ends the child, not sleep
        // finishing.
        EXPECT_FALSE(c->try_wait().has_value());
    }
    // Reaped: the pid no longer names a child of ours.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    // A child still running would have given 0 and an unreaped one its pid; ECHILD means neither
    // is left.
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, WaitWithTimeoutAndKillThroughPidfd) {
    auto c = spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(c);
    // Running out of time leaves the child alive and still waitable.
    EXPECT_FALSE(c->wait(20ms).has_value());
    auto s = c->kill_and_wait();
    EXPECT_FALSE(s.exited);
    EXPECT_EQ(s.signal, SIGKILL);
    // After reaping, the system may give the pid to another process, which must not get the
    // signal.
    EXPECT_FALSE(c->signal(SIGTERM));  // reaped: nothing is signalled
}

TEST(Process, NewProcessGroupAndNoLeakedDescriptors) {
    int fds[2];
    // Inheritable, so a descriptor passed on to the child would raise the count that ls gives.
    ASSERT_EQ(::pipe(fds), 0);  // not close-on-exec on purpose
    auto r = spawn({.argv = {"sh", "-c", "ps -o pgid= -p $$; ls /proc/self/fd | wc -l"},
                    .stdout_mode = Stdio::Pipe,
                    .new_process_group = true});
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(r);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(r->stdout_pipe().get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // Waits only after the pipe is read to its end: a child blocked on a full pipe would never
    // exit.
    ASSERT_TRUE(r->wait()->success());
    auto nl = out.find('\n');
    // The leader of a new group has its own pid as group id. stoi skips the blanks ps may put in
    // front.
    EXPECT_EQ(std::stoi(out.substr(0, nl)), r->pid());
    // ls sees 0, 1, 2 and the folder it reads: nothing of ours.
    EXPECT_EQ(std::stoi(out.substr(nl + 1)), 4);
}

TEST(Process, EnvironmentOverrides) {
    // `${ZV_B-unset}` gives "unset" only if the variable is missing, not if it is empty. The
    // override with no value must therefore remove the ZV_B=1 given in .env.
    auto r = spawn({.argv = {"sh", "-c", "printf '%s|%s' \"$ZV_A\" \"${ZV_B-unset}\""},
                    .env = std::vector<std::string>{"ZV_B=1", "PATH=/usr/bin:/bin"},
                    .env_overrides = {{"ZV_A", "set"}, {"ZV_B", std::nullopt}},
                    .stdout_mode = Stdio::Pipe});
    ASSERT_TRUE(r);
    char buf[64];
    ssize_t n = ::read(r->stdout_pipe().get(), buf, sizeof buf);
    // A failed read gives -1, which would turn into a huge length without the clamp to 0.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "set|unset");
}
