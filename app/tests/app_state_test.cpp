// The main window's state driven message by message through the
// deterministic runtime, over in-memory file systems and a fake world.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "app/app.hpp"
#include "app/panel_helpers.hpp"
#include "app/tab_title.hpp"
#include "mem_vfs.hpp"
#include "zorvik/runtime/test_runtime.hpp"
#include "app/text.hpp"
#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::app;
using zorvik::runtime::TestRuntime;
using namespace std::chrono_literals;
using zorvik::cmd::CommandId;
using zorvik::cmd::NamedKey;
using zorvik::vfs::Capabilities;
using zorvik::vfs::VfsError;
using zorvik::vfs::VfsErrorKind;
namespace ops = zorvik::ops;
// An alias template, because the file-system doubles below override calls that differ only in what
// they return on success: a listing, a single entry, text or nothing.
template <class T>
using VfsResult = zorvik::vfs::VfsResult<T>;

namespace {

// The calls with each temporary's random part shown as "*".
std::vector<std::string> with_temp_names(std::vector<std::string> calls) {
    // Sixteen lower-case hex digits exactly: ".zorvik-part-0123456789abcdef-a.md" becomes
    // ".zorvik-part-*-a.md". A random part of another length or in upper case stays as it is, so
    // the comparison in the test then fails. Static, so that the pattern is compiled once.
    static const std::regex temp("\\.zorvik-part-[0-9a-f]{16}-");
    for (auto& c : calls) c = std::regex_replace(c, temp, ".zorvik-part-*-");
    return calls;
}

using zorvik::app_tests::MemVfs;

// The mode is octal and carries the type bits as well as the permissions: 040000 marks a folder
// here and 0100000 a regular file in f below. A folder made this way is just an entry in its
// parent's list; to be entered it also needs its own key in fs->dirs.
VfsEntry d(std::string n) { return {std::move(n), std::nullopt, 0, 040755, true, false}; }
VfsEntry f(std::string n, std::uint64_t size = 1) { return {std::move(n), std::nullopt, size, 0100644, false, false}; }

// One tab on each side, on folders that H puts into its file system. Tests change the copy they
// get before they hand it to H, since the tabs are read at start-up.
zorvik::config::Config base_config() {
    zorvik::config::Config c;
    c.left_tabs = {"/home/u"};
    c.right_tabs = {"/tmp"};
    return c;
}

// The App with a runtime and an environment whose outside effects are mostly recorded in the
// members below. The hooks capture this H by pointer, so it must stay where it was built. rt is
// declared after app and so is destroyed first; its step function calls into app. Once H is built,
// tests replace hooks through app->env, not through env.
struct H {
    std::shared_ptr<MemVfs> fs = std::make_shared<MemVfs>("file", true);
    AppEnv env;
    std::unique_ptr<App> app;
    std::optional<TestRuntime<Message>> rt;
    std::vector<std::vector<std::string>> spawned;
    std::set<std::string> spawn_ok;  // programs that start
    std::vector<ops::StartedJob> launched;
    std::vector<ops::DirSizeJob> size_jobs;
    std::vector<zorvik::config::Config> saved;
    std::set<std::string> existing;
    std::map<std::string, std::string> environment;

    // Order matters here: the catalogue comes first because tests compare English texts, then the
    // folders and the hooks, and App::start last, as the start-up tasks already list the panels
    // through them.
    explicit H(zorvik::config::Config c = base_config()) {
        zorvik::i18n::install_catalogues("en");
        fs->dirs["/"] = {d("home"), d("tmp")};
        fs->dirs["/home"] = {d("u")};
        fs->dirs["/home/u"] = {d("docs"), d("src"), f("b.txt", 5), f("a.md", 9), f(".hidden"), f("photo.JPG"),
                               f("x.jpg")};
        fs->dirs["/home/u/docs"] = {f("x")};
        fs->dirs["/home/u/src"] = {};
        fs->dirs["/tmp"] = {f("b.txt")};
        // The environment's clock stands still. Time in a test moves through rt->advance, which is
        // what lets delays be checked to the millisecond.
        env.now = [] { return std::chrono::steady_clock::time_point{}; };
        // Looks only into the map, so the desktop session or shell of the machine running the
        // tests has no influence. The map is read at each call, and a test may fill it after
        // construction.
        env.getenv = [this](const std::string& n) -> std::optional<std::string> {
            auto it = environment.find(n);
            if (it == environment.end()) return std::nullopt;
            return it->second;
        };
        env.spawn = [this](const zorvik::base::SpawnOptions& o) -> std::expected<zorvik::base::Child, int> {
            // Recorded before the check below, so that attempts which fail are in the list too;
            // the terminal test reads the whole order of tried programs from it.
            spawned.push_back(o.argv);
            if (!spawn_ok.count(o.argv[0])) return std::unexpected(ENOENT);
            // A real child, so that waiting and reaping are exercised, but a harmless one that
            // ends at once. The working folder is cleared because the panels' folders exist in
            // memory and may be absent on the disk.
            zorvik::base::SpawnOptions t = o;
            t.argv = {"/bin/true"};
            t.cwd.clear();
            return zorvik::base::spawn(t);
        };
        // The same object each time, so that what a test puts into fs is what a local panel lists,
        // and the changes of both sides end up in one calls list.
        env.new_local_vfs = [this] { return fs; };
        env.home_dir_or_root = [] { return std::string("/home/u"); };
        // A folder exists when it has a key in dirs; an entry in its parent's list is not enough.
        // A test that adds a folder for the App to enter or write into has to add both.
        env.is_local_dir = [this](std::string p) { return fs->dirs.count(p) > 0; };
        // Separate from fs->dirs: a file listed in a panel does not exist for this hook until its
        // path is in the set. That lets a test pick exactly which copy targets conflict.
        env.path_exists = [this](const std::string& p) { return existing.count(p) > 0; };
        // A regular file without execute bits, so activating a file hands it to the system opener.
        // The test that runs a program from a panel replaces this with 0100755.
        env.local_mode = [](const std::string&) -> std::optional<std::uint32_t> { return 0100644; };
        // The viewer's staging writes real private folders.
        const AppEnv real = zorvik::env::default_app_env();
        env.prepare_viewer_manifest = real.prepare_viewer_manifest;
        env.stage_for_viewer = real.stage_for_viewer;
        // Jobs are recorded as they start: the recorded chain
        // reports nothing until a test says what its job did (report, finish).
        env.run_chain = [this](ops::StartedJob j, const ops::ChainSink&) { launched.push_back(std::move(j)); };
        // The answer depends on the name alone, which makes each expected size easy to derive:
        // "docs" has four letters and gives 1004, "src" gives 1003. The generation and side go
        // back unchanged, as the App matches an answer to its queue by them.
        env.dir_size = [this](ops::DirSizeJob j) {
            size_jobs.push_back(j);
            return ops::DirSizeDone{std::uint64_t{1000} + j.name.size(), j.name, j.generation, j.side};
        };
        // Returns each item with its flag false and the two refresh sides as given, so a copy out
        // of an archive goes on to its job without a conflict question.
        env.check_targets = [](std::vector<ops::VfsTransferItem> items, std::uint8_t a, std::uint8_t b) {
            ops::TargetsChecked t;
            for (auto& i : items) t.items.push_back({std::move(i), false});
            t.refresh_first = a;
            t.refresh_second = b;
            return t;
        };
        // Echoes the folder it was given, which is how a test sees where the command line would
        // have run.
        env.run_shell = [](std::string line, std::string dir) {
            return msg::ShellCommandDone{line, "ran in " + dir};
        };
        // Keeps a copy of each saved configuration. saved.back() is the state a restart would
        // find, and the count shows whether a step saved at all. nullopt means that there was no
        // error.
        env.save_config = [this](const std::string&, const zorvik::config::Config& cfg, std::uint64_t) -> std::optional<std::string> {
            saved.push_back(cfg);
            return std::nullopt;
        };
        // The App goes into its member before the runtime is made, because the step function
        // dereferences app. The start-up tasks then run to their end, so a test begins with both
        // active tabs listed; they may save too, which is why tests compare save counts with an
        // earlier one.
        auto [a, t] = App::start(std::move(c), std::string("/cfg/config.toml"), env);
        app = std::move(a);
        rt.emplace([this](Message m) { return app->step(std::move(m)); });
        rt->submit(std::move(t));
        rt->run_pending();
    }
    // Handles the message and then runs the work it caused, and what follows from that. A test
    // that has to look between the two calls rt->send directly. Timers do not fire here; they need
    // rt->advance.
    void send(Message m) {
        rt->send(std::move(m));
        rt->run_pending();
    }
    // What the worker of the i-th started job reports about it.
    void report(std::size_t i, const std::function<void(ops::ChainReport&)>& fill) {
        ops::ChainReport r;
        r.chain = launched.at(i).chain;
        r.job_id = launched.at(i).id;
        r.label = launched.at(i).label;
        r.flags = launched.at(i).flags;
        fill(r);
        send(msg::JobChainProgress{std::move(r)});
    }
    // A job ends when a report carries an outcome; report without one leaves it running. The
    // outcome is moved inside the callback, which is fine because report calls it once.
    void finish(std::size_t i, ops::JobOutcome outcome) {
        report(i, [&](ops::ChainReport& r) { r.outcome = std::move(outcome); });
    }
    void command(Command c) { send(msg::RunCommand{std::move(c)}); }
    // captured says that a text input has already consumed the key, in which case the App must not
    // run a command for it.
    void key(Key k, Modifiers m = {}, bool captured = false) { send(msg::KeyPressed{m, k, captured}); }
    void ch(char32_t c, Modifiers m = {}) { key(Key::from_char(c), m); }
    void named(NamedKey k, Modifiers m = {}) { key(Key::from_named(k), m); }
    void inner(InnerMessage m) { send(msg::Inner{std::move(m)}); }
    // The confirm button of the open dialog, as its view sends it.
    void confirm() {
        // The confirm names the kind of dialog it is meant for by its index in the variant.
        // Reading the index from the open dialog makes it match; with none open it names nothing.
        inner(inner::DialogConfirm{app->dialog ? std::optional(app->dialog->index()) : std::nullopt});
    }
    // Looks up the active tab at each call. A reference kept across a message that opens, closes
    // or switches tabs may dangle or mean another tab, so tests call this again instead.
    Tab& left() { return app->panels[kLeft].active_tab(); }
    Tab& right() { return app->panels[kRight].active_tab(); }
    // Searches the rows as shown, so a hidden or filtered entry is not found. The message works
    // like a press on the row: it makes the side active, respects the modifiers held and arms a
    // row drag. FAIL leaves only this function, and the test goes on after it.
    void cursor_to(const std::string& name, PanelSide side = kLeft) {
        Tab& t = app->panels[side].active_tab();
        for (std::size_t r = 0; r < t.row_count(); ++r)
            if (auto e = t.entry_at_row(r); e && e->name == name) {
                send(msg::Panel{panel::SetCursor{r}, side});
                return;
            }
        FAIL() << "no entry " << name;
    }
    // Null both when no dialog is open and when another kind is. The pointer leads into
    // app->dialog and dies when a message closes or replaces the dialog, hence the repeated calls
    // in the tests.
    template <class D>
    D* dlg() {
        return app->dialog ? std::get_if<D>(&*app->dialog) : nullptr;
    }
    // The entries in display order, after hiding, filtering and sorting. They are copied, so the
    // result can be compared after the tab has changed.
    std::vector<std::string> names(const Tab& t) {
        std::vector<std::string> out;
        for (const auto& e : t.visible_entries()) out.emplace_back(e.name);
        return out;
    }
};

// The fields are shift, ctrl and alt in that order, followed by a fourth that stays false in these
// tests. Alt alone is written out where it is needed, as {false, false, true, false}.
Modifiers shift() { return {true, false, false, false}; }
Modifiers ctrl() { return {false, true, false, false}; }

}  // namespace

// ------------------------------------------------------------ start-up

TEST(AppStart, RestoresTabsActiveIndicesAndTitlesFromTheConfiguration) {
    auto c = base_config();
    c.left_tabs = {"/home/u", "/tmp", "/home/u/docs"};
    c.left_active = 1;
    c.right_tabs = {"/"};
    c.right_active = 7;  // out of range: the last tab
    H h(c);
    ASSERT_EQ(h.app->panels[kLeft].tabs.size(), 3u);
    EXPECT_EQ(h.app->panels[kLeft].active, 1u);
    EXPECT_EQ(h.app->panels[kRight].active, 0u);
    EXPECT_EQ(h.left().location, "/tmp");
    EXPECT_FALSE(h.left().loading);
    EXPECT_EQ(h.names(h.left()), std::vector<std::string>{"b.txt"});
    // A tab that is not shown is listed when it is selected.
    h.send(msg::TabBarActivate{2, kLeft});
    // The second activation of this side fetches the listing of /home/u/docs, which holds the
    // single file "x". Switching back afterwards must leave the tab bar showing index 1 again.
    EXPECT_EQ(h.names(h.left()), std::vector<std::string>{"x"});
    h.send(msg::TabBarActivate{1, kLeft});
    ASSERT_EQ(h.app->tab_bars[kLeft].items.size(), 3u);
    // A title is the last part of the path, and the root is shown as "/". The flag says whether
    // the tab can be closed: true with three tabs, false for the single tab on the right.
    EXPECT_EQ(h.app->tab_bars[kLeft].items[0], (TabBarItem{"u", true}));
    EXPECT_EQ(h.app->tab_bars[kLeft].active, 1u);
    EXPECT_EQ(h.app->tab_bars[kRight].items[0], (TabBarItem{"/", false}));
}

TEST(AppStart, EmptyTabListOpensHome) {
    auto c = base_config();
    // Each panel needs a tab, since the active one is read without a check. An empty list from the
    // configuration therefore gets one, on the folder the environment names as home.
    c.left_tabs.clear();
    H h(c);
    EXPECT_EQ(h.left().location, "/home/u");
}

// ------------------------------------------------------------ navigation

