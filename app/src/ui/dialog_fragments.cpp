/*
 * Builds the small widgets the dialogs are put together from and wires them to callbacks. Two
 * dynamic properties carry a button's state: its kind, which the overlay's style sheet selects on,
 * and its focus index, by which refresh_focus() finds it again. The widgets are returned without a
 * parent, so the caller must place them in a layout or delete them.
 */
#include "ui/dialog_fragments.hpp"

#include "ui/display_text.hpp"
#include "ui/padded_button.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"

namespace zorvik::ui {

namespace {

// The style sheet in dialog_view.cpp selects on this name, so both must change together.
constexpr const char* kKind = "zorvik_kind";
constexpr const char* kFocusIndex = "zorvik_focus_index";

// A text_px of 0 keeps the default font size.
QPushButton* padded_button(const QString& label, int text_px, int v, int h) {
    auto* b = new PaddedButton(button_text(label), v, h);
    if (text_px > 0) {
        QFont f = b->font();
        f.setPixelSize(text_px);
        b->setFont(f);
    }
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

}  // namespace

void set_button_kind(QPushButton* b, ButtonKind kind) {
    const char* name = kind == ButtonKind::Suggested     ? "suggested"
                       : kind == ButtonKind::Destructive ? "destructive"
                                                         : "standard";
    // A new button has no such property and reads as an empty string, so its first call gets past
    // this even for Standard.
    if (b->property(kKind).toString() == QLatin1String(name)) return;
    b->setProperty(kKind, QString::fromLatin1(name));
    // Qt does not re-evaluate property selectors when a dynamic property changes; without unpolish
    // and polish the old colours would stay.
    b->style()->unpolish(b);
    b->style()->polish(b);
    b->update();
}

ButtonKind button_kind(const QPushButton* b) {
    const QString k = b->property(kKind).toString();
    if (k == QLatin1String("suggested")) return ButtonKind::Suggested;
    if (k == QLatin1String("destructive")) return ButtonKind::Destructive;
    return ButtonKind::Standard;
}

QWidget* dialog_buttons(const QString& confirm_label, const SendInner& send) {
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    l->addStretch(1);
    // Padded as the dialogs' other buttons: a coloured button of the style
    // sheet would otherwise lose the style's padding round its label.
    auto* cancel = padded_button(QString::fromStdString(i18n::tr("button-cancel")), 0, 4, 12);
    cancel->setObjectName(QStringLiteral("dialog-cancel"));
    set_button_kind(cancel, ButtonKind::Standard);
    auto* confirm = padded_button(confirm_label, 0, 4, 12);
    confirm->setObjectName(QStringLiteral("dialog-confirm"));
    set_button_kind(confirm, ButtonKind::Suggested);
    // The row is the context object, so the connection ends with it; send is copied because the
    // reference may be gone by the time of the click.
    QObject::connect(cancel, &QPushButton::clicked, row, [send] { send(app::inner::DialogCancel{}); });
    QObject::connect(confirm, &QPushButton::clicked, row, [send] { send(app::inner::DialogConfirm{}); });
    l->addWidget(cancel);
    l->addWidget(confirm);
    return row;
}

QPushButton* focus_button(std::uint8_t focused, const QString& label, std::uint8_t index,
                          const app::InnerMessage& press, const SendInner& send) {
    auto* b = padded_button(label, 0, 4, 12);
    b->setProperty(kFocusIndex, static_cast<int>(index));
    set_button_kind(b, focused == index ? ButtonKind::Suggested : ButtonKind::Standard);
    QObject::connect(b, &QPushButton::clicked, b, [send, press] { send(press); });
    return b;
}

// index places the button in the focus row and answer is what a click sends; the two may differ.
QPushButton* conflict_choice_button(std::uint8_t focused, const QString& label, std::uint8_t index, std::uint8_t answer,
                                    const SendByte& send) {
    auto* b = padded_button(label, 12, 4, 10);
    b->setProperty(kFocusIndex, static_cast<int>(index));
    set_button_kind(b, focused == index ? ButtonKind::Suggested : ButtonKind::Standard);
    QObject::connect(b, &QPushButton::clicked, b, [send, answer] { send(answer); });
    return b;
}

// One number serves as both highlight index and value sent: with current 2, button 2 is suggested,
// and a click on button 0 sends 0.
QPushButton* case_choice_button(std::uint8_t current, const QString& label, std::uint8_t case_index,
                                const SendByte& send) {
    auto* b = padded_button(label, 11, 2, 8);
    b->setProperty(kFocusIndex, static_cast<int>(case_index));
    set_button_kind(b, current == case_index ? ButtonKind::Suggested : ButtonKind::Standard);
    QObject::connect(b, &QPushButton::clicked, b, [send, case_index] { send(case_index); });
    return b;
}

QWidget* update_buttons(const QString& secondary, const QString& primary, std::uint8_t primary_action,
                        const SendByte& send) {
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    l->addStretch(1);
    auto* second = padded_button(secondary, 12, 4, 12);
    second->setObjectName(QStringLiteral("update-dismiss"));
    set_button_kind(second, ButtonKind::Standard);
    auto* first = padded_button(primary, 12, 4, 12);
    first->setObjectName(QStringLiteral("update-confirm"));
    set_button_kind(first, ButtonKind::Suggested);
    QObject::connect(second, &QPushButton::clicked, row, [send] { send(kUpdateDismiss); });
    QObject::connect(first, &QPushButton::clicked, row, [send, primary_action] { send(primary_action); });
    l->addWidget(second);
    l->addWidget(first);
    return row;
}

QWidget* labelled_field(const QString& label, const QString& value, std::uint8_t field,
                        const std::function<void(std::string, std::uint8_t)>& send) {
    auto* col = new QWidget;
    auto* l = new QVBoxLayout(col);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(2);
    auto* text = new QLabel(label);
    QFont f = text->font();
    f.setPixelSize(10);
    text->setFont(f);
    auto* input = new QLineEdit(value);
    input->setPlaceholderText(label);
    input->setStyleSheet(QStringLiteral("QLineEdit{padding:4px;}"));
    // textEdited fires for the user's typing but not for setText(), so filling the field from code
    // sends nothing back.
    QObject::connect(input, &QLineEdit::textEdited, col,
                     [send, field](const QString& t) { send(t.toStdString(), field); });
    l->addWidget(text);
    l->addWidget(input);
    return col;
}

// Sends the bit and not the new state, so the receiver has to flip it. With mode 0644, bit 0200
// gives a ticked box and bit 0100 an empty one.
QCheckBox* permission_checkbox(std::uint32_t mode, std::uint32_t bit,
                               const std::function<void(std::uint32_t)>& toggle) {
    auto* box = new QCheckBox;
    // Set before the connect, or a ticked start would call toggle at once. A later setChecked()
    // that changes the box calls it too unless signals are blocked.
    box->setChecked((mode & bit) != 0);
    QObject::connect(box, &QCheckBox::toggled, box, [toggle, bit](bool) { toggle(bit); });
    return box;
}

QWidget* permission_row(const QString& label, std::uint32_t mode, std::uint32_t read, std::uint32_t write,
                        std::uint32_t execute, const std::function<void(std::uint32_t)>& toggle) {
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(12);
    auto* text = new QLabel(label);
    QFont f = text->font();
    f.setPixelSize(12);
    text->setFont(f);
    // The fixed width lines up the boxes of rows stacked above each other.
    text->setFixedWidth(54);
    l->addWidget(text, 0, Qt::AlignVCenter);
    for (std::uint32_t bit : {read, write, execute})
        l->addWidget(permission_checkbox(mode, bit, toggle), 0, Qt::AlignVCenter);
    l->addStretch(1);
    return row;
}

// Derives each kind afresh, so the button that lost the focus falls back to Standard. With
// destructive_index 1, focus 1 draws button 1 destructive; focus 0 draws button 0 suggested and
// button 1 standard. The default of -1 matches no index.
void refresh_focus(QWidget* root, std::uint8_t focused, int destructive_index) {
    for (auto* b : root->findChildren<QPushButton*>()) {
        const QVariant v = b->property(kFocusIndex);
        // Buttons without an index, such as those of dialog_buttons(), keep the kind they were
        // built with.
        if (!v.isValid()) continue;
        const int index = v.toInt();
        ButtonKind kind = ButtonKind::Standard;
        if (index == focused) kind = index == destructive_index ? ButtonKind::Destructive : ButtonKind::Suggested;
        set_button_kind(b, kind);
    }
}

}  // namespace zorvik::ui
