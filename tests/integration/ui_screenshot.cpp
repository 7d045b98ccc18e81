// Takes a screenshot of the main window at 1280x800 in the given theme and
// checks that it is not blank: ui_screenshot <light|dark> <out.png>.
// Run it under a real X server (screenshots.sh starts Xvfb).
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/fonts.hpp"
#include "ui/main_window.hpp"
#include "zorvik/base/temp_dir.hpp"

using namespace zorvik;
namespace fs = std::filesystem;

// Fills a temporary folder pair with sample files, opens the window with one tab on each side, and
// pumps events until both listings have settled. The window is then grabbed and saved, and the
// picture is judged by its size and its number of distinct colours. Saving comes before judging,
// so a rejected picture is still on disk to look at. The exit status is 2 for wrong usage, 1 for a
// failure and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ui_screenshot <light|dark> <out.png>\n");
        return 2;
    }
    const std::string theme = argv[1];
    const QString out = QString::fromLocal8Bit(argv[2]);
    auto root = base::TempDir::create("zorvik-shot-");
    if (!root) return 1;
    const std::string left = root->path() + "/Documents", right = root->path() + "/Pictures";
    fs::create_directories(left + "/Projects");
    fs::create_directories(left + "/Archive");
    fs::create_directories(right);
    for (const char* n : {"notes.txt", "report.pdf", "budget.ods", "todo.md", "photo.jpg"})
        std::ofstream(left + "/" + n) << std::string(std::strlen(n) * 1000, 'x');
    for (const char* n : {"holiday.png", "cat.jpg", "scan.tiff"}) std::ofstream(right + "/" + n) << n;

    QApplication qapp(argc, argv);
    ui::register_embedded_fonts();
    QFont font(ui::text_family());
    font.setPixelSize(13);
    QApplication::setFont(font);
    i18n::install_catalogues("en");
    config::Config cfg;
    cfg.left_tabs = {left};
    cfg.right_tabs = {right};
    cfg.theme = theme;
    ui::MainWindow window(app::App::start(cfg, std::nullopt, env::default_app_env()));
    window.on_exit = [] {};
    window.setGeometry(0, 0, 1280, 800);
    window.show();
    QElapsedTimer t;
    t.start();
    auto loaded = [&] {
        for (auto& p : window.app().panels)
            if (p.active_tab().loading) return false;
        return true;
    };
    // Runs for at least 800 ms even when the tabs load sooner, and gives up after 10 s; the
    // picture is then taken anyway.
    while ((!loaded() || t.elapsed() < 800) && t.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    QPixmap shot = window.screen()->grabWindow(window.winId());
    // Without a screen grab, the widget renders itself into a pixmap.
    if (shot.isNull()) shot = window.grab();
    QImage img = shot.toImage();
    if (!img.save(out)) {
        std::fprintf(stderr, "could not write %s\n", argv[2]);
        return 1;
    }
    std::set<QRgb> colours;
    // Every fourth pixel each way is enough: 1280x800 gives 320 * 200 = 64000 samples.
    for (int y = 0; y < img.height(); y += 4)
        for (int x = 0; x < img.width(); x += 4) colours.insert(img.pixel(x, y));
    std::printf("%s: %dx%d, %zu colours\n", argv[2], img.width(), img.height(), colours.size());
    // A single flat fill yields one colour and fails; a larger picture, as on a scaled display,
    // passes the size test.
    if (img.width() < 1280 || img.height() < 800 || colours.size() < 16) {
        std::fprintf(stderr, "the screenshot looks blank\n");
        return 1;
    }
    const QColor bg = img.pixelColor(img.width() / 2, img.height() / 2);
    std::printf("centre pixel lightness %d (%s theme)\n", bg.lightness(), theme.c_str());
    return 0;
}