TEST(AppPanels, NavigationHistoryAndSavingAfterGoodListingsOnly) {
    H h;
    // Start-up may have saved already, so the test counts from here.
    const auto saves = h.saved.size();
    h.cursor_to("docs");
    h.named(NamedKey::Enter);
    EXPECT_EQ(h.left().location, "/home/u/docs");
    EXPECT_EQ(h.saved.size(), saves + 1);
    EXPECT_EQ(h.saved.back().left_tabs, std::vector<std::string>{"/home/u/docs"});
    h.named(NamedKey::Backspace);
    EXPECT_EQ(h.left().location, "/home/u");
    // Going up puts the cursor on the folder just left, so that Enter would lead straight back in.
    EXPECT_EQ(h.left().cursor_name(), "docs");
    // Going up was a step in the history of its own. Back therefore returns to docs, and not to
    // what came before docs was entered.
    h.key(Key::from_named(NamedKey::Left), {false, false, true, false});  // alt+left: back
    EXPECT_EQ(h.left().location, "/home/u/docs");
    // A failing listing does not save.
    h.app->env.is_local_dir = [](const std::string&) { return true; };
    const auto before = h.saved.size();
    h.send(msg::Panel{panel::GoTo{"/unreadable"}, kLeft});
    EXPECT_EQ(h.saved.size(), before);
    // The tab does move to the folder it could not list and shows the error there. Only the saving
    // is held back, so a restart does not begin in an unreadable place.
    EXPECT_EQ(h.left().location, "/unreadable");
    EXPECT_TRUE(h.left().load_error.has_value());
}

TEST(AppPanels, ListingOfAnInactiveTabIsNotAppliedToTheActiveOne) {
    H h;
    // run_app_action returns tasks and does not run them; the listing of the new tab happens once
    // they are submitted and run.
    h.rt->submit(h.app->run_app_action(action::NewTab{"/tmp", kLeft}));
    h.rt->run_pending();
    const Tab& second = h.app->panels[kLeft].tabs[1];
    // Taken while the second tab is active, with its own id, generation, file system and folder.
    // The tag is right for that tab, so what the test checks is that the answer follows the tag
    // and not the side it arrives on.
    const ListingTag stale{second.id, second.listing_generation, second.vfs.get(), second.location};
    h.send(msg::TabBarActivate{0, kLeft});
    // The second tab's answer arrives while the first is active on that side.
    h.send(msg::Panel{panel::ListingLoaded{stale, false, EntryList({f("zzz")}), {}}, kLeft});
    EXPECT_EQ(h.left().location, "/home/u");
    // Folders come first, then files by name, and ".hidden" is left out. An entry "zzz" here would
    // mean that the other tab's answer had been shown.
    EXPECT_EQ(h.names(h.left()), (std::vector<std::string>{"docs", "src", "a.md", "b.txt", "photo.JPG", "x.jpg"}));
}

TEST(AppPanels, ShiftClickMarksARangeAndCtrlKeepsMarks) {
    H h;
    // SetCursor carries no modifiers. The App remembers the last ModifiersChanged and reads shift
    // from there, so the order of these two messages matters.
    h.send(msg::ModifiersChanged{shift()});
    h.send(msg::Panel{panel::SetCursor{3}, kLeft});
    EXPECT_FALSE(h.left().marked.empty());
    EXPECT_EQ(h.app->row_drag.state, DragState::Idle);  // a shift press arms no drag
    // Letting go of shift drops the anchor, so the next shift press starts a new range instead of
    // growing the old one.
    h.send(msg::ModifiersChanged{{}});
    EXPECT_FALSE(h.left().mark_anchor.has_value());
}

TEST(AppPanels, SortingByCommandFlipsDirection) {
    H h;
    h.command(Command(CommandId::SrcBySize));
    EXPECT_EQ(h.left().sort_key, SortKey::Size);
    EXPECT_TRUE(h.left().sort_ascending);
    h.command(Command(CommandId::SrcBySize));
    EXPECT_FALSE(h.left().sort_ascending);
    // The direction was descending at this point. Choosing another key starts ascending again;
    // only the same key twice flips it.
    h.command(Command(CommandId::SrcByName));
    EXPECT_TRUE(h.left().sort_ascending);
}

// ------------------------------------------------------------ tabs

TEST(AppTabs, OpenCycleCloseAndSave) {
    H h;
    // Each new tab becomes the active one: one tab at the start plus two gives three, with index 2
    // active.
    h.command(Command(CommandId::OpenNewTab));
    h.command(Command(CommandId::OpenNewTab));
    ASSERT_EQ(h.app->panels[kLeft].tabs.size(), 3u);
    EXPECT_EQ(h.app->panels[kLeft].active, 2u);
    EXPECT_EQ(h.saved.back().left_tabs.size(), 3u);
    h.send(msg::TabBarActivate{0, kLeft});
    h.command(Command(CommandId::PrevTab));  // from the first: the last
    EXPECT_EQ(h.app->panels[kLeft].active, 2u);
    EXPECT_EQ(h.app->config.left_active, 2u);
    // The closed tab was the last, index 2 of three, so the active index must move down to 1 to
    // stay within the list.
    h.command(Command(CommandId::CloseCurrentTab));
    EXPECT_EQ(h.app->panels[kLeft].tabs.size(), 2u);
    EXPECT_EQ(h.app->panels[kLeft].active, 1u);
    // The first of these closes one of the two remaining tabs. The second is refused, because a
    // panel without tabs has nothing to show.
    h.send(msg::TabBarClose{0, kLeft});
    h.send(msg::TabBarClose{0, kLeft});  // the last tab stays
    EXPECT_EQ(h.app->panels[kLeft].tabs.size(), 1u);
    EXPECT_FALSE(h.app->tab_bars[kLeft].items[0].closable);
    h.send(msg::TabBarActivate{9, kLeft});  // not there: nothing
    EXPECT_EQ(h.saved.back().left_tabs.size(), 1u);
}

TEST(AppTabs, LongTitlesAreShortened) {
    H h;
    const std::string deep = "/home/u/a-very-long-folder-name-that-goes-on-and-on";
    h.fs->dirs[deep] = {};
    h.send(msg::Panel{panel::GoTo{deep}, kLeft});
    // The name has 43 characters, well past the limit. The expected title comes from shorten_title
    // itself, so this line checks that the tab bar uses it; the next one checks the length.
    EXPECT_EQ(h.app->tab_bars[kLeft].items[0].title, shorten_title("a-very-long-folder-name-that-goes-on-and-on"));
    // Counted in characters, not bytes: a title that holds a multi-byte character would give a
    // larger size().
    EXPECT_LE(zorvik::app::char_count(h.app->tab_bars[kLeft].items[0].title), 28u);
}

// ------------------------------------------------------------ marks, quick find, filter

TEST(AppMarks, MaskDialogsAndExtensionCommands) {
    H h;
    // The plus key is bound to a command, and bindings are tried before typing. It therefore opens
    // the mask dialog and does not start a quick search.
    h.ch(U'+');
    ASSERT_NE(h.dlg<dialog::SelectMask>(), nullptr);
    // The dialog's input gets the focus by a request to the window, which the test runtime
    // records, so that typing can begin at once.
    EXPECT_EQ(h.rt->window_ops.back().kind, WindowOpKind::FocusInput);
    // The spaces around the mask are dropped. Kept, they would be part of the pattern and "b.txt"
    // would not match.
    h.inner(inner::DialogInput{"  *.txt "});
    h.confirm();
    EXPECT_EQ(h.left().marked, (std::set<std::string>{"b.txt"}));
    h.command(Command(CommandId::SpreadSelection));
    h.confirm();  // empty mask: everything
    // Six entries are visible, the folders docs and src among them, and an empty mask takes them
    // all.
    EXPECT_GE(h.left().marked.size(), 6u);
    h.command(Command(CommandId::ClearAll));
    h.cursor_to("photo.JPG");
    h.command(Command(CommandId::SelectCurrentExtension));
    // The extension is compared without regard to case: the cursor is on "photo.JPG", and "x.jpg"
    // is marked with it.
    EXPECT_EQ(h.left().marked, (std::set<std::string>{"photo.JPG", "x.jpg"}));
}

TEST(AppMarks, QuickFindFilterAndEscape) {
    H h;
    h.ch(U'p');
    // The typed letter is kept as the search text and the cursor jumps to the entry that starts
    // with it. Escape clears the text.
    EXPECT_EQ(h.left().quick_find, "p");
    EXPECT_EQ(h.left().cursor_name(), "photo.JPG");
    h.named(NamedKey::Escape);
    EXPECT_EQ(h.left().quick_find, "");
    h.command(Command(CommandId::FilterSet));
    h.inner(inner::DialogInput{"*.md"});
    h.confirm();
    // The filter applies to files. Folders stay visible although "docs" and "src" do not match
    // "*.md", so one can still move around.
    EXPECT_EQ(h.names(h.left()), (std::vector<std::string>{"docs", "src", "a.md"}));
    h.command(Command(CommandId::FilterSet));
    // A blank answer removes the filter. Taken as a mask of spaces, it would hide the files.
    h.inner(inner::DialogInput{"   "});
    h.confirm();
    EXPECT_FALSE(h.left().filter.has_value());
}

// ------------------------------------------------------------ completion and keys

TEST(AppKeys, CompletionTimingAndItsKeys) {
    H h;
    // Each edit starts the wait again. They come at 0, 50 and 100 ms and the loop ends at 150, so
    // the last edit is just 50 ms old when the first check finds no list. Another 200 ms make it
    // 250, which is enough.
    for (std::string t : {"/home/u/d", "/home/u/do", "/home/u/doc"}) {
        h.send(msg::Panel{panel::PathTextEdited{t}, kLeft});
        h.rt->advance(50ms);
    }
    h.rt->run_pending();
    EXPECT_FALSE(h.left().completion.has_value());
    h.rt->advance(200ms);
    h.rt->run_pending();
    ASSERT_TRUE(h.left().completion.has_value());
    h.app->active_side = kRight;  // the other side's list still gets the keys
    // The first Down selects the first proposal, index 0. While a list is open its keys go to it
    // whichever side is active, and using them does not change the active side.
    h.named(NamedKey::Down);
    EXPECT_EQ(h.left().completion->selected, 0);
    EXPECT_EQ(h.app->active_side, kRight);
    h.named(NamedKey::Escape);
    EXPECT_FALSE(h.left().completion.has_value());
}

TEST(AppKeys, OrderOfKeyHandling) {
    H h;
    // A key a text input consumed runs no command.
    h.key(Key::from_function(7), {}, true);
    EXPECT_FALSE(h.app->dialog.has_value());
    // Shift+A: no binding for either: typed into the quick search as delivered.
    h.ch(U'A', shift());
    EXPECT_EQ(h.left().quick_find, "A");
    h.named(NamedKey::Escape);
    // Shift+A falls back to the binding of A.
    h.app->keymap.bind(zorvik::cmd::KeyChord::make(Key::from_char(U'a'), {}), Command(CommandId::SelectAll));
    // The same key typed an "A" a moment ago, when neither chord was bound. With a binding on
    // plain A the fallback is found first, so nothing is typed and the command runs.
    h.ch(U'A', shift());
    EXPECT_GE(h.left().marked.size(), 6u);
    // With a dialog open only Escape and quitting run.
    h.key(Key::from_function(7));
    ASSERT_NE(h.dlg<dialog::MkDir>(), nullptr);
    // F5 is a command key as F7 is. With the make-folder dialog open it must neither run nor
    // replace that dialog.
    h.key(Key::from_function(5));
    EXPECT_NE(h.dlg<dialog::MkDir>(), nullptr);
    h.named(NamedKey::Escape);
    EXPECT_FALSE(h.app->dialog.has_value());
    // Ctrl+C copies an alert's text; a control character types nothing.
    h.app->dialog = dialog::Alert{"T", "B"};
    h.ch(U'c', ctrl());
    // Title and body are joined by a line break, so the copied text makes sense outside the
    // window.
    EXPECT_EQ(h.rt->clipboard, "T\nB");
    h.named(NamedKey::Enter);
    EXPECT_FALSE(h.app->dialog.has_value());
    h.ch(U'\x7f');
    EXPECT_EQ(h.left().quick_find, "");
}

TEST(AppKeys, InsertCursorPathQuotesWhatTheShellWouldTouch) {
    H h;
    h.fs->dirs["/home/u"].push_back(f("it's here"));
    // The file was added behind the panel's back; without reading the folder again, cursor_to
    // would not find it.
    h.send(msg::Panel{panel::Reread{}, kLeft});
    h.cursor_to("it's here");
    h.key(Key::from_named(NamedKey::Enter), ctrl());
    // Inside single quotes a shell gives no character a special meaning, so a quote can only be
    // written by closing them, adding an escaped quote and opening them again: it's becomes
    // it'\''s. The further backslash here belongs to the C++ string.
    EXPECT_EQ(h.app->command_line, "'/home/u/it'\\''s here'");
    // The focus moves to the command line, so that the user can type on after the inserted path.
    EXPECT_EQ(h.rt->window_ops.back().text, std::string(kCommandLineId));
    h.cursor_to("b.txt");
    h.send(msg::InsertCursorPath{});
    // The second path is added after a space and replaces nothing. It has no character that a
    // shell would touch, so it stays without quotes.
    EXPECT_EQ(h.app->command_line, "'/home/u/it'\\''s here' /home/u/b.txt");
    EXPECT_EQ(shell_quote_path("/a b"), "'/a b'");
}

TEST(AppKeys, CommandLineRunsInTheActiveFolderAndShowsOutput) {
    H h;
    // A blank line is not run and is left as it was typed, whereas a line that runs is cleared.
    h.send(msg::CommandLineEdited{"   "});
    h.send(msg::CommandLineSubmit{});
    EXPECT_EQ(h.app->command_line, "   ");
    h.send(msg::CommandLineEdited{" ls "});
    h.send(msg::CommandLineSubmit{});
    EXPECT_EQ(h.app->command_line, "");
    auto* out = h.dlg<dialog::ShellOutput>();
    ASSERT_NE(out, nullptr);
    // The command arrives trimmed, and the output shows that it ran in the folder of the active
    // side, here the left one.
    EXPECT_EQ(out->command, "ls");
    EXPECT_EQ(out->output, "ran in /home/u");
}

// ------------------------------------------------------------ command table

TEST(AppCommands, EveryCommandRoutesWithoutAndIsBlockedWithADialog) {
    for (CommandId id : zorvik::cmd::all_command_ids()) {
        // Two fresh harnesses for each command, so that a dialog, a moved cursor or an exit
        // request from one cannot influence the next. h runs the command on a file with nothing
        // open, g with a dialog in the way.
        H h;
        h.cursor_to("b.txt");
        h.command(Command(id));  // must not throw or crash
        H g;
        g.app->dialog = dialog::About{};
        g.command(Command(id));
        if (id == CommandId::Escape) {
            EXPECT_FALSE(g.app->dialog.has_value());
        } else if (id == CommandId::ExitApp) {
            EXPECT_EQ(g.rt->window_ops.back().kind, WindowOpKind::Exit);
        } else {
            // Only Escape and quitting get past an open dialog. The command's name is added to the
            // failure, since the loop alone would not tell which one got through.
            EXPECT_NE(g.dlg<dialog::About>(), nullptr) << zorvik::cmd::command_name(id);
        }
    }
}

