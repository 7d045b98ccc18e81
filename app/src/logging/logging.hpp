// The main program's logging set-up: one filter (from ZORVIK_LOG or the
// configured level), console lines on standard error and a daily log file
// "zorvik.log.YYYY-MM-DD" (UTC date) in the data directory's "logs" folder,
// written by a background thread that never blocks the emitting thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/base/log.hpp"

namespace zorvik::logging {

// Name of the environment variable that overrides the configured filter.
inline constexpr const char* kLogFilterVar = "ZORVIK_LOG";

// Lines the file writer queues before it drops new ones.
inline constexpr std::size_t kFileQueueLines = 128000;

// The nine toolkit and graphics modules quieted to warnings, in order.
extern const char* const kQuietedModules[9];

class FileWriter;

// Keeps the file writer alive; dropping it flushes every queued line.
class LogGuard {
public:
    explicit LogGuard(std::shared_ptr<FileWriter> writer);
    LogGuard(LogGuard&&) noexcept;
    LogGuard& operator=(LogGuard&&) noexcept;
    ~LogGuard();

private:
    std::shared_ptr<FileWriter> writer_;
};

// The configured filter text: the level (or "info" when empty), followed by
// the nine quieting directives when `quiet_toolkit_logs` is set.
std::string configured_filter_text(std::string_view log_level, bool quiet_toolkit_logs);

// The filter in force: ZORVIK_LOG when set, valid Unicode and valid; else the
// configured text when valid; else "info".
log::Filter choose_filter(std::string_view log_level, bool quiet_toolkit_logs);

// One formatted line (without the newline): time stamp, level, target,
// message and fields as name=value; `colour` adds ANSI colour to the level.
std::string format_line(const log::Event& event, bool colour);

// Console lines are coloured only on a terminal, and never when NO_COLOR is
// set to a non-empty value.
bool console_colour(bool stderr_is_terminal, const char* no_color);

// The log file's name for a UTC day: "zorvik.log.2026-12-21".
std::string log_file_name(int year, int month, int day);

// Installs the filter and both outputs. The error is the text to print
// before start-up stops (the log file could not be opened, or the writer
// thread could not be started). Nothing (no guard) when there is no data
// directory or its "logs" folder cannot be created.
std::expected<std::optional<LogGuard>, std::string> init_logging(std::string_view log_level,
                                                                 bool quiet_toolkit_logs);

// For tests: the file writer of `dir` with an injected UTC day source.
std::expected<std::shared_ptr<FileWriter>, std::string> open_file_writer(
    const std::string& dir, std::function<std::string()> day_name = nullptr);
void file_writer_push(FileWriter& writer, std::string line);

}  // namespace zorvik::logging
