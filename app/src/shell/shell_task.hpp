// Running a command line typed by the user through /bin/sh in the active
// folder, and the delayed panel refresh of the file-system watcher. Each task
// yields one result and ends; dropping it cancels it, and a shell command's
// process group is then killed and reaped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zorvik::shell {

// What the main window receives when a command line has ended.
struct ShellCommandDone {
    std::string command_line;
    std::optional<std::string> output;  // absent when the command printed nothing and succeeded
    bool operator==(const ShellCommandDone&) const = default;
};

struct ProcessEnd {
    bool exited = false;  // normal exit; else ended by a signal
    int code = 0;         // exit code
    int signal = 0;       // signal number
    bool core_dumped = false;
};

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when so.
std::string process_end_text(const ProcessEnd& end);

// SIGHUP ... SIGSYS for 1 to 31; empty for other numbers.
std::string_view signal_name(int signal);

// The captured output kept of one command: the last bytes up to this size.
inline constexpr std::size_t output_cap = 4u << 20;

// Note put before output that had to be cut to the cap.
inline constexpr std::string_view output_cut_note = "[output cut: only the last 4 MiB are shown]\n";

// Builds the reported output from the captured streams (already cut to the
// cap when `cut`) and the way the process ended; nothing when empty.
std::optional<std::string> shell_output(std::string_view out, std::string_view err, bool cut,
                                        const ProcessEnd& end);

class ShellCommandTask {
public:
    using DoneFn = std::function<void(ShellCommandDone)>;

    // Starts "/bin/sh -c <command_line>" in `working_dir`, with standard input
    // from /dev/null and both output streams captured. `done`, when given, is
    // called once from the task's thread with the result (never when the task
    // is dropped first).
    static std::unique_ptr<ShellCommandTask> start(std::string command_line, std::string working_dir,
                                                   DoneFn done = {});

    // Kills the command's process group and reaps it when it still runs.
    ~ShellCommandTask();
    ShellCommandTask(const ShellCommandTask&) = delete;
    ShellCommandTask& operator=(const ShellCommandTask&) = delete;

    // Waits for the result, at most `timeout` when given.
    std::optional<ShellCommandDone> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // The shell's process id while it runs (for tests), else -1.
    int pid() const;

private:
    struct State;
    explicit ShellCommandTask(std::shared_ptr<State> state);
    // The command's whole run on the task's thread; nothing when dropped first.
    static std::optional<ShellCommandDone> run(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
    std::thread worker_;
};

// The task of the main window's command line: runs `command_line` in
// `working_dir` and reports it once through `done`.
std::unique_ptr<ShellCommandTask> run_shell_command_task(std::string command_line, std::string working_dir,
                                                         ShellCommandTask::DoneFn done);

}  // namespace zorvik::shell