TEST(AppCommands, DialogsOpenedWithTheirInitialData) {
    H h;
    h.cursor_to("b.txt");
    h.command(Command(CommandId::Copy));
    auto* cm = h.dlg<dialog::CopyMove>();
    ASSERT_NE(cm, nullptr);
    EXPECT_EQ(cm->sources, std::vector<std::string>{"/home/u/b.txt"});
    // With one source the proposal is a full path, so the copy can be given a new name right
    // there. With several sources, further down, it is the folder alone.
    EXPECT_EQ(cm->target, "/tmp/b.txt");
    EXPECT_FALSE(cm->is_move);
    h.named(NamedKey::Escape);
    h.command(Command(CommandId::SelectAll));
    h.command(Command(CommandId::RenameOrMove));
    cm = h.dlg<dialog::CopyMove>();
    ASSERT_NE(cm, nullptr);
    EXPECT_EQ(cm->target, "/tmp");
    EXPECT_TRUE(cm->is_move);
    h.named(NamedKey::Escape);
    // Renaming is meant for the entry under the cursor here, so the marks left by SelectAll are
    // cleared first.
    h.command(Command(CommandId::ClearAll));
    h.command(Command(CommandId::RenameOnly));
    ASSERT_NE(h.dlg<dialog::Rename>(), nullptr);
    EXPECT_EQ(h.dlg<dialog::Rename>()->name, "b.txt");
    h.named(NamedKey::Escape);
    h.command(Command(CommandId::CopyFullNamesToClip));
    EXPECT_EQ(h.rt->clipboard, "/home/u/b.txt");
    h.command(Command(CommandId::OpenInOtherPanel));  // a file: the folder itself
    EXPECT_EQ(h.right().location, "/home/u");
    h.command(Command(CommandId::AddBookmark));
    // Adding the same folder twice keeps one bookmark. Its label is the folder's last part, "u"
    // for /home/u.
    h.command(Command(CommandId::AddBookmark));
    ASSERT_EQ(h.app->config.bookmarks.size(), 1u);
    EXPECT_EQ(h.app->config.bookmarks[0].label, "u");
}

TEST(AppCommands, LocalOnlyCommandsAlertInAnArchive) {
    H h;
    auto zip = std::make_shared<MemVfs>("zip", false);
    zip->dirs["/"] = {f("in.txt")};
    // Putting the file system into the tab does not list it, and /home/u does not exist inside.
    // The GoTo that follows brings the tab to a folder the archive has.
    h.left().vfs = zip;
    h.send(msg::Panel{panel::GoTo{"/"}, kLeft});
    h.command(Command(CommandId::OpenTerminal));
    ASSERT_NE(h.dlg<dialog::Alert>(), nullptr);
    EXPECT_EQ(h.dlg<dialog::Alert>()->body, "Open terminal is only available on the local filesystem.");
    h.named(NamedKey::Escape);
    h.command(Command(CommandId::FileProperties));
    EXPECT_EQ(h.dlg<dialog::Alert>()->body, "File attributes can only be edited on the local filesystem.");
}

// ------------------------------------------------------------ make folder and rename

TEST(AppDialogs, MakeFolderBranches) {
    H h;
    h.command(Command(CommandId::MkDir));
    h.inner(inner::DialogInput{"  "});
    h.confirm();
    ASSERT_NE(h.dlg<dialog::MkDir>(), nullptr);  // blank: stays open
    // "a/b" with no "a": the missing folder is named and nothing is made.
    h.inner(inner::DialogInput{" a/b "});
    // calls holds changes such as mkdir and rename but no listings, so an empty list proves that
    // nothing was touched, although the parent folder was looked up.
    h.confirm();
    EXPECT_TRUE(h.fs->calls.empty());
    ASSERT_NE(h.dlg<dialog::Alert>(), nullptr);
    EXPECT_EQ(h.dlg<dialog::Alert>()->body, "The folder /home/u/a does not exist.");
    h.named(NamedKey::Escape);
    h.command(Command(CommandId::MkDir));
    h.inner(inner::DialogInput{" a/b "});
    // The folder appears after the dialog was opened and its text typed. The check belongs to the
    // confirm, so it finds the folder and goes on.
    h.fs->dirs["/home/u"].push_back(d("a"));
    h.fs->dirs["/home/u/a"] = {};
    h.confirm();
    EXPECT_EQ(h.fs->calls, std::vector<std::string>{"mkdir /home/u/a/b"});
    EXPECT_FALSE(h.app->dialog.has_value());
    // "b" was made inside "a" and is not visible in this panel, so the cursor goes to the first
    // part of the typed path.
    EXPECT_EQ(h.left().cursor_name(), "a");
}

TEST(AppDialogs, MakeFolderFailureReachesTheUser) {
    H h;
    // Every changing call of the file system now fails with this error while listings still work,
    // so the alert can only come from the mkdir.
    h.fs->fail_changes = VfsError(VfsErrorKind::PermissionDenied, "no");
    h.command(Command(CommandId::MkDir));
    h.inner(inner::DialogInput{"new"});
    h.confirm();
    auto* a = h.dlg<dialog::Alert>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->body, VfsError(VfsErrorKind::PermissionDenied, "no").text());
}

TEST(AppDialogs, RenameBranchesAndConflict) {
    H h;
    h.cursor_to("b.txt");
    h.command(Command(CommandId::RenameOnly));
    // Trimmed, this is the name the file already has. The dialog closes and the file system is not
    // asked to rename a file onto itself.
    h.inner(inner::DialogInput{"  b.txt "});
    h.confirm();
    EXPECT_FALSE(h.app->dialog.has_value());
    EXPECT_TRUE(h.fs->calls.empty());
    h.command(Command(CommandId::RenameOnly));
    h.inner(inner::DialogInput{"B.TXT"});  // differs in case only: no conflict
    h.confirm();
    EXPECT_EQ(h.fs->calls, std::vector<std::string>{"rename /home/u/b.txt /home/u/B.TXT"});
    h.fs->calls.clear();
    // The fake records a rename without changing its listings, so "b.txt" is still there for the
    // next round.
    h.cursor_to("b.txt");
    h.command(Command(CommandId::RenameOnly));
    h.inner(inner::DialogInput{"a.md"});
    h.confirm();
    auto* rc = h.dlg<dialog::RenameConflict>();
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->target, "/home/u/a.md");
    // Overwriting takes three steps: the old target moves aside under a temporary name, the file
    // takes its place, and only then is the old one removed. Until the second step has worked the
    // old content still exists, which the next test depends on.
    h.named(NamedKey::Enter);  // focus 1: overwrite
    EXPECT_EQ(with_temp_names(h.fs->calls), (std::vector<std::string>{"rename /home/u/a.md /home/u/.zorvik-part-*-a.md",
                                                                       "rename /home/u/b.txt /home/u/a.md",
                                                                       "remove /home/u/.zorvik-part-*-a.md"}));
}

TEST(AppDialogs, AFailedOverwritingRenameKeepsTheOldTarget) {
    H h;
    h.cursor_to("b.txt");
    h.command(Command(CommandId::RenameOnly));
    h.inner(inner::DialogInput{"a.md"});
    h.confirm();
    ASSERT_NE(h.dlg<dialog::RenameConflict>(), nullptr);
    // Fails the calls that start with this text and no others. The first step, which starts with
    // "rename /home/u/a.md", still works, so the failure falls between moving the old target aside
    // and removing it.
    h.fs->fail_prefix = "rename /home/u/b.txt";
    h.confirm();
    // A failed call is recorded as well. The third one moves the old target back to its own name,
    // and no remove follows, so both files are as they were before.
    EXPECT_EQ(with_temp_names(h.fs->calls),
              (std::vector<std::string>{"rename /home/u/a.md /home/u/.zorvik-part-*-a.md",
                                        "rename /home/u/b.txt /home/u/a.md",
                                        "rename /home/u/.zorvik-part-*-a.md /home/u/a.md"}));
    auto* a = h.dlg<dialog::Alert>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->title, "Rename failed");
    EXPECT_EQ(a->body, "io: refused");
    EXPECT_EQ(h.left().cursor_name(), "b.txt");
}

TEST(AppDialogs, RenameFailureReachesTheUser) {
    H h;
    h.fs->fail_changes = VfsError(VfsErrorKind::Io, "disk on fire");
    h.cursor_to("b.txt");
    h.command(Command(CommandId::RenameOnly));
    h.inner(inner::DialogInput{"c.txt"});
    h.confirm();
    ASSERT_NE(h.dlg<dialog::Alert>(), nullptr);
    // The cursor stays on the old name. Moved to "c.txt", it would point at a file that does not
    // exist.
    EXPECT_EQ(h.left().cursor_name(), "b.txt");
}

// ------------------------------------------------------------ delete, copy, move

TEST(AppDialogs, DeleteLocalUsesTheTrashUnlessInATrashFolder) {
    H h;
    h.cursor_to("b.txt");
    h.command(Command(CommandId::Delete));
    auto* del = h.dlg<dialog::Delete>();
    ASSERT_NE(del, nullptr);
    EXPECT_FALSE(del->permanent);
    EXPECT_TRUE(del->can_trash);
    h.named(NamedKey::Enter);
    ASSERT_EQ(h.launched.size(), 1u);
    auto* job = std::get_if<ops::DeleteJob>(&h.launched[0].job);
    ASSERT_NE(job, nullptr);
    EXPECT_FALSE(job->permanent);
    // Both places where a Linux desktop keeps its trash are recognised: the one in the home folder
    // and the one at the top of another volume, which ends in a user number. A folder that is
    // merely called "files" is not enough.
    EXPECT_TRUE(in_trash_folder("/home/u/.local/share/Trash/files/x"));
    EXPECT_TRUE(in_trash_folder("/media/d/.Trash-1000/files/x"));
    EXPECT_FALSE(in_trash_folder("/home/u/files/x"));
}

TEST(AppDialogs, DeleteWhereTheFileSystemCannotTrashIsPermanent) {
    H h;
    auto zip = std::make_shared<MemVfs>("zip", false);
    zip->dirs["/"] = {f("in.txt")};
    h.left().vfs = zip;
    h.send(msg::Panel{panel::GoTo{"/"}, kLeft});
    h.cursor_to("in.txt");
    h.command(Command(CommandId::Delete));
    auto* del = h.dlg<dialog::Delete>();
    ASSERT_NE(del, nullptr);
    // The dialog already says that the deletion is permanent, so the user knows before confirming
    // that there is no way back.
    EXPECT_TRUE(del->permanent);
    EXPECT_FALSE(del->can_trash);
}

TEST(AppDialogs, DeleteActsOnTheFileSystemItWasOpenedOn) {
    H h;
    auto zip = std::make_shared<MemVfs>("zip", false);
    zip->dirs["/"] = {f("in.txt")};
    h.left().vfs = zip;
    h.send(msg::Panel{panel::GoTo{"/"}, kLeft});
    h.cursor_to("in.txt");
    h.command(Command(CommandId::Delete));
    // A click on the other (local) panel while the dialog is open.
    h.send(msg::Panel{panel::SetCursor{0}, kRight});
    EXPECT_EQ(h.app->active_side, kRight);
    h.confirm();
    ASSERT_EQ(h.launched.size(), 1u);
    auto* job = std::get_if<ops::VfsDeleteJob>(&h.launched[0].job);
    ASSERT_NE(job, nullptr);
    // Compared by pointer, because another archive could hold the same path.
    EXPECT_EQ(job->vfs.get(), zip.get());
    EXPECT_EQ(job->paths, std::vector<std::string>{"/in.txt"});
}

TEST(AppDialogs, CopyLocalAndFromAnArchive) {
    H h;
    h.cursor_to("a.md");
    h.command(Command(CommandId::Copy));
    h.named(NamedKey::Enter);
    ASSERT_EQ(h.launched.size(), 1u);
    auto* c = std::get_if<ops::CopyJob>(&h.launched[0].job);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->items[0].target, "/tmp/a.md");
    ASSERT_TRUE(h.app->transfers.running());
    // Both sides are noted for listing again when the request ends: the one copied from and the
    // one copied into.
    EXPECT_EQ(h.app->transfers.running()->refresh, (ops::Refresh{kLeft, kRight}));

    // The same steps from an archive need another kind of job, since the path "/in.txt" means
    // nothing to the local disk. The job carries the file system together with the path.
    H g;
    auto zip = std::make_shared<MemVfs>("zip", false);
    zip->dirs["/"] = {f("in.txt")};
    g.left().vfs = zip;
    g.send(msg::Panel{panel::GoTo{"/"}, kLeft});
    g.cursor_to("in.txt");
    g.command(Command(CommandId::Copy));
    g.confirm();
    ASSERT_EQ(g.launched.size(), 1u);
    auto* v = std::get_if<ops::VfsTransferJob>(&g.launched[0].job);
    ASSERT_NE(v, nullptr) << "an archive path never goes to the local copy";
    EXPECT_EQ(v->items[0].source_vfs.get(), zip.get());
    EXPECT_EQ(v->items[0].destination, "/tmp/in.txt");
}

TEST(AppDialogs, ACopyOnTheWayListsOnlyTheSideItWritesInto) {
    // The source folder does not change while a copy runs: listing it again
    // on the way only takes the disk from the copy. A move changes both.
    for (const bool move : {false, true}) {
        H h;
        h.send(msg::RunCommand{Command(CommandId::SelectAll)});
        h.command(Command(move ? CommandId::RenameOrMove : CommandId::Copy));
        h.confirm();
        ASSERT_EQ(h.launched.size(), 1u);
        ASSERT_TRUE(h.app->transfers.busy());
        // The generation goes up with each listing that starts, so the difference counts the
        // listings caused by a report.
        const std::uint64_t left0 = h.left().listing_generation, right0 = h.right().listing_generation;
        // A report with finished jobs but no outcome: the request is still running, and only the
        // sides it changes are listed.
        h.report(0, [](ops::ChainReport& r) { r.jobs_done = 3; });
        EXPECT_EQ(h.right().listing_generation, right0 + 1) << "move " << move;
        EXPECT_EQ(h.left().listing_generation, left0 + (move ? 1 : 0)) << "move " << move;
        // The end of the request lists both.
        h.report(0, [](ops::ChainReport& r) { r.outcome = ops::JobOutcome::done(); });
        // Greater than, not plus one: a move has already listed the left side once on the way.
        EXPECT_GT(h.left().listing_generation, left0) << "move " << move;
    }
}

// ------------------------------------------------------------ conflicts

struct ConflictCase {
    // The number of the button pressed at each question: 0 skip, 1 skip all, 2 overwrite, 3
    // overwrite all, and kConflictCancel.
    std::vector<std::uint8_t> answers;
    std::vector<std::string> queued;  // targets of the jobs, in order
};

