// The shell command task: outputs, exit and signal texts, the output cap,
// standard input, and killing on drop; the delayed refresh task.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "shell/shell_task.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::shell {
namespace {

using namespace std::chrono_literals;

// No value means that the command succeeded and printed nothing. A timeout is returned as a text
// instead, so it cannot be mistaken for that, and the command line in the result must be the one
// given.
std::optional<std::string> run(const std::string& command, const std::string& dir = "/") {
    auto task = ShellCommandTask::start(command, dir);
    auto result = task->wait(20s);
    EXPECT_TRUE(result) << command;
    if (!result) return "<timed out>";
    EXPECT_EQ(result->command_line, command);
    return result->output;
}

// True once the process is gone or a zombie.
bool process_gone(int pid) {
    // Up to 200 tries 10 ms apart, about two seconds. A zombie counts as gone because a background
    // process of the shell is not our child, and someone else has to reap it.
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // The program name stands in parentheses and may itself contain spaces or a closing one,
        // so the last one is searched for. In "12 (sleep) Z 1" the state letter is two places
        // after it.
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ShellTask, OutputsOfCommands) {
    // Standard output comes first, then standard error, then the status in brackets when the
    // command failed. A line feed is put before the status only if the output lacks one: "ab" gets
    // it, "done\n" does not. Byte 377 becomes the replacement character; its literal is split
    // because the b would otherwise be read as another hex digit. With /dev/null as standard
    // input, cat ends at once.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"echo hi", "hi\n"},
        {"true", std::nullopt},
        {"printf a; printf b >&2; exit 3", "ab\n(exit exit status: 3)"},
        {"false", "(exit exit status: 1)"},
        {"echo done; exit 2", "done\n(exit exit status: 2)"},
        {"kill -9 $$", "(exit signal: 9 (SIGKILL))"},
        {"printf 'x'; kill -TERM $$", "x\n(exit signal: 15 (SIGTERM))"},
        {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b"},
        {"readlink /proc/self/fd/0", "/dev/null\n"},
        {"cat", std::nullopt},
        {"pwd", "/\n"},
    };
    for (const auto& [command, output] : cases) EXPECT_EQ(run(command), output) << command;
}

TEST(ShellTask, MissingFolderIsAStartFailure) {
    auto output = run("echo hi", "/no/such/folder/here");
    ASSERT_TRUE(output);
    // The failure arrives as ordinary output of a finished task, so callers need no separate path
    // for a command that never ran.
    EXPECT_EQ(*output, "failed to run: No such file or directory (os error 2)");
}

TEST(ShellTask, BothPipesAreDrainedTogether) {
    // 1 MiB to standard error before anything to standard output: a reader of
    // one pipe at a time would deadlock here.
    auto output = run("head -c 1048576 /dev/zero | tr '\\0' e >&2; echo out");
    ASSERT_TRUE(output);
    // The four extra bytes are "out\n". They are expected in front although the command writes
    // them last.
    EXPECT_EQ(output->size(), 1048576u + 4u);
    EXPECT_EQ(output->substr(0, 4), "out\n");
}

TEST(ShellTask, OutputIsCappedToTheLastBytes) {
    auto output = run("head -c 6000000 /dev/zero | tr '\\0' a; printf END");
    ASSERT_TRUE(output);
    // The note comes on top of the cap: the last output_cap bytes are kept and the note is put
    // before them.
    EXPECT_EQ(output->size(), output_cut_note.size() + output_cap);
    EXPECT_TRUE(output->starts_with(output_cut_note));
    EXPECT_TRUE(output->ends_with("aaaEND"));
}

TEST(ShellTask, DroppingTheTaskKillsAndReapsTheCommand) {
    test_support::TempFolder dir;
    // The shell starts a sleep in the background, records its id and waits. Dropping the task must
    // therefore end two processes, not just the shell.
    auto task = ShellCommandTask::start("sleep 30 & echo $! > inner; wait", dir.path());
    int pid = -1;
    // The id is negative until the process has started, so it is polled for at most about 2.5
    // seconds.
    for (int i = 0; i < 500 && (pid = task->pid()) < 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(pid, 0);
    std::string inner;
    // The shell creates the file before it writes the number, so an empty read only means that it
    // is too early.
    for (int i = 0; i < 500 && inner.empty(); ++i) {
        inner = test_support::read_text(dir.sub("inner"));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(inner.empty());
    int inner_pid = std::stoi(inner);
    auto started = std::chrono::steady_clock::now();
    task.reset();
    // The background sleep would last 30 seconds, so a destructor that waited for it to finish
    // would miss this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The shell was our child and is reaped; the background sleep was killed.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_TRUE(process_gone(inner_pid));
}

TEST(ShellTask, DoneCallbackRunsOnce) {
    std::atomic<int> calls{0};
    std::string seen;
    // The callback refers to seen and calls, which are declared before the task and so outlive it.
    auto task = ShellCommandTask::start("echo x", "/", [&](ShellCommandDone done) {
        seen = done.output.value_or("");
        ++calls;
    });
    ASSERT_TRUE(task->wait(20s));
    // The count is checked only after the drop, so a second call made while the task is being
    // destroyed would be noticed too.
    task.reset();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seen, "x\n");
}

TEST(ShellTask, EndTexts) {
    struct Case {
        ProcessEnd end;
        std::string text;
    };
    // The fields are: exited normally, exit code, signal number, core dumped. Signals 34 and 40
    // have no name in the table, so only their number is printed.
    const std::vector<Case> cases = {
        {{true, 0, 0, false}, "exit status: 0"},
        {{true, 2, 0, false}, "exit status: 2"},
        {{true, 255, 0, false}, "exit status: 255"},
        {{false, 0, 9, false}, "signal: 9 (SIGKILL)"},
        {{false, 0, 11, true}, "signal: 11 (SIGSEGV) (core dumped)"},
        {{false, 0, 6, true}, "signal: 6 (SIGABRT) (core dumped)"},
        {{false, 0, 34, false}, "signal: 34"},
        {{false, 0, 40, true}, "signal: 40 (core dumped)"},
    };
    for (const auto& tc : cases) EXPECT_EQ(process_end_text(tc.end), tc.text);
    const char* names[] = {"SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE",
                           "SIGKILL", "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM",
                           "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU",
                           "SIGURG", "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",
                           "SIGPWR", "SIGSYS"};
    // Signal numbers start at 1 and the array at 0, so names[8] is SIGKILL, signal 9. The order is
    // the usual Linux numbering; 0 and 32 lie just outside it and give an empty name.
    for (int i = 1; i <= 31; ++i) EXPECT_EQ(signal_name(i), names[i - 1]) << i;
    EXPECT_EQ(signal_name(0), "");
    EXPECT_EQ(signal_name(32), "");
    // The status suffix joins the output on its own line.
    EXPECT_EQ(shell_output("a\n", "", false, {false, 0, 11, true}), "a\n(exit signal: 11 (SIGSEGV) (core dumped))");
    EXPECT_EQ(shell_output("", "", false, {true, 0, 0, false}), std::nullopt);
}

}  // namespace
}  // namespace zorvik::shell
