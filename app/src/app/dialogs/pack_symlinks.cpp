// The notice shown when the selection to pack holds symbolic links.
#include "app/dialogs/pack_symlinks.hpp"

#include "app/app.hpp"

namespace zorvik::app {

std::optional<AppTask> App::dialog_key(dialog::PackSymlinks& d, const Key& key) { return two_button_key(d.focus, key); }

AppTask App::confirm_dialog(dialog::PackSymlinks&) { return enqueue_pending_job(); }

}  // namespace zorvik::app
