// Viewer benchmarks, each against its peer in the same run:
// - start to first painted screen of a large text file against a 4 KiB one
//   (the file is mapped and the line index is built in the background);
// - the scroll to the end of the large file once its index is complete;
// - anonymous memory held for the large file beyond its mapped pages;
// - finding a literal near the end of a 1 GiB file against grep -c -F
//   (LC_ALL=C), in text and in hex mode.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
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

// Start-up of the direct form to the end of the text view's first paint.
double first_paint_ms(const std::string& path) {
    const auto t0 = Clock::now();
    ViewerArgs args;
    args.path = path;
    auto [state, tasks] = viewer_init(args);
    ViewerWindow window(std::move(state), true, QStringLiteral("monospace"));
    PaintWatch watch;
    window.text_view()->installEventFilter(&watch);
    window.submit(std::move(tasks));
    window.show();
    while (!watch.painted) QApplication::processEvents(QEventLoop::AllEvents, 5);
    window.text_view()->repaint();
    const double ms = ms_since(t0);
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
    return 0;
}
