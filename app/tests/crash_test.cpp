// Crash reports: the report texts, the files, and real deaths in child
// processes (a panic nobody caught, a segmentation fault, an abort).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "crash/crash_report.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::crash {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempFolder;

// With the error code, a folder that cannot be opened gives an empty list instead of an exception,
// and the size checks of the callers then report it.
std::vector<fs::path> files_in(const std::string& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
}

TEST(CrashReport, TimestampAndTexts) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so month 0 must print as 01.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    EXPECT_EQ(crash_timestamp(t), "2026-01-05T07-08-09");

    // The expected text is built from this same object, so the test holds wherever this line
    // moves.
    auto where = std::source_location::current();
    std::string with = panic_report("S", where, std::string("index out of range: 4"), "  0: frame\n");
    EXPECT_EQ(with, "zorvik panic at S\n  location: " + std::string(where.file_name()) + ":" +
                        std::to_string(where.line()) + ":" + std::to_string(where.column()) +
                        "\n  message:  index out of range: 4\n\nbacktrace:\n  0: frame\n");
    // A missing location or message gets a placeholder. The backtrace "x" has no line end and
    // gains one, while the one above already ends in a newline and gets no second.
    EXPECT_EQ(panic_report("S", std::nullopt, std::nullopt, "x"),
              "zorvik panic at S\n  location: <location unknown>\n  message:  <non-string panic payload>\n\n"
              "backtrace:\nx\n");
}

// Missing parent folders are created. The name is built from kind and timestamp alone, so a second
// report with the same pair replaces the first.
TEST(CrashReport, FilesAreWrittenAndOverwritten) {
    TempFolder tmp;
    auto first = write_crash_file(tmp.sub("a/crashes"), "panic", "2026-01-05T07-08-09", "one\n");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, tmp.sub("a/crashes/panic-2026-01-05T07-08-09.log"));
    ASSERT_TRUE(write_crash_file(tmp.sub("a/crashes"), "panic", "2026-01-05T07-08-09", "two\n"));
    EXPECT_EQ(test_support::read_text(*first), "two\n");
    // A plain file in the way makes creating the folder fail even for root, which a folder without
    // write permission would not.
    tmp.write("blocked", "a file where the folder should be");
    EXPECT_FALSE(write_crash_file(tmp.sub("blocked/crashes"), "panic", "x", "y"));
}

