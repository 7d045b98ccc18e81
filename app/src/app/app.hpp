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

#include "app/panel_helpers.hpp"
#include "app/panel_tabs.hpp"
#include "app/settings_state.hpp"
#include "app/tab.hpp"
#include "zorvik/runtime/task.hpp"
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
#include "plugin_install/plugin_install.hpp"
#include "multirename/rename_plan.hpp"
#include "compare/compare_dirs.hpp"
#include "search_host/search_host.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/plugin_host/manifest.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/self_update/update.hpp"

namespace zorvik::app {

// ---------------------------------------------------------------- dialogs

namespace dialog {
// The focused button of a Cancel-and-confirm dialog (Wait and Cancel & Quit
// in the quit dialog).
enum class ButtonFocus : std::uint8_t { Cancel = 0, Confirm = 1 };
// The focused button of the transfer-conflict dialog: the four answers, then Cancel.
enum class ConflictFocus : std::uint8_t { Skip = 0, SkipAll = 1, Overwrite = 2, OverwriteAll = 3, Cancel = 4 };

struct Alert { std::string title; std::string body; };
struct MkDir { std::string dir; std::string name; };
struct Rename { std::string path; std::string name; };
struct RenameConflict { std::string source; std::string target; ButtonFocus focus = ButtonFocus::Confirm; };
// `can_trash`: the file system the paths live on can move them to a trash;
// without it the dialog says the deletion is permanent whatever `permanent` holds.
// `vfs` and `side`: where the paths live, taken when the dialog opened.
struct Delete {
    std::vector<std::string> paths;
    bool permanent = false;
    bool can_trash = true;
    ButtonFocus focus = ButtonFocus::Confirm;
    VfsPtr vfs;
    PanelSide side = kLeft;
};
// `dest_vfs` and `dest_location`: the other panel's file system and folder
// when the dialog opened, which the proposed target belongs to.
struct CopyMove {
    std::vector<std::string> sources;
    std::string target;
    bool is_move = false;
    ButtonFocus focus = ButtonFocus::Confirm;
    VfsPtr vfs;
    PanelSide side = kLeft;
    VfsPtr dest_vfs;
    std::string dest_location;
};
// `set`: the conflict set this dialog belongs to.
struct TransferConflict {
    std::uint64_t set = 0;
    std::string path;
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    ConflictFocus focus = ConflictFocus::Overwrite;
};
struct Quit { ops::JobLabel operation; ButtonFocus focus = ButtonFocus::Cancel; };
struct SelectMask { std::string mask; bool select = true; bool case_sensitive = false; };
struct Filter { std::string mask; };
struct KeyboardShortcuts {};
struct About {};
struct ShellOutput { std::string command; std::string output; };
// The settings page: six pages over the user-editable configuration.
struct Settings { SettingsState state; };
// The confirmation before a plugin program is installed: the chosen file,
// where it goes, the digest and size the user approves.
struct PluginInstall {
    std::string source;
    std::string target;
    std::string sha256;
    std::uint64_t size = 0;
    bool ack = false;
};
// The password prompt of an encrypted archive. `path`: the archive the
// unlock is for; `location`: the same, as shown; `error`: the last refusal;
// `vfs`: the archive's file system to unlock; `side`: the side that asked.
struct Password {
    std::string path;
    std::string location;
    std::string password;
    std::optional<std::string> error;
    VfsPtr vfs;
    PanelSide side = kLeft;
    bool show = false;
    bool busy = false;
};
// The pack form. `packer` and `level` index `packers` and the chosen
// packer's levels; readers clamp them. `existing`: the archive path that was
// found to exist at the last confirmation, while the form asks whether to
// overwrite it; confirming again with the same target overwrites.
struct Pack {
    std::vector<std::string> items;
    std::string target_dir;
    std::string name;
    std::vector<PackerChoice> packers;
    std::string password;
    std::string confirm;
    std::string volume_text;
    std::size_t packer = 0;
    std::size_t level = 0;
    bool encrypt = false;
    bool encrypt_names = false;
    bool reveal = false;
    std::optional<std::string> existing;
};
// The notice shown when the selection to pack holds symbolic links.
struct PackSymlinks {
    std::vector<std::string> paths;
    std::uint64_t link_count = 0;
    ButtonFocus focus = ButtonFocus::Confirm;
};
// The permission editor. `error`: the octal text does not read as mode bits.
struct Attributes {
    std::vector<std::string> paths;
    std::string octal;
    std::uint32_t bits = 0;
    bool error = false;
};
// The editor choice for a file type without a configured editor.
struct EditorChoice {
    std::string path;
    std::string mime;
    std::string command;
};
// The stage of the update dialog: offered, downloading (with the share done
// when the size is known), downloaded and ready to restart, or failed.
struct UpdateStage {
    enum class Kind : std::uint8_t { Available, Downloading, Ready, Failed };
    Kind kind = Kind::Available;
    std::optional<float> fraction;  // Downloading
    std::string error;              // Failed
    friend bool operator==(const UpdateStage&, const UpdateStage&) = default;
};
struct UpdateAvailable { std::string version; std::string notes; UpdateStage stage; };
// The connection editor: the offered plugins, the chosen one's fields and
// their values, the connection name and the save switch.
using ConnectionEditor = connection::ConnectionForm;
// The saved connections and the bookmarks, copies taken when the list opened.
struct NetworkShares {
    std::vector<config::NetworkShare> rows;
    std::size_t selected = 0;
};
struct Bookmarks {
    std::vector<config::Bookmark> rows;
    std::size_t selected = 0;
};
// The state of a search: nothing started yet, running, or how it ended.
enum class SearchStatus : std::uint8_t { Idle, Running, Done, Cancelled, Error };
// The search dialog. `root`: the folder searched; `hits`, `failures` and
// `checkpoints` in arrival order; `error`: the text of SearchStatus::Error;
// `log_path`: the failure log of the last search started from this state;
// `mode`: the content query's mode (0 literal, 1 regex, 2 hex).
struct Search {
    std::string mask;
    std::string exclude;
    std::string root;
    SearchStatus status = SearchStatus::Idle;
    std::string error;
    std::vector<std::string> hits;
    std::string query;
    std::vector<std::string> failures;
    std::vector<std::string> checkpoints;
    std::optional<std::string> log_path;
    ScrollRequest scroll_request;
    std::uint64_t scroll_request_id = 0;
    std::uint64_t selection = 0;
    bool find_content = false;
    bool case_sensitive = false;
    bool whole_word = false;
    bool negative = false;
    std::uint8_t mode = 0;
};
// The multi-rename dialog: the entries to rename (panel order), the name of
// their folder, and the seven pattern texts by field index (0 name mask,
// 1 extension mask, 2 counter start, 3 step, 4 digits, 5 search, 6 replace).
struct MultiRename {
    std::vector<multirename::RenameEntry> entries;
    std::string folder;
    std::array<std::string, 7> fields{"[N]", "[E]", "1", "1", "1", "", ""};
    multirename::CaseMode case_mode = multirename::CaseMode::None;
};
// The synchronize dialog: the two folders compared and the file systems they
// were shown on (confirming is refused once a panel shows something else),
// their file listings as taken at opening, the rows of the comparison, the
// list's scroll request, the selected row and the comparison mode.
struct Synchronize {
    std::string left_path;
    std::string right_path;
    std::vector<compare::SyncEntry> left;
    std::vector<compare::SyncEntry> right;
    std::vector<compare::CompareRow> rows;
    ScrollRequest scroll_request;
    std::uint64_t scroll_request_id = 0;
    std::uint64_t selection = 0;
    compare::CompareMode mode = compare::CompareMode::NameSizeTime;
    VfsPtr left_vfs;
    VfsPtr right_vfs;
};
}  // namespace dialog

// The pattern of the dialog's texts and the plan it gives.
multirename::MultiRenamePattern multirename_pattern(const dialog::MultiRename& d);
std::vector<multirename::RenameRow> multirename_rows(const dialog::MultiRename& d);

using dialog::SearchStatus;

using Dialog = std::variant<dialog::Alert, dialog::MkDir, dialog::Rename, dialog::RenameConflict, dialog::Delete,
                            dialog::CopyMove, dialog::TransferConflict, dialog::Quit, dialog::SelectMask,
                            dialog::Filter, dialog::KeyboardShortcuts, dialog::About, dialog::ShellOutput,
                            dialog::Settings, dialog::Password, dialog::Pack, dialog::PackSymlinks,
                            dialog::Attributes, dialog::UpdateAvailable, dialog::PluginInstall,
                            dialog::EditorChoice, dialog::ConnectionEditor, dialog::NetworkShares,
                            dialog::Bookmarks,
                            dialog::Search, dialog::MultiRename, dialog::Synchronize>;

// ---------------------------------------------------------- sub-messages

namespace inner {
struct DialogInput { std::string text; };
struct DialogToggle { bool on = false; };
// `kind`: the Dialog alternative the confirming view shows (its variant
// index); every view sends it, and a confirm without it or meant for another
// dialog than the open one is dropped.
struct DialogConfirm { std::optional<std::size_t> kind; };
struct DialogCancel {};
struct AlertOk {};
// A ConflictChoice value 0..3 or ops::kConflictCancel; `set` names the
// conflict set of the dialog the user answered.
struct ConflictAnswer { std::uint8_t choice = 0; std::uint64_t set = 0; };
}  // namespace inner

// The sub-messages of the settings page: one per edit of its six pages.
namespace settings {
struct CaptureKey { std::string command; };
struct ResetKeybindings {};
struct Close {};
struct PluginToggled { std::string id; bool enabled = true; };
struct ThemeChosen { std::string theme; };
struct CustomBaseChosen { std::string base; };
struct LogLevelChosen { std::string level; };
struct EditorMimeEdited { std::string text; };
struct EditorCommandEdited { std::string text; };
struct AddEditor {};
struct RemoveEditor { std::size_t index = 0; };
struct PageChosen { std::uint8_t page = 0; };
struct LanguageChosen { std::string language; };
struct AutoCloseToggled { bool on = false; };
struct QuietLogsToggled { bool on = false; };
struct AutoCheckToggled { bool on = false; };
struct SingleInstanceToggled { bool on = false; };
// Red, green, blue, alpha in 0..1; alpha is not read.
struct PrimaryColorPicked { std::array<float, 4> rgba{0, 0, 0, 1}; };
struct ResetColors {};
struct RefreshDelayEdited { std::string text; };
struct SizeJobsEdited { std::string text; };
struct SizeDecimalsChosen { std::uint8_t decimals = 1; };
struct BinaryUnitsChosen { bool binary = true; };
struct TerminalEdited { std::string text; };
struct InstallPlugin {};
struct DismissInstallError {};
struct RemovePlugin { std::string id; };
}  // namespace settings
using SettingsMsg =
    std::variant<settings::CaptureKey, settings::ResetKeybindings, settings::Close, settings::PluginToggled,
                 settings::ThemeChosen, settings::CustomBaseChosen, settings::LogLevelChosen,
                 settings::EditorMimeEdited, settings::EditorCommandEdited, settings::AddEditor,
                 settings::RemoveEditor, settings::PageChosen, settings::LanguageChosen, settings::AutoCloseToggled,
                 settings::QuietLogsToggled, settings::AutoCheckToggled, settings::SingleInstanceToggled,
                 settings::PrimaryColorPicked, settings::ResetColors, settings::RefreshDelayEdited,
                 settings::SizeJobsEdited, settings::SizeDecimalsChosen, settings::BinaryUnitsChosen,
                 settings::TerminalEdited, settings::InstallPlugin, settings::DismissInstallError,
                 settings::RemovePlugin>;

// The sub-messages of the plugin-install confirmation.
namespace install {
struct AckToggled { bool on = false; };
struct Install {};
struct Cancel {};
}  // namespace install
using PluginInstallMsg = std::variant<install::AckToggled, install::Install, install::Cancel>;

// The sub-messages of the archive password dialog.
namespace password {
struct TextEdited { std::string text; };
struct ShowToggled { bool on = false; };
struct Submit {};
struct Cancel {};
}  // namespace password
using PasswordMsg = std::variant<password::TextEdited, password::ShowToggled, password::Submit, password::Cancel>;

// The sub-messages of the pack dialog.
namespace pack {
struct NameEdited { std::string text; };
struct PackerChosen { std::size_t index = 0; };
struct LevelChosen { std::size_t index = 0; };
struct EncryptToggled { bool on = false; };
struct EncryptNamesToggled { bool on = false; };
struct PasswordEdited { std::string text; };
struct ConfirmEdited { std::string text; };
struct RevealToggled { bool on = false; };
struct VolumeSizeEdited { std::string text; };
struct Confirm {};
struct Close {};
}  // namespace pack
using PackMsg = std::variant<pack::NameEdited, pack::PackerChosen, pack::LevelChosen, pack::EncryptToggled,
                             pack::EncryptNamesToggled, pack::PasswordEdited, pack::ConfirmEdited,
                             pack::RevealToggled, pack::VolumeSizeEdited, pack::Confirm, pack::Close>;

// The sub-messages of the attributes dialog.
namespace attributes {
struct OctalEdited { std::string text; };
struct BitsToggled { std::uint32_t mask = 0; };
struct Apply {};
struct Close {};
}  // namespace attributes
using AttributesMsg = std::variant<attributes::OctalEdited, attributes::BitsToggled, attributes::Apply,
                                   attributes::Close>;
// The buttons of the update dialog.
namespace update_dialog {
struct Download {};
struct Restart {};
struct Later {};
}  // namespace update_dialog
using UpdateMsg = std::variant<update_dialog::Download, update_dialog::Restart, update_dialog::Later>;
// The sub-messages of the connection editor and the saved-connections list.
namespace connections {
struct PluginChosen { std::size_t index = 0; };
struct FieldEdited { std::size_t index = 0; std::string text; };
struct NameEdited { std::string text; };
struct SaveToggled { bool on = false; };
struct OpenShare { std::size_t index = 0; };
struct EditShare { std::size_t index = 0; };
struct DeleteShare { std::size_t index = 0; };
struct Connect {};
struct Close {};
}  // namespace connections
using ConnectionMsg =
    std::variant<connections::PluginChosen, connections::FieldEdited, connections::NameEdited,
                 connections::SaveToggled, connections::OpenShare, connections::EditShare, connections::DeleteShare,
                 connections::Connect, connections::Close>;

// The sub-messages of the bookmark list.
namespace bookmarks {
struct Open { std::size_t index = 0; };
struct Remove { std::size_t index = 0; };
struct Close {};
}  // namespace bookmarks
using BookmarksMsg = std::variant<bookmarks::Open, bookmarks::Remove, bookmarks::Close>;

// The sub-messages of the search dialog.
namespace search {
struct MaskEdited { std::string text; };
struct ExcludeEdited { std::string text; };
struct Start {};
struct Stop {};
struct Close {};
struct Select { std::uint64_t index = 0; };
struct GoTo { std::uint64_t index = 0; };
struct ShowInPanel {};
struct Preview {};
struct Edit {};
struct CaseToggled { bool on = false; };
struct QueryEdited { std::string text; };
struct ModeChosen { std::uint8_t mode = 0; };
struct WholeWordToggled { bool on = false; };
struct NegativeToggled { bool on = false; };
struct ContentToggled { bool on = false; };
struct ViewLog {};
struct ListScrolled { float offset = 0; float viewport = 0; float row_height = 0; };
}  // namespace search
using SearchMsg = std::variant<search::MaskEdited, search::ExcludeEdited, search::Start, search::Stop, search::Close,
                               search::Select, search::GoTo, search::ShowInPanel, search::Preview, search::Edit,
                               search::CaseToggled, search::QueryEdited, search::ModeChosen,
                               search::WholeWordToggled, search::NegativeToggled, search::ContentToggled,
                               search::ViewLog, search::ListScrolled>;

// The sub-messages of the multi-rename dialog.
namespace rename_msg {
struct FieldEdited { std::uint8_t field = 0; std::string text; };
struct CaseChosen { std::uint64_t value = 0; };
struct Confirm {};
struct Close {};
}  // namespace rename_msg
using MultiRenameMsg = std::variant<rename_msg::FieldEdited, rename_msg::CaseChosen, rename_msg::Confirm,
                                    rename_msg::Close>;

// The sub-messages of the synchronize dialog: the comparison mode (a
// compare::CompareMode value), a click on a row, the two buttons and the
// list's scroll position.
namespace sync_msg {
struct ModeChosen { std::uint8_t mode = 0; };
struct CycleDirection { std::uint64_t index = 0; };
struct Confirm {};
struct Close {};
struct ListScrolled { float offset = 0; float viewport = 0; float row_height = 0; };
}  // namespace sync_msg
using SyncMsg = std::variant<sync_msg::ModeChosen, sync_msg::CycleDirection, sync_msg::Confirm, sync_msg::Close,
                             sync_msg::ListScrolled>;

namespace inner {
// The about dialog: 0 opens the product web site, any other value closes.
struct About { std::uint8_t action = 1; };
struct Password { PasswordMsg message; };
struct Settings { SettingsMsg message; };
struct Pack { PackMsg message; };
struct Attributes { AttributesMsg message; };
struct Update { UpdateMsg message; };
struct PluginInstall { PluginInstallMsg message; };
struct Connection { ConnectionMsg message; };
struct Bookmarks { BookmarksMsg message; };
struct Search { SearchMsg message; };
struct MultiRename { MultiRenameMsg message; };
struct Synchronize { SyncMsg message; };
}  // namespace inner

using InnerMessage = std::variant<inner::DialogInput, inner::DialogToggle, inner::DialogConfirm, inner::DialogCancel,
                                  inner::AlertOk, inner::ConflictAnswer, inner::About,
                                  inner::Password, inner::Settings, inner::Pack, inner::Attributes,
                                  inner::Update, inner::PluginInstall, inner::Connection, inner::Bookmarks,
                                  inner::Search, inner::MultiRename, inner::Synchronize>;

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
struct JobProgress { ops::OpEvent event; std::uint64_t id = 0; };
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
struct ClipboardPaste { std::optional<std::string> text; };
struct FilesHovered {};
struct FilesHoverLeft {};
struct FilesDropped { std::vector<std::string> paths; };
struct DropSettled { std::uint64_t generation = 0; };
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
struct PackChecked { std::vector<std::string> links; std::uint64_t link_count = 0; std::uint64_t file_total = 0; };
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
struct DrivesLoaded { std::vector<drives::Drive> drives; };
struct EjectDrive { std::string device; };
struct MountDrive { std::string device; PanelSide side = kLeft; };
struct OpenTrash { PanelSide side = kLeft; };
struct DriveActionDone { drives::DriveActionResult result; std::string device; PanelSide side = kLeft; bool eject = false; };
// Another launch asked this window to come to the front.
struct FocusRequested {};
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
// The plugin program the user chose, with its SHA-256 (or the text
// "error computing hash") and its size.
struct PluginFileChosen { std::string source; std::string sha256; std::uint64_t size = 0; };
// The end of a plugin installation: the manifests it wrote, or why it failed.
struct PluginInstallDone { std::expected<std::vector<plugin_host::PluginManifest>, std::string> result; };
// Events of the search numbered `id`, in the order the search host sent
// them; the stream hands over everything that has arrived at once.
struct SearchUpdate { std::vector<search_host::SearchUpdate> events; std::uint64_t id = 0; };
// A multi-rename batch has ended: `side` shows `folder` again; `failures`
// are the lines of the renames that did not happen.
struct MultiRenameDone { PanelSide side = kLeft; std::string folder; std::vector<std::string> failures; };
}  // namespace msg

