// Viewer benchmarks, each against its peer in the same run:
// - start to first painted screen of a large text file against a 4 KiB one
//   (the file is mapped and the line index is built in the background);
// - the scroll to the end of the large file once its index is complete;
// - anonymous memory held for the large file beyond its mapped pages;
// - finding a literal near the end of a 1 GiB file against grep -c -F
//   (LC_ALL=C), in text and in hex mode;
// - a large binary in hex against a 4 KiB one: the first screen and the CPU
//   the viewer spends in the second after it (no line index is built for
//   hex);
// - End and the far right of one line of 2 GiB against one of 4 KiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "viewer.hpp"
#include "window.hpp"
#include "zorvik/base/process.hpp"

namespace {

using namespace zorvik::viewer;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Text lines of varying length, `bytes` in total, with `tail` at the end.
void write_text(const std::string& path, std::uint64_t bytes, const std::string& tail) {
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i) block += "row " + std::to_string(i * 7) + " of the sample text\n";
    block.resize(1u << 20);
    block.back() = '\n';
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::uint64_t written = 0;
    while (written + block.size() + tail.size() <= bytes) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        written += block.size();
    }
    std::string rest(bytes - written - tail.size(), 'x');
    if (!rest.empty()) rest.back() = '\n';
    out << rest << tail;
}

struct PaintWatch : QObject {
    bool painted = false;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) painted = true;
        return false;
    }
};

// Start-up of the direct form to the end of the first paint of its view
// (text or hex); `then` runs after it with the window still open.
double first_paint_ms(const std::string& path, const std::function<void()>& then = {}) {
    const auto t0 = Clock::now();
    ViewerArgs args;
    args.path = path;
    auto [state, tasks] = viewer_init(args);
    ViewerWindow window(std::move(state), true, QStringLiteral("monospace"));
    PaintWatch watch;
    window.text_view()->installEventFilter(&watch);
    window.hex_view()->installEventFilter(&watch);
    window.submit(std::move(tasks));
    window.show();
    while (!watch.painted) QApplication::processEvents(QEventLoop::AllEvents, 5);
    window.text_view()->repaint();
    const double ms = ms_since(t0);
    if (then) then();
    window.hide();
    return ms;
}

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
    return -1;
}

// CPU time of the whole process so far (all threads).
double cpu_ms() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// A file of `size` bytes, sparse past `head`.
void sparse_file(const std::string& path, const std::string& head, std::uint64_t size) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << head;
    }
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) std::perror("truncate");
}

// A binary opened in hex: to its first painted screen, and the CPU the
// viewer spends in the following second (the pool's workers included).
std::pair<double, double> hex_open(const std::string& path) {
    double cpu = 0;
    const double first = first_paint_ms(path, [&] {
        const double cpu0 = cpu_ms();
        QEventLoop wait;
        QTimer::singleShot(1000, &wait, &QEventLoop::quit);
        wait.exec();
        cpu = cpu_ms() - cpu0;
    });
    return {first, cpu};
}

// End and then the far right of a text of one line, once its index is built.
double end_of_line_ms(const std::string& path) {
    ViewerArgs args;
    args.path = path;
    auto [state, tasks] = viewer_init(args);
    state.lines->build();
    ViewerWindow window(std::move(state), true, QStringLiteral("monospace"));
    window.show();
    QApplication::processEvents();
    auto* view = window.text_view();
    const auto t0 = Clock::now();
    view->handle_key(Qt::Key_End, Qt::NoModifier, {});
    view->repaint();
    // A click at the right end of the horizontal bar.
    const QPointF right_end(view->width() - 14, view->height() - 6);
    for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(type, right_end, view->mapToGlobal(right_end), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view, &e);
    }
    view->repaint();
    const double ms = ms_since(t0);
    window.hide();
    return ms;
}

