// The main dispatcher: start-up, the message arms, the common tail, panel
// actions, tabs, jobs, directory sizes and the copy gestures.
#include "app/app.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/panel_helpers.hpp"
#include "app/tab_title.hpp"
#include "config/load_save.hpp"
#include "i18n/i18n.hpp"
#include "vfs/local_vfs.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/plugin_host/remote_vfs.hpp"
#include "zorvik/plugin_host/selection.hpp"
#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

namespace {

using base::Overloaded;

// A null handle counts as not local, so callers can pass a tab's or an item's handle without
// checking it first.
bool is_local_vfs(const VfsPtr& v) { return v && v->scheme() == "file"; }

}  // namespace

ops::Refresh job_refresh(std::optional<PanelSide> first, std::optional<PanelSide> second) {
    // A side that is not given becomes ops::kNoSide, so the result has two entries whatever was
    // passed. The job handlers turn the bytes back with PanelSide::from_index and skip one that
    // gives no side. A copy that touches one panel passes the same side twice, and
    // on(JobChainProgress) drops the repeat.
    auto byte = [](std::optional<PanelSide> s) {
        return s ? static_cast<std::uint8_t>(s->index()) : ops::kNoSide;
    };
    return {byte(first), byte(second)};
}

App::App(AppEnv e) : env(std::move(e)) {}

// Hands a tab just the three hooks it may use. It is built afresh for each tab action, so there is
// no second copy of the environment to keep in step.
TabEnv App::tab_env() const {
    TabEnv t;
    t.new_local_vfs = env.new_local_vfs;
    t.home_dir_or_root = env.home_dir_or_root;
    t.is_local_dir = env.is_local_dir;
    return t;
}

namespace {

// The disk work of opening a saved location, done on the pool but before
// the first paint.
struct PlaceProbe {
    // The hooks are copied out of AppEnv so that a pool task owning the probe touches no App state
    // while it runs.
    std::function<bool(const std::string&)> is_local_dir;
    std::function<std::optional<std::uint32_t>(const std::string&)> local_mode;
    std::function<std::string(const std::string&)> sniff_mime;

    explicit PlaceProbe(const AppEnv& env)
        : is_local_dir(env.is_local_dir), local_mode(env.local_mode), sniff_mime(env.sniff_mime) {}

    // Sorts a location into one of three results: a folder (is_dir), a path in or at a regular
    // file (folder, archive and mime), or an empty place. Anything with "://" in it is a network
    // address and stays empty without touching the disk; open_saved_location() then matches it
    // against the saved connections.
    msg::SavedPlace read(const std::string& location) const {
        msg::SavedPlace place;
        if (location.find("://") != std::string::npos) return place;
        // Without the is_local_dir hook each local location counts as a folder and the next line
        // returns. The unchecked calls to the hook further down are therefore reached only when it
        // is set.
        place.is_dir = !is_local_dir || is_local_dir(location);
        if (place.is_dir || !location.starts_with('/')) return place;
        // The nearest folder above the location, and the file of it the
        // rest of the location lies in.
        std::string folder = location;
        while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
        std::string archive;
        // Climbs one level per round until the parent is a real folder; archive trails one step
        // behind folder. For /home/a/x.zip/docs with x.zip a file, round one gives archive
        // /home/a/x.zip/docs and folder /home/a/x.zip, which is no folder; round two gives archive
        // /home/a/x.zip and folder /home/a, and the loop stops.
        while (folder != "/") {
            archive = folder;
            folder = base::path_parent(folder);
            if (folder.empty()) folder = "/";
            if (is_local_dir(folder)) break;
        }
        // archive is still empty when the location was "/" itself, which does not enter the loop.
        // The folder is asked about again because the loop can also end by reaching "/" without a
        // yes.
        if (archive.empty() || !is_local_dir(folder)) return place;
        // No hook and no readable mode both come out as nullopt. Besides a missing entry this also
        // turns away devices, sockets and pipes, so their content is not sniffed.
        const auto mode = local_mode ? local_mode(archive) : std::nullopt;
        if (!mode || !S_ISREG(*mode)) return place;  // gone: an old saved folder, as before
        place.folder = std::move(folder);
        // Must come before archive is moved out on the next line. The fallback type still lets a
        // packer be looked for, since the selection gets the file name as well as the type.
        place.mime = sniff_mime ? sniff_mime(archive) : std::string("application/octet-stream");
        place.archive = std::move(archive);
        return place;
    }
};

}  // namespace

std::pair<std::unique_ptr<App>, AppTask> App::start(config::Config cfg, std::optional<std::string> path, AppEnv env,
                                                    std::vector<plugin_host::PluginManifest> manifests,
                                                    std::string program_dir) {
    std::unique_ptr<App> app(new App(std::move(env)));
    app->manifests = std::move(manifests);
    app->program_dir = std::move(program_dir);
    app->config = std::move(cfg);
    app->config_path = std::move(path);
    app->keymap = cmd::default_keybindings();
    // The user's bindings are laid over the defaults, so the default keymap has to be in place
    // first.
    cmd::apply_user_keybindings(app->keymap, app->config.keybindings);
    AppTask task;
    const std::string home = app->env.home_dir_or_root ? app->env.home_dir_or_root() : std::string("/");
    // Keeps a finite saved ratio between 0.1 and 0.9: a saved 0.02 becomes 0.1, so neither panel
    // starts too narrow to reach.
    if (std::isfinite(app->config.split_ratio)) app->config.split_ratio = std::clamp(app->config.split_ratio, 0.1f, 0.9f);
    const VfsPtr local = app->env.new_local_vfs();
    for (PanelSide side : {kLeft, kRight}) {
        auto locations = side == kLeft ? app->config.left_tabs : app->config.right_tabs;
        // Guarantees at least one tab per side. The clamp of the active index below relies on it:
        // size() - 1 would wrap around for an empty list.
        if (locations.empty()) locations.push_back(home);
        // Until the disk has said what each saved location is, a tab that
        // does not list stands in for it: the first paint does not wait.
        std::vector<msg::SavedTab> saved;
        for (auto& loc : locations) {
            Tab tab = Tab::open(local, loc).first;
            saved.push_back({tab.id, loc, {}});
            app->panels[side].tabs.push_back(std::move(tab));
        }
        const std::size_t want = side == kLeft ? app->config.left_active : app->config.right_active;
        // A saved index past the end falls back to the last tab: with 3 tabs, a saved 5 becomes 2.
        app->panels[side].active = std::min(want, app->panels[side].tabs.size() - 1);
        task.add(AppTask::run([probe = PlaceProbe(app->env), side, saved = std::move(saved)]() mutable -> Message {
            for (auto& t : saved) t.place = probe.read(t.location);
            return msg::SavedTabsRead{side, std::move(saved)};
        }));
    }
    app->sync_tab_bars();
    // The drive list is not read here: the window reads it once its first
    // frame is on the screen (`drive_list_task`).
    app->update_offer = pending_offer(app->config);
    return {std::move(app), std::move(task)};
}

