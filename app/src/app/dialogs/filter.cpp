// The dialog that sets the panel's name filter.
#include "app/dialogs/filter.hpp"

#include "app/app.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

bool App::open_dialog(request::Filter&) {
    dialog = dialog::Filter{};
    return true;
}

AppTask App::confirm_dialog(dialog::Filter& m) {
    std::string mask = std::string(base::trim_space(m.mask));
    std::optional<std::string> text;
    if (!mask.empty()) text = mask;
    return AppTask::now(msg::Panel{panel::SetFilter{text}, active_side});
}

}  // namespace zorvik::app
