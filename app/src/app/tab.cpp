/*
 * Runs one panel tab: apply_action hands an action to its on() handler, which changes the tab and
 * returns a task for slow work such as listing a folder or opening a nested file system. The
 * result comes back as another action, for a local folder usually ListingNames and then
 * ListingLoaded. A listing carries a tag, and a result whose tag is no longer current is dropped.
 * `entries` holds the whole listing, `visible` the indices that the hidden and filter settings let
 * through, and `cursor` counts rows, the up row included. After `entries` changes, rebuild_view
 * has to run before rows are looked up.
 */
#include "app/tab.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "app/panel_helpers.hpp"
#include "app/text.hpp"
#include "i18n/i18n.hpp"
#include "vfs/local_vfs.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

using namespace panel;

namespace {

// Both counters are shared by all tabs and atomic, so one number does not go to two tabs or two
// scroll requests.
std::atomic<std::uint64_t> g_scroll_ids{1};
std::atomic<std::uint64_t> g_tab_ids{1};

// Joins all components but the last again: "/a/b" gives "/a" and "/a" gives "/". The root, an
// empty path and a single relative name give nothing, and then has_up_row depends on the stack of
// nested file systems alone.
std::optional<std::string> parent_of(std::string_view p) {
    auto c = base::path_components(p);
    if (c.empty() || (c.size() == 1 && c[0] == "/")) return std::nullopt;
    if (c.size() == 1) return std::nullopt;  // a relative single name has no parent we can list
    std::string out;
    for (std::size_t k = 0; k + 1 < c.size(); ++k) {
        if (c[k] == "/") {
            out = "/";
            continue;
        }
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out.append(c[k]);
    }
    return out.empty() ? std::string("/") : out;
}

std::string display(std::string_view p) { return base::display_lossy(p); }

// A listing step whose exception is its failure.
template <class List>
auto guarded_listing(List&& list) -> decltype(list()) {
    try {
        return list();
    } catch (const std::exception& e) {
        return std::unexpected(vfs::VfsError(vfs::VfsErrorKind::Join, e.what()));
    }
}

vfs::VfsResult<std::vector<VfsEntry>> list_guarded(const VfsPtr& vfs, const std::string& path) {
    return guarded_listing([&] { return vfs->list(path); });
}

// The same through the listing that says whether the file system stopped at
// its entry limit (`cut`) and how many lines of the listing it could not
// read (`unreadable`, when asked).
vfs::VfsResult<std::vector<VfsEntry>> list_guarded(const VfsPtr& vfs, const std::string& path, bool& cut,
                                                   std::uint32_t* unreadable = nullptr) {
    return guarded_listing([&]() -> vfs::VfsResult<std::vector<VfsEntry>> {
        auto r = vfs->list_checked(path);
        if (!r) return std::unexpected(r.error());
        // Written only on success, so callers have to give both values a start value; after a
        // failure they stand as they were.
        cut = r->cut;
        if (unreadable) *unreadable = r->unreadable;
        return std::move(r->entries);
    });
}

// A listing packed as a panel keeps it, the entries it came in freed.
vfs::VfsResult<EntryList> packed(vfs::VfsResult<std::vector<VfsEntry>> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return guarded_listing([&]() -> vfs::VfsResult<EntryList> {
        EntryList list(*r);
        r = {};
        return list;
    });
}

// With `order`, the entries are sorted in it here, off the event loop.
PanelAction loaded_action(const ListingTag& tag, vfs::VfsResult<EntryList> r,
                          std::optional<std::pair<SortKey, bool>> order = std::nullopt) {
    if (!r) return ListingLoaded{tag, true, {}, r.error().text()};
    // The empty last argument means no computed folder sizes are known here. ListingLoaded
    // therefore sorts again when the order is by size and the tab has such sizes.
    if (order) sort_listing(*r, order->first, order->second, {});
    return ListingLoaded{tag, false, std::move(*r), {}, order};
}

std::string home_of(const TabEnv& env) { return env.home_dir_or_root ? env.home_dir_or_root() : std::string("/"); }

}  // namespace

std::uint64_t next_scroll_request_id() { return g_scroll_ids.fetch_add(1); }

// A typed location in its normal form: repeated "/", "." components and a
// trailing "/" go, ".." takes back the component before it (never past the
// root). A URL keeps its "scheme://authority" as typed, with "/" as its
// path when it has none.
std::string normal_location(std::string_view text) {
    if (text.empty()) return {};
    std::string out;
    std::string_view path = text;
    // A text that begins with "://" has no scheme and is treated as a plain path.
    if (const auto sep = text.find("://"); sep != std::string_view::npos && sep > 0) {
        const auto at = text.find('/', sep + 3);
        out.assign(text.substr(0, at));
        path = at == std::string_view::npos ? std::string_view("/") : text.substr(at);
    }
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> kept;
    for (std::string_view c : base::path_components(path)) {
        if (c == "/") continue;
        if (c == "..") {
            // A ".." cannot take back another "..", so "../../a" stays as it is, while "a/b/../c"
            // becomes "a/c". Under a root a ".." with nothing left to take back is dropped:
            // "/../a" becomes "/a".
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
                continue;
            }
            if (absolute) continue;
        }
        kept.push_back(c);
    }
    if (absolute) out += '/';
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    // Only a relative path can come out empty, as "a/.." does; it then means the current folder.
    return out.empty() ? std::string(".") : out;
}

// Replaces "~" alone and a leading "~/" only. A text such as "~name", or any text when no home is
// given, comes back merely trimmed.
std::string expand_home(std::string_view text, const std::optional<std::string>& home) {
    std::string t = std::string(base::trim_space(text));
    if (home && t == "~") return *home;
    if (home && t.starts_with("~/")) return base::path_join(*home, t.substr(2));
    return t;
}

