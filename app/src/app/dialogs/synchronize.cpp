// The synchronize dialog's arms: opening it over the folders both panels
// show, switching the comparison mode, cycling a row's direction, its keys,
// and the confirmation, which queues the chosen copies as one transfer.
#include <algorithm>

#include "app/dialogs/synchronize.hpp"

#include "app/app.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

namespace {

using compare::CompareMode;
using compare::SyncDirection;

const char* side_key(PanelSide side) { return side == kLeft ? "sync-side-left" : "sync-side-right"; }

// Why a side's tab cannot be compared now: still reading its folder, or
// its listing failed. Nothing when its listing can be trusted.
std::optional<std::string> unreadable_side(const Tab& t, PanelSide side) {
    const std::string which = i18n::tr(side_key(side));
    const std::string path = base::display_lossy(t.location);
    // Loading is tested before the error, so a tab that is reading its folder again after a
    // failure is reported as loading.
    if (t.loading) return i18n::tr_args("alert-sync-loading-body", {{"side", which}, {"path", path}});
    if (t.load_error)
        return i18n::tr_args("alert-sync-unreadable-body", {{"side", which}, {"path", path}, {"error", *t.load_error}});
    return std::nullopt;
}

}  // namespace

// Builds the dialog from both active tabs once neither is loading or failed. Otherwise an alert
// takes its place and nothing is compared; the left side is checked first, so when both are
// unusable the alert names the left one.
bool App::open_dialog(request::Synchronize&) {
    const Tab& l = panels[kLeft].active_tab();
    const Tab& r = panels[kRight].active_tab();
    // A listing that is not there yet (or failed) would make every file of
    // the other side look missing and propose overwriting what is there.
    for (auto [t, side] : {std::pair{&l, kLeft}, std::pair{&r, kRight}}) {
        if (auto why = unreadable_side(*t, side)) {
            dialog = dialog::Alert{i18n::tr("alert-sync-cannot-compare"), std::move(*why)};
            return false;
        }
    }
    dialog::Synchronize d;
    d.left_path = l.location;
    d.right_path = r.location;
    d.left = compare::collect_sync_entries(l.entries.to_vector());
    d.right = compare::collect_sync_entries(r.entries.to_vector());
    // The rows are computed from the mode, so the two have to change together, here and in
    // ModeChosen.
    d.mode = CompareMode::NameSizeTime;
    d.rows = compare::compare_dirs(d.left, d.right, d.mode);
    // Kept for confirm_dialog, which compares these handles with those of the panels.
    d.left_vfs = l.vfs;
    d.right_vfs = r.vfs;
    dialog = std::move(d);
    return false;
}

AppTask App::update_synchronize(SyncMsg message) {
    // Null when no dialog or a different one is open, so a message that arrives after the dialog
    // has closed changes no rows and starts no copy.
    auto* d = dialog ? std::get_if<dialog::Synchronize>(&*dialog) : nullptr;
    return std::visit(base::Overloaded{
                          [&](sync_msg::ModeChosen& m) -> AppTask {
                              // NameSizeTime is taken as the highest mode; a larger number is
                              // dropped before the cast can make an invalid enum value.
                              if (!d || m.mode > std::to_underlying(CompareMode::NameSizeTime)) return AppTask::none();
                              d->mode = static_cast<CompareMode>(m.mode);
                              // Compares the listings taken at opening, not what the panels hold
                              // now. The new rows replace the old ones, so directions the user had
                              // cycled are lost, and the selection may point past the end until
                              // dialog_key clamps it.
                              d->rows = compare::compare_dirs(d->left, d->right, d->mode);
                              return AppTask::none();
                          },
                          [&](sync_msg::CycleDirection& m) -> AppTask {
                              if (!d || m.index >= d->rows.size()) return AppTask::none();
                              auto& row = d->rows[m.index];
                              // The next direction depends on the kind of the row as well as on
                              // its current direction.
                              row.direction = compare::next_direction(row.kind, row.direction);
                              return AppTask::none();
                          },
                          [&](sync_msg::Confirm&) -> AppTask {
                              if (!d) return AppTask::none();
                              // The state is moved to a local and the dialog closed first, so that
                              // a later step can open a dialog of its own, as confirm_dialog does
                              // with its alert, without destroying the rows in use.
                              Dialog taken = std::move(*dialog);
                              dialog.reset();
                              return execute_dialog(std::move(taken));
                          },
                          [&](sync_msg::Close&) -> AppTask {
                              if (d) dialog.reset();
                              return AppTask::none();
                          },
                          [&](sync_msg::ListScrolled& m) -> AppTask {
                              dialog_list_viewport = {m.offset, m.viewport, m.row_height};
                              return AppTask::none();
                          },
                      },
                      message);
}

