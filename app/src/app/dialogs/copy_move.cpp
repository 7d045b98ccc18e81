// The copy and move dialog: opening it with the other panel as the target,
// its buttons and the transfer it queues.
#include "app/dialogs/copy_move.hpp"

#include "app/app.hpp"
#include "i18n/i18n.hpp"
#include "ops/transfer_queue.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

bool App::open_dialog(request::CopyMove& r) {
    const Tab& other = panels[other_side()].active_tab();
    dialog = dialog::CopyMove{r.sources,        r.target,    r.is_move, dialog::ButtonFocus::Confirm,
                              active_tab().vfs, active_side, other.vfs, other.location};
    return false;
}

std::optional<AppTask> App::dialog_key(dialog::CopyMove& d, const Key& key) { return two_button_key(d.focus, key); }

AppTask App::confirm_dialog(dialog::CopyMove& m) {
    const PanelSide src_side = m.side;
    const PanelSide other = src_side == kLeft ? kRight : kLeft;
    Tab& src_tab = panels[src_side].active_tab();
    if (src_tab.vfs.get() == m.vfs.get()) src_tab.marked.clear();
    std::string target = std::string(base::trim_space(m.target));
    if (target.empty()) {
        dialog = std::move(m);
        return AppTask::none();
    }
    // The target belongs to the file system it was proposed on;
    // a panel that has moved since no longer names it.
    VfsPtr other_vfs = m.dest_vfs ? m.dest_vfs : panels[other].active_tab().vfs;
    const std::string other_loc = m.dest_vfs ? m.dest_location : panels[other].active_tab().location;
    std::optional<PanelSide> target_side;
    VfsPtr dst_vfs = other_vfs;
    if (path_within(target, other_loc)) {
        const Tab& o = panels[other].active_tab();
        if (o.vfs.get() == other_vfs.get() && path_within(target, o.location)) target_side = other;
    } else if (path_within(target, src_tab.location) && src_tab.vfs.get() == m.vfs.get()) {
        target_side = src_side;
        dst_vfs = m.vfs;
    }
    VfsPtr src_vfs = m.vfs;
    // The dialog is done with its sources: they move into the
    // request's items (a request of many files holds each path
    // once, not once per step of its making).
    std::vector<std::string> sources = std::move(m.sources);
    const bool one = sources.size() == 1;
    auto target_of = [&](const std::string& s) {
        return one ? target : base::path_join(target, base::path_file_name(s).value_or(""));
    };
    // Refused before anything is queued: a target that takes no files (a
    // tar archive, the trash view), and a file copied or moved onto itself.
    const vfs::Capabilities caps = dst_vfs ? dst_vfs->capabilities() : vfs::Capabilities{};
    if (dst_vfs && dst_vfs->scheme() != "file" && !caps.can_write && !caps.can_add_local) {
        dialog = dialog::Alert{i18n::tr(m.is_move ? "alert-move-refused" : "alert-copy-refused"),
                               i18n::tr_args("alert-target-read-only", {{"path", base::display_lossy(target)}})};
        return AppTask::none();
    }
    const bool same_fs = src_vfs.get() == dst_vfs.get() ||
                         (src_vfs && ops::is_in_process_scheme(src_vfs->scheme()) && dst_vfs->scheme() == "file");
    for (const auto& s : sources)
        if (same_fs && base::same_path(s, target_of(s))) {
            dialog = dialog::Alert{i18n::tr(m.is_move ? "alert-move-refused" : "alert-copy-refused"),
                                   i18n::tr_args("alert-onto-itself", {{"path", base::display_lossy(s)}})};
            return AppTask::none();
        }
    const ops::Refresh refresh = job_refresh(src_side, target_side);
    if (!src_vfs || !ops::is_in_process_scheme(src_vfs->scheme()) || dst_vfs->scheme() != "file") {
        auto [sv, dv] = ops::pair_vfs_handles(src_vfs, dst_vfs);
        std::vector<ops::VfsTransferItem> items;
        items.reserve(sources.size());
        for (auto& s : sources) {
            std::string dd = target_of(s);
            items.push_back({std::move(s), std::move(dd), sv, dv, m.is_move, false});
        }
        sources = {};
        return queue_vfs_transfer(std::move(items), refresh);
    }
    std::vector<ops::CopyItem> items;
    items.reserve(sources.size());
    for (auto& s : sources) {
        std::string dd = target_of(s);
        items.push_back({std::move(s), std::move(dd), false});
    }
    sources = {};
    return queue_local_transfer(m.is_move, std::move(items), refresh);
}

}  // namespace zorvik::app
