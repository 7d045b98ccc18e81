// The dialogs' sub-messages and the confirmation of the file-operation,
// quit, selection and filter dialogs.
#include <algorithm>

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

std::string trim(std::string_view s) { return std::string(base::trim_space(s)); }

// Wraps the answer of a panel's task with the side it was started for. The active side may have
// changed by the time the answer arrives, so the message cannot rely on it.
AppTask panel_task(PanelTask t, PanelSide side) {
    return std::move(t).map<Message>([side](PanelAction a) { return Message{msg::Panel{std::move(a), side}}; });
}

// A path whose parent is empty stands for itself, so callers that join a name to the result do not
// lose the folder part.
std::string parent_or_self(const std::string& p) {
    std::string parent = base::path_parent(p);
    return parent.empty() ? p : parent;
}

}  // namespace

AppTask App::update_more(InnerMessage message) {
    return std::visit(
        Overloaded{
            [&](inner::DialogInput& m) -> AppTask {
                if (!dialog) return AppTask::none();
                // The text goes to whichever dialog is open now; for a dialog of a kind not listed
                // here it is dropped. Dialogs with several inputs have messages of their own
                // below.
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
                // The message carries the variant index of the dialog it was sent for. A
                // confirmation that arrives after that dialog was closed or replaced by another
                // kind is ignored, as is one without a kind.
                if (!dialog || !m.kind || *m.kind != dialog->index()) return AppTask::none();
                // The slot is emptied before the dialog is carried out, because execute_dialog may
                // fill it again with a conflict, an alert or the same dialog. Resetting it
                // afterwards would wipe that out.
                Dialog d = std::move(*dialog);
                dialog.reset();
                return execute_dialog(std::move(d));
            },
            [&](inner::DialogCancel&) -> AppTask {
                // Cancelling the editor choice says why nothing opens.
                if (auto* e = dialog ? std::get_if<dialog::EditorChoice>(&*dialog) : nullptr) {
                    // The new alert is built completely before it replaces the old dialog, so
                    // e->mime can still be read here although the assignment destroys it.
                    dialog = dialog::Alert{i18n::tr("alert-cannot-open-editing"),
                                           i18n::tr_args("alert-no-editor-body", {{"mime", e->mime}})};
                    return AppTask::none();
                }
                close_dialog_slot();
                return AppTask::none();
            },
            [&](inner::AlertOk&) -> AppTask {
                dialog.reset();
                return AppTask::none();
            },
            [&](inner::ConflictAnswer& m) -> AppTask {
                // Only the set of the dialog that is open, and that the user answered.
                auto* open = dialog ? std::get_if<dialog::TransferConflict>(&*dialog) : nullptr;
                if (!open || open->set != m.set || m.set != conflict_set) return AppTask::none();
                // Cancelling goes through close_dialog_slot, so that drop_conflicts runs as well.
                // The other choices leave the dialog alone here and hand the answer to the
                // transfer queue.
                if (m.choice == ops::kConflictCancel) {
                    close_dialog_slot();
                    return AppTask::none();
                }
                // A number above the last choice is ignored and does not reach the queue.
                if (m.choice > static_cast<std::uint8_t>(ops::ConflictChoice::OverwriteAll)) return AppTask::none();
                return after_queue_change(transfers.answer_conflict(m.choice));
            },
            [&](inner::About& m) -> AppTask {
                // Action 0 opens the web site; every other value closes the dialog.
                if (m.action != 0) {
                    dialog.reset();
                    return AppTask::none();
                }
                open_web_site();  // the dialog stays open
                return AppTask::none();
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

// Starts the browser through the desktop's opener. A failure is only logged and leaves the open
// dialog as it is.
void App::open_web_site() {
    base::SpawnOptions o;
    o.argv = {"xdg-open", std::string(kProductWebSite)};
    // With all three streams on the null device, the started program cannot read this one's input
    // or mix its messages into the output.
    o.stdin_mode = base::Stdio::Null;
    o.stdout_mode = base::Stdio::Null;
    o.stderr_mode = base::Stdio::Null;
    auto child = env.spawn(o);
    if (!child) {
        log::warn("zorvik::app", "failed to open URL in browser", {{"error", base::os_error_text(child.error())}});
        return;
    }
    // Not waited for; reaped by a later update.
    children_.push_back(std::move(*child));
}

// The dialog may already be gone when a message arrives, so open can be null; the handlers that
// use it check that first.
AppTask App::update_password(PasswordMsg message) {
    auto* open = dialog ? std::get_if<dialog::Password>(&*dialog) : nullptr;
    return std::visit(
        Overloaded{
            [&](password::TextEdited& m) -> AppTask {
                if (open) {
                    open->password = std::move(m.text);
                    // The message about the last failed attempt goes away as soon as the text is
                    // edited.
                    open->error.reset();
                }
                return AppTask::none();
            },
            [&](password::ShowToggled& m) -> AppTask {
                if (open) open->show = m.on;
                return AppTask::none();
            },
            [&](password::Submit&) -> AppTask {
                // busy lets only one attempt run at a time: a second Submit before the answer is
                // ignored. An empty password does not start an attempt at all.
                if (!open || open->busy || open->password.empty()) return AppTask::none();
                open->busy = true;
                // The password goes to the task and to the plugin only, never to a log.
                return AppTask::run([vfs = open->vfs, path = open->path, password = open->password,
                                     side = open->side]() mutable -> Message {
                    auto r = ops::unlock_archive_task(std::move(vfs), std::move(password), std::move(path),
                                                      static_cast<std::uint8_t>(side.index()));
                    // The result returns as a message with the side the dialog belonged to, since
                    // the user may have switched panels during the unlocking.
                    return msg::UnlockResult{r.outcome, std::move(r.error), std::move(r.vfs), side};
                });
            },
            [&](password::Cancel&) -> AppTask {
                dialog.reset();
                return AppTask::none();
            },
        },
        message);
}

// Serves two dialogs with one message type. At most one of editor and list is set, because both
// look into the same slot, so each handler acts only when the dialog it needs is open.
AppTask App::update_connection(ConnectionMsg message) {
    auto* editor = dialog ? std::get_if<dialog::ConnectionEditor>(&*dialog) : nullptr;
    auto* list = dialog ? std::get_if<dialog::NetworkShares>(&*dialog) : nullptr;
    // A saved connection put into the editor: shown, or connected at once
    // when it has every secret it needs.
    auto open_form = [&](std::size_t index, bool connect) -> AppTask {
        if (!list || index >= list->rows.size()) return AppTask::none();
        auto form = connection::load_connection_form(list->rows[index], enabled_plugins(*this), *env.keyring);
        if (!form) return AppTask::none();
        // Even when connecting was asked for, a form with a secret missing falls through to the
        // editor, where the user can fill it in.
        if (connect && connection::form_secrets_filled(*form)) {
            // The connection comes from the saved list, so carrying out the form must not store it
            // a second time.
            form->save = false;
            // list points into the slot and must not be used after this. The form is a separate
            // object and stays valid.
            dialog.reset();
            return execute_dialog(std::move(*form));
        }
        dialog = std::move(*form);
        return AppTask::none();
    };
    return std::visit(
        Overloaded{
            [&](connections::PluginChosen& m) -> AppTask {
                // Another plugin has other fields, so the whole form is replaced by a new one, and
                // what was typed into the old form goes with it.
                if (editor)
                    if (auto fresh = connection::new_connection_form(enabled_plugins(*this), m.index))
                        dialog = std::move(*fresh);
                return AppTask::none();
            },
            [&](connections::FieldEdited& m) -> AppTask {
                // An index outside the current form, for instance from before a change of plugin,
                // is ignored.
                if (editor && m.index < editor->values.size()) editor->values[m.index] = std::move(m.text);
                return AppTask::none();
            },
            [&](connections::NameEdited& m) -> AppTask {
                if (editor) editor->name = std::move(m.text);
                return AppTask::none();
            },
            [&](connections::SaveToggled& m) -> AppTask {
                if (editor) editor->save = m.on;
                return AppTask::none();
            },
            [&](connections::OpenShare& m) { return open_form(m.index, true); },
            [&](connections::EditShare& m) { return open_form(m.index, false); },
            [&](connections::DeleteShare& m) -> AppTask {
                auto& shares = config.network_shares;
                if (m.index >= shares.size()) return AppTask::none();
                // A copy, because the entry is erased on the next line and its details are still
                // needed to find the secret in the keyring.
                const config::NetworkShare gone = shares[m.index];
                shares.erase(shares.begin() + static_cast<std::ptrdiff_t>(m.index));
                if (env.keyring) connection::delete_share_secret(*env.keyring, gone);
                if (list) {
                    list->rows = shares;
                    // Keeps the selection inside the shortened list: with 3 shares and row 2
                    // selected, removing one leaves min(2, 1) = 1. The empty list is handled apart
                    // because size() - 1 would wrap around to a huge number.
                    list->selected = shares.empty() ? 0 : std::min(list->selected, shares.size() - 1);
                }
                return save_config();
            },
            [&](connections::Connect&) -> AppTask {
                if (!editor) return AppTask::none();
                // Same handover as for a confirmed dialog: moved out, slot emptied, then carried
                // out, so that an alert about a failed connection can take the slot.
                Dialog d = std::move(*dialog);
                dialog.reset();
                return execute_dialog(std::move(d));
            },
            [&](connections::Close&) -> AppTask {
                if (editor || list) dialog.reset();
                return AppTask::none();
            },
        },
        message);
}

AppTask App::update_bookmarks(BookmarksMsg message) {
    auto* open = dialog ? std::get_if<dialog::Bookmarks>(&*dialog) : nullptr;
    return std::visit(
        Overloaded{
            [&](bookmarks::Open& m) -> AppTask {
                if (!open || m.index >= open->rows.size()) return AppTask::none();
                // Copied before the reset, which destroys the rows that the path belongs to.
                std::string path = open->rows[m.index].path;
                dialog.reset();
                return run_panel_action(active_side, panel::GoToLocal{std::move(path)});
            },
            [&](bookmarks::Remove& m) -> AppTask {
                auto& marks = config.bookmarks;
                if (m.index >= marks.size()) return AppTask::none();
                marks.erase(marks.begin() + static_cast<std::ptrdiff_t>(m.index));
                if (open) {
                    // The dialog shows its own copy of the bookmarks, so it is refreshed after
                    // each removal. Otherwise its row numbers would no longer match the indexes
                    // into the configuration.
                    open->rows = marks;
                    open->selected = marks.empty() ? 0 : std::min(open->selected, marks.size() - 1);
                }
                return save_config();
            },
            [&](bookmarks::Close&) -> AppTask {
                if (open) dialog.reset();
                return AppTask::none();
            },
        },
        message);
}

// Common frame for making a folder and renaming: runs the work in a task and turns its result into
// FolderOpDone. title_key is the title for the alert if the work fails, and base is the folder
// against which the resulting path is reduced to one entry.
AppTask App::folder_task(PanelSide side, std::string title_key, std::string base,
                         std::function<ops::ReloadAndSelect(VfsPtr, std::uint8_t)> work) {
    // The file system is taken now and kept by the task, so the work stays on it even if the tab
    // moves elsewhere in the meantime.
    VfsPtr vfs = panels[side].active_tab().vfs;
    return AppTask::run([vfs, side, title_key = std::move(title_key), base = std::move(base),
                         work = std::move(work)]() -> Message {
        auto done = work(vfs, static_cast<std::uint8_t>(side.index()));
        // The cursor goes to the entry of the folder shown that holds the result.
        return msg::FolderOpDone{side, top_level_under(base, done.path), std::move(done.error), title_key};
    });
}

// Carries out a dialog that has already left the slot. A branch that returns without putting
// something back leaves no dialog open; one that finds its input incomplete moves the dialog back,
// so the user's other entries are kept.
AppTask App::execute_dialog(Dialog d) {
    return std::visit(
        Overloaded{
            [&](dialog::MkDir& m) -> AppTask {
                std::string name = trim(m.name);
                // A name of nothing but spaces counts as empty after trimming, and the dialog
                // stays open.
                if (name.empty()) {
                    dialog = std::move(m);
                    return AppTask::none();
                }
                // The name may contain a slash: x/y typed in /a makes /a/x/y, and folder_task then
                // puts the cursor on x, the entry that is visible in /a.
                std::string path = base::path_join(m.dir, name);
                return folder_task(active_side, "alert-mkdir-failed", m.dir,
                                   [path](const VfsPtr& v, std::uint8_t side) {
                                       return ops::make_folder_task(v, path, side);
                                   });
            },
            [&](dialog::Rename& m) -> AppTask {
                std::string name = trim(m.name);
                if (name.empty()) {
                    dialog = std::move(m);
                    return AppTask::none();
                }
                // An unchanged name ends the dialog without any work. It has to be caught before
                // the next test, which would find the entry itself and report a conflict with its
                // own name.
                if (name == base::path_file_name(m.path).value_or("")) return AppTask::none();
                std::string target = base::path_join(parent_or_self(m.path), name);
                const Tab& t = active_tab();
                // Looks through the entries already loaded, without touching the disk. A name
                // found there asks the user first, and confirming that question starts the rename
                // with overwrite set.
                if (std::any_of(t.entries.begin(), t.entries.end(), [&](const VfsEntry& e) { return e.name == name; })) {
                    dialog = dialog::RenameConflict{m.path, target, dialog::ButtonFocus::Confirm};
                    return AppTask::none();
                }
                return start_rename_task(m.path, target, false);
            },
            [&](dialog::RenameConflict& m) { return start_rename_task(m.source, m.target, true); },
            [&](dialog::Delete& m) -> AppTask {
                // The paths belong to the file system the dialog was opened on.
                Tab& t = panels[m.side].active_tab();
                // Marks are cleared only if the panel still shows the file system the dialog was
                // opened on; otherwise they belong to something else.
                if (t.vfs.get() == m.vfs.get()) t.marked.clear();
                const ops::Refresh refresh = job_refresh(m.side, std::nullopt);
                // The dialog is done with its paths: they move into the request.
                if (m.vfs && ops::is_in_process_scheme(m.vfs->scheme()))
                    return enqueue_request(ops::DeleteJob{std::move(m.paths), m.permanent || !m.can_trash}, refresh);
                // Other file systems are given a handle for the job through fork_or_share_vfs
                // instead of the one the panel uses directly.
                return enqueue_request(ops::VfsDeleteJob{std::move(m.paths), ops::fork_or_share_vfs(m.vfs)}, refresh);
            },
            [&](dialog::CopyMove& m) -> AppTask {
                const PanelSide src_side = m.side;
                const PanelSide other = src_side == kLeft ? kRight : kLeft;
                Tab& src_tab = panels[src_side].active_tab();
                if (src_tab.vfs.get() == m.vfs.get()) src_tab.marked.clear();
                std::string target = trim(m.target);
                if (target.empty()) {
                    dialog = std::move(m);
                    return AppTask::none();
                }
                // The target belongs to the file system it was proposed on;
                // a panel that has moved since no longer names it.
                VfsPtr other_vfs = m.dest_vfs ? m.dest_vfs : panels[other].active_tab().vfs;
                const std::string other_loc = m.dest_vfs ? m.dest_location : panels[other].active_tab().location;
                // The panel that will show the result, if there is one. Without it job_refresh is
                // told only about the source side.
                std::optional<PanelSide> target_side;
                VfsPtr dst_vfs = other_vfs;
                if (path_within(target, other_loc)) {
                    const Tab& o = panels[other].active_tab();
                    // The other panel counts only if it still shows the same file system and a
                    // folder that contains the target. If it has moved on, the transfer still goes
                    // to the proposed place, but that panel is not named for the refresh.
                    if (o.vfs.get() == other_vfs.get() && path_within(target, o.location)) target_side = other;
                } else if (path_within(target, src_tab.location) && src_tab.vfs.get() == m.vfs.get()) {
                    // A target typed below the source panel's own folder means a transfer within
                    // the source file system, so the destination switches to it.
                    target_side = src_side;
                    dst_vfs = m.vfs;
                }
                VfsPtr src_vfs = m.vfs;
                // The dialog is done with its sources: they move into the
                // request's items (a request of many files holds each path
                // once, not once per step of its making).
                std::vector<std::string> sources = std::move(m.sources);
                // Taken before the list is emptied. It decides how target_of reads the target: a
                // single source uses it as the complete new path, while /a/x and /a/y with target
                // /b become /b/x and /b/y.
                const bool one = sources.size() == 1;
                auto target_of = [&](const std::string& s) {
                    return one ? target : base::path_join(target, base::path_file_name(s).value_or(""));
                };
                const ops::Refresh refresh = job_refresh(src_side, target_side);
                // The plain local transfer needs a source handled in process and a destination on
                // the local disk. Any other combination goes through file system handles, which
                // are made once and shared by all the items.
                if (!src_vfs || !ops::is_in_process_scheme(src_vfs->scheme()) || dst_vfs->scheme() != "file") {
                    auto [sv, dv] = ops::pair_vfs_handles(src_vfs, dst_vfs);
                    std::vector<ops::VfsTransferItem> items;
                    items.reserve(sources.size());
                    for (auto& s : sources) {
                        // The target has to be computed before s is moved into the item, because
                        // its file name comes from s.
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
            },
            [&](dialog::Quit&) -> AppTask {
                const auto& r = transfers.running();
                // With no job, or one that already has its outcome, the program ends right away.
                // Otherwise the job is asked to stop, and quit_after_job records that the exit is
                // to follow once it has ended.
                if (!r || r->outcome) return exit_app();
                quit_after_job = true;
                transfers.quit();
                return AppTask::none();
            },
            [&](dialog::SelectMask& m) -> AppTask {
                std::string mask = trim(m.mask);
                // An empty mask selects or unselects everything instead of nothing.
                if (mask.empty()) mask = "*";
                return AppTask::now(msg::Panel{panel::MarkByMask{mask, m.select, m.case_sensitive}, active_side});
            },
            [&](dialog::Filter& m) -> AppTask {
                std::string mask = trim(m.mask);
                std::optional<std::string> text;
                // An empty mask is passed on as no value, so the panel can tell "no filter" from a
                // filter text.
                if (!mask.empty()) text = mask;
                return AppTask::now(msg::Panel{panel::SetFilter{text}, active_side});
            },
            // Dialogs that have nothing to confirm.
            [&](dialog::Alert&) { return AppTask::none(); },
            [&](dialog::TransferConflict&) { return AppTask::none(); },
            [&](dialog::KeyboardShortcuts&) { return AppTask::none(); },
            [&](dialog::About&) { return AppTask::none(); },
            [&](dialog::ShellOutput&) { return AppTask::none(); },
            [&](dialog::Settings&) { return AppTask::none(); },
            [&](dialog::Password&) { return AppTask::none(); },
            [&](dialog::Pack& m) { return execute_pack(m); },
            [&](dialog::PackSymlinks&) { return enqueue_pending_job(); },
            [&](dialog::Attributes& m) { return execute_attributes(m); },
            [&](dialog::EditorChoice& m) -> AppTask {
                const std::string command = trim(m.command);
                if (command.empty()) {
                    dialog = std::move(m);  // nothing typed: the dialog stays
                    return AppTask::none();
                }
                // The command is remembered for this file type before it is started, so it is kept
                // even if the launch fails.
                config.editors.push_back(config::EditorEntry{m.mime, command});
                AppTask out = save_config();
                out.add(launch_editor(command, m.path));
                return out;
            },
            [&](dialog::UpdateAvailable&) { return AppTask::none(); },
            [&](dialog::PluginInstall&) { return AppTask::none(); },
            [&](dialog::NetworkShares&) { return AppTask::none(); },
            [&](dialog::Bookmarks&) { return AppTask::none(); },
            [&](dialog::ConnectionEditor& m) -> AppTask {
                if (m.plugin >= m.plugins.size()) return AppTask::none();
                const std::string id = m.plugins[m.plugin].first;
                AppTask out;
                // Saving comes before connecting, so the details are kept when the connection
                // cannot be made and can be corrected later from the list.
                if (m.save) {
                    auto [share, secret] = connection::share_from_form(m);
                    // The secret goes to the keyring only; the share in the
                    // configuration never holds it.
                    if (!secret.empty() && env.keyring) connection::save_share_secret(*env.keyring, share, secret);
                    connection::remember_share(config.network_shares, std::move(share));
                    out.add(save_config());
                }
                const auto* manifest = plugin_host::find_plugin_by_id(manifests, plugin_host::PluginKind::Vfs, id);
                VfsPtr vfs;
                if (manifest && env.connect_vfs) {
                    // A plugin without a connection section is allowed: the pointer is then null
                    // and the mask of secret fields stays empty.
                    const auto* section = manifest->connection ? &*manifest->connection : nullptr;
                    std::string base = connection::connection_base_url(id, section, m.values);
                    auto mask = section ? plugin_host::secret_field_mask(*section) : std::vector<bool>{};
                    vfs = env.connect_vfs(plugin_host::resolve_plugin_exe(*manifest, program_dir), m.values,
                                          std::move(base), std::move(mask));
                }
                if (!vfs) {
                    // Reached when no manifest matches, when no connector is set, or when the
                    // connector gives nothing back. out is returned and not dropped, because it
                    // may hold the saving of the connection.
                    dialog = dialog::Alert{i18n::tr("alert-connection-failed"),
                                           "No plugin is installed for '" + id + "'."};
                    return out;
                }
                auto [tab, t] = Tab::open(std::move(vfs), "/");
                // The new tab must be in place before the tabs are stored and its loading begins,
                // since both work on the panel's present tabs.
                panels[active_side].push_active(std::move(tab));
                store_tabs_in_config();
                out.add(panel_task(std::move(t), active_side));
                begin_tab_load(active_side);
                out.add(save_config());
                return out;
            },
            [&](dialog::Search& m) { return start_search(std::move(m)); },
            [&](dialog::MultiRename& m) { return start_multi_rename(m); },
            [&](dialog::Synchronize& m) { return execute_synchronize(m); },
        },
        d);
}

AppTask App::start_rename_task(const std::string& old_path, const std::string& new_path, bool overwrite) {
    // The cursor is placed relative to the folder of the old path, which is also the folder the
    // new name was joined to in the rename dialog.
    return folder_task(active_side, "alert-rename-failed", parent_or_self(old_path),
                       [old_path, new_path, overwrite](const VfsPtr& v, std::uint8_t side) {
                           return ops::rename_entry_task(v, old_path, new_path, overwrite, side);
                       });
}

}  // namespace zorvik::app
