// The viewer window over a real file under the offscreen platform: modes,
// the find bar with its counter, help and Esc.
#include <QtTest/QtTest>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollBar>
#include <QWheelEvent>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "window.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::viewer;

namespace {

// A picture made by ImageMagick in `dir`.
std::string picture(const zorvik::test_support::TempFolder& dir, const std::string& args, const std::string& name) {
    // The folder is quoted for the shell, but `args` goes in bare, so a caller can pass several
    // words and must escape what the shell would take, such as parentheses. Because of the `&&`, a
    // failed `cd` or a failed `convert` both give a non-zero status and an empty path, which
    // callers check before opening a window.
    const std::string line = "cd '" + dir.path() + "' && convert " + args + " " + name + " 2>/dev/null";
    if (std::system(line.c_str()) != 0) return {};
    return dir.sub(name);
}

std::string renderer(const std::string& name) { return zorvik::test_support::program_path("plugins/" + name); }

// The viewer window over `path` (drawn by the renderer `plugin` when one is
// named), shown, with the tasks of its opening submitted.
std::unique_ptr<ViewerWindow> open_viewer(const std::string& path, std::optional<std::string> plugin = std::nullopt,
                                          bool dark = true) {
    ViewerArgs args;
    args.path = path;
    args.plugin = std::move(plugin);
    // viewer_init gives the state and the work still to do. The state moves into the window first,
    // since the tasks are submitted through that window.
    auto [state, tasks] = viewer_init(args);
    auto w = std::make_unique<ViewerWindow>(std::move(state), dark, QStringLiteral("monospace"));
    w->submit(std::move(tasks));
    w->show();
    // A render answers on a worker; the window shows "Loading…" meanwhile.
    QElapsedTimer waited;
    // The loop after this runs the event loop in 5 ms slices, so a worker's answer can reach the
    // window. After 30 s it gives up and returns the window still loading, so a stuck render fails
    // the caller's checks and does not hang the run.
    waited.start();
    while (w->state().loading && waited.elapsed() < 30000) QTest::qWait(5);
    return w;
}

// The viewer window over `path` drawn by the fake renderer (whose behaviour
// the caller sets), each read of its answers timed out after 1.5 s; shown,
// with nothing waited for.
std::unique_ptr<ViewerWindow> open_with_fake_renderer(const std::string& path) {
    ViewerArgs args;
    args.path = path;
    // The variable must be set in the environment of the test run: getenv gives null for an unset
    // one, and a null pointer cannot make a std::string.
    args.plugin = std::getenv("ZORVIK_FAKE_RENDERER_EXE");
    ViewerEnv env;
    // The tests build on this value: it is longer than the 1000 ms they allow for what must happen
    // before the timeout, and shorter than the 2500 ms and 10 s they wait for what comes after it.
    env.render.io_timeout = std::chrono::milliseconds(1500);
    auto [state, tasks] = viewer_init(args, env);
    auto w = std::make_unique<ViewerWindow>(std::move(state), true, QStringLiteral("monospace"));
    w->submit(std::move(tasks));
    w->show();
    return w;
}

// Keys typed into the focused widget of the real window, as the user would.
void type_keys(QWidget* target, const QString& text) {
    // toLatin1 turns a character outside Latin-1 into 0, so `text` has to stay within that set.
    for (QChar c : text) QTest::keyClick(target, c.toLatin1());
}

// A file of `size` bytes, sparse past `head`.
std::string sparse_file(const zorvik::test_support::TempFolder& dir, const std::string& name, const std::string& head,
                        std::uint64_t size) {
    // The file is written with `head` first, then truncate extends it to `size` without storing
    // data, so the rest reads as zero bytes. A `size` below the length of `head` would cut the
    // head instead. A failed command gives an empty path.
    const std::string path = dir.write(name, head);
    const std::string line = "truncate -s " + std::to_string(size) + " '" + path + "'";
    if (std::system(line.c_str()) != 0) return {};
    return path;
}

// Bytes of the file at `path` that are in the page cache.
std::uint64_t cached_bytes(const std::string& path) {
    // mincore tells which pages of the mapping are resident without touching them, so measuring
    // does not load the file. A failure at any step, or an empty file, gives the largest 64-bit
    // value, so a caller's "less than" check fails then and cannot pass by accident.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ~0ull;
    struct stat st {};
    std::uint64_t cached = ~0ull;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            // One byte per page, rounded up so a partly filled last page has its entry: with
            // 4096-byte pages, 4097 bytes give (4097 + 4095) / 4096 = 2 entries.
            std::vector<unsigned char> in_core((size + page - 1) / page);
            if (::mincore(map, size, in_core.data()) == 0) {
                cached = 0;
                // Only the lowest bit of an entry says that the page is resident; the other bits
                // are reserved. The last page counts whole, so the sum can pass the file size by
                // less than a page.
                for (unsigned char c : in_core) cached += (c & 1) ? page : 0;
            }
            ::munmap(map, size);
        }
    }
    ::close(fd);
    return cached;
}