TEST(AppConflicts, Sequences) {
    const std::vector<ConflictCase> cases = {
        {{0, 0}, {"/tmp/a.md"}},                                   // skip, skip
        {{1}, {"/tmp/a.md"}},                                      // skip all
        {{2, 0}, {"/tmp/a.md", "/tmp/b.txt"}},                     // overwrite the first conflict
        {{3}, {"/tmp/a.md", "/tmp/b.txt", "/tmp/photo.JPG"}},      // overwrite all
        {{ops::kConflictCancel}, {}},                              // cancel: nothing at all
    };
    for (const auto& c : cases) {
        H h;
        // Of the three files, two exist at the target. "a.md" has no conflict and is queued
        // whatever is answered, except by cancel, which drops the whole request.
        h.existing = {"/tmp/b.txt", "/tmp/photo.JPG"};
        for (auto n : {"a.md", "b.txt", "photo.JPG"}) {
            h.cursor_to(n);
            h.command(Command(CommandId::MarkPlus));
        }
        h.command(Command(CommandId::Copy));
        h.confirm();
        auto* tc = h.dlg<dialog::TransferConflict>();
        ASSERT_NE(tc, nullptr);
        EXPECT_EQ(tc->path, "/tmp/b.txt");
        for (auto a : c.answers) {
            auto* open = h.dlg<dialog::TransferConflict>();
            ASSERT_NE(open, nullptr);
            // An answer must name the set it belongs to. The dialog is looked up anew for each
            // answer, because the next question replaces the one before it.
            h.inner(inner::ConflictAnswer{a, open->set});
        }
        EXPECT_FALSE(h.app->dialog.has_value());
        std::vector<std::string> queued;
        // One job runs at a time, so the first is in launched and the others still wait. Reading
        // launched and then the queue gives the order in which they would run. With the answers 2
        // and 0, "b.txt" is overwritten, "photo.JPG" is skipped, and a.md and b.txt remain.
        auto collect = [&](const ops::TransferJob& j) {
            if (auto* cj = std::get_if<ops::CopyJob>(&j))
                for (auto& i : cj->items) queued.push_back(i.target);
        };
        for (auto& j : h.launched) collect(j.job);
        for (const auto& q : h.app->transfers.waiting()) collect(q.job);
        EXPECT_EQ(queued, c.queued);
    }
}

TEST(AppConflicts, ASetWhoseDialogLeftTheSlotIsDropped) {
    H h;
    h.existing = {"/tmp/b.txt"};
    h.cursor_to("b.txt");
    h.command(Command(CommandId::Copy));
    h.confirm();
    auto* tc = h.dlg<dialog::TransferConflict>();
    ASSERT_NE(tc, nullptr);
    // Copied now, because the next message replaces the dialog that tc points into.
    const auto old_set = tc->set;
    // A late shell output replaces the conflict dialog.
    h.send(msg::ShellCommandDone{"ls", "out"});
    EXPECT_FALSE(h.app->transfers.has_pending_conflicts());
    // A late answer for the set that left: nothing is queued.
    h.app->dialog = dialog::TransferConflict{old_set, "/tmp/b.txt", 0, 1, dialog::ConflictFocus::Overwrite};
    h.inner(inner::ConflictAnswer{3, old_set});
    EXPECT_TRUE(h.launched.empty());
}

TEST(AppConflicts, AnAnswerForAnotherSetIsIgnored) {
    H h;
    h.existing = {"/tmp/b.txt"};
    h.cursor_to("b.txt");
    h.command(Command(CommandId::Copy));
    h.confirm();
    auto* tc = h.dlg<dialog::TransferConflict>();
    ASSERT_NE(tc, nullptr);
    // A number that no open question has. Even "overwrite all" must then do nothing, and the
    // dialog stays for the real answer.
    h.inner(inner::ConflictAnswer{3, tc->set + 1});
    EXPECT_TRUE(h.launched.empty());
    EXPECT_NE(h.dlg<dialog::TransferConflict>(), nullptr);
    // Keyboard: right five times stops at 4; Enter cancels.
    for (int i = 0; i < 5; ++i) h.named(NamedKey::Right);
    EXPECT_EQ(h.dlg<dialog::TransferConflict>()->focus, dialog::ConflictFocus::Cancel);
    // Cancelling the question drops the request as a whole; no job is started for it.
    h.named(NamedKey::Enter);
    EXPECT_FALSE(h.app->dialog.has_value());
    EXPECT_TRUE(h.launched.empty());
}

// ------------------------------------------------------------ job queue

TEST(AppJobs, HandOverReloadDismissAndCancel) {
    H h;
    h.cursor_to("a.md");
    h.command(Command(CommandId::Copy));
    h.confirm();
    // This copy is asked for while the first job is still running, so it is queued and not
    // launched.
    h.cursor_to("b.txt");
    h.command(Command(CommandId::Copy));
    ASSERT_NE(h.dlg<dialog::CopyMove>(), nullptr);
    h.dlg<dialog::CopyMove>()->target = "/tmp/other.txt";
    h.confirm();
    ASSERT_EQ(h.launched.size(), 1u);
    ASSERT_EQ(h.app->transfers.waiting().size(), 1u);
    const auto first = h.launched[0].id;
    // The drawer's Cancel of a stale id stops nothing.
    h.send(msg::CancelJob{first + 100});
    EXPECT_FALSE(h.launched[0].flags.stopped());
    // Totals without an outcome: the numbers are taken over for display and the job goes on.
    h.report(0, [](ops::ChainReport& r) {
        r.bytes_total = 10;
        r.files_total = 1;
    });
    EXPECT_EQ(h.app->transfers.running()->bytes_total, 10u);
    // The end of the running job is what starts the next one; nothing else in this test asks for
    // it.
    h.finish(0, ops::JobOutcome::done());
    ASSERT_EQ(h.launched.size(), 2u);  // the waiting job took over
    const auto second = h.launched[1].id;
    EXPECT_NE(second, first);
    EXPECT_TRUE(h.app->transfers.waiting().empty());
    // Cancelling the running job stops that job only.
    h.send(msg::CancelJob{second});
    // Each job has flags of its own. If two jobs shared them, cancelling one would stop the other
    // as well.
    EXPECT_TRUE(h.launched[1].flags.stopped());
    EXPECT_FALSE(h.launched[0].flags.stopped());
    h.finish(1, ops::JobOutcome::cancelled());
    // An ended job stays visible so that its result can be read. It is still there after 4 seconds
    // and gone after the fifth.
    ASSERT_TRUE(h.app->transfers.running());
    h.rt->advance(4s);
    EXPECT_TRUE(h.app->transfers.running());
    h.rt->advance(1s);
    EXPECT_FALSE(h.app->transfers.running());
}

TEST(AppJobs, QuitWaitsForTheRunningJob) {
    H h;
    h.send(msg::QuitRequested{});
    EXPECT_EQ(h.rt->window_ops.back().kind, WindowOpKind::Exit);
    // Emptied so that later an empty list proves that no exit was requested.
    h.rt->window_ops.clear();
    h.cursor_to("a.md");
    h.command(Command(CommandId::Copy));
    h.confirm();
    h.send(msg::QuitRequested{});
    ASSERT_NE(h.dlg<dialog::Quit>(), nullptr);
    h.named(NamedKey::Enter);  // focus 0: wait
    EXPECT_FALSE(h.app->dialog.has_value());
    EXPECT_TRUE(h.rt->window_ops.empty());
    h.send(msg::QuitRequested{});
    // Moves from waiting to the second button, which stops the job and then quits.
    h.named(NamedKey::Right);
    h.named(NamedKey::Enter);
    EXPECT_TRUE(h.app->quit_after_job);
    // The job is told to stop and to remove what it has half written, but the window does not
    // close yet. The exit follows the worker's own report, so the partial file is not left behind.
    EXPECT_TRUE(h.launched[0].flags.stopped());
    EXPECT_TRUE(h.launched[0].flags.removing_partial());
    EXPECT_TRUE(h.rt->window_ops.empty());
    h.finish(0, ops::JobOutcome::cancelled());
    EXPECT_EQ(h.rt->window_ops.back().kind, WindowOpKind::Exit);
}

// ------------------------------------------------------------ directory sizes

TEST(AppDirSizes, QueueLimitResultsAndStop) {
    auto c = base_config();
    c.size_jobs_max = 0;  // as 1
    H h(c);
    // rt->send handles the message without running the work it starts. Two folders are asked for
    // and the limit counts as one, so exactly one job is in flight here.
    h.rt->send(msg::RunCommand{Command(CommandId::CountDirContent)});
    ASSERT_TRUE(h.app->dir_size_queues[kLeft]);
    EXPECT_EQ(h.app->dir_size_queues[kLeft]->in_flight, 1u);
    EXPECT_EQ(h.rt->pending_work(), 1u);
    h.rt->run_pending();
    // The first answer starts the second folder, and the queue goes away once both are done.
    EXPECT_EQ(h.size_jobs.size(), 2u);
    EXPECT_EQ(h.left().dir_sizes.at("docs"), 1004u);
    EXPECT_EQ(h.left().dir_sizes.at("src"), 1003u);
    EXPECT_FALSE(h.app->dir_size_queues[kLeft]);  // done

    // Navigating away stops the queue; its late answer changes nothing.
    h.rt->send(msg::RunCommand{Command(CommandId::CountDirContent)});
    // Copied before the queue disappears. The stop flag is shared with the workers, so the copy
    // still shows that they were told to stop.
    auto flags = h.app->dir_size_queues[kLeft]->flags;
    const auto gen = h.app->dir_size_queues[kLeft]->generation;
    h.send(msg::Panel{panel::GoTo{"/home/u/docs"}, kLeft});
    EXPECT_TRUE(flags.stop->load());
    EXPECT_FALSE(h.app->dir_size_queues[kLeft]);
    // The old generation makes this answer too late. Accepted, it would give the file "x" in the
    // new folder a size measured for somewhere else.
    h.send(msg::DirSizeComputed{kLeft, gen, "x", 5});
    EXPECT_TRUE(h.left().dir_sizes.empty());

    // A remote folder never gets a queue.
    auto zip = std::make_shared<MemVfs>("zip", false);
    zip->dirs["/"] = {d("inner")};
    h.left().vfs = zip;
    h.send(msg::Panel{panel::GoTo{"/"}, kLeft});
    h.command(Command(CommandId::CountDirContent));
    EXPECT_FALSE(h.app->dir_size_queues[kLeft]);
}

TEST(AppDirSizes, MarkingTheSameFolderWhileItWaitsQueuesItOnce) {
    H h;
    // Submitted but not run, so jobs that start stay in flight and the waiting list can be
    // checked. With the default limit both folders start at once, and the second "docs" adds
    // nothing.
    h.rt->submit(h.app->queue_dir_sizes(kLeft, {"docs", "src", "docs"}));
    EXPECT_EQ(h.app->dir_size_queues[kLeft]->waiting.size(), 0u);  // limit 4: all started
    H g;
    g.app->config.size_jobs_max = 1;
    // With a limit of one, "docs" starts and "src" waits. Asking for "src" again finds it waiting
    // and does not add it a second time.
    g.rt->submit(g.app->queue_dir_sizes(kLeft, {"docs", "src"}));
    g.rt->submit(g.app->queue_dir_sizes(kLeft, {"src"}));
    EXPECT_EQ(g.app->dir_size_queues[kLeft]->waiting, std::deque<std::string>{"src"});
}

// ------------------------------------------------------------ copy gestures

TEST(AppGestures, DropsSettleIntoOneCopyAndDrawerResize) {
    H h;
    // The paths that count as existing. Each drop also brings "/not/there", which is left out
    // without stopping the others.
    h.existing = {"/x/one", "/x/two", "/x/three"};
    h.app->config.window_width = 1000;
    // The pointer decides which side gets the files: 800 of a width of 1000 is over the right
    // panel, whose folder is /tmp.
    h.send(msg::PointerMoved{800, 10});
    for (auto p : {"/x/one", "/x/two", "/x/three"}) {
        // A file manager may deliver one drop as several events. They are 50 ms apart, less than
        // the settling time, so they gather into one request; the last is 130 ms old when the copy
        // starts.
        h.send(msg::FilesDropped{{p, "/not/there"}});
        h.rt->advance(50ms);
    }
    h.rt->advance(80ms);
    h.rt->run_pending();
    ASSERT_EQ(h.launched.size(), 1u);
    auto* c = std::get_if<ops::CopyJob>(&h.launched[0].job);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->items[0].target, "/tmp/one");
    // One file is being copied and two wait, so the three drops together gave three jobs.
    EXPECT_EQ(h.app->transfers.waiting().size(), 2u);

    h.app->config.queue_panel_height = 168;
    h.send(msg::DrawerResizeMove{10});  // not resizing: nothing
    h.send(msg::DrawerResizeStart{});
    // The first move after the start fixes the reference point: y 500 goes with the height 168.
    h.send(msg::DrawerResizeMove{500});
    // Each height follows from the reference point and not from the move before: 168 + (500 - 300)
    // = 368 and 168 + 500 = 668. At -500 the sum 1168 is held at 800, and at 700 the result -32 is
    // raised to 48.
    for (auto [y, want] : std::vector<std::pair<float, float>>{{300, 368}, {0, 668}, {-500, 800}, {700, 48}}) {
        h.send(msg::DrawerResizeMove{y});
        EXPECT_EQ(h.app->config.queue_panel_height, want) << y;
    }
}

TEST(AppGestures, PasteIntoItsOwnFolderGetsAFreeCopyName) {
    H h;
    // The file itself exists at the target, as does its first copy name, so the search goes on to
    // "Copy 2". Without it the paste would write the file onto itself.
    h.existing = {"/home/u/notes.txt", "/home/u/notes Copy.txt"};
    h.send(msg::ClipboardPaste{std::string("/home/u/notes.txt\n")});
    ASSERT_EQ(h.launched.size(), 1u);
    EXPECT_EQ(std::get<ops::CopyJob>(h.launched[0].job).items[0].target, "/home/u/notes Copy 2.txt");
    // Nothing is taken here, so the next three lines show where the word is inserted. Only the
    // last extension is split off, the leading dot of ".bashrc" does not begin one, and a dot at
    // the end stays at the end.
    auto none = [](const std::string&) { return false; };
    EXPECT_EQ(unique_copy_name("/f", "archive.tar.gz", "Copy", none), "/f/archive.tar Copy.gz");
    EXPECT_EQ(unique_copy_name("/f", ".bashrc", "Copy", none), "/f/.bashrc Copy");
    EXPECT_EQ(unique_copy_name("/f", "notes.", "Copy", none), "/f/notes Copy.");
}

