// A copy or move killed with SIGKILL at a random point: once the program has
// started again, whatever stands under its final name in the target is
// complete and equal to its source, and no journal of the dead copy is left.
// The engine runs in a child process (copy_kill_child) that is killed
// half-way.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvik/base/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

std::string child_program() {
    const char* dir = std::getenv("ZORVIK_TEST_PROGRAM_DIR");
    return std::string(dir ? dir : ".") + "/copy_kill_child";
}

pid_t start_child(std::vector<std::string> argv) {
    argv.insert(argv.begin(), child_program());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// 2,000 files in 20 folders: most small (copied in one go), some of a few
// MiB, and a few above the one-go limit (copied in steps), each with its own
// bytes so that a mix-up shows.
void fill_source(const fs::path& root) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> small(1, 96 * 1024);
    for (int i = 0; i < 2000; ++i) {
        const fs::path p = root / fmt::format("d{:02}", i % 20) / fmt::format("f{:04}.bin", i);
        fs::create_directories(p.parent_path());
        std::size_t size = static_cast<std::size_t>(small(rng));
        if (i % 100 == 7) size = 3u << 20;
        if (i % 500 == 11) size = 9u << 20;
        std::string data(size, '\0');
        for (std::size_t k = 0; k < size; k += 512) data[k] = static_cast<char>(i + k / 512);
        data.back() = static_cast<char>(i);
        std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
}

// Every regular file under its own name in `dst` (temporaries are hidden
// and named as such) against its source; the failures as text.
std::vector<std::string> check_target(const fs::path& src, const fs::path& dst, std::size_t& files) {
    std::vector<std::string> bad;
    files = 0;
    std::error_code ec;
    if (!fs::exists(dst, ec)) return bad;
    for (auto it = fs::recursive_directory_iterator(dst, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string name = it->path().filename().string();
        if (name.starts_with(".zorvik-part-")) continue;
        ++files;
        const fs::path rel = fs::relative(it->path(), dst);
        const fs::path from = src / rel;
        if (!fs::exists(from)) {
            bad.push_back(rel.string() + ": no such source");
            continue;
        }
        const auto want = fs::file_size(from), got = fs::file_size(it->path());
        if (got != want)
            bad.push_back(fmt::format("{}: {} of {} bytes", rel.string(), got, want));
        else if (read_all(it->path()) != read_all(from))
            bad.push_back(rel.string() + ": differs from its source");
    }
    return bad;
}

void kill_rounds(const std::string& mode) {
    auto tmp = zorvik::base::TempDir::create("zorvik-copy-kill-");
    ASSERT_TRUE(tmp.has_value());
    // The journals of the copies go to a state folder of this test.
    const fs::path state = fs::path(tmp->path()) / "state";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    const fs::path journals = state / "zorvik" / "copy-journal";
    const fs::path pristine = fs::path(tmp->path()) / "pristine";
    fill_source(pristine);

    // One whole run learns how long the job takes here.
    const fs::path whole = fs::path(tmp->path()) / "whole";
    const fs::path whole_src = fs::path(tmp->path()) / "whole-src";
    fs::copy(pristine, whole_src, fs::copy_options::recursive);
    const auto t0 = Clock::now();
    const pid_t full = start_child({mode, whole_src, whole});
    ASSERT_GT(full, 0) << child_program();
    const int full_status = wait_status(full);
    ASSERT_TRUE(WIFEXITED(full_status) && WEXITSTATUS(full_status) == 0) << full_status;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    std::size_t copied = 0;
    EXPECT_TRUE(check_target(pristine, whole, copied).empty());
    EXPECT_EQ(copied, 2000u);

    std::mt19937 rng(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<long long> at(took.count() / 20, took.count() * 19 / 20);
    for (int round = 0; round < 10; ++round) {
        const fs::path src = fs::path(tmp->path()) / fmt::format("src{}", round);
        const fs::path dst = fs::path(tmp->path()) / fmt::format("dst{}", round);
        fs::copy(pristine, src, fs::copy_options::recursive);
        const pid_t pid = start_child({mode, src, dst});
        ASSERT_GT(pid, 0);
        const auto delay = std::chrono::microseconds(at(rng));
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        wait_status(pid);
        const pid_t next = start_child({"start"});
        ASSERT_GT(next, 0);
        const int next_status = wait_status(next);
        ASSERT_TRUE(WIFEXITED(next_status) && WEXITSTATUS(next_status) == 0) << next_status;
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(journals, ec) || !fs::exists(journals)) << "round " << round << ": a journal was left";
        std::size_t files = 0;
        const auto bad = check_target(pristine, dst, files);
        EXPECT_TRUE(bad.empty()) << "round " << round << " killed after " << delay.count() << " us, " << files
                                 << " files there; first: " << (bad.empty() ? "" : bad.front());
        // A move removes no source that is not complete in the target.
        if (mode == "move") {
            std::size_t left = 0;
            EXPECT_TRUE(check_target(pristine, src, left).empty());
            EXPECT_GE(left + files, 2000u) << "round " << round;
        }
        fs::remove_all(src);
        fs::remove_all(dst);
    }
}

}  // namespace

TEST(CopyKill, AKilledCopyLeavesOnlyCompleteFilesUnderTheirNames) { kill_rounds("copy"); }

TEST(CopyKill, AKilledMoveLeavesOnlyCompleteFilesUnderTheirNames) { kill_rounds("move"); }
