// The arms of the drive bar, the folder watchers' throttled refreshes and
// the trash view.
#include <algorithm>

#include "app/app.hpp"
#include "i18n/i18n.hpp"
#include "vfs/results_vfs.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

namespace {

bool shows_local(const Tab& tab) { return tab.vfs && tab.vfs->scheme() == "file"; }

bool is_special(const VfsPtr& v) { return v && (v->scheme() == "trash" || v->scheme() == "search"); }

}  // namespace

std::chrono::milliseconds App::watch_interval() const {
    return std::chrono::seconds(std::max<std::uint64_t>(config.watch_debounce_secs, 1));
}

AppTask App::watcher_refresh(PanelSide side) {
    RefreshThrottle& t = refresh_throttles[side];
    const auto now = env.now();
    const auto interval = watch_interval();
    if (!t.last_refresh || now - *t.last_refresh >= interval) {
        t.last_refresh = now;
        t.pending = false;
        return reload_panels({side});
    }
    if (t.pending) return AppTask::none();
    t.pending = true;
    ++t.stamp;
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(interval - (now - *t.last_refresh));
    return AppTask::after(rest, Message{msg::RefreshDue{t.stamp, side}});
}

AppTask App::on(msg::FolderChanged& m) {
    using watch::FolderEvent;
    if (m.kind != FolderEvent::Gone && m.kind != FolderEvent::Unmounted) return watcher_refresh(m.side);
    // The watched folder went away: a watcher of a folder the side no longer
    // shows changes nothing; otherwise the side moves to the nearest folder
    // that still exists (above an unmounted one), and a new watcher starts.
    Tab& tab = panels[m.side].active_tab();
    if (!shows_local(tab) || !same_path(tab.location, m.path)) return AppTask::none();
    ++watch_generation[m.side];
    std::string from = m.kind == FolderEvent::Unmounted ? base::path_parent(tab.location) : tab.location;
    if (from.empty()) from = "/";
    // The folders above are looked at on the pool (a vanished mount can
    // keep a stat waiting).
    return AppTask::run([is_dir = env.is_local_dir, side = m.side, path = m.path, target = std::move(from)]() mutable -> Message {
        while (target != "/" && !(is_dir && is_dir(target))) {
            std::string up = base::path_parent(target);
            target = up.empty() ? std::string("/") : up;
        }
        return msg::WatchedFolderGone{side, path, target};
    });
}

AppTask App::on(msg::WatchedFolderGone& m) {
    Tab& tab = panels[m.side].active_tab();
    if (!shows_local(tab) || !same_path(tab.location, m.path)) return AppTask::none();
    log::info(watch::kLogTarget, "watched folder went away", {{"path", m.path}, {"now", m.target}});
    if (same_path(m.target, tab.location)) return reload_panels({m.side});
    return run_panel_action(m.side, panel::GoToLocal{m.target});
}

AppTask App::on(msg::RefreshDue& m) {
    RefreshThrottle& t = refresh_throttles[m.side];
    if (m.stamp != t.stamp || !t.pending) return AppTask::none();
    t.last_refresh = env.now();
    t.pending = false;
    return reload_panels({m.side});
}

AppTask App::drive_list_task() {
    // The local folders shown now: those the new mount table took away are
    // told with the list.
    std::vector<std::string> shown;
    for (const auto& p : panels)
        if (shows_local(p.active_tab())) shown.push_back(p.active_tab().location);
    return AppTask::run([load = env.load_drives, is_dir = env.is_local_dir, shown = std::move(shown)]() -> Message {
        msg::DrivesLoaded m;
        try {
            if (load) m.drives = load();
        } catch (...) {  // NOLINT(bugprone-empty-catch): a failed list shows no drives
        }
        for (const auto& folder : shown)
            if (!is_dir || !is_dir(folder)) m.gone_folders.push_back(folder);
        return m;
    });
}

AppTask App::on(msg::DrivesChanged&) { return drive_list_task(); }