TEST(AppGestures, RowDragCopiesToTheOtherSideOnly) {
    H h;
    h.app->config.window_width = 1000;
    // This press on the row arms the drag; the pointer moves that follow are measured against it.
    h.cursor_to("a.md");
    h.send(msg::PointerMoved{100, 100});
    // 3 across and 4 down is a distance of 5, which is still within the tolerance for an unsteady
    // click.
    h.send(msg::PointerMoved{103, 104});  // 5 px: not a drag yet
    EXPECT_FALSE(h.app->row_drag.dragging);
    // Far enough for a drag, and over the right half when the button is released, so the copy goes
    // into the folder of the other side.
    h.send(msg::PointerMoved{700, 100});
    h.send(msg::PointerReleased{});
    ASSERT_EQ(h.launched.size(), 1u);
    EXPECT_EQ(std::get<ops::CopyJob>(h.launched[0].job).items[0].target, "/tmp/a.md");
    // Cuts a path to its first part below the given folder. A path outside that folder comes back
    // unchanged.
    EXPECT_EQ(top_level_under("/home/u", "/home/u/a/b/c"), "/home/u/a");
    EXPECT_EQ(top_level_under("/home/u", "/elsewhere"), "/elsewhere");
}

// ------------------------------------------------------------ processes

namespace {
// True when the process has ended, whether or not anyone has waited for it yet. A process that
// vanishes between the check and the opening counts as ended too.
bool is_zombie_or_gone(pid_t pid) {
    std::error_code ec;
    const auto stat = "/proc/" + std::to_string(pid) + "/stat";
    if (!std::filesystem::exists(stat, ec)) return true;
    std::FILE* fp = std::fopen(stat.c_str(), "r");
    if (!fp) return true;
    char buf[512] = {};
    const auto n = std::fread(buf, 1, sizeof buf - 1, fp);
    std::fclose(fp);
    std::string s(buf, n);
    // The program's name stands in parentheses and may itself contain a parenthesis, so the last
    // closing one is searched for. The state letter is two characters further on: in "42 (true) Z"
    // the parenthesis is at 8 and the Z at 10.
    auto close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}
// Stricter than the function above: a zombie keeps its folder in /proc until its parent waits for
// it, so this is true only after the reaping.
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }
}  // namespace

TEST(AppProcesses, TerminalAndSystemOpenAreReaped) {
    H h;
    h.spawn_ok = {"my-term", "xdg-open"};
    h.app->config.terminal_command = "my-term";
    h.command(Command(CommandId::OpenTerminal));
    ASSERT_EQ(h.spawned.back(), std::vector<std::string>{"my-term"});
    h.cursor_to("b.txt");
    // The file has no execute bit, so activating it passes its full path to the system opener and
    // does not run it.
    h.send(msg::Panel{panel::ActivateRow{h.left().cursor}, kLeft});
    ASSERT_EQ(h.spawned.back(), (std::vector<std::string>{"xdg-open", "/home/u/b.txt"}));
    // Let both end, then any message reaps them.
    for (int i = 0; i < 200 && h.app->live_children() > 0; ++i) {
        std::this_thread::sleep_for(10ms);
        h.send(msg::FilesHovered{});
    }
    EXPECT_EQ(h.app->live_children(), 0u);
}

TEST(AppProcesses, ReapedChildLeavesNoZombie) {
    H h;
    pid_t pid = -1;
    // Replaces the harness's hook to learn the process id. Nothing is added to h.spawned in this
    // test.
    h.app->env.spawn = [&](const zorvik::base::SpawnOptions&) -> std::expected<zorvik::base::Child, int> {
        zorvik::base::SpawnOptions o;
        o.argv = {"/bin/true"};
        auto c = zorvik::base::spawn(o);
        if (c) pid = c->pid();
        return c;
    };
    h.app->config.terminal_command = "anything";
    h.command(Command(CommandId::OpenTerminal));
    ASSERT_GT(pid, 0);
    // Waits without sending a message, because any message might reap the child. The single
    // message afterwards is then what has to do it.
    for (int i = 0; i < 200 && !is_zombie_or_gone(pid); ++i) std::this_thread::sleep_for(10ms);
    h.send(msg::FilesHovered{});
    EXPECT_TRUE(gone(pid)) << "the ended terminal is still a zombie";
}

TEST(AppProcesses, TerminalChoiceAndFailures) {
    H h;
    h.app->config.terminal_command = "nope";
    h.command(Command(CommandId::OpenTerminal));
    auto* a = h.dlg<dialog::Alert>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->title, "Cannot open terminal");
    EXPECT_EQ(a->body, "Failed to launch 'nope': " + zorvik::base::os_error_text(ENOENT));
    // A configured terminal that cannot start is reported as it is. Trying others would hide the
    // mistake in the setting.
    EXPECT_EQ(h.spawned.size(), 1u);  // no fallback
    h.named(NamedKey::Escape);

    h.app->config.terminal_command.clear();
    h.spawned.clear();
    // Names a desktop session, whose own terminals are tried before the general list.
    h.environment["DESKTOP_SESSION"] = "ubuntu-xorg";
    h.command(Command(CommandId::OpenTerminal));
    std::vector<std::string> tried;
    for (auto& s : h.spawned) tried.push_back(s[0]);
    // The first two names come from the session and the rest from the general list, which begins
    // with the same two. They are therefore tried twice when none of them starts.
    EXPECT_EQ(tried, (std::vector<std::string>{"gnome-terminal", "ptyxis", "gnome-terminal", "ptyxis", "konsole",
                                               "xfce4-terminal", "lxterminal", "mate-terminal", "xterm"}));
    EXPECT_EQ(h.dlg<dialog::Alert>()->body, "No terminal emulator found. Set one in Settings → General.");
}

// ------------------------------------------------------------ more start-up, archives, settings

TEST(AppStart, VanishedFolderOpensHomeAndOnlyShownTabsAreListed) {
    auto c = base_config();
    // "/gone" has no key in dirs, so it counts as vanished and its tab opens the home folder.
    // "/tmp" is a good folder but its tab is not shown, and it waits for its first listing.
    c.left_tabs = {"/gone", "/tmp"};
    c.left_active = 0;
    c.split_ratio = 0.95f;
    H h(c);
    EXPECT_EQ(h.left().location, "/home/u");
    EXPECT_FALSE(h.left().loading);
    EXPECT_TRUE(h.app->panels[kLeft].tabs[1].loading);  // not listed until shown
    // The stored 0.95 is held at 0.9, so that neither panel can be squeezed out of the window by a
    // value from the configuration.
    EXPECT_FLOAT_EQ(h.app->config.split_ratio, 0.9f);
}

TEST(AppPanels, EnterOnAnArchiveOpensItThroughItsPackerPlugin) {
    H h;
    h.fs->dirs["/home/u"].push_back(f("notes.zip"));
    h.send(msg::Panel{panel::Reread{}, kLeft});
    // The manifest of a packer plugin, put straight into the App instead of being found on disk.
    // Extension and type both fit the file, and the id is what the list of disabled plugins refers
    // to.
    zorvik::plugin_host::PluginManifest m;
    m.id = "zipvane";
    m.name = "Zip";
    m.kind = zorvik::plugin_host::PluginKind::Packer;
    m.exe = "/opt/zipvane";
    m.packer = zorvik::plugin_host::PackerSpec{};
    m.packer->extensions = {"zip"};
    m.packer->mime = {"application/zip"};
    h.app->manifests = {m};
    // The archive's content is unrelated to the entry "notes.zip" in the panel; the hook below
    // returns this object for whatever path it is given and records the call.
    auto zip = std::make_shared<MemVfs>("zip", false);
    zip->dirs["/"] = {f("inside.txt")};
    std::vector<std::pair<std::string, std::string>> opened;
    h.app->env.sniff_mime = [](const std::string&) { return std::string("application/zip"); };
    h.app->env.open_archive = [&](const std::string& exe, const std::string& path) -> VfsPtr {
        opened.emplace_back(exe, path);
        return zip;
    };
    h.cursor_to("notes.zip");
    h.named(NamedKey::Enter);
    EXPECT_EQ(opened, (std::vector<std::pair<std::string, std::string>>{{"/opt/zipvane", "/home/u/notes.zip"}}));
    EXPECT_EQ(h.left().vfs.get(), zip.get());
    EXPECT_EQ(h.names(h.left()), std::vector<std::string>{"inside.txt"});
    // At the root of an archive there is no folder name to show, so the title is the kind of file
    // system and the archive's own name.
    EXPECT_EQ(h.app->tab_bars[kLeft].items[0].title, "zip://notes.zip");
    // Going up from the root leaves the archive for the local folder that holds it, with the
    // cursor on the archive file.
    h.named(NamedKey::Backspace);
    EXPECT_EQ(h.left().location, "/home/u");
    EXPECT_EQ(h.left().cursor_name(), "notes.zip");
    // Disabled: the file goes to the system opener instead.
    h.app->config.disabled_plugins = {"zipvane"};
    h.named(NamedKey::Enter);
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(h.spawned.back(), (std::vector<std::string>{"xdg-open", "/home/u/notes.zip"}));
}

TEST(AppKeys, SettingsCaptureRecordsABinding) {
    H h;
    h.command(Command(CommandId::Configuration));
    auto* st = h.dlg<dialog::Settings>();
    ASSERT_NE(st, nullptr);
    // Set by hand as if the page had asked for the next key. While a capture waits, keys are meant
    // for it and not for the dialog, which is why Escape leaves the page open.
    st->state.capture = "cm_Copy";
    h.named(NamedKey::Escape);  // cancels the capture only
    ASSERT_NE(h.dlg<dialog::Settings>(), nullptr);
    EXPECT_FALSE(h.dlg<dialog::Settings>()->state.capture.has_value());
    h.dlg<dialog::Settings>()->state.capture = "cm_Copy";
    const auto saves = h.saved.size();
    // Only Escape without modifiers cancels a capture. With ctrl it is a chord like any other, and
    // it is recorded for the waiting command.
    h.key(Key::from_named(NamedKey::Escape), ctrl());  // ctrl+escape is recorded
    EXPECT_FALSE(h.dlg<dialog::Settings>()->state.capture.has_value());
    EXPECT_EQ(h.app->config.keybindings.at("ctrl+escape"), "cm_Copy");
    EXPECT_EQ(h.app->config.keybindings.at("f5"), "");
    // The whole change, with both entries, is saved in one go.
    EXPECT_EQ(h.saved.size(), saves + 1);
    h.named(NamedKey::Escape);
    h.cursor_to("b.txt");
    // The new chord works as soon as the page is closed, without a restart.
    h.key(Key::from_named(NamedKey::Escape), ctrl());
    EXPECT_NE(h.dlg<dialog::CopyMove>(), nullptr);
}

TEST(AppKeys, SettingsPageRebindsResetsAndCloses) {
    H h;
    h.command(Command(CommandId::Configuration));
    ASSERT_NE(h.dlg<dialog::Settings>(), nullptr);
    // Returns a copy, because a rebinding may rebuild the rows. A name that is not found gives an
    // empty row, whose chord text then fails the comparison. It reads the open dialog without a
    // check, so the page must be open.
    auto row_of = [&](const std::string& name) {
        for (const auto& r : h.dlg<dialog::Settings>()->state.keybinding_rows)
            if (r.full_name == name) return r;
        return KeybindingRow{};
    };
    EXPECT_EQ(row_of("cm_MkDir").chord_text, "f7");
    h.inner(inner::Settings{settings::CaptureKey{"cm_MkDir"}});
    EXPECT_EQ(h.dlg<dialog::Settings>()->state.capture, "cm_MkDir");
    h.ch(U'k', ctrl());
    EXPECT_FALSE(h.dlg<dialog::Settings>()->state.capture);
    // The row shows the new chord at once, and the same binding is in the saved configuration.
    EXPECT_EQ(row_of("cm_MkDir").chord_text, "ctrl+k");
    EXPECT_EQ(h.saved.back().keybindings.at("ctrl+k"), "cm_MkDir");

    // Drops all changed bindings and not just the last. The row, the saved configuration and the
    // live keymap must agree afterwards, so each of them is checked.
    h.inner(inner::Settings{settings::ResetKeybindings{}});
    EXPECT_EQ(row_of("cm_MkDir").chord_text, "f7");
    EXPECT_TRUE(h.saved.back().keybindings.empty());
    EXPECT_TRUE(h.app->keymap.lookup(zorvik::cmd::KeyChord::make(Key::from_function(7), {})));

    // A capture asked for after the page closed changes nothing.
    h.inner(inner::Settings{settings::Close{}});
    EXPECT_FALSE(h.app->dialog);
    h.inner(inner::Settings{settings::CaptureKey{"cm_MkDir"}});
    EXPECT_FALSE(h.app->dialog);
}

TEST(AppDirSizes, MarkingAFolderMeasuresItAndSizeSortKeepsTheCursor) {
    H h;
    h.command(Command(CommandId::SrcBySize));
    h.cursor_to("src");
    h.command(Command(CommandId::MarkPlus));
    ASSERT_EQ(h.size_jobs.size(), 1u);
    EXPECT_EQ(h.size_jobs[0].path, "/home/u/src");
    EXPECT_EQ(h.left().dir_sizes.at("src"), 1003u);
    // Marking may have moved the cursor on, so it is put back on the folder that the rest of the
    // test follows.
    h.cursor_to("src");
    // With src at 1003 the new size 1004 for docs can change the order of the two rows. The cursor
    // has to follow the name, as a kept row number could then mean another folder.
    h.rt->submit(h.app->queue_dir_sizes(kLeft, {"docs"}));
    h.rt->run_pending();
    EXPECT_EQ(h.left().dir_sizes.at("docs"), 1004u);
    EXPECT_TRUE(h.left().sort_ascending);
    EXPECT_EQ(h.left().cursor_name(), "src");
}

TEST(AppProcesses, AProgramRunFromAPanelIsWaitedForAndReloadsItsSide) {
    H h;
    // Execute bits on a regular file, so activating it runs the file itself and does not call the
    // system opener.
    h.app->env.local_mode = [](const std::string&) -> std::optional<std::uint32_t> { return 0100755; };
    h.spawn_ok = {"/home/u/a.md"};
    h.cursor_to("a.md");
    h.send(msg::Panel{panel::ActivateRow{h.left().cursor}, kLeft});
    EXPECT_EQ(h.spawned.back(), std::vector<std::string>{"/home/u/a.md"});
    // A terminal or an opener is kept in a list and reaped later. This program is waited for by a
    // task instead, since its end has to start the listing of its side.
    EXPECT_EQ(h.app->live_children(), 0u);  // waited for on the pool
    EXPECT_FALSE(h.left().loading);
}


