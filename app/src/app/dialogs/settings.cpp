// The settings page: opening it, its sub-messages, and plugin removal.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/dialogs/settings.hpp"

#include "app/app.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

namespace {

using base::Overloaded;

}  // namespace

// Applies each edit on the settings page to config at once, with no separate confirm step. Most
// arms change config, then build the page again and save; theme and color edits also send
// ThemeChanged. Text fields skip the rebuild, keeping the typed text in the page's own state.
// Installing a plugin only starts the file chooser here and goes on through PluginFilePicked,
// while removal edits the manifests and config first and leaves the files to a task. The terminal
// hint is looked up when the page opens and kept in detected_terminal for later openings.
AppTask App::update_settings(SettingsMsg message) {
    auto* open = dialog ? std::get_if<dialog::Settings>(&*dialog) : nullptr;
    // Null when another dialog, or none, is open. Arms that write config still take effect then;
    // only the page's own state is skipped.
    SettingsState* st = open ? &open->state : nullptr;
    // The follow-ups of most edits: the page built again, then a save.
    auto rebuild_save = [&]() {
        refresh_settings_dialog();
        return save_config();
    };
    auto rebuild_save_theme = [&]() {
        AppTask t = rebuild_save();
        t.add(AppTask::now(msg::ThemeChanged{}));
        return t;
    };
    return std::visit(
        Overloaded{
            [&](settings::CaptureKey& m) -> AppTask {
                // The next key press binds the command (App::handle_key).
                if (st) st->capture = std::move(m.command);
                return AppTask::none();
            },
            [&](settings::ResetKeybindings&) {
                // The active keymap and the saved overrides are reset together; clearing just one
                // would make the running keys differ from those in the config.
                keymap = cmd::default_keybindings();
                config.keybindings.clear();
                return rebuild_save();
            },
            [&](settings::Close&) -> AppTask {
                // Has to run before the reset, while the page is still there to be remembered.
                remember_settings_page();
                dialog.reset();
                return AppTask::none();
            },
            [&](settings::PluginToggled& m) {
                auto& d = config.disabled_plugins;
                // Erasing first keeps an id from being listed twice: disabling b when the list is
                // a, b gives a, then a, b again. Enabling stops after the erase.
                d.erase(std::remove(d.begin(), d.end(), m.id), d.end());
                if (!m.enabled) d.push_back(m.id);
                return rebuild_save();
            },
            [&](settings::ThemeChosen& m) {
                config.theme = std::move(m.theme);
                return rebuild_save_theme();
            },
            [&](settings::CustomBaseChosen& m) {
                config.custom_base = std::move(m.base);
                return rebuild_save_theme();
            },
            [&](settings::LogLevelChosen& m) {
                config.log_level = std::move(m.level);
                return rebuild_save();
            },
            [&](settings::EditorMimeEdited& m) -> AppTask {
                if (st) st->new_editor_mime = std::move(m.text);
                return AppTask::none();
            },
            [&](settings::EditorCommandEdited& m) -> AppTask {
                if (st) st->new_editor_command = std::move(m.text);
                return AppTask::none();
            },
            [&](settings::AddEditor&) -> AppTask {
                if (!st) return AppTask::none();
                std::string mime = std::string(base::trim_space(st->new_editor_mime));
                std::string command = std::string(base::trim_space(st->new_editor_command));
                // An entry needs both a type and a command; if either is blank after trimming,
                // nothing is added and the typed text stays.
                if (mime.empty() || command.empty()) return AppTask::none();
                config.editors.push_back(config::EditorEntry{std::move(mime), std::move(command)});
                return rebuild_save();
            },
            [&](settings::RemoveEditor& m) {
                // An index past the end, such as 2 with two editors, removes nothing; the page is
                // still rebuilt and saved.
                if (m.index < config.editors.size())
                    config.editors.erase(config.editors.begin() + static_cast<std::ptrdiff_t>(m.index));
                return rebuild_save();
            },
            [&](settings::PageChosen& m) -> AppTask {
                // Kept outside the dialog as well, so the chosen page outlives it. It is not part
                // of config, hence no save.
                settings_category = m.page;
                if (st) st->page = m.page;
                return AppTask::none();
            },
            [&](settings::LanguageChosen& m) {
                config.language = std::move(m.language);
                return rebuild_save();
            },
            [&](settings::AutoCloseToggled& m) {
                config.auto_close_progress = m.on;
                return rebuild_save();
            },
            [&](settings::QuietLogsToggled& m) {
                config.quiet_toolkit_logs = m.on;
                return rebuild_save();
            },
            [&](settings::AutoCheckToggled& m) {
                config.auto_check_updates = m.on;
                return rebuild_save();
            },
            [&](settings::SingleInstanceToggled& m) {
                config.single_instance = m.on;
                return rebuild_save();
            },
            [&](settings::PrimaryColorPicked& m) {
                // Only red, green and blue are stored; the fourth value of the pick is dropped. A
                // picked color belongs to the custom theme, so the theme switches to it as well.
                config.colors.primary = color_text(m.rgba[0], m.rgba[1], m.rgba[2]);
                if (config.theme != "custom") config.theme = "custom";
                return rebuild_save_theme();
            },
            [&](settings::ResetColors&) {
                config.colors = config::default_color_scheme();
                return rebuild_save_theme();
            },
            // The text stays as typed; only a whole number of at least 1 is
            // stored, and a refused text is marked on the field.
            [&](settings::RefreshDelayEdited& m) -> AppTask {
                // Parsed before the text is moved into the page's state below.
                auto v = parse_positive_count(m.text);
                if (st) {
                    st->watch_debounce_text = std::move(m.text);
                    st->watch_debounce_refused = !v;
                }
                // A refused text leaves the last good number in config and saves nothing: after 5,
                // typing 0 marks the field while 5 stays in force.
                if (!v) return AppTask::none();
                config.watch_debounce_secs = *v;
                // Saves without rebuilding the page, so the field keeps exactly what was typed.
                return save_config();
            },
            [&](settings::SizeJobsEdited& m) -> AppTask {
                auto v = parse_positive_count(m.text);
                if (st) {
                    st->size_jobs_text = std::move(m.text);
                    st->size_jobs_refused = !v;
                }
                if (!v) return AppTask::none();
                config.size_jobs_max = *v;
                return save_config();
            },
            [&](settings::SizeDecimalsChosen& m) {
                config.size_decimals = m.decimals;
                return rebuild_save();
            },
            [&](settings::BinaryUnitsChosen& m) {
                config.size_binary_units = m.binary;
                return rebuild_save();
            },
            [&](settings::TerminalEdited& m) {
                // Copied here because the next line moves the text into config.
                if (st) st->terminal_command = m.text;
                config.terminal_command = std::move(m.text);
                return save_config();
            },
            [&](settings::InstallPlugin&) -> AppTask {
                if (st) {
                    // Set before the chooser opens and kept while the file is picked and its
                    // digest taken. An error from an earlier install is cleared so that it isn't
                    // read as this one's.
                    st->installing = true;
                    st->install_error.reset();
                }
                return AppTask::choose_file(i18n::tr("settings-choose-plugin"),
                                            [](std::optional<std::string> path) -> Message {
                                                // Closing the chooser without a file is sent on as a
                                                // dialog cancel, so no digest is taken and no
                                                // confirmation opens.
                                                if (!path) return msg::Inner{inner::DialogCancel{}};
                                                return msg::PluginFilePicked{std::move(*path)};
                                            });
            },
            [&](settings::DismissInstallError&) -> AppTask {
                if (st) st->install_error.reset();
                return AppTask::none();
            },
            [&](settings::RemovePlugin& m) { return remove_plugin(m.id); },
        },
        message);
}

