// The viewer's text and hex views as a user meets them, under the offscreen
// platform: keys, the wheel, selection and copying, scroll targets.
#include <QtTest/QtTest>

#include <QApplication>
#include <QImage>

#include <memory>
#include <string>

#include "zorvik/widget_ext/virtual_hex.hpp"
#include "zorvik/widget_ext/virtual_text.hpp"

using namespace zorvik::widget_ext;

namespace {

// Each line ends in a newline, so the index counts exactly n lines and no empty one after the
// last.
std::string numbered_lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}

// One notch is an angle delta of 120 and a positive count turns the wheel up. The pixel delta is
// null, which makes it a step in lines. The event is delivered before the call returns, so the
// position can be checked at once.
void wheel(QWidget& w, int notches) {
    QWheelEvent e(QPointF(50, 50), w.mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, notches * 120), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&w, &e);
}

// Compares a coarse grid of pixels with a single one near the top centre. True means that
// something is drawn, not that the text is right.
bool has_ink(QWidget& w) {
    const QImage img = w.grab().toImage();
    const QRgb first = img.pixel(img.width() / 2, 5);
    for (int y = 0; y < img.height(); y += 3)
        for (int x = 40; x < img.width() - 20; x += 3)
            if (img.pixel(x, y) != first) return true;
    return false;
}

}  // namespace

class ViewerViewsTest : public QObject {
    Q_OBJECT

    struct TextFixture {
        // Must stay declared before the index: members are initialised in declaration order, and
        // the index is made from this member, not from the parameter, which has been moved from.
        std::string text;
        std::shared_ptr<LineIndex> index;
        VirtualText view;
        std::vector<std::string> copies;
        explicit TextFixture(std::string t) : text(std::move(t)), index(std::make_shared<LineIndex>(text)) {
            // Built before the view gets it, so the line count is already final when a test pages
            // or jumps to the end.
            index->build();
            view.resize(400, 18 * 20);  // 20 rows
            view.set_text(index);
            view.set_copy_handler([this](std::string c) { copies.push_back(std::move(c)); });
            view.show();
        }
    };

private slots:
    void text_keys_and_wheel_scroll_by_lines() {
        TextFixture f(numbered_lines(100));
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        QCOMPARE(f.view.page_rows(), 20u);
        QTest::keyClick(&f.view, Qt::Key_Down);
        QCOMPARE(f.view.top_line(), 1u);
        QTest::keyClick(&f.view, Qt::Key_Up);
        QTest::keyClick(&f.view, Qt::Key_Up);
        QCOMPARE(f.view.top_line(), 0u);
        QTest::keyClick(&f.view, Qt::Key_PageDown);
        QCOMPARE(f.view.top_line(), 20u);
        QTest::keyClick(&f.view, Qt::Key_End, Qt::ShiftModifier);
        // The last top line still fills the page: 100 lines less 20 rows is 80. The PageDown that
        // follows must not go past it.
        QCOMPARE(f.view.top_line(), 80u);
        QTest::keyClick(&f.view, Qt::Key_PageDown);
        QCOMPARE(f.view.top_line(), 80u);
        QTest::keyClick(&f.view, Qt::Key_Home);
        // Home has put the top back to 0, and a notch moves three lines, so 2 * 3 gives 6.
        wheel(f.view, -2);  // two notches down: six lines
        QCOMPARE(f.view.top_line(), 6u);
        QVERIFY(has_ink(f.view));
    }

    void text_scroll_target_centres_once() {
        TextFixture f(numbered_lines(500));
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        f.view.set_scroll_target(100);
        // The target lands half a page below the top: 100 - 20 / 2 = 90.
        QCOMPARE(f.view.top_line(), 90u);
        QTest::keyClick(&f.view, Qt::Key_Down);
        f.view.set_scroll_target(100);  // the same target again: no move
        QCOMPARE(f.view.top_line(), 91u);
        f.view.set_scroll_target(499);
        // Centring would give 489, but the last full page starts at 500 - 20 = 480.
        QCOMPARE(f.view.top_line(), 480u);
    }

