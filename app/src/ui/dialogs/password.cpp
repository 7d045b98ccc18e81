// The password prompt of an encrypted archive: where, the last refusal, the
// masked input, the show switch, Cancel and Unlock.
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "ui/display_text.hpp"

namespace zorvik::ui::dialogs {

namespace {

// Builds the password prompt once per archive path and then keeps it in step with the Password
// value. build() lays out the widgets and turns typing, Return and clicks into messages; update()
// writes back the text, the masking, the last error and the busy state. The input and the show
// switch are reached through ViewParts, the error line and Unlock by object name. update() has to
// run before a fresh page is shown, because the input is masked there and not in build().
QPushButton* row_button(const QString& label, ButtonKind kind) {
    auto* b = new QPushButton(button_text(label));
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton{padding:4px 12px;}"));
    set_button_kind(b, kind);
    return b;
}

}  // namespace

// The path alone counts, so a refused password or a flip of the show switch leaves the widgets and
// the keyboard focus where they are.
std::string shape(const app::dialog::Password& v) { return v.path; }

void build(const app::dialog::Password& v, ViewBuild& b) {
    SendInner send = b.send;
    // The slots hold copies of msg, and through it of the sender, so they do not depend on b after
    // build() returns.
    auto msg = [send](app::PasswordMsg m) { send(app::inner::Password{std::move(m)}); };

    // Title and location share a box of their own, which gives them a tighter gap than the rest of
    // the column.
    auto* head = new QWidget;
    auto* hl = new QVBoxLayout(head);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(2);
    hl->addWidget(text(qs(i18n::tr("password-title")), 18));
    hl->addWidget(text(lossy(v.location), 12, true));
    b.col->addWidget(head);

    // Created without text even when an error is already known; update() fills it and hides it
    // while there is none, so it takes no room.
    auto* error = text(QString(), 12);
    error->setObjectName(QStringLiteral("password-error"));
    error->setStyleSheet(QStringLiteral("color: rgb(230,77,77);"));
    b.col->addWidget(error);

    auto* input = new QLineEdit;
    input->setObjectName(dialog_input_name());
    input->setPlaceholderText(qs(i18n::tr("password-placeholder")));
    input->setStyleSheet(QStringLiteral("QLineEdit{padding:6px;}"));
    QObject::connect(input, &QLineEdit::textEdited, input,
                     [msg](const QString& t) { msg(app::password::TextEdited{t.toStdString()}); });
    // The App starts no second unlock while one runs.
    QObject::connect(input, &QLineEdit::returnPressed, input, [msg] { msg(app::password::Submit{}); });
    b.col->addWidget(input);
    b.parts.input = input;

    auto* show = new QCheckBox(button_text(qs(i18n::tr("password-show"))));
    QFont f = show->font();
    f.setPixelSize(13);
    show->setFont(f);
    show->setFocusPolicy(Qt::NoFocus);
    QObject::connect(show, &QCheckBox::toggled, show, [msg](bool on) { msg(app::password::ShowToggled{on}); });
    b.col->addWidget(show);
    b.parts.check = show;

    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    l->addStretch(1);
    auto* cancel = row_button(qs(i18n::tr("button-cancel")), ButtonKind::Standard);
    QObject::connect(cancel, &QPushButton::clicked, cancel, [msg] { msg(app::password::Cancel{}); });
    l->addWidget(cancel);
    auto* unlock = row_button(qs(i18n::tr("password-unlock")), ButtonKind::Suggested);
    // The name is the one update() looks for when it disables Unlock.
    unlock->setObjectName(QStringLiteral("password-unlock"));
    QObject::connect(unlock, &QPushButton::clicked, unlock, [msg] { msg(app::password::Submit{}); });
    l->addWidget(unlock);
    b.col->addWidget(row);
}

void update(const app::dialog::Password& v, ViewParts& p) {
    set_input(p, v.password);
    // The mask follows v.show, not the check box, so the state decides even if the two differ for
    // a moment.
    if (p.input) p.input->setEchoMode(v.show ? QLineEdit::Normal : QLineEdit::Password);
    if (p.check && p.check->isChecked() != v.show) {
        // The blocker keeps this change from emitting toggled, which would send a ShowToggled the
        // user did not cause.
        const QSignalBlocker block(p.check);
        p.check->setChecked(v.show);
    }
    if (!p.content) return;
    if (auto* error = p.content->findChild<QLabel*>(QStringLiteral("password-error"))) {
        error->setText(v.error ? qs(*v.error) : QString());
        error->setVisible(v.error.has_value());
    }
    // Just Unlock is disabled during a running attempt; Cancel stays usable, so the user can leave
    // the prompt.
    if (auto* unlock = p.content->findChild<QPushButton*>(QStringLiteral("password-unlock")))
        unlock->setEnabled(!v.busy);
}

}  // namespace zorvik::ui::dialogs
