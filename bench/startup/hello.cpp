// The peer of the window's start-up: the smallest Qt Widgets program that
// shows a window, run until its first paint has been done, then out at once.
#include <unistd.h>

#include <QApplication>
#include <QPainter>
#include <QWidget>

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
    QApplication app(argc, argv);
    Hello w;
    w.resize(1280, 800);
    w.show();
    while (!w.painted) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();  // the painted frame goes to the screen
    ::_exit(0);
}