double grep_ms(const std::string& needle, const std::string& path, std::string* out) {
    const auto t0 = Clock::now();
    auto r = zorvik::base::run_capture({"env", "LC_ALL=C", "grep", "-c", "-F", needle, path});
    const double ms = ms_since(t0);
    if (r && out) *out = r->out;
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::string dir = "/tmp";
    std::uint64_t big_gib = 4, find_gib = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--dir") dir = argv[i + 1];
        if (a == "--big-gib") big_gib = std::stoull(argv[i + 1]);
        if (a == "--find-gib") find_gib = std::stoull(argv[i + 1]);
    }
    const std::string small = dir + "/zorvik-bench-viewer-4k.txt";
    const std::string big = dir + "/zorvik-bench-viewer-big.txt";
    const std::string find = dir + "/zorvik-bench-viewer-find.txt";
    const std::string needle = "needle_marker_near_the_end";
    write_text(small, 4096, "");
    write_text(big, big_gib << 30, "the last line\n");
    write_text(find, find_gib << 30, needle + "\n");
    // Warm the page cache for both sides alike.
    std::string ignored;
    grep_ms(needle, big, &ignored);
    grep_ms(needle, find, &ignored);

    std::vector<double> s, b;
    for (int i = 0; i < 5; ++i) {
        s.push_back(first_paint_ms(small));
        b.push_back(first_paint_ms(big));
    }
    const double small_ms = median(s), big_ms = median(b);
    fmt::print("first screen: {} GiB {:.1f} ms, 4 KiB {:.1f} ms, ratio {:.2f} (target <= 1.2)\n", big_gib, big_ms,
               small_ms, big_ms / small_ms);

    {
        const long anon_before = status_kib("RssAnon:");
        ViewerArgs args;
        args.path = big;
        auto [state, tasks] = viewer_init(args);
        const auto t0 = Clock::now();
        state.lines->build();
        const double index_ms = ms_since(t0);
        ViewerWindow window(std::move(state), true, QStringLiteral("monospace"));
        window.show();
        QApplication::processEvents();
        const auto t1 = Clock::now();
        window.text_view()->handle_key(Qt::Key_End, Qt::NoModifier, {});
        window.text_view()->repaint();
        const double end_ms = ms_since(t1);
        const long anon_after = status_kib("RssAnon:");
        fmt::print("line index of {} GiB: {:.0f} ms, {} checkpoints, {} lines\n", big_gib, index_ms,
                   window.state().lines->checkpoint_count(), window.state().lines->line_count());
        fmt::print("scroll to the end after the index: {:.2f} ms (target <= 50)\n", end_ms);
        fmt::print("anonymous memory for the {} GiB file: {:.1f} MB (target < 150)\n", big_gib,
                   static_cast<double>(anon_after - anon_before) / 1024.0);
    }

    {
        auto bytes = map_file(find);
        if (!bytes) return 1;
        auto lines = std::make_shared<zorvik::widget_ext::LineIndex>((*bytes)->bytes());
        lines->build();
        std::vector<double> ours_text, ours_hex, grep;
        std::size_t found = 0;
        std::string grep_out;
        std::string hex;
        for (unsigned char c : needle) hex += fmt::format("{:02x} ", c);
        for (int i = 0; i < 3; ++i) {
            auto t0 = Clock::now();
            auto r = search_file(SearchRequest{needle, *bytes, lines, 1, false, nullptr});
            ours_text.push_back(ms_since(t0));
            found = r.text_matches->size();
            t0 = Clock::now();
            auto h = search_file(SearchRequest{hex, *bytes, lines, 1, true, nullptr});
            ours_hex.push_back(ms_since(t0));
            grep.push_back(grep_ms(needle, find, &grep_out));
        }
        const double g = median(grep);
        fmt::print("find near the end of {} GiB: text {:.0f} ms ({} found), hex {:.0f} ms, grep -c -F {:.0f} ms ({})\n",
                   find_gib, median(ours_text), found, median(ours_hex), g, grep_out.substr(0, grep_out.find('\n')));
        fmt::print("find ratio text/grep {:.2f} (target <= 1.2), hex/grep {:.2f} (target <= 1.5)\n",
                   median(ours_text) / g, median(ours_hex) / g);
    }
    ::unlink(small.c_str());
    ::unlink(big.c_str());
    ::unlink(find.c_str());

    {
        const std::string small_bin = dir + "/zorvik-bench-viewer-4k.bin";
        const std::string big_bin = dir + "/zorvik-bench-viewer-big.bin";
        const std::string head(
            "\x7f"
            "ELF\2\1\1",
            7);
        sparse_file(small_bin, head, 4096);
        sparse_file(big_bin, head, big_gib << 30);
        std::vector<double> sf, bf, sc, bc;
        // The two files take turns at going first: the second of a pair
        // came out about 1.5 times slower whichever it was.
        for (int i = 0; i < 6; ++i) {
            for (bool big_side : {i % 2 == 1, i % 2 == 0}) {
                auto [first, cpu] = hex_open(big_side ? big_bin : small_bin);
                (big_side ? bf : sf).push_back(first);
                (big_side ? bc : sc).push_back(cpu);
            }
        }
        fmt::print("hex first screen: {} GiB binary {:.1f} ms, 4 KiB {:.1f} ms, ratio {:.2f} (target <= 1.2)\n",
                   big_gib, median(bf), median(sf), median(bf) / median(sf));
        // A few milliseconds of timers either way: the ratio is over 1 ms at least.
        fmt::print(
            "hex CPU in the second after: {} GiB binary {:.1f} ms, 4 KiB {:.1f} ms, ratio {:.2f} (target <= 1.2)\n",
            big_gib, median(bc), median(sc), std::max(median(bc), 1.0) / std::max(median(sc), 1.0));
        ::unlink(small_bin.c_str());
        ::unlink(big_bin.c_str());
    }
    {
        const std::string short_line = dir + "/zorvik-bench-viewer-line-4k.txt";
        const std::string long_line = dir + "/zorvik-bench-viewer-line-2g.txt";
        sparse_file(short_line, std::string(4096, 'a'), 4096);
        sparse_file(long_line, std::string(8192, 'a'), 2ull << 30);
        std::vector<double> s4, s2;
        for (int i = 0; i < 3; ++i) {
            s4.push_back(end_of_line_ms(short_line));
            s2.push_back(end_of_line_ms(long_line));
        }
        fmt::print("End and far right of one line: 2 GiB {:.2f} ms, 4 KiB {:.2f} ms, ratio {:.2f} (target <= 1.2)\n",
                   median(s2), median(s4), median(s2) / median(s4));
        ::unlink(short_line.c_str());
        ::unlink(long_line.c_str());
    }
    return 0;
}
