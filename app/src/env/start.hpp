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

// The state built from `config` (read from `config_path`); `host` runs the
// plugin processes. The task holds the first listings and, when one is due,
// the automatic update check.
std::pair<std::unique_ptr<app::App>, app::AppTask> start_app(config::Config config,
                                                            std::optional<std::string> config_path,
                                                            const std::shared_ptr<plugin_host::PluginHost>& host);

}  // namespace zorvik::env
