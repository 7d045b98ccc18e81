// The messages of the main window: what the view, the tasks and the outside
// sources tell App::update, and the task type that answers them.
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
#include <utility>
#include <variant>
#include <vector>

#include "app/panel_helpers.hpp"
#include "app/panel_tabs.hpp"
#include "app/settings_state.hpp"
#include "app/tab.hpp"
#include "zorvik/runtime/task.hpp"
#include "app/dialog.hpp"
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

// ---------------------------------------------------------------- messages

using cmd::Command;
using cmd::Key;
using cmd::Modifiers;

namespace msg {
struct Panel { PanelAction action; PanelSide side = kLeft; };
struct RunCommand { Command command; };
struct KeyPressed { Modifiers mods; Key key; bool captured = false; };
struct ModifiersChanged { Modifiers mods; };
struct SplitResized { float ratio = 0.5f; };
struct WindowResized { float width = 0; float height = 0; };
struct ConfigSaved { std::optional<std::string> error; };
struct Inner { InnerMessage message; };
struct JobFinished { std::uint64_t id = 0; };
struct JobDismiss { std::uint64_t id = 0; };
// The worker of a request's jobs reports the job it runs now and what ended.
struct JobChainProgress { ops::ChainReport report; };
struct TabBarActivate { std::size_t item = 0; PanelSide side = kLeft; };
struct TabBarClose { std::size_t item = 0; PanelSide side = kLeft; };
struct CommandLineEdited { std::string text; };
struct CommandLineSubmit {};
struct InsertCursorPath {};
struct ShellCommandDone { std::string command; std::optional<std::string> output; };
struct ReloadSide { PanelSide side = kLeft; };
struct DrawerResizeStart {};
struct DrawerResizeMove { float y = 0; };
struct DrawerResizeEnd {};
struct RemoveQueuedJob { std::uint64_t id = 0; };
struct CancelAll {};
// The drawer's Cancel of one running job: stops that job only.
struct CancelJob { std::uint64_t id = 0; };
struct QuitRequested {};
struct RaiseWindow {};
struct RaiseWindowAgain {};
struct TransfersRequested { ops::TargetsChecked checked; };
// A local copy or move whose targets were looked for on the pool: `there[i]`
// tells whether item i's target exists.
struct LocalTargetsChecked {
    bool is_move = false;
    std::vector<ops::CopyItem> items;
    std::vector<bool> there;
    ops::Refresh refresh{ops::kNoSide, ops::kNoSide};
};
struct ClipboardPaste { std::optional<std::string> text; };
struct FilesHovered {};
struct FilesHoverLeft {};
struct FilesDropped { std::vector<std::string> paths; };
struct DropSettled { std::uint64_t generation = 0; };
// The copies of pasted, dropped or dragged files, as read on the pool:
// (source, target) pairs from `source` into the active tab of `side` over
// `target`.
struct CopyTargetsRead {
    PanelSide side = kLeft;
    VfsPtr source;
    VfsPtr target;
    std::vector<std::pair<std::string, std::string>> items;
};
struct PointerMoved { float x = 0; float y = 0; };
struct PointerReleased {};
struct DirSizeComputed { PanelSide side = kLeft; std::uint64_t generation = 0; std::string name; std::optional<std::uint64_t> size; };
// A make-folder or rename task has ended: reload `side` with the cursor on
// `focus`; `error` (with its alert title key) when the file system refused.
struct FolderOpDone { PanelSide side = kLeft; std::string focus; std::optional<std::string> error; std::string title_key; };
struct ThemeChanged {};
// The answer of the unlock task of the password dialog.
struct UnlockResult {
    ops::UnlockResult::Outcome outcome = ops::UnlockResult::Outcome::Failed;
    std::string error;  // Failed only
    VfsPtr vfs;
    PanelSide side = kLeft;
};
// The 30-second timer: stop plugin processes that have been idle long enough.
struct PluginIdleCheck {};
struct PluginIdleCheckDone {};
// The scan of a confirmed pack selection: the first links found, their
// number and the number of regular files.
// Whether the archive a confirmed pack form names is there already.
struct PackDestinationRead { std::string destination; bool exists = false; };
// The pack's sources have been looked at, and the archive's file system made
// (none when its plugin could not be reached; `packer` names it).
struct PackChecked {
    std::vector<std::string> links;
    std::uint64_t link_count = 0;
    std::uint64_t file_total = 0;
    VfsPtr vfs;
    std::string packer;
};
// The permission task has ended: reload `folder` on `side`; the paths that
// could not be changed, each with its error text.
struct AttributesApplied {
    std::string folder;
    std::vector<std::pair<std::string, std::string>> failures;
    PanelSide side = kLeft;
};
// The answers of the viewer's preparation tasks and of the edit task.
struct ViewerManifestReady { std::expected<ViewerManifest, std::string> result; };
struct ViewerFileStaged { std::expected<StagedFile, std::string> result; };
struct EditWithMime { std::string path; std::string mime; };
// The folder watcher of `side` saw its folder change (or go away).
// `path`: the folder the watcher watches.
struct FolderChanged {
    PanelSide side = kLeft;
    watch::FolderEvent kind = watch::FolderEvent::Changed;
    std::string path;
};
// The delayed watcher refresh of `side` is due, if `stamp` is still current.
struct RefreshDue { std::uint64_t stamp = 0; PanelSide side = kLeft; };
// Block devices or the mount table changed: the drive list is read again.
struct DrivesChanged {};
// The drive bar's new list, and the local folders shown when it was asked
// for that are no longer there.
struct DrivesLoaded { std::vector<drives::Drive> drives; std::vector<std::string> gone_folders; };
struct EjectDrive { std::string device; };
struct MountDrive { std::string device; PanelSide side = kLeft; };
struct OpenTrash { PanelSide side = kLeft; };
struct DriveActionDone { drives::DriveActionResult result; std::string device; PanelSide side = kLeft; bool eject = false; };
// Another launch asked this window to come to the front.
// Self-update: a check (`manual` when the user asked for it) and its answer:
// an error text, an offer, or neither (up to date).
struct CheckForUpdates { bool manual = false; };
struct UpdateCheckResult {
    bool manual = false;
    std::optional<std::string> error;
    std::optional<config::CachedUpdate> offer;
};
struct StartUpdateDownload {};
struct DownloadProgressPoll {};
struct UpdateDownloaded {
    std::optional<self_update::DownloadedUpdate> update;
    std::string error;  // when `update` is empty
};
struct RelaunchFailed { std::string text; };
// A background task ended by an exception instead of its answer.
struct TaskFailed { std::string what; };
// The file the user picked in the plugin-install file chooser; its digest
// is taken on the pool next.
struct PluginFilePicked { std::string path; };
// The plugin program the user chose, with its SHA-256 (or the text
// "error computing hash") and its size.
struct PluginFileChosen { std::string source; std::string sha256; std::uint64_t size = 0; };
// The end of a plugin installation: the manifests it wrote, or why it failed.
struct PluginInstallDone { std::expected<std::vector<plugin_host::PluginManifest>, std::string> result; };
// Events of the search numbered `id`, in the order the search host sent
// them; the stream hands over everything that has arrived at once.
struct SearchUpdate { std::vector<search_host::SearchUpdate> events; std::uint64_t id = 0; };
// The search numbered `id` writes its failures to this log (made on the pool
// before the search program starts).
struct SearchLogMade { std::uint64_t id = 0; search_host::SearchLogFile log; };
// A multi-rename batch has ended: `side` shows `folder` again; `failures`
// are the lines of the renames that did not happen.
struct MultiRenameDone { PanelSide side = kLeft; std::string folder; std::vector<std::string> failures; };
// The modification times of the multi-rename dialog's entries that the
// panel's listing did not have yet, read in `folder`, by entry name.
struct MultiRenameTimes { std::string folder; std::vector<std::pair<std::string, std::optional<vfs::FileTime>>> times; };
// Every mount's trash, listed for the trash view of `side`.
struct TrashListed { PanelSide side = kLeft; vfs::TrashListing listing; };
// A local file Enter was pressed on in `side`'s folder `folder`: its content
// type and its mode word (nothing when it cannot be read).
struct LocalFileProbed {
    PanelSide side = kLeft;
    std::string folder;
    std::string path;
    std::string mime;
    std::optional<std::uint32_t> mode;
};
// The watched folder `path` of `side` went away; `target` is the nearest
// folder above (or itself) that is still there.
struct WatchedFolderGone { PanelSide side = kLeft; std::string path; std::string target; };
// The mode word of the file the attributes dialog starts from (nothing
// when it cannot be read).
struct AttributesModeRead { std::string path; std::optional<std::uint32_t> mode; };
// The settings page's hint of the terminal found on PATH.
struct TerminalDetected { std::string hint; };
// What the disk says of a saved location: a local folder (`is_dir`), or a
// regular file `archive` of the nearest folder `folder` above it, with its
// content type, that the rest of the location lies in; neither for a
// network location or one that is gone.
struct SavedPlace {
    bool is_dir = false;
    std::string folder;
    std::string archive;
    std::string mime;
};
// A saved location read for a new tab of `side`, or for the bookmark opened
// in the active tab.
struct SavedPlaceRead { PanelSide side = kLeft; bool new_tab = false; std::string location; SavedPlace place; };
// The saved tabs of `side` read at start-up: the id of the tab that stands
// in for each until then, its location and what the disk says of it.
struct SavedTab { std::uint64_t tab_id = 0; std::string location; SavedPlace place; };
struct SavedTabsRead { PanelSide side = kLeft; std::vector<SavedTab> tabs; };
// The local files the view command shows, each with its content type.
struct ViewerMimes { std::vector<std::pair<std::string, std::string>> files; };
// Programs started on the pool for the window. A viewer, or nothing when it
// failed to start (the log says why; its folder is gone then).
struct ViewerStarted { std::shared_ptr<StartedProgram> viewer; };
// The editor `command` started for a file, or the error number of its start.
struct EditorStarted { std::string command; std::shared_ptr<StartedProgram> editor; int error = 0; };
// A terminal, or why none started: the error number of the one command
// asked for (`command`: the settings' one, or $TERMINAL's when `from_env`);
// with no command asked for, none of the known terminals started.
struct TerminalStarted {
    std::shared_ptr<StartedProgram> terminal;
    std::optional<std::string> command;
    bool from_env = false;
    int error = 0;
};
}  // namespace msg

