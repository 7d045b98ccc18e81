// The settings page and its sub-messages, one per edit of its six pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <array>
#include "app/settings_state.hpp"

namespace zorvik::app {

namespace dialog {
// The settings page: six pages over the user-editable configuration.
struct Settings { SettingsState state; };
}  // namespace dialog

// The sub-messages of the settings page: one per edit of its six pages.
namespace settings {
struct CaptureKey { std::string command; };
struct ResetKeybindings {};
struct Close {};
struct PluginToggled { std::string id; bool enabled = true; };
struct ThemeChosen { std::string theme; };
struct CustomBaseChosen { std::string base; };
struct LogLevelChosen { std::string level; };
struct EditorMimeEdited { std::string text; };
struct EditorCommandEdited { std::string text; };
struct AddEditor {};
struct RemoveEditor { std::size_t index = 0; };
struct PageChosen { std::uint8_t page = 0; };
struct LanguageChosen { std::string language; };
struct AutoCloseToggled { bool on = false; };
struct QuietLogsToggled { bool on = false; };
struct AutoCheckToggled { bool on = false; };
struct SingleInstanceToggled { bool on = false; };
// Red, green, blue, alpha in 0..1; alpha is not read.
struct PrimaryColorPicked { std::array<float, 4> rgba{0, 0, 0, 1}; };
struct ResetColors {};
struct RefreshDelayEdited { std::string text; };
struct SizeJobsEdited { std::string text; };
struct SizeDecimalsChosen { std::uint8_t decimals = 1; };
struct BinaryUnitsChosen { bool binary = true; };
struct TerminalEdited { std::string text; };
struct InstallPlugin {};
struct DismissInstallError {};
struct RemovePlugin { std::string id; };
}  // namespace settings
using SettingsMsg =
    std::variant<settings::CaptureKey, settings::ResetKeybindings, settings::Close, settings::PluginToggled,
                 settings::ThemeChosen, settings::CustomBaseChosen, settings::LogLevelChosen,
                 settings::EditorMimeEdited, settings::EditorCommandEdited, settings::AddEditor,
                 settings::RemoveEditor, settings::PageChosen, settings::LanguageChosen, settings::AutoCloseToggled,
                 settings::QuietLogsToggled, settings::AutoCheckToggled, settings::SingleInstanceToggled,
                 settings::PrimaryColorPicked, settings::ResetColors, settings::RefreshDelayEdited,
                 settings::SizeJobsEdited, settings::SizeDecimalsChosen, settings::BinaryUnitsChosen,
                 settings::TerminalEdited, settings::InstallPlugin, settings::DismissInstallError,
                 settings::RemovePlugin>;

namespace request {
struct Settings {};
}  // namespace request

}  // namespace zorvik::app
