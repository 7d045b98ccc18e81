// The display filter dialog.
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui::dialogs {

// No label depends on the dialog's fields, so the shape is constant.
std::string shape(const app::dialog::Filter&) { return {}; }

void build(const app::dialog::Filter&, ViewBuild& b) {
    add_title(b, i18n::tr("filter-title"));
    b.col->addWidget(text(qs(i18n::tr("filter-hint")), 12));
    // This is only the placeholder of an empty input; the current mask arrives through update.
    add_input(b, "*.*");
    b.col->addWidget(dialog_buttons(qs(i18n::tr("filter-apply")), b.send));
}

void update(const app::dialog::Filter& v, ViewParts& p) { set_input(p, v.mask); }

}  // namespace zorvik::ui::dialogs
