// The delete confirmation: opening it on the active tab's file system, its
// buttons and the delete job.
#include "app/dialogs/delete.hpp"

#include "app/app.hpp"
#include "ops/transfer_queue.hpp"

namespace zorvik::app {

bool App::open_dialog(request::Delete& r) {
    const VfsPtr& v = active_tab().vfs;
    const std::string scheme = v ? v->scheme() : std::string();
    // The local delete can trash; a trash view and every
    // other file system delete for good.
    const bool can_trash = ops::is_in_process_scheme(scheme) && scheme != "trash" && v->capabilities().can_trash;
    dialog =
        dialog::Delete{r.paths, r.permanent || !can_trash, can_trash, dialog::ButtonFocus::Confirm, v, active_side};
    return false;
}

std::optional<AppTask> App::dialog_key(dialog::Delete& d, const Key& key) { return two_button_key(d.focus, key); }

AppTask App::confirm_dialog(dialog::Delete& m) {
    // The paths belong to the file system the dialog was opened on.
    Tab& t = panels[m.side].active_tab();
    if (t.vfs.get() == m.vfs.get()) t.marked.clear();
    const ops::Refresh refresh = job_refresh(m.side, std::nullopt);
    // The dialog is done with its paths: they move into the request.
    if (m.vfs && ops::is_in_process_scheme(m.vfs->scheme()))
        return enqueue_request(ops::DeleteJob{std::move(m.paths), m.permanent || !m.can_trash}, refresh);
    return enqueue_request(ops::VfsDeleteJob{std::move(m.paths), ops::fork_or_share_vfs(m.vfs)}, refresh);
}

}  // namespace zorvik::app
