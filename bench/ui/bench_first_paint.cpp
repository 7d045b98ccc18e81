// Opening a folder of 200 000 entries to the first painted frame, as a
// whole process: the program starts, shows the main window (offscreen) on
// the folder, paints the first screen of the listing and exits. Its peer,
// in the same run, is `find DIR -maxdepth 1 -printf '%s %T@ %m %y\n'` with
// its output sent to /dev/null, also a whole process. Goal: the median of
// the runs at most 1.0 of find's. Prints the quietest (fastest) run of
// each, the range, and the ratios of the fastest runs and of the medians.
// Usage: bench_first_paint [--entries 200000] [--runs 5] [--dir PARENT]
//        bench_first_paint --child FOLDER OTHER   (one opening; used by the bench)
#include <unistd.h>

#include <QApplication>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "vfs/local_ops.hpp"
#include "vfs/local_vfs.hpp"
#include "zorvik/base/process.hpp"

using namespace zorvik;
using bench::Clock;
using bench::since;

namespace {

// The child: the window on `folder` (left) and `other` (right) until the
// left list has painted rows of the folder (their names: the attributes
// may still be on their way); then out at once.
int child(int argc, char** argv, const std::string& folder, const std::string& other) {
    QApplication qapp(argc, argv);
    const auto w = bench::show_window(folder, other);
    bench::wait_first_paint(*w, folder);
    std::fflush(nullptr);
    ::_exit(0);  // the first paint is what was timed; tearing down is not
}

double run_whole(const std::vector<std::string>& argv) {
    base::SpawnOptions o;
    o.argv = argv;
    o.stdin_mode = base::Stdio::Null;
    o.stdout_mode = base::Stdio::Null;
    o.stderr_mode = base::Stdio::Null;
    const auto t0 = Clock::now();
    auto c = base::spawn(o);
    if (!c) {
        std::fprintf(stderr, "could not start %s\n", argv[0].c_str());
        std::exit(1);
    }
    auto status = c->wait();
    const double s = since(t0);
    if (!status || !status->exited || status->code != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0].c_str());
        std::exit(1);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") return child(argc, argv, argv[2], argv[3]);
    const auto [entries, runs, parent] = bench::parse_options(argc, argv);
    const auto folders = bench::make_folders(parent, "zorvik-bench-first-paint-", entries, 100);
    if (!folders) return 1;
    const std::string& big = folders->big;
    const std::string& small = folders->small;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    const std::string me(self, static_cast<std::size_t>(n));
    const std::vector<std::string> open_cmd = {me, "--child", big, small};
    const std::vector<std::string> find_cmd = {"find", big, "-maxdepth", "1", "-printf", "%s %T@ %m %y\n"};

    run_whole(find_cmd);  // warm the cache and the program's pages
    run_whole(open_cmd);
    std::vector<double> find_t, open_t, list_t, serial_t, names_t;
    for (int i = 0; i < runs; ++i) {
        find_t.push_back(run_whole(find_cmd));
        open_t.push_back(run_whole(open_cmd));
        const auto t0 = Clock::now();
        (void)vfs::LocalVfs::shared()->list(big);
        list_t.push_back(since(t0));
        const auto t1 = Clock::now();
        (void)vfs::local_list(big);
        serial_t.push_back(since(t1));
        const auto t2 = Clock::now();
        (void)vfs::LocalVfs::shared()->list_names_first(big);
        names_t.push_back(since(t2));
    }
    std::sort(names_t.begin(), names_t.end());
    std::sort(serial_t.begin(), serial_t.end());
    std::sort(find_t.begin(), find_t.end());
    std::sort(open_t.begin(), open_t.end());
    std::sort(list_t.begin(), list_t.end());
    const double ratio = open_t.front() / find_t.front();
    fmt::print(
        "first paint of a folder of {} entries, whole process: {:.1f} ms (range {:.1f}-{:.1f}); find "
        "-maxdepth 1 -printf '%s %T@ %m %y\\n' {:.1f} ms (range {:.1f}-{:.1f}); ratio of the fastest {:.2f}, of the "
        "medians {:.2f} (goal: medians <= 1.0); in-process listing alone {:.1f} ms, with one thread {:.1f} ms, its "
        "names alone {:.1f} ms\n",
        entries, open_t.front() * 1e3, open_t.front() * 1e3, open_t.back() * 1e3, find_t.front() * 1e3,
        find_t.front() * 1e3, find_t.back() * 1e3, ratio, open_t[open_t.size() / 2] / find_t[find_t.size() / 2],
        list_t.front() * 1e3, serial_t.front() * 1e3, names_t.front() * 1e3);
    return open_t[open_t.size() / 2] <= find_t[find_t.size() / 2] ? 0 : 1;
}
