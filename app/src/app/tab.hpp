// One panel tab: the file system it looks into, where, the last listing and
// what the user sees of it (order, hidden names, filter, cursor, marks,
// history), the stack of outer file systems of a nested one, the path bar
// and quick search. Tab::apply_action applies one PanelAction and returns
// the task of the background work it needs (whose answers come back as
// PanelActions) with what it asks of the App.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/listing.hpp"
#include "zorvik/runtime/task.hpp"
#include "zorvik/base/glob.hpp"
#include "zorvik/vfs/vfs.hpp"
#include "zorvik/widget_ext/row_geometry.hpp"

namespace zorvik::app {

using vfs::VfsPtr;
using runtime::Subscription;
using runtime::Task;
using runtime::WindowOp;
using runtime::WindowOpKind;
using widget_ext::ScrollRequest;

// The rows a page move covers, whatever the window height.
inline constexpr std::size_t kPageRows = 15;
inline constexpr std::chrono::milliseconds kCompletionDelay{180};
inline constexpr std::chrono::milliseconds kQuickFindExpiry{1200};

// A mask list compiled case-sensitive or not (case folded with lower_utf8).
class MaskList {
public:
    static std::optional<MaskList> compile(std::string_view text, bool case_sensitive);
    bool matches(std::string_view name) const;

private:
    base::GlobSet set_;
    bool fold_ = false;
    explicit MaskList(base::GlobSet s, bool fold) : set_(std::move(s)), fold_(fold) {}
};

struct NameFilter {
    std::string text;
    MaskList masks;
};

struct PathCompletion {
    std::optional<std::int32_t> selected;
    std::string base;
    std::vector<std::string> items;
    friend bool operator==(const PathCompletion&, const PathCompletion&) = default;
};

struct StackedVfs {
    std::string outer_location;
    std::string reselect;
    VfsPtr outer;
};

// Opens the file system of a plugin (an archive's), on the pool: it may
// start the plugin process. The error text when there is none.
using PluginOpened = std::expected<VfsPtr, std::string>;
using PluginOpener = std::function<PluginOpened()>;

// A saved tab inside an archive, waiting for its first listing: the
// archive (a file of the tab's folder) is opened then and the tab goes to
// the path inside.
struct ArchiveToOpen {
    std::string name;
    PluginOpener open;
    std::string inner = "/";
};

struct PendingOpen {
    std::string name;
    std::uint64_t number = 0;
};

// Which listing an answer belongs to: the tab, its file system, the folder
// and the tab's listing generation when it was asked for.
struct ListingTag {
    std::uint64_t tab_id = 0;
    std::uint64_t generation = 0;
    const vfs::Vfs* vfs = nullptr;
    std::string location;
    friend bool operator==(const ListingTag&, const ListingTag&) = default;
};

namespace panel {
struct Nothing {};
struct ListingLoaded {
    ListingTag tag;
    bool failed = false;
    EntryList entries;
    std::string error;
    // The order the entries were sorted in off the event loop, if they were
    // (without computed folder sizes).
    std::optional<std::pair<SortKey, bool>> sorted_by;
    // The file system stopped at its entry limit: more entries may exist.
    bool cut = false;
    // Records of the folder the file system could not read and left out.
    std::uint32_t unreadable = 0;
};
struct GoTo { std::string path; };
struct GoToLocal { std::string path; };
struct GoToParent {};
struct OpenCursor {};
struct Reread {};
struct CursorUp {};
struct CursorDown {};
struct PageUp {};
struct PageDown {};
struct CursorFirst {};
struct CursorLast {};
struct Scrolled { float offset = 0; float viewport = 0; };
struct SetCursor { std::size_t row = 0; };
struct ActivateRow { std::size_t row = 0; };
struct ToggleMarkAt { std::size_t row = 0; };
struct MarkRangeTo { std::size_t row = 0; bool keep = false; };
struct SortBy { SortKey key = SortKey::Name; };
struct ToggleHidden {};
struct QuickFind { std::string ch; };  // one character, UTF-8
struct ClearQuickFind {};
struct QuickFindExpired { std::uint64_t generation = 0; };
struct PathTextEdited { std::string text; };
struct PathSubmit {};
// Escape in the path bar: the bar shows the tab's location again.
struct PathRevert {};
struct CompletionDue { std::uint64_t generation = 0; };
struct CompletionListed {
    std::uint64_t tab_id = 0;
    const vfs::Vfs* vfs = nullptr;
    std::string folder;
    std::string prefix;
    std::vector<VfsEntry> entries;
    std::uint64_t generation = 0;
};
struct CompletionPick { std::size_t index = 0; };
struct CompletionCycle { std::int32_t step = 0; };
struct CompletionDismiss {};
struct ToggleMark {};
struct InvertMarks {};
struct MarkAll {};
struct ClearMarks {};
struct MarkByMask { std::string mask; bool select = true; bool case_sensitive = false; };
struct MarkCursorExtension { bool select = true; };
struct HistoryBack {};
struct HistoryForward {};
struct SetFilter { std::optional<std::string> text; };
struct PluginVfsOpened {
    enum class Kind : std::uint8_t { Entries, PasswordRequired, Error } kind = Kind::Error;
    // The file system opened (none when it could not be).
    VfsPtr vfs;
    EntryList entries;
    // As ListingLoaded's: the root's listing stopped at the entry limit.
    bool cut = false;
    std::string error;
    std::uint64_t number = 0;
};
struct GoToFile { std::string path; };
struct ReloadAndSelect { std::string path; };
// The first step of a listing in two: the names of the folder with their
// types, no other attributes. The ListingLoaded of the same tag follows
// with the whole entries.
struct ListingNames {
    ListingTag tag;
    EntryList entries;
    // The order the entries were put in already, off the event loop.
    std::optional<std::pair<SortKey, bool>> sorted_by;
};
// A local folder's listing failed; `gone` when the folder is no longer
// there (looked at off the event loop).
struct ListingFailed {
    ListingTag tag;
    std::string error;
    bool gone = false;
};
}  // namespace panel

using PanelAction =
    std::variant<panel::Nothing, panel::ListingLoaded, panel::GoTo, panel::GoToLocal, panel::GoToParent,
                 panel::OpenCursor, panel::Reread, panel::CursorUp, panel::CursorDown, panel::PageUp, panel::PageDown,
                 panel::CursorFirst, panel::CursorLast, panel::Scrolled, panel::SetCursor, panel::ActivateRow,
                 panel::ToggleMarkAt, panel::MarkRangeTo, panel::SortBy, panel::ToggleHidden, panel::QuickFind,
                 panel::ClearQuickFind, panel::QuickFindExpired, panel::PathTextEdited, panel::PathSubmit,
                 panel::PathRevert,
                 panel::CompletionDue, panel::CompletionListed, panel::CompletionPick, panel::CompletionCycle,
                 panel::CompletionDismiss, panel::ToggleMark, panel::InvertMarks, panel::MarkAll, panel::ClearMarks,
                 panel::MarkByMask, panel::MarkCursorExtension, panel::HistoryBack, panel::HistoryForward,
                 panel::SetFilter, panel::PluginVfsOpened, panel::GoToFile, panel::ReloadAndSelect,
                 panel::ListingNames, panel::ListingFailed>;
using PanelTask = Task<PanelAction>;

// What an action asks of the App besides its own task.
namespace tab_request {
// Enter on a local file: the App opens it as an archive or hands it to the system.
struct OpenFile { std::string path; };
// A local file activated in the row list: the system opens it.
struct SystemOpen { std::string path; };
// The archive being entered asks for a password.
struct Password { std::string name; VfsPtr vfs; };
// A plugin file system could not be listed, or a place could not be gone
// to (with the alert's own title).
struct OpenFailed { std::string error; std::string title = {}; };
// Folders whose sizes are to be measured.
struct MeasureDirs { std::vector<std::string> names; };
}  // namespace tab_request

using TabRequest = std::variant<tab_request::OpenFile, tab_request::SystemOpen, tab_request::Password,
                                tab_request::OpenFailed, tab_request::MeasureDirs>;
using TabRequests = std::vector<TabRequest>;

// The answer of an action: its background work and its requests, in order.
struct TabAnswer {
    PanelTask task;
    TabRequests requests;
};

// What a tab needs of the world: a fresh local file system, the home
// folder, and whether a local path is a folder (following links).
struct TabEnv {
    std::function<VfsPtr()> new_local_vfs;
    std::function<std::string()> home_dir_or_root;
    std::function<bool(const std::string&)> is_local_dir;
};

// The next id of the process-wide scroll-request counter (never 0).
std::uint64_t next_scroll_request_id();

// "~" and "~/..." expanded with the home folder; the text trimmed.
std::string expand_home(std::string_view text, const std::optional<std::string>& home);

class Tab {
public:
    // A new tab on `vfs` at `location`, and the task of its first listing.
    static std::pair<Tab, PanelTask> open(VfsPtr vfs, std::string location);

