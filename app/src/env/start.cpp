#include "env/start.hpp"

#include <cstdlib>
#include <filesystem>

#include "dirs/app_dirs.hpp"
#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ops/copy_journal.hpp"

namespace zorvik::env {

StartedApp start_app(config::Config config, std::optional<std::string> config_path,
                     const std::shared_ptr<plugin_host::PluginHost>& host) {
    // What copies killed with the last run left half-written goes first.
    if (auto journals = ops::copy_journal_dir()) ops::recover_copy_journals(*journals);
    const std::string app_folder = app::application_folder();
    auto user_plugins = dirs::plugins_dir();
    if (user_plugins) {
        std::error_code ec;
        std::filesystem::create_directories(*user_plugins, ec);
    }
    auto manifests = plugin_host::load_plugin_manifests(app_folder, user_plugins);
    // A first start, with no language saved yet, speaks the locale's language.
    if (!config_path || !std::filesystem::exists(*config_path)) {
        auto var = [](const char* name) -> std::optional<std::string_view> {
            const char* v = std::getenv(name);
            return v ? std::optional<std::string_view>(v) : std::nullopt;
        };
        config.language = i18n::language_from_locale(var("LC_ALL"), var("LC_MESSAGES"), var("LANG"));
    }
    i18n::install_catalogues(config.language);
    auto [app, task] = app::App::start(std::move(config), std::move(config_path), default_app_env(host),
                                       std::move(manifests), app_folder);
    // An automatic update check when one is due; the decision writes nothing.
    app::AppTask check;
    if (app::update_check_due(app->config, std::chrono::system_clock::now()))
        check = app::AppTask::now(app::msg::CheckForUpdates{false});
    app->user_plugin_dir = user_plugins;
    return {std::move(app), std::move(task), std::move(check)};
}

}  // namespace zorvik::env