AppTask App::remove_plugin(const std::string& id) {
    auto it = std::find_if(manifests.begin(), manifests.end(),
                           [&](const plugin_host::PluginManifest& m) { return m.id == id; });
    if (it == manifests.end()) return AppTask::none();
    // Only what the user installed can be removed; the shipped plugins'
    // folders are the program's own.
    if (!user_plugin_dir || !base::path_within(it->manifest_dir, *user_plugin_dir)) return AppTask::none();
    // A copy, because erase_if below moves and destroys manifests, after which the iterator is no
    // longer valid.
    const std::string folder = it->manifest_dir;
    std::vector<std::string> gone;
    // One folder can hold several plugins, and its files go as a whole, so every manifest from it
    // is dropped. If a and b share a folder, removing a also removes b.
    std::erase_if(manifests, [&](const plugin_host::PluginManifest& m) {
        if (!base::same_path(m.manifest_dir, folder)) return false;
        gone.push_back(m.id);
        return true;
    });
    auto& d = config.disabled_plugins;
    // Leftover ids would make a plugin installed again later under the same id start out disabled.
    for (const auto& g : gone) d.erase(std::remove(d.begin(), d.end(), g), d.end());
    // Rebuilt only if the settings page is showing, so that another open dialog isn't replaced.
    if (dialog && std::holds_alternative<dialog::Settings>(*dialog)) dialog = settings_dialog();
    AppTask out = save_config();
    // The files go on the pool; nothing answers.
    out.add(AppTask::stream([remove = env.remove_plugin_files, folder](const std::function<bool(Message)>&) {
        // The task works on its own copy of the folder path, since the manifest it came from is
        // already gone.
        if (remove) remove(folder);
    }));
    return out;
}

bool App::open_dialog(request::Settings&) {
    dialog = settings_dialog();
    return false;
}

AppTask App::dialog_opened(dialog::Settings&) {
    // The terminal is looked for on PATH once, on the pool; the page shows
    // the hint when it is in.
    if (detected_terminal) return AppTask::none();
    // The probe carries copies of the two env functions, so the task needs nothing from App while
    // it runs.
    return AppTask::run([probe = SettingsProbe{env.getenv, env.is_regular_file}]() -> Message {
        return msg::TerminalDetected{terminal_hint(probe)};
    });
}

AppTask App::on(msg::TerminalDetected& m) {
    // Stored even if the page was closed in the meantime, so the next opening can use it. It is
    // copied here because the next line may move the hint away.
    detected_terminal = m.hint;
    if (auto* s = dialog ? std::get_if<dialog::Settings>(&*dialog) : nullptr) s->state.terminal_hint = std::move(m.hint);
    return AppTask::none();
}

}  // namespace zorvik::app