// Sends one wheel event to the centre of `target` and returns once it is handled. `angle` is in
// eighths of a degree, so 120 is one 15-degree notch of a common mouse; a non-null `pixels` makes
// the event look like a touchpad's.
void wheel(QWidget* target, int angle, QPoint pixels = {}) {
    const QPointF local(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent e(local, target->mapToGlobal(local), pixels, QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &e);
}

}  // namespace

// Qt Test runs each private slot as a test of its own, and a failed QVERIFY or QCOMPARE returns
// from the slot at once. Slots share no members: each builds its own window, and where there is a
// temporary folder it is declared before the window, so the window is destroyed first. The QTRY_
// checks poll while events run; the plain ones look once, so they suit only what has already
// settled.
class ViewerWindowTest : public QObject {
    Q_OBJECT

private slots:
    void text_file_find_help_and_modes() {
        zorvik::test_support::TempFolder dir;
        std::string text;
        for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + (i % 100 == 7 ? " Needle\n" : "\n");
        auto window = open_viewer(dir.write("sample.txt", text));
        ViewerWindow& w = *window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.title_label()->text(), QStringLiteral("sample.txt"));
        QVERIFY(w.mode_button(ViewMode::Text)->isVisible());
        QCOMPARE(w.find_input()->placeholderText(), QStringLiteral("find…"));

        // Typing searches after the pause; the first match is brought into view.
        QTest::keyClicks(w.find_input(), "needle");
        QTRY_COMPARE(w.counter()->text(), QStringLiteral("1/4"));
        QTest::qWait(300);  // every pause of the typing is over
        QCOMPARE(w.counter()->text(), QStringLiteral("1/4"));
        QTest::keyClick(w.find_input(), Qt::Key_F3);
        QTRY_COMPARE(w.counter()->text(), QStringLiteral("2/4"));
        QVERIFY(w.text_view()->top_line() > 50);  // line 107, centred

        // Hex mode keeps the query and wants hex pairs.
        w.mode_button(ViewMode::Hex)->click();
        QTRY_COMPARE(w.find_input()->placeholderText(), QStringLiteral("find hex bytes (e.g. 4f 4b)…"));
        QCOMPARE(w.find_input()->text(), QStringLiteral("needle"));
        // "needle" has letters that are no hex digits, so it cannot be read as hex pairs and the
        // counter stays empty.
        QCOMPARE(w.counter()->text(), QString());
        QVERIFY(w.hex_view()->isVisible());

