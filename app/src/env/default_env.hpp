// The real world handed to the App: the clocks, the environment, processes,
// the local and plugin file systems, the keyring, jobs, drives and updates.
#pragma once

#include <memory>

#include "app/env.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"

namespace zorvik::env {

// The defaults; `host` serves the plugin file systems of opened archives.
app::AppEnv default_app_env(const std::shared_ptr<plugin_host::PluginHost>& host = nullptr);

}  // namespace zorvik::env
