// The message box: title, body, OK.
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "ui/display_text.hpp"

namespace zorvik::ui::dialogs {

// Shows a title and a body above a single OK button, whose click sends AlertOk. Title and body
// together are the identity, so a message with another text counts as new content and is built
// afresh, which is why update has nothing to do.
std::string shape(const app::dialog::Alert& v) { return v.title + "\n" + v.body; }

void build(const app::dialog::Alert& v, ViewBuild& b) {
    b.col->setSpacing(12);
    b.col->addWidget(text(lossy(v.title), 15));
    b.col->addWidget(text(lossy(v.body), 12));
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    // The stretch before the button takes up the spare width and pushes OK to the right edge.
    l->addStretch(1);
    auto* ok = new QPushButton(button_text(qs(i18n::tr("button-ok"))));
    QFont f = ok->font();
    f.setPixelSize(12);
    ok->setFont(f);
    ok->setFocusPolicy(Qt::NoFocus);
    ok->setStyleSheet(QStringLiteral("QPushButton{padding:4px 16px;}"));
    set_button_kind(ok, ButtonKind::Suggested);
    // Copied for the handler, which outlives the reference b.
    SendInner send = b.send;
    QObject::connect(ok, &QPushButton::clicked, ok, [send] { send(app::inner::AlertOk{}); });
    l->addWidget(ok);
    b.col->addWidget(row);
}

void update(const app::dialog::Alert&, ViewParts&) {}

}  // namespace zorvik::ui::dialogs