    TabAnswer apply_action(PanelAction action, const TabEnv& env);

    // Rows: the ".." row first when the location has a parent or the tab
    // shows a nested file system.
    bool has_up_row() const;
    std::size_t row_count() const { return visible.size() + (has_up_row() ? 1 : 0); }
    // Index into `visible` of the entry under the cursor.
    std::optional<std::size_t> cursor_entry() const;
    std::optional<std::string> cursor_name() const;
    std::optional<EntryView> entry_at_row(std::size_t row) const;
    std::vector<EntryView> visible_entries() const;

    // The listing task for the current location, tagged with a new
    // generation. With `names_first`, a local folder answers its names
    // (ListingNames) before the whole listing. A saved archive tab not yet
    // opened opens its archive instead.
    PanelTask listing_task(bool names_first = false);
    // Opens a plugin's file system and lists its root in one task; the tab
    // shows its loading state meanwhile. `begin_plugin_open` names it after
    // the cursor's entry.
    PanelTask start_plugin_open(PluginOpener open, std::string name);
    PanelTask start_plugin_open(VfsPtr vfs, std::string name);
    PanelTask begin_plugin_open(PluginOpener open);
    PanelTask begin_plugin_open(VfsPtr vfs);

    // The whole location as the path bar shows it: the base URL of a
    // network file system, or the outer locations of the nested ones (an
    // archive's own path) before the path inside.
    std::string location_text() const;
    // The text in front of the path inside the tab's file system in
    // location_text().
    std::string location_prefix() const;
    // What the path bar holds: the user's text while it is being edited,
    // else location_text().
    std::string bar_text() const;
    // The path inside the tab's file system a text of the path bar names:
    // the text after location_prefix(), or nothing when it names a place
    // outside (another file, another server).
    std::optional<std::string> inner_path_of(std::string_view text) const;
    // What the configuration keeps of the tab: location_text(), the
    // archive still to be opened included.
    std::string saved_location() const;