// Only the disk is read in the task. Matching connections and plugins needs App state, so it waits
// for on(SavedPlaceRead).
AppTask App::read_saved_place(std::string location, PanelSide side, bool new_tab) {
    return AppTask::run([probe = PlaceProbe(env), location = std::move(location), side, new_tab]() mutable -> Message {
        // Has to be read before the next line moves location into the answer.
        msg::SavedPlace place = probe.read(location);
        return msg::SavedPlaceRead{side, new_tab, std::move(location), std::move(place)};
    });
}

AppTask App::on(msg::SavedPlaceRead& m) {
    // Without new_tab the target is whichever side is active when the answer arrives; m.side
    // counts only for a new tab.
    if (!m.new_tab) {
        // A bookmark of a local folder goes there in the active tab.
        if (m.place.is_dir) return run_panel_action(active_side, panel::GoToLocal{std::move(m.location)});
        return open_bookmarked_place(m.location, m.place);
    }
    const std::string home = env.home_dir_or_root ? env.home_dir_or_root() : std::string("/");
    auto [tab, t] = open_saved_location(m.location, m.place, env.new_local_vfs(), home);
    // The order matters from here on: the tab must be in the panel before store_tabs_in_config()
    // copies the tabs, begin_tab_load() works on the active tab, which is now the new one, and
    // save_config() takes its snapshot last so that it includes the tab.
    panels[m.side].push_active(std::move(tab));
    active_side = m.side;
    store_tabs_in_config();
    AppTask out = panel_task(std::move(t), m.side);
    begin_tab_load(m.side);
    out.add(save_config());
    return out;
}

AppTask App::on(msg::SavedTabsRead& m) {
    auto& panel = panels[m.side];
    const std::string home = env.home_dir_or_root ? env.home_dir_or_root() : std::string("/");
    const VfsPtr local = env.new_local_vfs();
    AppTask out;
    for (std::size_t i = 0; i < m.tabs.size() && i < panel.tabs.size(); ++i) {
        const msg::SavedTab& saved = m.tabs[i];
        // A tab closed, moved or sent elsewhere meanwhile stays as it is.
        if (panel.tabs[i].id != saved.tab_id || panel.tabs[i].location != saved.location) continue;
        auto [tab, t] = open_saved_location(saved.location, saved.place, local, home);
        panel.tabs[i] = std::move(tab);
        // The active tab lists now; the others list once, when they are
        // selected (an answer for a tab that is not shown would be dropped,
        // and a network tab would log in for nothing).
        if (i == panel.active) out.add(panel_task(std::move(t), m.side));
    }
    sync_tab_bars();
    return out;
}

// Tries, in this order, a saved network connection, an archive, the local folder and finally home;
// the first that fits wins. A connection that yields no handle is no error here: the search simply
// goes on, and since a network address has an empty place it ends at home.
std::pair<Tab, PanelTask> App::open_saved_location(const std::string& location, const msg::SavedPlace& place,
                                                   const VfsPtr& local, const std::string& home) {
    if (env.keyring && env.connect_vfs) {
        if (auto saved = connection::match_saved_location(manifests, config.network_shares, *env.keyring, location)) {
            const auto& section = saved->manifest->connection;
            const auto mask = section ? plugin_host::secret_field_mask(*section) : std::vector<bool>{};
            // No plugin process starts here: the tab's first listing starts it.
            if (VfsPtr vfs = env.connect_vfs(plugin_host::resolve_plugin_exe(*saved->manifest, program_dir),
                                             std::move(saved->values), saved->base_url, mask))
                return Tab::open(std::move(vfs), saved->path);
        }
    }
    if (auto in_archive = open_saved_archive(place, location, local)) return std::move(*in_archive);
    // A local folder; one that is gone, or a network location no saved
    // connection covers, opens the home folder.
    return Tab::open(local, place.is_dir ? location : home);
}

// Opens the folder that holds the archive and leaves a note in the tab to enter the archive on its
// first listing. An empty result tells open_saved_location() to go on to its last choice, the
// folder or home.
std::optional<std::pair<Tab, PanelTask>> App::open_saved_archive(const msg::SavedPlace& place,
                                                                 const std::string& location, const VfsPtr& local) {
    // PlaceProbe::read() fills archive only for a regular file, so an empty one means there is
    // nothing to unpack.
    if (place.archive.empty()) return std::nullopt;
    const std::string& archive = place.archive;
    std::string whole = location;
    while (whole.size() > 1 && whole.ends_with('/')) whole.pop_back();
    // Cuts the archive off the front, which works because the probe stripped trailing slashes the
    // same way and took archive from that same path. /home/a/x.zip/docs/ loses its last slash,
    // then the 13 characters of /home/a/x.zip, and leaves /docs; the archive's own path leaves
    // nothing, which becomes "/".
    std::string inner = whole.substr(archive.size());
    if (inner.empty()) inner = "/";
    const std::string name = base::path_file_name(archive).value_or(archive);
    const auto* m = plugin_host::select_plugin_for_file(manifests, plugin_host::PluginKind::Packer, name, place.mime,
                                                        config.disabled_plugins);
    // A file no packer takes is no archive: the old saved folder it may be
    // goes home, as before.
    if (!m || !m->packer) return std::nullopt;
    auto [tab, task] = Tab::open(local, place.folder);
    // Its plugin starts with the tab's first listing, in that task.
    tab.archive_to_open = ArchiveToOpen{name, archive_opener(plugin_host::resolve_plugin_exe(*m, program_dir), archive),
                                        std::move(inner)};
    // The task made by Tab::open dates from before archive_to_open was set, so a new one is asked
    // for; the first would list the folder and not enter the archive.
    task = tab.listing_task();
    return std::pair{std::move(tab), std::move(task)};
}

// ------------------------------------------------------------ common parts

PluginOpener App::archive_opener(std::string exe, std::string archive) const {
    // The opener owns its strings and its copy of the hook, so it can run later on the pool,
    // whatever has happened to App's state by then. A missing hook and a null handle give the same
    // translated error text in place of a handle.
    return [open = env.open_archive, exe = std::move(exe), archive = std::move(archive)]() -> PluginOpened {
        VfsPtr vfs = open ? open(exe, archive) : nullptr;
        if (!vfs) return std::unexpected(i18n::tr("alert-tab-archive-no-plugin"));
        return vfs;
    };
}

AppTask App::save_config() {
    // Without a config path, changes to the settings live only as long as the window.
    if (!config_path) return AppTask::none();
    // Numbered when taken: two saves started back to back never leave the
    // older snapshot on disk.
    return AppTask::run([save = env.save_config, path = *config_path, snapshot = config,
                         sequence = config::take_save_sequence()]() -> Message {
        return msg::ConfigSaved{save(path, snapshot, sequence)};
    });
}