// Checks that both panels still show the compared folders, then turns each row that is not skipped
// into one copy. The check covers both sides even if the copies all go one way.
AppTask App::confirm_dialog(dialog::Synchronize& d) {
    // The rows name files of the folders compared, on the file systems they
    // were on: a panel that shows anything else now cannot take the copies.
    const std::pair<PanelSide, std::pair<const std::string*, const VfsPtr*>> kept[] = {
        {kLeft, {&d.left_path, &d.left_vfs}}, {kRight, {&d.right_path, &d.right_vfs}}};
    for (const auto& [side, what] : kept) {
        const Tab& t = panels[side].active_tab();
        // The file system is compared by object identity, so an equal path on another handle
        // counts as moved.
        if (t.vfs.get() != what.second->get() || !same_path(t.location, *what.first)) {
            dialog = dialog::Alert{
                i18n::tr("alert-sync-panel-moved"),
                i18n::tr_args("alert-sync-panel-moved-body",
                              {{"side", i18n::tr(side_key(side))}, {"path", base::display_lossy(*what.first)}})};
            return AppTask::none();
        }
    }
    const bool any = std::any_of(d.rows.begin(), d.rows.end(),
                                 [](const compare::CompareRow& r) { return r.direction != SyncDirection::Skip; });
    // With every row skipped no empty job is queued.
    if (!any) return AppTask::none();
    auto [lv, rv] = ops::pair_vfs_handles(d.left_vfs, d.right_vfs);
    std::vector<ops::VfsTransferItem> items;
    for (const auto& row : d.rows) {
        // A row has one name for both sides; its direction decides which of the two paths is the
        // source and which the target.
        const std::string l = base::path_join(d.left_path, row.name);
        const std::string r = base::path_join(d.right_path, row.name);
        if (row.direction == SyncDirection::ToRight)
            items.push_back({l, r, lv, rv, false, true});
        else if (row.direction == SyncDirection::ToLeft)
            items.push_back({r, l, rv, lv, false, true});
    }
    // One job may copy both ways, so both panels are named for the refresh.
    return enqueue_request(ops::VfsTransferJob{std::move(items)}, job_refresh(kLeft, kRight));
}

std::optional<AppTask> App::dialog_key(dialog::Synchronize&, const Key& key) {
    auto* d = dialog ? std::get_if<dialog::Synchronize>(&*dialog) : nullptr;
    if (!d || key.kind != cmd::KeyKind::Named) return std::nullopt;
    const bool any = !d->rows.empty();
    // The highest valid row, and 0 for an empty list, where subtracting would wrap around.
    const std::uint64_t last = any ? d->rows.size() - 1 : 0;
    switch (key.named) {
        case cmd::NamedKey::Up:
        case cmd::NamedKey::Down: {
            // Clamped before moving: with selection 9 and 4 rows left after a mode change, Up
            // starts from row 3 and lands on 2.
            std::uint64_t s = std::min(d->selection, last);
            if (key.named == cmd::NamedKey::Up && s > 0) --s;
            if (key.named == cmd::NamedKey::Down && s < last) ++s;
            d->selection = s;
            d->scroll_request = ScrollRequest::to_row(s);
            d->scroll_request_id = next_scroll_request_id();
            return AppTask::none();
        }
        case cmd::NamedKey::Enter:
            if (!any) return AppTask::none();
            // Enter sends the message that a click on the row sends, so both go through the same
            // bounds check.
            return AppTask::now(msg::Inner{inner::Synchronize{sync_msg::CycleDirection{std::min(d->selection, last)}}});
        default:
            return std::nullopt;
    }
}

}  // namespace zorvik::app
