// The list of the key bindings.
#include "app/dialogs/keyboard_shortcuts.hpp"

#include "app/app.hpp"

namespace zorvik::app {

bool App::open_dialog(request::KeyboardShortcuts&) {
    dialog = dialog::KeyboardShortcuts{};
    return false;
}

std::optional<AppTask> App::dialog_key(dialog::KeyboardShortcuts&, const Key& key) { return close_on_enter(key); }

}  // namespace zorvik::app
