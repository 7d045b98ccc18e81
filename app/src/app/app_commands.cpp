// Commands to actions, the application actions, and keyboard dispatch (each
// dialog opens and answers its keys in its own unit under dialogs/).
#include <algorithm>
#include <utility>

#include "app/app.hpp"
#include "app/panel_helpers.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

namespace {

using base::Overloaded;

// A tab with no file system attached answers false, so the commands that need the local disk
// (terminal, attributes, pack) show their alert instead of using a path from it.
bool is_local(const Tab& t) { return t.vfs && t.vfs->scheme() == "file"; }

std::optional<EntryView> cursor_entry(const Tab& t) { return t.entry_at_row(t.cursor); }

std::optional<std::string> cursor_path(const Tab& t) {
    auto n = t.cursor_name();
    if (!n) return std::nullopt;
    return base::path_join(t.location, *n);
}

}  // namespace

// Only translates: no application state changes here, and run_app_action does the work afterwards.
// An empty vector means that the command has nothing to act on right now, and run_command then
// simply returns an empty task.
std::vector<AppAction> App::command_actions(const Command& command) {
    using cmd::CommandId;
    using namespace action;
    // The side is fixed into each panel action at translation time, so the action still reaches
    // this panel if the active side changes before it is carried out.
    const PanelSide side = active_side;
    const Tab& tab = active_tab();
    auto on = [&](PanelAction a) -> std::vector<AppAction> { return {OnPanel{std::move(a), side}}; };
    auto open = [&](DialogRequest r) -> std::vector<AppAction> { return {OpenDialog{std::move(r)}}; };
    switch (command.id) {
        case CommandId::CursorUp: return on(panel::CursorUp{});
        case CommandId::CursorDown: return on(panel::CursorDown{});
        case CommandId::PageUp: return on(panel::PageUp{});
        case CommandId::PageDown: return on(panel::PageDown{});
        case CommandId::GoToFirstFile: return on(panel::CursorFirst{});
        case CommandId::GoToLastFile: return on(panel::CursorLast{});
        case CommandId::GoToParent: return on(panel::GoToParent{});
        case CommandId::GoToRoot: return on(panel::GoTo{"/"});
        case CommandId::GotoPreviousLocalHistory: return on(panel::HistoryBack{});
        case CommandId::GotoNextLocalHistory: return on(panel::HistoryForward{});
        case CommandId::OpenDirectory: return on(panel::OpenCursor{});
        case CommandId::SwitchPanels: return {SwitchSide{}};
        case CommandId::SwitchHidden: return on(panel::ToggleHidden{});
        case CommandId::RereadSource: return on(panel::Reread{});
        // The cursor counts only when it is on a directory: in /home/a with the cursor on docs the
        // other panel goes to /home/a/docs, with the cursor on a file it goes to /home/a. The
        // active side does not change.
        case CommandId::OpenInOtherPanel: {
            std::string p = tab.location;
            const auto e = cursor_entry(tab);
            if (e && e->is_dir) p = base::path_join(tab.location, e->name);
            return {OnPanel{panel::GoTo{p}, other_side()}};
        }
        case CommandId::OpenNewTab: return {NewTab{tab.saved_location(), side}};
        case CommandId::CloseCurrentTab: return {CloseTab{side}};
        case CommandId::NextTab: return {CycleTab{1, side}};
        case CommandId::PrevTab: return {CycleTab{-1, side}};
        case CommandId::FilterSet: return open(request::Filter{});
        case CommandId::SearchFor: return open(request::Search{search_root_of(tab)});
        case CommandId::GoToFile: return on(panel::GoToFile{command.text});
        case CommandId::List: {
            std::vector<std::string> paths;
            // Marked entries take precedence and the cursor entry is then ignored. Without marks,
            // a directory under the cursor gives no path and the command does nothing.
            if (!tab.marked.empty()) {
                paths = marked_paths(tab, true);
            } else if (const auto e = cursor_entry(tab); e && !e->is_dir) {
                paths.push_back(base::path_join(tab.location, e->name));
            }
            if (paths.empty()) return {};
            return {ViewFiles{std::move(paths)}};
        }
        case CommandId::Edit: {
            const auto e = cursor_entry(tab);
            if (!e || e->is_dir) return {};
            return {EditFile{base::path_join(tab.location, e->name)}};
        }
        case CommandId::NetworkOpenConnection: return open(request::NewConnection{});
        case CommandId::NetworkBrowse: return open(request::NetworkShares{});
        case CommandId::SyncDirs: return open(request::Synchronize{});
        case CommandId::AddBookmark: return {AddBookmark{tab.saved_location()}};
        case CommandId::DirectoryHotlist: return open(request::Bookmarks{});
        case CommandId::QuickFindChar: return on(panel::QuickFind{cmd::utf8_encode(command.character)});
        case CommandId::Escape:
            // Escape is one of the two commands that run_command lets through while a dialog is
            // open, so it serves two purposes: an open dialog is closed first, and only without
            // one is the quick find cleared.
            if (dialog) return {CloseDialog{}};
            return on(panel::ClearQuickFind{});
        case CommandId::MarkPlus: return on(panel::ToggleMark{});
        case CommandId::MarkInvert: return on(panel::InvertMarks{});
        case CommandId::SelectAll: return on(panel::MarkAll{});
        case CommandId::ClearAll: return on(panel::ClearMarks{});
        case CommandId::SpreadSelection: return open(request::SelectMask{true});
        case CommandId::ShrinkSelection: return open(request::SelectMask{false});
        case CommandId::SelectCurrentExtension:
        case CommandId::UnselectCurrentExtension: {
            // Both commands share this branch and differ only in the select flag passed on. An
            // entry with the extension jpg gives the mask "*.jpg"; an entry without an extension
            // gives no action at all, since there is no mask to build.
            auto n = tab.cursor_name();
            if (!n) return {};
            auto ext = path_extension(*n);
            if (!ext) return {};
            return on(panel::MarkByMask{"*." + *ext, command.id == CommandId::SelectCurrentExtension, false});
        }
        case CommandId::CountDirContent: return {CalcDirSizes{}};
        case CommandId::OpenTerminal:
            if (is_local(tab)) return {action::OpenTerminal{tab.location}};
            return open(request::Alert{i18n::tr("alert-not-supported"), i18n::tr("alert-terminal-local-only")});
        case CommandId::FileProperties:
            // Tested before the selection, so on another file system the alert appears even when
            // nothing is marked or under the cursor.
            if (!is_local(tab))
                return open(
                    request::Alert{i18n::tr("alert-not-supported"), i18n::tr("alert-attributes-local-only")});
            if (auto t = marked_or_cursor(tab); !t.empty()) {
                // The cursor entry's bits; 0755 on the ".." row, 0644 past the last entry.
                std::uint32_t mode = 0644;
                std::optional<std::string> mode_of;
                // The ".." row is recognised by its position, before any entry is looked up. With
                // several marked entries the dialog still starts from a single mode, that of the
                // entry under the cursor.
                if (tab.has_up_row() && tab.cursor == 0) mode = 0755;
                else if (const auto e = cursor_entry(tab)) {
                    // Keeps the permission, setuid, setgid and sticky bits and drops the file
                    // type: 0100644 becomes 0644.
                    mode = e->mode & 07777;
                    // Before the listing's attributes are in, the file's own
                    // bits, read when the dialog opens.
                    if (tab.attributes_pending) mode_of = base::path_join(tab.location, e->name);
                }
                return open(request::Attributes{std::move(t), mode, std::move(mode_of)});
            }
            return {};
        case CommandId::RenameOnly: {
            auto p = cursor_path(tab);
            if (!p) return {};
            return open(request::Rename{*p, base::path_file_name(*p).value_or("")});
        }
        case CommandId::MultiRenameFiles: {
            request::MultiRename r = multirename_request(tab);
            if (r.entries.empty()) return {};
            return open(std::move(r));
        }
        case CommandId::Copy:
        case CommandId::RenameOrMove: {
            auto t = marked_or_cursor(tab);
            if (t.empty()) return {};
            const Tab& other = panels[other_side()].active_tab();
            std::string dest = other.location;
            // A single source gets a full target path, so the user can also change its name: a.txt
            // with the other panel at /b proposes /b/a.txt. Several sources get only the folder
            // /b. execute_dialog reads the target by the same count, so the two must stay in step.
            if (t.size() == 1) dest = base::path_join(other.location, base::path_file_name(t[0]).value_or(""));
            return open(request::CopyMove{std::move(t), dest, command.id == CommandId::RenameOrMove});
        }
        case CommandId::MkDir: return open(request::MkDir{tab.location});
        case CommandId::Delete: {
            auto t = marked_or_cursor(tab);
            if (t.empty()) return {};
            // The flag covers the whole request, so one path inside a trash folder is enough to
            // make the deletion permanent for all the paths in it.
            const bool permanent = std::any_of(t.begin(), t.end(), [](const std::string& p) { return in_trash_folder(p); });
            return open(request::Delete{std::move(t), permanent});
        }
        case CommandId::DeleteToTrash: {
            auto t = marked_or_cursor(tab);
            if (t.empty()) return {};
            return open(request::Delete{std::move(t), true});
        }
        case CommandId::PackFiles: {
            auto t = marked_or_cursor(tab);
            if (t.empty()) return {};
            // The sources are read from the local disk.
            if (!is_local(tab))
                return open(request::Alert{i18n::tr("alert-not-supported"), i18n::tr("alert-pack-local-only")});
            std::string name;
            // The proposed name comes from the single source without its extension (notes.txt
            // gives notes), or from the current folder when there are several sources. In the root
            // folder there is no such name, which leads to the fallback "archive".
            if (t.size() == 1) {
                name = path_file_stem(t[0]).value_or("");
            } else {
                name = base::path_file_name(tab.location).value_or("");
            }
            if (name.empty()) name = "archive";
            return open(request::Pack{std::move(t), tab.location, std::move(name)});
        }
        case CommandId::CopyFullNamesToClip: {
            auto t = marked_or_cursor(tab);
            if (t.empty()) return {};
            return {CopyPathsToClipboard{std::move(t)}};
        }
        case CommandId::PasteFromClipboard: return {PasteFromClipboard{}};
        case CommandId::SrcByName: return on(panel::SortBy{SortKey::Name});
        case CommandId::SrcByExt: return on(panel::SortBy{SortKey::Ext});
        case CommandId::SrcBySize: return on(panel::SortBy{SortKey::Size});
        case CommandId::SrcByDateTime: return on(panel::SortBy{SortKey::DateTime});
        case CommandId::Configuration: return open(request::Settings{});
        case CommandId::KeyboardShortcuts: return open(request::KeyboardShortcuts{});
        case CommandId::About: return open(request::About{});
        case CommandId::CheckForUpdates: return {action::CheckForUpdates{}};
        case CommandId::ExitApp: return {action::Quit{}};
    }
    // Reached by an id that has no case above; it gives no actions instead of failing.
    return {};
}

