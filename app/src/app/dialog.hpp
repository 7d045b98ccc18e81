// The dialog slot: which dialog is open (one unit per dialog under dialogs/)
// and the messages every dialog shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/dialogs/alert.hpp"
#include "app/dialogs/mkdir.hpp"
#include "app/dialogs/rename.hpp"
#include "app/dialogs/rename_conflict.hpp"
#include "app/dialogs/delete.hpp"
#include "app/dialogs/copy_move.hpp"
#include "app/dialogs/transfer_conflict.hpp"
#include "app/dialogs/quit.hpp"
#include "app/dialogs/select_mask.hpp"
#include "app/dialogs/filter.hpp"
#include "app/dialogs/keyboard_shortcuts.hpp"
#include "app/dialogs/about.hpp"
#include "app/dialogs/shell_output.hpp"
#include "app/dialogs/settings.hpp"
#include "app/dialogs/plugin_install.hpp"
#include "app/dialogs/password.hpp"
#include "app/dialogs/pack.hpp"
#include "app/dialogs/pack_symlinks.hpp"
#include "app/dialogs/attributes.hpp"
#include "app/dialogs/editor_choice.hpp"
#include "app/dialogs/update_available.hpp"
#include "app/dialogs/connection.hpp"
#include "app/dialogs/bookmarks.hpp"
#include "app/dialogs/search.hpp"
#include "app/dialogs/multi_rename.hpp"
#include "app/dialogs/synchronize.hpp"

namespace zorvik::app {

using Dialog = std::variant<dialog::Alert, dialog::MkDir, dialog::Rename, dialog::RenameConflict, dialog::Delete,
                            dialog::CopyMove, dialog::TransferConflict, dialog::Quit, dialog::SelectMask,
                            dialog::Filter, dialog::KeyboardShortcuts, dialog::About, dialog::ShellOutput,
                            dialog::Settings, dialog::Password, dialog::Pack, dialog::PackSymlinks,
                            dialog::Attributes, dialog::UpdateAvailable, dialog::PluginInstall,
                            dialog::EditorChoice, dialog::ConnectionEditor, dialog::NetworkShares,
                            dialog::Bookmarks,
                            dialog::Search, dialog::MultiRename, dialog::Synchronize>;

// ---------------------------------------------------------- sub-messages

namespace inner {
struct DialogInput { std::string text; };
struct DialogToggle { bool on = false; };
// `kind`: the Dialog alternative the confirming view shows (its variant
// index); every view sends it, and a confirm without it or meant for another
// dialog than the open one is dropped.
struct DialogConfirm { std::optional<std::size_t> kind; };
struct DialogCancel {};
// The keyboard reached a button of a dialog whose focus row the App keeps
// (Tab or Shift+Tab onto it): `index` is that button's place in the row, so
// that the highlight, the arrows and Enter go on from there. `kind` as in
// DialogConfirm.
struct DialogFocus { std::uint8_t index = 0; std::optional<std::size_t> kind; };
struct AlertOk {};
// A ConflictChoice value 0..3 or ops::kConflictCancel; `set` names the
// conflict set of the dialog the user answered.
struct ConflictAnswer { std::uint8_t choice = 0; std::uint64_t set = 0; };
}  // namespace inner


namespace inner {
// The about dialog: 0 opens the product web site, any other value closes.
struct About { std::uint8_t action = 1; };
struct Password { PasswordMsg message; };
struct Settings { SettingsMsg message; };
struct Pack { PackMsg message; };
struct Attributes { AttributesMsg message; };
struct Update { UpdateMsg message; };
struct PluginInstall { PluginInstallMsg message; };
struct Connection { ConnectionMsg message; };
struct Bookmarks { BookmarksMsg message; };
struct Search { SearchMsg message; };
struct MultiRename { MultiRenameMsg message; };
struct Synchronize { SyncMsg message; };
}  // namespace inner

using InnerMessage = std::variant<inner::DialogInput, inner::DialogToggle, inner::DialogConfirm, inner::DialogCancel,
                                  inner::DialogFocus, inner::AlertOk, inner::ConflictAnswer, inner::About,
                                  inner::Password, inner::Settings, inner::Pack, inner::Attributes,
                                  inner::Update, inner::PluginInstall, inner::Connection, inner::Bookmarks,
                                  inner::Search, inner::MultiRename, inner::Synchronize>;

}  // namespace zorvik::app
