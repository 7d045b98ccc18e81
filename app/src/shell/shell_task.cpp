/*
 * Runs one shell command on a worker thread and turns its output and its end into a single text.
 * start() fills a State shared by the task object and the worker, and run() then polls both output
 * pipes, the process and a cancel eventfd. A finished run stores its result, wakes wait() and then
 * calls the callback. Destroying the task writes the eventfd, which makes run() kill the process
 * group and return nothing, so neither a result nor a callback follows.
 */
#include "shell/shell_task.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::shell {

namespace {

// Ordered by signal number starting at 1, so an entry's position matters; signal_name() subtracts
// one to find it.
constexpr std::array<std::string_view, 31> kSignalNames = {
    "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",  "SIGFPE",
    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
    "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU",
    "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGIO",   "SIGPWR",  "SIGSYS",
};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Drops the front of `s` so that at most `keep` bytes stay, starting on a
// character boundary.
void keep_tail(std::string& s, std::size_t keep) {
    if (s.size() <= keep) return;
    std::size_t start = s.size() - keep;
    // At most three steps, since a UTF-8 character has no more than three continuation bytes;
    // other data thus loses no more than that. With 10 bytes and `keep` 4 the cut is at 6; if byte
    // 6 continues a character, it moves to 7 and 3 bytes stay.
    for (int i = 0; i < 3 && start < s.size() && is_continuation(s[start]); ++i) ++start;
    s.erase(0, start);
}

}  // namespace

std::string_view signal_name(int signal) {
    // Numbers outside the table, such as real-time signals, give an empty name, which
    // process_end_text() leaves out. Signal 9 reads index 8, SIGKILL.
    if (signal < 1 || signal > 31) return {};
    return kSignalNames[static_cast<std::size_t>(signal - 1)];
}

std::string process_end_text(const ProcessEnd& end) {
    if (end.exited) return fmt::format("exit status: {}", end.code);
    std::string text = fmt::format("signal: {}", end.signal);
    // Signal 11 with a core dump becomes "signal: 11 (SIGSEGV) (core dumped)".
    if (auto name = signal_name(end.signal); !name.empty()) text += fmt::format(" ({})", name);
    if (end.core_dumped) text += " (core dumped)";
    return text;
}

std::optional<std::string> shell_output(std::string_view out, std::string_view err, bool cut,
                                        const ProcessEnd& end) {
    std::string text;
    if (cut) text += output_cut_note;
    text += base::display_lossy(out);
    text += base::display_lossy(err);
    // Only a failed end is spelled out. Output "a" from a command killed by signal 9 becomes "a",
    // a line feed, then "(exit signal: 9 (SIGKILL))".
    if (!(end.exited && end.code == 0)) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += fmt::format("(exit {})", process_end_text(end));
    }
    // Reached with empty text only when the command succeeded silently; the caller gets no value
    // rather than an empty string.
    if (text.empty()) return std::nullopt;
    return text;
}

// Held by shared_ptr from both sides, because the worker can outlive the task when the task is
// destroyed on the worker's own thread. `mutex` guards `result` and `pid`; the other values are
// set before the thread starts.
struct ShellCommandTask::State {
    std::string command_line;
    std::string working_dir;
    DoneFn done;
    base::UniqueFd cancel;  // eventfd: written when the task is dropped
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::optional<ShellCommandDone> result;
    // Is -1 before the spawn and again once a result is stored.
    int pid = -1;
};

ShellCommandTask::ShellCommandTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

int ShellCommandTask::pid() const {
    std::lock_guard lock(state_->mutex);
    return state_->pid;
}

std::unique_ptr<ShellCommandTask> ShellCommandTask::start(std::string command_line, std::string working_dir,
                                                          DoneFn done) {
    auto state = std::make_shared<State>();
    state->command_line = std::move(command_line);
    state->working_dir = std::move(working_dir);
    state->done = std::move(done);
    state->cancel.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::unique_ptr<ShellCommandTask> task(new ShellCommandTask(state));
    task->worker_ = std::thread([state] {
        auto result = run(state);
        // No value means the run was cancelled; a command that could not be started still produces
        // a result.
        if (!result) return;
        {
            std::lock_guard lock(state->mutex);
            state->result = *result;
            state->pid = -1;
        }
        state->changed.notify_all();
        // Called after the lock is released, so the callback may use pid() or wait() without
        // deadlock. wait() keeps its own copy, which is why this one can be moved.
        if (state->done) state->done(std::move(*result));
    });
    return task;
}

