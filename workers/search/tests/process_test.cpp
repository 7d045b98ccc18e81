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
// after it has exited; `wrapper` runs it (strace, setpriv, prlimit).
ProgramRun run_program(std::vector<std::string> args, std::vector<std::string> wrapper = {}) {
    base::SpawnOptions o;
    o.argv = std::move(wrapper);
    o.argv.push_back(program());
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
    ProgramRun r = run_program({"--manifest", manifest}, {"strace", "-f", "-qq", "-y", "-e", "trace=read", "-o", trace});
    ASSERT_TRUE(r.status.exited && r.status.code == 0) << "strace could not run the program: " << r.err;
    EXPECT_EQ(search::testing::hits(search::testing::split_lines(r.out)).size(), 5u);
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

// A search that reads for a long time: hex query over large sparse files,
// one in each of many folders, so that the folder readers and every content
// worker are busy when the search is cancelled.
std::string long_search_manifest(TempFolder& t) {
    for (int i = 0; i < 40; ++i) {
        const std::string dir = t.mkdir("tree/d" + std::to_string(i % 8) + "/e" + std::to_string(i));
        int fd = ::open((dir + "/huge").c_str(), O_WRONLY | O_CREAT, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, off_t(64) << 30), 0);
        ::close(fd);
    }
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

// Folders and files the searching user may not read are left out without an
// event, while the folder readers run ahead of the walk; the rest is found in
// walk order. As root (for whom modes do not hold) the program runs as
// nobody.
TEST(Process, UnreadableFoldersAndFilesAreLeftOut) {
    TempFolder t;
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    for (int i = 0; i < 30; ++i) t.write("tree/d" + std::to_string(i) + "/sub/yes.txt", "needle\n");
    t.write("tree/locked/no.txt", "needle\n");
    t.write("tree/locked/inner/no.txt", "needle\n");
    t.write("tree/d7/listless/no.txt", "needle\n");
    t.write("tree/d9/closed.txt", "needle\n");
    std::vector<std::string> expected;
    for (const auto& f : search::testing::walk_order(t.sub("tree"))) {
        if (f.find("/yes.txt") != std::string::npos) expected.push_back(search::testing::hit_line(f));
    }
    ASSERT_EQ(expected.size(), 30u);
    // Neither listed nor entered; listed no more (entered by name only); not
    // opened.
    const std::pair<std::string, mode_t> modes[] = {
        {t.sub("tree/locked"), 0}, {t.sub("tree/d7/listless"), 0311}, {t.sub("tree/d9/closed.txt"), 0}};
    for (const auto& [path, mode] : modes) ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    struct RestoreModes {
        const std::pair<std::string, mode_t> (&modes)[3];
        ~RestoreModes() {
            for (const auto& m : modes) ::chmod(m.first.c_str(), 0755);
        }
    } restore{modes};
    // The program deletes its manifest: its folder is writable by all.
    ASSERT_EQ(::chmod(t.mkdir("m").c_str(), 0777), 0);
    const std::string manifest =
        t.write("m/m.json", R"({"root":")" + t.sub("tree") + R"(","content":{"query":"needle","mode":"literal"}})");
    ProgramRun r = run_program({"--manifest", manifest}, test_support::unprivileged());
    ASSERT_TRUE(r.status.exited && r.status.code == 0) << "the search did not run: " << r.err;
    auto lines = search::testing::split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), search::testing::kDone);
    lines.pop_back();
    std::erase_if(lines, [](const std::string& l) { return l.find("\"checkpoint\"") != std::string::npos; });
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(r.err, "");
}

// With few descriptors allowed, folders the walk and the content tests share
// give way to opening files by path: every file is still found, in walk
// order.
TEST(Process, FewDescriptorsStillFindEveryFile) {
    TempFolder t;
    for (int i = 0; i < 300; ++i) {
        t.write("tree/d" + std::to_string(i % 10) + "/e" + std::to_string(i) + "/f.txt", "needle\n");
    }
    std::string expected;
    for (const auto& f : search::testing::walk_order(t.sub("tree"))) expected += search::testing::hit_line(f) + "\n";
    const std::string manifest =
        t.write("m.json", R"({"root":")" + t.sub("tree") + R"(","content":{"query":"needle","mode":"literal"}})");
    ProgramRun r = run_program({"--manifest", manifest}, {"prlimit", "--nofile=48:48"});
    ASSERT_TRUE(r.status.exited && r.status.code == 0) << "prlimit could not run the program: " << r.err;
    auto lines = search::testing::split_lines(r.out);
    std::erase_if(lines, [](const std::string& l) { return l.find("\"checkpoint\"") != std::string::npos; });
    std::string hits;
    for (const auto& l : lines) hits += l + "\n";
    EXPECT_EQ(hits, expected + search::testing::kDone + "\n");
}

}  // namespace
