// Select or unselect entries by a mask.
#include <QCheckBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "ui/display_text.hpp"

namespace zorvik::ui::dialogs {

// Only the select flag picks the title and the confirm label in build(), so it alone makes the
// shape. The mask and the case flag stay out because update() writes them in place.
std::string shape(const app::dialog::SelectMask& v) { return v.select ? "s" : "u"; }

void build(const app::dialog::SelectMask& v, ViewBuild& b) {
    add_title(b, i18n::tr(v.select ? "mask-select-title" : "mask-unselect-title"));
    b.col->addWidget(text(qs(i18n::tr("mask-hint")), 12));
    add_input(b, "*");
    auto* check = new QCheckBox(button_text(qs(i18n::tr("search-case"))));
    check->setFocusPolicy(Qt::NoFocus);
    // The lambda outlives this call, so it holds its own copy of the sender rather than a
    // reference into b.
    SendInner send = b.send;
    QObject::connect(check, &QCheckBox::toggled, check, [send](bool on) { send(app::inner::DialogToggle{on}); });
    b.col->addWidget(check);
    b.parts.check = check;
    b.col->addWidget(dialog_buttons(qs(i18n::tr(v.select ? "mask-select-confirm" : "mask-unselect-confirm")), b.send));
}

void update(const app::dialog::SelectMask& v, ViewParts& p) {
    set_input(p, v.mask);
    if (p.check && p.check->isChecked() != v.case_sensitive) {
        // setChecked() fires toggled as a click does; unblocked, this write would go back out as a
        // new DialogToggle.
        const QSignalBlocker block(p.check);
        p.check->setChecked(v.case_sensitive);
    }
}

}  // namespace zorvik::ui::dialogs
