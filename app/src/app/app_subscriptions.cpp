#include <chrono>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "single_instance/single_instance.hpp"
#include "watch/drive_watch.hpp"
#include "watch/folder_watch.hpp"

namespace zorvik::app {

std::vector<Subscription<Message>> App::subscriptions() const {
    std::vector<Subscription<Message>> out;
    // Every 30 s the plugin processes that have been idle for a while stop.
    out.push_back({"plugin-idle", std::chrono::seconds(30),
                   [] { return Message{msg::PluginIdleCheck{}}; }, nullptr});
    // Block devices and the mount table: the drive bar is rebuilt.
    out.push_back({"drive-watch", std::nullopt, nullptr, [](const auto& sink, const auto& stopped) {
                       watch::run_drive_watch([&] { return sink(Message{msg::DrivesChanged{}}); }, stopped);
                   }});
    // The local folder each side shows; a new folder, tab or watcher
    // generation gives a new key and so a new watcher.
    for (PanelSide side : {kLeft, kRight}) {
        const Tab& tab = panels[side].active_tab();
        if (!tab.vfs || tab.vfs->scheme() != "file") continue;
        out.push_back({"folder-watch/" + std::to_string(side.index()) + "/" + std::to_string(watch_generation[side]) +
                           "/" + tab.location,
                       std::nullopt, nullptr,
                       [side, path = tab.location](const auto& sink, const auto& stopped) {
                           watch::run_folder_watch(
                               path,
                               [&](watch::FolderEvent kind) {
                                   return sink(Message{msg::FolderChanged{side, kind, path}});
                               },
                               stopped);
                       }});
    }
    // While an update downloads, its progress is read every 120 ms.
    if (update_busy)
        out.push_back({"update-progress", std::chrono::milliseconds(120),
                       [] { return Message{msg::DownloadProgressPoll{}}; }, nullptr});
    // The single-instance listener, while the guard is asked for in a
    // packaged run: one focus request per later launch.
    if (config.single_instance && single_instance::is_packaged_run())
        out.push_back({"single-instance", std::nullopt, nullptr,
                       [](const std::function<bool(Message)>& sink, const std::function<bool()>& stopped) {
                           single_instance::instance_listener(
                               single_instance::instance_socket_path(),
                               [&sink] { return sink(Message{msg::RaiseWindow{}}); }, stopped);
                       }});
    return out;
}

}  // namespace zorvik::app
