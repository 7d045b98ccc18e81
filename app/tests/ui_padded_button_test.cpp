// The padded push button under the window's theme looks and sizes exactly
// as a push button given the same padding by a style sheet: its size hints,
// and every pixel at its own size and stretched, centred and left-aligned,
// plain, checked, flat, disabled, with and without text.
#include <QtTest/QtTest>

#include <QApplication>
#include <QPushButton>

#include "ui/padded_button.hpp"
#include "ui/theme.hpp"

using zorvik::ui::PaddedButton;

// Compares PaddedButton with a plain QPushButton that gets its padding from a style sheet, which
// serves as the reference. Nested loops run through both themes, four texts, three paddings, two
// alignments, four states and two sizes, 384 pairs in all. Each pair gets the same font and state,
// then must agree on both size hints and on every pixel of a grabbed picture.
class PaddedButtonTest : public QObject {
    Q_OBJECT
private slots:
    void looks_as_the_style_sheet_padding() {
        for (bool dark : {true, false}) {
            zorvik::ui::apply_theme(*qApp, dark ? zorvik::ui::dark_theme() : zorvik::ui::light_theme());
            for (const QString& text : {QStringLiteral("F5 Copy"), QStringLiteral("/"), QStringLiteral("Name \u25b2"),
                                        QString()})
                for (auto [v, h] : {std::pair{2, 6}, std::pair{4, 8}, std::pair{0, 3}})
                    for (bool left : {false, true})
                        for (int state = 0; state < 4; ++state)
                            for (QSize stretch : {QSize(0, 0), QSize(90, 7)}) {
                                QPushButton want(text);
                                // The third placeholder carries the alignment rule: padding 2,6
                                // gives "padding:2px 6px;" when centred, and the same followed by
                                // "text-align:left;" when left-aligned.
                                want.setStyleSheet(QStringLiteral("QPushButton{padding:%1px %2px;%3}")
                                                       .arg(v)
                                                       .arg(h)
                                                       .arg(left ? QStringLiteral(" text-align:left;") : QString()));
                                PaddedButton got(text, v, h, left ? PaddedButton::Align::Left : PaddedButton::Align::Centre);
                                const QString where = QStringLiteral("'%1' padding %2,%3 left %4 state %5 stretch %6 dark %7")
                                                          .arg(text).arg(v).arg(h).arg(left).arg(state)
                                                          .arg(stretch.width()).arg(dark);
                                // The cast gives both list entries one pointer type, without which
                                // the braced list would not compile.
                                for (QPushButton* b : {&want, static_cast<QPushButton*>(&got)}) {
                                    QFont f = b->font();
                                    f.setPixelSize(13);
                                    b->setFont(f);
                                    b->setFocusPolicy(Qt::NoFocus);
                                    // Checkable has to come first, because Qt ignores setChecked
                                    // on a button that is not checkable. State 0 leaves the button
                                    // plain.
                                    b->setCheckable(true);
                                    b->setChecked(state == 1);
                                    b->setFlat(state == 2);
                                    b->setEnabled(state != 3);
                                    // Neither button is shown, so the style is applied here,
                                    // before the size hints are read.
                                    b->ensurePolished();
                                }
                                QVERIFY2(got.sizeHint() == want.sizeHint(), qPrintable(where));
                                QVERIFY2(got.minimumSizeHint() == want.minimumSizeHint(), qPrintable(where));
                                want.resize(want.sizeHint() + stretch);
                                // Takes the reference's size rather than its own hint, so the
                                // pictures have equal dimensions.
                                got.resize(want.size());
                                const QImage a = want.grab().toImage(), b = got.grab().toImage();
                                QVERIFY2(a == b, qPrintable(where));
                            }
        }
    }
};

QTEST_MAIN(PaddedButtonTest)
#include "ui_padded_button_test.moc"
