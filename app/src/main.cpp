// zorvik: the twin-panel file manager's main program.
// The log header comes before Qt, whose "emit" keyword macro would eat a name of it.
#include "zorvik/base/log.hpp"

#include <QApplication>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "config/load_save.hpp"
#include "crash/crash_report.hpp"
#include "dirs/app_dirs.hpp"
#include "env/start.hpp"
#include "logging/logging.hpp"
#include "single_instance/single_instance.hpp"
#include "ui/fonts.hpp"
#include "ui/main_window.hpp"
#include "ui/qt_log.hpp"
#include "zorvik/base/path.hpp"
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

// Whether a debugger (or another tracer) is attached, from /proc/self/status;
// an unreadable file means none.
bool debugger_attached() {
    std::ifstream in("/proc/self/status");
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    std::string status = text.str();
    if (!zorvik::base::is_valid_utf8(status)) return false;
    return zorvik::crash::tracer_attached(status);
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

    // 3. The single-instance guard, for a packaged run that asks for it.
    if (config.single_instance && single_instance::is_packaged_run()) {
        auto outcome = single_instance::acquire_single_instance(single_instance::instance_socket_path());
        if (outcome.kind == single_instance::GuardKind::ExitNow) {
            log::info("zorvik", "exiting: another instance owns the window");
            guard->reset();
            return EXIT_SUCCESS;
        }
        if (outcome.kind == single_instance::GuardKind::Listening) {
            auto slot = single_instance::lock_listener_slot();
            slot.value = std::move(outcome.listener);
        }
    }

    // 4. The panic hook, for good.
    crash::install_panic_hook();

    // 5-6. The native crash handler, unless a debugger wants the signals.
    bool crash_handler = false;
    if (debugger_attached()) {
        log::info("zorvik", "debugger attached; native crash handler not installed");
    } else if (auto dir = crash::crash_dir()) {
        if (auto installed = crash::install_native_crash_handler(*dir); installed) {
            crash_handler = true;
        } else {
            log::warn("zorvik", "could not install native crash handler", {{"error", installed.error()}});
        }
    }

    log::info("zorvik", "starting zorvik");

    if (!display_reachable()) {
        std::fprintf(stderr, "Error: the GUI toolkit's application failed\n\nCaused by:\n    no display: neither "
                             "DISPLAY nor WAYLAND_DISPLAY is set\n");
        if (crash_handler) crash::remove_native_crash_handler();
        guard->reset();
        return 1;
    }

    int status = 0;
    {
        // The toolkit's own messages pass the log's filter and reach its outputs.
        ui::install_qt_log_handler();
        ui::FontConfigReader font_config;  // beside the connection to the display
        QApplication qapp(argc, argv);
        QApplication::setApplicationName(QStringLiteral("zorvik"));
        QApplication::setDesktopFileName(QStringLiteral("zorvik"));
        font_config.wait();
        ui::register_embedded_fonts();
        QFont font(ui::text_family());
        font.setPixelSize(13);
        QApplication::setFont(font);
        const int width = window_extent(config.window_width, 800);
        const int height = window_extent(config.window_height, 600);
        // The window's initialisation: the configuration read above, the
        // catalogues, the plugin manifests, the key map and the first loads.
        auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
        auto started = env::start_app(std::move(config), path, host);
        ui::MainWindow window({std::move(started.app), std::move(started.task)});
        window.after_first_paint(std::move(started.after_first_paint));
        window.resize(width, height);
        window.show_first_frame();
        status = qapp.exec();
    }
    // The listener's socket file goes with the window.
    single_instance::remove_served_socket();
    if (crash_handler) crash::remove_native_crash_handler();
    guard->reset();
    return status == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
