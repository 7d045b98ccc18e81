// The main window's whole state and its dispatcher: App holds both panel
// sides, the configuration, the key map, the open dialog, the transfer queue
// and the directory-size queues; App::update applies one Message and returns
// the task of the work it asks for. No toolkit type appears here; the world
// outside (clock, environment, processes, file systems) comes in through
// AppEnv so that every arm can be driven by a test runtime.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/actions.hpp"
#include "app/env.hpp"
#include "app/panel_helpers.hpp"
#include "app/panel_tabs.hpp"
#include "app/settings_state.hpp"
#include "app/tab.hpp"
#include "app/viewer_launch.hpp"
#include "cmd/command.hpp"
#include "cmd/key_chord.hpp"
#include "cmd/keymap.hpp"
#include "config/config.hpp"
#include "connection/keyring.hpp"
#include "connection/saved_connections.hpp"
#include "drives/drive_action.hpp"
#include "drives/drive_list.hpp"
#include "ops/dialog_tasks.hpp"
#include "ops/dir_size.hpp"
#include "ops/job.hpp"
#include "ops/target_check.hpp"
#include "ops/transfer_queue.hpp"
#include "vfs/trash_list.hpp"
#include "watch/folder_watch.hpp"
#include "plugin_install/install_request.hpp"
#include "multirename/rename_plan.hpp"
#include "compare/compare_dirs.hpp"
#include "search_host/search_job.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/plugin_host/manifest.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/self_update/offer.hpp"


namespace zorvik::app {

// ---------------------------------------------------------------- the App

struct DirSizeQueue {
    std::string folder;
    std::deque<std::string> waiting;
    VfsPtr vfs;
    ops::DirSizeFlags flags;
    std::uint64_t generation = 0;
    std::uint64_t in_flight = 0;
};

// The download's progress as the download task last reported it; the window
// takes it on every poll.
struct UpdateProgressCell {
    std::mutex lock;
    std::optional<self_update::DownloadProgress> latest;
};

// A press on a row arms a drag; the first pointer move records its origin.
enum class DragState : std::uint8_t { Armed, OriginRecorded, Idle };

struct RowDrag {
    DragState state = DragState::Idle;
    float origin_x = 0, origin_y = 0;
    PanelSide origin_side = kLeft;
    bool dragging = false;
};

// The watcher refreshes of one side: at once, then at most once per interval.
struct RefreshThrottle {
    std::optional<std::chrono::steady_clock::time_point> last_refresh;
    std::uint64_t stamp = 0;
    bool pending = false;
};

struct DrawerResize {
    bool active = false;
    bool origin_set = false;
    float origin_y = 0;
    float start_height = 0;
};

// The fixed id of the dialogs' main text input and of the command line.
inline constexpr std::string_view kDialogInputId = "dialog-input";
inline constexpr std::string_view kCommandLineId = "command-line";
// The product web site that the about dialog opens.
inline constexpr std::string_view kProductWebSite = "https://zorvik.invalid";

class App {
public:
    // Start-up: tabs restored from the configuration; the task holds every
    // first listing.
    // Saved network locations reopen over `manifests` (plugin programs
    // resolved against `program_dir`).
    static std::pair<std::unique_ptr<App>, AppTask> start(config::Config config, std::optional<std::string> config_path,
                                                          AppEnv env,
                                                          std::vector<plugin_host::PluginManifest> manifests = {},
                                                          std::string program_dir = {});
    // Reads the drive list (lsblk) and answers DrivesLoaded. Start-up does
    // not read it: the window starts this once its first frame is shown.
    AppTask drive_list_task();

    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    AppTask update(Message message);
    // What the window runs for every message: the update, then the tab-bar
    // models brought in line. Test runtimes drive the same step.
    AppTask step(Message message);
    // The keyed outside sources of the state: the idle-plugin timer, the
    // drive watcher, one folder watcher per side that shows a local folder,
    // the update download's progress timer and the single-instance listener.
    // The runtime starts and stops them by comparing keys after each step.
    std::vector<Subscription<Message>> subscriptions() const;