// Copies the tabs and active indexes of both sides into config, replacing what was there. It
// writes nothing to disk: call it after the panels have changed and before save_config(), whose
// snapshot would otherwise hold the old tabs.
void App::store_tabs_in_config() {
    config.left_tabs = tabs_to_locations(panels[kLeft].tabs);
    config.right_tabs = tabs_to_locations(panels[kRight].tabs);
    config.left_active = panels[kLeft].active;
    config.right_active = panels[kRight].active;
}

// Rereads only the tab shown on each side. The action goes straight to the tab because
// run_panel_action() would make each reloaded side the active one.
AppTask App::reload_panels(const std::vector<PanelSide>& sides) {
    AppTask out;
    // A reload lists the side again; it never moves the keyboard to it.
    for (PanelSide s : sides)
        out.add(panel_task(panels[s].active_tab().apply_action(panel::Reread{}, tab_env()).task, s));
    return out;
}

// Exits at once when no transfer is under way; otherwise it asks, with Cancel focused so that a
// stray Enter does not end the work.
AppTask App::request_quit() {
    // Between two jobs of a request the slot holds a finished one while the
    // rest still waits: that is work in progress too.
    if (!transfers.busy()) return AppTask::exit();
    const auto& r = transfers.running();
    // Names the running job unless it has already ended; then the first waiting one is named.
    // Taking front() relies on the busy() check above: with no unfinished running job, being busy
    // means something waits.
    dialog = dialog::Quit{r && !r->outcome ? r->label : transfers.waiting().front().label, dialog::ButtonFocus::Cancel};
    return AppTask::none();
}

// Lists sides after job progress without flooding them. A side is either listed now, or marked
// with again when a listing is still on its way or the last one started too recently.
// run_panel_action() picks that mark up when the listing arrives and no more jobs follow.
AppTask App::reload_after_job(const std::vector<PanelSide>& sides) {
    AppTask out;
    const auto now = env.now ? env.now() : std::chrono::steady_clock::now();
    // While more jobs follow, a side is listed at most every kJobReloadGap;
    // the end of the last one always lists it.
    const bool last = !transfers.busy();
    for (PanelSide s : sides) {
        if (s > kRight) continue;
        const Tab& t = panels[s].active_tab();
        auto& r = job_reloads_[s];
        // Generation 0 means no listing started here is on its way. The tab id and generation must
        // both still match, so a listing that was overtaken by a newer one, or belongs to another
        // tab, does not hold this one back.
        const bool in_flight = r.generation != 0 && r.tab_id == t.id && r.generation == t.listing_generation;
        if (in_flight || (!last && r.started && now - *r.started < kJobReloadGap)) {
            r.again = true;
            continue;
        }
        out.add(reload_panels({s}));
        // Read after reload_panels(), so that the record holds the generation of the listing just
        // started; run_panel_action() compares it with the one that arrives.
        r = {t.id, panels[s].active_tab().listing_generation, false, now};
    }
    return out;
}

// Sends the list back to the offset this tab last had. The new id marks it as a fresh request even
// if the offset equals the one asked for before. The tab to restore must already be the active
// one.
void App::begin_tab_load(PanelSide side) {
    Tab& t = panels[side].active_tab();
    t.scroll_request = ScrollRequest::to_offset(t.scroll_offset.first);
    t.scroll_request_id = next_scroll_request_id();
}

AppTask App::select_tab(PanelSide side, std::size_t index) {
    // A click can arrive for a tab that has gone meanwhile; it is ignored.
    if (index >= panels[side].tabs.size()) return AppTask::none();
    panels[side].active = index;
    active_side = side;
    store_tabs_in_config();
    // Lists even a tab seen before: a tab that is not shown gets no listing, so its content may be
    // stale or, after start-up, not yet there.
    AppTask out = panel_task(panels[side].active_tab().listing_task(), side);
    begin_tab_load(side);
    out.add(save_config());
    return out;
}

AppTask App::close_tab(PanelSide side, std::size_t index) {
    auto& p = panels[side];
    // The last tab of a side stays open, since active_tab() needs one to return.
    if (index >= p.tabs.size() || p.tabs.size() < 2) return AppTask::none();
    // Compared before the removal; afterwards the same index names another tab or none.
    const bool was_active = index == p.active;
    p.remove(index);
    store_tabs_in_config();
    // Only a change of the visible tab needs its scroll position restored. Closing a background
    // tab leaves the list where it is.
    if (was_active) begin_tab_load(side);
    AppTask out = panel_task(p.active_tab().listing_task(), side);
    out.add(save_config());
    return out;
}

// Rebuilds the titles of both bars from the tabs. step() runs it after each message, so a handler
// that opens, closes or moves tabs need not do so itself.
void App::sync_tab_bars() {
    for (PanelSide s : {kLeft, kRight}) {
        std::vector<std::string> titles;
        for (const auto& t : panels[s].tabs) {
            // A view into the tab's own stack, valid because the stack does not change before
            // tab_title() is called. A tab without a handle is titled like a local one.
            std::optional<std::string_view> nested;
            if (!t.vfs_stack.empty()) nested = t.vfs_stack.back().reselect;
            const std::string scheme = t.vfs ? t.vfs->scheme() : std::string("file");
            const std::string base = t.vfs ? t.vfs->base_url() : std::string();
            const std::string loc = base::display_lossy(t.location);
            titles.push_back(tab_title({scheme, base, nested, loc}, [](std::string_view k) { return i18n::tr(k); }));
        }
        sync_tab_bar(tab_bars[s], titles, panels[s].active);
    }
}

Dialog App::settings_dialog() const {
    return dialog::Settings{settings_state_from_config(config, manifests, keymap, settings_category, user_plugin_dir,
                                                       detected_terminal.value_or(std::string()))};
}

void App::refresh_settings_dialog() {
    if (!dialog) return;
    // The state is rebuilt on the page now open, not on the remembered settings_category, so a
    // refresh does not throw the user back to another page.
    if (auto* s = std::get_if<dialog::Settings>(&*dialog))
        s->state = settings_state_from_config(config, manifests, keymap, s->state.page, user_plugin_dir,
                                              detected_terminal.value_or(std::string()));
}

// Has to run while the settings dialog is still in place; settings_dialog() then opens on the page
// kept here.
void App::remember_settings_page() {
    if (!dialog) return;
    if (auto* s = std::get_if<dialog::Settings>(&*dialog)) settings_category = s->state.page;
}

// The active side is asked first, so it wins when both tabs have a completion open.
std::optional<PanelSide> App::side_with_completion() const {
    if (panels[active_side].active_tab().completion) return active_side;
    const PanelSide o = active_side == kLeft ? kRight : kLeft;
    if (panels[o].active_tab().completion) return o;
    return std::nullopt;
}