std::optional<MaskList> MaskList::compile(std::string_view text, bool case_sensitive) {
    // Ignoring case works by lower-casing both sides: the masks once here, and each name in
    // matches. The flag kept with the set makes sure the two go together.
    std::string folded = case_sensitive ? std::string(text) : lower_utf8(text);
    auto set = base::GlobSet::compile(folded);
    if (!set) return std::nullopt;
    return MaskList(std::move(*set), !case_sensitive);
}

bool MaskList::matches(std::string_view name) const {
    return fold_ ? set_.matches(lower_utf8(name)) : set_.matches(name);
}

// The first listing task is made before the tab is moved out. That is sound because the task
// captures the file system, the tag and the sort order by value and no pointer to the tab, so the
// tab may move again while it runs.
std::pair<Tab, PanelTask> Tab::open(VfsPtr vfs, std::string location) {
    Tab t;
    t.id = g_tab_ids.fetch_add(1);
    t.vfs = std::move(vfs);
    t.location = std::move(location);
    t.path_text = display(t.location);
    t.history = {t.location};
    auto task = t.listing_task(true);
    return {std::move(t), std::move(task)};
}

bool Tab::is_local() const { return vfs && vfs->scheme() == "file"; }

bool Tab::has_up_row() const { return parent_of(location).has_value() || !vfs_stack.empty(); }

// The result is an index into `visible`, so an entry is reached through visible[i]. With an up
// row, row 0 is that row and row 3 is visible[2]; without one, row 3 is visible[3]. A cursor past
// the end gives nothing.
std::optional<std::size_t> Tab::cursor_entry() const {
    const bool up = has_up_row();
    if (up && cursor == 0) return std::nullopt;
    std::size_t i = up ? cursor - 1 : cursor;
    if (i >= visible.size()) return std::nullopt;
    return i;
}

std::optional<std::string> Tab::cursor_name() const {
    auto i = cursor_entry();
    if (!i) return std::nullopt;
    return std::string(entries.name(visible[*i]));
}

std::optional<EntryView> Tab::entry_at_row(std::size_t row) const {
    const bool up = has_up_row();
    if (up && row == 0) return std::nullopt;
    std::size_t i = up ? row - 1 : row;
    if (i >= visible.size()) return std::nullopt;
    return entries[visible[i]];
}

std::vector<EntryView> Tab::visible_entries() const {
    std::vector<EntryView> out;
    out.reserve(visible.size());
    for (auto i : visible) out.push_back(entries[i]);
    return out;
}

PanelTask Tab::listing_task(bool names_first) {
    // A restored archive tab has no listing of its own until the archive is open, so any request
    // for one starts the opening instead. PluginVfsOpened clears archive_to_open to end this.
    if (archive_to_open) return start_plugin_open(archive_to_open->open, archive_to_open->name);
    // Raising the generation makes the results of all earlier listings of this tab stale, even
    // those of the same folder.
    ListingTag tag{id, ++listing_generation, vfs.get(), location};
    // The task uses this raw pointer later; the `fs` captured beside it keeps the object alive,
    // also when the tab has moved to another file system meanwhile.
    auto* local = dynamic_cast<vfs::LocalVfs*>(vfs.get());
    // Taken now because the user may change the order while the task runs. It travels back as
    // sorted_by, and the handler sorts again only if it no longer fits.
    const std::pair<SortKey, bool> full{sort_key, sort_ascending};
    if (!local)
        return PanelTask::run([fs = vfs, tag = std::move(tag), full]() -> PanelAction {
            bool cut = false;
            std::uint32_t unreadable = 0;
            auto action = loaded_action(tag, packed(list_guarded(fs, tag.location, cut, &unreadable)), full);
            // loaded_action returns a ListingLoaded for success and failure alike, so this get
            // cannot throw.
            auto& loaded = std::get<ListingLoaded>(action);
            loaded.cut = cut;
            loaded.unreadable = unreadable;
            return action;
        });
    // A local folder is read in the two steps either way, its names held
    // once by both; with `names_first` the names go out as soon as they are
    // read, so that the first screen is painted while the entries are still
    // being examined.
    return PanelTask::stream(
        [fs = vfs, local, tag = std::move(tag), order = names_order(), full,
         names_first](const std::function<bool(PanelAction)>& sink) {
            std::optional<vfs::LocalVfs::NamesFirst> first;
            try {
                first = local->list_names_first(tag.location, names_first);
            } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the one-step listing answers
            }
            if (!first) {
                sink(loaded_action(tag, packed(list_guarded(fs, tag.location)), full));
                return;
            }
            if (names_first) {
                // Sorted here, before the examination starts, rather than on
                // the event loop while it runs.
                sort_listing(first->names, order.first, order.second, {});
                // A sink that answers false wants no more, and the slower examination of the
                // entries is then not started.
                if (!sink(ListingNames{tag, std::move(first->names), order})) return;
            }
            sink(loaded_action(tag, guarded_listing(first->attributes), full));
        });
}