AppTask App::run_command(const Command& command) {
    // An open dialog blocks every command but these two. Keys that the dialog leaves unanswered
    // still reach the keymap in handle_key, and this test keeps them from moving or changing the
    // panels behind it.
    if (dialog && command.id != cmd::CommandId::Escape && command.id != cmd::CommandId::ExitApp)
        return AppTask::none();
    AppTask out;
    // The whole list is built before its first action runs, so it reflects the state at the time
    // of the command. The resulting tasks are joined into one.
    for (auto& a : command_actions(command)) out.add(run_app_action(std::move(a)));
    return out;
}

// Closes a dialog without carrying it out. A confirmation does not come through here: the
// DialogConfirm handler moves the dialog out itself, so a held job survives confirming and is
// dropped by cancelling.
void App::close_dialog_slot() {
    // Cancelling the symbolic-link notice drops the pack it held back.
    if (dialog && std::holds_alternative<dialog::PackSymlinks>(*dialog)) held_job.reset();
    if (dialog && std::holds_alternative<dialog::Search>(*dialog)) {
        release_search();
        save_search_state();
    }
    remember_settings_page();
    drop_conflicts();
    // The checks above look at the dialog still in the slot, so emptying it has to come last.
    dialog.reset();
}

// The action is taken by value so that the handlers can move its strings and paths on. State
// changes happen during this call; work that may take long goes into the returned task, which
// reports back with a message.
AppTask App::run_app_action(AppAction act) {
    using namespace action;
    return std::visit(
        Overloaded{
            [&](OnPanel& a) { return run_panel_action(a.side, std::move(a.action)); },
            [&](SwitchSide&) -> AppTask {
                active_side = other_side();
                return AppTask::none();
            },
            [&](OpenDialog& a) -> AppTask {
                // Each dialog opens in its own unit under dialogs/.
                const bool focus = std::visit([&](auto& r) { return open_dialog(r); }, a.request);
                // What the dialog reads of the disk to fill itself in.
                AppTask out = dialog ? std::visit([&](auto& d) { return dialog_opened(d); }, *dialog) : AppTask::none();
                // Each open_dialog overload answers whether the dialog's text input should receive
                // the focus, so that typing can start at once.
                if (focus) out.add(AppTask::focus_input(std::string(kDialogInputId)));
                return out;
            },
            [&](CloseDialog&) -> AppTask {
                close_dialog_slot();
                return AppTask::none();
            },
            [&](NewTab& a) -> AppTask {
                // The same place again: inside the same archive or share
                // too, once the disk says what the place is.
                return read_saved_place(a.path, a.side, true);
            },
            [&](CloseTab& a) -> AppTask {
                // A panel keeps at least one tab, because active_tab() needs one to refer to.
                if (panels[a.side].tabs.size() < 2) return AppTask::none();
                panels[a.side].remove(panels[a.side].active);
                store_tabs_in_config();
                // After the removal active_tab() is a different tab, so its listing has to be
                // requested. Taking the task before the removal would list the closed tab.
                AppTask out = panel_task(panels[a.side].active_tab().listing_task(), a.side);
                begin_tab_load(a.side);
                out.add(save_config());
                return out;
            },
            [&](CycleTab& a) -> AppTask {
                auto& p = panels[a.side];
                const auto n = static_cast<std::int64_t>(p.tabs.size());
                // Wraps in both directions. The second "+ n) % n" is needed because the remainder
                // of a negative number is negative in C++: with 3 tabs, active 0 and step -1, -1 %
                // 3 is -1, then -1 + 3 is 2, the last tab.
                if (n >= 2) p.active = static_cast<std::size_t>(((static_cast<std::int64_t>(p.active) + a.step) % n + n) % n);
                active_side = a.side;
                // Unlike closing a tab, cycling does not ask for save_config, so switching back
                // and forth does not cause a save each time.
                store_tabs_in_config();
                AppTask out = panel_task(p.active_tab().listing_task(), a.side);
                begin_tab_load(a.side);
                return out;
            },
            [&](EditFile& a) -> AppTask {
                // An editor is a local program: a path inside an archive or
                // on a server would name another, local file to it.
                const std::string scheme = active_tab().vfs ? active_tab().vfs->scheme() : std::string("file");
                // Results listed under the "search" scheme are let through like local files; their
                // paths go to the editor unchanged.
                if (scheme != "file" && scheme != "search") {
                    dialog = dialog::Alert{
                        i18n::tr("alert-editor-launch-failed"),
                        i18n::tr_args("alert-editor-not-local",
                                      {{"name", base::display_lossy(base::path_file_name(a.path).value_or(a.path))}})};
                    return AppTask::none();
                }
                // The task gets its own copies of the function and the path, because the action is
                // gone by the time it runs. The type is found out there, and the choice of editor
                // follows when EditWithMime comes back.
                return AppTask::run([sniff = env.sniff_mime, path = a.path]() -> Message {
                    std::string mime = "application/octet-stream";
                    try {
                        if (sniff) mime = sniff(path);
                    } catch (...) {  // NOLINT(bugprone-empty-catch): an unknown type opens as plain bytes
                    }
                    return msg::EditWithMime{path, mime};
                });
            },
            [&](AddBookmark& a) -> AppTask {
                const std::string text = base::display_lossy(a.path);
                // Bookmarks are unique by path, compared in the displayable form in which they are
                // stored. Adding a known one leaves the list alone and only saves.
                for (const auto& b : config.bookmarks)
                    if (b.path == text) return save_config();
                // The last part of the path serves as label, so /home/docs becomes docs. A path
                // with no last part, such as "/", is labelled with its whole text.
                std::string label = base::path_file_name(text).value_or(text);
                if (label.empty()) label = text;
                config::Bookmark bm;
                bm.label = label;
                bm.path = text;
                config.bookmarks.push_back(std::move(bm));
                return save_config();
            },
            [&](ViewFiles& a) { return view_files(a.paths); },
            [&](OpenTerminal& a) { return open_terminal(a.dir); },
            [&](Quit&) { return request_quit(); },
            [&](CopyPathsToClipboard& a) -> AppTask {
                std::string text;
                for (std::size_t i = 0; i < a.paths.size(); ++i) {
                    // The line break goes between paths and not after the last one: two paths a
                    // and b give "a\nb".
                    if (i) text += '\n';
                    text += base::display_lossy(a.paths[i]);
                }
                return AppTask::write_clipboard(std::move(text));
            },
            [&](PasteFromClipboard&) {
                return AppTask::read_clipboard(
                    [](std::optional<std::string> t) { return Message{msg::ClipboardPaste{std::move(t)}}; });
            },
            [&](action::CheckForUpdates&) -> AppTask { return AppTask::now(msg::CheckForUpdates{true}); },
            [&](CalcDirSizes&) {
                // The names are copied out before queueing, so the queue does not depend on the
                // listing staying as it is. Only directories that the panel currently shows are
                // measured.
                std::vector<std::string> names;
                for (const EntryView& e : active_tab().visible_entries())
                    if (e.is_dir) names.emplace_back(e.name);
                return queue_dir_sizes(active_side, std::move(names));
            },
        },
        act);
}

