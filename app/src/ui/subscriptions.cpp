#include "ui/subscriptions.hpp"

#include <chrono>

#include "watch/drive_watch.hpp"
#include "watch/folder_watch.hpp"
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
    // Block devices and the mount table: the drive bar is rebuilt.
    out.push_back({"drive-watch", std::nullopt, nullptr, [](const auto& sink, const auto& stopped) {
                       watch::run_drive_watch([&] { return sink(app::Message{app::msg::DrivesChanged{}}); }, stopped);
                   }});
    // The local folder each side shows; a new folder, tab or watcher
    // generation gives a new key and so a new watcher.
    for (app::PanelSide side : {app::kLeft, app::kRight}) {
        const app::Tab& tab = a.panels[side].active_tab();
        if (!tab.vfs || tab.vfs->scheme() != "file") continue;
        out.push_back({"folder-watch/" + std::to_string(side.index()) + "/" + std::to_string(a.watch_generation[side]) +
                           "/" + tab.location,
                       std::nullopt, nullptr,
                       [side, path = tab.location](const auto& sink, const auto& stopped) {
                           watch::run_folder_watch(
                               path,
                               [&](watch::FolderEvent kind) {
                                   return sink(app::Message{app::msg::FolderChanged{side, kind, path}});
                               },
                               stopped);
                       }});
    }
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
