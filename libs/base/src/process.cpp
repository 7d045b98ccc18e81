/*
 * Starts child processes with posix_spawn and follows them through a Child that owns the pid, a
 * pidfd and the parent's pipe ends. spawn prepares descriptors, signal state and environment
 * before the launch. Waiting goes through waitid on the pidfd, and the first result is kept in
 * status_, which stops later waits and signals from touching a reaped process. Destroying or
 * overwriting a running Child kills and reaps it, unless detach was called. run_capture joins
 * these steps to collect a command's output within a time limit.
 */
#include "zorvik/base/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "zorvik/base/try.hpp"

extern char** environ;

namespace zorvik::base {

namespace {

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sys_pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

ExitStatus from_siginfo(const siginfo_t& info) {
    ExitStatus s;
    // si_status holds the exit code for CLD_EXITED and the signal number otherwise, so si_code has
    // to be looked at first.
    if (info.si_code == CLD_EXITED) {
        s.exited = true;
        s.code = info.si_status;
    } else {
        s.signal = info.si_status;
        s.core_dumped = info.si_code == CLD_DUMPED;
    }
    return s;
}

struct Pipe {
    UniqueFd read, write;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    // O_CLOEXEC is set in the same call, so a child started by another thread at that moment does
    // not inherit an end and hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

// Setting the source's pid to -1 leaves it without a process, so its destructor does not kill the
// child that now belongs here.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(o.status_),
      group_(o.group_) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The handle is about to be overwritten, so a child still running is ended first;
        // afterwards nothing could reap it.
        if (running()) kill_and_wait();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::move(o.pidfd_);
        stdin_ = std::move(o.stdin_);
        stdout_ = std::move(o.stdout_);
        stderr_ = std::move(o.stderr_);
        status_ = o.status_;
        group_ = o.group_;
    }
    return *this;
}

Child::~Child() {
    if (running()) kill_and_wait();
}

std::optional<ExitStatus> Child::try_wait() {
    // A child can be reaped once, so the kept result answers repeated calls.
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    // Must start zeroed: with WNOHANG, waitid also returns 0 for a child still running, and si_pid
    // staying 0 tells that case apart.
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == ECHILD) {
            // Reaped elsewhere: nothing more to learn.
            status_ = ExitStatus{};
            return status_;
        }
        return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;
    status_ = from_siginfo(info);
    return status_;
}

// Without a timeout this blocks until the child ends. With one, nullopt means the child was still
// running when time ran out, and a zero or negative timeout checks without blocking. A detached or
// moved-from Child also gives nullopt.
std::optional<ExitStatus> Child::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    if (timeout) {
        auto deadline = std::chrono::steady_clock::now() + *timeout;
        for (;;) {
            if (auto s = try_wait()) return s;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // One last look catches a child that ended just as the time ran out.
            if (left.count() <= 0) return try_wait();
            // A pidfd turns readable when its process exits. The added millisecond makes up for
            // left being rounded down, and the cap keeps the value within an int; a longer wait
            // just goes round the loop again.
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        }
    }
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // A default status is stored on failure too, so later calls return at once instead of
        // waiting again.
        status_ = ExitStatus{};
        return status_;
    }
    status_ = from_siginfo(info);
    return status_;
}

bool Child::signal(int sig) {
    if (pid_ <= 0 || status_) return false;
    // The pidfd stays tied to this process, so the signal cannot reach another one that has been
    // given the same pid.
    return sys_pidfd_send_signal(pidfd_.get(), sig) == 0;
}

bool Child::signal_group(int sig) {
    // Without a group of its own, the child's pid does not name a process group, so there is
    // nothing to signal.
    if (pid_ <= 0 || status_ || !group_) return false;
    // The group id is the child's pid; it stays valid while the child is
    // not reaped, and we have not reaped it.
    return ::kill(-pid_, sig) == 0;
}

ExitStatus Child::kill_and_wait() {
    if (status_) return *status_;
    // Reaches the child alone, not its group. SIGKILL cannot be caught or ignored, so the wait
    // below needs no timeout.
    signal(SIGKILL);
    auto s = wait();
    return s.value_or(ExitStatus{});
}

// Gives up the process without ending it: later waits return nullopt and signals return false. The
// pipe ends stay with this object.
void Child::detach() {
    pid_ = -1;
    pidfd_.reset();
    status_.reset();
}

