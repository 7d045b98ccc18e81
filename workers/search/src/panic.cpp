/*
 * Reports a panic through a replaceable hook and then unwinds by throwing PanicUnwind. The hook
 * set by install_search_panic_hook stores message, place and backtrace in a thread-local snapshot
 * before it calls the hook it replaced. take_panic_snapshot must therefore run on the thread that
 * panicked, and append_panic_entry writes what it returned to the log. The hook itself is shared
 * by all threads under a mutex.
 */
#include "panic.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "zorvik/base/unique_fd.hpp"

namespace zorvik::search {

namespace {

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

PanicHook& current_hook() {
    // A function-local static is built on first use, so the default report is in place even for a
    // panic before any hook is set.
    static PanicHook hook = default_panic_report;
    return hook;
}

thread_local std::optional<PanicSnapshot> t_snapshot;

std::string location_text(const PanicInfo& info) {
    if (!info.location) return "<unknown>";
    return fmt::format("{}:{}:{}", info.location->file_name(), info.location->line(), info.location->column());
}

[[noreturn]] void raise(const PanicInfo& info) {
    PanicHook hook;
    {
        // The hook is copied under the lock and called outside it, so a hook may itself call
        // set_panic_hook without deadlock and a slow report does not hold up other threads.
        std::lock_guard lock(hook_mutex());
        hook = current_hook();
    }
    if (hook) hook(info);
    throw PanicUnwind{};
}

bool write_whole(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Creates the folders above `path` (mode 0700), ignoring failures.
void create_parents(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    std::string dir = path.substr(0, slash);
    for (std::size_t i = 1; i <= dir.size(); ++i) {
        // For "/var/log/a.txt" `dir` is "/var/log": this makes "/var" at i = 4 and "/var/log" at i
        // = 8. Starting at 1 skips the leading slash, and a folder that already exists is no
        // failure.
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
    }
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    PanicHook old = std::move(current_hook());
    current_hook() = std::move(hook);
    return old;
}

void default_panic_report(const PanicInfo& info) {
    std::string text = fmt::format("thread 'main' panicked at {}:\n{}\n", location_text(info),
                                   info.message ? *info.message : std::string("Box<dyn Any>"));
    const char* bt = std::getenv("ZORVIK_BACKTRACE");
    if (bt && (std::strcmp(bt, "1") == 0 || std::strcmp(bt, "full") == 0)) {
        text += "stack backtrace:\n" + capture_backtrace();
    } else {
        text += "note: run with `ZORVIK_BACKTRACE=1` environment variable to display a backtrace\n";
    }
    write_whole(2, text);
}

void install_search_panic_hook() {
    // Shared because the new hook must be built before set_panic_hook can return the old one; the
    // lambda holds the pointer and the old hook is filled in afterwards.
    auto previous = std::make_shared<PanicHook>();
    *previous = set_panic_hook([previous](const PanicInfo& info) {
        PanicSnapshot snap;
        snap.message = info.message ? *info.message : "<non-string panic payload>";
        snap.location = location_text(info);
        snap.backtrace = capture_backtrace();
        // Stored before the previous hook runs, so the snapshot is there even if that hook throws.
        // It replaces one that was never taken.
        t_snapshot = std::move(snap);
        if (*previous) (*previous)(info);
    });
}

void panic(std::string_view message, std::source_location loc) {
    raise(PanicInfo{std::string(message), loc});
}

void panic_without_text(std::source_location loc) { raise(PanicInfo{std::nullopt, loc}); }

std::optional<PanicSnapshot> take_panic_snapshot() {
    std::optional<PanicSnapshot> out = std::move(t_snapshot);
    // A moved-from optional still holds a value; without the reset the next call would return an
    // emptied snapshot instead of nothing.
    t_snapshot.reset();
    return out;
}

std::string capture_backtrace() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    if (n <= 0) return "unsupported backtrace";
    char** names = ::backtrace_symbols(frames, n);
    if (!names) return "unsupported backtrace";
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += fmt::format("{:>4}: {}\n", i, names[i]);
    }
    // backtrace_symbols returns one allocated block that holds the strings too, so only the array
    // is freed.
    std::free(static_cast<void*>(names));
    return out;
}

std::string utc_timestamp(long long secs) {
    // Times before 1970 are clamped: -5 gives 1970-01-01T00:00:00Z.
    if (secs < 0) secs = 0;
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string utc_timestamp_now() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return utc_timestamp(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void append_panic_entry(const std::string& log_path, std::string_view path,
                        const std::optional<PanicSnapshot>& snapshot) {
    create_parents(log_path);
    // A log path whose last part is a symbolic link is refused, and each write lands at the
    // current end of the file.
    const base::UniqueFd fd(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return;
    auto put = [&](std::string_view s) { return write_whole(fd.get(), s); };
    // `ok` carries the first failed write forward, so the rest of the entry is skipped after it.
    bool ok = put(fmt::format("[{}] panic while scanning {}\n", utc_timestamp_now(), path));
    if (ok && snapshot) {
        ok = put(fmt::format("  panic: {} at {}\n", snapshot->message, snapshot->location)) && put("  backtrace:\n");
        std::string_view bt = snapshot->backtrace;
        while (ok && !bt.empty()) {
            auto nl = bt.find('\n');
            std::string_view line = bt.substr(0, nl);
            // Drops the carriage return of a CRLF ending only: "a\r\nb" is logged as "a" and "b",
            // each indented by four spaces.
            if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
            ok = put(fmt::format("    {}\n", line));
            // The last line has no newline and ends the loop here; a text that ends in one leaves
            // `bt` empty instead, so no blank line is added.
            if (nl == std::string_view::npos) break;
            bt.remove_prefix(nl + 1);
        }
    } else if (ok) {
        ok = put("  (no panic snapshot \xE2\x80\x94 hook may not have run)\n");
    }
    if (ok) put("\n");
}

}  // namespace zorvik::search
