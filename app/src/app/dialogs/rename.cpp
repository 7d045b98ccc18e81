// The rename dialog: opening it and renaming, after a question when the
// name is taken.
#include "app/dialogs/rename.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "ops/dialog_tasks.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

namespace {

std::string parent_or_self(const std::string& p) {
    std::string parent = base::path_parent(p);
    return parent.empty() ? p : parent;
}

}  // namespace

bool App::open_dialog(request::Rename& r) {
    dialog = dialog::Rename{r.path, r.name};
    return true;
}

AppTask App::confirm_dialog(dialog::Rename& m) {
    std::string name = std::string(base::trim_space(m.name));
    if (name.empty()) {
        // A blank name puts the dialog back, so it stays open.
        dialog = std::move(m);
        return AppTask::none();
    }
    if (name == base::path_file_name(m.path).value_or("")) return AppTask::none();
    std::string target = base::path_join(parent_or_self(m.path), name);
    const Tab& t = active_tab();
    // Looks only at the entries the active tab has loaded, not at the disk; otherwise the task
    // starts with overwrite false.
    if (std::any_of(t.entries.begin(), t.entries.end(), [&](const EntryView& e) { return e.name == name; })) {
        dialog = dialog::RenameConflict{m.path, target, dialog::ButtonFocus::Confirm};
        return AppTask::none();
    }
    return start_rename_task(m.path, target, false);
}

AppTask App::start_rename_task(const std::string& old_path, const std::string& new_path, bool overwrite) {
    return folder_task(active_side, "alert-rename-failed", parent_or_self(old_path),
                       [old_path, new_path, overwrite](const VfsPtr& v, std::uint8_t side) {
                           return ops::rename_entry_task(v, old_path, new_path, overwrite, side);
                       });
}

}  // namespace zorvik::app
