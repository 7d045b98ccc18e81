// Shared helpers of the engine's tests: running a job and collecting its
// events, and short descriptions of event sequences.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ops/engine.hpp"
#include "ops/job.hpp"

namespace zorvik::ops::test {

inline std::vector<OpEvent> run_collect(TransferJob job, CancelFlags flags = {}) {
    auto [tx, rx] = make_event_channel(kEventChannelBound);
    std::thread worker([job = std::move(job), flags, tx = std::move(tx)]() mutable {
        run_job(std::move(job), flags, std::move(tx));
    });
    std::vector<OpEvent> events;
    while (auto e = rx.recv()) events.push_back(std::move(*e));
    worker.join();
    return events;
}

// The target of a symbolic link; "(not a link)" for anything else.
inline std::string link_text(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "(not a link)";
    std::string text(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return text;
}

inline std::string outcome_text(const JobOutcome& o) {
    switch (o.kind) {
        case JobOutcome::Kind::Done: return "done";
        case JobOutcome::Kind::Cancelled: return "cancelled";
        case JobOutcome::Kind::Failed: return "failed: " + o.message;
    }
    return "?";
}

// "Preparing{f,b}", "Totals{b,f}", "Progress", "Finished(done)": progress is
// summarised (its count varies with timing) as one "Progress+" per run.
inline std::string shape(const std::vector<OpEvent>& events) {
    std::string out;
    bool in_progress = false;
    for (const auto& e : events) {
        std::string part;
        if (auto* p = std::get_if<Preparing>(&e)) {
            part = fmt::format("Preparing{{{},{}}}", p->files_found, p->bytes_found);
        } else if (auto* t = std::get_if<Totals>(&e)) {
            part = fmt::format("Totals{{{},{}}}", t->total_bytes, t->total_files);
        } else if (std::holds_alternative<Progress>(e)) {
            if (in_progress) continue;
            in_progress = true;
            part = "Progress+";
        } else {
            part = "Finished(" + outcome_text(std::get<Finished>(e).outcome) + ")";
        }
        if (!std::holds_alternative<Progress>(e)) in_progress = false;
        out += out.empty() ? part : " " + part;
    }
    return out;
}

inline JobOutcome final_outcome(const std::vector<OpEvent>& events) {
    if (events.empty() || !std::holds_alternative<Finished>(events.back())) return JobOutcome::failed("no Finished");
    return std::get<Finished>(events.back()).outcome;
}

inline std::vector<Progress> progress_of(const std::vector<OpEvent>& events) {
    std::vector<Progress> out;
    for (const auto& e : events)
        if (auto* p = std::get_if<Progress>(&e)) out.push_back(*p);
    return out;
}

inline bool is_there(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A tmpfs mounted in a private user and mount namespace of a child process,
// reached from this process through /proc/<child>/root: a second file
// system on which renames from the test's folder fail with EXDEV.
class PrivateTmpfs {
public:
    // `dir` must exist; the tmpfs is mounted over it inside the child.
    explicit PrivateTmpfs(const std::string& dir, const std::string& size = "256m") {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
        uid_t uid = ::getuid();
        gid_t gid = ::getgid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            auto put = [](const char* file, const std::string& text) {
                int fd = ::open(file, O_WRONLY);
                if (fd < 0) return false;
                bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                ::close(fd);
                return ok;
            };
            char status = '0';
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && put("/proc/self/setgroups", "deny") &&
                put("/proc/self/uid_map", fmt::format("0 {} 1", uid)) &&
                put("/proc/self/gid_map", fmt::format("0 {} 1", gid)) &&
                ::mount("none", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0777").c_str()) == 0)
                status = '1';
            (void)!::write(ready[1], &status, 1);
            char c;
            (void)!::read(hold[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char status = '0';
        if (pid_ > 0 && ::read(ready[0], &status, 1) == 1 && status == '1')
            path_ = fmt::format("/proc/{}/root{}", pid_, dir);
        ::close(ready[0]);
    }
    ~PrivateTmpfs() {
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    std::string path_;
};

}  // namespace zorvik::ops::test