// Collects ended programs without waiting for those still running. update() calls it for each
// message, so an ended one lingers at most until the next message.
void App::reap_children() {
    std::erase_if(children_, [](base::Child& c) { return c.try_wait().has_value(); });
}

App::~App() {
    // Viewers close with the window, and their folders go with them.
    kill_viewers(viewers);
    // Programs the window started outlive it.
    for (auto& c : children_)
        if (c.running()) c.detach();
}

// ------------------------------------------------------------ update

AppTask App::update(Message message) {
    reap_children();
    // The resize move outside a gesture does nothing at all.
    if (auto* m = std::get_if<msg::DrawerResizeMove>(&message); m && !drawer_resize.active) return AppTask::none();
    // Noted before dispatch() takes the message away. A dismissal skips the common tail.
    const bool dismiss = std::holds_alternative<msg::JobDismiss>(message);
    AppTask task = dispatch(std::move(message));
    if (dismiss) return task;
    return common_tail(std::move(task));
}

// The form of update() to use when the tab bars must match the panels afterwards.
AppTask App::step(Message message) {
    AppTask task = update(std::move(message));
    sync_tab_bars();
    return task;
}

// Checks that would otherwise be needed in each handler that can move a tab or change the dialog:
// size queues whose folder is no longer shown are dropped, and conflicts whose dialog has gone are
// cancelled.
AppTask App::common_tail(AppTask task) {
    for (PanelSide s : {kLeft, kRight}) {
        auto& q = dir_size_queues[s];
        if (!q) continue;
        const Tab& t = panels[s].active_tab();
        // The handle counts as well as the path: the same path inside another file system is
        // another folder.
        if (!same_path(t.location, q->folder) || t.vfs.get() != q->vfs.get()) {
            // The flags are shared with the jobs already started, so they see the stop even though
            // the queue is dropped next. Answers that still come in find no queue, or one with
            // another generation, and on(DirSizeComputed) ignores them.
            q->flags.stop->store(true);
            q.reset();
        }
    }
    // A conflict set lives only while its own dialog is open.
    if (transfers.has_pending_conflicts()) {
        auto* d = dialog ? std::get_if<dialog::TransferConflict>(&*dialog) : nullptr;
        // Closing the dialog, or putting any other one in its place, thus counts as Cancel. The
        // set number tells the current dialog from one left over from an earlier set.
        if (!d || d->set != conflict_set) (void)transfers.answer_conflict(ops::kConflictCancel);
    }
    return task;
}

AppTask App::run_panel_action(PanelSide side, PanelAction action) {
    // These arrive without the user turning to that panel, or leave the keyboard where it is, so
    // they must not change active_side. Any other action makes its side the active one.
    const bool keep_side = std::holds_alternative<panel::ListingLoaded>(action) ||
                           std::holds_alternative<panel::ListingNames>(action) ||
                           std::holds_alternative<panel::ListingFailed>(action) ||
                           std::holds_alternative<panel::Scrolled>(action) ||
                           std::holds_alternative<panel::QuickFindExpired>(action) ||
                           std::holds_alternative<panel::CompletionCycle>(action) ||
                           std::holds_alternative<panel::CompletionDismiss>(action);
    const auto* loaded = std::get_if<panel::ListingLoaded>(&action);
    const bool ok_listing = loaded && !loaded->failed;
    if (!keep_side) active_side = side;
    Tab& tab = panels[side].active_tab();
    const std::uint64_t gen_before = tab.listing_generation;
    // Decided before apply_action(), which takes the action away and may raise the generation. All
    // four parts must match; a listing asked for before the tab changed folder, handle or
    // generation is late. After the move, loaded may only be tested for null, not read.
    const bool applies = loaded && loaded->tag.tab_id == tab.id && loaded->tag.generation == gen_before &&
                         loaded->tag.vfs == tab.vfs.get() && loaded->tag.location == tab.location;
    TabAnswer answer = tab.apply_action(std::move(action), tab_env());
    AppTask out = panel_task(std::move(answer.task), side);
    for (auto& request : answer.requests) out.add(answer_tab_request(side, std::move(request)));
    // Saves when a fresh listing has worked, so neither a failed nor a late one causes a write.
    if (ok_listing && applies) {
        store_tabs_in_config();
        out.add(save_config());
    }
    if (loaded && applies) {
        auto& r = job_reloads_[side];
        if (r.generation == gen_before && r.tab_id == tab.id) {
            // The listing that reload_after_job() waited for is in, whether it worked or not; 0
            // lets the next job end start a new one.
            r.generation = 0;
            // Ends that came meanwhile: the next job end lists the side again,
            // or now when none is left to come.
            if (r.again && !transfers.busy()) {
                r.again = false;
                out.add(reload_after_job({side}));
            }
        }
    }
    return out;
}

// Carries out what a tab can ask for but not do alone: opening files, showing dialogs and
// measuring folders. The tab only returns such requests, and run_panel_action() passes them here.
AppTask App::answer_tab_request(PanelSide side, TabRequest request) {
    return std::visit(
        Overloaded{
            [&](tab_request::OpenFile& r) { return open_local_file(r.path, side, true); },
            [&](tab_request::SystemOpen& r) { return open_local_file(r.path, side, false); },
            [&](tab_request::Password& r) -> AppTask {
                const std::string path = base::path_join(panels[side].active_tab().location, r.name);
                dialog::Password d;
                d.path = path;
                d.location = path;
                d.vfs = std::move(r.vfs);
                d.side = side;
                dialog = std::move(d);
                return AppTask::focus_input(std::string(kDialogInputId));
            },
            [&](tab_request::OpenFailed& r) -> AppTask {
                // A request without a title of its own is taken to be a failed connection.
                dialog = dialog::Alert{r.title.empty() ? i18n::tr("alert-connection-failed") : r.title, r.error};
                return AppTask::none();
            },
            [&](tab_request::MeasureDirs& r) { return queue_dir_sizes(side, std::move(r.names)); },
        },
        request);
}

// Starts a probe whose answer decides how the file is opened. With as_archive false the type stays
// empty, and on(LocalFileProbed) reads an empty type as a request to skip the packers.
AppTask App::open_local_file(const std::string& path, PanelSide side, bool as_archive) {
    // The content type and the mode are read from the disk: on the pool.
    return AppTask::run([sniff = env.sniff_mime, mode_of = env.local_mode, path, side, as_archive,
                         folder = panels[side].active_tab().location]() -> Message {
        msg::LocalFileProbed m{side, folder, path, {}, std::nullopt};
        if (as_archive) m.mime = sniff ? sniff(path) : std::string();
        // An empty type would mean "not as an archive" to the handler, so a file whose type could
        // not be found gets the general one and can still match a packer by name.
        if (as_archive && m.mime.empty()) m.mime = "application/octet-stream";
        if (mode_of) m.mode = mode_of(path);
        return m;
    });
}

