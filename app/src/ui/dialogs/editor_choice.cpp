// The editor choice: asks for the command that edits files of one type.
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ui::dialogs {

// The command is left out because update writes it into the input; path and type appear in fixed
// labels.
std::string shape(const app::dialog::EditorChoice& v) { return v.path + '\n' + v.mime; }

void build(const app::dialog::EditorChoice& v, ViewBuild& b) {
    add_title(b, i18n::tr("editor-title"));
    // A path without a file name is shown whole. The name is made displayable before it enters the
    // message, so the label needs only qs.
    const std::string name = base::display_lossy(base::path_file_name(v.path).value_or(v.path));
    b.col->addWidget(text(qs(i18n::tr_args("editor-file", {{"name", name}})), 12));
    b.col->addWidget(text(qs(i18n::tr_args("editor-type", {{"mime", v.mime}})), 12));
    b.col->addWidget(text(qs(i18n::tr_args("editor-instructions", {{"mime", v.mime}})), 11));
    add_input(b, i18n::tr("editor-placeholder"));
    b.col->addWidget(dialog_buttons(qs(i18n::tr("editor-confirm")), b.send));
}

void update(const app::dialog::EditorChoice& v, ViewParts& p) { set_input(p, v.command); }

}  // namespace zorvik::ui::dialogs
