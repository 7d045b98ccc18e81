/*
 * Reads the App's resize and drag state to decide which pointer events it needs.
 */
#include "ui/subscriptions.hpp"

namespace zorvik::ui {

WindowSources window_sources(const app::App& a) {
    WindowSources s;
    s.drawer_resize = a.drawer_resize.active;
    s.pointer_tracking = a.drag_hover || a.row_drag.state != app::DragState::Idle;
    return s;
}

}  // namespace zorvik::ui