AppTask App::on(msg::LocalFileProbed& m) {
    // The side has moved on meanwhile: the press is spent.
    const Tab& shown = panels[m.side].active_tab();
    if (!shown.vfs || shown.vfs->scheme() != "file" || !same_path(shown.location, m.folder)) return AppTask::none();
    if (!m.mime.empty()) {
        const std::string name = base::path_file_name(m.path).value_or(m.path);
        const auto* p = plugin_host::select_plugin_for_file(manifests, plugin_host::PluginKind::Packer, name, m.mime,
                                                            config.disabled_plugins);
        // If no enabled packer takes the file, or archives cannot be opened here, the code goes on
        // below as for any other file.
        if (p && p->packer && env.open_archive) {
            // The plugin starts, and answers its first listing, in the task.
            Tab& tab = panels[m.side].active_tab();
            return panel_task(tab.begin_plugin_open(archive_opener(plugin_host::resolve_plugin_exe(*p, program_dir), m.path)),
                              m.side);
        }
    }
    const std::string& path = m.path;
    const PanelSide side = m.side;
    // One execute bit is enough, whether for owner, group or others: 0755 & 0111 is 0111 and the
    // file is run, 0644 & 0111 is 0 and it goes to the desktop. Folders carry these bits too and
    // are kept out. An unreadable mode also leads to the desktop.
    if (m.mode && (*m.mode & 0111) && !S_ISDIR(*m.mode)) {
        std::string dir = base::path_parent(path);
        if (dir.empty()) dir = ".";
        return AppTask::run([spawn = env.spawn, path, dir, side]() -> Message {
            // Waiting holds a pool task, not the window. The side is listed again once the program
            // ends because it may have changed files there; a failed start takes the same way.
            if (auto c = start_quiet(spawn, path, dir)) (void)c->wait();
            return msg::ReloadSide{side};
        });
    }
    return open_with_desktop(path);
}

AppTask App::open_with_desktop(std::string target) {
    // The opener hands over to the desktop and ends: it is started and
    // waited for on the pool.
    return AppTask::stream([spawn = env.spawn, target = std::move(target)](const std::function<bool(Message)>&) {
        base::SpawnOptions o;
        o.argv = {"xdg-open", target};
        o.stdin_mode = base::Stdio::Null;
        o.stdout_mode = base::Stdio::Null;
        o.stderr_mode = base::Stdio::Null;
        // Without a spawn hook the call fails with ENOSYS, so it is logged like any other failed
        // start. No message is sent in either case.
        auto child = spawn ? spawn(o) : std::unexpected(ENOSYS);
        if (!child) {
            log::warn("zorvik::app", "failed to hand a file or address to the desktop",
                      {{"error", base::os_error_text(child.error())}, {"target", base::display_lossy(target)}});
            return;
        }
        (void)child->wait();
    });
}

// ------------------------------------------------------------ jobs

AppTask App::start_jobs(std::vector<ops::StartedJob> jobs) {
    AppTask out;
    for (auto& j : jobs)
        out.add(AppTask::stream(
            [run = env.run_chain, job = std::move(j)](const std::function<bool(Message)>& sink) mutable {
                // Each job gets its own stream, and its reports come back as JobChainProgress
                // messages. The transfer queue is therefore changed by the message handlers, not
                // by the worker.
                run(std::move(job), [&sink](ops::ChainReport r) { return sink(msg::JobChainProgress{std::move(r)}); });
            }));
    return out;
}

void App::sync_conflict_dialog() {
    const auto& cd = transfers.conflict_dialog();
    auto* open = dialog ? std::get_if<dialog::TransferConflict>(&*dialog) : nullptr;
    if (cd && transfers.has_pending_conflicts()) {
        // A new number is given only if the open dialog does not already belong to this set. Going
        // from one file of set 3 to its next keeps 3; a set that starts after the dialog has
        // closed gets 4. common_tail() compares these numbers, so the increase must come before
        // the dialog is built.
        if (!open || open->set != conflict_set) ++conflict_set;
        dialog = dialog::TransferConflict{conflict_set, cd->path, cd->index, cd->total,
                                          static_cast<dialog::ConflictFocus>(cd->focus)};
    } else if (open) {
        dialog.reset();
    }
}

// Any change to the queue can bring up a conflict or settle the last one, so the dialog is brought
// in line before the jobs are started.
AppTask App::after_queue_change(std::vector<ops::StartedJob> jobs) {
    sync_conflict_dialog();
    return start_jobs(std::move(jobs));
}

AppTask App::queue_local_transfer(bool is_move, std::vector<ops::CopyItem> items, ops::Refresh refresh) {
    if (items.empty()) return AppTask::none();
    // Which targets are there is read on the pool; the answer queues the
    // request, asking first about those.
    return AppTask::run([exists = env.path_exists, is_move, items = std::move(items), refresh]() mutable -> Message {
        // Without the hook the vector holds false for each item: all targets count as free and
        // nothing is asked. It must be computed before items is moved into the answer.
        std::vector<bool> there = exists ? ops::targets_existing(items, exists) : std::vector<bool>(items.size());
        return msg::LocalTargetsChecked{is_move, std::move(items), std::move(there), refresh};
    });
}

AppTask App::on(msg::LocalTargetsChecked& m) {
    return after_queue_change(transfers.queue_local_transfer(m.is_move, std::move(m.items), m.there, m.refresh));
}

AppTask App::queue_vfs_transfer(std::vector<ops::VfsTransferItem> items, ops::Refresh refresh) {
    if (items.empty()) return AppTask::none();
    // The first item speaks for all of them, so the items of one call must share the same
    // destination handle. Local targets are checked directly on the disk, others through
    // check_targets.
    const bool local = is_local_vfs(items.front().destination_vfs);
    return AppTask::run([check = env.check_targets, exists = env.path_exists, local, items = std::move(items),
                         refresh]() mutable -> Message {
        if (local && exists) return msg::TransfersRequested{ops::local_targets_checked(std::move(items), refresh, exists)};
        return msg::TransfersRequested{check(std::move(items), refresh[0], refresh[1])};
    });
}

AppTask App::enqueue_request(ops::TransferRequest request, ops::Refresh refresh) {
    return after_queue_change(transfers.enqueue_transfer_jobs(std::move(request), refresh));
}

void App::drop_conflicts() { (void)transfers.answer_conflict(ops::kConflictCancel); }

// ------------------------------------------------------------ dir sizes

