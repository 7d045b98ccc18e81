// The folder watcher in the real window on a temporary folder:
//  1. latency: a file created right after a watcher reload is listed after
//     the rest of the throttle interval and one listing; printed as the
//     ratio against (interval + one listing) measured in the same run,
//     goal <= 1.2; the first change after a quiet time is listed at once;
//  2. a burst of 10 000 creations: the number of reloads against the
//     throttle's bound (1 + burst time / interval), the burst's last file
//     listed at the end, and the longest time a key press waited to be
//     handled during the burst against 50 ms.
// Usage: watch_bench [--interval-secs 1]
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/main_window.hpp"
#include "zorvik/base/temp_dir.hpp"

using namespace zorvik;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

bool shows(const app::App& a, const std::string& name) {
    for (const auto& e : a.panels[app::kLeft].active_tab().visible_entries())
        if (e.name == name) return true;
    return false;
}

// Runs the event loop until `done` or the limit; false on time-out.
template <class F>
bool spin_until(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    std::uint64_t interval_secs = 1;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--interval-secs") == 0) interval_secs = std::strtoull(argv[i + 1], nullptr, 10);
    i18n::install_catalogues("en");
    auto tmp = base::TempDir::create("zorvik-watch-bench-");
    if (!tmp) return 1;
    const std::string dir = tmp->path();
    for (int i = 0; i < 2000; ++i) touch(dir + "/base" + std::to_string(i));

    config::Config cfg;
    cfg.left_tabs = {dir};
    cfg.right_tabs = {dir};
    cfg.watch_debounce_secs = interval_secs;
    ui::MainWindow window(app::App::start(cfg, std::nullopt, env::default_app_env()));
    window.on_exit = [] {};
    window.resize(1280, 800);
    window.show();
    auto& a = window.app();
    const auto loaded = [&] { return !a.panels[app::kLeft].active_tab().loading; };
    spin_until(loaded);
    spin_until([] { return false; }, std::chrono::milliseconds(300));  // the watchers start

    const double interval = static_cast<double>(interval_secs) * 1000.0;

    // 1. Latency. Quiet first, so the change is listed at once; then a second
    // change right after that reload waits for the rest of the interval.
    spin_until([] { return false; }, std::chrono::milliseconds(static_cast<int>(interval) + 200));
    auto t0 = Clock::now();
    touch(dir + "/first");
    spin_until([&] { return shows(a, "first"); });
    const double first = ms(Clock::now() - t0);
    t0 = Clock::now();
    touch(dir + "/second");
    spin_until([&] { return shows(a, "second"); });
    const double second = ms(Clock::now() - t0);
    // The first change after a quiet time is one watcher wake-up and one
    // listing of the folder through the window: the peer's "one listing".
    const double listing = first;
    fmt::print("throttle interval {:.0f} ms; first change after a quiet time listed in {:.1f} ms (one listing)\n",
               interval, first);
    fmt::print(
        "change right after a reload listed in {:.1f} ms vs interval + listing {:.1f} ms: ratio {:.3f} "
        "(goal <= 1.2)\n",
        second, interval + listing, second / (interval + listing));

    // 2. Burst of 10 000 creations while keys are pressed.
    spin_until([] { return false; }, std::chrono::milliseconds(static_cast<int>(interval) + 200));
    const std::uint64_t gen0 = a.panels[app::kLeft].active_tab().listing_generation;
    std::uint64_t reloads = 0, last_gen = gen0;
    std::atomic<bool> burst_done{false};
    const auto burst_start = Clock::now();
    Clock::time_point burst_end;
    std::thread writer([&] {
        for (int i = 0; i < 10000; ++i) touch(dir + "/burst" + std::to_string(i));
        burst_end = Clock::now();
        burst_done = true;
    });
    double worst_key = 0;
    int keys = 0;
    while (!burst_done || keys < 10) {
        const std::size_t before = a.panels[app::kLeft].active_tab().cursor;
        const bool down = before == 0;
        const auto k0 = Clock::now();
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
        QCoreApplication::postEvent(target,
                                    new QKeyEvent(QEvent::KeyPress, down ? Qt::Key_Down : Qt::Key_Up, Qt::NoModifier));
        spin_until([&] { return a.panels[app::kLeft].active_tab().cursor != before; }, std::chrono::milliseconds(5000));
        worst_key = std::max(worst_key, ms(Clock::now() - k0));
        ++keys;
        const auto g = a.panels[app::kLeft].active_tab().listing_generation;
        if (g != last_gen) {
            reloads += g - last_gen;
            last_gen = g;
        }
        spin_until([] { return false; }, std::chrono::milliseconds(20));
    }
    writer.join();
    // Until the last file of the burst is listed.
    spin_until([&] { return shows(a, "burst9999"); });
    const double settled = ms(Clock::now() - burst_end);
    const auto g = a.panels[app::kLeft].active_tab().listing_generation;
    reloads += g - last_gen;
    const double burst_ms = ms(burst_end - burst_start);
    const double bound = 1.0 + std::ceil((burst_ms + settled) / interval);
    fmt::print(
        "burst of 10000 creations in {:.0f} ms: {} listings started vs throttle bound {:.0f}: ratio {:.3f} "
        "(goal <= 1.0)\n",
        burst_ms, reloads, bound, static_cast<double>(reloads) / bound);
    fmt::print("last file of the burst listed {:.0f} ms after the burst ended (interval + listing {:.0f} ms)\n",
               settled, interval + listing);
    fmt::print(
        "{} key presses during the burst, slowest handled in {:.1f} ms vs 50 ms: ratio {:.3f} "
        "(goal <= 1.0)\n",
        keys, worst_key, worst_key / 50.0);
    return 0;
}