// The view says which button of a focus row the keyboard reached: the
// App's focus goes there, within the row and for the dialog that is open.
TEST(AppDialogs, TheKeyboardsButtonBecomesTheFocusOfTheRow) {
    H h;
    h.app->dialog = dialog::TransferConflict{};
    const std::size_t conflict = h.app->dialog->index();
    // Reads the focus from the dialog at each call and as a plain number, so it can be compared
    // with the position in the row.
    const auto focus = [&] { return std::to_underlying(h.dlg<dialog::TransferConflict>()->focus); };
    // index is the button the view reports, kind the dialog it means, and after the focus expected
    // then. The cases share one dialog, so an ignored message leaves the focus of the case before.
    struct Case {
        std::uint8_t index;
        std::optional<std::size_t> kind;
        std::uint8_t after;
    };
    const Case cases[] = {
        {4, conflict, 4},        // Cancel, the last of the row
        {0, conflict, 0},
        {5, conflict, 0},        // past the row: ignored
        {3, conflict + 1, 0},    // meant for another dialog: ignored
        {3, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        h.inner(inner::DialogFocus{c.index, c.kind});
        EXPECT_EQ(focus(), c.after) << int(c.index);
    }
    h.app->dialog.reset();
    h.cursor_to("b.txt");
    h.command(Command(CommandId::Delete));
    ASSERT_NE(h.dlg<dialog::Delete>(), nullptr);
    // The first button of the delete dialog is Cancel. Index 2 lies past the end of its row and
    // must leave the focus alone, or Enter would act on a button that is not there.
    h.inner(inner::DialogFocus{0, h.app->dialog->index()});
    EXPECT_EQ(h.dlg<dialog::Delete>()->focus, dialog::ButtonFocus::Cancel);
    h.inner(inner::DialogFocus{2, h.app->dialog->index()});
    EXPECT_EQ(h.dlg<dialog::Delete>()->focus, dialog::ButtonFocus::Cancel);
    h.named(NamedKey::Enter);  // Cancel: nothing deleted
    EXPECT_FALSE(h.app->dialog.has_value());
    EXPECT_TRUE(h.launched.empty());
}

TEST(AppDialogs, AConfirmMeantForAnotherDialogIsDropped) {
    H h;
    h.cursor_to("b.txt");
    h.command(Command(CommandId::Delete));
    ASSERT_NE(h.dlg<dialog::Delete>(), nullptr);
    // The make-folder view's late confirm does not confirm the delete dialog.
    h.inner(inner::DialogConfirm{Dialog(dialog::MkDir{}).index()});
    EXPECT_NE(h.dlg<dialog::Delete>(), nullptr);
    EXPECT_TRUE(h.launched.empty());
    // A confirm that names no dialog confirms none.
    h.inner(inner::DialogConfirm{});
    EXPECT_NE(h.dlg<dialog::Delete>(), nullptr);
    // The index is taken from a temporary dialog of the right kind, so no number has to be kept in
    // step with the order of the variant.
    h.inner(inner::DialogConfirm{Dialog(dialog::Delete{}).index()});
    EXPECT_EQ(h.launched.size(), 1u);
}

// A side outside the two panels cannot be written down at all.
static_assert(!std::is_constructible_v<PanelSide, int>);
static_assert(!std::is_constructible_v<PanelSide, std::uint8_t>);

TEST(AppWindow, SideNumbersOutsideThePanelsNameNoSide) {
    // The conversion from a number can fail and says so, which is the only way from a plain number
    // to a side.
    EXPECT_EQ(PanelSide::from_index(0), kLeft);
    EXPECT_EQ(PanelSide::from_index(1), kRight);
    EXPECT_FALSE(PanelSide::from_index(2));
    EXPECT_EQ(kLeft.other(), kRight);
    // With no second side, the free place is filled by kNoSide and not by a side that would be
    // listed for nothing.
    EXPECT_EQ(job_refresh(kRight, std::nullopt), (ops::Refresh{1, ops::kNoSide}));
}

TEST(AppPanels, VanishedLocalFoldersAreFoundOnlyOnLocalSides) {
    H h;
    auto zip = std::make_shared<MemVfs>("zip", false);
    std::set<std::string> dirs = {"/home/u", "/tmp"};
    // The check is passed in as a function, so the test can make a folder vanish by erasing it
    // from the set.
    auto is_dir = [&](const std::string& p) { return dirs.count(p) > 0; };
    EXPECT_TRUE(vanished_local_sides(*h.app, {kLeft, kRight}, is_dir).empty());
    dirs.erase("/home/u");
    EXPECT_EQ(vanished_local_sides(*h.app, {kLeft, kRight}, is_dir), std::vector<std::uint8_t>{kLeft});
    // The left tab still names /home/u, which is missing from the set. On an archive that path
    // says nothing about the local disk, so the side is not reported.
    h.left().vfs = zip;
    EXPECT_TRUE(vanished_local_sides(*h.app, {kLeft, kRight}, is_dir).empty());
}

TEST(AppJobs, AFinishedJobReloadsItsSides) {
    H h;
    h.cursor_to("a.md");
    h.command(Command(CommandId::Copy));
    h.confirm();
    ASSERT_EQ(h.launched.size(), 1u);
    // The recorded job copies nothing, so its effect is put into the folders by hand. The panels
    // do not know of it until they are listed again.
    h.fs->dirs["/tmp"].push_back(f("a.md"));
    h.fs->dirs["/home/u"].push_back(f("new.txt"));
    const PanelSide active = h.app->active_side;
    // A failed job lists both sides as well, because some files may have arrived before the
    // failure.
    h.finish(0, ops::JobOutcome::failed("disk full"));
    EXPECT_EQ(h.names(h.right()), (std::vector<std::string>{"a.md", "b.txt"}));
    EXPECT_EQ(h.app->active_side, active);  // reloading a side does not make it the active one
    // The six visible entries from the start and "new.txt".
    EXPECT_EQ(h.names(h.left()).size(), 7u);
    EXPECT_TRUE(h.app->transfers.running()->outcome->is_failed());
    // A late Finished for the same id changes nothing.
    h.send(msg::JobFinished{h.launched[0].id + 1});
    EXPECT_TRUE(h.app->transfers.running().has_value());
}

TEST(AppDialogs, CopyTargetStaysOnTheFileSystemItWasProposedOn) {
    H h;
    h.cursor_to("a.md");
    h.command(Command(CommandId::Copy));
    ASSERT_NE(h.dlg<dialog::CopyMove>(), nullptr);
    // Meanwhile the other panel enters an archive whose root also holds /tmp.
    auto zip = std::make_shared<MemVfs>("zip", false);
    zip->dirs["/"] = {d("tmp")};
    zip->dirs["/tmp"] = {};
    h.right().vfs = zip;
    h.rt->submit(h.app->run_panel_action(kRight, panel::GoTo{"/tmp"}));
    h.app->active_side = kLeft;
    h.rt->run_pending();
    h.confirm();
    ASSERT_EQ(h.launched.size(), 1u);
    auto* c = std::get_if<ops::CopyJob>(&h.launched[0].job);
    ASSERT_NE(c, nullptr) << "the local target must not become a path inside the archive";
    EXPECT_EQ(c->items[0].target, "/tmp/a.md");
    // The right panel no longer shows the local file system, so a copy into the local /tmp changes
    // nothing there. Only the left side is noted for listing.
    EXPECT_EQ(h.app->transfers.running()->refresh, (ops::Refresh{kLeft, ops::kNoSide}));
}

TEST(AppWindow, TheIdleCheckStopsIdlePluginsOffTheMainThread) {
    H h;
    int reaped = 0;
    h.app->env.reap_idle_plugins = [&] { ++reaped; };
    // Handles the message alone. The counter stays at zero until the queued work is run, which
    // shows that the message only starts a task.
    h.rt->send(msg::PluginIdleCheck{});
    EXPECT_EQ(reaped, 0);  // blocking work: not inside update
    EXPECT_EQ(h.rt->pending_work(), 1u);
    h.rt->run_pending();
    EXPECT_EQ(reaped, 1);
}

namespace {

// An archive that lists nothing until it is unlocked with "right".
class LockedVfs : public MemVfs {
public:
    LockedVfs() : MemVfs("zip", false) { dirs["/"] = {f("secret.txt")}; }
    bool unlocked = false;
    std::vector<std::string> tried;
    VfsResult<std::vector<VfsEntry>> list(const std::string& path) override {
        // This error is what makes the App ask for a password; any other would be shown as a
        // failed listing.
        if (!unlocked) return std::unexpected(VfsError(VfsErrorKind::PasswordRequired, path));
        return MemVfs::list(path);
    }
    // Three outcomes for the tests to choose from: "right" unlocks for good, "broken" fails with
    // an error that is not about the password, and anything else is a wrong password. Each attempt
    // is recorded, also the failed ones.
    VfsResult<void> unlock(std::string password) override {
        tried.push_back(password);
        if (password == "right") {
            unlocked = true;
            return {};
        }
        if (password == "broken") return std::unexpected(VfsError(VfsErrorKind::Io, "plugin went away"));
        return std::unexpected(VfsError(VfsErrorKind::WrongPassword, "bad"));
    }
};

// Adds the archive and its plugin and leaves the cursor on the file, so that Enter opens it. The
// hook hands out the returned object each time, which lets a test read the attempts and means an
// unlocked archive stays unlocked.
std::shared_ptr<LockedVfs> locked_archive(H& h) {
    h.fs->dirs["/home/u"].push_back(f("safe.zip"));
    h.send(msg::Panel{panel::Reread{}, kLeft});
    zorvik::plugin_host::PluginManifest m;
    m.id = "zipvane";
    m.name = "Zip";
    m.kind = zorvik::plugin_host::PluginKind::Packer;
    m.exe = "/opt/zipvane";
    m.packer = zorvik::plugin_host::PackerSpec{};
    m.packer->extensions = {"zip"};
    m.packer->mime = {"application/zip"};
    h.app->manifests = {m};
    auto zip = std::make_shared<LockedVfs>();
    h.app->env.sniff_mime = [](const std::string&) { return std::string("application/zip"); };
    h.app->env.open_archive = [zip](const std::string&, const std::string&) -> VfsPtr { return zip; };
    h.cursor_to("safe.zip");
    return zip;
}

// Sets the whole text of the field, as a text input reports it. A second call replaces the first
// and adds nothing to it.
void type_password(H& h, const std::string& text) {
    h.inner(inner::Password{password::TextEdited{text}});
}

}  // namespace

TEST(AppPassword, AnEncryptedArchiveAsksAgainAfterAWrongPasswordThenOpens) {
    H h;
    auto zip = locked_archive(h);
    h.named(NamedKey::Enter);
    auto* d = h.dlg<dialog::Password>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->location, "/home/u/safe.zip");
    EXPECT_EQ(d->side, kLeft);
    EXPECT_FALSE(d->show || d->busy || d->error);
    EXPECT_EQ(h.rt->window_ops.back().kind, WindowOpKind::FocusInput);
    // The panel keeps its file system until the archive can be listed. If the user gives up, there
    // is nothing to undo.
    EXPECT_EQ(h.left().vfs.get(), h.fs.get());  // not entered yet

    h.inner(inner::Password{password::Submit{}});  // nothing typed: nothing tried
    EXPECT_TRUE(zip->tried.empty());
    type_password(h, "wrong");
    h.inner(inner::Password{password::ShowToggled{true}});
    EXPECT_TRUE(h.dlg<dialog::Password>()->show);
    h.inner(inner::Password{password::Submit{}});
    EXPECT_EQ(zip->tried, std::vector<std::string>{"wrong"});
    d = h.dlg<dialog::Password>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->error, "Wrong password — try again.");
    // After a refusal the field is emptied and the dialog stays open with its message, ready for
    // another attempt.
    EXPECT_EQ(d->password, "");
    EXPECT_FALSE(d->busy);
    type_password(h, "r");  // the next edit clears the refusal
    EXPECT_FALSE(h.dlg<dialog::Password>()->error);

    type_password(h, "right");
    h.inner(inner::Password{password::Submit{}});
    EXPECT_FALSE(h.app->dialog);
    EXPECT_EQ(h.left().vfs.get(), zip.get());
    EXPECT_EQ(h.names(h.left()), std::vector<std::string>{"secret.txt"});
    h.named(NamedKey::Backspace);
    EXPECT_EQ(h.left().cursor_name(), "safe.zip");
}

TEST(AppPassword, BusyCancelLateAnswersAndFailures) {
    H h;
    auto zip = locked_archive(h);
    h.named(NamedKey::Enter);
    type_password(h, "right");
    // The unlock runs: a second submit starts nothing, typing still edits.
    auto held = [&](H& x, PasswordMsg m) { x.rt->send(msg::Inner{inner::Password{std::move(m)}}); };
    held(h, password::Submit{});
    EXPECT_TRUE(h.dlg<dialog::Password>()->busy);
    held(h, password::Submit{});
    held(h, password::TextEdited{"righter"});
    EXPECT_EQ(h.dlg<dialog::Password>()->password, "righter");
    EXPECT_EQ(h.rt->pending_work(), 1u);
    h.rt->run_pending();
    // The password that counts is the text at the moment of submitting. The later edit to
    // "righter" changed only the field, and the second submit added no attempt.
    EXPECT_EQ(zip->tried, std::vector<std::string>{"right"});
    EXPECT_EQ(h.left().vfs.get(), zip.get());

    // A refusal that comes after the dialog was closed changes nothing.
    H g;
    auto other = locked_archive(g);
    g.named(NamedKey::Enter);
    type_password(g, "wrong");
    held(g, password::Submit{});
    // The dialog closes while the unlock is still under way. Its refusal arrives afterwards and
    // must not bring the dialog back.
    held(g, password::Cancel{});
    EXPECT_FALSE(g.app->dialog);
    g.rt->run_pending();
    EXPECT_FALSE(g.app->dialog);
    EXPECT_EQ(g.left().vfs.get(), g.fs.get());

    // Any other failure is an alert with the error's text.
    g.named(NamedKey::Enter);
    type_password(g, "broken");
    g.inner(inner::Password{password::Submit{}});
    auto* a = g.dlg<dialog::Alert>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->title, "Could not unlock archive");
    EXPECT_EQ(a->body, "io: plugin went away");
}