AppTask App::queue_dir_sizes(PanelSide side, std::vector<std::string> names) {
    if (names.empty()) return AppTask::none();
    Tab& t = panels[side].active_tab();
    // Only local folders are measured; in an archive or on a network the request is dropped.
    if (!is_local_vfs(t.vfs)) return AppTask::none();
    auto& q = dir_size_queues[side];
    // The same folder is still being measured, so the names join its queue. Only waiting names are
    // compared: one whose job is already running is queued again.
    if (q && same_path(q->folder, t.location) && q->vfs.get() == t.vfs.get()) {
        for (auto& n : names)
            if (std::find(q->waiting.begin(), q->waiting.end(), n) == q->waiting.end()) q->waiting.push_back(n);
    } else {
        if (q) q->flags.stop->store(true);
        // A new number per queue lets on(DirSizeComputed) tell answers of the old folder's jobs,
        // which were only asked to stop, from those of the new one.
        ++dir_size_generation;
        DirSizeQueue nq;
        nq.folder = t.location;
        nq.waiting.assign(names.begin(), names.end());
        nq.vfs = t.vfs;
        nq.generation = dir_size_generation;
        q = std::move(nq);
    }
    return start_dir_size_jobs(side);
}

AppTask App::start_dir_size_jobs(PanelSide side) {
    auto& q = dir_size_queues[side];
    if (!q) return AppTask::none();
    // At least one job may run, or a setting of 0 would leave the queue waiting for good. With a
    // limit of 2 and five names, two start here and three wait; each answer lowers in_flight and
    // calls this again to fill the free place.
    const std::uint64_t limit = std::max<std::uint64_t>(config.size_jobs_max, 1);
    AppTask out;
    while (q->in_flight < limit && !q->waiting.empty()) {
        std::string name = std::move(q->waiting.front());
        q->waiting.pop_front();
        ++q->in_flight;
        ops::DirSizeJob job{name, q->generation, static_cast<std::uint8_t>(side.index()),
                            base::path_join(q->folder, name), q->flags};
        out.add(AppTask::run([f = env.dir_size, job = std::move(job), side]() mutable -> Message {
            auto d = f(std::move(job));
            return msg::DirSizeComputed{side, d.generation, std::move(d.name), d.total};
        }));
    }
    return out;
}

// ------------------------------------------------------------ copy gestures

PanelSide App::side_under_pointer() const {
    // The divider belongs to the left side: with a width of 1000 and a ratio of 0.5, x = 500 is
    // left and 501 is right. Before the first pointer move or window size there is nothing to
    // compare, and the active side is used.
    if (pointer_seen && config.window_width > 0)
        return pointer_x > config.window_width * config.split_ratio ? kRight : kLeft;
    return active_side;
}

AppTask App::copy_into_side(const VfsPtr& source, CopySources sources, PanelSide side) {
    if (!source) return AppTask::none();
    // The target's handle and folder are copied into the task and come back with the answer, so
    // the copy goes to the folder shown now even if the tab moves on meanwhile.
    const Tab& target = panels[side].active_tab();
    // Which sources are there and the names of copies into their own folder
    // are read on the pool; the answer queues the copy.
    return AppTask::run([exists = env.path_exists, sources = std::move(sources), source, side, target = target.vfs,
                         folder = target.location, suffix = i18n::tr("copy-suffix")]() -> Message {
        const std::function<bool(const std::string&)> there =
            exists ? exists : [](const std::string&) { return true; };
        return msg::CopyTargetsRead{side, source, target, copy_pairs(sources(there), folder, suffix, there)};
    });
}

AppTask App::on(msg::CopyTargetsRead& m) {
    if (m.items.empty() || !m.source || !m.target) return AppTask::none();
    // Plain path copies need an in-process source and a local target. If either is missing, the
    // items carry handles and the copy runs through them.
    const bool through_vfs = !ops::is_in_process_scheme(m.source->scheme()) || m.target->scheme() != "file";
    const ops::Refresh refresh = job_refresh(m.side, m.side);
    if (!through_vfs) {
        std::vector<ops::CopyItem> c;
        c.reserve(m.items.size());
        for (auto& [s, d] : m.items) c.push_back({s, d, false});
        return queue_local_transfer(false, std::move(c), refresh);
    }
    auto [sv, dv] = ops::pair_vfs_handles(m.source, m.target);
    std::vector<ops::VfsTransferItem> v;
    v.reserve(m.items.size());
    for (auto& [s, d] : m.items) v.push_back({s, d, sv, dv, false, false});
    return queue_vfs_transfer(std::move(v), refresh);
}

namespace {

std::optional<std::string> cursor_entry_path(const Tab& t) {
    auto n = t.cursor_name();
    if (!n) return std::nullopt;
    return base::path_join(t.location, *n);
}

}  // namespace

// ------------------------------------------------------------ dispatch

// One handler per message; a Message alternative without its handler does
// not compile.
AppTask App::dispatch(Message message) {
    // The message is owned here and handed on by reference, which is why the handlers may move its
    // parts out.
    return std::visit([this](auto& m) { return on(m); }, message);
}

AppTask App::on(msg::Panel& m) {
    if (auto* sc = std::get_if<panel::SetCursor>(&m.action)) {
        if (modifiers.shift) {
            // With Shift held a click marks a range and does not arm a drag. The new action is
            // fully built from sc before the assignment destroys the SetCursor that sc points to.
            m.action = panel::MarkRangeTo{sc->row, modifiers.ctrl};
        } else {
            // A press may become a drag. It carries no coordinates, so on(PointerMoved) takes the
            // starting point from the first move after it.
            row_drag.state = DragState::Armed;
            row_drag.origin_side = m.side;
            row_drag.dragging = false;
        }
    }
    return run_panel_action(m.side, std::move(m.action));
}

AppTask App::on(msg::RunCommand& m) {
    return run_command(m.command);
}

AppTask App::on(msg::KeyPressed& m) {
    return handle_key(m);
}

AppTask App::on(msg::ModifiersChanged& m) {
    modifiers = m.mods;
    // Letting go of Shift ends the range in all tabs of both sides, so that a later Shift click
    // does not stretch from an old anchor.
    if (!modifiers.shift)
        for (auto& p : panels)
            for (auto& t : p.tabs) t.mark_anchor.reset();
    return AppTask::none();
}

AppTask App::on(msg::SplitResized& m) {
    config.split_ratio = m.ratio;
    return save_config();
}

AppTask App::on(msg::WindowResized& m) {
    config.window_width = m.width;
    config.window_height = m.height;
    // Dragging the window's edge can start many saves; the sequence number taken in save_config()
    // keeps the last size on disk.
    return save_config();
}

AppTask App::on(msg::ConfigSaved& m) {
    if (m.error)
        log::warn("zorvik::app", "failed to save config", {{"error", *m.error}});
    return AppTask::none();
}

AppTask App::on(msg::Inner& m) {
    return update_more(std::move(m.message));
}