    // Shared helpers (also used by tests and the view).
    AppTask run_panel_action(PanelSide side, PanelAction action);
    AppTask run_command(const Command& command);
    AppTask run_app_action(AppAction action);
    AppTask update_more(InnerMessage message);
    AppTask execute_dialog(Dialog dialog);
    AppTask save_config();
    void store_tabs_in_config();
    AppTask reload_panels(const std::vector<PanelSide>& sides);
    AppTask request_quit();
    // The reload of the panels a job touched: one listing per side at a
    // time; jobs that end while it runs ask for one more after it.
    AppTask reload_after_job(const std::vector<PanelSide>& sides);
    AppTask select_tab(PanelSide side, std::size_t index);
    AppTask close_tab(PanelSide side, std::size_t index);
    void begin_tab_load(PanelSide side);
    Dialog settings_dialog() const;
    void refresh_settings_dialog();
    void remember_settings_page();
    void sync_tab_bars();
    std::optional<PanelSide> side_with_completion() const;
    AppTask queue_dir_sizes(PanelSide side, std::vector<std::string> names);
    AppTask start_dir_size_jobs(PanelSide side);
    // The sources of a copy, picked on the pool with the test of what is there.
    using CopySources = std::function<std::vector<std::string>(const std::function<bool(const std::string&)>& exists)>;
    // Copies what `sources` picks from `source` into the side's folder (a
    // file copied into its own folder gets a free "Copy" name); the disk is
    // read in a task, whose answer (CopyTargetsRead) queues the copy.
    AppTask copy_into_side(const VfsPtr& source, CopySources sources, PanelSide side);
    PanelSide side_under_pointer() const;
    // Shows a special file system (the trash view) in the side's active tab,
    // leaving a special view already shown there first.
    AppTask open_special_view(PanelSide side, VfsPtr vfs);
    // The interval of watcher refreshes: watch_debounce_secs, at least 1 s.
    std::chrono::milliseconds watch_interval() const;
    // The search dialog's state kept for its next opening; a running search
    // is kept as cancelled.
    void save_search_state();
    // Stops the running search, if any, and forgets it.
    void release_search();
    // The search dialog as it opens under `root`: the kept state or the defaults.
    dialog::Search search_dialog_for(std::string root) const;
    // Number of programs started by the window that have not been reaped.
    std::size_t live_children() const { return children_.size(); }

    Tab& active_tab() { return panels[active_side].active_tab(); }
    const Tab& active_tab() const { return panels[active_side].active_tab(); }
    Tab& other_tab() { return panels[active_side.other()].active_tab(); }
    PanelSide other_side() const { return active_side.other(); }

    // State
    std::array<PanelTabs, 2> panels;
    std::array<TabBarModel, 2> tab_bars;
    config::Config config;
    cmd::Keymap keymap;
    std::optional<std::string> config_path;
    std::optional<Dialog> dialog;
    ops::TransferQueue transfers;
    std::array<std::optional<DirSizeQueue>, 2> dir_size_queues;
    std::string command_line;
    std::vector<std::string> dropped_paths;
    // Plugin manifests in discovery order and the program's own folder.
    std::vector<plugin_host::PluginManifest> manifests;
    std::string program_dir;
    std::optional<std::string> user_plugin_dir;
    std::uint8_t settings_category = 0;

