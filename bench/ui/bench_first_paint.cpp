// Opening a folder of 200 000 entries to the first painted frame, as a
// whole process: the program starts, shows the main window (offscreen) on
// the folder, paints the first screen of the listing and exits. Its peer,
// in the same run, is `find DIR -maxdepth 1 -printf '%s %T@ %m %y\n'` with
// its output sent to /dev/null, also a whole process. Goal: at most 1.0.
// Prints the quietest (fastest) run of each, their ratio, and the range.
// Usage: bench_first_paint [--entries 200000] [--runs 5] [--dir PARENT]
//        bench_first_paint --child FOLDER OTHER   (one opening; used by the bench)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QPixmap>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "ui/fonts.hpp"
#include "ui/main_window.hpp"
#include "ui/panel_view.hpp"
#include "vfs/local_ops.hpp"
#include "vfs/local_vfs.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/widget_ext/virtual_row_list.hpp"

using namespace zorvik;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool fill(const std::string& dir, std::size_t n) {
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string p = fmt::format("{}/entry-{:07}.{}", dir, (i * 7919) % n, i % 3 == 0 ? "txt" : "dat");
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

// The child: the window on `folder` (left) and `other` (right) until the
// left list has painted rows of the folder; then out at once.
int child(int argc, char** argv, const std::string& folder, const std::string& other) {
    QApplication qapp(argc, argv);
    ui::register_embedded_fonts();
    i18n::install_catalogues("en");
    config::Config cfg;
    cfg.left_tabs = {folder};
    cfg.right_tabs = {other};
    ui::MainWindow w(app::App::start(cfg, std::nullopt, app::default_app_env()));
    w.on_exit = [] {};
    w.resize(1280, 800);
    w.show();
    auto* list = w.panel(app::kLeft)->row_list();
    QPixmap frame(list->size());
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        const auto& tab = w.app().panels[app::kLeft].active_tab();
        if (tab.location == folder && !tab.loading && tab.row_count() > 1) {
            list->render(&frame);
            if (list->rows_built_last_paint() > 0) break;
        }
    }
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
    std::size_t entries = 200000;
    int runs = 5;
    std::string parent = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--entries") entries = std::stoul(argv[i + 1]);
        if (a == "--runs") runs = std::stoi(argv[i + 1]);
        if (a == "--dir") parent = argv[i + 1];
    }
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto root = base::TempDir::create_in(parent, "zorvik-bench-first-paint-");
    if (!root) return 1;
    const std::string big = root->path() + "/big", small = root->path() + "/small";
    if (!fill(big, entries) || !fill(small, 100)) {
        std::fprintf(stderr, "could not fill the folders\n");
        return 1;
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    const std::string me(self, static_cast<std::size_t>(n));
    const std::vector<std::string> open_cmd = {me, "--child", big, small};
    const std::vector<std::string> find_cmd = {"find", big, "-maxdepth", "1", "-printf", "%s %T@ %m %y\n"};

    run_whole(find_cmd);  // warm the cache and the program's pages
    run_whole(open_cmd);
    std::vector<double> find_t, open_t, list_t, serial_t;
    for (int i = 0; i < runs; ++i) {
        find_t.push_back(run_whole(find_cmd));
        open_t.push_back(run_whole(open_cmd));
        const auto t0 = Clock::now();
        (void)vfs::LocalVfs::shared()->list(big);
        list_t.push_back(since(t0));
        const auto t1 = Clock::now();
        (void)vfs::local_list(big);
        serial_t.push_back(since(t1));
    }
    std::sort(serial_t.begin(), serial_t.end());
    std::sort(find_t.begin(), find_t.end());
    std::sort(open_t.begin(), open_t.end());
    std::sort(list_t.begin(), list_t.end());
    const double ratio = open_t.front() / find_t.front();
    fmt::print(
        "first paint of a folder of {} entries, whole process: {:.1f} ms (range {:.1f}-{:.1f}); find "
        "-maxdepth 1 -printf '%s %T@ %m %y\\n' {:.1f} ms (range {:.1f}-{:.1f}); ratio {:.2f} (goal <= 1.0; "
        "medians {:.2f}); in-process listing alone {:.1f} ms, with one thread {:.1f} ms\n",
        entries, open_t.front() * 1e3, open_t.front() * 1e3, open_t.back() * 1e3, find_t.front() * 1e3,
        find_t.front() * 1e3, find_t.back() * 1e3, ratio, open_t[open_t.size() / 2] / find_t[find_t.size() / 2],
        list_t.front() * 1e3, serial_t.front() * 1e3);
    return ratio <= 1.0 ? 0 : 1;
}
