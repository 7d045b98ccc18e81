// The dialog slot: the messages every dialog shares, and confirming the
// open dialog through its own unit under dialogs/.
#include <algorithm>
#include <utility>

#include "app/app.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/plugin_host/remote_vfs.hpp"
#include "zorvik/plugin_host/selection.hpp"

namespace zorvik::app {

namespace {

using base::Overloaded;

// The focus row of a dialog moves to the button at `index`; an index past
// the row is ignored.
void take_button_focus(Dialog& d, std::uint8_t index) {
    // The index is compared before the cast, so a number with no button never becomes an enum
    // value. Confirm is the last button of the two-button row.
    auto two = [index](dialog::ButtonFocus& focus) {
        if (index <= std::to_underlying(dialog::ButtonFocus::Confirm)) focus = static_cast<dialog::ButtonFocus>(index);
    };
    std::visit(Overloaded{
                   [&](dialog::Delete& v) { two(v.focus); },
                   [&](dialog::CopyMove& v) { two(v.focus); },
                   [&](dialog::RenameConflict& v) { two(v.focus); },
                   [&](dialog::Quit& v) { two(v.focus); },
                   [&](dialog::PackSymlinks& v) { two(v.focus); },
                   [&](dialog::TransferConflict& v) {
                       // This row is longer and ends at Cancel, so it has its own limit.
                       if (index <= std::to_underlying(dialog::ConflictFocus::Cancel))
                           v.focus = static_cast<dialog::ConflictFocus>(index);
                   },
                   [](auto&) {},
               },
               d);
}

}  // namespace

// Handles the messages the dialogs share and passes the wrapped ones to the update function of
// their own dialog. A message can arrive after its dialog has closed or given way to another, so
// the arms for input, confirm, focus and conflict answers check what the slot holds before they
// act.
AppTask App::update_more(InnerMessage message) {
    return std::visit(
        Overloaded{
            [&](inner::DialogInput& m) -> AppTask {
                // The text goes to the edit field of whichever of these dialogs is open; with
                // another dialog in the slot it is dropped.
                if (!dialog) return AppTask::none();
                if (auto* d = std::get_if<dialog::MkDir>(&*dialog)) d->name = std::move(m.text);
                else if (auto* r = std::get_if<dialog::Rename>(&*dialog)) r->name = std::move(m.text);
                else if (auto* s = std::get_if<dialog::SelectMask>(&*dialog)) s->mask = std::move(m.text);
                else if (auto* f = std::get_if<dialog::Filter>(&*dialog)) f->mask = std::move(m.text);
                else if (auto* e = std::get_if<dialog::EditorChoice>(&*dialog)) e->command = std::move(m.text);
                return AppTask::none();
            },
            [&](inner::DialogToggle& m) -> AppTask {
                if (dialog)
                    if (auto* s = std::get_if<dialog::SelectMask>(&*dialog)) s->case_sensitive = m.on;
                return AppTask::none();
            },
            [&](inner::DialogConfirm& m) -> AppTask {
                // The kind is the position in the Dialog variant. A confirm from Delete, kind 4,
                // that arrives while an Alert, index 0, is open must not confirm anything.
                if (!dialog || !m.kind || *m.kind != dialog->index()) return AppTask::none();
                Dialog d = std::move(*dialog);
                // The slot is emptied before the dialog runs, because its confirm code may open
                // another one or put the same one back; a reset afterwards would wipe that out. A
                // second confirm then finds no dialog and does nothing.
                dialog.reset();
                return execute_dialog(std::move(d));
            },
            [&](inner::DialogCancel&) -> AppTask {
                // Cancelling the editor choice says why nothing opens.
                if (auto* e = dialog ? std::get_if<dialog::EditorChoice>(&*dialog) : nullptr) {
                    // The alert is built in full before it is assigned. The assignment destroys
                    // the dialog that e points into, so e must not be used after this.
                    dialog = dialog::Alert{i18n::tr("alert-cannot-open-editing"),
                                           i18n::tr_args("alert-no-editor-body", {{"mime", e->mime}})};
                    return AppTask::none();
                }
                close_dialog_slot();
                return AppTask::none();
            },
            [&](inner::DialogFocus& m) -> AppTask {
                // The index means something only in the row it came from, so the kind must match
                // here as well.
                if (dialog && m.kind && *m.kind == dialog->index()) take_button_focus(*dialog, m.index);
                return AppTask::none();
            },
            [&](inner::AlertOk&) -> AppTask {
                dialog.reset();
                return AppTask::none();
            },
            [&](inner::ConflictAnswer& m) -> AppTask {
                // Only the set of the dialog that is open, and that the user answered.
                auto* open = dialog ? std::get_if<dialog::TransferConflict>(&*dialog) : nullptr;
                // An answer must not settle a later conflict: one for set 7 is dropped when the
                // dialog shows set 8, and also when conflict_set has moved on to 8 while the old
                // dialog is still open.
                if (!open || open->set != m.set || m.set != conflict_set) return AppTask::none();
                // Cancel is tested first, because it is not one of the choices that the range test
                // below lets through.
                if (m.choice == ops::kConflictCancel) {
                    close_dialog_slot();
                    return AppTask::none();
                }
                if (m.choice > static_cast<std::uint8_t>(ops::ConflictChoice::OverwriteAll)) return AppTask::none();
                return after_queue_change(transfers.answer_conflict(m.choice));
            },
            [&](inner::About& m) -> AppTask {
                if (m.action != 0) {
                    dialog.reset();
                    return AppTask::none();
                }
                // The dialog stays open.
                return open_with_desktop(std::string(kProductWebSite));
            },
            [&](inner::Password& m) { return update_password(std::move(m.message)); },
            [&](inner::Settings& m) { return update_settings(std::move(m.message)); },
            [&](inner::Pack& m) { return update_pack(std::move(m.message)); },
            [&](inner::Attributes& m) { return update_attributes(std::move(m.message)); },
            [&](inner::Update& m) { return update_update(m.message); },
            [&](inner::PluginInstall& m) { return update_plugin_install(m.message); },
            [&](inner::Connection& m) { return update_connection(std::move(m.message)); },
            [&](inner::Bookmarks& m) { return update_bookmarks(m.message); },
            [&](inner::Search& m) { return update_search(std::move(m.message)); },
            [&](inner::MultiRename& m) { return update_multi_rename(std::move(m.message)); },
            [&](inner::Synchronize& m) { return update_synchronize(m.message); },
        },
        message);
}

// Takes the dialog by value, already out of the slot. The typed lambdas win over the generic one,
// so a new dialog type without an entry here lands in confirm_dialog and needs an overload there
// to compile. That overload gets a reference to this local copy, so whatever its task needs must
// be moved or copied out.
AppTask App::execute_dialog(Dialog d) {
    return std::visit(
        Overloaded{
            // Dialogs that have nothing to confirm.
            [](dialog::Alert&) { return AppTask::none(); },
            [](dialog::TransferConflict&) { return AppTask::none(); },
            [](dialog::KeyboardShortcuts&) { return AppTask::none(); },
            [](dialog::About&) { return AppTask::none(); },
            [](dialog::ShellOutput&) { return AppTask::none(); },
            [](dialog::Settings&) { return AppTask::none(); },
            [](dialog::Password&) { return AppTask::none(); },
            [](dialog::UpdateAvailable&) { return AppTask::none(); },
            [](dialog::PluginInstall&) { return AppTask::none(); },
            [](dialog::NetworkShares&) { return AppTask::none(); },
            [](dialog::Bookmarks&) { return AppTask::none(); },
            // The others confirm in their own unit under dialogs/.
            [&](auto& m) { return confirm_dialog(m); },
        },
        d);
}

// Runs work as a task for one panel and answers with FolderOpDone, which carries the side and the
// title key, so the answer can be placed without asking which panel is active by then.
AppTask App::folder_task(PanelSide side, std::string title_key, std::string base,
                         std::function<ops::ReloadAndSelect(VfsPtr, std::uint8_t)> work) {
    // The tab is read now; switching tabs while the task runs does not change where it works.
    VfsPtr vfs = panels[side].active_tab().vfs;
    return AppTask::run([vfs, side, title_key = std::move(title_key), base = std::move(base),
                         work = std::move(work)]() -> Message {
        auto done = work(vfs, static_cast<std::uint8_t>(side.index()));
        // The cursor goes to the entry of the folder shown that holds the result.
        return msg::FolderOpDone{side, top_level_under(base, done.path), std::move(done.error), title_key};
    });
}

}  // namespace zorvik::app