// Errors are errno values. File actions run in the child in the order they are added here, so the
// order of these steps matters.
std::expected<Child, int> spawn(const SpawnOptions& options) {
    if (options.argv.empty()) return std::unexpected(EINVAL);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(rc);
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(rc);
    }
    // Declared after both inits have succeeded, so it covers the early returns below and never
    // destroys an uninitialised object.
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* t;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(t);
        }
    } cleanup{&actions, &attr};

    Child child;
    Pipe pipes[3];
    const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int fd = 0; fd < 3; ++fd) {
        switch (modes[fd]) {
            case Stdio::Inherit: break;
            case Stdio::Null:
                posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stdio::Pipe: {
                ZORVIK_TRY_ASSIGN(auto p, make_pipe());
                pipes[fd] = std::move(p);
                int child_end = fd == 0 ? pipes[fd].read.get() : pipes[fd].write.get();
                // The copy made by dup2 does not carry close-on-exec. It has to be made before the
                // closefrom action, which closes the original pipe end in the child.
                posix_spawn_file_actions_adddup2(&actions, child_end, fd);
                break;
            }
        }
    }
    // Nothing else of ours leaks into the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child changes folder before exec, so a relative argv[0] with a slash is looked up from
    // cwd.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    // Blocked and ignored signals survive exec. Resetting both gives the child the usual behaviour
    // even when the calling thread blocks signals or the parent ignores SIGPIPE.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The handling of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // 0 makes the child the leader of a new group whose id is its pid, which signal_group
        // relies on.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    if (options.env) {
        env_store = *options.env;
    } else {
        for (char** e = environ; e && *e; ++e) env_store.emplace_back(*e);
    }
    for (auto& [name, value] : options.env_overrides) {
        // The '=' keeps an override of "PATH" from removing "PATHS=x". An override without a value
        // removes the variable, and a later one for the same name replaces an earlier one.
        std::string prefix = name + "=";
        std::erase_if(env_store, [&](const std::string& kv) { return kv.starts_with(prefix); });
        if (value) env_store.push_back(prefix + *value);
    }
    std::vector<char*> envp;
    envp.reserve(env_store.size() + 1);
    // Pointers are taken once env_store is complete, because growing or erasing would move the
    // strings.
    for (auto& kv : env_store) envp.push_back(kv.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // A name without a slash is searched for in PATH; one with a slash is used as a path.
    int rc = options.argv[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                 : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) return std::unexpected(rc);

    child.pid_ = pid;
    child.group_ = options.new_process_group;
    int pidfd = sys_pidfd_open(pid);
    if (pidfd < 0) {
        int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // The child is already reaped, so the destructor must not find its pid here.
        child.pid_ = -1;
        return std::unexpected(err);
    }
    child.pidfd_.reset(pidfd);
    // Only the parent's ends move into the Child. The child's ends close with pipes on return; if
    // they stayed open here, a reader would never see end of file.
    child.stdin_ = std::move(pipes[0].write);
    child.stdout_ = std::move(pipes[1].read);
    child.stderr_ = std::move(pipes[2].read);
    return child;
}

std::expected<CaptureResult, int> run_capture(std::vector<std::string> argv,
                                              std::optional<std::chrono::milliseconds> timeout) {
    SpawnOptions o;
    o.argv = std::move(argv);
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    ZORVIK_TRY_ASSIGN(auto child, spawn(o));
    CaptureResult r;
    // Both pipes are polled together, since draining one first could leave the child stuck writing
    // to the other once it is full.
    pollfd fds[2] = {{child.stdout_pipe().get(), POLLIN, 0}, {child.stderr_pipe().get(), POLLIN, 0}};
    std::string* outs[2] = {&r.out, &r.err};
    auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    int open = 2;
    char buf[65536];
    while (open > 0) {
        int wait_ms = -1;
        if (timeout) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                child.kill_and_wait();
                // What was read so far is dropped: a timeout returns the error alone.
                return std::unexpected(ETIMEDOUT);
            }
            wait_ms = static_cast<int>(left.count());
        }
        int n = ::poll(fds, 2, wait_ms);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                outs[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // poll skips a negative descriptor, so a finished stream stays in the array
                // without waking the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Closed pipes do not mean the child has exited, so the time left is spent waiting for it. If
    // none is left, wait makes a check without blocking.
    auto status = child.wait(timeout ? std::optional(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now()))
                                      : std::nullopt);
    if (!status) {
        child.kill_and_wait();
        return std::unexpected(ETIMEDOUT);
    }
    r.status = *status;
    return r;
}

std::string exit_status_text(const ExitStatus& status) {
    if (status.exited) return fmt::format("exit status {}", status.code);
    return fmt::format("signal {}", status.signal);
}

// Reads /proc because umask() reports the mask by replacing it, which other threads creating files
// could notice.
std::optional<mode_t> process_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        char* end = nullptr;
        // Skips the six characters of "Umask:" and reads octal, so "0022" gives 18.
        const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
        if (end == line.c_str() + 6 || mask > 0777) return std::nullopt;
        return static_cast<mode_t>(mask);
    }
    return std::nullopt;
}

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Affinity counts the processors this process may run on, which can be fewer than are online.
    // The online count is the fallback, and the result is at least 1.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace zorvik::base
