// The real program: command line, exit statuses, messages, the manifest's
// removal and cancellation through standard input.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "search_test_util.hpp"
#include "zorvik/base/process.hpp"

using namespace zorvik;
using zorvik::test_support::TempFolder;

namespace {

std::string program() { return test_support::program_path("zorvik_search"); }

struct ProgramRun {
    base::ExitStatus status;
    std::string out, err;
};

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
    return s;
}

// Runs the program with standard input an open pipe that is closed only
// after it has exited.
ProgramRun run_program(std::vector<std::string> args) {
    base::SpawnOptions o;
    o.argv = {program()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_mode = base::Stdio::Pipe;
    o.stdout_mode = base::Stdio::Pipe;
    o.stderr_mode = base::Stdio::Pipe;
    auto child = base::spawn(o);
    EXPECT_TRUE(child);
    ProgramRun r;
    r.out = read_all(child->stdout_pipe().get());
    r.err = read_all(child->stderr_pipe().get());
    r.status = *child->wait();
    return r;
}

TEST(Process, MissingManifestArgument) {
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--manifest"},
                      std::vector<std::string>{"--manifest=/x"}}) {
        ProgramRun r = run_program(args);
        EXPECT_TRUE(r.status.exited && r.status.code == 2);
        EXPECT_EQ(r.err, "zorvik_search: missing --manifest <path>\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(Process, UnreadableAndInvalidManifests) {
    TempFolder t;
    ProgramRun missing = run_program({"--manifest", t.sub("none.json")});
    EXPECT_EQ(missing.status.code, 3);
    EXPECT_EQ(missing.err, "zorvik_search: failed to read manifest: No such file or directory (os error 2)\n");

    for (const char* text : {"not json", R"({"root":"/r","v":-1})", R"({"root":"/r","v":1.5})",
                             R"({"root":"/r","content":{"query":"q"}})", R"({"root":"/r","mask":null})",
                             R"({"root":"/nonexistent\u0000/etc"})"}) {
        auto path = t.write("m.json", text);
        ProgramRun r = run_program({"--manifest", path});
        EXPECT_TRUE(r.status.exited && r.status.code == 3) << text;
        EXPECT_EQ(r.err.rfind("zorvik_search: failed to read manifest: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(::access(path.c_str(), F_OK), -1) << "the manifest is removed even when it is invalid";
    }
}

TEST(Process, SearchRunsAndRemovesItsManifest) {
    TempFolder t;
    t.write("tree/a.txt", "hello\n");
    auto first = t.write("first.json", R"({"v":7,"root":")" + t.sub("tree") + R"(","extra":{"x":[1]}})");
    auto second = t.write("second.json", R"({"root":"/nonexistent"})");
    ProgramRun r = run_program({"ignored", "--manifest", first, "--manifest", second});
    EXPECT_TRUE(r.status.exited && r.status.code == 0);
    EXPECT_EQ(r.out, search::testing::hit_line(t.sub("tree/a.txt")) + "\n" + search::testing::kDone + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(::access(first.c_str(), F_OK), -1);
    EXPECT_EQ(::access(second.c_str(), F_OK), 0);

    auto bad_mask = t.write("bad.json", R"({"root":")" + t.sub("tree") + R"(","mask":";"})");
    ProgramRun e = run_program({"--manifest", bad_mask});
    EXPECT_EQ(e.status.code, 0);
    EXPECT_EQ(search::testing::split_lines(e.out).size(), 2u);
}

struct MeasuredRun {
    int status = -1;
    std::string out;
    long peak_kib = 0;  // the program's peak resident memory
};

// Runs the program on `manifest` with standard input open until it ends and
// takes its peak memory from the kernel's account of the reaped process.
MeasuredRun run_measured(const std::string& manifest) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string prog = program();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const char* argv[] = {prog.c_str(), "--manifest", manifest.c_str(), nullptr};
        ::execv(prog.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    MeasuredRun r;
    r.out = read_all(out[0]);
    ::close(out[0]);
    struct rusage ru {};
    int status = 0;
    EXPECT_EQ(::wait4(pid, &status, 0, &ru), pid);
    ::close(in[1]);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peak_kib = ru.ru_maxrss;
    return r;
}

// A line without a line feed that runs past the 64 MiB rule ends the test of
// its file at the rule: no more than the rule's worth of it is ever held.
TEST(Process, LongLineIsHeldOnlyUpToTheLimit) {
    TempFolder t;
    t.mkdir("tree");
    {
        int fd = ::open(t.sub("tree/one-line").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string block(1 << 20, 'y');
        for (int i = 0; i < 70; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), ssize_t(block.size()));
        ASSERT_EQ(::write(fd, "needle", 6), 6);
        ::close(fd);
    }
    t.write("tree/small", "needle\n");
    auto manifest = t.write("m.json", R"({"root":")" + t.sub("tree") + R"(","content":{"query":"needle","mode":"literal"}})");
    MeasuredRun r = run_measured(manifest);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(search::testing::hits(search::testing::split_lines(r.out)), (std::set<std::string>{t.sub("tree/small")}));
    EXPECT_LT(r.peak_kib, 96 * 1024) << "peak " << r.peak_kib / 1024 << " MiB";
}

// Every small file of a content search is read with one read: the read that
// returns less than asked for is its end, on the file systems where it is.
TEST(Process, SmallFilesAreReadOnce) {
    TempFolder t;
    for (int i = 0; i < 10; ++i) t.write("tree/f" + std::to_string(i), i % 2 ? "hello\n" : "other\n");
    auto manifest = t.write("m.json", R"({"root":")" + t.sub("tree") + R"(","content":{"query":"hello","mode":"literal"}})");
    std::string trace = t.sub("trace");
    base::SpawnOptions o;
    o.argv = {"strace", "-f", "-qq", "-y", "-e", "trace=read", "-o", trace, program(), "--manifest", manifest};
    o.stdin_mode = base::Stdio::Pipe;
    o.stdout_mode = base::Stdio::Pipe;
    auto child = base::spawn(o);
    ASSERT_TRUE(child);
    std::string out = read_all(child->stdout_pipe().get());
    auto status = child->wait();
    ASSERT_TRUE(status && status->exited && status->code == 0) << "strace could not run the program";
    EXPECT_EQ(search::testing::hits(search::testing::split_lines(out)).size(), 5u);
    std::map<std::string, int> reads;
    for (const auto& line : search::testing::split_lines(test_support::read_text(trace))) {
        auto at = line.find("<" + t.sub("tree/"));
        if (line.find("read(") == std::string::npos || at == std::string::npos) continue;
        auto close = line.find('>', at);
        reads[line.substr(at + 1, close - at - 1)]++;
    }
    EXPECT_EQ(reads.size(), 10u);
    for (const auto& [path, n] : reads) EXPECT_EQ(n, 1) << path;
}

// A search that reads for a long time: hex query over a large sparse file.
std::string long_search_manifest(TempFolder& t) {
    int fd = ::open(t.sub("tree/huge").c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) {
        t.mkdir("tree");
        fd = ::open(t.sub("tree/huge").c_str(), O_WRONLY | O_CREAT, 0600);
    }
    EXPECT_EQ(::ftruncate(fd, off_t(64) << 30), 0);
    ::close(fd);
    return t.write("m.json", R"({"root":")" + t.sub("tree") + R"(","content":{"query":"ff","mode":"hex"}})");
}

TEST(Process, ClosingStandardInputCancels) {
    TempFolder t;
    auto manifest = long_search_manifest(t);
    base::SpawnOptions o;
    o.argv = {program(), "--manifest", manifest};
    o.stdin_mode = base::Stdio::Pipe;
    o.stdout_mode = base::Stdio::Pipe;
    auto child = base::spawn(o);
    ASSERT_TRUE(child);
    // Closing the reading end of standard output does not end it.
    child->stdout_pipe().reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(child->try_wait()) << "the search ended by itself";
    auto start = std::chrono::steady_clock::now();
    child->stdin_pipe().reset();
    auto status = child->wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Process, CancelledSearchWritesNoDone) {
    TempFolder t;
    auto manifest = long_search_manifest(t);
    base::SpawnOptions o;
    o.argv = {program(), "--manifest", manifest};
    o.stdin_mode = base::Stdio::Pipe;
    o.stdout_mode = base::Stdio::Pipe;
    auto child = base::spawn(o);
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child->stdin_pipe().reset();
    std::string out = read_all(child->stdout_pipe().get());
    auto status = child->wait();
    EXPECT_TRUE(status->exited && status->code == 0);
    EXPECT_EQ(out.find("done"), std::string::npos) << out;
}

TEST(Process, StandardInputAtEndOfFileEndsAtOnce) {
    TempFolder t;
    auto manifest = long_search_manifest(t);
    base::SpawnOptions o;
    o.argv = {program(), "--manifest", manifest};
    o.stdin_mode = base::Stdio::Null;
    o.stdout_mode = base::Stdio::Null;
    auto child = base::spawn(o);
    ASSERT_TRUE(child);
    auto status = child->wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 0);
}

}  // namespace