TEST(AppDialogs, AboutOpensTheSiteAndStaysOpenThenCloses) {
    H h;
    h.command(Command(CommandId::About));
    ASSERT_NE(h.dlg<dialog::About>(), nullptr);
    h.inner(inner::About{0});  // xdg-open cannot be started: only a warning
    EXPECT_EQ(h.spawned.back(), (std::vector<std::string>{"xdg-open", std::string(kProductWebSite)}));
    EXPECT_NE(h.dlg<dialog::About>(), nullptr);
    h.spawn_ok.insert("xdg-open");
    h.inner(inner::About{0});
    // The first attempt failed but was recorded, so two entries mean one start for each press of
    // the button.
    EXPECT_EQ(h.spawned.size(), 2u);
    EXPECT_NE(h.dlg<dialog::About>(), nullptr);
    h.inner(inner::About{1});
    EXPECT_FALSE(h.app->dialog);
}

// ------------------------------------------------------------ viewer and editor

namespace {

// A plugin file system: range reads (or not), a stat and the spawn record.
class PluginFs : public MemVfs {
public:
    explicit PluginFs(bool ranges) : MemVfs("zip", false), ranges_(ranges) {}
    Capabilities capabilities() const override {
        Capabilities c;
        // Decides the route of the viewer: with range reads it gets a description and reads for
        // itself, without them it gets a copy of the file.
        c.can_read_range = ranges_;
        return c;
    }
    // The size 42 is what the manifest test finds again in the JSON text. For a path without a
    // last part, the path itself serves as the name.
    VfsResult<VfsEntry> stat(const std::string& p) override { return f(zorvik::base::path_file_name(p).value_or(p), 42); }
    VfsResult<std::string> read(const std::string&, std::uint64_t) override { return std::string("staged bytes"); }
    // Program and arguments are what a viewer needs to start the plugin itself. The missing
    // password appears as null in the manifest.
    std::optional<zorvik::vfs::PluginSpawnInfo> plugin_spawn_info() const override {
        return zorvik::vfs::PluginSpawnInfo{"/app/plugins/zipvane", {"/home/u/a.zip"}, std::nullopt};
    }

private:
    bool ranges_;
};

// Compares the end of the path, because the folder in front of it depends on where the program is
// installed.
bool is_viewer(const std::vector<std::string>& argv) {
    return !argv.empty() && argv[0].ends_with("/zorvik_viewer");
}

// The viewer program starts (as /bin/true, or as a long sleep).
void viewers_start(H& h, bool linger = false) {
    // Replaces the harness's hook: the viewer starts whatever spawn_ok holds, other programs still
    // follow it. Captures h by reference, so the hook must not outlive it. For a viewer it also
    // checks that standard input is a pipe.
    h.app->env.spawn = [&h, linger](const zorvik::base::SpawnOptions& o) -> std::expected<zorvik::base::Child, int> {
        h.spawned.push_back(o.argv);
        if (!is_viewer(o.argv) && !h.spawn_ok.count(o.argv[0])) return std::unexpected(ENOENT);
        if (is_viewer(o.argv)) {
            EXPECT_EQ(o.stdin_mode, zorvik::base::Stdio::Pipe);
        }
        zorvik::base::SpawnOptions t = o;
        // A lingering viewer sleeps for 30 seconds, so that it is certainly alive when a test
        // closes the window. The other kind ends at once.
        t.argv = linger ? std::vector<std::string>{"/bin/sleep", "30"} : std::vector<std::string>{"/bin/true"};
        return zorvik::base::spawn(t);
    };
}

}  // namespace

TEST(AppViewer, F3OnALocalFileStartsTheViewerWithThePathAndTheme) {
    auto c = base_config();
    // A custom theme is given to the viewer as the built-in one it is based on, hence "light" and
    // not "custom".
    c.theme = "custom";
    c.custom_base = "light";
    H h(c);
    viewers_start(h);
    h.cursor_to("b.txt");
    h.command(Command(CommandId::List));
    ASSERT_EQ(h.spawned.size(), 1u);
    EXPECT_TRUE(is_viewer(h.spawned[0]));
    // The first argument is left out of the comparison, since it holds the path of the installed
    // program.
    EXPECT_EQ(std::vector<std::string>(h.spawned[0].begin() + 1, h.spawned[0].end()),
              (std::vector<std::string>{"/home/u/b.txt", "--theme", "light"}));
    ASSERT_EQ(h.app->viewers.size(), 1u);
    EXPECT_FALSE(h.app->viewers[0].staging);
    // A folder is not viewed.
    h.cursor_to("docs");
    h.command(Command(CommandId::List));
    EXPECT_EQ(h.spawned.size(), 1u);
}

TEST(AppViewer, F3OnAPictureNamesTheRendererPluginChosenByType) {
    auto c = base_config();
    H h(c);
    viewers_start(h);
    zorvik::plugin_host::PluginManifest m;
    m.id = "image";
    m.name = "Image viewer";
    m.kind = zorvik::plugin_host::PluginKind::Viewer;
    m.exe = "/app/plugins/imagevane";
    m.viewer = zorvik::plugin_host::ContentSpec{{"jpg", "png"}, {"image/jpeg", "image/png"}};
    h.app->manifests = {m};
    h.app->env.sniff_mime = [](const std::string& p) {
        return std::string(p.ends_with(".JPG") ? "image/jpeg" : "text/plain");
    };
    h.cursor_to("photo.JPG");
    h.command(Command(CommandId::List));
    ASSERT_EQ(h.spawned.size(), 1u);
    // Program, file, "--plugin" with the renderer, and "--theme" with its name make six arguments.
    // Without a renderer the middle pair is missing, which is why four are expected further down.
    ASSERT_EQ(h.spawned[0].size(), 6u);
    EXPECT_EQ(h.spawned[0][1], "/home/u/photo.JPG");
    EXPECT_EQ(h.spawned[0][2], "--plugin");
    EXPECT_EQ(h.spawned[0][3], "/app/plugins/imagevane");
    // No renderer for a text file, nor for a disabled one.
    h.cursor_to("b.txt");
    h.command(Command(CommandId::List));
    EXPECT_EQ(h.spawned.back().size(), 4u);
    h.app->config.disabled_plugins = {"image"};
    h.cursor_to("photo.JPG");
    h.command(Command(CommandId::List));
    EXPECT_EQ(h.spawned.back().size(), 4u);
}

