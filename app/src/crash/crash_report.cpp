/*
 * Writes a text report when the process dies of an uncaught exception or a fatal signal. The
 * exception path runs from on_terminate to report_panic, which logs the text built by panic_report
 * and stores it through write_crash_file. The signal path runs from on_fatal_signal to
 * native_crash_callback, which fills fixed buffers and reads the directory that
 * install_native_crash_handler copied into g_native beforehand. Installing and removing share
 * g_native under a mutex that the handler itself does not take. A panic that ends in abort raises
 * SIGABRT, so with both hooks installed it passes through both paths.
 */
#include "crash/crash_report.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "dirs/app_dirs.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::crash {

namespace {

// The position in this list is also the index into NativeState::old_actions, so installing and
// removing must walk it in the same order.
constexpr std::array<int, 6> kSignals = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};
constexpr std::size_t kAltStack = std::size_t{16} * 1024;

std::string local_stamp_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return crash_timestamp(local);
}

std::terminate_handler g_previous_terminate = nullptr;

// Rethrowing the current exception is the way to learn its type here. A type matched by none of
// the text handlers leaves the message absent, which panic_report turns into its placeholder.
void on_terminate() {
    std::optional<std::string> message;
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            message = ex.what();
        } catch (const std::string& s) {
            message = s;
        } catch (const char* s) {
            message = std::string(s);
        } catch (...) {  // NOLINT(bugprone-empty-catch): no text to report for an unknown type
        }
    } else {
        message = "terminate called without an active exception";
    }
    report_panic(message);
    // The earlier handler runs after the report is stored, because it may end the process. The
    // abort below covers a handler that returns and the case of none.
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

// What the signal handler needs, prepared while the process is sound.
struct NativeState {
    bool installed = false;
    char dir[4096] = {};
    void* stack_map = nullptr;
    std::size_t stack_map_size = 0;
    // Filled by sigaltstack at install time and meaningful only while replaced_stack is true; the
    // same holds for the mapping, which this code owns until removal.
    stack_t old_stack{};
    bool replaced_stack = false;
    std::array<struct sigaction, kSignals.size()> old_actions{};
};
NativeState g_native;
std::mutex g_native_mutex;

// Async-signal-safe pieces of the native report.
void put(int fd, const char* s) { (void)!::write(fd, s, std::strlen(s)); }

// Writes exactly two characters and no terminator: 7 gives "07". Higher digits are dropped, so
// callers pass 0 to 99.
void two_digits(char* out, int v) {
    out[0] = static_cast<char>('0' + (v / 10) % 10);
    out[1] = static_cast<char>('0' + v % 10);
}

// Builds the same layout as crash_timestamp by hand, without strftime or a std::string. The 19
// characters and the terminator fill the 20 bytes exactly; for the year 2024 the first two digits
// come from 2024 / 1000 = 2 and 20 % 10 = 0, the rest from two_digits(24).
void safe_stamp(char (&out)[20]) {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    ::localtime_r(&now, &t);
    int year = t.tm_year + 1900;
    out[0] = static_cast<char>('0' + (year / 1000) % 10);
    out[1] = static_cast<char>('0' + (year / 100) % 10);
    two_digits(out + 2, year % 100);
    out[4] = '-';
    two_digits(out + 5, t.tm_mon + 1);
    out[7] = '-';
    two_digits(out + 8, t.tm_mday);
    out[10] = 'T';
    two_digits(out + 11, t.tm_hour);
    out[13] = '-';
    two_digits(out + 14, t.tm_min);
    out[16] = '-';
    two_digits(out + 17, t.tm_sec);
    out[19] = '\0';
}

// mkdir -p over a fixed buffer.
void safe_mkdirs(char* path) {
    // Starts at the second character so that the leading slash is not taken for a parent. For
    // "/a/b" the string is cut to "/a" for one mkdir, restored, and then made whole. Results are
    // ignored, since existing folders fail too and the later open shows whether the path is
    // usable.
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        ::mkdir(path, 0777);
        *p = '/';
    }
    ::mkdir(path, 0777);
}

