// The whole synchronize comparison on two real folders of N files each
// (default 200,000): both folders listed through the local file system,
// their file listings taken and compared by name, size and time, against
// `rsync -a -n --delete -i` over the same folders with its output sent to
// /dev/null. Most files are equal on both sides; some are newer on one side,
// some differ in size, some exist on one side only. Best of five runs each,
// after one warm-up run each; prints the ratio (at most 1.00 wanted).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "compare/compare_dirs.hpp"
#include "vfs/local_vfs.hpp"

extern char** environ;

namespace {

using namespace zorvik;
namespace fs = std::filesystem;

void make_file(const std::string& path, off_t size, std::int64_t mtime) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fmt::print(stderr, "cannot create {}\n", path);
        std::exit(2);
    }
    if (size && ::ftruncate(fd, size) != 0) std::exit(2);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::futimens(fd, times);
    ::close(fd);
}

// Names 0..n-1 on both sides, except that every 40th name is on the left
// only and the one after it on the right only (each side keeps n files);
// of the shared names some are newer on the right and some differ in size.
void generate(const std::string& left, const std::string& right, std::size_t n) {
    fs::create_directories(left);
    fs::create_directories(right);
    const std::int64_t base = 1700000000;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = fmt::format("photo-{:07}-{:x}.jpg", i, (i * 2654435761u) & 0xffff);
        const off_t size = static_cast<off_t>(1 + i % 4096);
        const std::int64_t t = base + static_cast<std::int64_t>(i % 86400);
        switch (i % 40) {
            case 0:
                make_file(left + "/" + name, size, t);
                make_file(right + "/only-right-" + name, size, t);
                break;
            case 1:
                make_file(left + "/only-left-" + name, size, t);
                make_file(right + "/" + name, size, t);
                break;
            case 2:
                make_file(left + "/" + name, size, t);
                make_file(right + "/" + name, size, t + 60);
                break;
            case 3:
                make_file(left + "/" + name, size, t);
                make_file(right + "/" + name, size + 1, t);
                break;
            default:
                make_file(left + "/" + name, size, t);
                make_file(right + "/" + name, size, t);
        }
    }
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// What the synchronize command does once both panels are listed: their
// file listings merged into rows. Returns the number of rows.
std::size_t synchronize_comparison(const std::string& left, const std::string& right) {
    auto& vfs = *vfs::LocalVfs::shared();
    auto l = vfs.list(left);
    auto r = vfs.list(right);
    if (!l || !r) {
        fmt::print(stderr, "listing failed\n");
        std::exit(2);
    }
    const auto rows = compare::compare_dirs(compare::collect_sync_entries(*l), compare::collect_sync_entries(*r),
                                            compare::CompareMode::NameSizeTime);
    return rows.size();
}

void run_rsync(const std::string& left, const std::string& right) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string src = left + "/", dst = right + "/";
    std::vector<char*> argv = {const_cast<char*>("rsync"),     const_cast<char*>("-a"),
                               const_cast<char*>("-n"),        const_cast<char*>("--delete"),
                               const_cast<char*>("-i"),        const_cast<char*>(src.c_str()),
                               const_cast<char*>(dst.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "rsync", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        fmt::print(stderr, "cannot start rsync (install the rsync package)\n");
        std::exit(2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "rsync failed\n");
        std::exit(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    const char* tmp = std::getenv("TMPDIR");
    std::string root = fmt::format("{}/zorvik-bench-sync-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!::mkdtemp(root.data())) {
        fmt::print(stderr, "cannot create a temporary folder\n");
        return 2;
    }
    const std::string left = root + "/left", right = root + "/right";
    auto t0 = std::chrono::steady_clock::now();
    generate(left, right, n);
    fmt::print("generated 2 x {} files in {:.1f} s\n", n, ms_since(t0) / 1000);

    std::size_t rows = synchronize_comparison(left, right);
    run_rsync(left, right);
    double ours = 1e18, theirs = 1e18;
    for (int r = 0; r < 5; ++r) {
        t0 = std::chrono::steady_clock::now();
        rows = synchronize_comparison(left, right);
        ours = std::min(ours, ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        run_rsync(left, right);
        theirs = std::min(theirs, ms_since(t0));
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    fmt::print(
        "synchronize comparison of 2 x {} files: {:.1f} ms ({} rows); rsync -a -n --delete -i: {:.1f} ms; "
        "ratio {:.2f} (<= 1.00 wanted)\n",
        n, ours, rows, theirs, ours / theirs);
    return ours <= theirs ? 0 : 1;
}