PanelTask Tab::start_plugin_open(PluginOpener open, std::string name) {
    // Only the latest opening counts: its number goes with the task, and PluginVfsOpened ignores a
    // result whose number is not the pending one. The tab stays at its location until that result
    // arrives.
    ++open_counter;
    pending_open = PendingOpen{std::move(name), open_counter};
    loading = true;
    load_error.reset();
    return PanelTask::run([open = std::move(open), number = open_counter]() -> PanelAction {
        PluginVfsOpened out;
        out.number = number;
        PluginOpened fs = open();
        if (!fs) {
            out.error = std::move(fs.error());
            return out;
        }
        // Stored before the root is listed, so that the file system also travels back when the
        // listing asks for a password; the Password request then passes it on.
        out.vfs = std::move(*fs);
        auto r = packed(list_guarded(out.vfs, "/", out.cut));
        if (r) {
            out.kind = PluginVfsOpened::Kind::Entries;
            out.entries = std::move(*r);
        } else if (r.error().kind() == vfs::VfsErrorKind::PasswordRequired) {
            out.kind = PluginVfsOpened::Kind::PasswordRequired;
        } else {
            out.error = r.error().text();
        }
        return out;
    });
}

PanelTask Tab::begin_plugin_open(PluginOpener open) {
    // The entry under the cursor names the opened file system, and leaving it selects that name
    // again. On the up row or in an empty folder there is no such entry, hence the fallback.
    return start_plugin_open(std::move(open), cursor_name().value_or("(mount)"));
}

PanelTask Tab::start_plugin_open(VfsPtr new_vfs, std::string name) {
    return start_plugin_open([fs = std::move(new_vfs)]() -> PluginOpened { return fs; }, std::move(name));
}

PanelTask Tab::begin_plugin_open(VfsPtr new_vfs) {
    return start_plugin_open(std::move(new_vfs), cursor_name().value_or("(mount)"));
}

// Drops what refers to the entries of one folder. It leaves `entries`, `cursor`, `loading` and the
// history alone, so a caller that changes folder sets those itself.
void Tab::reset_folder_state() {
    marked.clear();
    mark_anchor.reset();
    dir_sizes.clear();
    quick_find.clear();
    load_error.reset();
    attributes_pending = false;
}

// Shows a folder without touching the history, which the callers set beforehand. The rows are
// emptied at once and the listing follows as a task.
PanelTask Tab::load_path(std::string path) {
    location = std::move(path);
    path_text = display(location);
    path_edited = false;
    cursor = 0;
    entries.clear();
    rebuild_view();
    reset_folder_state();
    loading = true;
    completion.reset();
    // A completion delay or listing still under way for the old path text becomes stale.
    ++completion_generation;
    // A caller that wants an entry selected in the new folder must set this after the call, as
    // go_to_parent and go_to_file do.
    reselect_after_load.reset();
    return listing_task(true);
}

PanelTask Tab::navigate(std::string path) {
    // Going to the folder where the history already stands only reloads it, so the history gets no
    // repeated step and the way forward is kept.
    if (history_index < history.size() && base::same_path(history[history_index], path)) return load_path(std::move(path));
    // A new step cuts off the way forward: with a, b, c and the index on b, going to d leaves a,
    // b, d and the index on d.
    if (history_index < history.size()) history.resize(history_index + 1);
    history.push_back(path);
    history_index = history.size() - 1;
    return load_path(std::move(path));
}

void Tab::scroll_to_cursor() {
    scroll_request = ScrollRequest::to_row(cursor);
    // A fresh id sets this request apart from the one before, even when both name the same row.
    scroll_request_id = next_scroll_request_id();
}

std::optional<std::size_t> Tab::row_of_name(std::string_view name) const {
    for (std::size_t k = 0; k < visible.size(); ++k)
        if (entries.name(visible[k]) == name) return row_of_visible(k);
    return std::nullopt;
}

// A name that is not visible leaves the cursor where it is; the scroll is requested in either
// case.
void Tab::select_name(std::string_view name) {
    if (auto row = row_of_name(name)) cursor = *row;
    scroll_to_cursor();
}

// The wish is spent by the first listing that arrives, whether or not the name is found. True
// therefore means that there was a wish, not that the cursor moved.
bool Tab::take_reselect() {
    if (!reselect_after_load) return false;
    const std::string name = std::move(*reselect_after_load);
    reselect_after_load.reset();
    select_name(name);
    return true;
}

void Tab::rebuild_view() {
    // The indices point into `entries`, so sorting or replacing those makes this list wrong until
    // it is built again.
    visible.clear();
    visible.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view name = entries.name(i);
        if (!show_hidden && name.starts_with('.')) continue;
        // Masks hide files only; directories pass whatever the filter is.
        if (filter && !entries.is_dir(i) && !filter->masks.matches(name)) continue;
        visible.push_back(static_cast<std::uint32_t>(i));
    }
    // Fewer rows than before (an entry went, a filter hides some): the
    // cursor stays on a row.
    if (const std::size_t rows = row_count(); cursor >= rows) cursor = rows > 0 ? rows - 1 : 0;
}

bool Tab::is_current(const ListingTag& tag) const {
    // The file system pointer is compared and not followed, so a tag may outlive the object it
    // names.
    return tag.tab_id == id && tag.generation == listing_generation && tag.vfs == vfs.get() && tag.location == location;
}

std::pair<SortKey, bool> Tab::names_order() const {
    // Sizes and times are not known yet: those orders wait for them, the
    // names stand in name order meanwhile.
    const bool by_attributes = sort_key == SortKey::Size || sort_key == SortKey::DateTime;
    return {by_attributes ? SortKey::Name : sort_key, sort_ascending};
}

void Tab::drop_stale_dir_sizes() {
    if (dir_sizes.empty()) return;
    // The set holds views into `entries`, which must not change before the erase below is done. A
    // computed size goes when its name has vanished and also when the name now belongs to a file.
    std::set<std::string_view> dirs;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries.is_dir(i)) dirs.insert(entries.name(i));
    std::erase_if(dir_sizes, [&](const auto& kv) { return !dirs.contains(kv.first); });
}

void Tab::sort_entries() {
    sort_listing(entries, sort_key, sort_ascending, dir_sizes);
    rebuild_view();
}

