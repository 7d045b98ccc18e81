// Building the window's state once at start: configuration, plugins, key
// map, catalogues and the restored tabs.
#include <unistd.h>

#include <filesystem>

#include "app/app.hpp"
#include "config/load_save.hpp"
#include "dirs/app_dirs.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

std::string application_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    std::string parent = base::path_parent(exe.string());
    return parent.empty() ? std::string(".") : parent;
}

std::pair<std::unique_ptr<App>, AppTask> App::init(const std::shared_ptr<plugin_host::PluginHost>& host) {
    auto path = dirs::config_path();
    config::Config cfg = config::load_config(path);
    const std::string app_folder = application_folder();
    auto user_plugins = dirs::plugins_dir();
    if (user_plugins) {
        std::error_code ec;
        std::filesystem::create_directories(*user_plugins, ec);
    }
    auto manifests = plugin_host::load_plugin_manifests(app_folder, user_plugins);
    i18n::install_catalogues(cfg.language);
    auto [app, task] =
        App::start(std::move(cfg), std::move(path), default_app_env(host), std::move(manifests), app_folder);
    // An automatic update check when one is due; the decision writes nothing.
    if (update_check_due(app->config, std::chrono::system_clock::now()))
        task.add(AppTask::now(msg::CheckForUpdates{false}));
    app->user_plugin_dir = user_plugins;
    return {std::move(app), std::move(task)};
}

}  // namespace zorvik::app
