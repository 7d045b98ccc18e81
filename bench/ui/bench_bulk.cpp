// Bulk file operations through the window's own path: the files of the left
// panel are selected (Ctrl+A), F5 or F8 (or Shift+F8) is pressed and the
// dialog confirmed with Enter; the clock runs from the confirming key until
// the queue is idle. Each figure is printed against its peer process run on
// the same files in the same run:
//  - copy of N files      against `cp -r`, goal <= 1.2;
//  - delete of N files    against `rm -r`, goal <= 1.2;
//  - trash of N files     against `mv -t TRASH` (one rename(2) per file into
//                         a trash folder on the same volume), goal <= 2.0.
// While a job runs a cursor key is posted every 20 ms; the slowest answer
// (key posted until the App's cursor moved) must stay under 50 ms. The
// resident memory the operation adds is printed for N and for N/4, so that
// growth per file shows. Each line gives the ratio of the bests and of the
// medians of the runs.
// Usage: bench_ui_bulk [--files 20000] [--size 1024] [--dir PARENT] [--runs 1]
//                      [--only copy|delete|trash]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTest>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/fonts.hpp"
#include "ui/main_window.hpp"
#include "zorvik/base/temp_dir.hpp"

using namespace zorvik;
using bench::Clock;
using bench::since;
namespace fs = std::filesystem;

extern char** environ;

namespace {

bool fill(const std::string& dir, std::size_t n, std::size_t size) {
    fs::create_directories(dir);
    const std::string data(size, 'x');
    for (std::size_t i = 0; i < n; ++i) {
        const std::string p = fmt::format("{}/file-{:06}.dat", dir, i);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        ::close(fd);
        if (!ok) return false;
    }
    return true;
}

std::size_t count(const std::string& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

double run_process(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print(stderr, "{} failed\n", argv[0]);
    return s;
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

struct Result {
    double seconds = 0;
    double worst_key_ms = 0;
    std::size_t keys = 0;
    long rss_growth_kib = 0;
};

enum class Op { Copy, Delete, Trash };

// One operation on the files of `left` through the window.
Result through_window(Op op, const std::string& left, const std::string& right) {
    config::Config cfg;
    cfg.left_tabs = {left};
    cfg.right_tabs = {right};
    cfg.window_width = 1280;
    cfg.window_height = 800;
    ui::MainWindow w(app::App::start(cfg, std::nullopt, env::default_app_env()));
    w.on_exit = [] {};
    w.resize(1280, 800);
    w.show();
    auto& a = w.app();
    auto loaded = [&] {
        return !a.panels[app::kLeft].active_tab().loading && !a.panels[app::kRight].active_tab().loading;
    };
    while (!loaded()) QCoreApplication::processEvents();
    auto key = [&](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &w;
        QTest::keyClick(target, k, m);
        QCoreApplication::processEvents();
    };
    key(Qt::Key_A, Qt::ControlModifier);
    if (op == Op::Copy) key(Qt::Key_F5);
    if (op == Op::Delete) key(Qt::Key_F8, Qt::ShiftModifier);
    if (op == Op::Trash) key(Qt::Key_F8);
    if (!a.dialog) fmt::print(stderr, "no dialog opened\n");
    const long rss0 = rss_kib();
    long rss_max = rss0;
    Result r;
    const auto t0 = Clock::now();
    key(Qt::Key_Return);
    // The targets are looked at in a task before the job is queued: the
    // clock runs from the key through that look to the queue's end.
    while (!a.transfers.busy() && since(t0) < 60) QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (!a.transfers.busy()) fmt::print(stderr, "no job started within 60 s\n");
    bool down = true;
    std::optional<Clock::time_point> key_sent;
    std::size_t cursor_before = 0;
    auto last_key = Clock::now();
    std::uint64_t polls = 0;
    while (a.transfers.busy()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        const auto& tab = a.panels[app::kLeft].active_tab();
        if (key_sent && tab.cursor != cursor_before) {
            r.worst_key_ms = std::max(r.worst_key_ms, since(*key_sent) * 1e3);
            ++r.keys;
            key_sent.reset();
        }
        if (!key_sent && Clock::now() - last_key > std::chrono::milliseconds(20)) {
            cursor_before = tab.cursor;
            if (cursor_before == 0) down = true;
            QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &w;
            QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, down ? Qt::Key_Down : Qt::Key_Up,
                                                              Qt::NoModifier));
            QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, down ? Qt::Key_Down : Qt::Key_Up,
                                                              Qt::NoModifier));
            down = !down;
            key_sent = Clock::now();
            last_key = *key_sent;
        }
        if (++polls % 256 == 0) rss_max = std::max(rss_max, rss_kib());
    }
    r.seconds = since(t0);
    r.rss_growth_kib = std::max(rss_max, rss_kib()) - rss0;
    if (const auto& run = a.transfers.running(); run && run->outcome && !run->outcome->is_done())
        fmt::print(stderr, "the job ended with: {}\n", run->outcome->message);
    return r;
}

