// Child processes: started with posix_spawn, standard streams inherited, null
// or piped, optionally in a process group of their own; waited for and killed
// through a pidfd so that a reused pid is never signalled. A Child that is
// dropped while its process runs kills it and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/base/unique_fd.hpp"

namespace zorvik::base {

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
    std::vector<std::string> argv;           // argv[0] is the program; looked up in PATH when it has no '/'
    std::optional<std::vector<std::string>> env;  // "NAME=value" list; nothing keeps ours
    std::vector<std::pair<std::string, std::optional<std::string>>> env_overrides;  // set (value) or unset (nullopt) on top
    std::string cwd;                          // empty: ours
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    bool new_process_group = false;
};

struct ExitStatus {
    bool exited = false;  // ended by exit(); else by a signal
    int code = 0;         // exit code when `exited`
    int signal = 0;       // signal number otherwise
    bool core_dumped = false;  // the signal wrote a core file
    bool success() const { return exited && code == 0; }
};

class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills (SIGKILL) and reaps the process when it still runs.
    ~Child();

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }
    bool running() const { return pid_ > 0 && !status_; }

    // The pipe ends of the standard streams that were asked for as Pipe.
    UniqueFd& stdin_pipe() { return stdin_; }
    UniqueFd& stdout_pipe() { return stdout_; }
    UniqueFd& stderr_pipe() { return stderr_; }

    // The exit status when the process has ended (reaping it), else nothing.
    std::optional<ExitStatus> try_wait();
    // Waits for the end, at most `timeout` when one is given.
    std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Sends `sig` through the pidfd; false when the process has already been reaped.
    bool signal(int sig);
    // SIGKILL, then wait.
    ExitStatus kill_and_wait();
    // Sends `sig` to the child's process group (only for new_process_group).
    bool signal_group(int sig);

    // Forgets the process without waiting (only for programs meant to outlive us).
    void detach();

private:
    friend std::expected<Child, int> spawn(const SpawnOptions&);
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd stdin_, stdout_, stderr_;
    std::optional<ExitStatus> status_;
    bool group_ = false;
};

// Starts the child. The error is an errno value (ENOENT for a missing program).
std::expected<Child, int> spawn(const SpawnOptions& options);

// Output of a finished child run with run_capture.
struct CaptureResult {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs a program to its end, stdin from /dev/null, collecting its output.
std::expected<CaptureResult, int> run_capture(std::vector<std::string> argv,
                                              std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Text of an exit status: "exit status N" or "signal N".
std::string exit_status_text(const ExitStatus& status);

// This process's file mode creation mask, read from /proc (umask(2) can only
// read it by setting it); none when /proc does not say.
std::optional<mode_t> process_umask();

// The processors this process may run on (its affinity mask; the online
// ones where the mask cannot be read); at least 1.
unsigned usable_processors();

}  // namespace zorvik::base