bool App::open_dialog(request::NotYet& r) {
    log::debug("zorvik::app", "dialog not available yet", {{"dialog", r.what}});
    // No dialog is put in the slot, and false keeps run_app_action from requesting the focus for
    // an input that does not exist.
    return false;
}

// Picks the programs to try, in falling priority: the configured command, the TERMINAL variable,
// then the known list. The start itself happens in a task, whose TerminalStarted answer carries
// either the program or the last error.
AppTask App::open_terminal(const std::string& dir) {
    // The command asked for (no other is tried when it fails), or the known
    // terminals in turn, the desktop's own first.
    msg::TerminalStarted answer;
    std::vector<std::string> tries;
    if (!config.terminal_command.empty()) {
        answer.command = config.terminal_command;
    } else if (auto t = env.getenv("TERMINAL"); t && base::is_valid_utf8(*t)) {
        // A TERMINAL value that is not valid UTF-8 is passed over, and the known list is used as
        // if the variable were not set. from_env later selects the wording of the failure message.
        answer.command = *t;
        answer.from_env = true;
    } else {
        if (auto ds = env.getenv("DESKTOP_SESSION")) tries = terminal_candidates(*ds);
        for (const char* f : {"gnome-terminal", "ptyxis", "konsole", "xfce4-terminal", "lxterminal", "mate-terminal",
                              "xterm"})
            tries.emplace_back(f);
    }
    // A set command means that someone asked for this program, so it becomes the only candidate.
    // It also makes the failure message name the command instead of saying that no terminal was
    // found.
    if (answer.command) tries = {*answer.command};
    // Started on the pool; the answer keeps it until it ends.
    return AppTask::run([spawn = env.spawn, tries = std::move(tries), dir, answer]() mutable -> Message {
        for (const auto& t : tries) {
            auto child = start_quiet(spawn, t, dir);
            if (child) {
                answer.terminal = std::make_shared<StartedProgram>(ViewerProcess{std::move(*child), {}}, true);
                return answer;
            }
            // Overwritten on every failed attempt, so after the loop it holds the error of the
            // last candidate tried.
            answer.error = child.error();
        }
        return answer;
    });
}

