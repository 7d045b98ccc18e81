// The about dialog and the product web site it opens.
#include "app/dialogs/about.hpp"

#include "app/app.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"

namespace zorvik::app {

bool App::open_dialog(request::About&) {
    dialog = dialog::About{};
    return false;
}

std::optional<AppTask> App::dialog_key(dialog::About&, const Key& key) { return close_on_enter(key); }

}  // namespace zorvik::app
