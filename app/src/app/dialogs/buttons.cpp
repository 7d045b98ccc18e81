// The keys the dialogs share: a Cancel-and-confirm button pair, Enter
// that closes, and a list with a selected row.
#include "app/dialogs/buttons.hpp"

#include <algorithm>

#include "app/app.hpp"

namespace zorvik::app {

// No value means the key was not used here and is left to the caller, while an empty task means it
// was handled. Left and Right set a fixed button, so pressing one twice changes nothing more.
std::optional<AppTask> App::two_button_key(dialog::ButtonFocus& focus, const Key& key) {
    if (key.kind != cmd::KeyKind::Named) return std::nullopt;
    const auto k = key.named;
    if (k == cmd::NamedKey::Left || k == cmd::NamedKey::Right) {
        focus = k == cmd::NamedKey::Left ? dialog::ButtonFocus::Cancel : dialog::ButtonFocus::Confirm;
        return AppTask::none();
    }
    if (k == cmd::NamedKey::Enter) {
        if (focus == dialog::ButtonFocus::Confirm) {
            // The dialog is moved out and its slot emptied before it runs, so that a dialog opened
            // by execute_dialog is not wiped afterwards. `focus` may refer into the old dialog and
            // is not read past this point.
            Dialog d = std::move(*dialog);
            dialog.reset();
            return execute_dialog(std::move(d));
        }
        close_dialog_slot();
        return AppTask::none();
    }
    return std::nullopt;
}

std::optional<AppTask> App::close_on_enter(const Key& key) {
    if (!(key.kind == cmd::KeyKind::Named && key.named == cmd::NamedKey::Enter)) return std::nullopt;
    dialog.reset();
    return AppTask::none();
}

std::optional<AppTask> App::list_key(std::size_t& selected, std::size_t rows, const Key& key,
                                     const std::function<InnerMessage(std::size_t)>& open) {
    if (key.kind != cmd::KeyKind::Named) return std::nullopt;
    const auto k = key.named;
    if (k == cmd::NamedKey::Up) {
        // A selection past the end is pulled back before the step: with 3 rows and `selected` at
        // 7, it becomes 2, then 1.
        if (rows) selected = std::min(selected, rows - 1);
        if (selected > 0) --selected;
        return AppTask::none();
    }
    if (k == cmd::NamedKey::Down) {
        if (rows && selected + 1 < rows) ++selected;
        return AppTask::none();
    }
    if (k == cmd::NamedKey::Enter) {
        if (rows) return AppTask::now(msg::Inner{open(std::min(selected, rows - 1))});
        return AppTask::none();
    }
    return std::nullopt;
}

}  // namespace zorvik::app
