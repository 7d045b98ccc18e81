#include "ui/subscriptions.hpp"

#include <chrono>

namespace zorvik::ui {

WindowSources window_sources(const app::App& a) {
    WindowSources s;
    s.drawer_resize = a.drawer_resize.active;
    s.pointer_tracking = a.drag_hover || a.row_drag.state != app::DragState::Idle;
    return s;
}

std::vector<app::Subscription<app::Message>> keyed_sources(const app::App&) {
    std::vector<app::Subscription<app::Message>> out;
    // Every 30 s the plugin processes that have been idle for a while stop.
    out.push_back({"plugin-idle", std::chrono::seconds(30),
                   [] { return app::Message{app::msg::PluginIdleCheck{}}; }, nullptr});
    return out;
}

}  // namespace zorvik::ui
