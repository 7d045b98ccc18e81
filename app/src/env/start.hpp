// A normal start of the window's state: the configuration the program has
// read, the plugin manifests, the catalogues and the real environment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "config/config.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"

namespace zorvik::env {

// A started state and its start-up tasks: `task` holds the first listings;
// `after_first_paint` the automatic update check when one is due, which the
// window runs once its first frame is on the screen, so that the check and
// the HTTP client it loads take nothing from that frame.
struct StartedApp {
    std::unique_ptr<app::App> app;
    app::AppTask task;
    app::AppTask after_first_paint;
};

// The state built from `config` (read from `config_path`); `host` runs the
// plugin processes.
StartedApp start_app(config::Config config, std::optional<std::string> config_path,
                     const std::shared_ptr<plugin_host::PluginHost>& host);

}  // namespace zorvik::env
