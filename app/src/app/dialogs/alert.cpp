// The message dialog: opening it and OK on Enter.
#include "app/dialogs/alert.hpp"

#include "app/app.hpp"

namespace zorvik::app {

bool App::open_dialog(request::Alert& r) {
    dialog = dialog::Alert{r.title, r.body};
    return false;
}

std::optional<AppTask> App::dialog_key(dialog::Alert&, const Key& key) {
    if (key.kind == cmd::KeyKind::Named && key.named == cmd::NamedKey::Enter)
        return AppTask::now(msg::Inner{inner::AlertOk{}});
    return std::nullopt;
}

}  // namespace zorvik::app