using Message =
    std::variant<msg::Panel, msg::RunCommand, msg::KeyPressed, msg::ModifiersChanged, msg::SplitResized,
                 msg::WindowResized, msg::ConfigSaved, msg::Inner, msg::JobProgress, msg::JobFinished,
                 msg::JobDismiss, msg::TabBarActivate, msg::TabBarClose, msg::CommandLineEdited,
                 msg::CommandLineSubmit, msg::InsertCursorPath, msg::ShellCommandDone, msg::ReloadSide,
                 msg::DrawerResizeStart, msg::DrawerResizeMove, msg::DrawerResizeEnd, msg::RemoveQueuedJob,
                 msg::CancelAll, msg::CancelJob, msg::QuitRequested, msg::RaiseWindow, msg::RaiseWindowAgain, msg::TransfersRequested, msg::ClipboardPaste, msg::FilesHovered,
                 msg::FilesHoverLeft, msg::FilesDropped, msg::DropSettled, msg::PointerMoved, msg::PointerReleased,
                 msg::DirSizeComputed, msg::FolderOpDone, msg::ThemeChanged, msg::PluginIdleCheck,
                 msg::PluginIdleCheckDone, msg::UnlockResult, msg::PackChecked, msg::AttributesApplied,
                 msg::FolderChanged, msg::RefreshDue, msg::DrivesChanged, msg::DrivesLoaded, msg::EjectDrive,
                 msg::MountDrive, msg::OpenTrash, msg::DriveActionDone, msg::FocusRequested, msg::CheckForUpdates,
                 msg::UpdateCheckResult, msg::StartUpdateDownload, msg::DownloadProgressPoll,
                 msg::UpdateDownloaded, msg::RelaunchFailed, msg::TaskFailed, msg::PluginFileChosen,
                 msg::PluginInstallDone, msg::ViewerManifestReady, msg::ViewerFileStaged, msg::EditWithMime,
                 msg::SearchUpdate, msg::MultiRenameDone, msg::JobChainProgress>;