AppTask App::on(msg::JobFinished& m) {
    const auto& r = transfers.running();
    if (!r || r->id != m.id) return AppTask::none();
    // Exits before job_finished() is called, so that a waiting job is not started on the way out.
    if (quit_after_job) return AppTask::exit();
    auto end = transfers.job_finished(m.id);
    if (!end) return AppTask::none();
    std::vector<PanelSide> sides;
    for (auto s : end->reload_sides)
        if (auto side = PanelSide::from_index(s)) sides.push_back(*side);
    AppTask out = reload_after_job(sides);
    if (end->next) {
        std::vector<ops::StartedJob> v;
        v.push_back(std::move(*end->next));
        out.add(start_jobs(std::move(v)));
    } else if (end->dismiss_later) {
        // The finished job stays on view for five seconds. The id ties the dismissal to this job,
        // as another may be running by then.
        out.add(AppTask::after(std::chrono::seconds(5), msg::JobDismiss{m.id}));
    }
    return out;
}

AppTask App::on(msg::JobChainProgress& m) {
    // Kept before the report is moved into the queue on the next line.
    const std::uint64_t done = m.report.jobs_done;
    if (transfers.apply_chain_report(std::move(m.report))) {
        // The chain has ended, so its end is handled within the same message and not sent round as
        // a new one.
        msg::JobFinished end{transfers.running()->id};
        return on(end);
    }
    // While the request runs its sides are listed again at most every
    // kJobReloadGap, never once per file; a local side showing none of the
    // folders a copy writes into (its source side) waits for the end.
    const auto& r = transfers.running();
    if (!r || done == 0) return AppTask::none();
    auto written = [&](PanelSide side) {
        const Tab& tab = panels[side].active_tab();
        // If the written folders are not known, or the tab is not local, the side is listed to be
        // sure; only a local tab can be ruled out by comparing paths.
        if (!r->written_folders || !is_local_vfs(tab.vfs)) return true;
        return std::any_of(r->written_folders->begin(), r->written_folders->end(),
                           [&](const std::string& f) { return same_path(f, tab.location); });
    };
    std::vector<PanelSide> sides;
    // A copy inside one panel names its side twice, so the second entry is compared with the one
    // already taken.
    for (auto s : r->refresh)
        if (auto side = PanelSide::from_index(s); side && (sides.empty() || sides.front() != *side) && written(*side))
            sides.push_back(*side);
    return reload_after_job(sides);
}

AppTask App::on(msg::JobDismiss& m) {
    transfers.dismiss(m.id);
    return AppTask::none();
}

AppTask App::on(msg::TabBarActivate& m) {
    return select_tab(m.side, m.item);
}

AppTask App::on(msg::TabBarClose& m) {
    return close_tab(m.side, m.item);
}

AppTask App::on(msg::CommandLineEdited& m) {
    command_line = std::move(m.text);
    return AppTask::none();
}

AppTask App::on(msg::CommandLineSubmit&) {
    // A copy, because command_line is cleared before the task uses the text. A blank line returns
    // first and leaves the input as it is.
    std::string line = std::string(base::trim_space(command_line));
    if (line.empty()) return AppTask::none();
    command_line.clear();
    return AppTask::run([run = env.run_shell, line, dir = active_tab().location]() -> Message {
        return run(line, dir);
    });
}

AppTask App::on(msg::InsertCursorPath&) {
    if (auto p = cursor_entry_path(active_tab())) {
        // Builds up a list of arguments: a blank separates each path from what is already typed,
        // and the path is quoted so that blanks in its name do not split it. The input gets the
        // focus so that typing can go on.
        if (!command_line.empty()) command_line += ' ';
        command_line += shell_quote_path(*p);
    }
    return AppTask::focus_input(std::string(kCommandLineId));
}

AppTask App::on(msg::ShellCommandDone& m) {
    if (m.output) dialog = dialog::ShellOutput{m.command, *m.output};
    // Runs with or without output, since the command may have changed files.
    return reload_panels({active_side});
}

AppTask App::on(msg::ReloadSide& m) {
    return reload_panels({m.side});
}

AppTask App::on(msg::DrawerResizeStart&) {
    drawer_resize.active = true;
    drawer_resize.origin_set = false;
    drawer_resize.start_height = config.queue_panel_height;
    return AppTask::none();
}

AppTask App::on(msg::DrawerResizeMove& m) {
    // The start message carries no position, so the first move only sets the origin and changes no
    // height.
    if (!drawer_resize.origin_set) {
        drawer_resize.origin_y = m.y;
        drawer_resize.origin_set = true;
    } else {
        // y grows downwards, so pulling up makes the drawer taller: from height 200 with the
        // origin at 600, a move to 550 gives 250. Measuring from the start and not from the last
        // move keeps the drawer under the pointer after it has hit a limit. The result is saved
        // when the gesture ends.
        config.queue_panel_height =
            std::clamp(drawer_resize.origin_y - m.y + drawer_resize.start_height, 48.0f, 800.0f);
    }
    return AppTask::none();
}

AppTask App::on(msg::DrawerResizeEnd&) {
    drawer_resize.active = false;
    drawer_resize.origin_set = false;
    return save_config();
}

AppTask App::on(msg::RemoveQueuedJob& m) {
    transfers.remove_queued(m.id);
    return AppTask::none();
}

AppTask App::on(msg::CancelAll&) {
    transfers.cancel_all();
    return AppTask::none();
}

AppTask App::on(msg::CancelJob& m) {
    const auto& r = transfers.running();
    // A click can come after the job has ended or another has taken its place; it then cancels
    // nothing.
    if (r && r->id == m.id && !r->outcome) transfers.cancel_running();
    return AppTask::none();
}

AppTask App::on(msg::QuitRequested&) {
    return request_quit();
}

AppTask App::on(msg::RaiseWindow&) {
    // Some window managers ignore the first request of a window
    // that is not focused; it is repeated once.
    AppTask out = AppTask::window({WindowOpKind::RaiseWindow, {}});
    out.add(AppTask::after(std::chrono::milliseconds(300), msg::RaiseWindowAgain{}));
    return out;
}

// A message of its own, so that the repeat does not set up another repeat.
AppTask App::on(msg::RaiseWindowAgain&) {
    return AppTask::window({WindowOpKind::RaiseWindow, {}});
}

AppTask App::on(msg::TransfersRequested& m) {
    return after_queue_change(transfers.enqueue_transfer_batch(
        std::move(m.checked.items), {m.checked.refresh_first, m.checked.refresh_second}));
}

AppTask App::on(msg::ClipboardPaste& m) {
    // An empty answer means the clipboard held no text. Otherwise its lines are read as paths, on
    // the pool, and copied into the side active now.
    if (!m.text) return AppTask::none();
    return copy_into_side(
        env.new_local_vfs(),
        [text = std::move(*m.text)](const std::function<bool(const std::string&)>& exists) {
            return existing_path_lines(text, exists);
        },
        active_side);
}

AppTask App::on(msg::FilesHovered&) {
    drag_hover = true;
    return AppTask::none();
}

AppTask App::on(msg::FilesHoverLeft&) {
    drag_hover = false;
    return AppTask::none();
}