TEST(AppViewer, ManifestAndStagedRoutesRemoveTheirFoldersAfterTheViewerEnds) {
    for (bool ranges : {true, false}) {
        H h;
        viewers_start(h);
        auto fs = std::make_shared<PluginFs>(ranges);
        h.left().vfs = fs;
        auto tasks = h.app->run_app_action(action::ViewFiles{{"/inner/notes.txt"}});
        h.rt->submit(std::move(tasks));
        h.rt->run_pending();
        ASSERT_FALSE(h.app->viewers.empty()) << ranges;
        // A copy, because the viewer's entry is removed before the folder is checked for the last
        // time.
        const std::string folder = *h.app->viewers.back().staging;
        EXPECT_TRUE(zorvik::base::path_file_name(folder)->starts_with("zorvik-viewer-"));
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        // The folder is open to its owner alone, and the manifest in it is 0600, as it can carry
        // an archive's password and the folder can hold a copy of the file.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const auto& argv = h.spawned.back();
        if (ranges) {
            ASSERT_EQ(argv.size(), 5u);
            EXPECT_EQ(argv[1], "--manifest");
            // The text is compared in full, with the order of its keys, since another program has
            // to read it.
            const std::string text = zorvik::test_support::read_text(argv[2]);
            EXPECT_EQ(text,
                      R"({"kind":"plugin_chunk","vfs_path":"/inner/notes.txt","display_name":"notes.txt","size":42,)"
                      R"("plugin_exe":"/app/plugins/zipvane","plugin_args":["/home/u/a.zip"],"password":null})");
            ASSERT_EQ(::stat(argv[2].c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        } else {
            // The copy keeps the file's name, so the viewer can show the name and judge the type
            // by it.
            EXPECT_EQ(argv[1], folder + "/notes.txt");
            EXPECT_EQ(zorvik::test_support::read_text(argv[1]), "staged bytes");
        }
        // The viewer (/bin/true) ends; the next reap removes its folders.
        for (auto& v : h.app->viewers) v.child.wait();
        h.send(msg::PluginIdleCheck{});
        EXPECT_TRUE(h.app->viewers.empty());
        EXPECT_NE(::stat(folder.c_str(), &st), 0) << folder;
    }
}

TEST(AppViewer, ClosingTheWindowKillsItsViewersAndRemovesTheirFolders) {
    std::string folder;
    pid_t pid = 0;
    {
        // The block ends the life of H, which is what closing the window means here. Folder and
        // process id are kept outside it for the checks afterwards.
        H h;
        viewers_start(h, true);
        h.left().vfs = std::make_shared<PluginFs>(false);
        h.rt->submit(h.app->run_app_action(action::ViewFiles{{"/inner/notes.txt"}}));
        h.rt->run_pending();
        ASSERT_EQ(h.app->viewers.size(), 1u);
        folder = *h.app->viewers[0].staging;
        pid = h.app->viewers[0].child.pid();
        EXPECT_EQ(::kill(pid, 0), 0);
    }
    struct stat st {};
    EXPECT_NE(::stat(folder.c_str(), &st), 0);
    // Signal 0 sends nothing and only asks whether the process exists. It still succeeds for a
    // zombie, so its failure proves that the viewer was waited for as well as killed.
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

TEST(AppViewer, FailedPreparationsShowAlerts) {
    H h;
    auto fs = std::make_shared<MemVfs>("zip", false);  // no range reads, no spawn info; stat fails
    h.left().vfs = fs;
    // The failed result is delivered by hand, as a worker would send it, so the wording of the
    // alert can be checked in full.
    h.send(msg::ViewerManifestReady{std::unexpected(std::string("VFS has no plugin spawn info (not a RemoteVfs?)"))});
    ASSERT_TRUE(h.dlg<dialog::Alert>());
    EXPECT_EQ(h.dlg<dialog::Alert>()->title, "View failed");
    EXPECT_EQ(h.dlg<dialog::Alert>()->body,
              "Could not prepare viewer manifest: VFS has no plugin spawn info (not a RemoteVfs?)");
    h.app->dialog.reset();
    // A plugin file system without range reads: the staging copy; its failure shows the stage alert.
    class Failing : public PluginFs {
    public:
        // Without range reads the viewer needs a copy, so the failing read hits the staging step
        // and not the manifest.
        Failing() : PluginFs(false) {}
        VfsResult<std::string> read(const std::string& p, std::uint64_t) override {
            return std::unexpected(VfsError(VfsErrorKind::NotFound, p));
        }
    };
    h.left().vfs = std::make_shared<Failing>();
    h.rt->submit(h.app->run_app_action(action::ViewFiles{{"/gone"}}));
    h.rt->run_pending();
    ASSERT_TRUE(h.dlg<dialog::Alert>());
    EXPECT_TRUE(h.dlg<dialog::Alert>()->body.starts_with("Could not stage file for viewer: ")) << h.dlg<dialog::Alert>()->body;
}

TEST(AppEditor, ConfiguredEditorChoiceDialogAndAlerts) {
    auto c = base_config();
    // Both rules fit "text/plain". The first one in the list wins, although the second is more
    // exact.
    c.editors = {{"text/*", "myedit --wait"}, {"text/plain", "other"}};
    H h(c);
    h.spawn_ok.insert("myedit");
    h.app->env.sniff_mime = [](const std::string& p) {
        return std::string(p.ends_with(".txt") ? "text/plain" : "application/x-empty");
    };
    h.cursor_to("b.txt");
    h.command(Command(CommandId::Edit));
    ASSERT_FALSE(h.spawned.empty());
    // The configured command is split into words, and the file's path is added as the last of
    // them.
    EXPECT_EQ(h.spawned.back(), (std::vector<std::string>{"myedit", "--wait", "/home/u/b.txt"}));
    EXPECT_FALSE(h.app->dialog);

    // No rule: the editor choice, focused; a blank answer keeps it open.
    h.cursor_to("a.md");
    h.command(Command(CommandId::Edit));
    ASSERT_TRUE(h.dlg<dialog::EditorChoice>());
    EXPECT_EQ(h.dlg<dialog::EditorChoice>()->mime, "application/x-empty");
    EXPECT_EQ(h.rt->window_ops.back().text, kDialogInputId);
    h.inner(inner::DialogInput{"   "});
    h.confirm();
    // A blank answer is no command, so the dialog stays and nothing is stored.
    ASSERT_TRUE(h.dlg<dialog::EditorChoice>());
    // Cancel says why nothing opens, and adds nothing.
    h.inner(inner::DialogCancel{});
    ASSERT_TRUE(h.dlg<dialog::Alert>());
    EXPECT_EQ(h.dlg<dialog::Alert>()->title, "Cannot open for editing");
    EXPECT_EQ(h.app->config.editors.size(), 2u);
    h.app->dialog.reset();
    // An answer is remembered for the exact type and used at once and next time.
    h.command(Command(CommandId::Edit));
    h.inner(inner::DialogInput{" \"my edit\" -n "});
    const std::size_t before = h.spawned.size();
    h.confirm();
    ASSERT_EQ(h.app->config.editors.size(), 3u);
    // Stored trimmed but with its quotes, as they are needed each time the command is split. The
    // new rule goes to the end of the list and names the exact type.
    EXPECT_EQ(h.app->config.editors[2], (zorvik::config::EditorEntry{"application/x-empty", "\"my edit\" -n"}));
    EXPECT_FALSE(h.saved.empty());
    ASSERT_EQ(h.spawned.size(), before + 1);
    // The quotes keep "my edit" together as one program name. The start fails because no such
    // program is allowed, which leads to the alert below; the rule stays stored all the same.
    EXPECT_EQ(h.spawned.back(), (std::vector<std::string>{"my edit", "-n", "/home/u/a.md"}));
    ASSERT_TRUE(h.dlg<dialog::Alert>());  // "my edit" does not exist
    EXPECT_EQ(h.dlg<dialog::Alert>()->body,
              "Could not run '\"my edit\" -n': No such file or directory (os error 2)");
    h.app->dialog.reset();
    h.app->config.editors = {{"*", "'unclosed"}};
    h.command(Command(CommandId::Edit));
    ASSERT_TRUE(h.dlg<dialog::Alert>());
    EXPECT_EQ(h.dlg<dialog::Alert>()->body, "Could not parse editor command ''unclosed'");
}

TEST(AppEditor, CommandSplitting) {
    using Words = std::vector<std::string>;
    // No words at all (nullopt) means that the command cannot be split, for example because a
    // quote is never closed. An empty list is a valid result for a text that holds nothing but a
    // comment or nothing at all.
    struct Case {
        std::string command;
        std::optional<Words> words;
    };
    const std::vector<Case> cases = {
        {"code --wait", Words{"code", "--wait"}},
        {"myedit \"my file\"", Words{"myedit", "my file"}},
        {"a 'b c' d\\ e", Words{"a", "b c", "d e"}},
        {"\"x\\\"y\\n\"", Words{"x\"y\\n"}},
        {"# only a comment", Words{}},
        {"ed # tail", Words{"ed"}},
        {"trail\\", Words{"trail\\"}},
        {"a\\\nb", Words{"ab"}},
        {"\"open", std::nullopt},
        {"'open", std::nullopt},
        {"\"x\\", std::nullopt},
        {"", Words{}},
    };
    // Some rules that are easy to miss: inside double quotes a backslash is removed before a quote
    // but stays before an "n"; a backslash at a line's end joins the two lines; one at the very
    // end is kept as it is; "#" starts a comment where a word could begin.
    for (const auto& c : cases) EXPECT_EQ(split_command(c.command), c.words) << c.command;
}

// ------------------------------------------------------------ self-update

TEST(AppUpdate, StartUpCheckIsDueByTheRules) {
    using std::chrono::hours;
    using std::chrono::minutes;
    // A fixed noon in UTC. With an interval of six hours, a last check at 06:00 or earlier is due.
    const auto now = *parse_rfc3339("2026-12-26T12:00:00Z");
    // "08:00+02:00" is 06:00 in UTC and so exactly due. A time that cannot be read counts like one
    // that was never stored, and one in the future is due as well, so a clock that was once wrong
    // does not block the checks. The row with a fraction would fall 123 ms short if the fraction
    // counted.
    struct Case {
        const char* name;
        bool automatic;
        std::optional<std::string> last;
        std::uint64_t interval;
        bool due;
    };
    const Case cases[] = {
        {"switched off", false, std::nullopt, 6, false},
        {"never checked", true, std::nullopt, 6, true},
        {"a word", true, "yesterday", 6, true},
        {"30 February", true, "2026-02-30T10:00:00Z", 6, true},
        {"5 h 59 min ago", true, "2026-12-26T06:01:00Z", 6, false},
        {"exactly 6 h ago", true, "2026-12-26T06:00:00Z", 6, true},
        {"6 h ago by an offset", true, "2026-12-26T08:00:00+02:00", 6, true},
        {"minus sign offset", true, "2026-12-26T04:00:00\xE2\x88\x92" "02:00", 6, true},
        {"fraction and lower-case", true, "2026-12-26t06:00:00.123z", 6, true},
        {"no zone", true, "2026-12-26T06:00:00", 6, true},
        {"interval 0", true, "2026-12-26T11:59:59Z", 0, true},
        {"in the future", true, "2027-01-01T00:00:00Z", 6, true},
        {"leap second", true, "2026-12-26T05:59:60Z", 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zorvik::config::Config cfg;
        cfg.auto_check_updates = c.automatic;
        cfg.last_update_check = c.last;
        cfg.update_check_interval_hours = c.interval;
        EXPECT_EQ(update_check_due(cfg, now), c.due);
    }
    EXPECT_EQ(rfc3339_text(now + hours(1) + minutes(2)), "2026-12-26T13:02:00Z");
    // Writing a time and reading it back must give the same moment, because the time of the last
    // check is stored as text.
    EXPECT_EQ(parse_rfc3339(rfc3339_text(now)), now);
}

TEST(AppUpdate, OfferRestoredAtStartUnlessItIsThisVersion) {
    for (const char* version : {"1.3.6", " 1.3.6", "1.4.0"}) {
        SCOPED_TRACE(version);
        auto c = base_config();
        c.cached_update = zorvik::config::CachedUpdate{version, "notes", "https://u/x", "ab", "cd", 3};
        H h(c);
        // The running version is 1.3.6, so that offer is out of date after the update and is
        // dropped. The comparison is an exact one of the texts: " 1.3.6" with its space counts as
        // another version and is kept.
        EXPECT_EQ(h.app->update_offer.has_value(), std::string(version) != "1.3.6");
    }
}

// The check's three answers, asked by the user and automatic.
TEST(AppUpdate, CheckResultsStoreTheOfferAndTheTime) {
    H h;
    using zorvik::self_update::CheckResult;
    // The result has three states: an offer, no offer, and an error. The hook below captures this
    // variable by reference, so each later assignment changes what the next check answers.
    CheckResult answer = std::optional<zorvik::self_update::Offer>(
        zorvik::self_update::Offer{"1.4.0", "faster", "https://u/app", "ab", "cd", 10});
    h.app->env.check_update = [&] { return answer; };
    h.app->env.wall_clock = [] { return *parse_rfc3339("2026-12-26T09:30:00Z"); };
    h.command(Command(CommandId::CheckForUpdates));
    auto* offered = h.dlg<dialog::UpdateAvailable>();
    ASSERT_NE(offered, nullptr);
    EXPECT_EQ(offered->version, "1.4.0");
    EXPECT_EQ(offered->stage.kind, dialog::UpdateStage::Kind::Available);
    ASSERT_TRUE(h.app->update_offer);
    // The offer and the time of the check are in the same saved configuration, so a restart shows
    // the offer without asking again.
    EXPECT_EQ(h.saved.back().cached_update, h.app->update_offer);
    EXPECT_EQ(h.saved.back().last_update_check, "2026-12-26T09:30:00Z");

    // Closed by hand, so that the next dialog found can only come from the next check.
    h.app->dialog.reset();
    answer = std::optional<zorvik::self_update::Offer>();
    h.app->env.wall_clock = [] { return *parse_rfc3339("2026-12-26T10:00:00Z"); };
    h.command(Command(CommandId::CheckForUpdates));
    auto* none = h.dlg<dialog::Alert>();
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->title, "No updates");
    EXPECT_NE(none->body.find("1.3.6"), std::string::npos);
    // A check that finds nothing also removes an older offer, both from the App and from the saved
    // configuration.
    EXPECT_FALSE(h.app->update_offer);
    EXPECT_FALSE(h.saved.back().cached_update);
    EXPECT_EQ(h.saved.back().last_update_check, "2026-12-26T10:00:00Z");

    h.app->dialog.reset();
    answer = std::unexpected(zorvik::self_update::UpdateError{zorvik::self_update::UpdateErrorKind::Network, "down"});
    const auto saves = h.saved.size();
    h.command(Command(CommandId::CheckForUpdates));
    auto* failed = h.dlg<dialog::Alert>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->title, "Update check failed");
    EXPECT_EQ(h.saved.size(), saves);  // the time of a failed check is not kept
    h.app->dialog.reset();
    // The flag says that the user did not ask. The same error that just raised an alert must then
    // show nothing.
    h.send(msg::CheckForUpdates{false});  // automatic: only logged
    EXPECT_FALSE(h.app->dialog);
}

// Download, progress, restart and Later, and the dialog's keys.
TEST(AppUpdate, DialogDownloadsThenRestarts) {
    H h;
    h.send(msg::StartUpdateDownload{});  // nothing offered: nothing happens
    EXPECT_FALSE(h.app->dialog);

    h.app->update_offer = zorvik::config::CachedUpdate{"1.4.0", "", "https://u/app", "ab", "cd", 10};
    // Switches the fake below between failing and working while the App keeps the same hook.
    std::optional<std::string> fail;
    int downloads = 0;
    h.app->env.download_update = [&](const zorvik::self_update::Offer& o,
                                     const std::function<void(const zorvik::self_update::DownloadProgress&)>& p)
        -> std::expected<zorvik::self_update::DownloadedUpdate, zorvik::self_update::UpdateError> {
        ++downloads;
        // One progress report before the result, as a real download would send on its way: the
        // total is known, it is 10, and 5 have arrived.
        p({true, 10, 5});
        if (fail) return std::unexpected(zorvik::self_update::UpdateError{zorvik::self_update::UpdateErrorKind::Network, *fail});
        return zorvik::self_update::DownloadedUpdate{"/tmp/.app.update", o};
    };
    // One list for all three hooks, because the test is about their order. The new save hook
    // replaces the harness's, so h.saved gets nothing from here on.
    std::vector<std::string> steps;
    h.app->env.stop_plugins = [&] { steps.push_back("stop"); };
    h.app->env.save_config = [&](const std::string&, const zorvik::config::Config&, std::uint64_t) -> std::optional<std::string> {
        steps.push_back("save");
        return std::nullopt;
    };
    // A relaunch that works would not come back. Returning an error lets the test see what the
    // dialog does when it fails.
    h.app->env.relaunch = [&](const zorvik::self_update::DownloadedUpdate& u) {
        steps.push_back("relaunch " + u.path);
        return zorvik::self_update::UpdateError{zorvik::self_update::UpdateErrorKind::ApplyFailed, "no"};
    };

    fail = "connection reset";
    h.send(msg::StartUpdateDownload{});
    auto* d = h.dlg<dialog::UpdateAvailable>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->stage.kind, dialog::UpdateStage::Kind::Failed);
    EXPECT_EQ(d->stage.error, "network error: connection reset");
    EXPECT_FALSE(h.app->update_busy);
    EXPECT_TRUE(h.app->update_offer);  // kept, so that Retry can try again

    fail.reset();
    // After a failure Enter means Retry, and it uses the offer that was kept. Once the download is
    // ready, the same key means Restart.
    h.named(NamedKey::Enter);  // Retry
    d = h.dlg<dialog::UpdateAvailable>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->stage.kind, dialog::UpdateStage::Kind::Ready);
    EXPECT_EQ(downloads, 2);
    ASSERT_TRUE(h.app->pending_update);

    h.named(NamedKey::Enter);  // Restart: saved and plugins stopped first
    // Saving and stopping the plugins come before the relaunch, since a successful one leaves no
    // chance to do either.
    EXPECT_EQ(steps, (std::vector<std::string>{"save", "stop", "relaunch /tmp/.app.update"}));
    d = h.dlg<dialog::UpdateAvailable>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->stage.kind, dialog::UpdateStage::Kind::Failed);
    // The relaunch failed before the new build was put in place: it says so.
    EXPECT_EQ(d->stage.error, zorvik::app::relaunch_failure_text(
                                  {zorvik::self_update::UpdateErrorKind::ApplyFailed, "no"}));
    EXPECT_NE(d->stage.error.find("apply failed: no"), std::string::npos);
    EXPECT_EQ(d->stage.error.find("was applied"), std::string::npos);
    // The failed relaunch uses up the download, so the next attempt has to fetch it again.
    EXPECT_FALSE(h.app->pending_update);

    // Later after a finished download drops it; Restart then does nothing.
    h.inner(inner::Update{update_dialog::Download{}});
    ASSERT_TRUE(h.app->pending_update);
    h.inner(inner::Update{update_dialog::Later{}});
    EXPECT_FALSE(h.app->dialog);
    EXPECT_FALSE(h.app->pending_update);
    // Emptied so that the list shows only what the last Restart does, which is nothing without a
    // finished download.
    steps.clear();
    h.inner(inner::Update{update_dialog::Restart{}});
    EXPECT_TRUE(steps.empty());
}

TEST(AppUpdate, ProgressPollShowsTheLatestShare) {
    H h;
    // Put into the downloading state by hand, with no worker running, so only the polls can change
    // the share.
    h.app->dialog = dialog::UpdateAvailable{"1.4.0", "", {dialog::UpdateStage::Kind::Downloading, 0.0f, {}}};
    // The place where the worker leaves its latest report and the poll finds it. Here the test
    // plays the worker and fills it directly.
    auto cell = std::make_shared<UpdateProgressCell>();
    h.app->update_progress = cell;
    struct Case {
        // The share is what has arrived divided by the total: 50 of 200 gives 0.25. With no known
        // total there is no share at all, and 150 of 100 is held at 1.
        std::optional<zorvik::self_update::DownloadProgress> waiting;
        std::optional<float> fraction;
    };
    const Case cases[] = {
        {zorvik::self_update::DownloadProgress{true, 200, 50}, 0.25f},
        {std::nullopt, 0.25f},  // nothing new: unchanged
        {zorvik::self_update::DownloadProgress{false, 0, 70}, std::nullopt},
        {zorvik::self_update::DownloadProgress{true, 100, 150}, 1.0f},
    };
    for (const auto& c : cases) {
        cell->latest = c.waiting;
        h.send(msg::DownloadProgressPoll{});
        auto* d = h.dlg<dialog::UpdateAvailable>();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->stage.fraction, c.fraction);
    }
    // Enter does nothing while the download runs.
    h.named(NamedKey::Enter);
    EXPECT_EQ(h.dlg<dialog::UpdateAvailable>()->stage.kind, dialog::UpdateStage::Kind::Downloading);
}

// A later launch's hand-over raises the window at once and once more 300 ms
// later (some window managers ignore the first request), then no more.
TEST(AppWindow, AHandOverRaisesTheWindowTwice300msApart) {
    H h;
    // Start-up may have made requests of its own; without them the count begins at zero.
    h.rt->window_ops.clear();
    h.send(msg::RaiseWindow{});
    // Counts the raise requests alone, so other window requests do not disturb the numbers.
    auto raises = [&] {
        int n = 0;
        for (auto& op : h.rt->window_ops) n += op.kind == WindowOpKind::RaiseWindow;
        return n;
    };
    EXPECT_EQ(raises(), 1);
    // One millisecond before and then exactly on time, which fixes the delay at 300 ms from both
    // sides.
    h.rt->advance(299ms);
    EXPECT_EQ(raises(), 1);
    h.rt->advance(1ms);
    EXPECT_EQ(raises(), 2);
    h.rt->advance(1s);
    EXPECT_EQ(raises(), 2);
    // No timer is left, so the second request was the last and nothing repeats.
    EXPECT_EQ(h.rt->pending_timers(), 0u);
}

// The runtime is the exception boundary: work that throws becomes an alert
// instead of a lost answer or an ended program.
TEST(AppRuntime, ATaskThatThrowsReachesTheUser) {
    H h;
    // A task with a single answer: when it throws there is no message of its own, and the alert
    // takes its place.
    h.rt->submit(AppTask::run([]() -> Message { throw std::runtime_error("disk on fire"); }));
    h.rt->run_pending();
    auto* a = h.dlg<dialog::Alert>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->title, "A background task failed");
    EXPECT_EQ(a->body, "disk on fire");
    h.app->dialog.reset();
    h.rt->window_ops.clear();
    // A stream can have sent messages before it fails. They still count, and the alert comes after
    // them.
    h.rt->submit(AppTask::stream([](const std::function<bool(Message)>& sink) {
        sink(msg::RaiseWindow{});
        throw std::logic_error("half way");
    }));
    h.rt->run_pending();
    EXPECT_FALSE(h.rt->window_ops.empty());  // what came before the failure was delivered
    a = h.dlg<dialog::Alert>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->body, "half way");
}
