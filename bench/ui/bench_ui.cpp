// Benchmarks of the main window, each printing its ratio against the peer
// measured in the same run:
//  1. opening a folder of 200 000 entries in a panel (list, sort, build the
//     view, first paint) against LocalVfs::list alone on the same folder;
//     goal <= 1.5; beside it the time until the whole listing (with every
//     entry's attributes) is in;
//  2. one painted frame of the row list at 1 000 000 rows against 100 rows;
//     goal <= 1.2;
//  3. a cursor key press until the repaint, in a folder of 200 000 entries
//     against one of 1 000; goal: flat (about 1.0).
// Usage: bench_ui [--entries 200000] [--runs 5] [--dir PARENT]
#include <QApplication>
#include <QKeyEvent>
#include <QPixmap>
#include <QTest>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "app/listing.hpp"
#include "bench_common.hpp"
#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/fonts.hpp"
#include "vfs/local_vfs.hpp"

using namespace zorvik;
using bench::Clock;
using bench::median;
using bench::since;

namespace {

config::Config config_for(const std::string& left) {
    config::Config cfg;
    cfg.left_tabs = {left};
    cfg.right_tabs = {left};
    return cfg;
}

// In a window showing `start`, goes to `dir` in the left panel and runs
// until the list has painted its first frame of the new listing, then on
// until the whole listing is in: both times.
std::pair<double, double> open_once(const std::string& start, const std::string& dir) {
    ui::MainWindow w(app::App::start(config_for(start), std::nullopt, env::default_app_env()));
    w.on_exit = [] {};
    w.resize(1280, 800);
    w.show();
    bench::wait_loaded(w);
    const auto t0 = Clock::now();
    w.send(app::msg::Panel{app::panel::GoToLocal{dir}, app::kLeft});
    bench::wait_first_paint(w, dir);
    const double first = since(t0);
    bench::wait_loaded(w);
    return {first, since(t0)};
}

double list_once(const std::string& dir) {
    auto vfs = vfs::LocalVfs::shared();
    const auto t0 = Clock::now();
    auto r = vfs->list(dir);
    const double s = since(t0);
    if (!r) std::fprintf(stderr, "list failed\n");
    return s;
}

double paint_frame(std::uint64_t rows, int frames) {
    widget_ext::VirtualRowList list;
    list.resize(640, 760);
    list.set_row_height(19);
    list.set_text_size(13);
    list.set_row_count(rows);
    list.set_cursor(rows / 2);
    list.set_scroll_request(widget_ext::ScrollRequest::to_row(rows / 2), 1);
    list.set_row_builder([](std::uint64_t r, const QColor&, const QColor&) {
        using widget_ext::Cell;
        return std::vector<Cell>{Cell::portion_cell(QStringLiteral(" \uf15b entry-%1").arg(r), 1),
                                 Cell::fixed_cell(QStringLiteral("txt"), 80),
                                 Cell::fixed_cell(QStringLiteral("1.5 kB"), 100),
                                 Cell::fixed_cell(QStringLiteral("2026-12-21 16:00"), 150),
                                 Cell::fixed_cell(QStringLiteral("-rw-r--r--"), 110)};
    });
    QPixmap frame(list.size());
    for (int i = 0; i < 5; ++i) list.render(&frame);  // warm up, apply the scroll request
    std::vector<double> v;
    for (int i = 0; i < frames; ++i) {
        const auto t0 = Clock::now();
        list.render(&frame);
        v.push_back(since(t0));
    }
    if (list.rows_built_last_paint() == 0) std::fprintf(stderr, "the row list painted no rows\n");
    return median(v);
}

// Cursor key presses in a window showing `dir`: press Down, run the queue
// and repaint the list; the median time per press.
double key_to_repaint(const std::string& dir, int presses) {
    ui::MainWindow w(app::App::start(config_for(dir), std::nullopt, env::default_app_env()));
    w.on_exit = [] {};
    w.resize(1280, 800);
    w.show();
    auto* list = w.panel(app::kLeft)->row_list();
    bench::wait_loaded(w);
    QPixmap frame(list->size());
    std::vector<double> v;
    for (int i = 0; i < presses; ++i) {
        const auto before = w.view_passes();
        const auto t0 = Clock::now();
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &w;
        QTest::keyClick(target, Qt::Key_Down);
        while (w.view_passes() == before) QCoreApplication::processEvents();
        list->render(&frame);
        v.push_back(since(t0));
    }
    return median(v);
}

}  // namespace

int main(int argc, char** argv) {
    const auto [entries, runs, parent] = bench::parse_options(argc, argv);
    QApplication qapp(argc, argv);
    ui::register_embedded_fonts();
    i18n::install_catalogues("en");

    const auto folders = bench::make_folders(parent, "zorvik-bench-ui-", entries, 1000);
    if (!folders) return 1;
    const std::string& big = folders->big;
    const std::string& small = folders->small;
    list_once(big);  // warm the cache

    std::vector<double> list_t, open_t, whole_t;
    for (int i = 0; i < runs; ++i) {
        list_t.push_back(list_once(big));
        const auto [first, whole] = open_once(small, big);
        open_t.push_back(first);
        whole_t.push_back(whole);
    }
    const double l = median(list_t), o = median(open_t);
    fmt::print(
        "open folder of {} entries: LocalVfs::list {:.1f} ms, open+sort+view+first paint {:.1f} ms, ratio "
        "{:.2f} (goal <= 1.5); until every attribute is in {:.1f} ms\n",
        entries, l * 1e3, o * 1e3, o / l, median(whole_t) * 1e3);
    // The share of the App's sort in the opening (the tab's own sort).
    std::vector<double> sort_t;
    for (int i = 0; i < runs; ++i) {
        auto listed = vfs::LocalVfs::shared()->list(big);
        if (!listed) break;
        app::EntryList entries(*listed);
        const auto t0 = Clock::now();
        app::sort_listing(entries, app::SortKey::Name, true, {});
        sort_t.push_back(since(t0));
    }
    if (!sort_t.empty()) fmt::print("  of which the tab's sort by name alone: {:.1f} ms\n", median(sort_t) * 1e3);
    std::fflush(stdout);

    const double p100 = paint_frame(100, 200), pmillion = paint_frame(1000000, 200);
    fmt::print("row list frame: 100 rows {:.3f} ms, 1000000 rows {:.3f} ms, ratio {:.2f} (goal <= 1.2)\n", p100 * 1e3,
               pmillion * 1e3, pmillion / p100);
    std::fflush(stdout);

    const double ksmall = key_to_repaint(small, 100), kbig = key_to_repaint(big, 100);
    fmt::print("cursor key to repaint: 1000 entries {:.3f} ms, {} entries {:.3f} ms, ratio {:.2f} (goal: flat)\n",
               ksmall * 1e3, entries, kbig * 1e3, kbig / ksmall);
    return 0;
}