AppTask App::on(msg::TerminalStarted& m) {
    if (m.terminal) {
        // The process moves from the shared answer into children_, which keeps it from then on. If
        // the answer has already been emptied there is nothing to add.
        if (auto t = m.terminal->take()) children_.push_back(std::move(t->child));
        return AppTask::none();
    }
    // The system error appears only for a command that was asked for. When the known list has been
    // exhausted, the error of its last entry would say little about the others, so a general text
    // is shown.
    const std::string error =
        m.command ? i18n::tr_args(m.from_env ? "terminal-launch-failed-env" : "terminal-launch-failed",
                                  {{"command", *m.command}, {"error", base::os_error_text(m.error)}})
                  : i18n::tr("terminal-not-found");
    log::warn("zorvik::app", "failed to open terminal", {{"error", error}});
    dialog = dialog::Alert{i18n::tr("alert-cannot-open-terminal"), error};
    return AppTask::none();
}

// ------------------------------------------------------------ keyboard

std::optional<AppTask> App::handle_dialog_key(const Key& key) {
    // An empty result means that the key was not answered, and handle_key goes on with its other
    // rules. A task, even one that does nothing, ends the handling there.
    if (!dialog) return std::nullopt;
    // The search and synchronize dialogs answer keys of every kind; the
    // others only named keys.
    const bool every_kind = std::holds_alternative<dialog::Search>(*dialog) ||
                            std::holds_alternative<dialog::Synchronize>(*dialog);
    if (!every_kind && key.kind != cmd::KeyKind::Named) return std::nullopt;
    auto none = []() -> std::optional<AppTask> { return std::nullopt; };
    // The named types win over the generic handler by overload resolution. A new dialog type
    // therefore lands in the last handler and needs a dialog_key overload unless it is listed
    // here.
    return std::visit(
        Overloaded{
            // Dialogs whose keys are their inputs' own.
            [&](dialog::MkDir&) { return none(); },
            [&](dialog::Rename&) { return none(); },
            [&](dialog::SelectMask&) { return none(); },
            [&](dialog::Filter&) { return none(); },
            [&](dialog::Settings&) { return none(); },
            [&](dialog::Password&) { return none(); },
            [&](dialog::PluginInstall&) { return none(); },
            [&](dialog::Pack&) { return none(); },
            [&](dialog::Attributes&) { return none(); },
            [&](dialog::EditorChoice&) { return none(); },
            // The others answer in their own unit under dialogs/.
            [&](auto& d) { return dialog_key(d, key); },
        },
        *dialog);
}