// Going up from "/a/b" shows "/a" with "b" selected. At the root of a nested file system it
// returns to the outer one and selects the entry that was opened; at an outermost root it does
// nothing.
PanelTask Tab::go_to_parent() {
    if (auto parent = parent_of(location)) {
        // Read before navigate replaces `location`, and stored after it because load_path clears
        // the wish.
        std::optional<std::string> last = base::path_file_name(location);
        auto task = navigate(*parent);
        reselect_after_load = last;
        return task;
    }
    if (vfs_stack.empty()) return PanelTask::none();
    StackedVfs rec = std::move(vfs_stack.back());
    vfs_stack.pop_back();
    vfs = std::move(rec.outer);
    location = rec.outer_location;
    path_text = display(location);
    path_edited = false;
    // The old steps are paths inside the file system just left and mean nothing in the outer one,
    // so the history starts anew.
    history = {location};
    history_index = 0;
    entries.clear();
    rebuild_view();
    reset_folder_state();
    loading = true;
    reselect_after_load = rec.reselect;
    cursor = 0;
    return listing_task(true);
}

// Moves only when the file lies in another folder, and then the selection waits for the listing.
// In the folder already shown the name is selected at once, without reading the folder again.
PanelTask Tab::go_to_file(const std::string& path) {
    auto name = base::path_file_name(path);
    if (!name) return PanelTask::none();
    auto parent = parent_of(path);
    if (parent && !base::same_path(*parent, location)) {
        auto task = navigate(*parent);
        reselect_after_load = *name;
        return task;
    }
    select_name(*name);
    return PanelTask::none();
}

void Tab::toggle_cursor_mark(TabRequests& out) {
    auto i = cursor_entry();
    if (!i) return;
    std::string name(entries.name(visible[*i]));
    // A mark that was there is removed and nothing more happens; only a newly marked directory
    // asks to be measured.
    if (marked.erase(name)) return;
    marked.insert(name);
    if (std::any_of(entries.begin(), entries.end(), [&](const EntryView& x) { return x.name == name && x.is_dir; }))
        out.push_back(tab_request::MeasureDirs{{std::move(name)}});
}

// Works on visible entries, directories included, so marks on hidden or filtered names stay as
// they are. A mask that does not compile changes nothing.
void Tab::mark_by_mask(std::string_view mask, bool select, bool case_sensitive) {
    auto list = MaskList::compile(mask, case_sensitive);
    if (!list) return;
    for (auto i : visible) {
        const std::string_view name = entries.name(i);
        if (!list->matches(name)) continue;
        if (select)
            marked.emplace(name);
        else
            marked.erase(std::string(name));
    }
}

std::string Tab::location_prefix() const {
    if (vfs_stack.empty()) return vfs ? vfs->base_url() : std::string();
    const std::string scheme = vfs ? vfs->scheme() : std::string("file");
    // A listing of its own (trash, search results) shows its name.
    if (scheme == "trash") return i18n::tr("tab-trash");
    if (scheme == "search") return i18n::tr("tab-search");
    const auto& root = vfs_stack.front();
    std::string out = root.outer ? root.outer->base_url() : std::string();
    // Each level adds the folder it was opened from and the name opened there. With an empty base
    // URL, "a.zip" in "/home" and "b.zip" in its folder "/x" give "/home/a.zip/x/b.zip".
    for (const auto& s : vfs_stack) out += display(base::path_join(s.outer_location, s.reselect));
    return out;
}

std::string Tab::location_text() const {
    std::string prefix = location_prefix();
    std::string inner = display(location);
    // A base URL ends in "/" or a host name; a nested file system's path
    // follows its container's name after one "/".
    if (!prefix.empty() && prefix.ends_with('/') && inner.starts_with('/')) inner.erase(0, 1);
    return prefix + inner;
}

std::string Tab::bar_text() const { return path_edited ? path_text : location_text(); }

// The reverse of location_text: strips this tab's prefix and gives the path inside its file
// system, or nothing when the text points elsewhere. Without a prefix the whole trimmed text is
// the path.
std::optional<std::string> Tab::inner_path_of(std::string_view text) const {
    text = base::trim_space(text);
    const std::string prefix = location_prefix();
    if (prefix.empty()) return std::string(text);
    if (!text.starts_with(prefix)) return std::nullopt;
    std::string rest(text.substr(prefix.size()));
    if (rest.empty() || prefix.ends_with('/')) return "/" + rest;
    if (!rest.starts_with('/')) return std::nullopt;  // "a.zip" is not in "a.zipper"
    return rest;
}

std::string Tab::saved_location() const {
    if (archive_to_open) {
        // While the archive is not open, `location` is still the folder that holds it. Folder
        // "/d", name "a.zip" and inner path "/x" give "/d/a.zip/x"; an inner path of "/" adds
        // nothing.
        std::string archive = location_text();
        if (!archive.ends_with('/')) archive += '/';
        archive += display(archive_to_open->name);
        return archive_to_open->inner == "/" ? archive : archive + display(archive_to_open->inner);
    }
    const std::string scheme = vfs ? vfs->scheme() : std::string("file");
    // Trash and search results come back as the folder they were opened from.
    if (scheme == "trash" || scheme == "search") return (vfs ? vfs->base_url() : std::string()) + display(location);
    return location_text();
}

// Joins the chosen name to the folder that was listed and goes there: "/usr" and "lib" lead to
// "/usr/lib/". An index past the end, or no open list, does nothing.
PanelTask Tab::accept_completion(std::size_t index, const TabEnv& env) {
    if (!completion || index >= completion->items.size()) return PanelTask::none();
    std::string path = base::path_join(completion->base, completion->items[index]);
    std::string text = display(path);
    if (!text.ends_with('/')) text.push_back('/');
    std::string home = env.home_dir_or_root ? env.home_dir_or_root() : "/";
    return navigate(expand_home(text, home));
}

