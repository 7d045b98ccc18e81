#include "zorvik/widget_ext/wheel_zoom.hpp"

#include <QVBoxLayout>
#include <QWheelEvent>

namespace zorvik::widget_ext {

WheelZoom::WheelZoom(QWidget* child, ZoomCallback on_zoom, QWidget* parent)
    : QWidget(parent), child_(child), on_zoom_(std::move(on_zoom)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(child_);
    // The child is under the pointer, so it would see the wheel first.
    child_->installEventFilter(this);
}

std::optional<float> WheelZoom::line_step(const QWheelEvent& event) {
    if (!event.pixelDelta().isNull()) return std::nullopt;
    const int y = event.angleDelta().y();
    if (y == 0) return std::nullopt;
    // One notch of a mouse wheel is 120 eighths of a degree: one line.
    return static_cast<float>(y) / 120.0f;
}

bool WheelZoom::take(QWheelEvent* event) {
    auto step = line_step(*event);
    if (!step) return false;
    if (!rect().contains(mapFromGlobal(event->globalPosition().toPoint()))) return false;
    if (on_zoom_) on_zoom_(*step);
    event->accept();
    return true;
}

bool WheelZoom::eventFilter(QObject* watched, QEvent* event) {
    if (watched == child_ && event->type() == QEvent::Wheel) return take(static_cast<QWheelEvent*>(event));
    return QWidget::eventFilter(watched, event);
}

void WheelZoom::wheelEvent(QWheelEvent* event) {
    if (!take(event)) event->ignore();
}

}  // namespace zorvik::widget_ext