AppTask App::on(msg::DrivesLoaded& m) {
    drives = std::move(m.drives);
    AppTask task;
    if (pending_drive_open) {
        auto [side, device] = std::move(*pending_drive_open);
        pending_drive_open.reset();
        auto it = std::find_if(drives.begin(), drives.end(),
                               [&](const drives::Drive& d) { return d.device == device && d.mount_point; });
        if (it != drives.end()) task.add(run_panel_action(side, panel::GoToLocal{*it->mount_point}));
    }
    // The mount table changed: a local panel whose folder went with it (an
    // unmounted volume) lists again, which takes it to a folder that exists;
    // the others stay as they are.
    const auto is_dir = [&m](const std::string& p) {
        return std::none_of(m.gone_folders.begin(), m.gone_folders.end(),
                            [&](const std::string& g) { return same_path(g, p); });
    };
    for (std::uint8_t s : vanished_local_sides(*this, {0, 1}, is_dir))
        if (auto side = PanelSide::from_index(s)) task.add(reload_panels({*side}));
    return task;
}

AppTask App::start_drive_action(std::string device, PanelSide side, bool eject) {
    if (drive_action) return AppTask::none();
    drive_action = device;
    return AppTask::run([act = env.drive_action, device = std::move(device), side, eject]() -> Message {
        drives::DriveActionResult r;
        try {
            r = act ? act(device, eject) : drives::DriveActionResult{false, std::nullopt, "no drive actions"};
        } catch (const std::exception& e) {
            r = drives::DriveActionResult{false, std::nullopt, e.what()};
        }
        return msg::DriveActionDone{std::move(r), device, side, eject};
    });
}

AppTask App::on(msg::EjectDrive& m) { return start_drive_action(std::move(m.device), active_side, true); }

AppTask App::on(msg::MountDrive& m) { return start_drive_action(std::move(m.device), m.side, false); }

AppTask App::on(msg::DriveActionDone& m) {
    drive_action.reset();
    AppTask task = drive_list_task();
    if (!m.result.ok) {
        dialog =
            dialog::Alert{i18n::tr(m.eject ? "alert-drive-eject-failed" : "alert-drive-mount-failed"), m.result.error};
        return task;
    }
    if (m.eject) return task;
    if (m.result.mount_point)
        task.add(run_panel_action(m.side, panel::GoToLocal{*m.result.mount_point}));
    else
        pending_drive_open = std::pair{m.side, m.device};
    return task;
}

AppTask App::open_special_view(PanelSide side, VfsPtr special) {
    Tab& tab = panels[side].active_tab();
    // The view of local paths replaces another such view, and opens over
    // the local folder that holds an archive rather than inside it: the
    // path bar shows the view, never the archive's path.
    std::optional<std::string> reselect;
    while (!tab.vfs_stack.empty() && (is_special(tab.vfs) || !tab.vfs || tab.vfs->scheme() != "file")) {
        StackedVfs outer = std::move(tab.vfs_stack.back());
        tab.vfs_stack.pop_back();
        tab.vfs = std::move(outer.outer);
        tab.location = std::move(outer.outer_location);
        reselect = std::move(outer.reselect);
    }
    if (reselect) return panel_task(tab.start_plugin_open(std::move(special), std::move(*reselect)), side);
    return panel_task(tab.begin_plugin_open(std::move(special)), side);
}

AppTask App::on(msg::OpenTrash& m) {
    std::vector<std::string> mounts;
    for (const auto& d : drives)
        if (d.mount_point) mounts.push_back(*d.mount_point);
    // The home trash is made when missing and every mount's trash is read:
    // on the pool.
    return AppTask::run([list = env.list_trash, mounts = std::move(mounts), side = m.side]() -> Message {
        vfs::ensure_home_trash();
        return msg::TrashListed{side, list ? list(mounts) : vfs::TrashListing{}};
    });
}

AppTask App::on(msg::TrashListed& m) {
    if (m.listing.denied && m.listing.paths.empty()) {
        dialog = dialog::Alert{i18n::tr("alert-trash-denied"), i18n::tr("alert-trash-denied-body")};
        return AppTask::none();
    }
    return open_special_view(m.side, std::make_shared<vfs::ResultsVfs>(std::move(m.listing.paths), "trash"));
}

}  // namespace zorvik::app
