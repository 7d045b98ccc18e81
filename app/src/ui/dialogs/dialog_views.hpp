// The view of every dialog, one file each: its shape (equal while only its
// edited fields or its focus change), the widgets it builds and the in-place
// update of those widgets. The overlay calls them through one visit, so a
// Dialog alternative without its view does not compile.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "ui/dialogs/dialog_parts.hpp"

namespace zorvik::ui::dialogs {

#define ZORVIK_DIALOG_VIEW(T)                 \
    std::string shape(const app::dialog::T&); \
    void build(const app::dialog::T&, ViewBuild&); \
    void update(const app::dialog::T&, ViewParts&);

ZORVIK_DIALOG_VIEW(Alert)
ZORVIK_DIALOG_VIEW(MkDir)
ZORVIK_DIALOG_VIEW(Rename)
ZORVIK_DIALOG_VIEW(RenameConflict)
ZORVIK_DIALOG_VIEW(Delete)
ZORVIK_DIALOG_VIEW(CopyMove)
ZORVIK_DIALOG_VIEW(TransferConflict)
ZORVIK_DIALOG_VIEW(Quit)
ZORVIK_DIALOG_VIEW(SelectMask)
ZORVIK_DIALOG_VIEW(Filter)
ZORVIK_DIALOG_VIEW(KeyboardShortcuts)
ZORVIK_DIALOG_VIEW(About)
ZORVIK_DIALOG_VIEW(ShellOutput)
ZORVIK_DIALOG_VIEW(Settings)
ZORVIK_DIALOG_VIEW(Password)
ZORVIK_DIALOG_VIEW(Pack)
ZORVIK_DIALOG_VIEW(PackSymlinks)
ZORVIK_DIALOG_VIEW(Attributes)
ZORVIK_DIALOG_VIEW(EditorChoice)
ZORVIK_DIALOG_VIEW(UpdateAvailable)
ZORVIK_DIALOG_VIEW(PluginInstall)
ZORVIK_DIALOG_VIEW(ConnectionEditor)
ZORVIK_DIALOG_VIEW(NetworkShares)
ZORVIK_DIALOG_VIEW(Bookmarks)
ZORVIK_DIALOG_VIEW(Search)
ZORVIK_DIALOG_VIEW(MultiRename)
ZORVIK_DIALOG_VIEW(Synchronize)

#undef ZORVIK_DIALOG_VIEW

// Shows the desktop's file chooser for one file over `parent` (Qt's dialog,
// which goes through the desktop portal where one runs) and returns at once;
// `done` gets the chosen path, or nothing when the user cancelled.
void choose_file(QWidget* parent, const std::string& title, std::function<void(std::optional<std::string>)> done);

}  // namespace zorvik::ui::dialogs
