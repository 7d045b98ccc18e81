// The window's memory per entry of a large open folder, as a whole process:
// the window shows a folder of 200 000 files with names of 20 to 40 bytes in
// its left panel, and the same window shows an empty folder there; the
// difference of their resident memory, divided by the entries, is printed
// at three moments (the first painted names, the whole listing in, and two
// seconds later when it has settled) and as the peak (VmHWM). Goal: the
// settled figure and the peak at most 150 bytes per entry. The peers, in
// the same run and measured the same way (their peak on the folder minus
// their peak on the empty folder), are `ls -l` and
// `find DIR -maxdepth 1 -printf '%s %T@ %m %y\n'`, whole processes with
// their output sent to /dev/null.
// Usage: bench_listing_memory [--entries 200000] [--runs 3] [--dir PARENT]
//        bench_listing_memory --child FOLDER OTHER   (one opening; used by the bench)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QThread>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "zorvik/base/temp_dir.hpp"

using namespace zorvik;

namespace {

// VmRSS and VmHWM of this process in KiB.
struct Resident {
    long now = 0, peak = 0;
};

Resident resident() {
    Resident r;
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return r;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) r.now = std::strtol(line + 6, nullptr, 10);
        if (std::strncmp(line, "VmHWM:", 6) == 0) r.peak = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return r;
}

// The child: the window on `folder` (left) and `other` (right); prints the
// resident memory at the first painted rows, with the whole listing in, and
// settled, then the peak, in KiB, on one line.
int child(int argc, char** argv, const std::string& folder, const std::string& other) {
    QApplication qapp(argc, argv);
    const auto window = bench::show_window(folder, other);
    ui::MainWindow& w = *window;
    // An empty folder shows its ".." row only: no listing rows to wait for.
    const auto& tab = w.app().panels[app::kLeft].active_tab();
    if (tab.location != folder) return 1;
    if (!std::filesystem::is_empty(folder)) bench::wait_first_paint(w, folder);
    const Resident names = resident();
    bench::wait_loaded(w);
    const Resident loaded = resident();
    const auto t0 = bench::Clock::now();
    while (bench::since(t0) < 2.0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(20);
    }
    const Resident settled = resident();
    std::printf("%ld %ld %ld %ld %zu\n", names.now, loaded.now, settled.now, settled.peak, tab.entries.size());
    std::fflush(nullptr);
    ::_exit(0);
}

// Runs a program with its output to /dev/null; its peak resident memory in
// KiB, or -1 when it failed. The output of `capture` (when not null) is read
// from its standard output instead.
long run_peak(const std::vector<std::string>& argv, std::string* capture = nullptr) {
    int out[2] = {-1, -1};
    if (capture && ::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(capture ? out[1] : null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (capture) {
        ::close(out[1]);
        char buf[512];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0) capture->append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
    }
    int status = 0;
    struct rusage ru {};
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss;
}

// A new folder of `n` empty files whose names are 20 to 40 bytes long,
// created out of name order.
bool fill_long_names(const std::string& dir, std::size_t n) {
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    static const char kWords[] = "quarterly-report-holiday-photos-invoice-draft-final-backup-";
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = (i * 7919) % n;
        const std::size_t length = 20 + (k * 13) % 21;  // 20..40
        std::string name = fmt::format("{:07}-", k);
        const std::string ext = k % 3 == 0 ? ".txt" : ".dat";
        name.append(kWords, length - name.size() - ext.size());
        name += ext;
        const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

struct Figures {
    double names = 0, loaded = 0, settled = 0, peak = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") return child(argc, argv, argv[2], argv[3]);
    auto o = bench::parse_options(argc, argv);
    if (o.runs == 5) o.runs = 3;
    auto root = base::TempDir::create_in(o.parent, "zorvik-bench-listing-memory-");
    if (!root) {
        std::fprintf(stderr, "could not make a folder in %s\n", o.parent.c_str());
        return 1;
    }
    const std::string big = root->path() + "/big", empty = root->path() + "/empty", small = root->path() + "/small";
    if (!fill_long_names(big, o.entries) || !fill_long_names(empty, 0) || !fill_long_names(small, 100)) {
        std::fprintf(stderr, "could not fill the folders\n");
        return 1;
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    const std::string me(self, static_cast<std::size_t>(n));

    // One window's figures in KiB: names, loaded, settled, peak.
    auto window = [&](const std::string& folder, std::size_t expect) -> std::vector<long> {
        std::string text;
        if (run_peak({me, "--child", folder, small}, &text) < 0) {
            std::fprintf(stderr, "the window on %s failed\n", folder.c_str());
            std::exit(1);
        }
        std::vector<long> v(5, 0);
        if (std::sscanf(text.c_str(), "%ld %ld %ld %ld %ld", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5 ||
            static_cast<std::size_t>(v[4]) != expect) {
            std::fprintf(stderr, "the window on %s listed something else: %s\n", folder.c_str(), text.c_str());
            std::exit(1);
        }
        return v;
    };
    auto per_entry = [&](long big_kib, long empty_kib) {
        return static_cast<double>(big_kib - empty_kib) * 1024.0 / static_cast<double>(o.entries);
    };
    std::vector<Figures> runs;
    std::vector<double> ls_runs, find_runs;
    const std::vector<std::string> ls_big = {"ls", "-l", big}, ls_empty = {"ls", "-l", empty};
    const std::vector<std::string> find_big = {"find", big, "-maxdepth", "1", "-printf", "%s %T@ %m %y\n"};
    const std::vector<std::string> find_empty = {"find", empty, "-maxdepth", "1", "-printf", "%s %T@ %m %y\n"};
    run_peak(find_big);  // warm the cache
    for (int i = 0; i < o.runs; ++i) {
        const auto b = window(big, o.entries);
        const auto e = window(empty, 0);
        runs.push_back({per_entry(b[0], e[0]), per_entry(b[1], e[1]), per_entry(b[2], e[2]), per_entry(b[3], e[3])});
        ls_runs.push_back(per_entry(run_peak(ls_big), run_peak(ls_empty)));
        find_runs.push_back(per_entry(run_peak(find_big), run_peak(find_empty)));
    }
    auto med = [&](double Figures::*f) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*f);
        return bench::median(v);
    };
    const double settled = med(&Figures::settled), peak = med(&Figures::peak);
    const double ls = bench::median(ls_runs), find = bench::median(find_runs);
    fmt::print(
        "memory of the window with a folder of {} entries (names of 20-40 bytes) open, minus an empty folder, "
        "bytes per entry, median of {} runs: first painted names {:.0f}, whole listing in {:.0f}, settled {:.0f}, "
        "peak {:.0f} (goal: settled and peak <= 150); peers' peak: ls -l {:.0f}, find -printf {:.0f}; ratio "
        "settled / ls -l {:.2f}, peak / ls -l {:.2f}\n",
        o.entries, o.runs, med(&Figures::names), med(&Figures::loaded), settled, peak, ls, find, settled / ls,
        peak / ls);
    return settled <= 150 && peak <= 150 ? 0 : 1;
}
