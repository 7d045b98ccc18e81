// The question before a rename replaces an existing entry.
#include <QVBoxLayout>

#include <utility>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui::dialogs {

// Warns that a rename would replace an existing entry. The source and target paths identify the
// question in shape(), build() writes it out with the choice row, and update() moves just the
// focus between the choices.
std::string shape(const app::dialog::RenameConflict& v) { return v.source + "\n" + v.target; }

void build(const app::dialog::RenameConflict& v, ViewBuild& b) {
    add_title(b, i18n::tr("rename-conflict-title"));
    // The target is the entry that exists already; the line below names the source that would
    // replace it.
    b.col->addWidget(text(lossy(i18n::tr_args("rename-conflict-exists", {{"name", name_of(v.target)}})), 12));
    b.col->addWidget(text(lossy(i18n::tr_args("rename-conflict-overwrite", {{"name", name_of(v.source)}})), 12));
    add_choice_row(b, std::to_underlying(v.focus), i18n::tr("rename-conflict-confirm"));
}

void update(const app::dialog::RenameConflict& v, ViewParts& p) { refresh_focus(p.content, std::to_underlying(v.focus)); }

}  // namespace zorvik::ui::dialogs
