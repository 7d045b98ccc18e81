// The padded push button and line edit under the window's theme look and
// size exactly as the same widget given that padding by a style sheet: the
// size hints, and every pixel at the widget's own size and stretched; for
// the button centred and left-aligned, plain, checked, flat, disabled, with
// and without text; for the line edit with its placeholder, with text, with
// the keyboard.
#include <QtTest/QtTest>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include "ui/padded_button.hpp"
#include "ui/theme.hpp"

using zorvik::ui::PaddedButton;

namespace {
// Holds PaddedButton and pad_line_edit to the look of a plain widget padded by a style sheet. Each
// slot switches the application theme through use_theme, then builds a reference and a candidate
// for each combination, gives both the same font and contents, and compares size hints before
// pictures. Buttons are grabbed without being shown, while line edits are shown one after the
// other because some cases need real keyboard focus.
void use_theme(bool dark) {
    zorvik::ui::apply_theme(*qApp, dark ? zorvik::ui::dark_theme() : zorvik::ui::light_theme());
}
}  // namespace

class PaddingTest : public QObject {
    Q_OBJECT
private slots:
    // Covers 512 pairs: two themes, four texts, four paddings, two alignments, four states and two
    // sizes. The theme is set before a pair is built, so both buttons start out under it.
    void looks_as_the_style_sheet_padding() {
        for (bool dark : {true, false}) {
            use_theme(dark);
            for (const QString& text : {QStringLiteral("F5 Copy"), QStringLiteral("/"), QStringLiteral("Name \u25b2"),
                                        QString()})
                for (auto [v, h] : {std::pair{2, 6}, std::pair{4, 8}, std::pair{1, 6}, std::pair{0, 3}})
                    for (bool left : {false, true})
                        for (int state = 0; state < 4; ++state)
                            for (QSize stretch : {QSize(0, 0), QSize(90, 7)}) {
                                QPushButton want(text);
                                want.setStyleSheet(QStringLiteral("QPushButton{padding:%1px %2px;%3}")
                                                       .arg(v)
                                                       .arg(h)
                                                       .arg(left ? QStringLiteral(" text-align:left;") : QString()));
                                // Padding is passed vertical first, then horizontal, the same
                                // order as in the style sheet: 4,8 means 4 pixels above and below
                                // and 8 at the sides.
                                PaddedButton got(text, v, h, left ? PaddedButton::Align::Left : PaddedButton::Align::Centre);
                                // Names the combination in the failure message, as the loops would
                                // otherwise leave no trace of which pair differed.
                                const QString where = QStringLiteral("'%1' padding %2,%3 left %4 state %5 stretch %6 dark %7")
                                                          .arg(text).arg(v).arg(h).arg(left).arg(state)
                                                          .arg(stretch.width()).arg(dark);
                                for (QPushButton* b : {&want, static_cast<QPushButton*>(&got)}) {
                                    QFont f = b->font();
                                    // The size hints follow the font, so both buttons get the same
                                    // pixel size before anything is measured.
                                    f.setPixelSize(13);
                                    b->setFont(f);
                                    b->setFocusPolicy(Qt::NoFocus);
                                    b->setCheckable(true);
                                    // The states exclude each other: 0 is plain, 1 checked, 2 flat
                                    // and 3 disabled.
                                    b->setChecked(state == 1);
                                    b->setFlat(state == 2);
                                    b->setEnabled(state != 3);
                                    b->ensurePolished();
                                }
                                QVERIFY2(got.sizeHint() == want.sizeHint(), qPrintable(where));
                                QVERIFY2(got.minimumSizeHint() == want.minimumSizeHint(), qPrintable(where));
                                // The stretch is added to the reference's hint, so QSize(90, 7)
                                // leaves spare room in both directions and shows where the text
                                // and frame go when the button is larger than it needs to be.
                                want.resize(want.sizeHint() + stretch);
                                got.resize(want.size());
                                const QImage a = want.grab().toImage(), b = got.grab().toImage();
                                QVERIFY2(a == b, qPrintable(where));
                            }
        }
    }

    // Covers 32 pairs: two themes, two paddings, with and without text, with and without focus,
    // and two widths.
    void line_edit_looks_as_the_style_sheet_padding() {
        QApplication::setCursorFlashTime(0);  // a text cursor that does not blink between the two shots
        for (bool dark : {true, false}) {
            use_theme(dark);
            for (int padding : {4, 6})
                for (const QString& text : {QString(), QStringLiteral("ls -l")})
                    for (bool focused : {false, true})
                        for (int width : {0, 400}) {
                            QLineEdit want, got;
                            want.setStyleSheet(QStringLiteral("QLineEdit{padding:%1px;}").arg(padding));
                            // The padding is applied to an ordinary QLineEdit here, not through a
                            // subclass as for the button.
                            zorvik::ui::pad_line_edit(got, padding);
                            const QString where = QStringLiteral("padding %1 '%2' focused %3 width %4 dark %5")
                                                      .arg(padding).arg(text).arg(focused).arg(width).arg(dark);
                            for (QLineEdit* e : {&want, &got}) {
                                QFont f = e->font();
                                f.setPixelSize(13);
                                e->setFont(f);
                                e->setPlaceholderText(QStringLiteral("shell command\u2026"));
                                // The empty text leaves the placeholder showing, so that pass
                                // compares the placeholder's position and colour.
                                e->setText(text);
                                e->ensurePolished();
                            }
                            QVERIFY2(got.sizeHint() == want.sizeHint(), qPrintable(where));
                            QVERIFY2(got.minimumSizeHint() == want.minimumSizeHint(), qPrintable(where));
                            // Filled in loop order: the reference at 0, the candidate at 1.
                            QImage shots[2];
                            int i = 0;
                            for (QLineEdit* e : {&want, &got}) {
                                // Width 0 stands for the reference's own hint. Both widgets are
                                // sized from the reference, so the pictures can be compared
                                // directly.
                                e->resize(width ? width : want.sizeHint().width(), want.sizeHint().height());
                                e->show();
                                if (focused) {
                                    e->activateWindow();
                                    e->setFocus();
                                    // A widget has keyboard focus only while its window is active,
                                    // so activation is awaited before the focus check.
                                    QVERIFY2(QTest::qWaitForWindowActive(e), qPrintable(where));
                                    QTRY_VERIFY(e->hasFocus());
                                    e->setCursorPosition(0);  // the text cursor drawn at the same place
                                }
                                shots[i++] = e->grab().toImage();
                                // Hidden before the next one is shown, so the two windows do not
                                // compete for activation.
                                e->hide();
                            }
                            QVERIFY2(shots[0] == shots[1], qPrintable(where));
                        }
        }
    }
};

QTEST_MAIN(PaddingTest)
#include "ui_padding_test.moc"