// One handler per panel action; a PanelAction alternative without its
// handler does not compile.
TabAnswer Tab::apply_action(PanelAction action, const TabEnv& env) {
    TabAnswer answer;
    // The handlers get the action by reference and may move its contents out, since nothing reads
    // it afterwards.
    answer.task = std::visit([&](auto& a) { return on(a, env, answer.requests); }, action);
    return answer;
}

PanelTask Tab::on(Nothing&, const TabEnv&, TabRequests&) {
    return PanelTask::none();
}

PanelTask Tab::on(ListingLoaded& a, const TabEnv& env, TabRequests&) {
    // Only the listing last asked for, of this tab, its file system
    // and its folder, is applied.
    if (!is_current(a.tag)) return PanelTask::none();
    if (a.failed) {
        // A local folder that is gone sends the tab home; whether it is
        // gone is looked at on the pool.
        if (is_local() && env.is_local_dir && !base::same_path(location, home_of(env)))
            return PanelTask::run([is_dir = env.is_local_dir, tag = a.tag, error = a.error]() -> PanelAction {
                return ListingFailed{tag, error, !is_dir(tag.location)};
            });
        return on_listing_failed(a.error);
    }
    listing_cut = a.cut;
    listing_unreadable = a.unreadable;
    // The cursor stays on its entry, which a sort by size or time or a
    // reload of a changed folder may move; it keeps its row only when the
    // entry is gone. The view is left where the user has it otherwise.
    const bool names_shown = attributes_pending;
    // Read before `entries` is replaced, because the name is found through `visible`, whose
    // indices belong to the old listing.
    const std::optional<std::string> at = cursor_name();
    entries = std::move(a.entries);
    // Must come before the choice below: when no computed size is left, a listing already sorted
    // by size can stand.
    drop_stale_dir_sizes();
    // Sorted off the event loop already, unless the order changed since or
    // computed folder sizes take part in it.
    if (a.sorted_by == std::pair{sort_key, sort_ascending} && (sort_key != SortKey::Size || dir_sizes.empty()))
        rebuild_view();
    else
        sort_entries();
    loading = false;
    attributes_pending = false;
    load_error.reset();
    // The order of the cases matters. A wished name goes first, then the entry the cursor was on,
    // looked up by name since rebuild_view may have moved the cursor: an entry that went from row
    // 2 to row 5 takes it along. Otherwise the view scrolls only if no names were shown before.
    if (take_reselect()) {
    } else if (auto row = at ? row_of_name(*at) : std::nullopt; row && *row != cursor) {
        cursor = *row;
        scroll_to_cursor();
    } else if (!names_shown) {
        scroll_to_cursor();
    }
    return PanelTask::none();
}

PanelTask Tab::on(ListingFailed& a, const TabEnv& env, TabRequests&) {
    // Checked again because the look at the folder took its own trip to the pool, and the tab may
    // have moved on.
    if (!is_current(a.tag)) return PanelTask::none();
    // When home itself is missing the error is shown, as navigating there again would fail in the
    // same way without end.
    if (a.gone && !base::same_path(location, home_of(env))) return navigate(home_of(env));
    return on_listing_failed(a.error);
}

// The entries on show are kept; only the notes about a cut or partly unreadable listing are
// dropped.
PanelTask Tab::on_listing_failed(const std::string& error) {
    loading = false;
    load_error = error;
    listing_cut = false;
    listing_unreadable = 0;
    return PanelTask::none();
}

PanelTask Tab::on(ListingNames& a, const TabEnv&, TabRequests&) {
    if (!is_current(a.tag)) return PanelTask::none();
    // A reload keeps the cursor on its entry (a new folder starts empty).
    const std::optional<std::string> at = cursor_name();
    entries = std::move(a.entries);
    // Tells ListingLoaded that the names are already on screen, so that it does not scroll a
    // second time without need. `loading` stays set until then.
    attributes_pending = true;
    drop_stale_dir_sizes();
    // Names or extensions sort without the computed sizes, so names sorted
    // in the order asked for stand as they come.
    const auto order = names_order();
    if (a.sorted_by != order) sort_listing(entries, order.first, order.second, dir_sizes);
    rebuild_view();
    // The wish is used up here. When the full listing comes, the cursor is kept by name like any
    // other.
    if (take_reselect()) return PanelTask::none();
    if (auto row = at ? row_of_name(*at) : std::nullopt) cursor = *row;
    scroll_to_cursor();
    return PanelTask::none();
}

PanelTask Tab::on(GoTo& a, const TabEnv&, TabRequests&) {
    return navigate(a.path);
}

PanelTask Tab::on(GoToLocal& a, const TabEnv& env, TabRequests&) {
    // A local tab keeps its file system. Any other one gets a new local one and forgets the nested
    // ones it was in, so going up no longer leads back into them.
    if (!is_local()) {
        vfs = env.new_local_vfs();
        vfs_stack.clear();
    }
    return navigate(a.path);
}

PanelTask Tab::on(GoToParent&, const TabEnv&, TabRequests&) {
    return go_to_parent();
}