using AppTask = Task<Message>;

}  // namespace zorvik::app

template <>
struct zorvik::runtime::TaskFailure<zorvik::app::Message> {
    static constexpr bool defined = true;
    static zorvik::app::Message make(std::string what) { return zorvik::app::msg::TaskFailed{std::move(what)}; }
};

namespace zorvik::app {

// ------------------------------------------------------------ app actions

namespace request {
struct KeyboardShortcuts {};
struct Alert { std::string title; std::string body; };
struct Rename { std::string path; std::string name; };
struct CopyMove { std::vector<std::string> sources; std::string target; bool is_move = false; };
struct SelectMask { bool select = true; };
struct Filter {};
struct MkDir { std::string location; };
struct Delete { std::vector<std::string> paths; bool permanent = false; };
struct About {};
struct Settings {};
// A dialog that belongs to a later part of the window (search, pack,
// connections, multi-rename, synchronize, settings, attributes, bookmarks):
// opening it does nothing yet.
struct NotYet { std::string what; };
// The pack form for `items` (local paths), creating the archive in `target_dir`.
struct Pack { std::vector<std::string> items; std::string target_dir; std::string name; };
// The permission editor for `paths`, starting from `mode`.
struct Attributes { std::vector<std::string> paths; std::uint32_t mode = 0; };
struct NewConnection {};
struct NetworkShares {};
struct Bookmarks {};
// The search dialog under the active tab's location.
struct Search { std::string root; };
// The multi-rename dialog over these entries of the folder named `folder`.
struct MultiRename { std::vector<multirename::RenameEntry> entries; std::string folder; };
// The synchronize dialog over the active tabs of both sides.
struct Synchronize {};
}  // namespace request

using DialogRequest = std::variant<request::KeyboardShortcuts, request::Alert, request::Rename, request::CopyMove,
                                   request::SelectMask, request::Filter, request::MkDir, request::Delete,
                                   request::About, request::Settings, request::NotYet, request::Pack,
                                   request::Attributes, request::NewConnection, request::NetworkShares,
                                   request::Bookmarks,
                                   request::Search, request::MultiRename, request::Synchronize>;

namespace action {
struct OnPanel { PanelAction action; PanelSide side = kLeft; };
struct SwitchSide {};
struct OpenDialog { DialogRequest request; };
struct CloseDialog {};
struct NewTab { std::string path; PanelSide side = kLeft; };
struct CloseTab { PanelSide side = kLeft; };
struct CycleTab { std::int32_t step = 1; PanelSide side = kLeft; };
struct EditFile { std::string path; };
struct AddBookmark { std::string path; };
struct ViewFiles { std::vector<std::string> paths; };
struct OpenTerminal { std::string dir; };
struct Quit {};
struct CopyPathsToClipboard { std::vector<std::string> paths; };
struct PasteFromClipboard {};
struct CheckForUpdates {};
struct CalcDirSizes {};
}  // namespace action

using AppAction =
    std::variant<action::OnPanel, action::SwitchSide, action::OpenDialog, action::CloseDialog, action::NewTab,
                 action::CloseTab, action::CycleTab, action::EditFile, action::AddBookmark, action::ViewFiles,
                 action::OpenTerminal, action::Quit, action::CopyPathsToClipboard, action::PasteFromClipboard,
                 action::CheckForUpdates, action::CalcDirSizes>;

// ------------------------------------------------------------ environment

// What the App needs of the world. Every member has a working default
// (default_app_env); tests replace the ones they observe.
struct AppEnv {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::optional<std::string>(const std::string&)> getenv;
    std::function<std::expected<base::Child, int>(const base::SpawnOptions&)> spawn;
    std::function<VfsPtr()> new_local_vfs;
    std::function<std::string()> home_dir_or_root;
    std::function<bool(const std::string&)> is_local_dir;
    // Metadata of a local path can be read (following links).
    std::function<bool(const std::string&)> path_exists;
    // The mode word of a local path, nothing when it cannot be read.
    std::function<std::optional<std::uint32_t>(const std::string&)> local_mode;
    // Starts a job's engine and returns its event stream.
    std::function<ops::EventReceiver(ops::StartedJob)> launch_job;
    // Runs a started job and the rest of its request on the calling thread,
    // reporting into the sink. When set, the queue hands each request's jobs
    // to one worker instead of starting each job through launch_job.
    std::function<void(ops::StartedJob, const ops::ChainSink&)> run_chain;
    // Measures one directory (blocking, run on the pool).
    std::function<ops::DirSizeDone(ops::DirSizeJob)> dir_size;
    // Checks the targets of a transfer on another file system (blocking).
    std::function<ops::TargetsChecked(std::vector<ops::VfsTransferItem>, std::uint8_t, std::uint8_t)> check_targets;
    // Runs a command line through the shell in a folder (blocking).
    std::function<msg::ShellCommandDone(std::string, std::string)> run_shell;
    // A regular file (links followed) is at the path.
    std::function<bool(const std::string&)> is_regular_file;
    // The content type of a local file (a short read, done in the update).
    std::function<std::string(const std::string&)> sniff_mime;
    // A plugin file system over an archive: the plugin program and the path.
    std::function<VfsPtr(const std::string& exe, const std::string& archive)> open_archive;
    // Stops the plugin processes that have been idle long enough (blocking).
    std::function<void()> reap_idle_plugins;
    // Writes a configuration snapshot (blocking); the error text on failure.
    // The number orders snapshots: one older than a written one is skipped.
    std::function<std::optional<std::string>(const std::string&, const config::Config&, std::uint64_t)> save_config;
    // The drive bar's list (blocking: the mount table and lsblk).
    std::function<std::vector<drives::Drive>()> load_drives;
    // Mounts (false) or ejects (true) a device (blocking: lsblk, udisksctl).
    std::function<drives::DriveActionResult(const std::string&, bool)> drive_action;
    // The trash view's entries for the given mount points (on the main thread).
    std::function<vfs::TrashListing(const std::vector<std::string>&)> list_trash;
    // The wall clock (for the time of the last update check).
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    // Self-update (blocking): the check, the download with its progress, and
    // the replacement and restart (which returns only when it failed).
    std::function<self_update::CheckResult(const self_update::UpdaterConfig&)> check_update;
    std::function<std::expected<self_update::DownloadedUpdate, self_update::UpdateError>(
        const self_update::Offer&, const self_update::UpdaterConfig&,
        const std::function<void(const self_update::DownloadProgress&)>&)>
        download_update;
    std::function<self_update::UpdateError(const self_update::DownloadedUpdate&)> relaunch;
    // Stops every plugin process (before the program is replaced).
    std::function<void()> stop_plugins;
    // The desktop's file chooser for one file (blocking, called on the pool);
    // nothing when the user cancelled.
    std::function<std::optional<std::string>(const std::string& title)> choose_file;
    // Installs a plugin program (blocking, run on the pool).
    std::function<plugin_install::InstallResult(const plugin_install::InstallRequest&)> install_plugin;
    // The desktop keyring of saved connections' secrets.
    connection::KeyringPtr keyring;
    // A plugin file system over a network connection: the plugin program,
    // the connection values in field order, the base URL and which values are
    // secrets (those reach the plugin only through Unlock).
    std::function<VfsPtr(const std::string& exe, std::vector<std::string> values, std::string base_url,
                         std::vector<bool> secret_fields)>
        connect_vfs;
};

// The "no side" of a job's refresh sides.
using ops::kNoSide;
// The side numbers a job keeps for the panels it reloads when it ends.
ops::Refresh job_refresh(std::optional<PanelSide> first, std::optional<PanelSide> second);

// The defaults; `host` serves the plugin file systems of opened archives.
AppEnv default_app_env(const std::shared_ptr<plugin_host::PluginHost>& host = nullptr);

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
// The password dialog's line after a refused password (a fixed text).
inline constexpr std::string_view kWrongPasswordText = "Wrong password — try again.";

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

    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The state of a normal start: configuration file, plugin manifests,
    // catalogues; `host` runs the plugin processes.
    static std::pair<std::unique_ptr<App>, AppTask> init(const std::shared_ptr<plugin_host::PluginHost>& host);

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
    AppTask copy_into_side(const VfsPtr& source, const std::vector<std::string>& paths, PanelSide side);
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
    // The failure log of the last search started; its folder goes with it.
    std::shared_ptr<search_host::SearchLog> search_log;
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
    AppTask on(msg::JobProgress&);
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
    AppTask on(msg::AttributesApplied&);
    AppTask update_pack(PackMsg message);
    AppTask update_attributes(AttributesMsg message);
    AppTask execute_pack(dialog::Pack& d);
    AppTask execute_attributes(dialog::Attributes& d);
    AppTask enqueue_pending_job();
    void open_pack_dialog(request::Pack& r);
    AppTask on(msg::ViewerManifestReady&);
    AppTask on(msg::ViewerFileStaged&);
    AppTask on(msg::EditWithMime&);
    AppTask view_files(const std::vector<std::string>& paths);
    void spawn_viewer(std::vector<std::string> args, std::optional<std::string> staging, std::string_view failure);
    std::optional<std::string> viewer_renderer(const std::string& name, const std::string& mime) const;
    AppTask launch_editor(const std::string& command, const std::string& path);
    AppTask on(msg::FolderChanged&);
    AppTask on(msg::RefreshDue&);
    AppTask on(msg::DrivesChanged&);
    AppTask on(msg::DrivesLoaded&);
    AppTask on(msg::EjectDrive&);
    AppTask on(msg::MountDrive&);
    AppTask on(msg::OpenTrash&);
    AppTask on(msg::DriveActionDone&);
    AppTask drive_list_task();
    AppTask start_drive_action(std::string device, PanelSide side, bool eject);
    AppTask watcher_refresh(PanelSide side);
    AppTask on(msg::FocusRequested&);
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
    AppTask on(msg::PluginFileChosen&);
    AppTask on(msg::PluginInstallDone&);
    AppTask update_plugin_install(PluginInstallMsg message);
    AppTask remove_plugin(const std::string& id);
    AppTask on(msg::SearchUpdate&);
    AppTask update_search(SearchMsg message);
    AppTask start_search(dialog::Search d);
    std::optional<AppTask> search_dialog_key(const Key& key);
    AppTask on(msg::MultiRenameDone&);
    AppTask update_multi_rename(MultiRenameMsg message);
    AppTask start_multi_rename(const dialog::MultiRename& d);
    void open_synchronize();
    AppTask update_synchronize(SyncMsg message);
    AppTask execute_synchronize(const dialog::Synchronize& d);
    std::optional<AppTask> synchronize_dialog_key(const Key& key);
    AppTask update_password(PasswordMsg message);
    AppTask update_settings(SettingsMsg message);
    AppTask update_connection(ConnectionMsg message);
    AppTask update_bookmarks(BookmarksMsg message);
    // A tab for a saved location: over its saved connection, else local.
    std::pair<Tab, PanelTask> open_saved_location(const std::string& location, const VfsPtr& local,
                                                  const std::string& home);
    void open_web_site();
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
    AppTask open_with_system(const std::string& path, PanelSide side);
    AppTask open_local_file(const std::string& path, PanelSide side);
    AppTask open_terminal(const std::string& dir);
    bool start_detached(const std::string& program, const std::string& dir, std::string* error);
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

// Removes the bound socket file (errors ignored) and ends the application.
AppTask exit_app();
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
// The multi-rename request of a tab: its marked entries in listing order,
// else the entry under the cursor, and the name of its folder.
request::MultiRename multirename_request(const Tab& tab);
// The local folder a search started from the tab goes under.
std::string search_root_of(const Tab& tab);
// Location text of a tab: the file system's base URL, then the path.
std::string tab_location_text(const Tab& tab);
using base::path_within;
using base::same_path;

// The pack form may be confirmed: a name that is not blank, a packer, and
// with encryption on a password-capable packer a password (matched by its
// confirmation unless it is shown).
bool pack_dialog_valid(const std::string& name, const std::vector<PackerChoice>& packers, std::size_t packer,
                       bool encrypt, const std::string& password, const std::string& confirm, bool reveal);
// A volume-size text that reads as a size: blank (one volume), or a whole
// number with an optional leading "+" and an optional K, M or G.
bool volume_text_valid(std::string_view text);
// The whole form: pack_dialog_valid, and a readable volume size where the
// chosen packer offers volumes.
bool pack_form_valid(const dialog::Pack& d);
// The packer the form has chosen (its index clamped); none without packers.
const PackerChoice* chosen_packer(const dialog::Pack& d);
// The offered packers: enabled packer plugins that can create archives,
// sorted by lower-cased name, ties by id.
std::vector<PackerChoice> offered_packers(const std::vector<plugin_host::PluginManifest>& manifests,
                                          const std::vector<std::string>& disabled_plugins);
// The octal text of the attributes dialog as mode bits: trimmed, octal digits
// only, at most 7777; nothing otherwise.
std::optional<std::uint32_t> parse_octal_mode(std::string_view text);
// Mode bits as four octal digits ("0644").
std::string octal_mode_text(std::uint32_t bits);
// The running program's version.
inline constexpr std::string_view kProgramVersion = "1.3.6";
// The updater settings of this build (address from ZORVIK_UPDATE_URL or the
// built-in one, version, key).
self_update::UpdaterConfig build_updater_config();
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
