// Lists folders of 10 000, 100 000 and 1 000 000 entries with LocalVfs::list
// and with `find DIR -maxdepth 1 -printf '%s %T@ %m %y\n'` (which makes the
// same system calls: one directory read and one lstat per entry), in the
// same run on the same warm folders, and prints the time ratio and the cost
// per entry. Goal: ratio <= 1.0 and a flat cost per entry.
//
// Usage: bench_local_vfs [--sizes 10000,100000,1000000] [--runs 5] [--dir PARENT]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vfs/local_vfs.hpp"
#include "zorvik/base/temp_dir.hpp"

// Handed on to posix_spawnp so that `find` runs with this process's own environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A folder of `n` entries: mostly small files, one in 50 a folder and one in
// 100 a symbolic link (so that both extra paths of the listing are taken).
bool fill(const std::string& dir, std::size_t n) {
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    // Entries are made relative to this descriptor, so the kernel need not resolve the folder's
    // path again for each one.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = fmt::format("entry-{:07}.dat", i);
        // Of the indexes 0 to 99, 1 and 51 become folders, 2 a link and the other 97 files. The
        // two tests cannot meet, as an index leaving 2 by 100 also leaves 2 by 50.
        if (i % 50 == 1) {
            if (::mkdirat(dfd, name.c_str(), 0755) != 0) return false;
        } else if (i % 100 == 2) {
            // Points to entry 0, which is always a plain file made before, so no link dangles.
            if (::symlinkat("entry-0000000.dat", dfd, name.c_str()) != 0) return false;
        } else {
            const int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            if (i % 3 == 0 && ::write(fd, "abc", 3) != 3) return false;
            ::close(fd);
        }
    }
    ::close(dfd);
    return true;
}

double time_find(const std::string& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The output is discarded, so `find` formats its lines but waits for no reader.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The argument array wants writable char pointers, which literals do not give; the strings own
    // the text until the process has been started.
    std::string a0 = "find", a2 = "-maxdepth", a3 = "1", a4 = "-printf", a5 = "%s %T@ %m %y\n";
    std::string a1 = dir;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
    // The clock covers starting the process, its run and its exit, as the time is taken only after
    // waitpid.
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double t = seconds_since(start);
    posix_spawn_file_actions_destroy(&actions);
    // A signal or a non-zero exit gives -1, so a broken run cannot pass for a fast one.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

double time_list(zorvik::vfs::LocalVfs& fs, const std::string& dir, std::size_t expect) {
    const auto start = Clock::now();
    auto got = fs.list(dir);
    // Taken before the result is checked or freed, so neither is part of the time.
    const double t = seconds_since(start);
    // A listing with missing or extra entries counts as failed, however fast it was.
    if (!got || got->size() != expect) return -1;
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {10'000, 100'000, 1'000'000};
    int runs = 5;
    std::string parent = zorvik::base::system_temp_dir();
    // Options are read in pairs of name and value; a last name without a value is skipped.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--sizes") {
            sizes.clear();
            std::string list = argv[i + 1];
            // "10,20" is cut at the comma into 10 and 20. The position then moves to 6, past the
            // length of 5, and the loop ends.
            for (std::size_t pos = 0; pos <= list.size();) {
                std::size_t comma = list.find(',', pos);
                if (comma == std::string::npos) comma = list.size();
                sizes.push_back(std::strtoull(list.substr(pos, comma - pos).c_str(), nullptr, 10));
                pos = comma + 1;
            }
        } else if (opt == "--runs") {
            // At least one run is made, since text that is no number reads as 0 and would leave no
            // best time.
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (opt == "--dir") {
            parent = argv[i + 1];
        } else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }

    // The parent folder decides which file system is measured.
    auto tmp = zorvik::base::TempDir::create_in(parent, "zorvik-bench-list-");
    if (!tmp) {
        std::fprintf(stderr, "cannot create a folder in %s\n", parent.c_str());
        return 1;
    }
    zorvik::vfs::LocalVfs fs;
    fmt::print("{:>10} {:>12} {:>12} {:>8} {:>12} {:>12}\n", "entries", "list ms", "find ms", "ratio",
               "list ns/ent", "find ns/ent");
    std::vector<double> per_entry;
    bool all_ok = true;
    for (std::size_t n : sizes) {
        const std::string dir = fmt::format("{}/n{}", tmp->path(), n);
        if (!fill(dir, n)) {
            std::fprintf(stderr, "cannot fill %s\n", dir.c_str());
            return 1;
        }
        // Warm both up once, then take the best of `runs`, alternating.
        time_list(fs, dir, n);
        time_find(dir);
        double best_list = 1e30, best_find = 1e30;
        for (int r = 0; r < runs; ++r) {
            const double l = time_list(fs, dir, n);
            const double f = time_find(dir);
            if (l < 0 || f < 0) {
                std::fprintf(stderr, "listing of %s failed\n", dir.c_str());
                return 1;
            }
            best_list = std::min(best_list, l);
            best_find = std::min(best_find, f);
        }
        const double ratio = best_list / best_find;
        // Seconds become nanoseconds per entry: 0.1 s for 100,000 entries is 1000 ns.
        per_entry.push_back(best_list * 1e9 / static_cast<double>(n));
        fmt::print("{:>10} {:>12.2f} {:>12.2f} {:>8.3f} {:>12.1f} {:>12.1f}\n", n, best_list * 1e3, best_find * 1e3,
                   ratio, best_list * 1e9 / static_cast<double>(n), best_find * 1e9 / static_cast<double>(n));
        all_ok = all_ok && ratio <= 1.0;
        // Removed before the next size is filled, so the folders never take up space together.
        zorvik::base::remove_tree(dir);
    }
    if (per_entry.size() > 1) {
        // Compares the last size with the first as they were given, so the sizes have to be passed
        // in rising order for the label to fit.
        fmt::print("cost per entry, largest vs smallest folder: {:.3f}x\n", per_entry.back() / per_entry.front());
    }
    fmt::print("goal (ratio <= 1.0 at every size): {}\n", all_ok ? "met" : "NOT met");
    // The exit status says only that the measuring worked; a missed goal shows in the printed line
    // alone.
    return 0;
}
