// The row list as a user meets it: clicks, double clicks, the wheel and the
// scroll-bar thumb, under the offscreen platform.
#include <QtTest/QtTest>

#include <QApplication>
#include <QStyleHints>

#include "zorvik/widget_ext/virtual_row_list.hpp"

using namespace zorvik::widget_ext;

class RowListTest : public QObject {
    Q_OBJECT

    struct Fixture {
        VirtualRowList list;
        std::vector<std::uint64_t> clicks, doubles, rights;
        std::vector<std::pair<float, float>> scrolls;
        std::uint64_t max_built_row = 0;

        explicit Fixture(std::uint64_t rows) {
            list.resize(300, 200);
            list.set_row_height(20);
            list.set_row_count(rows);
            list.set_row_builder([this](std::uint64_t row, const QColor&, const QColor&) {
                max_built_row = std::max(max_built_row, row);
                return std::vector<Cell>{Cell::portion_cell(QString::number(row), 1), Cell::fixed_cell("x", 40)};
            });
            list.on_click = [this](std::uint64_t r) { clicks.push_back(r); };
            list.on_double_click = [this](std::uint64_t r, QPointF) { doubles.push_back(r); };
            list.on_right_click = [this](std::uint64_t r) { rights.push_back(r); };
            list.on_scroll = [this](float o, float h) { scrolls.emplace_back(o, h); };
            list.show();
            QVERIFY(QTest::qWaitForWindowExposed(&list));
        }
    };

private slots:
    void click_reports_the_row_under_the_pointer() {
        Fixture f(100);
        QTest::mouseClick(&f.list, Qt::LeftButton, {}, QPoint(50, 45));  // row 2
        QTest::mouseClick(&f.list, Qt::RightButton, {}, QPoint(50, 5));
        QCOMPARE(f.clicks, std::vector<std::uint64_t>{2});
        QCOMPARE(f.rights, std::vector<std::uint64_t>{0});
        Fixture few(3);
        QTest::mouseClick(&few.list, Qt::LeftButton, {}, QPoint(50, 150));  // below the last row
        QVERIFY(few.clicks.empty());
    }

    void double_click_reports_on_the_second_release() {
        Fixture f(100);
        QPoint p(50, 25);
        QTest::mousePress(&f.list, Qt::LeftButton, {}, p);
        QTest::mouseRelease(&f.list, Qt::LeftButton, {}, p);
        QTest::mousePress(&f.list, Qt::LeftButton, {}, p);
        QVERIFY(f.doubles.empty());  // not on the press
        QTest::mouseRelease(&f.list, Qt::LeftButton, {}, p);
        QCOMPARE(f.doubles, std::vector<std::uint64_t>{1});
        QCOMPARE(f.clicks.size(), size_t(2));  // both presses report a click
        // Two clicks far apart in time are not a double click.
        QTest::mouseClick(&f.list, Qt::LeftButton, {}, p);
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
        QTest::mouseClick(&f.list, Qt::LeftButton, {}, p);
        QCOMPARE(f.doubles.size(), size_t(1));
    }

    void wheel_scrolls_sixty_pixels_a_line_and_stops_at_the_ends() {
        Fixture f(100);  // content 2000, view 200
        auto wheel = [&](int angle) {
            QWheelEvent e(QPointF(50, 50), f.list.mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, angle),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(&f.list, &e);
        };
        wheel(-120);
        QCOMPARE(f.list.offset(), 60.0f);
        QCOMPARE(f.scrolls.back(), std::make_pair(60.0f, 200.0f));
        wheel(240);
        QCOMPARE(f.list.offset(), 0.0f);
        for (int i = 0; i < 40; ++i) wheel(-120);
        QCOMPARE(f.list.offset(), 1800.0f);
    }

    void thumb_drag_and_a_press_on_the_track() {
        Fixture f(1000);  // content 20000, view 200: thumb 24 px
        auto thumb = f.list.thumb_rect();
        QVERIFY(thumb);
        QCOMPARE(thumb->height(), 24.0);
        // A press on the track centres the thumb on the pointer and starts a drag.
        QTest::mousePress(&f.list, Qt::LeftButton, {}, QPoint(295, 100));
        const float free = 200 - 24;
        QCOMPARE(f.list.offset(), (20000.0f - 200) * ((100 - 12) / free));
        QTest::mouseMove(&f.list, QPoint(295, 188));
        QCOMPARE(f.list.offset(), 19800.0f);  // dragged to the end
        QTest::mouseRelease(&f.list, Qt::LeftButton, {}, QPoint(295, 188));
        QVERIFY(f.clicks.empty());  // the strip never reports row clicks
    }

    void scroll_requests_apply_once_per_id() {
        Fixture f(100);
        f.list.set_scroll_request(ScrollRequest::to_row(50), 1);
        QCOMPARE(f.list.offset(), 50 * 20.0f + 20 - 200);  // row at the bottom
        f.list.set_scroll_request(ScrollRequest::to_offset(0), 1);  // same id: ignored
        QCOMPARE(f.list.offset(), 820.0f);
        f.list.set_scroll_request(ScrollRequest::to_row(45), 2);  // already in view
        QCOMPARE(f.list.offset(), 820.0f);
        f.list.set_scroll_request(ScrollRequest::to_row(3), 3);  // above: to the top
        QCOMPARE(f.list.offset(), 60.0f);
        f.list.set_scroll_request(ScrollRequest::to_offset(1e9f), 4);  // clamped
        QCOMPARE(f.list.offset(), 1800.0f);
    }

    void only_rows_in_view_are_built() {
        Fixture f(1'000'000);
        f.list.repaint();
        QCOMPARE(f.list.rows_built_last_paint(), std::uint64_t(10));
        QVERIFY(f.max_built_row < 10);
    }
};

QTEST_MAIN(RowListTest)
#include "row_list_test.moc"
