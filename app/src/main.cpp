// zorvik: the twin-panel file manager's main program.
// The log header comes before Qt, whose "emit" keyword macro would eat a name of it.
#include "zorvik/base/log.hpp"

#include <QApplication>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "config/load_save.hpp"
#include "dirs/app_dirs.hpp"
#include "logging/logging.hpp"
#include "ui/fonts.hpp"
#include "ui/main_window.hpp"
#include "ui/qt_log.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"

namespace {

// The initial size: at least 800 by 600; a value that is not a number
// gives the minimum.
int window_extent(float configured, int minimum) {
    if (!std::isfinite(configured)) return minimum;
    return std::max(minimum, static_cast<int>(std::lround(configured)));
}

// Whether a window system can be reached at all; Qt would abort otherwise.
bool display_reachable() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zorvik;

    // 1. The configuration (its warnings go nowhere: logging is not up yet).
    const std::optional<std::string> path = dirs::config_path();
    config::Config config = config::load_config(path);

    // 2. Logging.
    auto guard = logging::init_logging(config.log_level, config.quiet_toolkit_logs);
    if (!guard) {
        std::fprintf(stderr, "Error: %s\n", guard.error().c_str());
        return EXIT_FAILURE;
    }

    // 3. The single-instance guard is not part of this build: start-up goes
    //    on unguarded.
    // 4-6. The panic hook and the native crash handler come with the crash
    //    report module; nothing is installed here yet.

    log::info("zorvik", "starting zorvik");

    if (!display_reachable()) {
        std::fprintf(stderr, "Error: the GUI toolkit's application failed\n\nCaused by:\n    no display: neither "
                             "DISPLAY nor WAYLAND_DISPLAY is set\n");
        guard->reset();
        return 1;
    }

    int status = 0;
    {
        // The toolkit's own messages pass the log's filter and reach its outputs.
        ui::install_qt_log_handler();
        QApplication qapp(argc, argv);
        QApplication::setApplicationName(QStringLiteral("zorvik"));
        QApplication::setDesktopFileName(QStringLiteral("zorvik"));
        ui::register_embedded_fonts();
        QFont font(ui::text_family());
        font.setPixelSize(13);
        QApplication::setFont(font);
        const int width = window_extent(config.window_width, 800);
        const int height = window_extent(config.window_height, 600);
        // The window's initialisation: its own copy of the configuration, the
        // catalogues, the plugin manifests, the key map and the first loads.
        auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
        ui::MainWindow window(app::App::init(host));
        window.resize(width, height);
        window.show();
        status = qapp.exec();
    }
    guard->reset();
    return status == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
