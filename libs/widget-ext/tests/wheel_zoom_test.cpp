// WheelZoom: wheel steps in lines over the child become zoom requests and
// never reach the child; pixel-precise scrolling and steps outside the
// wrapper go on as before.
#include <QtTest/QtTest>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include "zorvik/widget_ext/wheel_zoom.hpp"

using zorvik::widget_ext::WheelZoom;

namespace {

// Counts the wheel events that get through to the child. It ignores them, so Qt offers them to the
// parent widgets next, as with a child that has no use for the wheel.
class Counting : public QWidget {
public:
    int wheels = 0;

protected:
    void wheelEvent(QWheelEvent* e) override {
        ++wheels;
        e->ignore();
    }
};

// Leaving out the pixel delta makes a wheel step in lines; passing one makes a touchpad's scroll.
void wheel(QWidget* target, QPointF local, int angle, QPoint pixels = {}) {
    QWheelEvent e(local, target->mapToGlobal(local), pixels, QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &e);
}

}  // namespace

class WheelZoomTest : public QObject {
    Q_OBJECT

private slots:
    void line_steps_zoom_and_pixel_steps_scroll() {
        QScrollArea area;
        area.resize(100, 100);
        auto* child = new Counting;
        child->setFixedSize(400, 400);
        std::vector<float> steps;
        auto* wrap = new WheelZoom(child, [&](float lines) { steps.push_back(lines); });
        area.setWidget(wrap);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        // The wrapper takes the child's size. As that is larger than the area's 100 pixels, the
        // area has room to scroll, and a scroll bar still at 0 below means that the steps did not
        // reach it.
        QCOMPARE(wrap->size(), QSize(400, 400));

        wheel(child, {50, 50}, 120);
        wheel(child, {50, 50}, -240);
        // The sign is kept and 120 units make one line, so -240 arrives as a single request of -2
        // and not as two.
        QCOMPARE(steps, (std::vector<float>{1.0f, -2.0f}));
        QCOMPARE(child->wheels, 0);
        QCOMPARE(area.verticalScrollBar()->value(), 0);

        // A touchpad's pixel scroll reaches the child unchanged.
        wheel(child, {50, 50}, -120, QPoint(0, -40));
        QCOMPARE(child->wheels, 1);
        QCOMPARE(steps.size(), 2u);
    }

    void line_step_reads_the_event() {
        QWheelEvent lines({0, 0}, {0, 0}, QPoint(), QPoint(0, 360), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        QCOMPARE(WheelZoom::line_step(lines), std::optional<float>(3.0f));
        // A pixel delta decides the case even though the angle alone would make one line.
        QWheelEvent pixels({0, 0}, {0, 0}, QPoint(0, 5), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::ScrollUpdate,
                           false);
        QCOMPARE(WheelZoom::line_step(pixels), std::nullopt);
        // Only the vertical angle counts, so a purely sideways step is no zoom request.
        QWheelEvent sideways({0, 0}, {0, 0}, QPoint(), QPoint(120, 0), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                             false);
        QCOMPARE(WheelZoom::line_step(sideways), std::nullopt);
    }
};

QTEST_MAIN(WheelZoomTest)
#include "wheel_zoom_test.moc"
