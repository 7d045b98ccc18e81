// The make-folder dialog: opening it and making the folder.
#include "app/dialogs/mkdir.hpp"

#include "app/app.hpp"
#include "ops/dialog_tasks.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

bool App::open_dialog(request::MkDir& r) {
    dialog = dialog::MkDir{r.location, ""};
    return true;
}

AppTask App::confirm_dialog(dialog::MkDir& m) {
    std::string name = std::string(base::trim_space(m.name));
    if (name.empty()) {
        dialog = std::move(m);
        return AppTask::none();
    }
    std::string path = base::path_join(m.dir, name);
    return folder_task(active_side, "alert-mkdir-failed", m.dir,
                       [path](const VfsPtr& v, std::uint8_t side) { return ops::make_folder_task(v, path, side); });
}

}  // namespace zorvik::app
