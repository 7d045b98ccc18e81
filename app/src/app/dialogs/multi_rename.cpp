// The multi-rename dialog's arms: opening it on the marked entries (their
// missing times read on the pool), editing
// its pattern, and its confirmation, which runs the batch on the pool and
// reports the renames that failed in an alert.
#include "app/dialogs/multi_rename.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/panel_helpers.hpp"
#include "i18n/i18n.hpp"
#include "multirename/rename_batch.hpp"
#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

namespace {

multirename::RenameEntry entry_of(const EntryView& e) { return {std::string(e.name), e.mtime}; }

}  // namespace

// Builds the request from the tab alone. Marks win over the cursor; with neither, or with a cursor
// name that no entry carries, the entry list stays empty.
request::MultiRename multirename_request(const Tab& tab) {
    request::MultiRename r;
    if (!tab.marked.empty()) {
        // Walks the listing rather than the set of marks, so the entries come in panel order and a
        // mark without a listed entry drops out.
        for (const auto& e : tab.entries)
            if (tab.marked.count(std::string(e.name))) r.entries.push_back(entry_of(e));
    } else if (auto name = tab.cursor_name()) {
        for (const auto& e : tab.entries)
            if (e.name == *name) {
                r.entries.push_back(entry_of(e));
                break;
            }
    }
    // A location that has no last component gives an empty folder name.
    r.folder = base::path_file_name(tab.location).value_or("");
    // Before the listing's attributes are in, the files' own times are read.
    r.times_pending = tab.attributes_pending && tab.vfs &&
                      std::any_of(r.entries.begin(), r.entries.end(),
                                  [](const multirename::RenameEntry& e) { return !e.modified; });
    return r;
}

// The texts are passed by position, so the index order of the fields must stay in step with the
// parameters of multirename_spec_from_dialog.
multirename::MultiRenamePattern multirename_pattern(const dialog::MultiRename& d) {
    const auto& f = d.fields;
    return multirename::multirename_spec_from_dialog(f[0], f[1], f[2], f[3], f[4], f[5], f[6], d.case_mode);
}

// The plan is computed anew on each call. start_multi_rename calls this again at confirmation, so
// the batch follows the form as it stands then.
std::vector<multirename::RenameRow> multirename_rows(const dialog::MultiRename& d) {
    return multirename::compute_rename_plan(d.entries, multirename_pattern(d), d.folder);
}

AppTask App::update_multi_rename(MultiRenameMsg message) {
    auto* d = dialog ? std::get_if<dialog::MultiRename>(&*dialog) : nullptr;
    return std::visit(base::Overloaded{
                          [&](rename_msg::FieldEdited& m) -> AppTask {
                              // The index comes from the message, so a field of 7 or more is
                              // ignored instead of writing past the array.
                              if (d && m.field < d->fields.size()) d->fields[m.field] = std::move(m.text);
                              return AppTask::none();
                          },
                          [&](rename_msg::CaseChosen& m) -> AppTask {
                              // The range is checked before the cast, so a number above 4 leaves
                              // the case mode as it was.
                              if (d && m.value <= 4) d->case_mode = static_cast<multirename::CaseMode>(m.value);
                              return AppTask::none();
                          },
                          [&](rename_msg::Confirm&) -> AppTask {
                              // The new names may use the times still being read.
                              if (!d || d->times_pending) return AppTask::none();
                              // The form is moved out and the slot emptied before the confirmation
                              // runs, so a dialog set during it is not wiped afterwards.
                              Dialog taken = std::move(*dialog);
                              dialog.reset();
                              return execute_dialog(std::move(taken));
                          },
                          [&](rename_msg::Close&) -> AppTask {
                              if (d) dialog.reset();
                              return AppTask::none();
                          },
                      },
                      message);
}