PanelTask Tab::on(OpenCursor&, const TabEnv&, TabRequests& out) {
    if (has_up_row() && cursor == 0) return go_to_parent();
    auto i = cursor_entry();
    if (!i) return PanelTask::none();
    // An owned entry rather than a view, because navigate clears the listing that a view would
    // look into.
    const VfsEntry e = entries[visible[*i]].to_entry();
    if (e.is_dir) return navigate(base::path_join(location, e.name));
    const std::string scheme = vfs ? vfs->scheme() : std::string();
    if (scheme == "search" || scheme == "trash") {
        // The list of results is left first, since the name is then used as a path in the file
        // system below it. go_to_file selects the entry there, in its own folder.
        if (!vfs_stack.empty()) {
            StackedVfs rec = std::move(vfs_stack.back());
            vfs_stack.pop_back();
            vfs = std::move(rec.outer);
        }
        dir_sizes.clear();
        mark_anchor.reset();
        return go_to_file(e.name);
    }
    if (scheme == "file") out.push_back(tab_request::OpenFile{base::path_join(location, e.name)});
    return PanelTask::none();
}

PanelTask Tab::on(Reread&, const TabEnv&, TabRequests&) {
    // Unlike load_path, this leaves entries, marks and cursor as they are until the result
    // arrives.
    return listing_task();
}

PanelTask Tab::on(CursorUp&, const TabEnv&, TabRequests&) {
    if (cursor > 0) --cursor;
    scroll_to_cursor();
    return PanelTask::none();
}

PanelTask Tab::on(CursorDown&, const TabEnv&, TabRequests&) {
    std::size_t n = row_count();
    // The row count is tested first because n - 1 would wrap around for an empty list.
    if (n > 0 && cursor < n - 1) ++cursor;
    scroll_to_cursor();
    return PanelTask::none();
}

PanelTask Tab::on(PageUp&, const TabEnv&, TabRequests&) {
    // Compared before subtracting, because the unsigned cursor would wrap below row 0.
    cursor = cursor < kPageRows ? 0 : cursor - kPageRows;
    scroll_to_cursor();
    return PanelTask::none();
}

PanelTask Tab::on(PageDown&, const TabEnv&, TabRequests&) {
    std::size_t n = row_count();
    // A step past the end stops on the last row.
    cursor = n == 0 ? 0 : std::min(cursor + kPageRows, n - 1);
    scroll_to_cursor();
    return PanelTask::none();
}

PanelTask Tab::on(CursorFirst&, const TabEnv&, TabRequests&) {
    cursor = 0;
    scroll_to_cursor();
    return PanelTask::none();
}

PanelTask Tab::on(CursorLast&, const TabEnv&, TabRequests&) {
    std::size_t n = row_count();
    cursor = n == 0 ? 0 : n - 1;
    scroll_to_cursor();
    return PanelTask::none();
}

PanelTask Tab::on(Scrolled& a, const TabEnv&, TabRequests&) {
    scroll_offset = {a.offset, a.viewport};
    return PanelTask::none();
}

PanelTask Tab::on(SetCursor& a, const TabEnv&, TabRequests&) {
    // The row is stored unchecked; cursor_entry gives nothing for one past the end. No scroll is
    // requested, unlike after the cursor keys.
    cursor = a.row;
    completion.reset();
    return PanelTask::none();
}

PanelTask Tab::on(ActivateRow& a, const TabEnv&, TabRequests& out) {
    cursor = a.row;
    if (has_up_row() && cursor == 0) return go_to_parent();
    const std::optional<EntryView> e = entry_at_row(cursor);
    if (!e) return PanelTask::none();
    // The path is joined into a string of its own before navigate clears the entries that `e`
    // looks into.
    if (e->is_dir) return navigate(base::path_join(location, e->name));
    if (is_local()) out.push_back(tab_request::SystemOpen{base::path_join(location, e->name)});
    return PanelTask::none();
}

PanelTask Tab::on(ToggleMarkAt& a, const TabEnv&, TabRequests& out) {
    cursor = a.row;
    toggle_cursor_mark(out);
    return PanelTask::none();
}

PanelTask Tab::on(MarkRangeTo& a, const TabEnv&, TabRequests&) {
    cursor = a.row;
    completion.reset();
    auto i = cursor_entry();
    if (!i) return PanelTask::none();
    // Done only once the row is known to hold an entry, so a range ending on the up row leaves the
    // marks alone.
    if (!a.keep) marked.clear();
    const std::string name(entries.name(visible[*i]));
    std::optional<std::size_t> anchor_pos;
    // The anchor is kept as a name, so it still finds its entry after a sort. If that entry is not
    // visible, a new anchor starts at the cursor.
    if (mark_anchor) {
        for (std::size_t k = 0; k < visible.size(); ++k)
            if (entries.name(visible[k]) == *mark_anchor) {
                anchor_pos = k;
                break;
            }
    }
    if (anchor_pos) {
        // The range runs either way: anchor 5 and cursor 2 mark indices 2 to 5. The anchor stays,
        // so the next range starts from it too. lo and hi refer to the two optionals' values,
        // which outlive the loop.
        auto [lo, hi] = std::minmax(*anchor_pos, *i);
        for (std::size_t k = lo; k <= hi; ++k) marked.emplace(entries.name(visible[k]));
    } else {
        mark_anchor = name;
        marked.insert(name);
    }
    return PanelTask::none();
}

PanelTask Tab::on(SortBy& a, const TabEnv&, TabRequests&) {
    if (a.key == sort_key) {
        sort_ascending = !sort_ascending;
    } else {
        sort_key = a.key;
        sort_ascending = true;
    }
    // Sorts what is loaded without a new listing; a listing still under way notices the changed
    // order when it arrives.
    sort_entries();
    return PanelTask::none();
}

PanelTask Tab::on(ToggleHidden&, const TabEnv&, TabRequests&) {
    show_hidden = !show_hidden;
    rebuild_view();
    cursor = 0;
    return PanelTask::none();
}

