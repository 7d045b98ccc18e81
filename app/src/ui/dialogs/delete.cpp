// The delete dialog: to the trash or for good.
#include <QVBoxLayout>

#include <utility>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui::dialogs {

// Both flags belong in the key because together they choose the wording: a delete to the trash
// where there is none gives "t0", with it "t1".
std::string shape(const app::dialog::Delete& v) {
    std::string s = v.permanent ? "p" : "t";
    s += v.can_trash ? "1" : "0";
    for (const auto& p : v.paths) s += "\n" + p;
    return s;
}

void build(const app::dialog::Delete& v, ViewBuild& b) {
    // Without a trash the delete counts as permanent whatever was asked for. The title, the note
    // and the confirm label all read this one value, so they agree.
    const bool permanent = v.permanent || !v.can_trash;
    add_title(b, i18n::tr(permanent ? "delete-title-permanent" : "delete-title-trash"));
    b.col->addWidget(text(v.paths.size() == 1
                              ? lossy(v.paths[0])
                              : qs(i18n::tr_args("delete-n-items", {{"count", std::to_string(v.paths.size())}})),
                          13));
    b.col->addWidget(text(qs(i18n::tr(permanent ? "delete-note-permanent" : "delete-note-trash")), 12));
    add_choice_row(b, std::to_underlying(v.focus), i18n::tr(permanent ? "delete-confirm-permanent" : "delete-confirm-trash"));
}

void update(const app::dialog::Delete& v, ViewParts& p) { refresh_focus(p.content, std::to_underlying(v.focus)); }

}  // namespace zorvik::ui::dialogs
