// Crash reports: one plain-text file per panic (an internal error of the
// program's own code) or fatal signal, in the "crashes" folder of the data
// directory, named "<kind>-<local time>.log".
#pragma once

#include <ctime>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace zorvik::crash {

// "%Y-%m-%dT%H-%M-%S" of a local date and time.
std::string crash_timestamp(const std::tm& local);

// data_dir + "crashes"; nothing without a home.
std::optional<std::string> crash_dir();

// Creates the folder (and its parents), writes "<kind>-<stamp>.log" whole;
// the path written, or the OS error text of the first failing step.
std::expected<std::string, std::string> write_crash_file(const std::string& dir, std::string_view kind,
                                                         std::string_view stamp, std::string_view text);

// The text of a panic report; an empty location gives "<location unknown>",
// an absent message "<non-string panic payload>".
std::string panic_report(std::string_view stamp, const std::optional<std::source_location>& where,
                         const std::optional<std::string>& message, std::string_view backtrace);

// The backtrace of the calling thread as text, one frame a line.
std::string capture_backtrace();

// Reports a panic: logs "panic captured:" with the report and writes the
// report file (a warning "could not write crash log" when that fails). The
// runtime calls it for a task that threw; the terminate handler for an
// exception nobody caught.
void report_panic(const std::optional<std::string>& message,
                  const std::optional<std::source_location>& where = std::nullopt);

// Installs the terminate handler that reports the panic, then calls the
// handler that was installed before it.
void install_panic_hook();

// The native crash handler for SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV and
// SIGTRAP, on an alternate stack, writing "crash-signal" reports into `dir`;
// the error text when it cannot be installed (already installed, no memory).
std::expected<void, std::string> install_native_crash_handler(const std::string& dir);
// Restores the earlier dispositions and alternate stack.
void remove_native_crash_handler();

// Whether a tracer is attached, from the "TracerPid:" line of a status text.
bool tracer_attached(std::string_view proc_status);

}  // namespace zorvik::crash