    PanelSide active_side = kLeft;
    Modifiers modifiers;
    bool pointer_seen = false;
    float pointer_x = 0, pointer_y = 0;
    RowDrag row_drag;
    bool drag_hover = false;
    std::uint64_t drop_generation = 0;
    DrawerResize drawer_resize;
    std::uint64_t dir_size_generation = 0;
    bool quit_after_job = false;
    // Numbers the conflict sets, so that an answer meets only its own set.
    std::uint64_t conflict_set = 0;
    // A confirmed pack waiting for the scan of its selection (and, when that
    // finds links, for the user's go-ahead), with the sides it reloads.
    std::optional<std::pair<ops::TransferJob, ops::Refresh>> held_job;
    // The viewers the window started, with their temporary folders.
    std::vector<ViewerProcess> viewers;
    // The drive bar: the list, the device of the running mount or eject, and
    // a mount whose mount point the next list will tell.
    std::vector<drives::Drive> drives;
    std::optional<std::string> drive_action;
    std::optional<std::pair<PanelSide, std::string>> pending_drive_open;
    std::array<RefreshThrottle, 2> refresh_throttles{};
    // Counts the folder watchers of each side, so that a watcher whose
    // folder went away is replaced by a new one.
    std::array<std::uint64_t, 2> watch_generation{};
    // Self-update: the release the last check offered, the verified download
    // waiting for a restart, the download's latest progress, and whether a
    // download runs.
    std::optional<config::CachedUpdate> update_offer;
    std::optional<self_update::DownloadedUpdate> pending_update;
    std::shared_ptr<UpdateProgressCell> update_progress;
    bool update_busy = false;
    // The search dialog as it was last closed.
    std::optional<dialog::Search> last_search;
    // The running search's stop flag and number; the number of the next one.
    std::shared_ptr<std::atomic<bool>> search_handle;
    std::uint64_t search_id = 0;
    std::uint64_t next_search_id = 1;
    // The failure log of the last search started; its folder goes when the
    // last keeper is dropped (on the pool, see drop_on_pool).
    std::shared_ptr<const void> search_log;
    // The terminal the settings page names as found on PATH, once looked for.
    std::optional<std::string> detected_terminal;
    // The scroll position of the open dialog's list: offset, viewport, row height.
    std::array<float, 3> dialog_list_viewport{0, 0, 0};

