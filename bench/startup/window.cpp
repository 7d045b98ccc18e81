// The window's start-up as the zorvik program does it (configuration,
// logging, crash handler, the toolkit, fonts, plugin host, the window's
// state, show), run until the left panel's list has painted rows of FOLDER
// on the screen, then out at once: what is timed is the start to the first
// paint. With "no-check" the automatic update check is off, as in every
// start within its interval of the last one; otherwise it is due, as at a
// first start. The end of each phase is printed (phases.hpp).
// Usage: bench_startup_window FOLDER OTHER [no-check]
#include "zorvik/base/log.hpp"

#include <unistd.h>

#include <QApplication>

#include <cstdio>
#include <string>

#include "crash/crash_report.hpp"
#include "env/start.hpp"
#include "logging/logging.hpp"
#include "phases.hpp"
#include "ui/fonts.hpp"
#include "ui/main_window.hpp"
#include "ui/panel_view.hpp"
#include "zorvik/widget_ext/virtual_row_list.hpp"

using namespace zorvik;

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "no-check")) {
        std::fprintf(stderr, "usage: %s FOLDER OTHER [no-check]\n", argv[0]);
        return 2;
    }
    bench::phase_done("main");
    const std::string folder = argv[1];
    config::Config config;
    config.left_tabs = {folder};
    config.right_tabs = {argv[2]};
    config.auto_check_updates = argc == 3;
    auto guard = logging::init_logging(config.log_level, config.quiet_toolkit_logs);
    if (!guard) return 1;
    crash::install_panic_hook();
    if (auto dir = crash::crash_dir()) (void)crash::install_native_crash_handler(*dir);
    bench::phase_done("logging");
    ui::FontConfigReader font_config;
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zorvik"));
    bench::phase_done("toolkit");
    font_config.wait();
    ui::register_embedded_fonts();
    QFont font(ui::text_family());
    font.setPixelSize(13);
    QApplication::setFont(font);
    bench::phase_done("fonts");
    auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
    auto started = env::start_app(std::move(config), std::nullopt, host);
    bench::phase_done("state");
    ui::MainWindow window({std::move(started.app), std::move(started.task)});
    window.after_first_paint(std::move(started.after_first_paint));
    bench::phase_done("window");
    window.resize(1280, 800);
    window.show_first_frame();
    bench::phase_done("shown");
    // The list paints one row (the parent folder) before the listing is in.
    auto* list = window.panel(app::kLeft)->row_list();
    while (list->rows_built_last_paint() < 2)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();  // the painted frame goes to the screen
    bench::phase_done("painted");
    std::fflush(nullptr);
    ::_exit(0);
}