// Flattens an event to its message followed by " name=value" for each field, so that tests can
// compare whole lines. The lock is there because events may come from several threads.
class Recorder : public log::Sink {
public:
    void write(const log::Event& e) override {
        std::lock_guard l(mu);
        std::string line(e.message);
        for (const auto& f : *e.fields) line += " " + std::string(f.name) + "=" + f.value;
        lines.push_back(line);
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

TEST(CrashReport, PanicIsLoggedAndFiled) {
    TempFolder tmp;
    // The crash folder is derived from these variables, so they must be set before the report is
    // made.
    ScopedEnv home("HOME", tmp.path());
    ScopedEnv data("XDG_DATA_HOME", tmp.sub("data"));
    auto rec = std::make_shared<Recorder>();
    log::Filter f;
    // The lowest level lets every event through to the recorder.
    log::Filter::parse_strict("trace", f);
    log::set_log_sink(f, rec);

    report_panic(std::string("task failed: boom"));
    auto files = files_in(tmp.sub("data/zorvik/crashes"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("panic-"));
    std::string text = test_support::read_text(files[0]);
    EXPECT_TRUE(text.starts_with("zorvik panic at ")) << text;
    EXPECT_NE(text.find("  message:  task failed: boom\n\nbacktrace:\n"), std::string::npos);
    ASSERT_FALSE(rec->lines.empty());
    EXPECT_TRUE(rec->lines[0].starts_with("panic captured:\nzorvik panic at "));

    // An unwritable folder: the report is logged, with a warning naming it.
    fs::remove_all(tmp.sub("data/zorvik/crashes"));
    // A file now takes the folder's place, so writing the report must fail.
    tmp.write("data/zorvik/crashes", "not a folder");
    rec->lines.clear();
    report_panic(std::nullopt);
    // One line for the report itself and one for the warning; the text is not lost when the file
    // cannot be written.
    ASSERT_EQ(rec->lines.size(), 2u);
    EXPECT_TRUE(rec->lines[1].starts_with("could not write crash log error="));
    EXPECT_TRUE(rec->lines[1].ends_with("dir=" + tmp.sub("data/zorvik/crashes")));
    // The sink is global, so it is taken out before the next test logs.
    log::set_log_sink({}, nullptr);
}

// Runs `body` in a child with HOME in `tmp`, returning its wait status.
int in_child(const TempFolder& tmp, void (*body)()) {
    // The variables are set after the fork and so change just the child; the parent's environment
    // stays as it was.
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("HOME", tmp.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", tmp.sub("data").c_str(), 1);
        // The body is expected to kill the process. If it returns, the child leaves with code 0,
        // which the caller's WIFSIGNALED check rejects. _exit skips exit handlers and the output
        // buffers copied from the parent.
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// A report must not swallow the death: the parent still has to see the original signal in the wait
// status. The bodies capture nothing, which lets them convert to plain function pointers.
TEST(CrashReport, FatalSignalsLeaveAReportAndStillKill) {
    struct Case {
        const char* name;
        void (*body)();
        int signal;
        const char* kind;
    };
    const Case cases[] = {
        {"segmentation fault",
         [] {
             (void)install_native_crash_handler(*crash_dir());
             // volatile keeps the compiler from dropping the write through the null pointer.
             volatile int* p = nullptr;
             *p = 1;
         },
         SIGSEGV, "crash-signal-"},
        {"abort",
         [] {
             (void)install_native_crash_handler(*crash_dir());
             std::abort();
         },
         SIGABRT, "crash-signal-"},
        {"panic nobody caught",
         [] {
             install_panic_hook();
             // An exception that leaves a thread's function ends in std::terminate and so in
             // SIGABRT. Thrown directly in the body, it could be caught by the test framework
             // around the forked test.
             std::thread([] { throw std::runtime_error("unexpected state"); }).join();
         },
         SIGABRT, "panic-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder tmp;
        int status = in_child(tmp, c.body);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        auto files = files_in(tmp.sub("data/zorvik/crashes"));
        // One death may leave more than one file, so the loop looks for those of the expected kind
        // and skips the rest.
        ASSERT_GE(files.size(), 1u);
        bool found = false;
        for (const auto& f : files) {
            if (!f.filename().string().starts_with(c.kind)) continue;
            found = true;
            std::string text = test_support::read_text(f);
            EXPECT_NE(text.find("\nbacktrace:\n"), std::string::npos) << text;
            if (std::string(c.kind) == "panic-") EXPECT_NE(text.find("message:  unexpected state"), std::string::npos);
            else EXPECT_TRUE(text.starts_with("zorvik native crash at ")) << text;
        }
        EXPECT_TRUE(found);
    }
}

// A second install is refused while the first is active. Removing it must put back the default
// action and allow a new install.
TEST(CrashReport, HandlerInstallsOnceAndComesOff) {
    TempFolder tmp;
    ASSERT_TRUE(install_native_crash_handler(tmp.path()));
    EXPECT_FALSE(install_native_crash_handler(tmp.path()));
    remove_native_crash_handler();
    // The word struct is needed because a function has the same name. Passing no new action makes
    // the call below a plain query.
    struct sigaction now {};
    ::sigaction(SIGSEGV, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    ASSERT_TRUE(install_native_crash_handler(tmp.path()));
    remove_native_crash_handler();
}

// The text has the layout of /proc/self/status, where a TracerPid other than 0 names the tracing
// process. Spaces and carriage returns around the number are ignored, and a text without the line
// counts as not traced.
TEST(CrashReport, TracerPidLine) {
    struct Case {
        const char* status;
        bool attached;
    };
    const Case cases[] = {
        {"Name:\tzorvik\nTracerPid:\t0\nUid:\t0\n", false},
        {"Name:\tzorvik\r\nTracerPid:\t4711\r\n", true},
        {"TracerPid:   0   \n", false},
        {"Name:\tzorvik\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tracer_attached(c.status), c.attached) << c.status;
}

}  // namespace
}  // namespace zorvik::crash
