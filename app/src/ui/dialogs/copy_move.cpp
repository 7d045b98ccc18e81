// The copy and move dialog: what, where to, Copy or Move.
#include <QVBoxLayout>

#include <utility>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui::dialogs {

// The key covers the mode, the target and each source. Moving /a to /b gives "m/b\n/a", copying it
// gives "c/b\n/a".
std::string shape(const app::dialog::CopyMove& v) {
    std::string s = v.is_move ? "m" : "c";
    s += v.target;
    for (const auto& p : v.sources) s += "\n" + p;
    return s;
}

void build(const app::dialog::CopyMove& v, ViewBuild& b) {
    const std::string t = i18n::tr(v.is_move ? "copy-move-title-move" : "copy-move-title-copy");
    add_title(b, t);
    // A single source is named by its path, made displayable by lossy; with several, or none, only
    // the count is shown.
    b.col->addWidget(
        text(v.sources.size() == 1
                 ? lossy(i18n::tr_args("copy-move-from", {{"path", v.sources[0]}}))
                 : qs(i18n::tr_args("copy-move-n-items", {{"count", std::to_string(v.sources.size())}})),
             12));
    b.col->addWidget(text(qs(i18n::tr(v.sources.size() == 1 ? "copy-move-to" : "copy-move-to-dir")), 12));
    b.col->addWidget(text(lossy(v.target), 12));
    // The title doubles as the label of the confirm button, and the focus value is matched against
    // that row's indices.
    add_choice_row(b, std::to_underlying(v.focus), t);
}

void update(const app::dialog::CopyMove& v, ViewParts& p) { refresh_focus(p.content, std::to_underlying(v.focus)); }

}  // namespace zorvik::ui::dialogs
