#include "search_host/search_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <variant>

#include "util/temp_manifest.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/temp_dir.hpp"

namespace zorvik::search_host {

namespace {

constexpr std::string_view kTarget = "zorvik::search_host";
constexpr std::size_t kReadChunk = 8192;
// A line longer than this is dropped rather than held in memory.
constexpr std::size_t kMaxLine = 16u << 20;
constexpr unsigned kMaxCrashes = 4;

std::string utc_now() {
    std::time_t t = std::time(nullptr);
    if (t < 0) t = 0;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Opens the search log without following a link at its name; new files get
// mode 0600.
int open_log(const std::string& path, int extra) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | extra, 0600);
}

// Splits standard output into lines: each read waits at most `poll`.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    enum class Result { Line, Timeout, End };

    Result next(std::string& line, std::chrono::milliseconds poll) {
        while (true) {
            if (take_line(line)) return Result::Line;
            if (eof_) {
                if (pending_.empty()) return Result::End;
                line = std::move(pending_);
                pending_.clear();
                strip_cr(line);
                return Result::Line;
            }
            pollfd p{fd_, POLLIN, 0};
            int rc = ::poll(&p, 1, static_cast<int>(poll.count()));
            if (rc < 0 && errno == EINTR) continue;
            if (rc == 0) return Result::Timeout;
            char buf[kReadChunk];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    static void strip_cr(std::string& line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    void append(const char* data, std::size_t n) {
        std::string_view chunk(data, n);
        while (!chunk.empty()) {
            if (discarding_) {
                auto nl = chunk.find('\n');
                if (nl == std::string_view::npos) return;
                discarding_ = false;
                chunk.remove_prefix(nl + 1);
                continue;
            }
            pending_.append(chunk);
            chunk = {};
            if (pending_.size() > kMaxLine && pending_.find('\n', scanned_) == std::string::npos) {
                log::warn(kTarget, "dropped an over-long line of the search program");
                pending_.clear();
                scanned_ = 0;
                discarding_ = true;
            }
        }
    }
    bool take_line(std::string& line) {
        auto nl = pending_.find('\n', scanned_);
        if (nl == std::string::npos) {
            scanned_ = pending_.size();
            return false;
        }
        line.assign(pending_, 0, nl);
        pending_.erase(0, nl + 1);
        scanned_ = 0;
        strip_cr(line);
        return true;
    }

    int fd_;
    std::string pending_;
    std::size_t scanned_ = 0;
    bool eof_ = false;
    bool discarding_ = false;
};

enum class RunEnd { Finished, Crashed };

struct RunResult {
    RunEnd end = RunEnd::Finished;
    std::optional<std::string> last_checkpoint;
    std::optional<int> signal;
};

bool cancelled(const SearchJob& job) { return job.cancel && job.cancel->load(std::memory_order_acquire); }

// Kills the child unless it is known to have exited, then waits for it.
void stop_child(base::Child& child) {
    if (child.running()) child.kill_and_wait();
}

// Reads one run's output. Finished covers done, error, cancel and a
// receiver that went away; Crashed an output that ended without done or
// error.
RunResult read_run(SearchJob& job, base::Child& child) {
    RunResult result;
    LineReader reader(child.stdout_pipe().get());
    std::string line;
    while (true) {
        if (cancelled(job)) {
            stop_child(child);
            job.updates.send({SearchUpdate::Kind::Cancelled, {}});
            return result;
        }
        auto r = reader.next(line, job.poll);
        if (r == LineReader::Result::Timeout) continue;
        if (r == LineReader::Result::End) break;
        if (!base::is_valid_utf8(line)) {
            log::warn(kTarget, "skipped a line of the search program that is not UTF-8");
            continue;
        }
        auto event = search_protocol::parse_event_line(line);
        if (!event) continue;
        if (auto* hit = std::get_if<search_protocol::HitEvent>(&*event)) {
            if (!job.updates.send({SearchUpdate::Kind::Hit, std::move(hit->path)})) return result;
        } else if (auto* failed = std::get_if<search_protocol::FailedEvent>(&*event)) {
            if (!job.updates.send({SearchUpdate::Kind::Failed, std::move(failed->path)})) return result;
        } else if (auto* checkpoint = std::get_if<search_protocol::CheckpointEvent>(&*event)) {
            result.last_checkpoint = std::move(checkpoint->path);
        } else if (std::holds_alternative<search_protocol::DoneEvent>(*event)) {
            job.updates.send({SearchUpdate::Kind::Done, {}});
            return result;
        } else if (auto* error = std::get_if<search_protocol::ErrorEvent>(&*event)) {
            job.updates.send({SearchUpdate::Kind::Error, error->msg.value_or("worker reported an error")});
            return result;
        }
    }
    // The output ended: wait for the exit, looking at the cancel flag meanwhile.
    while (true) {
        if (cancelled(job)) {
            stop_child(child);
            job.updates.send({SearchUpdate::Kind::Cancelled, {}});
            return result;
        }
        auto status = child.wait(job.poll);
        if (status) {
            if (!status->exited) result.signal = status->signal;
            break;
        }
    }
    result.end = RunEnd::Crashed;
    return result;
}


}  // namespace

std::string crash_entry(std::string_view timestamp, std::optional<int> signal, std::string_view path) {
    return fmt::format("[{}] subprocess died (signal={}) while scanning {}\n\n", timestamp,
                       signal ? fmt::format("{}", *signal) : std::string("unknown"), path);
}

nlohmann::ordered_json search_manifest(const SearchJob& job, const std::vector<std::string>& skip_paths) {
    search_protocol::SearchManifest m;
    m.root = job.root;
    m.mask = job.mask;
    m.exclude = job.exclude;
    m.follow_symlinks = job.follow_symlinks;
    m.content = job.content;
    m.skip_paths = skip_paths;
    m.log_path = job.log_path;
    return search_protocol::manifest_json(m);
}

void run_search_job(SearchJob job) {
    if (job.log_path) {
        int fd = open_log(*job.log_path, O_TRUNC);
        if (fd >= 0) ::close(fd);
    }
    std::vector<std::string> skip;
    unsigned crashes = 0;
    while (true) {
        if (cancelled(job)) {
            job.updates.send({SearchUpdate::Kind::Cancelled, {}});
            return;
        }
        auto written = util::write_temp_manifest("zorvik-search-", search_manifest(job, skip));
        if (!written) {
            job.updates.send({SearchUpdate::Kind::Error, fmt::format("prepare manifest: {}", written.error())});
            return;
        }
        RunResult run;
        {
            base::SpawnOptions opts;
            opts.argv = {job.program, "--manifest", written->manifest};
            opts.env_overrides = {{"ZORVIK_BACKTRACE", std::string("1")}};
            opts.stdin_mode = base::Stdio::Pipe;
            opts.stdout_mode = base::Stdio::Pipe;
            opts.stderr_mode = base::Stdio::Null;
            auto child = base::spawn(opts);
            if (!child) {
                job.updates.send({SearchUpdate::Kind::Error,
                                  fmt::format("spawn {}: {}", job.program, base::os_error_text(child.error()))});
            } else if (!child->stdout_pipe()) {
                job.updates.send({SearchUpdate::Kind::Error, "worker stdout missing"});
            } else {
                run = read_run(job, *child);
            }
            // The child (killed if still running) and its pipes go here.
        }
        base::remove_tree(written->folder);
        if (run.end != RunEnd::Crashed) return;

        std::string path = run.last_checkpoint.value_or("<unknown>");
        if (job.log_path) {
            int fd = open_log(*job.log_path, O_APPEND);
            if (fd >= 0) {
                (void)base::write_all(fd, crash_entry(utc_now(), run.signal, path));
                ::close(fd);
            }
        }
        job.updates.send({SearchUpdate::Kind::Crashed, path});
        if (++crashes > kMaxCrashes) {
            job.updates.send({SearchUpdate::Kind::Error,
                              fmt::format("search worker crashed {} times in a row \xE2\x80\x94 aborting. See the "
                                          "search log for details.",
                                          crashes)});
            return;
        }
        bool known = false;
        for (const auto& s : skip) known = known || same_path(s, path);
        if (!known) skip.push_back(path);
    }
}

SearchLog::SearchLog(SearchLog&& o) noexcept : folder_(std::move(o.folder_)), path_(std::move(o.path_)) {
    o.folder_.clear();
}
SearchLog& SearchLog::operator=(SearchLog&& o) noexcept {
    if (this != &o) {
        if (!folder_.empty()) base::remove_tree(folder_);
        folder_ = std::move(o.folder_);
        path_ = std::move(o.path_);
        o.folder_.clear();
    }
    return *this;
}
SearchLog::~SearchLog() {
    if (!folder_.empty()) base::remove_tree(folder_);
}

std::expected<SearchLog, std::string> SearchLog::create() {
    auto dir = base::TempDir::create("zorvik-searchlog-");
    if (!dir) return std::unexpected(base::os_error_text(dir.error()));
    std::string path = dir->path() + "/search.log";
    int fd = open_log(path, O_EXCL);
    if (fd < 0) return std::unexpected(base::last_os_error_text());
    ::close(fd);
    std::string folder = dir->release();
    return SearchLog(std::move(folder), std::move(path));
}

}  // namespace zorvik::search_host