    void text_drag_selects_and_copies_characters() {
        TextFixture f("l0\nab\tc\xC3\xA9z\nthird line\n");
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        // Three lines need one digit in the gutter. The extra pixel in the points below keeps them
        // inside their cell, and the 9 puts them halfway down an 18 pixel row.
        const float g = gutter_width(3);
        // From line 1, cell 8 (the "c" after the tab) to line 2, cell 5.
        const QPoint from(static_cast<int>(g + 8 * kCellWidth + 1), 18 + 9);
        const QPoint to(static_cast<int>(g + 5 * kCellWidth + 1), 36 + 9);
        QTest::mousePress(&f.view, Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(&f.view, to);
        QTest::mouseRelease(&f.view, Qt::LeftButton, Qt::NoModifier, to);
        QVERIFY(f.view.selection().has_value());
        QTest::keyClick(&f.view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(f.copies.size(), std::size_t(1));
        // The end cell is left out: cell 5 of the last line is the space after "third". The two
        // bytes of the accented letter count as one cell and are copied together.
        QCOMPARE(QString::fromStdString(f.copies[0]), QString::fromUtf8("c\xC3\xA9z\nthird"));
        // A click without movement leaves no selection; copy takes the page.
        QTest::mouseClick(&f.view, Qt::LeftButton, Qt::NoModifier, from);
        QVERIFY(!f.view.selection().has_value());
        QTest::keyClick(&f.view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QString::fromStdString(f.copies[1]), QString::fromUtf8("l0\nab\tc\xC3\xA9z\nthird line\n"));
    }

    // Copying with nothing to copy still calls the handler, once, with an empty string.
    void empty_text_copies_nothing() {
        TextFixture f("");
        QTest::keyClick(&f.view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(f.copies.size(), std::size_t(1));
        QVERIFY(f.copies[0].empty());
    }

    void hex_selection_copy_and_target() {
        std::string bytes;
        // Each byte holds the low eight bits of its own offset, so the copied digits tell which
        // bytes were taken. There are 1000 rows of 16.
        for (int i = 0; i < 16 * 1000; ++i) bytes += static_cast<char>(i & 0xFF);
        VirtualHex view;
        std::vector<std::string> copies;
        view.resize(700, 180);  // 10 rows
        view.set_bytes(bytes, bytes.data());
        view.set_copy_handler([&](std::string c) { copies.push_back(std::move(c)); });
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto at = [](float cell, int row) { return QPoint(static_cast<int>(cell * kCellWidth), row * 18 + 9); };
        // With 8 offset digits and two spaces the hex column starts at cell 10, and a byte takes
        // three cells. Byte 3 therefore starts at cell 19, and the half cell lands inside it.
        QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, at(10 + 3 * 3 + 0.5f, 0));
        QTest::mouseMove(&view, at(10 + 5 * 3 + 0.5f, 0));
        QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, at(10 + 5 * 3 + 0.5f, 0));
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
        // Unlike the text view's end cell, the byte under the release belongs to the selection.
        QCOMPARE(QString::fromStdString(copies.at(0)), QStringLiteral("03 04 05 "));
        // A click on the offset column removes the selection.
        QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, at(3, 0));
        QVERIFY(!view.selection().has_value());
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
        // Without a selection the copy takes the page: ten rows, each closed by a newline, with
        // the offset column included.
        QCOMPARE(std::count(copies.at(1).begin(), copies.at(1).end(), '\n'), 10);
        QVERIFY(copies.at(1).rfind("00000000  00 01 02", 0) == 0);
        view.set_scroll_target(4096);
        // Offset 4096 is in row 4096 / 16 = 256, and half of the ten rows go above it: 256 - 5 =
        // 251. One notch up then takes off three rows.
        QCOMPARE(view.top_row(), 251u);
        wheel(view, 1);
        QCOMPARE(view.top_row(), 248u);
        QVERIFY(has_ink(view));
    }
};

QTEST_MAIN(ViewerViewsTest)
#include "viewer_views_test.moc"
