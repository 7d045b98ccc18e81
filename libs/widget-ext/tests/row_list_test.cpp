// The row list as a user meets it: clicks, double clicks, the wheel and the
// scroll-bar thumb, and the rows' text, under the offscreen platform.
#include <QtTest/QtTest>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStyleHints>

#include "zorvik/widget_ext/fill.hpp"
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

    // The cells' texts are shaped once and drawn again from a cache: every
    // frame, the first and the later ones, looks as the painter's own text
    // drawing of the same cells (ligatures, fallback glyphs, right-to-left
    // and combined letters, texts cut at their cell's edge, centred cells,
    // fractional cell edges, a cell's own font), and texts the painter
    // changes before drawing (tabs, line breaks) stay as it draws them.
    void cell_texts_look_as_the_painter_draws_them() {
        struct Case {
            QString text;
            bool centred;
            bool bold;
        };
        const QChar folder(0xF07B);
        const std::vector<Case> cases{
            {QStringLiteral(" ") + folder + QStringLiteral(" file1.txt"), false, false},
            {QStringLiteral("a->b != c === d www <=> |>"), false, false},
            {QStringLiteral("U\u0308ber cafe\u0301 \u00e9t\u00e9"), false, true},
            {QStringLiteral("\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd 12"), false, false},
            {QStringLiteral("\u0645\u0631\u062d\u0628\u0627"), true, false},
            {QStringLiteral("<DIR>"), true, false},
            {QStringLiteral("2026-12-27 23:14"), true, false},
            {QStringLiteral("a name much longer than its cell can ever show at this width"), false, false},
            {QStringLiteral("a name much longer than its cell, centred"), true, false},
            {QStringLiteral("tab\there"), false, false},
            {QStringLiteral("line\nbreak"), false, false},
            {QStringLiteral("  "), false, false},
        };
        QFont font(QStringLiteral("JetBrains Mono"));
        font.setFamilies({QStringLiteral("JetBrains Mono"), QStringLiteral("FontAwesome")});
        QFont bold = font;
        bold.setBold(true);
        auto row_cells = [&](std::uint64_t row) {
            const Case& c = cases[row % cases.size()];
            Cell text = Cell::portion_cell(c.text, 1);
            text.elide = false;
            text.centred = c.centred;
            if (c.bold) text.font = bold;
            Cell size = Cell::fixed_cell(QStringLiteral("7 B"), 41.5f);
            size.elide = false;
            size.centred = true;
            Cell left = Cell::fixed_cell(QStringLiteral("x"), 33.25f);
            left.elide = false;
            return std::vector<Cell>{left, text, size};
        };
        // Odd and even row heights centre the line on whole and half pixels.
        for (const int h : {19, 20}) {
            VirtualRowList list;
            list.resize(317, 2 * static_cast<int>(cases.size()) * h);
            list.set_row_height(h);
            list.set_text_size(13);
            list.set_inset(0.5f);
            list.set_list_font(font);
            list.set_row_count(2 * cases.size());
            list.set_row_builder([&](std::uint64_t row, const QColor&, const QColor&) { return row_cells(row); });

            // The same cells through the painter's text drawing.
            QImage expected(list.size(), QImage::Format_ARGB32_Premultiplied);
            expected.fill(Qt::transparent);
            {
                QPainter p(&expected);
                p.setClipRect(list.rect());
                const QColor colour = default_row_style(false, {}).text;
                for (std::uint64_t row = 0; row < 2 * cases.size(); ++row) {
                    const auto cells = row_cells(row);
                    const float unit = 317 - 2 * 0.5f - 33.25f - 41.5f;
                    float x = 0.5f;
                    for (const Cell& c : cells) {
                        const float w = c.width_kind == Cell::Width::Fixed ? c.fixed : unit;
                        QFont f = c.font ? *c.font : font;
                        f.setPixelSize(13);
                        p.setFont(f);
                        p.setPen(colour);
                        const QRectF r(x, static_cast<qreal>(row) * h, w, h);
                        p.save();
                        p.setClipRect(r.intersected(QRectF(list.rect())));
                        p.drawText(r, Qt::AlignVCenter | (c.centred ? Qt::AlignHCenter : Qt::AlignLeft), c.text);
                        p.restore();
                        x += w;
                    }
                }
            }
            for (int frame = 0; frame < 2; ++frame) {
                QImage shown(list.size(), QImage::Format_ARGB32_Premultiplied);
                shown.fill(Qt::transparent);
                list.render(&shown, QPoint(), QRegion(), QWidget::DrawChildren);
                for (int y = 0; y < shown.height(); ++y)
                    for (int x = 0; x < shown.width(); ++x)
                        if (shown.pixel(x, y) != expected.pixel(x, y))
                            QFAIL(qPrintable(
                                QStringLiteral("rows of %1 px, frame %2: pixel (%3, %4) of row \"%5\" differs")
                                    .arg(h)
                                    .arg(frame)
                                    .arg(x)
                                    .arg(y)
                                    .arg(cases[static_cast<std::size_t>(y / h) % cases.size()].text)));
            }
        }
    }

    // The scroll strip's (and the panels' border sides') banded fill blends
    // every pixel of the rectangle once, as one fill does: no row is left
    // out or blended twice where two bands meet.
    void banded_fill_looks_as_one_fill() {
        const QColor colours[] = {QColor(128, 128, 128, 127), QColor::fromRgbF(0.7f, 0.7f, 0.7f, 0.35f),
                                  QColor(20, 90, 200)};
        for (const QColor& colour : colours)
            for (const int rows : {1, kSerialFillRows - 1, kSerialFillRows, kSerialFillRows + 1, 96, 781}) {
                const QRect rect(3, 5, 7, rows);
                QImage one(16, rows + 10, QImage::Format_ARGB32_Premultiplied), banded = one;
                one.fill(QColor(240, 240, 240));
                banded.fill(QColor(240, 240, 240));
                {
                    QPainter p(&one);
                    p.fillRect(rect, colour);
                }
                {
                    QPainter p(&banded);
                    fill_rect_serially(p, rect, colour);
                }
                QVERIFY2(one == banded, qPrintable(QStringLiteral("%1 rows of %2").arg(rows).arg(colour.name(QColor::HexArgb))));
            }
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
