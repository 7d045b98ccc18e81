// The working copy of the configuration that the settings dialog edits,
// built from the live configuration, the plugin manifests and the key map,
// with the detected terminal program shown as a hint.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/keymap.hpp"
#include "config/config.hpp"
#include "zorvik/plugin_host/manifest.hpp"

namespace zorvik::app {

struct PluginRow {
    std::string id;
    std::string title;
    std::optional<std::string> version;
    bool enabled = true;
    bool user_installed = false;
    friend bool operator==(const PluginRow&, const PluginRow&) = default;
};

struct KeybindingRow {
    std::string full_name;
    std::string short_name;
    std::string label;  // what the keybindings page shows, in the chosen language
    std::string chord_text;
    friend bool operator==(const KeybindingRow&, const KeybindingRow&) = default;
};

struct SettingsState {
    std::vector<PluginRow> plugin_rows;
    std::vector<KeybindingRow> keybinding_rows;
    std::vector<std::pair<std::string, std::string>> editor_rows;
    std::string new_editor_mime;
    std::string new_editor_command;
    std::string theme;
    std::string custom_base;
    std::string log_level;
    std::string language;
    std::string watch_debounce_text;
    std::string size_jobs_text;
    std::string terminal_command;
    std::string terminal_hint;
    std::array<float, 4> accent_color{0, 0, 0, 1};
    bool auto_close_progress = true;
    bool auto_check_updates = true;
    bool single_instance = false;
    bool size_binary_units = true;
    bool quiet_toolkit_logs = true;
    std::uint8_t size_decimals = 1;
    std::uint8_t page = 0;
    // Kept by the window while the dialog is open.
    std::optional<std::string> capture;
    bool installing = false;
    // Why the last plugin installation failed, until dismissed.
    std::optional<std::string> install_error;
    // The number typed last into the field was refused (not a whole number
    // of at least 1): the configuration keeps its old value.
    bool watch_debounce_refused = false;
    bool size_jobs_refused = false;
};

// The page shown for a page number: 0 General, 1 Theme, 2 Plugins,
// 3 Editors, 4 Keybindings, 5 Misc; any other value shows General.
inline std::uint8_t shown_page(std::uint8_t page) { return page > 5 ? 0 : page; }

// A number typed into a settings field: trimmed, an optional "+", decimal
// digits; nothing for any other text, for 0 and for values out of range.
std::optional<std::uint64_t> parse_positive_count(std::string_view text);

// "#rrggbb" of a colour whose channels are 0..1 (rounded half away from
// zero, limited to 0..255).
std::string color_text(float red, float green, float blue);

// What detection reads of the world.
struct SettingsProbe {
    std::function<std::optional<std::string>(const std::string&)> getenv;
    // A regular file (links followed) exists at the path.
    std::function<bool(const std::string&)> is_regular_file;
};

// The name when a regular file of that name is found on PATH, else nothing.
std::optional<std::string> find_on_path(const std::string& name, const SettingsProbe& probe);
std::string terminal_hint(const SettingsProbe& probe);

SettingsState settings_state_from_config(const config::Config& config,
                                         const std::vector<plugin_host::PluginManifest>& manifests,
                                         const cmd::Keymap& keymap, std::uint8_t page,
                                         const std::optional<std::string>& user_plugin_dir,
                                         std::string terminal_hint);

}  // namespace zorvik::app