    // Owned state
    std::uint64_t id = 0;
    VfsPtr vfs;
    std::string location;
    EntryList entries;
    // Indexes into `entries` of the rows shown, in order.
    std::vector<std::uint32_t> visible;
    std::set<std::string> marked;
    std::optional<std::string> mark_anchor;
    DirSizes dir_sizes;
    std::string quick_find;
    std::optional<std::string> load_error;
    // The last listing stopped at the file system's entry limit.
    bool listing_cut = false;
    // Records of the last listing the file system could not read.
    std::uint32_t listing_unreadable = 0;
    // The path bar's text as the user typed it (see path_edited).
    std::string path_text;
    std::optional<PathCompletion> completion;
    std::vector<std::string> history;
    std::optional<NameFilter> filter;
    std::vector<StackedVfs> vfs_stack;
    std::optional<PendingOpen> pending_open;
    std::optional<ArchiveToOpen> archive_to_open;
    std::optional<std::string> reselect_after_load;

    // Plain state
    ScrollRequest scroll_request;
    std::uint64_t scroll_request_id = 0;
    std::size_t cursor = 0;
    std::uint64_t quick_find_generation = 0;
    std::uint64_t completion_generation = 0;
    std::size_t history_index = 0;
    std::uint64_t open_counter = 0;
    std::uint64_t listing_generation = 0;
    std::pair<float, float> scroll_offset{0, 0};
    bool sort_ascending = true;
    SortKey sort_key = SortKey::Name;
    bool show_hidden = false;
    bool loading = true;
    // The user has typed in the path bar since the location last changed.
    bool path_edited = false;
    // The listing holds names and types only; the attributes are on their
    // way (`loading` stays set until they are in).
    bool attributes_pending = false;

private:
    // The handlers of apply_action, one per PanelAction alternative.
    PanelTask on(panel::Nothing&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::ListingLoaded&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::GoTo&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::GoToLocal&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::GoToParent&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::OpenCursor&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::Reread&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::CursorUp&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::CursorDown&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::PageUp&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::PageDown&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::CursorFirst&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::CursorLast&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::Scrolled&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::SetCursor&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::ActivateRow&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::ToggleMarkAt&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::MarkRangeTo&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::SortBy&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::ToggleHidden&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::QuickFind&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::ClearQuickFind&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::QuickFindExpired&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::PathTextEdited&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::PathSubmit&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::PathRevert&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::CompletionDue&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::CompletionListed&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::CompletionPick&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::CompletionCycle&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::CompletionDismiss&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::ToggleMark&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::InvertMarks&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::MarkAll&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::ClearMarks&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::MarkByMask&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::MarkCursorExtension&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::HistoryBack&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::HistoryForward&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::SetFilter&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::PluginVfsOpened&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::GoToFile&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::ReloadAndSelect&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::ListingNames&, const TabEnv& env, TabRequests& out);
    PanelTask on(panel::ListingFailed&, const TabEnv& env, TabRequests& out);
    // The failed listing's error shown, the tab staying where it is.
    PanelTask on_listing_failed(const std::string& error);

    PanelTask load_path(std::string path);
    PanelTask navigate(std::string path);
    void scroll_to_cursor();
    void select_name(std::string_view name);
    // The row showing `name`, if one does.
    std::optional<std::size_t> row_of_name(std::string_view name) const;
    // Puts the cursor on the name a reload was asked to keep, if any; true
    // when there was one.
    bool take_reselect();
    void rebuild_view();
    void sort_entries();
    bool is_current(const ListingTag& tag) const;
    // The order the names of a listing stand in until the attributes come.
    std::pair<SortKey, bool> names_order() const;
    // Computed sizes of folders the listing no longer holds are dropped.
    void drop_stale_dir_sizes();
    PanelTask go_to_parent();
    PanelTask go_to_file(const std::string& path);
    void reset_folder_state();
    // Flips the cursor entry's mark; a folder newly marked is named for measuring.
    void toggle_cursor_mark(TabRequests& out);
    void mark_by_mask(std::string_view mask, bool select, bool case_sensitive);
    PanelTask accept_completion(std::size_t index, const TabEnv& env);
    bool is_local() const;
    std::size_t row_of_visible(std::size_t visible_index) const { return visible_index + (has_up_row() ? 1 : 0); }
};

}  // namespace zorvik::app
