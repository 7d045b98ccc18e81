// zorvik: the twin-panel file manager's main program.
#include <cstdio>
#include <cstdlib>

#include "dirs/app_dirs.hpp"
#include "logging/logging.hpp"
#include "zorvik/base/log.hpp"

int main(int, char**) {
    using namespace zorvik;
    // The configuration is read before logging; until the configuration
    // module is part of the program the defaults apply.
    const std::string log_level = "info";
    const bool quiet_toolkit_logs = true;

    auto guard = logging::init_logging(log_level, quiet_toolkit_logs);
    if (!guard) {
        std::fprintf(stderr, "%s\n", guard.error().c_str());
        return EXIT_FAILURE;
    }
    auto dirs = dirs::app_dirs();
    log::info("zorvik", "starting", {{"version", "1.3.6"},
                                     {"config_dir", dirs ? dirs->config_dir : std::string("(none)")}});
    return EXIT_SUCCESS;
}
