/*
 * Chooses a log filter, formats each event as one line, and sends that line to standard error and
 * to a daily file. init_logging connects the parts: it picks the filter, opens the FileWriter if
 * there is a folder for it, and installs a ProgramSink that shares the writer. The sink writes to
 * the console on the emitting thread, then pushes an uncoloured line onto the writer's queue,
 * which a background thread drains. The returned LogGuard has to live as long as lines should
 * reach the file, because its destructor stops that thread.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "dirs/app_dirs.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::logging {

// Qt's categories become targets by turning "." into "::" ("qt.qpa.xcb" is
// "qt::qpa::xcb"); the window-system integration, the GPU renderer, the
// widget library, the runtime, the OpenGL facade, its GLX and EGL back ends,
// the keyboard library and the shader tools.
const char* const kQuietedModules[9] = {"qt::qpa", "qt::rhi",  "qt::widgets", "qt::core",  "qt::opengl",
                                        "qt::glx", "qt::egl", "qt::xkb",     "qt::shader"};

// The level comes first and the module directives are appended, so "debug" with quieting on gives
// "debug,qt::qpa=warn,qt::rhi=warn" and so on through the list.
std::string configured_filter_text(std::string_view log_level, bool quiet_toolkit_logs) {
    std::string text = log_level.empty() ? std::string("info") : std::string(log_level);
    if (quiet_toolkit_logs)
        for (const char* m : kQuietedModules) text += fmt::format(",{}=warn", m);
    return text;
}

log::Filter choose_filter(std::string_view log_level, bool quiet_toolkit_logs) {
    log::Filter f;
    // A value that fails either check is passed over without a message, and the configured text is
    // tried next.
    if (const char* env = std::getenv(kLogFilterVar); env && base::is_valid_utf8(env)) {
        if (log::Filter::parse_strict(env, f)) return f;
    }
    if (log::Filter::parse_strict(configured_filter_text(log_level, quiet_toolkit_logs), f)) return f;
    log::Filter::parse_strict("info", f);
    return f;
}

namespace {

std::string utc_stamp() {
    auto now = std::chrono::system_clock::now();
    // The seconds and the microseconds come from the same clock reading, so the fraction belongs
    // to the second printed before it. The remainder is below 1000000 and fits the six padded
    // digits.
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string today_utc() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return log_file_name(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Labels are padded on the left to five characters so that the targets line up in a column.
std::string_view level_label(log::Level l) {
    switch (l) {
        case log::Level::Error: return "ERROR";
        case log::Level::Warn: return " WARN";
        case log::Level::Info: return " INFO";
        case log::Level::Debug: return "DEBUG";
        case log::Level::Trace: return "TRACE";
    }
    return " INFO";
}

std::string_view level_colour(log::Level l) {
    switch (l) {
        case log::Level::Error: return "\x1b[31m";
        case log::Level::Warn: return "\x1b[33m";
        case log::Level::Info: return "\x1b[32m";
        case log::Level::Debug: return "\x1b[34m";
        case log::Level::Trace: return "\x1b[35m";
    }
    return "";
}

}  // namespace

std::string log_file_name(int year, int month, int day) {
    return fmt::format("zorvik.log.{:04}-{:02}-{:02}", year, month, day);
}

// An event with target "app", message "ready" and a field port of 80 ends in " INFO app: ready
// port=80" after the stamp. With colour on, the level is coloured, the target is dim and field
// names are italic, and each span is closed by a reset so that no style runs into the next part.
// The fields pointer is dereferenced unchecked and must not be null.
std::string format_line(const log::Event& e, bool colour) {
    std::string line = utc_stamp();
    line.push_back(' ');
    if (colour) line += level_colour(e.level);
    line += level_label(e.level);
    if (colour) line += "\x1b[0m";
    line.push_back(' ');
    if (colour) line += "\x1b[2m";
    line += e.target;
    line.push_back(':');
    if (colour) line += "\x1b[0m";
    line.push_back(' ');
    line += e.message;
    for (const auto& f : *e.fields) {
        line.push_back(' ');
        if (colour) line += "\x1b[3m";
        line += f.name;
        if (colour) line += "\x1b[0m";
        line.push_back('=');
        line += f.value;
    }
    return line;
}

// The daily file: a queue of formatted lines drained by one thread that
// opens the file of the current UTC day (appending) and moves on to the
// next day's file when the date changes.
class FileWriter {
public:
    // An empty day_name selects the real UTC date; tests pass their own function to control when
    // the day changes.
    FileWriter(std::string dir, std::function<std::string()> day_name)
        : dir_(std::move(dir)), day_name_(day_name ? std::move(day_name) : today_utc) {}

    ~FileWriter() { stop(); }

    std::expected<void, std::string> open_today() {
        current_day_ = day_name_();
        return reopen();
    }

    std::expected<void, std::string> start() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return std::unexpected(fmt::format("failed to spawn the log writer thread: {}", e.what()));
        }
        return {};
    }

    void push(std::string line) {
        std::lock_guard lock(mutex_);
        // The limit is checked under the same lock as the insertion, so concurrent callers cannot
        // push the queue past it.
        if (queue_.size() >= kFileQueueLines) return;  // full: drop, never block
        queue_.push_back(std::move(line));
        wake_.notify_one();
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            // Both the guard and the destructor call this, so a repeated call must do nothing. The
            // lock is released before the join because the worker needs it to finish draining. The
            // file is closed only after the thread has ended.
            if (stopping_) return;
            stopping_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        fd_.reset();
    }

private:
    std::expected<void, std::string> reopen() {
        std::string path = base::path_join(dir_, current_day_);
        // Appending lets a restart on the same day continue the existing file, and close-on-exec
        // keeps the descriptor out of programs started by this process. fd_ is replaced only after
        // a successful open, so a failure leaves the previous descriptor in place.
        base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!fd) return std::unexpected(base::last_os_error_text());
        fd_ = std::move(fd);
        return {};
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Stopping alone does not end the loop: lines still queued are written first, and the
            // thread returns once it finds the queue empty.
            if (queue_.empty() && stopping_) return;
            std::deque<std::string> batch;
            // Swapping takes the whole queue in one step, so the lock is not held during file work
            // and callers of push do not wait for the disk.
            batch.swap(queue_);
            lock.unlock();
            // The day is read once per batch, not per line. Lines stamped just before midnight but
            // drained after it go into the new day's file.
            std::string day = day_name_();
            if (day != current_day_) {
                current_day_ = day;
                (void)reopen();  // write errors are not reported
            }
            std::string out;
            for (auto& l : batch) {
                out += l;
                out.push_back('\n');
            }
            if (fd_) {
                std::string_view rest = out;
                while (!rest.empty()) {
                    // A write may accept only part of the data: if 60 of 100 bytes are taken, the
                    // next pass sends the other 40. An error ends the loop and drops the rest of
                    // this batch.
                    ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
                    if (n <= 0) break;
                    rest.remove_prefix(static_cast<std::size_t>(n));
                }
            }
            lock.lock();
        }
    }

    std::string dir_;
    std::function<std::string()> day_name_;
    // Together with fd_, this is set by open_today before the thread starts and afterwards belongs
    // to the worker until it is joined, so neither needs the mutex. The mutex covers queue_ and
    // stopping_.
    std::string current_day_;
    base::UniqueFd fd_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
};

LogGuard::LogGuard(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&&) noexcept = default;
LogGuard::~LogGuard() {
    // The installed sink also owns the writer, so releasing this pointer would not be enough to
    // end the thread; the explicit stop does that. A moved-from guard holds no writer and does
    // nothing.
    if (writer_) writer_->stop();
}

std::expected<std::shared_ptr<FileWriter>, std::string> open_file_writer(const std::string& dir,
                                                                         std::function<std::string()> day_name) {
    auto w = std::make_shared<FileWriter>(dir, std::move(day_name));
    // The first file is opened before the thread exists, so an open failure can be reported to the
    // caller and the worker starts with its day and descriptor set.
    ZORVIK_TRY(w->open_today());
    ZORVIK_TRY(w->start());
    return w;
}

void file_writer_push(FileWriter& writer, std::string line) { writer.push(std::move(line)); }

bool console_colour(bool stderr_is_terminal, const char* no_color) {
    // An empty NO_COLOR counts as unset.
    return stderr_is_terminal && !(no_color && *no_color);
}

namespace {

class ProgramSink : public log::Sink {
public:
    ProgramSink(bool colour, std::shared_ptr<FileWriter> file) : colour_(colour), file_(std::move(file)) {}

    void write(const log::Event& e) override {
        std::string line = format_line(e, colour_);
        line.push_back('\n');
        std::FILE* err = stderr;
        ::flockfile(err);
        std::fwrite(line.data(), 1, line.size(), err);
        std::fflush(err);
        ::funlockfile(err);
        if (file_) {
            // The file must not contain escape codes, so a coloured line is formatted again
            // without them. A plain line is reused after its newline is removed, since the writer
            // adds its own.
            if (colour_) {
                line = format_line(e, false);
            } else {
                line.pop_back();
            }
            file_->push(std::move(line));
        }
    }

private:
    bool colour_;
    std::shared_ptr<FileWriter> file_;
};

}  // namespace

std::expected<std::optional<LogGuard>, std::string> init_logging(std::string_view log_level,
                                                                 bool quiet_toolkit_logs) {
    log::Filter filter = choose_filter(log_level, quiet_toolkit_logs);
    const bool colour = console_colour(::isatty(STDERR_FILENO) == 1, std::getenv("NO_COLOR"));

    std::shared_ptr<FileWriter> writer;
    if (auto dirs = dirs::app_dirs()) {
        std::string logs = base::path_join(dirs->data_dir, "logs");
        std::error_code ec;
        std::filesystem::create_directories(logs, ec);
        // An error from creating the folder is ignored if the directory is there anyway. Otherwise
        // writer stays null and logging goes to the console only.
        if (!ec || std::filesystem::is_directory(logs)) {
            auto w = open_file_writer(logs);
            if (!w) return std::unexpected(fmt::format("initializing rolling file appender failed: {}", w.error()));
            writer = *w;
        }
    }
    // The sink is installed only after the file step has succeeded, so the error return above
    // leaves the previous logging set-up unchanged.
    log::set_log_sink(std::move(filter), std::make_shared<ProgramSink>(colour, writer));
    if (!writer) return std::optional<LogGuard>{};
    return std::optional<LogGuard>(LogGuard(writer));
}

}  // namespace zorvik::logging
