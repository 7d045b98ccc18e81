// What commands turn into: the requests that open dialogs and the
// application actions App::run_app_action carries out.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/messages.hpp"

namespace zorvik::app {

// ------------------------------------------------------------ app actions

namespace request {
// A dialog that belongs to a later part of the window (search, pack,
// connections, multi-rename, synchronize, settings, attributes, bookmarks):
// opening it does nothing yet.
struct NotYet { std::string what; };
}  // namespace request

using DialogRequest = std::variant<request::KeyboardShortcuts, request::Alert, request::Rename, request::CopyMove,
                                   request::SelectMask, request::Filter, request::MkDir, request::Delete,
                                   request::About, request::Settings, request::NotYet, request::Pack,
                                   request::Attributes, request::NewConnection, request::NetworkShares,
                                   request::Bookmarks,
                                   request::Search, request::MultiRename, request::Synchronize>;

namespace action {
struct OnPanel { PanelAction action; PanelSide side = kLeft; };
struct SwitchSide {};
struct OpenDialog { DialogRequest request; };
struct CloseDialog {};
struct NewTab { std::string path; PanelSide side = kLeft; };
struct CloseTab { PanelSide side = kLeft; };
struct CycleTab { std::int32_t step = 1; PanelSide side = kLeft; };
struct EditFile { std::string path; };
struct AddBookmark { std::string path; };
struct ViewFiles { std::vector<std::string> paths; };
struct OpenTerminal { std::string dir; };
struct Quit {};
struct CopyPathsToClipboard { std::vector<std::string> paths; };
struct PasteFromClipboard {};
struct CheckForUpdates {};
struct CalcDirSizes {};
}  // namespace action

using AppAction =
    std::variant<action::OnPanel, action::SwitchSide, action::OpenDialog, action::CloseDialog, action::NewTab,
                 action::CloseTab, action::CycleTab, action::EditFile, action::AddBookmark, action::ViewFiles,
                 action::OpenTerminal, action::Quit, action::CopyPathsToClipboard, action::PasteFromClipboard,
                 action::CheckForUpdates, action::CalcDirSizes>;

}  // namespace zorvik::app
