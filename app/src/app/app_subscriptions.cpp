#include <chrono>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace zorvik::app {

std::vector<Subscription<Message>> App::subscriptions() const {
    std::vector<Subscription<Message>> out;
    // Every 30 s the plugin processes that have been idle for a while stop.
    out.push_back({"plugin-idle", std::chrono::seconds(30),
                   [] { return Message{msg::PluginIdleCheck{}}; }, nullptr});
    // Block devices and the mount table: the drive bar is rebuilt.
    if (env.watch_drives)
        out.push_back({"drive-watch", std::nullopt, nullptr, [watch = env.watch_drives](const auto& sink, const auto& stopped) {
                           watch([&] { return sink(Message{msg::DrivesChanged{}}); }, stopped);
                       }});
    // The local folder each side shows; a new folder, tab or watcher
    // generation gives a new key and so a new watcher.
    for (PanelSide side : {kLeft, kRight}) {
        const Tab& tab = panels[side].active_tab();
        if (!env.watch_folder || !tab.vfs || tab.vfs->scheme() != "file") continue;
        out.push_back({"folder-watch/" + std::to_string(side.index()) + "/" + std::to_string(watch_generation[side]) +
                           "/" + tab.location,
                       std::nullopt, nullptr,
                       [watch = env.watch_folder, side, path = tab.location](const auto& sink, const auto& stopped) {
                           watch(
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
    if (config.single_instance && env.listen_for_instances)
        out.push_back({"single-instance", std::nullopt, nullptr,
                       [listen = env.listen_for_instances](const std::function<bool(Message)>& sink,
                                                           const std::function<bool()>& stopped) {
                           listen([&sink] { return sink(Message{msg::RaiseWindow{}}); }, stopped);
                       }});
    return out;
}

}  // namespace zorvik::app
