// The question before quitting while a job runs: Wait or Cancel & Quit.
#include <QVBoxLayout>

#include <utility>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui::dialogs {

// Asks whether to wait for the running job or to cancel it and quit, and names the job. A new job
// changes shape(), while a move of the focus goes through update() alone.
std::string shape(const app::dialog::Quit& v) { return v.operation.key + v.operation.name; }

void build(const app::dialog::Quit& v, ViewBuild& b) {
    add_title(b, i18n::tr("quit-title"));
    // An operation without a translation key shows its name as it is; with a key, the name is put
    // into the translated sentence.
    b.col->addWidget(text(lossy(v.operation.key.empty() ? v.operation.name
                                                        : i18n::tr_args(v.operation.key, {{"name", v.operation.name}})),
                          13));
    b.col->addWidget(text(qs(i18n::tr("quit-note")), 12));
    add_choice_row(b, std::to_underlying(v.focus), i18n::tr("quit-confirm"), true, "quit-wait");
}

void update(const app::dialog::Quit& v, ViewParts& p) { refresh_focus(p.content, std::to_underlying(v.focus), 1); }

}  // namespace zorvik::ui::dialogs
