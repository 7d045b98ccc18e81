// The conflict dialog of a transfer: skip or overwrite one target or all.
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui::dialogs {

// Another set, position, total or path makes a new key and so a new page. The focused choice is
// left out, since update() moves it in place.
std::string shape(const app::dialog::TransferConflict& v) {
    return fmt::format("{}:{}:{}:{}", v.set, v.index, v.total, v.path);
}

void build(const app::dialog::TransferConflict& v, ViewBuild& b) {
    // The index counts from zero, so index 0 of 3 is shown as 1 of 3. A single conflict gets the
    // title without numbers.
    add_title(b,
              v.total < 2 ? i18n::tr("conflict-title")
                          : i18n::tr_args("conflict-title-n",
                                          {{"index", std::to_string(v.index + 1)}, {"total", std::to_string(v.total)}}),
              16);
    b.col->addWidget(text(lossy(v.path), 12));
    b.col->addWidget(text(qs(i18n::tr("conflict-question")), 11, true));
    b.col->addWidget(text(qs(i18n::tr("conflict-hint")), 10, true));
    // The set number is copied into each answer, which lets the receiver tell which set of
    // conflicts a click was meant for.
    const std::uint64_t set = v.set;
    SendInner send = b.send;
    SendByte answer = [send, set](std::uint8_t choice) { send(app::inner::ConflictAnswer{choice, set}); };
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(6);
    const char* keys[] = {"conflict-skip", "conflict-skip-all", "conflict-overwrite", "conflict-overwrite-all"};
    // Here i is passed twice, as the button's position and as the choice it sends, so the order of
    // keys must match the choice values. Cancel below has position 4 but sends its own constant.
    for (std::uint8_t i = 0; i < 4; ++i)
        l->addWidget(conflict_choice_button(std::to_underlying(v.focus), qs(i18n::tr(keys[i])), i, i, answer));
    l->addStretch(1);
    b.col->addWidget(row);
    auto* cancel_row = new QWidget;
    auto* cl = new QHBoxLayout(cancel_row);
    cl->setContentsMargins(0, 0, 0, 0);
    cl->addStretch(1);
    auto* cancel = conflict_choice_button(std::to_underlying(v.focus), qs(i18n::tr("button-cancel")), 4, ops::kConflictCancel, answer);
    cancel->setStyleSheet(QStringLiteral("QPushButton{padding:4px 16px;}"));
    cl->addWidget(cancel);
    b.col->addWidget(cancel_row);
}

void update(const app::dialog::TransferConflict& v, ViewParts& p) { refresh_focus(p.content, std::to_underlying(v.focus)); }

}  // namespace zorvik::ui::dialogs