AppTask App::start_multi_rename(const dialog::MultiRename& d) {
    const Tab& tab = active_tab();
    // Reduces the plan to pairs of paths for the rows whose name changes; if there are none, no
    // task is started.
    auto pairs = changed_rows_paths(multirename_rows(d), tab.location);
    if (pairs.empty()) return AppTask::none();
    // The task owns copies of what it needs. Side and folder are fixed here, so the answer still
    // names the panel that started the batch after the user has moved on.
    return AppTask::run([vfs = tab.vfs, pairs = std::move(pairs), folder = tab.location,
                         side = active_side]() -> Message {
        auto out = multirename::run_multi_rename_batch(*vfs, pairs);
        std::vector<std::string> lines;
        for (const auto& f : out.failures) {
            lines.push_back(i18n::tr_args("multirename-failed-line", {{"from", base::display_lossy(f.from)},
                                                                      {"to", base::display_lossy(f.to)},
                                                                      {"error", f.error}}));
            // A stranded entry adds a second line that tells where it is now, so one failure can
            // give two lines.
            if (f.stranded)
                lines.push_back(i18n::tr_args("multirename-stranded-line", {{"name", base::display_lossy(f.from)},
                                                                            {"now", base::display_lossy(f.now_at)}}));
        }
        return msg::MultiRenameDone{side, folder, std::move(lines)};
    });
}

AppTask App::on(msg::MultiRenameDone& m) {
    if (!m.failures.empty()) {
        std::string body;
        for (const auto& l : m.failures) {
            if (!body.empty()) body += '\n';
            body += l;
        }
        dialog = dialog::Alert{i18n::tr("alert-multirename-failed"), std::move(body)};
    }
    // Runs after success and failure alike, because some renames may have gone through even when
    // others failed.
    return run_panel_action(m.side, panel::GoTo{m.folder});
}

bool App::open_dialog(request::MultiRename& r) {
    dialog::MultiRename d{std::move(r.entries), std::move(r.folder)};
    d.times_pending = r.times_pending;
    dialog = std::move(d);
    return false;
}

// Starts the reading of the missing times. Its answer, MultiRenameTimes, is what lifts the block
// on Confirm.
AppTask App::dialog_opened(dialog::MultiRename& d) {
    const Tab& tab = active_tab();
    if (!d.times_pending || !tab.vfs) return AppTask::none();
    std::vector<std::string> names;
    for (const auto& e : d.entries)
        if (!e.modified) names.push_back(e.name);
    return AppTask::run([vfs = tab.vfs, folder = tab.location, names = std::move(names)]() -> Message {
        msg::MultiRenameTimes m{folder, {}};
        for (const auto& name : names) {
            auto st = vfs->stat(base::path_join(folder, name));
            // A failed stat is still recorded, with no time, so one unreadable entry does not hold
            // up the others.
            m.times.emplace_back(name, st ? st->mtime : std::nullopt);
        }
        return m;
    });
}

AppTask App::on(msg::MultiRenameTimes& m) {
    auto* d = dialog ? std::get_if<dialog::MultiRename>(&*dialog) : nullptr;
    // An answer is dropped when the dialog has gone, no longer waits, or the active tab shows
    // another folder; the names would not belong to it.
    if (!d || !d->times_pending || !same_path(active_tab().location, m.folder)) return AppTask::none();
    for (auto& [name, time] : m.times)
        for (auto& e : d->entries)
            if (e.name == name && !e.modified) e.modified = time;
    // Cleared even if some entries still have no time, otherwise Confirm would stay blocked for
    // good.
    d->times_pending = false;
    return AppTask::none();
}

std::optional<AppTask> App::dialog_key(dialog::MultiRename&, const Key& key) {
    // Enter posts the Confirm message instead of starting the batch directly, so it passes the
    // same times_pending check as the button.
    if (key.kind == cmd::KeyKind::Named && key.named == cmd::NamedKey::Enter) return AppTask::now(msg::Inner{inner::MultiRename{rename_msg::Confirm{}}});
    return std::nullopt;
}

AppTask App::confirm_dialog(dialog::MultiRename& m) { return start_multi_rename(m); }

}  // namespace zorvik::app