void native_crash_callback() {
    char stamp[20];
    safe_stamp(stamp);
    char path[4200];
    std::size_t n = std::strlen(g_native.dir);
    std::memcpy(path, g_native.dir, n + 1);
    safe_mkdirs(path);
    const char* parts[] = {"/crash-signal-", stamp, ".log"};
    for (const char* part : parts) {
        std::size_t len = std::strlen(part);
        // The directory holds at most 4095 characters and the name adds 14 + 19 + 4, so 4132 plus
        // the terminator fits into 4200. The check keeps the copy in bounds if either size
        // changes.
        if (n + len + 1 >= sizeof path) return;
        std::memcpy(path + n, part, len + 1);
        n += len;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    put(fd, "zorvik native crash at ");
    put(fd, stamp);
    put(fd, "\n  The process was terminated by a fatal signal (SIGSEGV, SIGBUS, SIGABRT, SIGILL or SIGFPE) or an "
            "operating-system exception; this is not a panic of the program's own error handling.\n\nbacktrace:\n");
    void* frames[128];
    int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, fd);
    put(fd, "\n");
    ::close(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    native_crash_callback();
    // Not handled: the default disposition ends the process as the signal says.
    struct sigaction dfl {};
    // Must come before the signal is raised or the fault repeats; otherwise the same handler would
    // be entered again.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // The signal is blocked while its handler runs, so a raise would stay pending until return.
    // Unblocking it lets the raise below take effect at once.
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    // A code of zero or less marks a signal sent by a process, for example with kill or raise. No
    // faulting instruction would run again after a return, so it has to be raised anew; _exit is
    // the fallback if the process survives that.
    if (sig == SIGABRT || info == nullptr || info->si_code <= 0) {
        if (::raise(sig) != 0) ::_exit(1);
        ::_exit(1);
    }
    // A fault: returning re-runs the faulting instruction under the default action.
}

}  // namespace

std::string crash_timestamp(const std::tm& local) {
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &local);
    return std::string(buf, n);
}

std::optional<std::string> crash_dir() {
    auto dirs = dirs::app_dirs();
    if (!dirs) return std::nullopt;
    return base::path_join(dirs->data_dir, "crashes");
}

// A report of the same kind and second is replaced, because the name is equal and the file is
// truncated on open.
std::expected<std::string, std::string> write_crash_file(const std::string& dir, std::string_view kind,
                                                         std::string_view stamp, std::string_view text) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(base::os_error_text(ec.value()));
    std::string path = base::path_join(dir, fmt::format("{}-{}.log", kind, stamp));
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(base::last_os_error_text());
    while (!text.empty()) {
        ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0) {
            // An interrupted write has stored nothing and is repeated; a short write is continued
            // from the first unwritten byte. A result of zero ends the loop with an error, as it
            // would otherwise never finish.
            if (errno == EINTR) continue;
            return std::unexpected(base::last_os_error_text());
        }
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return path;
}

std::string panic_report(std::string_view stamp, const std::optional<std::source_location>& where,
                         const std::optional<std::string>& message, std::string_view backtrace) {
    std::string location = where ? fmt::format("{}:{}:{}", where->file_name(), where->line(), where->column())
                                 : std::string("<location unknown>");
    std::string out = fmt::format("zorvik panic at {}\n  location: {}\n  message:  {}\n\nbacktrace:\n", stamp,
                                  location, message ? *message : std::string("<non-string panic payload>"));
    out += backtrace;
    if (!out.ends_with('\n')) out += '\n';
    return out;
}

std::string capture_backtrace() {
    void* frames[128];
    int count = ::backtrace(frames, 128);
    // The strings live in one block with the pointer array, so a single free releases them. When
    // that allocation fails the pointer is null, and frames are listed as "?".
    char** symbols = ::backtrace_symbols(frames, count);
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += fmt::format("  {:>3}: {}\n", i, symbols ? symbols[i] : "?");
    }
    std::free(static_cast<void*>(symbols));
    return out;
}

