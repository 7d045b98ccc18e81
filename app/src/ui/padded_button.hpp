// A push button with its own padding around the label instead of the
// style's minimum button size: as wide and high as its text plus the padding
// and a one-pixel frame. The style draws the bevel over the whole button
// and the label inside the padding, centred or at the left.
#pragma once

#include <QPushButton>

class QLineEdit;

namespace zorvik::ui {

class PaddedButton : public QPushButton {
public:
    enum class Align { Centre, Left };
    PaddedButton(const QString& text, int vertical, int horizontal, Align align = Align::Centre);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int vertical_;
    int horizontal_;
    Align align_;
};

// Gives a line edit `padding` px round its text inside the style's frame,
// the same size hint and text position as that padding set by a style sheet.
void pad_line_edit(QLineEdit& edit, int padding);

}  // namespace zorvik::ui