ShellCommandTask::~ShellCommandTask() {
    if (state_->cancel) {
        // An eventfd takes writes of exactly eight bytes, and a nonzero value makes it readable,
        // which wakes the worker's poll.
        std::uint64_t one = 1;
        (void)!::write(state_->cancel.get(), &one, sizeof one);
    }
    if (worker_.joinable()) {
        // A thread cannot join itself, so when the callback drops the task the worker is detached
        // and ends on its own. Otherwise the join waits until the child is reaped or a running
        // callback returns.
        if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
        else worker_.join();
    }
}

std::optional<ShellCommandDone> ShellCommandTask::wait(std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return state_->result.has_value(); };
    if (timeout) state_->changed.wait_for(lock, *timeout, ready);
    else state_->changed.wait(lock, ready);
    // Empty when the timeout passed first. The stored result is copied, so later calls return it
    // again.
    return state_->result;
}

std::optional<ShellCommandDone> ShellCommandTask::run(const std::shared_ptr<State>& state) {
    base::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", state->command_line};
    options.cwd = state->working_dir;
    options.stdin_mode = base::Stdio::Null;
    options.stdout_mode = base::Stdio::Pipe;
    options.stderr_mode = base::Stdio::Pipe;
    // Its own group, so that dropping the task also ends what the shell started.
    options.new_process_group = true;
    auto child = base::spawn(options);
    if (!child) {
        return ShellCommandDone{state->command_line,
                                "failed to run: " + base::os_error_text(child.error())};
    }
    {
        std::lock_guard lock(state->mutex);
        state->pid = child->pid();
    }

    std::string streams[2];
    bool cut = false;
    bool exited = false;
    std::array<pollfd, 4> fds = {{
        {child->stdout_pipe().get(), POLLIN, 0},
        {child->stderr_pipe().get(), POLLIN, 0},
        {child->pidfd(), POLLIN, 0},
        {state->cancel.get(), POLLIN, 0},
    }};
    char buf[65536];
    // Goes on until both pipes have ended and the shell has exited. A background process that
    // inherited a pipe therefore keeps the command running. poll() skips entries whose fd is
    // negative, which is how finished ones are retired.
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || !exited) {
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Looked at before the output, so a command that writes without pause can still be
        // cancelled. The child has not been reaped yet, so its group id is still valid.
        if (fds[3].revents & POLLIN) {
            child->signal_group(SIGKILL);
            child->kill_and_wait();
            return std::nullopt;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up may arrive without POLLIN; the read is still needed to see the end of file
            // and retire the pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                fds[i].fd = -1;
                continue;
            }
            auto& s = streams[i];
            s.append(buf, static_cast<std::size_t>(got));
            // Trimming waits until twice the cap is reached, so that the costly erase at the front
            // happens once per `output_cap` or so of new bytes, not on every read.
            if (s.size() > 2 * output_cap) {
                keep_tail(s, output_cap);
                cut = true;
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
            exited = true;
            fds[2].fd = -1;
        }
    }

    ProcessEnd end;
    siginfo_t info{};
    int rc;
    do {
        // WNOWAIT leaves the child unreaped, so this has to come before child->wait(), which
        // collects it. siginfo tells a core dump apart from a plain kill; the fallback below
        // leaves that field untouched.
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child->pidfd()), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    auto status = child->wait();
    if (rc == 0) {
        end.exited = info.si_code == CLD_EXITED;
        end.code = end.exited ? info.si_status : 0;
        end.signal = end.exited ? 0 : info.si_status;
        end.core_dumped = info.si_code == CLD_DUMPED;
    } else if (status) {
        end.exited = status->exited;
        end.code = status->code;
        end.signal = status->signal;
    }

    // Keep the last bytes of the combined output: drop from the front of
    // standard output first, then of standard error.
    std::size_t total = streams[0].size() + streams[1].size();
    if (total > output_cap) {
        cut = true;
        // With a cap of 100, 80 bytes of output and 50 of errors are 30 too many, so the output
        // keeps its last 50. With 20 and 110, the output is dropped whole and the errors lose the
        // remaining 10.
        std::size_t excess = total - output_cap;
        if (excess >= streams[0].size()) {
            excess -= streams[0].size();
            streams[0].clear();
            keep_tail(streams[1], streams[1].size() - excess);
        } else {
            keep_tail(streams[0], streams[0].size() - excess);
        }
    }
    return ShellCommandDone{state->command_line, shell_output(streams[0], streams[1], cut, end)};
}

std::unique_ptr<ShellCommandTask> run_shell_command_task(std::string command_line, std::string working_dir,
                                                         ShellCommandTask::DoneFn done) {
    return ShellCommandTask::start(std::move(command_line), std::move(working_dir), std::move(done));
}

}  // namespace zorvik::shell