PanelTask Tab::on(QuickFind& a, const TabEnv&, TabRequests&) {
    quick_find += a.ch;
    // Each key outdates the timers of the keys before it, so the text is cleared only when the
    // last timer runs out.
    ++quick_find_generation;
    // The search runs from the top with all the letters so far, so "d" and then "o" finds the
    // first name beginning with "do". Without a match the cursor stays and the text is kept.
    const std::string needle = lower_utf8(quick_find);
    for (std::size_t k = 0; k < visible.size(); ++k) {
        // Search hits are named by their whole paths: their file name counts.
        std::string_view name = entries.name(visible[k]);
        if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
        if (lower_utf8(name).starts_with(needle)) {
            cursor = row_of_visible(k);
            scroll_to_cursor();
            break;
        }
    }
    return PanelTask::after(kQuickFindExpiry, QuickFindExpired{quick_find_generation});
}

PanelTask Tab::on(ClearQuickFind&, const TabEnv&, TabRequests&) {
    quick_find.clear();
    return PanelTask::none();
}

PanelTask Tab::on(QuickFindExpired& a, const TabEnv&, TabRequests&) {
    if (a.generation == quick_find_generation) quick_find.clear();
    return PanelTask::none();
}

PanelTask Tab::on(PathTextEdited& a, const TabEnv&, TabRequests&) {
    path_text = std::move(a.text);
    path_edited = true;
    // Each edit outdates the delays and listings of the ones before, so folders are proposed only
    // for the latest text.
    ++completion_generation;
    return PanelTask::after(kCompletionDelay, CompletionDue{completion_generation});
}

PanelTask Tab::on(PathSubmit&, const TabEnv& env, TabRequests& out) {
    // A proposal picked in the list goes before the text in the bar.
    if (completion && completion->selected)
        return accept_completion(static_cast<std::size_t>(*completion->selected), env);
    // What was typed goes in its normal form, so that the bar shows it so.
    const std::string text =
        normal_location(expand_home(normal_location(base::trim_space(bar_text())), home_of(env)));
    if (auto inner = inner_path_of(text)) return navigate(*inner);
    // Outside this tab's file system: a URL of another server is opened
    // through the connection dialog; anything else is a local path.
    if (text.find("://") != std::string::npos) {
        out.push_back(tab_request::OpenFailed{i18n::tr("path-bar-other-server"), i18n::tr("path-bar-cannot-go")});
        return PanelTask::none();
    }
    std::string path = text;
    if (!path.starts_with('/')) {
        out.push_back(tab_request::OpenFailed{i18n::tr("path-bar-not-absolute"), i18n::tr("path-bar-cannot-go")});
        return PanelTask::none();
    }
    // Handled directly instead of being sent as an action; it takes the tab out of a nested or
    // remote file system.
    GoToLocal local{std::move(path)};
    return on(local, env, out);
}

PanelTask Tab::on(PathRevert&, const TabEnv&, TabRequests&) {
    path_edited = false;
    path_text = display(location);
    path_edited = false;
    completion.reset();
    ++completion_generation;
    return PanelTask::none();
}

PanelTask Tab::on(CompletionDue& a, const TabEnv& env, TabRequests&) {
    if (a.generation != completion_generation) return PanelTask::none();
    // Only folders of this tab's own file system are proposed.
    const std::optional<std::string> inner = inner_path_of(bar_text());
    const std::string typed = inner.value_or(std::string());
    auto slash = typed.rfind('/');
    // Without a "/" there is no folder to list, so an open list of proposals closes.
    if (slash == std::string::npos) {
        completion.reset();
        return PanelTask::none();
    }
    // "/usr/lo" splits into the folder "/usr" and the beginning "lo"; for "/us" the slash is the
    // root itself and must be kept as the folder.
    std::string folder = slash == 0 ? std::string("/") : typed.substr(0, slash);
    std::string prefix = typed.substr(slash + 1);
    folder = expand_home(folder, home_of(env));
    return PanelTask::run([fs = vfs, tab = id, folder, prefix, gen = completion_generation]() -> PanelAction {
        // A failed listing is passed on as an empty one, which closes the proposals without an
        // error message.
        auto r = list_guarded(fs, folder);
        return CompletionListed{tab, fs.get(), folder, prefix,
                                r ? std::move(*r) : std::vector<VfsEntry>{}, gen};
    });
}

PanelTask Tab::on(CompletionListed& a, const TabEnv&, TabRequests&) {
    if (a.generation != completion_generation || a.tab_id != id || a.vfs != vfs.get())
        return PanelTask::none();
    auto hits = dir_completions(a.entries, a.prefix);
    if (hits.empty())
        completion.reset();
    else
        completion = PathCompletion{std::nullopt, a.folder, std::move(hits)};
    return PanelTask::none();
}

PanelTask Tab::on(CompletionPick& a, const TabEnv& env, TabRequests&) {
    return accept_completion(a.index, env);
}

PanelTask Tab::on(CompletionCycle& a, const TabEnv&, TabRequests&) {
    if (!completion) return PanelTask::none();
    const auto n = static_cast<std::int64_t>(completion->items.size());
    if (n == 0) {
        completion->selected.reset();
    } else if (completion->selected) {
        // The remainder of a negative number is negative in C++, so n is added before the second
        // one: of 3 items, a step of -1 from item 0 gives -1, then 2.
        std::int64_t i = ((*completion->selected + a.step) % n + n) % n;
        completion->selected = static_cast<std::int32_t>(i);
    } else {
        // With nothing selected, a backward step starts at the last item and any other at the
        // first.
        completion->selected = static_cast<std::int32_t>(a.step < 0 ? n - 1 : 0);
    }
    return PanelTask::none();
}

