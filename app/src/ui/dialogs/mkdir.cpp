// The make-folder dialog: where, the new name, Create.
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui::dialogs {

// The folder is part of a fixed label; the typed name is left out because update carries it.
std::string shape(const app::dialog::MkDir& v) { return v.dir; }

void build(const app::dialog::MkDir& v, ViewBuild& b) {
    add_title(b, i18n::tr("mkdir-title"));
    // The folder goes into the sentence first, and lossy then makes the whole line displayable.
    b.col->addWidget(text(lossy(i18n::tr_args("mkdir-in", {{"dir", v.dir}})), 12));
    add_input(b, i18n::tr("mkdir-name-placeholder"));
    b.col->addWidget(dialog_buttons(qs(i18n::tr("mkdir-confirm")), b.send));
}

void update(const app::dialog::MkDir& v, ViewParts& p) { set_input(p, v.name); }

}  // namespace zorvik::ui::dialogs
