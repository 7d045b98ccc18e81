// The main window's look: the built-in light and dark themes, the custom
// theme from the configured accent colour, and the desktop's colour-scheme
// preference read once from the XDG desktop portal.
#pragma once

#include <QColor>
#include <QPalette>

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/text.hpp"

class QObject;

class QApplication;

namespace zorvik::ui {

// A built theme: the palette the widgets use plus the named colours the
// views draw with. Shared by handle; never changed once built.
struct ThemeData {
    bool dark = true;
    QPalette palette;
    QColor background;
    QColor accent;
    QColor success;
    QColor warning;
    QColor destructive;
};
using WindowTheme = std::shared_ptr<const ThemeData>;

enum class DesktopPreference : std::uint8_t { Unknown, Light, Dark };

// The theme inputs of the configuration: `theme`, `custom_base` and the
// `primary` colour text.
struct ThemeKeys {
    std::string theme = "system";
    std::string custom_base = "dark";
    std::string primary = "#89b4fa";
};

using app::parse_hex_color;

// The theme for the configured keys. "system" (and any unrecognised text)
// follows the desktop preference, asked once per process; an unknown
// preference gives the dark theme.
WindowTheme theme_from_keys(const ThemeKeys& keys);

// The built-in themes, built once per process.
WindowTheme light_theme();
WindowTheme dark_theme();
WindowTheme custom_theme(std::string_view custom_base, std::string_view primary);

// The desktop preference, asked of the portal at the first call and again
// whenever the portal announces a changed setting.
DesktopPreference desktop_preference();

// Follows the portal's SettingChanged signal: each time the colour scheme
// differs from the one known, desktop_preference() gives the new one and
// `on_change` runs. The returned object (a child of `parent`) ends it.
QObject* watch_desktop_preference(QObject* parent, std::function<void()> on_change);

// Asks the portal now (on the session bus), waiting at most `timeout`.
DesktopPreference query_portal_preference(std::chrono::milliseconds timeout);

// Gives the application the theme: Fusion style with the theme's palette.
void apply_theme(QApplication& app, const WindowTheme& theme);

}  // namespace zorvik::ui