// The order of the steps is the priority: binding capture, copying a message, the dialog's keys,
// path insertion, completion, the keymap, and last the quick find. Moving a step changes which
// part of the program gets a key that several of them could use.
AppTask App::handle_key(const msg::KeyPressed& m) {
    const Modifiers& mods = m.mods;
    const bool none = !mods.shift && !mods.ctrl && !mods.alt && !mods.logo;
    const Key& key = m.key;
    // Recording a key binding on the settings page.
    if (dialog)
        if (auto* st = std::get_if<dialog::Settings>(&*dialog); st && st->state.capture) {
            // Only the plain key cancels. Escape together with a modifier is recorded like any
            // other chord.
            if (none && key.kind == cmd::KeyKind::Named && key.named == cmd::NamedKey::Escape) {
                st->state.capture.reset();
                return AppTask::none();
            }
            auto command = cmd::parse_command_name(*st->state.capture);
            if (!command) return AppTask::none();
            // The chords are collected first and removed in a second loop, because unbinding
            // changes the keymap that the first one walks through. Afterwards the recorded chord
            // is the only one left for the command.
            std::vector<cmd::KeyChord> old;
            for (const auto& [chord, c] : keymap.entries())
                if (c == *command) old.push_back(chord);
            for (const auto& c : old) keymap.unbind(c);
            keymap.bind(cmd::KeyChord::make(key, mods), *command);
            // Only what differs from the default bindings is stored, so commands the user has not
            // touched keep following the defaults.
            config.keybindings = cmd::keybindings_difference(keymap, cmd::default_keybindings());
            refresh_settings_dialog();
            return save_config();
        }
    // Copy the text of a message dialog.
    if (key.kind == cmd::KeyKind::Character && key.character == U'c' && (mods.ctrl || mods.logo) && !mods.shift &&
        !mods.alt && dialog) {
        if (auto* s = std::get_if<dialog::ShellOutput>(&*dialog)) return AppTask::write_clipboard(s->output);
        if (auto* a = std::get_if<dialog::Alert>(&*dialog)) return AppTask::write_clipboard(a->title + "\n" + a->body);
    }
    // Dialogs see only keys without modifiers that no control has captured, so typing in a text
    // field does not trigger their buttons.
    if (!m.captured && none) {
        if (auto t = handle_dialog_key(key)) return std::move(*t);
    }
    // Placed before the test for captured keys, so it also works while a text input holds the
    // focus.
    if (key.kind == cmd::KeyKind::Named && key.named == cmd::NamedKey::Enter && (mods.ctrl || mods.logo) &&
        !mods.shift && !mods.alt)
        return AppTask::now(msg::InsertCursorPath{});
    const auto comp = side_with_completion();
    // This too comes before the captured test, so Escape closes the completion list even if the
    // input took the key. The arrows below act only on keys that were not captured.
    if (none && key.kind == cmd::KeyKind::Named && key.named == cmd::NamedKey::Escape && comp)
        return run_panel_action(*comp, panel::CompletionDismiss{});
    if (m.captured) return AppTask::none();
    if (none && comp && key.kind == cmd::KeyKind::Named &&
        (key.named == cmd::NamedKey::Down || key.named == cmd::NamedKey::Up))
        return run_panel_action(*comp, panel::CompletionCycle{key.named == cmd::NamedKey::Down ? 1 : -1});
    if (const Command* c = keymap.lookup(cmd::KeyChord::make(key, mods))) return run_command(*c);
    // A character that needs Shift on the keyboard arrives with Shift set. The second lookup lets
    // it match a binding made without modifiers, such as "+" typed as Shift and "=". A binding
    // that includes Shift was tried first and wins.
    if (mods.shift && !mods.ctrl && !mods.alt && !mods.logo && key.kind == cmd::KeyKind::Character) {
        if (const Command* c = keymap.lookup(cmd::KeyChord::make(key, Modifiers{}))) return run_command(*c);
    }
    if (key.kind == cmd::KeyKind::Character && !mods.ctrl && !mods.alt && !mods.logo) {
        const char32_t ch = key.character;
        // Leaves out the control characters 0x00 to 0x1f and 0x7f to 0x9f; space (0x20) passes.
        // Shift is allowed here, so capitals start a quick find too.
        if (!(ch < 0x20 || (ch >= 0x7f && ch <= 0x9f))) return run_command(Command::quick_find_char(ch));
    }
    return AppTask::none();
}

}  // namespace zorvik::app
