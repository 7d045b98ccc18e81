#include "search_host/search_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <thread>
#include <variant>

#include "util/temp_manifest.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/temp_dir.hpp"

namespace zorvik::search_host {

namespace {

constexpr std::string_view kTarget = "zorvik::search_host";
// The block the program's output is read into, and the pipe size asked for.
constexpr std::size_t kReadBlock = 256u << 10;
constexpr std::size_t kPipeSize = 1u << 20;
// How long the reader lets output gather while the program writes.
constexpr std::chrono::microseconds kGatherNap{1000};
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
base::UniqueFd open_log(const std::string& path, int extra) {
    return base::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | extra, 0600));
}

// Splits standard output into lines. It reads whatever the pipe holds in
// one call, into a large block, and hands out views of the lines in place;
// the block is compacted once per read, not once per line. A read that finds
// the pipe empty waits at most `poll`.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(kReadBlock)), cap_(kReadBlock) {
        // Our end of the pipe only: reads never block, waits are polls.
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        // Room for the program to run ahead while this side is busy.
        (void)::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    }

    enum class Result { Line, Timeout, End };

    // The line stays valid until the next call.
    Result next(std::string_view& line, std::chrono::milliseconds poll) {
        while (true) {
            if (take_line(line)) return Result::Line;
            if (eof_) {
                if (begin_ == end_ || discarding_) return Result::End;
                line = std::string_view(buf_.get() + begin_, end_ - begin_);
                begin_ = scan_ = end_;
                strip_cr(line);
                return Result::Line;
            }
            make_room();
            ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
            if (n > 0) {
                end_ += static_cast<std::size_t>(n);
                flowing_ = true;
                continue;
            }
            if (n == 0) {
                eof_ = true;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                eof_ = true;
                continue;
            }
            if (flowing_) {
                // The program is writing: let its lines gather in the pipe
                // for a moment rather than being woken for every one.
                flowing_ = false;
                std::this_thread::sleep_for(kGatherNap);
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            int rc = ::poll(&p, 1, static_cast<int>(poll.count()));
            if (rc == 0) return Result::Timeout;
        }
    }

private:
    static void strip_cr(std::string_view& line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }

    bool take_line(std::string_view& line) {
        while (scan_ < end_) {
            const char* at = static_cast<const char*>(std::memchr(buf_.get() + scan_, '\n', end_ - scan_));
            if (!at) {
                scan_ = end_;
                return false;
            }
            const auto nl = static_cast<std::size_t>(at - buf_.get());
            const std::size_t from = begin_;
            begin_ = scan_ = nl + 1;
            if (discarding_) {
                discarding_ = false;
                continue;
            }
            line = std::string_view(buf_.get() + from, nl - from);
            strip_cr(line);
            return true;
        }
        return false;
    }

    // Moves the unfinished line to the front, and makes the block larger
    // while one line fills it, up to the longest line kept.
    void make_room() {
        if (begin_ == end_) {
            begin_ = scan_ = end_ = 0;
        } else if (begin_ > 0 && end_ - begin_ < cap_ / 2) {
            std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
            scan_ -= begin_;
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ < cap_) return;
        if (begin_ > 0) {
            std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
            scan_ -= begin_;
            end_ -= begin_;
            begin_ = 0;
            return;
        }
        if (cap_ < kMaxLine) {
            const std::size_t bigger = std::min(cap_ * 2, kMaxLine);
            auto grown = std::make_unique_for_overwrite<char[]>(bigger);
            std::memcpy(grown.get(), buf_.get(), end_);
            buf_ = std::move(grown);
            cap_ = bigger;
            return;
        }
        if (!discarding_) log::warn(kTarget, "dropped an over-long line of the search program");
        begin_ = scan_ = end_ = 0;
        discarding_ = true;
    }

    int fd_;
    std::unique_ptr<char[]> buf_;
    std::size_t cap_;
    std::size_t begin_ = 0;  // start of the line not yet handed out
    std::size_t scan_ = 0;   // where the search for its line feed goes on
    std::size_t end_ = 0;    // end of what was read
    bool eof_ = false;
    bool flowing_ = false;     // the last read brought something
    bool discarding_ = false;  // the rest of an over-long line is skipped
};

bool is_ascii(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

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
    std::string_view line;
    while (true) {
        if (cancelled(job)) {
            stop_child(child);
            job.updates.send({SearchUpdate::Kind::Cancelled, {}});
            return result;
        }
        auto r = reader.next(line, job.poll);
        if (r == LineReader::Result::Timeout) continue;
        if (r == LineReader::Result::End) break;
        if (!is_ascii(line) && !base::is_valid_utf8(line)) {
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
        (void)open_log(*job.log_path, O_TRUNC);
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
            if (auto log = open_log(*job.log_path, O_APPEND))
                (void)base::write_all(log.get(), crash_entry(utc_now(), run.signal, path));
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
    if (!open_log(path, O_EXCL)) return std::unexpected(base::last_os_error_text());
    std::string folder = dir->release();
    return SearchLog(std::move(folder), std::move(path));
}

}  // namespace zorvik::search_host
