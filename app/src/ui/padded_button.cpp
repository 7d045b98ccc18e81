/*
 * Works out a button's size from its text and padding and paints it with the same figures:
 * sizeHint and paintEvent both add the padding plus the one-pixel frame on each side, so a change
 * to one needs the same change in the other. Margins for line edits are set here too.
 */
#include "ui/padded_button.hpp"

#include <QLineEdit>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

namespace zorvik::ui {

namespace {
constexpr int kFrame = 1;
}

PaddedButton::PaddedButton(const QString& text, int vertical, int horizontal, Align align)
    : QPushButton(text), vertical_(vertical), horizontal_(horizontal), align_(align) {}

QSize PaddedButton::sizeHint() const {
    // A button without text is as wide as four letters.
    const QString shown = text().isEmpty() ? QStringLiteral("XXXX") : text();
    const QSize label = fontMetrics().size(Qt::TextShowMnemonic, shown);
    // With padding 2 and 4, a 30 by 14 label gives 30 + 2 * 5 = 40 by 14 + 2 * 3 = 20.
    return {label.width() + 2 * (horizontal_ + kFrame), label.height() + 2 * (vertical_ + kFrame)};
}

void PaddedButton::paintEvent(QPaintEvent*) {
    QStylePainter p(this);
    QStyleOptionButton opt;
    initStyleOption(&opt);
    p.drawControl(QStyle::CE_PushButtonBevel, opt);
    const int dx = horizontal_ + kFrame, dy = vertical_ + kFrame;
    const QRect inside = opt.rect.adjusted(dx, dy, -dx, -dy);
    // The style centres a push button's label, so left-aligned text is drawn as a plain item.
    if (align_ == Align::Left) {
        p.drawItemText(inside, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, opt.palette, isEnabled(),
                       text(), QPalette::ButtonText);
        return;
    }
    QStyleOptionButton label = opt;
    label.rect = inside;
    p.drawControl(QStyle::CE_PushButtonLabel, label);
}

void pad_line_edit(QLineEdit& edit, int padding) {
    // The style's own frame already keeps two pixels above and below the
    // text.
    const int vertical = std::max(0, padding - 2);
    // Padding 5 gives margins of 5 at the sides and 3 above and below; padding 2 or less gives no
    // vertical margin.
    edit.setTextMargins(padding, vertical, padding, vertical);
}

}  // namespace zorvik::ui
