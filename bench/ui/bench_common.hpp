// What the main window's benchmarks share: the clock, the figures of a run
// series, the options, the test folders and the wait for the first frame of
// a listing in the real window.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPixmap>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/fonts.hpp"
#include "ui/main_window.hpp"
#include "ui/panel_view.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/widget_ext/virtual_row_list.hpp"

namespace zorvik::bench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The options every benchmark here takes: --entries n, --runs n, --dir parent.
struct Options {
    std::size_t entries = 200000;
    int runs = 5;
    std::string parent = "/tmp";
};

inline Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--entries") o.entries = std::stoul(argv[i + 1]);
        if (a == "--runs") o.runs = std::stoi(argv[i + 1]);
        if (a == "--dir") o.parent = argv[i + 1];
    }
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return o;
}

// A new folder of `n` empty files named entry-NNNNNNN.txt or .dat, created
// out of name order.
inline bool fill(const std::string& dir, std::size_t n) {
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string p = fmt::format("{}/entry-{:07}.{}", dir, (i * 7919) % n, i % 3 == 0 ? "txt" : "dat");
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

// A temporary folder (removed with it) in `parent` holding the folders
// "big" and "small" of `big_n` and `small_n` entries; nothing, said on
// standard error, when they cannot be made.
struct Folders {
    base::TempDir root;
    std::string big, small;
};

inline std::optional<Folders> make_folders(const std::string& parent, const std::string& prefix, std::size_t big_n,
                                           std::size_t small_n) {
    auto root = base::TempDir::create_in(parent, prefix);
    if (!root) {
        std::fprintf(stderr, "could not make a folder in %s\n", parent.c_str());
        return std::nullopt;
    }
    Folders f{std::move(*root), {}, {}};
    f.big = f.root.path() + "/big";
    f.small = f.root.path() + "/small";
    if (!fill(f.big, big_n) || !fill(f.small, small_n)) {
        std::fprintf(stderr, "could not fill the folders\n");
        return std::nullopt;
    }
    return f;
}

// The program's window on `left` and `right` (whose QApplication the
// caller holds), shown at 1280x800 and never asking to quit.
inline std::unique_ptr<ui::MainWindow> show_window(const std::string& left, const std::string& right) {
    ui::register_embedded_fonts();
    i18n::install_catalogues("en");
    config::Config cfg;
    cfg.left_tabs = {left};
    cfg.right_tabs = {right};
    auto w = std::make_unique<ui::MainWindow>(app::App::start(cfg, std::nullopt, env::default_app_env()));
    w->on_exit = [] {};
    w->resize(1280, 800);
    w->show();
    return w;
}

// Runs the event loop until the left list has painted rows of `folder`:
// the first screen of its listing, whatever of it is still on its way.
inline void wait_first_paint(ui::MainWindow& w, const std::string& folder) {
    auto* list = w.panel(app::kLeft)->row_list();
    QPixmap frame(list->size());
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        const auto& tab = w.app().panels[app::kLeft].active_tab();
        if (tab.location == folder && tab.row_count() > 1) {
            list->render(&frame);
            if (list->rows_built_last_paint() > 0) return;
        }
    }
}

// Runs the event loop until both panels hold their whole listings.
inline void wait_loaded(ui::MainWindow& w) {
    while (w.app().panels[app::kLeft].active_tab().loading || w.app().panels[app::kRight].active_tab().loading)
        QCoreApplication::processEvents();
}

}  // namespace zorvik::bench