void report_panic(const std::optional<std::string>& message, const std::optional<std::source_location>& where) {
    // Taken once, so that the time in the report heading and the one in the file name agree.
    std::string stamp = local_stamp_now();
    std::string report = panic_report(stamp, where, message, capture_backtrace());
    // Logged before the file is attempted, so the report still reaches the log when there is no
    // crash folder or writing fails.
    log::error("zorvik", "panic captured:\n" + report);
    auto dir = crash_dir();
    if (!dir) return;
    if (auto w = write_crash_file(*dir, "panic", stamp, report); !w) {
        log::warn("zorvik", "could not write crash log", {{"error", w.error()}, {"dir", base::display_lossy(*dir)}});
    }
}

void install_panic_hook() { g_previous_terminate = std::set_terminate(on_terminate); }

// The alternate stack belongs to the calling thread, so removal should happen on the same thread.
// The directory is copied before the handlers go in, since a signal may arrive straight after.
std::expected<void, std::string> install_native_crash_handler(const std::string& dir) {
    std::lock_guard lock(g_native_mutex);
    if (g_native.installed) return std::unexpected(std::string("a crash handler is already installed"));
    if (dir.size() + 1 > sizeof g_native.dir) return std::unexpected(base::os_error_text(ENAMETOOLONG));
    std::memcpy(g_native.dir, dir.c_str(), dir.size() + 1);

    // An enabled alternate stack of at least 16 KiB stays; else a new one
    // with a guard page below it.
    stack_t current{};
    ::sigaltstack(nullptr, &current);
    g_native.replaced_stack = false;
    if ((current.ss_flags & SS_DISABLE) || current.ss_size < kAltStack) {
        long page = ::sysconf(_SC_PAGESIZE);
        // With 4096-byte pages this maps 20480 bytes: one inaccessible page at the bottom and
        // 16384 bytes of stack above it. Stacks grow downwards here, so an overrun hits the guard
        // page instead of other memory.
        std::size_t size = kAltStack + static_cast<std::size_t>(page);
        void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return std::unexpected(base::last_os_error_text());
        ::mprotect(map, static_cast<std::size_t>(page), PROT_NONE);
        stack_t ss{};
        ss.ss_sp = static_cast<char*>(map) + page;
        ss.ss_size = kAltStack;
        if (::sigaltstack(&ss, &g_native.old_stack) != 0) {
            std::string err = base::last_os_error_text();
            ::munmap(map, size);
            return std::unexpected(err);
        }
        g_native.stack_map = map;
        g_native.stack_map_size = size;
        g_native.replaced_stack = true;
    }
    struct sigaction act {};
    act.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK lets the handler run after the normal stack has overflowed. The mask below holds
    // back the other listed signals, so that a second one does not enter the handler while a
    // report is being written.
    act.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    for (int s : kSignals) sigaddset(&act.sa_mask, s);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &act, &g_native.old_actions[i]);
    g_native.installed = true;
    return {};
}

void remove_native_crash_handler() {
    std::lock_guard lock(g_native_mutex);
    if (!g_native.installed) return;
    // The old handlers return first; unmapping the stack earlier would leave an active handler
    // pointing at memory that is gone.
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &g_native.old_actions[i], nullptr);
    if (g_native.replaced_stack) {
        ::sigaltstack(&g_native.old_stack, nullptr);
        ::munmap(g_native.stack_map, g_native.stack_map_size);
        g_native.stack_map = nullptr;
    }
    g_native.installed = false;
}

// Looks at the first "TracerPid:" line and compares its trimmed value with "0": "TracerPid:\t0"
// gives false, "TracerPid:\t4711" true. Text without such a line gives false.
bool tracer_attached(std::string_view status) {
    while (!status.empty()) {
        auto nl = status.find('\n');
        std::string_view line = status.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("TracerPid:")) {
            line.remove_prefix(10);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
            return line != "0";
        }
        if (nl == std::string_view::npos) break;
        status.remove_prefix(nl + 1);
    }
    return false;
}

}  // namespace zorvik::crash