// The figures of one operation over several runs: the best and the range
// of both sides, the ratio of the bests, the slowest key of all runs and
// the largest memory growth.
struct Series {
    std::vector<double> window, peer;
    double worst_key_ms = 0;
    std::size_t keys = 0;
    long rss_growth_kib = 0;
    void add(const Result& r, double peer_s) {
        window.push_back(r.seconds);
        peer.push_back(peer_s);
        worst_key_ms = std::max(worst_key_ms, r.worst_key_ms);
        keys += r.keys;
        rss_growth_kib = std::max(rss_growth_kib, r.rss_growth_kib);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void report(const char* what, std::size_t n, const Series& s, const char* peer_name, double goal) {
    if (s.window.empty()) return;
    const auto [wmin, wmax] = std::minmax_element(s.window.begin(), s.window.end());
    const auto [pmin, pmax] = std::minmax_element(s.peer.begin(), s.peer.end());
    // On a busy machine the medians say more than the bests.
    const double wmed = median(s.window), pmed = median(s.peer);
    fmt::print(
        "{} {} files, {} runs: window best {:.3f} s median {:.3f} s (range {:.3f}-{:.3f}), {} best {:.3f} s "
        "median {:.3f} s (range {:.3f}-{:.3f}), ratio of bests {:.2f}, of medians {:.2f} (goal <= {:.1f}); "
        "slowest key {:.1f} ms over {} keys (goal < 50); memory added {:.1f} MiB ({:.2f} KiB per file)\n",
        what, n, s.window.size(), *wmin, wmed, *wmin, *wmax, peer_name, *pmin, pmed, *pmin, *pmax, *wmin / *pmin,
        wmed / pmed, goal, s.worst_key_ms, s.keys, static_cast<double>(s.rss_growth_kib) / 1024.0,
        static_cast<double>(s.rss_growth_kib) / static_cast<double>(n));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t files = 20000, size = 1024, runs = 1;
    std::string parent = "/tmp", only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--files") files = std::stoul(argv[i + 1]);
        if (a == "--size") size = std::stoul(argv[i + 1]);
        if (a == "--dir") parent = argv[i + 1];
        if (a == "--runs") runs = std::max<std::size_t>(1, std::stoul(argv[i + 1]));
        if (a == "--only") only = argv[i + 1];  // copy, delete or trash
    }
    auto wanted = [&](const char* op) { return only.empty() || only == op; };
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto root = base::TempDir::create_in(parent, "zorvik-bench-bulk-");
    if (!root) return 1;
    const std::string r = root->path();
    // The home trash lives on the same volume as the files.
    setenv("XDG_DATA_HOME", (r + "/data").c_str(), 1);
    fs::create_directories(r + "/data/Trash/files");
    fs::create_directories(r + "/data/Trash/info");
    QApplication qapp(argc, argv);
    ui::register_embedded_fonts();
    i18n::install_catalogues("en");

    for (std::size_t n : {files / 4, files}) {
        Series copies, deletes, trashes;
        for (std::size_t run = 0; run < runs; ++run) {
            const std::string src = r + "/src", dst = r + "/dst", peer_dst = r + "/peer-dst", trash = r + "/peer-trash";
            fs::remove_all(src);
            fs::remove_all(dst);
            fs::remove_all(peer_dst);
            if (!fill(src, n, size)) return 1;
            fs::create_directories(dst);
            ::sync();
            if (wanted("copy") || wanted("delete")) {
                const double cp = run_process({"cp", "-r", src, peer_dst});
                if (wanted("copy")) {
                    copies.add(through_window(Op::Copy, src, dst), cp);
                    if (count(dst) != n) fmt::print(stderr, "copy: {} of {} files arrived\n", count(dst), n);
                } else {
                    run_process({"cp", "-r", src + "/.", dst});
                }
            }
            if (wanted("delete")) {
                const double rm = run_process({"rm", "-r", peer_dst});
                deletes.add(through_window(Op::Delete, dst, src), rm);
                if (count(dst) != 0) fmt::print(stderr, "delete: {} files left\n", count(dst));
            }
            fs::remove_all(peer_dst);
            if (wanted("trash")) {
                // The peer renames copies of the same files into a folder of its own.
                fs::create_directories(trash);
                run_process({"cp", "-r", src, peer_dst});
                std::vector<std::string> mv{"find",  peer_dst, "-mindepth", "1",   "-maxdepth", "1",
                                            "-exec", "mv",     "-t",        trash, "{}",        "+"};
                const double peer_mv = run_process(mv);
                trashes.add(through_window(Op::Trash, src, dst), peer_mv);
                if (count(src) != 0) fmt::print(stderr, "trash: {} files left\n", count(src));
            }
            fs::remove_all(trash);
            fs::remove_all(peer_dst);
            fs::remove_all(r + "/data/Trash");
            fs::create_directories(r + "/data/Trash/files");
            fs::create_directories(r + "/data/Trash/info");
        }
        report("copy", n, copies, "cp -r", 1.2);
        report("delete", n, deletes, "rm -r", 1.2);
        report("trash", n, trashes, "mv -t (rename(2) each)", 2.0);
    }
    return 0;
}
