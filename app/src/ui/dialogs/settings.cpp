// The settings page.
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui::dialogs {

std::string shape(const app::dialog::Settings&) { return {}; }

void build(const app::dialog::Settings&, ViewBuild& b) {
    add_title(b, i18n::tr("settings-title"));
    b.col->addWidget(close_row(qs(i18n::tr("button-close")), b.send, app::inner::DialogCancel{}));
}

void update(const app::dialog::Settings&, ViewParts&) {}

}  // namespace zorvik::ui::dialogs
