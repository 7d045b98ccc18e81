// A wrapper that turns mouse-wheel steps over its child into zoom requests:
// a wheel movement given in whole lines (a notched mouse wheel) calls the
// zoom callback with its vertical step in lines and never reaches the child;
// pixel-precise scrolling (touchpads) and everything else goes to the child
// unchanged. The wrapper lays the child out edge to edge, so it takes the
// child's size and size hint, and keeps no state.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>

class QWheelEvent;

namespace zorvik::widget_ext {

class WheelZoom : public QWidget {
public:
    using ZoomCallback = std::function<void(float lines)>;

    // Takes ownership of `child`.
    WheelZoom(QWidget* child, ZoomCallback on_zoom, QWidget* parent = nullptr);

    QWidget* child() const { return child_; }

    // The vertical step in lines of a wheel event, or nothing when the
    // event is pixel-precise (or has no vertical part in lines).
    static std::optional<float> line_step(const QWheelEvent& event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    bool take(QWheelEvent* event);

    QWidget* child_;
    ZoomCallback on_zoom_;
};

}  // namespace zorvik::widget_ext