    AppEnv env;

private:
    explicit App(AppEnv e);
    TabEnv tab_env() const;
    AppTask dispatch(Message message);
    // The handlers of dispatch, one per Message alternative.
    AppTask on(msg::Panel&);
    AppTask on(msg::RunCommand&);
    AppTask on(msg::KeyPressed&);
    AppTask on(msg::ModifiersChanged&);
    AppTask on(msg::SplitResized&);
    AppTask on(msg::WindowResized&);
    AppTask on(msg::ConfigSaved&);
    AppTask on(msg::Inner&);
    AppTask on(msg::JobFinished&);
    AppTask on(msg::JobChainProgress&);
    AppTask on(msg::JobDismiss&);
    AppTask on(msg::TabBarActivate&);
    AppTask on(msg::TabBarClose&);
    AppTask on(msg::CommandLineEdited&);
    AppTask on(msg::CommandLineSubmit&);
    AppTask on(msg::InsertCursorPath&);
    AppTask on(msg::ShellCommandDone&);
    AppTask on(msg::ReloadSide&);
    AppTask on(msg::DrawerResizeStart&);
    AppTask on(msg::DrawerResizeMove&);
    AppTask on(msg::DrawerResizeEnd&);
    AppTask on(msg::RemoveQueuedJob&);
    AppTask on(msg::CancelAll&);
    AppTask on(msg::CancelJob&);
    AppTask on(msg::QuitRequested&);
    AppTask on(msg::RaiseWindow&);
    AppTask on(msg::RaiseWindowAgain&);
    AppTask on(msg::TransfersRequested&);
    AppTask on(msg::ClipboardPaste&);
    AppTask on(msg::FilesHovered&);
    AppTask on(msg::FilesHoverLeft&);
    AppTask on(msg::FilesDropped&);
    AppTask on(msg::CopyTargetsRead&);
    AppTask on(msg::LocalTargetsChecked&);
    AppTask on(msg::DropSettled&);
    AppTask on(msg::PointerMoved&);
    AppTask on(msg::PointerReleased&);
    AppTask on(msg::DirSizeComputed&);
    AppTask on(msg::FolderOpDone&);
    AppTask on(msg::ThemeChanged&);
    AppTask on(msg::PluginIdleCheck&);
    AppTask on(msg::PluginIdleCheckDone&);
    AppTask on(msg::UnlockResult&);
    AppTask on(msg::PackChecked&);
    AppTask on(msg::PackDestinationRead&);
    // The pack form confirmed; `destination_exists` is what a task read of
    // its archive path, nothing before that was asked.
    AppTask confirm_pack(dialog::Pack& d, std::optional<bool> destination_exists);
    AppTask on(msg::AttributesApplied&);
    AppTask on(msg::AttributesModeRead&);
    AppTask update_pack(PackMsg message);
    AppTask update_attributes(AttributesMsg message);
    AppTask enqueue_pending_job();
    AppTask on(msg::ViewerManifestReady&);
    AppTask on(msg::ViewerFileStaged&);
    AppTask on(msg::EditWithMime&);
    AppTask on(msg::ViewerMimes&);
    AppTask on(msg::LocalFileProbed&);
    AppTask view_files(const std::vector<std::string>& paths);
    // Starts the viewer program with `args` in a task (`failure`: the log
    // line when it does not start); its answer puts it on the viewer list.
    AppTask start_viewer(std::vector<std::string> args, std::optional<std::string> staging, std::string_view failure);
    AppTask on(msg::ViewerStarted&);
    AppTask on(msg::EditorStarted&);
    AppTask on(msg::TerminalStarted&);
    std::optional<std::string> viewer_renderer(const std::string& name, const std::string& mime) const;
    AppTask launch_editor(const std::string& command, const std::string& path);
    AppTask on(msg::FolderChanged&);
    AppTask on(msg::WatchedFolderGone&);
    AppTask on(msg::RefreshDue&);
    AppTask on(msg::DrivesChanged&);
    AppTask on(msg::DrivesLoaded&);
    AppTask on(msg::EjectDrive&);
    AppTask on(msg::MountDrive&);
    AppTask on(msg::OpenTrash&);
    AppTask on(msg::TrashListed&);
    AppTask on(msg::DriveActionDone&);
    AppTask start_drive_action(std::string device, PanelSide side, bool eject);
    AppTask watcher_refresh(PanelSide side);
    AppTask on(msg::CheckForUpdates&);
    AppTask on(msg::UpdateCheckResult&);
    AppTask on(msg::StartUpdateDownload&);
    AppTask on(msg::DownloadProgressPoll&);
    AppTask on(msg::UpdateDownloaded&);
    AppTask on(msg::RelaunchFailed&);
    AppTask on(msg::TaskFailed&);
    AppTask update_update(UpdateMsg message);
    AppTask start_update_download();
    AppTask remember_update_check();
    AppTask on(msg::PluginFilePicked&);
    AppTask on(msg::PluginFileChosen&);
    AppTask on(msg::PluginInstallDone&);
    AppTask update_plugin_install(PluginInstallMsg message);
    AppTask remove_plugin(const std::string& id);
    AppTask on(msg::SearchUpdate&);
    AppTask on(msg::SearchLogMade&);
    AppTask update_search(SearchMsg message);
    AppTask start_search(dialog::Search d);
    AppTask on(msg::MultiRenameDone&);
    AppTask on(msg::MultiRenameTimes&);
    AppTask on(msg::TerminalDetected&);
    AppTask update_multi_rename(MultiRenameMsg message);
    AppTask start_multi_rename(const dialog::MultiRename& d);
    AppTask update_synchronize(SyncMsg message);
    AppTask update_password(PasswordMsg message);
    AppTask update_settings(SettingsMsg message);
    AppTask update_connection(ConnectionMsg message);
    AppTask update_bookmarks(BookmarksMsg message);
    // A tab for a saved location: over its saved connection, else local,
    // after what `place` read of the disk.
    std::pair<Tab, PanelTask> open_saved_location(const std::string& location, const msg::SavedPlace& place,
                                                  const VfsPtr& local, const std::string& home);
    // A tab for a saved location inside a local archive, at the archive's
    // folder until its first listing opens it; nothing when the location
    // names no archive. An archive whose plugin does not start leaves the tab at its
    // folder with an alert.
    std::optional<std::pair<Tab, PanelTask>> open_saved_archive(const msg::SavedPlace& place,
                                                                const std::string& location, const VfsPtr& local);
    // Reads what a saved location is on the pool; the answer opens it for
    // a new tab of `side`, or in the active tab for a bookmark.
    AppTask read_saved_place(std::string location, PanelSide side, bool new_tab);
    AppTask on(msg::SavedPlaceRead&);
    // Start-up's saved tabs, read on the pool: each one still as start-up
    // left it opens where it was saved, and the active one lists.
    AppTask on(msg::SavedTabsRead&);
    // A bookmark of a network folder or of a place inside an archive,
    // opened in the active tab.
    AppTask open_bookmarked_place(const std::string& location, const msg::SavedPlace& place);
    // Hands a file or an address to the desktop's opener (xdg-open), started
    // in a task.
    AppTask open_with_desktop(std::string target);
    // Each dialog's own behaviour, in its unit under dialogs/: opening it
    // (true when its main input takes the focus), the keys it answers, and
    // what confirming it does.
    bool open_dialog(request::KeyboardShortcuts& r);
    bool open_dialog(request::Alert& r);
    bool open_dialog(request::Rename& r);
    bool open_dialog(request::CopyMove& r);
    bool open_dialog(request::SelectMask& r);
    bool open_dialog(request::Filter& r);
    bool open_dialog(request::MkDir& r);
    bool open_dialog(request::Delete& r);
    bool open_dialog(request::About& r);
    bool open_dialog(request::Settings& r);
    bool open_dialog(request::NotYet& r);
    bool open_dialog(request::Pack& r);
    bool open_dialog(request::Attributes& r);
    bool open_dialog(request::NewConnection& r);
    bool open_dialog(request::NetworkShares& r);
    bool open_dialog(request::Bookmarks& r);
    bool open_dialog(request::Search& r);
    bool open_dialog(request::MultiRename& r);
    bool open_dialog(request::Synchronize& r);
    std::optional<AppTask> dialog_key(dialog::Alert& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::RenameConflict& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::Delete& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::CopyMove& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::TransferConflict& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::Quit& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::KeyboardShortcuts& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::About& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::ShellOutput& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::PackSymlinks& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::UpdateAvailable& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::ConnectionEditor& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::NetworkShares& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::Bookmarks& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::Search& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::MultiRename& d, const Key& key);
    std::optional<AppTask> dialog_key(dialog::Synchronize& d, const Key& key);
    // What a dialog just opened reads to fill itself in (a task whose
    // answer is a message); most read nothing.
    template <class D>
    AppTask dialog_opened(D&) {
        return AppTask::none();
    }
    AppTask dialog_opened(dialog::MultiRename& d);
    AppTask dialog_opened(dialog::Settings&);
    AppTask dialog_opened(dialog::Attributes& d);
    AppTask confirm_dialog(dialog::MkDir& m);
    AppTask confirm_dialog(dialog::Rename& m);
    AppTask confirm_dialog(dialog::RenameConflict& m);
    AppTask confirm_dialog(dialog::Delete& m);
    AppTask confirm_dialog(dialog::CopyMove& m);
    AppTask confirm_dialog(dialog::Quit& m);
    AppTask confirm_dialog(dialog::SelectMask& m);
    AppTask confirm_dialog(dialog::Filter& m);
    AppTask confirm_dialog(dialog::Pack& m);
    AppTask confirm_dialog(dialog::PackSymlinks& m);
    AppTask confirm_dialog(dialog::Attributes& m);
    AppTask confirm_dialog(dialog::EditorChoice& m);
    AppTask confirm_dialog(dialog::ConnectionEditor& m);
    AppTask confirm_dialog(dialog::Search& m);
    AppTask confirm_dialog(dialog::MultiRename& m);
    AppTask confirm_dialog(dialog::Synchronize& m);
    // The keys the dialogs share: Left and Right pick a button of a pair and
    // Enter presses it; Enter that closes; Up and Down in a list and Enter
    // that opens the selected row.
    std::optional<AppTask> two_button_key(dialog::ButtonFocus& focus, const Key& key);
    std::optional<AppTask> close_on_enter(const Key& key);
    std::optional<AppTask> list_key(std::size_t& selected, std::size_t rows, const Key& key,
                                    const std::function<InnerMessage(std::size_t)>& open);
    AppTask common_tail(AppTask task);
    AppTask start_jobs(std::vector<ops::StartedJob> jobs);
    AppTask after_queue_change(std::vector<ops::StartedJob> jobs);
    AppTask queue_local_transfer(bool is_move, std::vector<ops::CopyItem> items, ops::Refresh refresh);
    AppTask queue_vfs_transfer(std::vector<ops::VfsTransferItem> items, ops::Refresh refresh);
    AppTask enqueue_request(ops::TransferRequest request, ops::Refresh refresh);
    void sync_conflict_dialog();
    void drop_conflicts();
    void close_dialog_slot();
    AppTask handle_key(const msg::KeyPressed& key);
    std::optional<AppTask> handle_dialog_key(const Key& key);
    AppTask answer_tab_request(PanelSide side, TabRequest request);
    // Opens a local file, as an archive when `as_archive` and a packer takes
    // it, else with the system; its type and mode are read on the pool and
    // the answer (LocalFileProbed) opens it.
    AppTask open_local_file(const std::string& path, PanelSide side, bool as_archive);
    AppTask open_terminal(const std::string& dir);
    // Opens the archive with its plugin program, when the opener runs.
    PluginOpener archive_opener(std::string exe, std::string archive) const;
    // Runs a make-folder or rename task on the side's file system; its end
    // reloads the side with the cursor on the entry under `base` that holds
    // the result, and a refusal becomes the alert titled by `title_key`.
    AppTask folder_task(PanelSide side, std::string title_key, std::string base,
                        std::function<ops::ReloadAndSelect(VfsPtr, std::uint8_t)> work);
    AppTask start_rename_task(const std::string& old_path, const std::string& new_path, bool overwrite);
    std::vector<AppAction> command_actions(const Command& command);
    void reap_children();

