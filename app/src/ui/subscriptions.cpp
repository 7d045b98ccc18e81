#include "ui/subscriptions.hpp"

#include <chrono>

#include "single_instance/single_instance.hpp"

namespace zorvik::ui {

WindowSources window_sources(const app::App& a) {
    WindowSources s;
    s.drawer_resize = a.drawer_resize.active;
    s.pointer_tracking = a.drag_hover || a.row_drag.state != app::DragState::Idle;
    return s;
}

std::vector<app::Subscription<app::Message>> keyed_sources(const app::App& a) {
    std::vector<app::Subscription<app::Message>> out;
    // Every 30 s the plugin processes that have been idle for a while stop.
    out.push_back({"plugin-idle", std::chrono::seconds(30),
                   [] { return app::Message{app::msg::PluginIdleCheck{}}; }, nullptr});
    // While an update downloads, its progress is read every 120 ms.
    if (a.update_busy)
        out.push_back({"update-progress", std::chrono::milliseconds(120),
                       [] { return app::Message{app::msg::DownloadProgressPoll{}}; }, nullptr});
    // The single-instance listener, while the guard is asked for in a
    // packaged run: one focus request per later launch.
    if (a.config.single_instance && single_instance::is_packaged_run())
        out.push_back({"single-instance", std::nullopt, nullptr,
                       [](const std::function<bool(app::Message)>& sink, const std::function<bool()>& stopped) {
                           single_instance::instance_listener(
                               single_instance::instance_socket_path(),
                               [&sink] { return sink(app::Message{app::msg::FocusRequested{}}); }, stopped);
                       }});
    return out;
}

}  // namespace zorvik::ui
