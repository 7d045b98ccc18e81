/*
 * Gives tests their surroundings: temporary folders, environment variables that are put back, ways
 * to run without root's rights, and lookups of programs and files. TempFolder and ScopedEnv undo
 * their work in their destructors. Dropping rights cannot be undone in the same process, so
 * run_in_child offers a forked one and brings back its output and how it ended.
 */
#include "zorvik/test_support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zorvik/base/temp_dir.hpp"

namespace zorvik::test_support {

TempFolder::TempFolder() {
    auto dir = base::TempDir::create("zorvik-test-");
    if (!dir) throw std::runtime_error("cannot create a temporary folder");
    // Takes the path over from the TempDir, so the removal is left to the destructor here.
    path_ = dir->release();
}

TempFolder::~TempFolder() {
    // Folders made read-only by a test must not stop the clean-up.
    std::error_code ec;
    // A folder gets its rights back before the iterator moves on into it, so the walk can enter
    // what the test had closed. Symlinks are passed over because chmod would change their target.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    base::remove_tree(path_);
}

std::string TempFolder::sub(const std::string& relative) const { return path_ + "/" + relative; }

std::string TempFolder::write(const std::string& relative, const std::string& contents) const {
    std::string p = sub(relative);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << contents;
    if (!f) throw std::runtime_error("cannot write " + p);
    return p;
}

std::string TempFolder::mkdir(const std::string& relative) const {
    std::string p = sub(relative);
    std::filesystem::create_directories(p);
    return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copies the old value before the change, since the pointer from getenv may not outlive it.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    // A variable that was unset before is removed again and not left empty. Scopes for the same
    // name have to end in reverse order, as nested blocks do.
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// Root passes file permission checks, so a test for a denied access needs these capabilities gone.
// A process that is not root is left as it is and counts as a success.
bool give_up_file_override() {
    if (::geteuid() != 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        // The sets are stored as 32-bit words. CAP_FOWNER is 3, so it is bit 3 of word 0, with the
        // mask 8. Clearing the permitted set as well keeps the capability from being raised again.
        const unsigned mask = 1u << (cap % 32);
        data[cap / 32].effective &= ~mask;
        data[cap / 32].permitted &= ~mask;
        data[cap / 32].inheritable &= ~mask;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

bool become_nobody() {
    if (::geteuid() != 0) return true;
    // The groups have to go first, because a process that has given up its user id may no longer
    // change them. Setting the real, effective and saved ids together leaves no way back.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
           ::setresuid(65534, 65534, 65534) == 0;
}

// A command prefix that drops to the same ids as become_nobody, fit for the wrapper of a plugin
// launch. It is empty when there is nothing to drop.
std::vector<std::string> unprivileged() {
    if (::geteuid() != 0) return {};
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

// Runs body in a fork and returns its output, exit code or signal. Standard output is flushed
// before the fork, since pending text would otherwise be written by both processes.
ChildResult run_in_child(const std::function<int()>& body) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    ::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        ::close(out[1]);
        ::close(err[1]);
        // An exception leaves the child with 121. It ends with _exit, so the test program's own
        // exit handlers do not run a second time.
        int code = 120;
        try {
            code = body();
        } catch (...) {
            code = 121;
        }
        ::fflush(nullptr);
        ::_exit(code);
    }
    ::close(out[1]);
    ::close(err[1]);
    ChildResult r;
    // Both pipes are watched together, because a child that fills one while the parent waits on
    // the other would stop for good.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* dest[2] = {&r.out, &r.err};
    int open = 2;
    char buf[8192];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                dest[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The code is the exit status if exited is set and the signal number otherwise, for example 9
    // after SIGKILL.
    if (WIFEXITED(status)) {
        r.exited = true;
        r.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.code = WTERMSIG(status);
    }
    return r;
}

std::string app_dir() {
    const char* d = std::getenv("ZORVIK_APP_DIR");
    return d ? d : "";
}

std::string source_dir() {
    const char* d = std::getenv("ZORVIK_SOURCE_DIR");
    return d ? d : "";
}

std::string program_path(const std::string& relative) { return app_dir() + "/" + relative; }

// Searches the folders of PATH in order and passes over empty entries, which a shell would take as
// the current folder.
bool have_tool(const std::string& tool) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        std::string p = dir;
        p.append("/").append(tool);
        if (::access(p.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// A missing file gives an empty string, just as an empty one does. make_file relies on this to
// catch both with one check.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace zorvik::test_support
