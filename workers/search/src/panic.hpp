// Panics of the search program: an unexpected internal failure that abandons
// the work in progress by unwinding. `panic` calls the installed hook (which
// takes a snapshot of the message, the source position and a stack trace for
// the calling thread) and then throws. The search loop catches a panic per
// file, writes a panic-log entry and a `failed` event, and goes on.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace zorvik::search {

struct PanicInfo {
    std::optional<std::string> message;  // nothing for a payload that is not text
    std::optional<std::source_location> location;
};

struct PanicSnapshot {
    std::string message;
    std::string location;
    std::string backtrace;
};

// What a panic throws. Derives from nothing of the standard library, so that
// only a panic boundary catches it.
struct PanicUnwind {};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs `hook` as the process's panic hook and returns the one it replaces.
PanicHook set_panic_hook(PanicHook hook);

// The hook the process starts with: the usual report on standard error
// ("thread 'main' panicked at {location}:\n{message}"), with a stack trace
// when ZORVIK_BACKTRACE is "1" or "full".
void default_panic_report(const PanicInfo& info);

// Installs the search's hook: it fills this thread's snapshot slot and then
// calls the hook it replaced.
void install_search_panic_hook();

[[noreturn]] void panic(std::string_view message, std::source_location loc = std::source_location::current());
// A panic whose payload is not text.
[[noreturn]] void panic_without_text(std::source_location loc = std::source_location::current());

// Takes the snapshot out of this thread's slot, leaving it empty.
std::optional<PanicSnapshot> take_panic_snapshot();

// A stack trace of the calling thread as lines of text.
std::string capture_backtrace();

// "YYYY-MM-DDTHH:MM:SSZ" of a time in seconds since 1970 (UTC; earlier
// times give the epoch).
std::string utc_timestamp(long long seconds_since_epoch);
std::string utc_timestamp_now();

// Appends one panic-log entry for `path` to `log_path` (creating its folders
// and the file, mode 0600, never through a symbolic link at the file itself).
// Failures are silent; the entry may be left incomplete.
void append_panic_entry(const std::string& log_path, std::string_view path,
                        const std::optional<PanicSnapshot>& snapshot);

}  // namespace zorvik::search
