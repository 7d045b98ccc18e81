// The window's start-up as the zorvik program does it (configuration,
// logging, crash handler, the toolkit, fonts, plugin host, the window's
// state, show), run until the left panel has painted rows of FOLDER, then
// out at once: what is timed is the start to the first paint. With
// "no-check" the automatic update check is off, as in every start within
// its interval of the last one; otherwise it is due, as at a first start.
// Usage: bench_startup_window FOLDER OTHER [no-check]
#include "zorvik/base/log.hpp"

#include <unistd.h>

#include <QApplication>

#include <cstdio>
#include <string>

#include "bench_common.hpp"
#include "crash/crash_report.hpp"
#include "env/start.hpp"
#include "logging/logging.hpp"
#include "ui/fonts.hpp"
#include "ui/main_window.hpp"

using namespace zorvik;

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "no-check")) {
        std::fprintf(stderr, "usage: %s FOLDER OTHER [no-check]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    config::Config config;
    config.left_tabs = {folder};
    config.right_tabs = {argv[2]};
    config.auto_check_updates = argc == 3;
    auto guard = logging::init_logging(config.log_level, config.quiet_toolkit_logs);
    if (!guard) return 1;
    crash::install_panic_hook();
    if (auto dir = crash::crash_dir()) (void)crash::install_native_crash_handler(*dir);
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zorvik"));
    ui::register_embedded_fonts();
    QFont font(ui::text_family());
    font.setPixelSize(13);
    QApplication::setFont(font);
    auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
    ui::MainWindow window(env::start_app(std::move(config), std::nullopt, host));
    window.resize(1280, 800);
    window.show();
    bench::wait_first_paint(window, folder);
    std::fflush(nullptr);
    ::_exit(0);
}
