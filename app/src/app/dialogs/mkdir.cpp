// The make-folder dialog: opening it and making the folder.
#include "app/dialogs/mkdir.hpp"

#include <cerrno>

#include "app/app.hpp"
#include "i18n/i18n.hpp"
#include "ops/dialog_tasks.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

// Starts with an empty name, which confirm_dialog sends back to the form until something is typed.
bool App::open_dialog(request::MkDir& r) {
    dialog = dialog::MkDir{r.location, ""};
    return true;
}

AppTask App::confirm_dialog(dialog::MkDir& m) {
    std::string name = std::string(base::trim_space(m.name));
    // A blank name puts the form back in the slot instead of reporting an error, so the dialog
    // stays open.
    if (name.empty()) {
        dialog = std::move(m);
        return AppTask::none();
    }
    std::string path = base::path_join(m.dir, name);
    // With dir "/home/x" and name "a/b", path is "/home/x/a/b" and parent "/home/x/a". That
    // differs from dir, so the parent is looked up first; a plain name skips the lookup.
    std::string parent = base::path_parent(path);
    return folder_task(active_side, "alert-mkdir-failed", m.dir,
                       [path, parent, dir = m.dir](const VfsPtr& v, std::uint8_t side) -> ops::ReloadAndSelect {
                           // "a/b" makes b inside an existing a; a missing a is named.
                           if (!base::same_path(parent, dir)) {
                               auto st = v->stat(parent);
                               // Both forms of "not there" count as missing. Another stat error
                               // falls through to make_folder_task, which then gives the result.
                               const bool missing = !st && (st.error().kind() == vfs::VfsErrorKind::NotFound ||
                                                            st.error().os_error() == ENOENT);
                               if (missing)
                                   return {side, path,
                                           i18n::tr_args("alert-mkdir-parent-missing",
                                                         {{"path", base::display_lossy(parent)}})};
                           }
                           return ops::make_folder_task(v, path, side);
                       });
}

}  // namespace zorvik::app