PanelTask Tab::on(CompletionDismiss&, const TabEnv&, TabRequests&) {
    completion.reset();
    return PanelTask::none();
}

PanelTask Tab::on(ToggleMark&, const TabEnv&, TabRequests& out) {
    toggle_cursor_mark(out);
    return PanelTask::none();
}

PanelTask Tab::on(InvertMarks&, const TabEnv&, TabRequests&) {
    // Marks on hidden or filtered entries are not inverted; they stay set.
    for (auto i : visible) {
        std::string name(entries.name(i));
        if (!marked.erase(name)) marked.insert(std::move(name));
    }
    return PanelTask::none();
}

PanelTask Tab::on(MarkAll&, const TabEnv&, TabRequests&) {
    for (auto i : visible) marked.emplace(entries.name(i));
    return PanelTask::none();
}

PanelTask Tab::on(ClearMarks&, const TabEnv&, TabRequests&) {
    marked.clear();
    return PanelTask::none();
}

PanelTask Tab::on(MarkByMask& a, const TabEnv&, TabRequests&) {
    mark_by_mask(a.mask, a.select, a.case_sensitive);
    return PanelTask::none();
}

PanelTask Tab::on(MarkCursorExtension& a, const TabEnv&, TabRequests&) {
    auto name = cursor_name();
    if (!name) return PanelTask::none();
    auto dot = name->rfind('.');
    // Names without a usable extension, such as "README", ".profile" or "name.", mark nothing. For
    // "a.tar.gz" only the last part counts, so the mask is "*.gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) return PanelTask::none();
    mark_by_mask("*." + name->substr(dot + 1), a.select, false);
    return PanelTask::none();
}

PanelTask Tab::on(HistoryBack&, const TabEnv&, TabRequests&) {
    if (history_index == 0 || history.empty()) return PanelTask::none();
    --history_index;
    // navigate would cut off the way forward, so only the index moves and the folder is loaded
    // directly.
    return load_path(history[history_index]);
}

PanelTask Tab::on(HistoryForward&, const TabEnv&, TabRequests&) {
    // Written as a sum so that an empty history also ends here, where size() - 1 would wrap
    // around.
    if (history_index + 1 >= history.size()) return PanelTask::none();
    ++history_index;
    return load_path(history[history_index]);
}

PanelTask Tab::on(SetFilter& a, const TabEnv&, TabRequests&) {
    std::string text = a.text ? std::string(base::trim_space(*a.text)) : std::string();
    // An empty text removes the filter, while one that does not compile leaves the filter in force
    // unchanged.
    if (text.empty()) {
        filter.reset();
    } else if (auto masks = MaskList::compile(text, true)) {
        filter = NameFilter{text, std::move(*masks)};
    }
    rebuild_view();
    cursor = 0;
    return PanelTask::none();
}

PanelTask Tab::on(PluginVfsOpened& a, const TabEnv&, TabRequests& out) {
    if (!pending_open || pending_open->number != a.number) return PanelTask::none();
    PendingOpen p = std::move(*pending_open);
    pending_open.reset();
    std::optional<ArchiveToOpen> restored = std::move(archive_to_open);
    // Moving from an optional leaves it engaged, so it has to be reset. Otherwise listing_task,
    // also the one called below, would start opening the archive again.
    archive_to_open.reset();
    if (a.kind == PluginVfsOpened::Kind::PasswordRequired) {
        loading = false;
        out.push_back(tab_request::Password{p.name, std::move(a.vfs)});
        return PanelTask::none();
    }
    if (a.kind == PluginVfsOpened::Kind::Error) {
        loading = false;
        if (!restored) {
            out.push_back(tab_request::OpenFailed{a.error});
            return PanelTask::none();
        }
        // A saved archive tab that no longer opens shows the archive's folder.
        out.push_back(tab_request::OpenFailed{
            i18n::tr_args("alert-tab-archive-body",
                          {{"path", display(base::path_join(location, p.name))}, {"error", a.error}}),
            i18n::tr("alert-tab-archive")});
        // `location` was never changed, so this lists the folder that holds the archive.
        loading = true;
        return listing_task(true);
    }
    // Saves the outer folder and file system before both are replaced. go_to_parent takes them
    // back from here and selects the entry by this name.
    vfs_stack.push_back(StackedVfs{location, p.name, vfs});
    vfs = std::move(a.vfs);
    location = "/";
    path_text = display(location);
    path_edited = false;
    history = {location};
    history_index = 0;
    cursor = 0;
    entries = std::move(a.entries);
    reset_folder_state();
    listing_cut = a.cut;
    loading = false;
    ++listing_generation;  // a listing of the outer folder still running is stale now
    sort_entries();
    // A restored tab goes on to its saved folder, which becomes the only step of the history. The
    // root entries just applied are replaced by that listing.
    if (restored && restored->inner != "/") {
        history = {restored->inner};
        return load_path(restored->inner);
    }
    return PanelTask::none();
}

PanelTask Tab::on(GoToFile& a, const TabEnv&, TabRequests&) {
    return go_to_file(a.path);
}

PanelTask Tab::on(ReloadAndSelect& a, const TabEnv&, TabRequests&) {
    auto name = base::path_file_name(a.path);
    if (!name) return PanelTask::none();
    auto parent = parent_of(a.path);
    PanelTask task;
    if (parent && !base::same_path(*parent, location)) {
        task = navigate(*parent);
    } else {
        // In the folder already shown, the present rows stay until the new listing arrives.
        loading = true;
        task = listing_task();
    }
    // Set after navigate, which clears it, and still in time, because the listing is applied only
    // as a later action.
    reselect_after_load = *name;
    return task;
}

}  // namespace zorvik::app
