// The dialog that marks or unmarks the entries matching a mask.
#include "app/dialogs/select_mask.hpp"

#include "app/app.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

bool App::open_dialog(request::SelectMask& r) {
    dialog = dialog::SelectMask{"", r.select, false};
    return true;
}

AppTask App::confirm_dialog(dialog::SelectMask& m) {
    std::string mask = std::string(base::trim_space(m.mask));
    if (mask.empty()) mask = "*";
    return AppTask::now(msg::Panel{panel::MarkByMask{mask, m.select, m.case_sensitive}, active_side});
}

}  // namespace zorvik::app