AppTask App::on(msg::FilesDropped& m) {
    for (auto& p : m.paths)
        if (base::is_valid_utf8(p)) dropped_paths.push_back(p);
    // Each delivery outdates the timers before it. With deliveries at 0, 30 and 60 ms, the timers
    // at 80 and 110 find a newer number and do nothing; the one at 140 copies the paths of all
    // three.
    ++drop_generation;
    // Deliveries that follow each other within 80 ms become one copy request.
    return AppTask::after(std::chrono::milliseconds(80), msg::DropSettled{drop_generation});
}

AppTask App::on(msg::DropSettled& m) {
    // Only the newest timer gets past this line. The paths are then taken out with std::exchange,
    // so the next drop starts with an empty list.
    if (m.generation != drop_generation || dropped_paths.empty()) return AppTask::none();
    drag_hover = false;
    // Only the dropped paths that are there are copied.
    return copy_into_side(
        env.new_local_vfs(),
        [paths = std::exchange(dropped_paths, {})](const std::function<bool(const std::string&)>& exists) {
            std::vector<std::string> out;
            for (const auto& p : paths)
                if (exists(p)) out.push_back(p);
            return out;
        },
        side_under_pointer());
}

AppTask App::on(msg::PointerMoved& m) {
    pointer_seen = true;
    pointer_x = m.x;
    pointer_y = m.y;
    if (row_drag.state == DragState::Armed) {
        row_drag.state = DragState::OriginRecorded;
        row_drag.origin_x = m.x;
        row_drag.origin_y = m.y;
    } else if (row_drag.state == DragState::OriginRecorded) {
        const float dx = m.x - row_drag.origin_x, dy = m.y - row_drag.origin_y;
        // 36 is six pixels squared, which saves a square root. A move of 3 and 4 gives 25 and is
        // still a click; 5 and 4 give 41 and start the drag. Once set, dragging stays set even if
        // the pointer comes back.
        if (dx * dx + dy * dy > 36.0f) row_drag.dragging = true;
    }
    return AppTask::none();
}

AppTask App::on(msg::PointerReleased&) {
    const auto old = row_drag.state;
    // Reset before any return, so that each release ends the gesture, whether or not it copies.
    row_drag.state = DragState::Idle;
    if (old == DragState::Idle || !row_drag.dragging) return AppTask::none();
    const PanelSide target = side_under_pointer();
    if (target == row_drag.origin_side) return AppTask::none();
    Tab& origin = panels[row_drag.origin_side].active_tab();
    // Must be read before the marks are cleared on the next line. The list is later passed on
    // without an existence check, because that check looks at the local disk and the origin may be
    // an archive or a network folder.
    auto paths = marked_or_cursor(origin);
    origin.marked.clear();
    if (paths.empty()) return AppTask::none();
    return copy_into_side(
        origin.vfs, [paths](const std::function<bool(const std::string&)>&) { return paths; }, target);
}

AppTask App::on(msg::DirSizeComputed& m) {
    auto& q = dir_size_queues[m.side];
    // The queue was dropped or replaced since the job started; its count must not be touched by an
    // old answer.
    if (!q || q->generation != m.generation) return AppTask::none();
    if (q->in_flight > 0) --q->in_flight;
    Tab& t = panels[m.side].active_tab();
    // A missing size still frees the job's place above, but nothing is recorded for the folder.
    if (m.size && same_path(t.location, q->folder) && t.vfs.get() == q->vfs.get()) {
        auto it = std::find_if(t.entries.begin(), t.entries.end(),
                               [&](const EntryView& e) { return e.is_dir && e.name == m.name; });
        if (it != t.entries.end()) {
            t.dir_sizes[m.name] = *m.size;
            if (t.sort_key == SortKey::Size) {
                // The cursor is a row number, so sorting would leave it on another entry. The name
                // is kept and looked up again in the new order.
                auto cur = t.cursor_name();
                (void)t.apply_action(panel::SortBy{SortKey::Size}, tab_env());
                (void)t.apply_action(panel::SortBy{SortKey::Size}, tab_env());
                if (cur) {
                    for (std::size_t r = 0; r < t.row_count(); ++r) {
                        auto e = t.entry_at_row(r);
                        if (e && e->name == *cur) {
                            t.cursor = r;
                            break;
                        }
                    }
                }
            }
        }
    }
    // The last answer removes the queue; otherwise the place that has just become free is filled
    // with the next name.
    if (q->waiting.empty() && q->in_flight == 0) {
        q.reset();
        return AppTask::none();
    }
    return start_dir_size_jobs(m.side);
}

AppTask App::on(msg::FolderOpDone& m) {
    if (m.error) dialog = dialog::Alert{i18n::tr(m.title_key), *m.error};
    // Runs after a failure as well, as part of the work may have been done. It also makes m.side
    // the active side, because this action is not among those that keep it.
    return run_panel_action(m.side, panel::ReloadAndSelect{m.focus});
}

AppTask App::on(msg::ThemeChanged&) {
    return AppTask::none();
}

AppTask App::on(msg::PluginIdleCheck&) {
    // reap_viewers() runs right here, while the task is being built, because it works on App's own
    // list. Only removing the folders and reaping plugins happen on the pool.
    return AppTask::run([reap = env.reap_idle_plugins, ended = reap_viewers(viewers)] {
        remove_viewer_folders(ended);
        if (reap) reap();
        return Message{msg::PluginIdleCheckDone{}};
    });
}

AppTask App::on(msg::UnlockResult& m) {
    using Outcome = ops::UnlockResult::Outcome;
    auto* open = dialog ? std::get_if<dialog::Password>(&*dialog) : nullptr;
    switch (m.outcome) {
        case Outcome::Unlocked:
            dialog.reset();
            return panel_task(panels[m.side].active_tab().begin_plugin_open(std::move(m.vfs)), m.side);
        case Outcome::WrongPassword:
            // The dialog may have been closed while the password was being tried; then there is
            // nothing to update. Clearing busy lets the user try again.
            if (open) {
                open->password.clear();
                open->error = std::string(kWrongPasswordText);
                open->busy = false;
            }
            return AppTask::none();
        case Outcome::Failed:
            dialog = dialog::Alert{i18n::tr("alert-could-not-unlock"), m.error};
            return AppTask::none();
    }
    return AppTask::none();
}

// A pool task has to answer with some message; this one asks for nothing more.
AppTask App::on(msg::PluginIdleCheckDone&) {
    return AppTask::none();
}

AppTask App::on(msg::TaskFailed& m) {
    log::error("zorvik::app", "a background task failed", {{"error", m.what}});
    if (env.report_task_exception) env.report_task_exception(m.what);
    dialog = dialog::Alert{i18n::tr("alert-task-failed"), m.what};
    return AppTask::none();
}

}  // namespace zorvik::app
