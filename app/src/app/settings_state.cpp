/*
 * Gathers what the settings dialog shows into a SettingsState: settings_state_from_config copies
 * the configuration, makes a row for each plugin manifest and bindable command, and writes the
 * counts as editable text. parse_positive_count turns such a text back into a number. The terminal
 * hint is worked out by terminal_hint, which sees the environment only through a SettingsProbe,
 * and is handed over ready made.
 */
#include "app/settings_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "app/app.hpp"
#include "app/text.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

namespace {

std::string_view kind_text(plugin_host::PluginKind k) {
    switch (k) {
        case plugin_host::PluginKind::Vfs: return "vfs";
        case plugin_host::PluginKind::Viewer: return "viewer";
        case plugin_host::PluginKind::Packer: return "packer";
    }
    return "vfs";
}

}  // namespace

std::optional<std::uint64_t> parse_positive_count(std::string_view text) {
    std::string_view t = base::trim_space(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    // The largest 64-bit value has 20 digits, so longer text is refused before the loop, even when
    // it is only padded with leading zeros.
    if (t.empty() || t.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, which would wrap silently: v * 10 + d fits exactly
        // when v is at most (UINT64_MAX - d) / 10, rounded down.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (v == 0) return std::nullopt;
    return v;
}

std::string color_text(float red, float green, float blue) {
    std::string out = "#";
    static constexpr char kHex[] = "0123456789abcdef";
    for (float c : {red, green, blue}) {
        const double v = std::round(static_cast<double>(c) * 255.0);
        // NaN becomes 0 first, because clamp would let it through and converting it to int is
        // undefined. A channel of 0.5 gives 127.5, rounds to 128 and is written as "80".
        const int n = static_cast<int>(std::clamp(std::isnan(v) ? 0.0 : v, 0.0, 255.0));
        out += kHex[n >> 4];
        out += kHex[n & 15];
    }
    return out;
}

std::optional<std::string> find_on_path(const std::string& name, const SettingsProbe& probe) {
    auto path = probe.getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    for (;;) {
        auto colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        // An empty PATH entry means the current directory, so the bare name is probed there.
        std::string candidate = entry.empty() ? name : base::path_join(entry, name);
        if (probe.is_regular_file(candidate)) return name;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string terminal_hint(const SettingsProbe& probe) {
    // A set TERMINAL wins without a check that the program exists; a value that is not valid UTF-8
    // counts as unset.
    if (auto t = probe.getenv("TERMINAL"); t && base::is_valid_utf8(*t)) return *t + "  ($TERMINAL)";
    std::string session;
    if (auto s = probe.getenv("DESKTOP_SESSION"); s && base::is_valid_utf8(*s)) session = *s;
    // The candidates for the desktop session are tried before the fixed list, and the first one
    // found on PATH ends the search.
    for (const auto& c : terminal_candidates(session))
        if (find_on_path(c, probe)) return c + "  (detected)";
    for (const char* c : {"gnome-terminal", "ptyxis", "konsole", "xfce4-terminal", "lxterminal", "mate-terminal", "xterm"})
        if (find_on_path(c, probe)) return std::string(c) + "  (detected)";
    return i18n::tr("settings-terminal-none");
}

SettingsState settings_state_from_config(const config::Config& config,
                                         const std::vector<plugin_host::PluginManifest>& manifests,
                                         const cmd::Keymap& keymap, std::uint8_t page,
                                         const std::optional<std::string>& user_plugin_dir,
                                         std::string terminal_hint) {
    SettingsState s;
    for (const auto& m : manifests) {
        PluginRow r;
        r.id = m.id;
        r.title = m.name + "   (" + std::string(kind_text(m.kind)) + ")";
        r.version = m.version;
        r.enabled = std::find(config.disabled_plugins.begin(), config.disabled_plugins.end(), m.id) ==
                    config.disabled_plugins.end();
        r.user_installed = user_plugin_dir && path_within(m.manifest_dir, *user_plugin_dir);
        s.plugin_rows.push_back(std::move(r));
    }
    for (cmd::CommandId id : cmd::all_command_ids()) {
        if (!cmd::is_bindable(id)) continue;
        KeybindingRow r;
        r.full_name = std::string(cmd::command_name(id));
        // The prefix is cut only for display and for the translation key; full_name keeps the
        // whole command name.
        r.short_name = r.full_name.starts_with("cm_") ? r.full_name.substr(3) : r.full_name;
        r.label = i18n::tr("command-" + lower_utf8(r.short_name));
        if (auto c = cmd::smallest_chord_for_command(keymap, cmd::Command(id))) r.chord_text = cmd::format_chord(*c);
        s.keybinding_rows.push_back(std::move(r));
    }
    for (const auto& e : config.editors) s.editor_rows.emplace_back(e.mime, e.command);
    s.theme = config.theme;
    s.custom_base = config.custom_base;
    s.log_level = config.log_level;
    s.language = config.language;
    s.watch_debounce_text = std::to_string(config.watch_debounce_secs);
    s.size_jobs_text = std::to_string(config.size_jobs_max);
    s.terminal_command = config.terminal_command;
    s.terminal_hint = std::move(terminal_hint);
    // A primary colour that does not parse leaves the accent at the default of SettingsState,
    // opaque black.
    if (auto c = parse_hex_color(config.colors.primary))
        s.accent_color = {(*c)[0] / 255.0f, (*c)[1] / 255.0f, (*c)[2] / 255.0f, 1.0f};
    s.auto_close_progress = config.auto_close_progress;
    s.auto_check_updates = config.auto_check_updates;
    s.single_instance = config.single_instance;
    s.size_binary_units = config.size_binary_units;
    s.quiet_toolkit_logs = config.quiet_toolkit_logs;
    s.size_decimals = config.size_decimals;
    s.page = page;
    return s;
}

}  // namespace zorvik::app