using Message =
    std::variant<msg::Panel, msg::RunCommand, msg::KeyPressed, msg::ModifiersChanged, msg::SplitResized,
                 msg::WindowResized, msg::ConfigSaved, msg::Inner, msg::JobFinished,
                 msg::JobDismiss, msg::TabBarActivate, msg::TabBarClose, msg::CommandLineEdited,
                 msg::CommandLineSubmit, msg::InsertCursorPath, msg::ShellCommandDone, msg::ReloadSide,
                 msg::DrawerResizeStart, msg::DrawerResizeMove, msg::DrawerResizeEnd, msg::RemoveQueuedJob,
                 msg::CancelAll, msg::CancelJob, msg::QuitRequested, msg::RaiseWindow, msg::RaiseWindowAgain, msg::TransfersRequested, msg::ClipboardPaste, msg::FilesHovered,
                 msg::FilesHoverLeft, msg::FilesDropped, msg::DropSettled, msg::PointerMoved, msg::PointerReleased,
                 msg::DirSizeComputed, msg::FolderOpDone, msg::ThemeChanged, msg::PluginIdleCheck,
                 msg::PluginIdleCheckDone, msg::UnlockResult, msg::PackChecked, msg::AttributesApplied,
                 msg::FolderChanged, msg::RefreshDue, msg::DrivesChanged, msg::DrivesLoaded, msg::EjectDrive,
                 msg::MountDrive, msg::OpenTrash, msg::DriveActionDone, msg::CheckForUpdates,
                 msg::UpdateCheckResult, msg::StartUpdateDownload, msg::DownloadProgressPoll,
                 msg::UpdateDownloaded, msg::RelaunchFailed, msg::TaskFailed, msg::PluginFileChosen,
                 msg::PluginInstallDone, msg::ViewerManifestReady, msg::ViewerFileStaged, msg::EditWithMime,
                 msg::SearchUpdate, msg::SearchLogMade, msg::MultiRenameDone, msg::JobChainProgress, msg::PluginFilePicked,
                 msg::MultiRenameTimes, msg::TrashListed, msg::LocalFileProbed, msg::ViewerMimes, msg::TerminalDetected,
                 msg::WatchedFolderGone, msg::AttributesModeRead, msg::SavedPlaceRead, msg::SavedTabsRead, msg::CopyTargetsRead,
                 msg::LocalTargetsChecked, msg::PackDestinationRead,
                 msg::ViewerStarted, msg::EditorStarted, msg::TerminalStarted>;
using AppTask = Task<Message>;

}  // namespace zorvik::app

template <>
struct zorvik::runtime::TaskFailure<zorvik::app::Message> {
    static constexpr bool defined = true;
    static zorvik::app::Message make(std::string what) { return zorvik::app::msg::TaskFailed{std::move(what)}; }
};