    std::vector<base::Child> children_;
    struct JobReload {
        std::uint64_t tab_id = 0;
        std::uint64_t generation = 0;  // listing generation in flight, 0 none
        bool again = false;
        std::optional<std::chrono::steady_clock::time_point> started;
    };
    static constexpr std::chrono::milliseconds kJobReloadGap{1000};
    std::array<JobReload, 2> job_reloads_{};
};

// --------------------------------------------------------------- helpers

// A tab's task with its answers addressed to `side`.
AppTask panel_task(PanelTask t, PanelSide side);
// Location texts of tabs, in order.
std::vector<std::string> tabs_to_locations(const std::vector<Tab>& tabs);
// The manifests whose id is not disabled, in registry order.
std::vector<plugin_host::PluginManifest> enabled_plugins(const App& app);

// The folder of the running program ("." when unknown).
std::string application_folder();
// The text of a path for the command line: unchanged, or single-quoted when
// it holds a character the shell would act on.
std::string shell_quote_path(const std::string& path);
// The ancestor of `path` (itself first) whose parent is `base`; else `path`.
std::string top_level_under(const std::string& base, const std::string& path);
// The first free "stem Copy[ N].ext" name of `name` in `folder`.
std::string unique_copy_name(const std::string& folder, const std::string& name, const std::string& suffix,
                             const std::function<bool(const std::string&)>& exists);
// The path lies inside a trash folder.
bool in_trash_folder(const std::string& path);
// Terminal programs for a DESKTOP_SESSION value, in the order to try.
std::vector<std::string> terminal_candidates(const std::string& desktop_session);
using base::path_within;
using base::same_path;

// The running program's version.
inline constexpr std::string_view kProgramVersion = "1.3.6";
// A time read from RFC 3339 text ("2026-12-26T10:00:00Z", a fraction and a
// numeric offset allowed); nothing when the text is not one.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
// The time as RFC 3339 text in UTC, to the second.
std::string rfc3339_text(std::chrono::system_clock::time_point t);
// Whether the start-up check for an update is due: switched on, and no
// readable time of a last check, or the interval has passed since it. A time
// in the future counts as due (a clock set back must not stop checks).
bool update_check_due(const config::Config& config, std::chrono::system_clock::time_point now);
// The offer restored at start: the cached update unless it is this version.
std::optional<config::CachedUpdate> pending_offer(const config::Config& config);

}  // namespace zorvik::app
