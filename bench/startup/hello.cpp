// The peer of the window's start-up: the smallest Qt Widgets program that
// shows a window, run until its first paint has been done, then out at once.
// The end of each phase is printed (phases.hpp).
#include <unistd.h>

#include <QApplication>
#include <QPainter>
#include <QWidget>

#include <cstdio>

#include "phases.hpp"

namespace {

class Hello : public QWidget {
public:
    bool painted = false;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Hello, world"));
        painted = true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    zorvik::bench::phase_done("main");
    QApplication app(argc, argv);
    zorvik::bench::phase_done("toolkit");
    Hello w;
    w.resize(1280, 800);
    w.show();
    zorvik::bench::phase_done("shown");
    while (!w.painted) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();  // the painted frame goes to the screen
    zorvik::bench::phase_done("painted");
    std::fflush(nullptr);
    ::_exit(0);
}