        QTest::keyClick(&w, Qt::Key_F1);
        QTRY_VERIFY(w.help_shown());
        QTest::keyClick(&w, Qt::Key_Escape);
        QTRY_VERIFY(!w.help_shown());
    }

    void missing_file_shows_the_error() {
        ViewerArgs args;
        args.path = "/nonexistent/zorvik-viewer-test";
        // The tasks are never submitted and no events are waited for, so the error text must
        // already be in the state that viewer_init returns.
        auto [state, tasks] = viewer_init(args);
        ViewerWindow w(std::move(state), false, QStringLiteral("monospace"));
        w.show();
        QCOMPARE(w.body_message()->text(), QStringLiteral("Error: No such file or directory (os error 2)"));
        QVERIFY(!w.mode_button(ViewMode::Text)->isVisible());
    }

    void png_in_image_mode_zooms_with_keys_and_wheel() {
        zorvik::test_support::TempFolder dir;
        const std::string png = picture(dir, "-size 200x100 gradient:red-blue", "pic.png");
        QVERIFY(!png.empty());
        auto window = open_viewer(png, renderer("imagevane"));
        ViewerWindow& w = *window;
        // This can be checked without a retry because open_viewer returns only when loading is
        // over or its 30 s have run out.
        QCOMPARE(w.state().mode, ViewMode::Image);
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(w.mode_button(ViewMode::Image)->isVisible());
        QVERIFY(!w.mode_button(ViewMode::Text)->isVisible());
        QVERIFY(w.image_view()->isVisible());
        QTRY_VERIFY(w.image_view()->status()->text().startsWith(QStringLiteral("200×100  ")));
        QVERIFY(w.image_view()->status()->text().endsWith(QStringLiteral("bpp  zoom:100%")));
        // At 100% one canvas pixel stands for one picture pixel; the step to 115% below makes it
        // 200 × 1.15 = 230.
        QCOMPARE(w.image_view()->canvas()->width(), 200);

        QTest::keyClick(&w, Qt::Key_Plus);
        QTRY_COMPARE(w.state().zoom, 1.15f);
        QVERIFY(w.image_view()->status()->text().endsWith(QStringLiteral("zoom:115%")));
        QCOMPARE(w.image_view()->canvas()->width(), 230);
        QTest::keyClick(&w, Qt::Key_0, Qt::ControlModifier);
        QTRY_COMPARE(w.state().zoom, 1.0f);
        // A key sent to a widget deep inside, that no widget takes, zooms once.
        QTest::keyClick(w.image_view()->canvas(), Qt::Key_Plus);
        QTRY_COMPARE(w.state().zoom, 1.15f);
        // A second zoom from the same key press, handled late, would show within this wait; the
        // check above alone could pass before it came.
        QTest::qWait(20);
        QCOMPARE(w.state().zoom, 1.15f);
        QTest::keyClick(&w, Qt::Key_0, Qt::ControlModifier);
        QTRY_COMPARE(w.state().zoom, 1.0f);
        // One step out from 100% gives 85%, not the 87% that dividing by 1.15 would give, so a
        // step in and a step out need not cancel out. The tests go back with Ctrl+0 for that
        // reason.
        QTest::keyClick(&w, Qt::Key_Minus);
        QTRY_VERIFY(w.image_view()->status()->text().endsWith(QStringLiteral("zoom:85%")));
        // Back to 100%, so that the single notch below ends at exactly 1.15.
        QTest::keyClick(&w, Qt::Key_0, Qt::ControlModifier);

        // One notch of the wheel over the picture zooms; a touchpad's pixel
        // scroll does not.
        wheel(w.image_view()->canvas(), 120);
        QTRY_COMPARE(w.state().zoom, 1.15f);
        wheel(w.image_view()->canvas(), 30, QPoint(0, 10));
        QTest::qWait(50);
        QCOMPARE(w.state().zoom, 1.15f);

        // The hex view shows the file's own bytes, not the picture.
        w.mode_button(ViewMode::Hex)->click();
        QTRY_VERIFY(w.hex_view()->isVisible());
        // The PNG's compressed size on disk is the measure here; decoded pixels of a 200×100
        // picture would give another count.
        QCOMPARE(w.state().hex_bytes()->get()->size(), std::filesystem::file_size(png));
    }

    void large_picture_fits_then_scrolls_and_pans() {
        zorvik::test_support::TempFolder dir;
        const std::string png = picture(dir, "-size 3000x2000 gradient:white-black", "big.png");
        QVERIFY(!png.empty());
        auto window = open_viewer(png, renderer("imagevane"), false);
        ViewerWindow& w = *window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY(w.image_view()->fit().fits);
        QVERIFY(w.image_view()->fit().percent < 100);
        // The zoom has to go far enough that the picture leaves the fitted state and the
        // horizontal bar gets a range; with a maximum of 0 the drag below would have nothing to
        // move.
        for (int i = 0; i < 8; ++i) QTest::keyClick(&w, Qt::Key_Plus);
        QTRY_VERIFY(!w.image_view()->fit().fits);
        auto* area = w.image_view()->scroll_area();
        QTRY_VERIFY(area->horizontalScrollBar()->maximum() > 0);
        // Dragging with the middle button to the left moves the view right.
        QWidget* vp = area->viewport();
        QTest::mousePress(vp, Qt::MiddleButton, Qt::NoModifier, QPoint(300, 200));
        // The pan must have begun before the moves are sent, or they would not count as part of a
        // drag.
        QTRY_VERIFY(w.state().panning);
        // Six moves, at x = 300, 280, 260, 240, 220 and 200. The first is at the point of the
        // press and moves nothing; the others add up to 100 pixels to the left, which is the bar
        // value expected below, counted from 0.
        for (int x = 300; x >= 200; x -= 20) {
            // A move changes no button, so the event's own button is NoButton, while the held
            // middle button is passed in the set of pressed ones.
            QMouseEvent move(QEvent::MouseMove, QPointF(x, 200), vp->mapToGlobal(QPointF(x, 200)), Qt::NoButton,
                             Qt::MiddleButton, Qt::NoModifier);
            QApplication::sendEvent(vp, &move);
        }
        QTest::mouseRelease(vp, Qt::MiddleButton, Qt::NoModifier, QPoint(200, 200));
        QTRY_VERIFY(!w.state().panning);
        QCOMPARE(area->horizontalScrollBar()->value(), 100);
        QTest::keyClick(&w, Qt::Key_0, Qt::ControlModifier);
        QTRY_VERIFY(w.image_view()->fit().fits);
        QCOMPARE(area->horizontalScrollBar()->value(), 0);
    }

    void animation_plays_and_icon_variants_step() {
        zorvik::test_support::TempFolder dir;
        // ImageMagick counts the delay in hundredths of a second, so 5 gives the 50 ms interval
        // expected below.
        const std::string gif = picture(dir, "-delay 5 -size 10x10 xc:red xc:lime xc:blue", "a.gif");
        QVERIFY(!gif.empty());
        auto window = open_viewer(gif, renderer("imagevane"));
        ViewerWindow& w = *window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The first frame comes alone; the others follow and play.
        QTRY_COMPARE(w.animation_interval(), std::optional<int>(50));
        // The step buttons belong to files with variants, such as the icon below; an animation
        // does not show them.
        QVERIFY(!w.image_view()->previous_button()->isVisible());
        QTRY_VERIFY(w.state().frame_index != 0);
        QTRY_VERIFY(w.image_view()->status()->text().contains(QStringLiteral("frame:")));
        w.mode_button(ViewMode::Hex)->click();
        // Leaving the image mode stops the playing, which shows as an empty interval.
        QTRY_VERIFY(!w.animation_interval());

        // The parentheses are escaped twice, once for C++ and once for the shell. Each group
        // clones the latest picture and shrinks it, so the icon holds 32, 16 and 8 pixel variants:
        // the three in "frame 1/3".
        const std::string ico = picture(dir, "-size 32x32 xc:red \\( +clone -resize 16x16 \\) \\( +clone -resize 8x8 \\)", "i.ico");
        QVERIFY(!ico.empty());
        auto icon_window = open_viewer(ico, renderer("iconvane"));
        ViewerWindow& iw = *icon_window;
        QVERIFY(QTest::qWaitForWindowExposed(&iw));
        QVERIFY(!iw.animation_interval());
        QVERIFY(iw.image_view()->previous_button()->isVisible());
        QVERIFY(iw.image_view()->status()->text().startsWith(QStringLiteral("frame 1/3  ")));
        // Stepping wraps at both ends: back from 1 leads to 3, and the Right key from 3 leads to
        // 1.
        iw.image_view()->previous_button()->click();
        QTRY_VERIFY(iw.image_view()->status()->text().startsWith(QStringLiteral("frame 3/3  ")));
        QTest::keyClick(&iw, Qt::Key_Right);
        QTRY_VERIFY(iw.image_view()->status()->text().startsWith(QStringLiteral("frame 1/3  ")));
    }

    void frames_past_the_upload_budget_are_uploaded_when_shown() {
        // 40 frames of 1000 x 1000, 160 MB: more than the budget of uploads.
        zorvik::test_support::TempFolder dir;
        // Two frames and 19 copies of the pair make 2 + 38 = 40. The delay of 500 is 5 s a frame,
        // so the animation's own steps seldom mix with those sent by the test.
        const std::string gif = picture(
            dir, "-size 1000x1000 xc:navy xc:maroon -type Palette -duplicate 19,0-1 -set delay 500 -loop 0", "big.gif");
        QVERIFY(!gif.empty());
        auto window = open_viewer(gif, renderer("imagevane"));
        ViewerWindow& w = *window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_COMPARE_WITH_TIMEOUT(w.state().frame_handles.size(), std::size_t{40}, 30000);
        QCOMPARE(w.state().frame_handles.back().width, 1000u);
        // The animation may already have moved on while the frames were loading, so the round
        // starts from the frame shown now and not from 0.
        const std::uint64_t shown = w.state().frame_index;
        for (std::uint64_t i = 1; i <= 40; ++i) {
            w.send(vmsg::StepFrame{1});
            // Before step i the frame is (shown + i - 1) % 40, and the check waits until that one
            // is left. It does not ask for an exact successor, so an extra step by the animation's
            // own timer is tolerated.
            QTRY_VERIFY(w.state().frame_index != (shown + i - 1) % 40);
            QVERIFY(w.image_view()->uploaded_bytes() <= ImageView::kUploadBudget);
        }
        // A frame takes 1000 × 1000 × 4 = 4,000,000 bytes. After the full round there must be no
        // room for one more, which shows that the budget is really used and not merely kept.
        QVERIFY(w.image_view()->uploaded_bytes() + 4'000'000 > ImageView::kUploadBudget);
        QVERIFY(w.image_view()->status()->text().startsWith(QStringLiteral("1000×1000  RGBA  32bpp")));
    }

    void svg_shows_as_a_picture() {
        zorvik::test_support::TempFolder dir;
        auto window =
            open_viewer(dir.write("d.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="48">)"
                                           R"(<circle cx="32" cy="24" r="20" fill="green"/></svg>)"),
                        renderer("svgvane"));
        ViewerWindow& w = *window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.state().mode, ViewMode::Image);
        // The size comes from the width and height attributes of the svg element.
        QTRY_VERIFY(w.image_view()->status()->text().startsWith(QStringLiteral("64×48  ")));
    }

    void failed_render_keeps_the_file_viewable() {
        zorvik::test_support::TempFolder dir;
        auto window = open_viewer(dir.write("broken.png", "this is no picture\n"), renderer("imagevane"));
        ViewerWindow& w = *window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // A failed render falls back to the hex view even though these bytes are plain text; the
        // text mode is still offered, and the error stays on show after the switch to it.
        QCOMPARE(w.state().mode, ViewMode::Hex);
        QVERIFY(w.render_error()->isVisible());
        QVERIFY(w.render_error()->text().startsWith(QStringLiteral("Error: plugin error: ")));
        QVERIFY(w.hex_view()->isVisible());
        QVERIFY(!w.mode_button(ViewMode::Image)->isVisible());
        QVERIFY(w.mode_button(ViewMode::Text)->isVisible());
        w.mode_button(ViewMode::Text)->click();
        QTRY_VERIFY(w.text_view()->isVisible());
        QVERIFY(w.render_error()->isVisible());
    }

    void a_slow_render_shows_loading_first() {
        // The renderer greets and never answers: the window is up at once,
        // "Loading…" in its body, and the render's end arrives later.
        zorvik::test_support::ScopedEnv mode("ZORVIK_FAKE_RENDERER", "noanswer");
        zorvik::test_support::TempFolder dir;
        QElapsedTimer clock;
        clock.start();
        auto window = open_with_fake_renderer(dir.write("slow.png", "not rendered yet"));
        ViewerWindow& w = *window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The renderer's read times out only after 1500 ms, so a window that waited for the render
        // before showing would miss this limit.
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(w.title_label()->text(), QStringLiteral("slow.png"));
        QCOMPARE(w.body_message()->text(), QStringLiteral("Loading…"));
        QVERIFY(w.body_message()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!w.state().loading, 10000);
        // This prefix tells a reply that never came from a renderer that reported a failure
        // itself, which reads "plugin error: " in the test above.
        QVERIFY(w.render_error()->text().startsWith(QStringLiteral("Error: read response: ")));
        QVERIFY(w.hex_view()->isVisible());
    }

    void keys_answer_while_frames_come_and_a_failed_batch_keeps_the_first() {
        // The renderer answers the first frame of an animation and never the
        // batch of the others: the window keeps answering keys meanwhile, and
        // when the batch times out the first frame stays.
        zorvik::test_support::ScopedEnv mode("ZORVIK_FAKE_RENDERER", "stall");
        zorvik::test_support::TempFolder dir;
        auto window = open_with_fake_renderer(dir.write("stalls.gif", "GIF89a"));
        ViewerWindow& w = *window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Loading ends with the first frame, while the batch of the others is still awaited.
        QTRY_VERIFY_WITH_TIMEOUT(!w.state().loading, 10000);
        QCOMPARE(w.image_view()->status()->text(), QStringLiteral("1×1  RGBA  32bpp  zoom:100%"));
        QElapsedTimer clock;
        clock.start();
        QTest::keyClick(&w, '+');
        QTRY_COMPARE(w.image_view()->status()->text(), QStringLiteral("1×1  RGBA  32bpp  zoom:115%"));
        w.mode_button(ViewMode::Hex)->click();
        QTRY_VERIFY(w.hex_view()->isVisible());
        w.mode_button(ViewMode::Image)->click();
        QTRY_VERIFY(w.image_view()->isVisible());
        // The zoom and both mode changes together must take less than the 1500 ms timeout; if keys
        // waited for the batch, they would not.
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        // Longer than the 1500 ms timeout, so the batch has failed by the time of the checks
        // below. Its failure leaves one frame and no error, unlike a failure of the first render.
        QTest::qWait(2500);
        QCOMPARE(w.state().frame_handles.size(), std::size_t{1});
        QCOMPARE(w.state().mode, ViewMode::Image);
        QVERIFY(!w.state().error());
        QVERIFY(w.image_view()->isVisible());
        QVERIFY(!w.render_error()->isVisible());
    }

    void fifo_socket_and_device_open_the_window_with_an_error() {
        zorvik::test_support::TempFolder dir;
        const std::string fifo = dir.sub("pipe");
        QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
        const std::string sock = dir.sub("sock");
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // snprintf cuts a path too long for sun_path and still ends it with a zero; a cut path
        // would bind the socket elsewhere than at `sock`, so the folder's path must be short.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        for (const std::string& path : {fifo, sock, std::string("/dev/null")}) {
            for (bool with_renderer : {false, true}) {
                QElapsedTimer clock;
                clock.start();
                auto window = open_viewer(path, with_renderer ? std::optional(renderer("imagevane")) : std::nullopt);
                QVERIFY(QTest::qWaitForWindowExposed(window.get()));
                // Opening a fifo for reading normally blocks until a writer comes, and none ever
                // does here; the limit catches an open that waits for one.
                QVERIFY2(clock.elapsed() < 1000, path.c_str());
                // Error 19 is ENODEV on Linux. All three kinds of path give the same text, with a
                // renderer named or without one.
                QCOMPARE(window->body_message()->text(), QStringLiteral("Error: No such device (os error 19)"));
            }
        }
        ::close(fd);
    }

    void caret_keys_reach_the_inputs() {
        zorvik::test_support::TempFolder dir;
        std::string text;
        for (int i = 0; i < 50; ++i) text += "row " + std::to_string(i) + "\n";
        auto window = open_viewer(dir.write("rows.txt", text));
        ViewerWindow& w = *window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Keyboard focus exists only in the active window; without this, focusWidget() below could
        // be null.
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QTest::keyClick(&w, Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(w.find_input()->hasFocus());
        QWidget* focused = QApplication::focusWidget();
        type_keys(focused, "abcd");
        // Two steps left from the end of "abcd" put the caret between b and c, so X gives "abXcd".
        // Right then passes the c, and "+" lands before the d. That "+" must reach the input as
        // text and not zoom.
        QTest::keyClick(focused, Qt::Key_Left);
        QTest::keyClick(focused, Qt::Key_Left);
        type_keys(focused, "X");
        QCOMPARE(w.find_input()->text(), QStringLiteral("abXcd"));
        QTRY_VERIFY(w.state().search.query == "abXcd");
        QTest::keyClick(focused, Qt::Key_Right);
        type_keys(focused, "+");
        QCOMPARE(w.find_input()->text(), QStringLiteral("abXc+d"));

        // The go-to-line input the same; Enter goes to the line typed.
        QTest::keyClick(focused, Qt::Key_L, Qt::ControlModifier);
        QTRY_VERIFY(w.state().goto_input.has_value());
        QTRY_VERIFY(QApplication::focusWidget() != focused);
        focused = QApplication::focusWidget();
        // "20", one step left, then "3" between the two digits gives "230".
        type_keys(focused, "20");
        QTest::keyClick(focused, Qt::Key_Left);
        type_keys(focused, "3");
        QTRY_VERIFY(w.state().goto_input == std::optional<std::string>("230"));
        // Home and Delete turn "230" into "30"; Right passes the 3 and Backspace removes it,
        // leaving "0".
        QTest::keyClick(focused, Qt::Key_Home);
        QTest::keyClick(focused, Qt::Key_Delete);
        QTest::keyClick(focused, Qt::Key_Right);
        QTest::keyClick(focused, Qt::Key_Backspace);
        QTRY_VERIFY(w.state().goto_input == std::optional<std::string>("0"));
        // Keys the inputs have no use for still follow the table.
        QTest::keyClick(focused, Qt::Key_F1);
        QTRY_VERIFY(w.help_shown());
        QTest::keyClick(focused, Qt::Key_Escape);
        QTRY_VERIFY(!w.help_shown());
    }

    void end_of_a_two_gib_line_is_immediate() {
        zorvik::test_support::TempFolder dir;
        // No byte of the file is a newline: 8192 letters are followed by zeros up to 2 GiB, so the
        // index finds one single line.
        const std::string path = sparse_file(dir, "one-line.txt", std::string(8192, 'a'), 2ull << 30);
        QVERIFY2(!path.empty(), "truncate could not make the sparse file");
        auto window = open_viewer(path);
        ViewerWindow& w = *window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.state().mode, ViewMode::Text);
        // The index is awaited before the clock starts, so the time below covers only the jump and
        // the drawing.
        QTRY_VERIFY_WITH_TIMEOUT(w.state().lines->complete(), 60000);
        auto* view = w.text_view();
        QElapsedTimer clock;
        clock.start();
        // End, then a click at the right end of the horizontal bar: the last
        // bytes of the line are drawn.
        QTest::keyClick(view, Qt::Key_End);
        // repaint() draws before it returns, unlike update(), so the cost of drawing falls within
        // the measured time.
        view->repaint();
        // The point is given in the view's own coordinates, 14 pixels from the right edge and 6
        // above the bottom. It has to fall on the horizontal bar, so a change to the bar's place
        // or thickness must be followed here.
        const QPoint right_end(view->width() - 14, view->height() - 6);
        QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, right_end);
        view->repaint();
        QVERIFY(view->h_offset() > 1.0e9f);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    }

    void hex_of_a_large_file_reads_only_what_it_shows() {
        zorvik::test_support::TempFolder dir;
        // The literal is split because "\x7fE" would read the E as another hex digit. The length 5
        // is given because the constructor would otherwise stop at the zero byte.
        const std::string head("\x7f"
                               "ELF\0",
                               5);
        const std::string path = sparse_file(dir, "disk.img", head, 4ull << 30);
        QVERIFY2(!path.empty(), "truncate could not make the sparse file");
        auto window = open_viewer(path);
        ViewerWindow& w = *window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.state().mode, ViewMode::Hex);
        QTest::keyClick(w.hex_view(), Qt::Key_End);
        w.hex_view()->repaint();
        QTest::keyClick(w.hex_view(), Qt::Key_PageUp);
        w.hex_view()->repaint();
        // Time for background reading to show up, if there is any, before the page cache is
        // measured.
        QTest::qWait(200);
        // Hex mode must not start the line index, since that would read through the whole file.
        QVERIFY(!w.state().lines);
        // The pages of the file that anything read: those two screens and
        // what the kernel read ahead around them, not the file.
        const std::uint64_t cached = cached_bytes(path);
        // The limit is 16 MiB out of 4 GiB. A failed measurement gives the largest value and so
        // fails here too.
        QVERIFY2(cached < (16u << 20), qPrintable(QString::number(cached)));
        // Text mode indexes the lines and shows the first one.
        w.send(vmsg::SetMode{ViewMode::Text});
        QTRY_VERIFY(w.state().lines != nullptr);
        QTRY_VERIFY(w.text_view()->isVisible());
        QCOMPARE(w.text_view()->top_line(), 0u);
        // More than 64 MiB scanned shows that the index runs on far past the lines on screen;
        // waiting for all 4 GiB would only make the test slow.
        QTRY_VERIFY(w.state().lines->scanned() > (64u << 20));
    }

    void a_text_report_shows_as_text() {
        zorvik::test_support::ScopedEnv mode("ZORVIK_FAKE_RENDERER", "echo");
        zorvik::test_support::TempFolder dir;
        const std::string fake = std::getenv("ZORVIK_FAKE_RENDERER_EXE");
        // Six bytes, with two zeros at the end; the explicit length keeps both of them.
        const std::string elf("\x7f" "ELF\0\0", 6);
        auto window = open_viewer(dir.write("tool", elf), fake);
        ViewerWindow& w = *window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // "echo:" and the bytes: not a picture, and not text either.
        QCOMPARE(w.state().mode, ViewMode::Hex);
        QVERIFY(!w.render_error()->isVisible());

        auto text_window = open_viewer(dir.write("report", "File type: ELF\n"), fake);
        ViewerWindow& tw = *text_window;
        // With the same renderer but printable bytes, the answer counts as text, so the window
        // opens in text mode and offers no image mode.
        QCOMPARE(tw.state().mode, ViewMode::Text);
        QVERIFY(QTest::qWaitForWindowExposed(&tw));
        QVERIFY(tw.text_view()->isVisible());
        QVERIFY(tw.mode_button(ViewMode::Text)->isVisible());
        QVERIFY(!tw.mode_button(ViewMode::Image)->isVisible());
    }
};

// QTEST_MAIN supplies main(): it creates the QApplication that the widgets need and runs the slots
// in the order they are declared. The .moc file is included after it because a class with Q_OBJECT
// inside a .cpp file needs its generated code in the same unit.
QTEST_MAIN(ViewerWindowTest)
#include "viewer_window_test.moc"
