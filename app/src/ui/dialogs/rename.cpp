// The rename dialog: the entry's path and its new name.
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui::dialogs {

std::string shape(const app::dialog::Rename& v) { return v.path; }

void build(const app::dialog::Rename& v, ViewBuild& b) {
    add_title(b, i18n::tr("rename-title"));
    b.col->addWidget(text(lossy(v.path), 12));
    add_input(b, i18n::tr("rename-placeholder"));
    b.col->addWidget(dialog_buttons(qs(i18n::tr("rename-confirm")), b.send));
}

void update(const app::dialog::Rename& v, ViewParts& p) { set_input(p, v.name); }

}  // namespace zorvik::ui::dialogs
