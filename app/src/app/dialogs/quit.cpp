// The question before quitting while a job runs.
#include "app/dialogs/quit.hpp"

#include "app/app.hpp"

namespace zorvik::app {

std::optional<AppTask> App::dialog_key(dialog::Quit& d, const Key& key) { return two_button_key(d.focus, key); }

AppTask App::confirm_dialog(dialog::Quit&) {
    const auto& r = transfers.running();
    if (!r || r->outcome) return AppTask::exit();
    quit_after_job = true;
    transfers.quit();
    return AppTask::none();
}

}  // namespace zorvik::app
