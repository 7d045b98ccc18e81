// The whole user configuration as one plain record, with the default value of
// every key and the reader that turns the root table of config.toml into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.hpp"


namespace zorvik::config {

// Default values of the keys, shared by the reader and default_config.
namespace defaults {
inline constexpr float split_ratio = 0.5f;
inline constexpr std::string_view theme = "system";
inline constexpr std::string_view custom_base = "dark";
inline constexpr std::string_view language = "en";
inline constexpr std::string_view log_level = "info";
inline constexpr bool quiet_toolkit_logs = true;
inline constexpr bool auto_close_progress = true;
inline constexpr float window_width = 1100.0f;
inline constexpr float window_height = 720.0f;
inline constexpr float queue_panel_height = 168.0f;
inline constexpr std::uint64_t watch_debounce_secs = 10;
inline constexpr std::uint64_t size_jobs_max = 4;
inline constexpr std::uint8_t size_decimals = 1;
inline constexpr bool size_binary_units = true;
inline constexpr bool auto_check_updates = true;
inline constexpr std::uint64_t update_check_interval_hours = 6;
inline constexpr bool single_instance = false;
}  // namespace defaults

// The 34 keys of config.toml, in the order in which they are written.
struct Config {
    std::vector<std::string> left_tabs;
    std::vector<std::string> right_tabs;
    std::size_t left_active = 0;
    std::size_t right_active = 0;
    float split_ratio = defaults::split_ratio;
    std::string theme{defaults::theme};
    ColorScheme colors = default_color_scheme();
    std::string custom_base{defaults::custom_base};
    std::string language{defaults::language};
    std::string log_level{defaults::log_level};
    // Holds the GUI toolkit's own log modules to warnings.
    bool quiet_toolkit_logs = defaults::quiet_toolkit_logs;
    std::vector<NetworkShare> network_shares;
    std::vector<Bookmark> bookmarks;
    std::vector<ButtonDef> button_bar;
    bool auto_close_progress = defaults::auto_close_progress;
    // Chord text to command name; an empty name removes the chord's binding.
    std::map<std::string, std::string> keybindings;
    std::vector<std::string> disabled_plugins;
    std::vector<EditorEntry> editors;
    std::string terminal_command;
    float window_width = defaults::window_width;
    float window_height = defaults::window_height;
    float queue_panel_height = defaults::queue_panel_height;
    PackPrefs pack;
    std::uint64_t watch_debounce_secs = defaults::watch_debounce_secs;
    std::uint64_t size_jobs_max = defaults::size_jobs_max;
    std::uint8_t size_decimals = defaults::size_decimals;
    bool size_binary_units = defaults::size_binary_units;
    bool auto_check_updates = defaults::auto_check_updates;
    std::uint64_t update_check_interval_hours = defaults::update_check_interval_hours;
    bool single_instance = defaults::single_instance;
    std::optional<std::string> last_update_check;
    std::optional<CachedUpdate> cached_update;
    std::optional<std::string> left_path;
    std::optional<std::string> right_path;

    bool operator==(const Config&) const = default;
};

// Name of the toolkit-log switch in config.toml.
inline constexpr std::string_view quiet_toolkit_logs_key = "quiet_toolkit_logs";

}  // namespace zorvik::config
