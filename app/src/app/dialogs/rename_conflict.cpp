// The question before a rename replaces an existing entry.
#include "app/dialogs/rename_conflict.hpp"

#include "app/app.hpp"

namespace zorvik::app {

std::optional<AppTask> App::dialog_key(dialog::RenameConflict& d, const Key& key) {
    return two_button_key(d.focus, key);
}

AppTask App::confirm_dialog(dialog::RenameConflict& m) { return start_rename_task(m.source, m.target, true); }

}  // namespace zorvik::app
