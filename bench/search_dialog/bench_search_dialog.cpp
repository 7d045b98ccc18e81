// A search matching every file of a generated tree (500,000 files by
// default), run in the real window until the dialog's list holds every hit,
// against the search program's own run on the same manifest with its output
// sent to /dev/null. Prints the best of three of each and the ratio.
#include <QApplication>
#include <QElapsedTimer>

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "env/default_env.hpp"
#include "search_host/search_host.hpp"
#include "ui/main_window.hpp"
#include "util/temp_manifest.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"

using namespace zorvik;
namespace fs = std::filesystem;

namespace {

// Every name ends in .txt, so the "*.txt" searches must hit exactly `files` entries, which main
// checks at the end. The tree is left in place for later runs.
std::string make_tree(std::size_t files) {
    const std::string tree = fmt::format("/tmp/zorvik-bench-search-dialog-{}", files);
    // The marker is written last, so a tree whose generation was interrupted lacks it and is
    // removed and built again. It lies beside the tree, not inside, and is never among the hits.
    if (fs::exists(tree + ".done")) return tree;
    fs::remove_all(tree);
    fmt::print("generating {} files into {}\n", files, tree);
    for (std::size_t i = 0; i < files; ++i) {
        // The folder changes only at multiples of 500, which is why it is created just there. For
        // i = 12500 it is d001/e05, since 12500 / 500 = 25 and 25 % 20 = 5.
        const std::string dir = fmt::format("{}/d{:03}/e{:02}", tree, i / 10000, (i / 500) % 20);
        if (i % 500 == 0) fs::create_directories(dir);
        std::ofstream(fmt::format("{}/file{:07}.txt", dir, i));
    }
    std::ofstream(tree + ".done");
    return tree;
}

// Times the program from spawn to exit; writing the manifest and removing its folder stay outside
// the measured span.
double program_alone(const std::string& program, const std::string& tree) {
    search_host::SearchJob job;
    job.program = program;
    job.mask = "*.txt";
    job.root = tree;
    auto written = util::write_temp_manifest("zorvik-search-", search_host::search_manifest(job, {}));
    if (!written) throw std::runtime_error(written.error());
    base::SpawnOptions o;
    o.argv = {program, "--manifest", written->manifest};
    o.stdin_mode = base::Stdio::Pipe;
    o.stdout_mode = base::Stdio::Null;
    o.stderr_mode = base::Stdio::Null;
    const auto t0 = std::chrono::steady_clock::now();
    auto child = base::spawn(o);
    if (!child) throw std::runtime_error("spawn failed");
    child->wait();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fs::remove_all(written->folder);
    return s;
}

// The search host alone: its updates taken as fast as they come.
double host_alone(const std::string& program, const std::string& tree) {
    auto [tx, rx] = base::make_channel<search_host::SearchUpdate>(8192);
    search_host::SearchJob job;
    job.program = program;
    job.mask = "*.txt";
    job.root = tree;
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    // The sender goes into the job and the job into the thread, so the loop below ends when the
    // host side lets go of it.
    job.updates = std::move(tx);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread host([job = std::move(job)]() mutable { search_host::run_search_job(std::move(job)); });
    // Updates are dropped unread, which leaves out the cost of showing them.
    while (rx.recv()) {
    }
    host.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    const std::string app_dir = argc > 1 ? argv[1] : "build/bench/app-dir";
    const std::size_t files = std::getenv("ZORVIK_BENCH_FILES") ? std::strtoul(std::getenv("ZORVIK_BENCH_FILES"), nullptr, 10)
                                                                : 500000;
    const std::string tree = make_tree(files);
    const std::string program = base::path_join(app_dir, "zorvik_search");

    config::Config cfg;
    cfg.left_tabs = {tree};
    cfg.right_tabs = {tree};
    ui::MainWindow window(app::App::start(cfg, std::nullopt, env::default_app_env()));
    window.on_exit = [] {};
    // The folder `program` was taken from, set before any search starts.
    window.app().program_dir = app_dir;
    window.resize(1200, 800);
    window.show();
    // Looks the dialog up afresh on each call, because handling events may replace or close it; a
    // pointer kept across processEvents could dangle. Gives null if there is no dialog or it is of
    // another kind.
    auto dlg = [&]() -> app::dialog::Search* {
        return window.app().dialog ? std::get_if<app::dialog::Search>(&*window.app().dialog) : nullptr;
    };
    window.send(app::msg::RunCommand{cmd::Command(cmd::CommandId::SearchFor)});
    window.send(app::msg::Inner{app::inner::Search{app::search::MaskEdited{"*.txt"}}});
    while (!dlg()) qt.processEvents();

    double best_alone = 1e9, best_window = 1e9, best_host = 1e9;
    std::size_t hits = 0;
    // The three measurements take turns, so a slow spell of the machine or a cold file cache does
    // not fall on one of them alone, and the best of each is kept.
    for (int run = 0; run < 3; ++run) {
        best_alone = std::min(best_alone, program_alone(program, tree));
        best_host = std::min(best_host, host_alone(program, tree));
        QElapsedTimer t;
        t.start();
        window.send(app::msg::Inner{app::inner::Search{app::search::Start{}}});
        // Blocks until events come instead of spinning, so the waiting window does not take
        // processor time from the search it is timing.
        do qt.processEvents(QEventLoop::WaitForMoreEvents);
        while (!dlg() || dlg()->status == app::SearchStatus::Running);
        best_window = std::min(best_window, static_cast<double>(t.nsecsElapsed()) / 1e9);
        // Read after the clock has been taken; the count of the last run is the one reported and
        // checked.
        hits = dlg()->hits.size();
    }
    fmt::print("search of {} files: program alone to /dev/null {:.3f} s; search host alone {:.3f} s; hits in the "
               "dialog list {:.3f} s ({} hits); ratio {:.2f} (<= 1.30 wanted); window over host {:.2f}\n",
               files, best_alone, best_host, best_window, hits, best_window / best_alone, best_window / best_host);
    // Succeeds only if the list is complete and fast enough: with 0.500 s for the program alone,
    // the window may take up to 0.650 s.
    return hits == files && best_window <= 1.3 * best_alone ? 0 : 1;
}
