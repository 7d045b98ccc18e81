// One panel tab driven by its actions through the deterministic runtime,
// over an in-memory file system.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "app/panel_tabs.hpp"
#include "app/tab.hpp"
#include "mem_vfs.hpp"
#include "zorvik/runtime/test_runtime.hpp"

using namespace zorvik::app;
using zorvik::runtime::TestRuntime;
using namespace zorvik::app::panel;
using namespace std::chrono_literals;
using zorvik::vfs::Capabilities;
using zorvik::vfs::VfsError;
using zorvik::vfs::VfsErrorKind;
template <class T>
using VfsResult = zorvik::vfs::VfsResult<T>;

namespace {

using zorvik::app_tests::MemVfs;

VfsEntry d(std::string n) { return {std::move(n), std::nullopt, 0, 040755, true, false}; }
VfsEntry f(std::string n, std::uint64_t size = 1) { return {std::move(n), std::nullopt, size, 0100644, false, false}; }

struct Harness {
    std::shared_ptr<MemVfs> fs = std::make_shared<MemVfs>();
    std::optional<Tab> tab;
    TabEnv env;
    std::optional<TestRuntime<PanelAction>> rt;
    TabRequests requests;  // what the actions asked of the App, in order

    Harness() {
        fs->dirs["/"] = {d("home"), d("tmp")};
        fs->dirs["/home"] = {d("u")};
        fs->dirs["/home/u"] = {d("docs"), d("Documents"), d("Downloads"), f("b.txt"), f("a.md"), f(".hidden"),
                               f("notes.zip")};
        fs->dirs["/home/u/docs"] = {f("x")};
        fs->dirs["/home/u/Documents"] = {};
        fs->dirs["/tmp"] = {};
        env.new_local_vfs = [this] { return fs; };
        env.home_dir_or_root = [] { return std::string("/home/u"); };
        env.is_local_dir = [this](std::string p) {
            while (p.size() > 1 && p.back() == '/') p.pop_back();
            return fs->dirs.count(p) > 0;
        };
        rt.emplace([this](PanelAction a) {
            auto answer = tab->apply_action(std::move(a), env);
            for (auto& r : answer.requests) requests.push_back(std::move(r));
            return std::move(answer.task);
        });
    }
    void open(std::string at, VfsPtr on = nullptr) {
        auto [t, task] = Tab::open(on ? std::move(on) : fs, std::move(at));
        tab.emplace(std::move(t));
        rt->submit(std::move(task));
        rt->run_pending();
    }
    void act(PanelAction a) {
        rt->send(std::move(a));
        rt->run_pending();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : tab->visible_entries()) out.emplace_back(e.name);
        return out;
    }
};

using Names = std::vector<std::string>;

}  // namespace

TEST(Tab, OpensSortedWithDirectoriesFirstAndHidesDotNames) {
    Harness h;
    h.open("/home/u");
    EXPECT_FALSE(h.tab->loading);
    EXPECT_EQ(h.names(), (Names{"docs", "Documents", "Downloads", "a.md", "b.txt", "notes.zip"}));
    EXPECT_TRUE(h.tab->has_up_row());
    EXPECT_EQ(h.tab->row_count(), 7u);
    h.act(ToggleHidden{});
    EXPECT_EQ(h.names().size(), 7u);
}

TEST(Tab, ParentReselectsTheFolderLeftAndHistoryIsCut) {
    Harness h;
    h.open("/home/u/docs");
    h.act(GoToParent{});
    EXPECT_EQ(h.tab->location, "/home/u");
    EXPECT_EQ(h.tab->cursor_name(), "docs");
    h.open("/");
    h.act(GoToParent{});  // the local root: nothing
    EXPECT_EQ(h.tab->location, "/");

    h.open("/home");  // A
    h.act(GoTo{"/home/u"});  // B
    h.act(GoTo{"/home/u/docs"});  // C
    h.act(HistoryBack{});
    h.act(HistoryBack{});
    h.act(GoTo{"/tmp"});  // D
    EXPECT_EQ(h.tab->history, (Names{"/home", "/tmp"}));
    h.act(GoTo{"/tmp/"});  // the same folder: no new entry
    EXPECT_EQ(h.tab->history.size(), 2u);
}

TEST(Tab, CursorMovesAndPages) {
    Harness h;
    h.fs->dirs["/ten"] = {};
    for (int i = 0; i < 10; ++i) h.fs->dirs["/ten"].push_back(f("f" + std::to_string(i)));
    h.open("/ten");  // 10 entries and the ".." row: 11 rows
    h.act(PageDown{});
    EXPECT_EQ(h.tab->cursor, 10u);
    h.act(SetCursor{7});
    h.act(PageUp{});
    EXPECT_EQ(h.tab->cursor, 0u);
    h.act(CursorUp{});
    EXPECT_EQ(h.tab->cursor, 0u);
    h.act(CursorLast{});
    EXPECT_EQ(h.tab->cursor, 10u);
    EXPECT_EQ(h.tab->scroll_request, ScrollRequest::to_row(10));
    const auto id = h.tab->scroll_request_id;
    h.act(CursorDown{});
    EXPECT_EQ(h.tab->cursor, 10u);
    EXPECT_GT(h.tab->scroll_request_id, id);  // a new request every time
}

TEST(Tab, LateListingsForAnotherFolderAreDropped) {
    Harness h;
    h.open("/home/u");
    // Ask for /home/u/docs, but keep the answer back and go elsewhere first.
    h.rt->send(GoTo{"/home/u/docs"});
    ASSERT_EQ(h.rt->pending_work(), 1u);
    h.rt->send(GoTo{"/tmp"});
    h.rt->run_pending();  // docs' listing arrives after /tmp's was asked for
    EXPECT_EQ(h.tab->location, "/tmp");
    EXPECT_TRUE(h.tab->entries.empty());  // /tmp is empty; docs' "x" must not appear
    EXPECT_FALSE(h.tab->loading);
}

TEST(Tab, AVanishedLocalFolderSendsTheTabHome) {
    Harness h;
    h.open("/home/u/docs");
    h.fs->dirs.erase("/home/u/docs");
    h.act(Reread{});
    EXPECT_EQ(h.tab->location, "/home/u");
    // The same failure at home shows the error instead.
    h.fs->dirs.erase("/home/u");
    h.act(Reread{});
    EXPECT_EQ(h.tab->location, "/home/u");
    EXPECT_EQ(h.tab->load_error, "not found: /home/u");
}

TEST(Tab, EnterOpensFoldersAndLeavesFilesToTheApp) {
    Harness h;
    h.open("/home/u");
    h.act(SetCursor{1});  // docs
    h.act(OpenCursor{});
    EXPECT_EQ(h.tab->location, "/home/u/docs");
    h.act(GoToParent{});
    h.tab->cursor = 6;  // notes.zip
    h.act(OpenCursor{});
    ASSERT_EQ(h.requests.size(), 1u);
    EXPECT_EQ(std::get<tab_request::OpenFile>(h.requests[0]).path, "/home/u/notes.zip");
    h.act(ActivateRow{6});
    ASSERT_EQ(h.requests.size(), 2u);
    EXPECT_EQ(std::get<tab_request::SystemOpen>(h.requests[1]).path, "/home/u/notes.zip");
}

TEST(Tab, PluginOpenPushesAndLeavesTheNestedFileSystem) {
    Harness h;
    h.open("/home/u");
    h.tab->cursor = 6;  // notes.zip
    auto zip = std::make_shared<MemVfs>("plugin");
    zip->dirs["/"] = {f("inner.txt")};
    auto first = std::make_shared<MemVfs>("plugin");
    first->dirs["/"] = {f("stale")};
    // Two opens in quick succession: only the second one counts.
    h.rt->submit(h.tab->begin_plugin_open(first));
    h.rt->submit(h.tab->begin_plugin_open(zip));
    h.rt->run_pending();
    EXPECT_EQ(h.tab->vfs, zip);
    EXPECT_EQ(h.names(), (Names{"inner.txt"}));
    EXPECT_TRUE(h.tab->has_up_row());
    h.act(GoToParent{});
    EXPECT_EQ(h.tab->vfs, h.fs);
    EXPECT_EQ(h.tab->location, "/home/u");
    EXPECT_EQ(h.tab->cursor_name(), "notes.zip");

    auto locked = std::make_shared<MemVfs>("plugin");
    locked->fail_lists = VfsError(VfsErrorKind::PasswordRequired, "x");
    h.rt->submit(h.tab->begin_plugin_open(locked));
    h.rt->run_pending();
    ASSERT_EQ(h.requests.size(), 1u);
    auto* asked = std::get_if<tab_request::Password>(&h.requests[0]);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->name, "notes.zip");
    EXPECT_EQ(asked->vfs, locked);
    EXPECT_EQ(h.tab->vfs, h.fs);
}

TEST(Tab, MarkingRangesMasksAndInvert) {
    Harness h;
    h.open("/home/u");  // rows: .., docs, Documents, Downloads, a.md, b.txt, notes.zip
    h.act(ToggleMarkAt{1});
    ASSERT_EQ(h.requests.size(), 1u);
    EXPECT_EQ(std::get<tab_request::MeasureDirs>(h.requests[0]).names, (Names{"docs"}));
    h.act(ToggleMarkAt{1});
    EXPECT_TRUE(h.tab->marked.empty());
    EXPECT_EQ(h.requests.size(), 1u);  // unmarking asks for nothing

    h.act(MarkRangeTo{5, false});  // no anchor: only b.txt
    EXPECT_EQ(h.tab->marked, (std::set<std::string>{"b.txt"}));
    h.act(MarkRangeTo{2, false});
    EXPECT_EQ(h.tab->marked, (std::set<std::string>{"Documents", "Downloads", "a.md", "b.txt"}));

    h.act(ClearMarks{});
    h.act(MarkByMask{"*.TXT ; *.md", true, false});
    EXPECT_EQ(h.tab->marked, (std::set<std::string>{"a.md", "b.txt"}));
    h.act(MarkByMask{" ; ", true, false});  // no mask: nothing changes
    EXPECT_EQ(h.tab->marked.size(), 2u);

    h.act(SetFilter{"*.md"});
    h.act(InvertMarks{});  // b.txt is hidden by the filter and stays marked
    EXPECT_TRUE(h.tab->marked.count("b.txt"));
    EXPECT_FALSE(h.tab->marked.count("a.md"));
    EXPECT_EQ(h.names(), (Names{"docs", "Documents", "Downloads", "a.md"}));
    h.act(SetFilter{"[bad"});  // keeps the old filter
    EXPECT_EQ(h.tab->filter->text, "*.md");
}

TEST(Tab, QuickFindExpiresAfterTheLastKey) {
    Harness h;
    h.open("/home/u");
    h.act(QuickFind{"d"});
    h.act(QuickFind{"O"});
    EXPECT_EQ(h.tab->cursor_name(), "docs");
    h.rt->advance(1100ms);
    h.act(QuickFind{"w"});  // "dow"
    EXPECT_EQ(h.tab->cursor_name(), "Downloads");
    h.rt->advance(200ms);  // the first timers fire, but the text is newer
    EXPECT_EQ(h.tab->quick_find, "dOw");
    h.rt->advance(1100ms);
    EXPECT_EQ(h.tab->quick_find, "");
}

TEST(Tab, CompletionProposesFoldersAfterThePause) {
    Harness h;
    h.open("/tmp");
    h.act(PathTextEdited{"/home/u/D"});
    h.rt->advance(100ms);
    h.act(PathTextEdited{"/home/u/Do"});
    h.rt->advance(179ms);
    EXPECT_EQ(h.rt->pending_work(), 0u);  // the first timer's generation is old
    h.rt->advance(1ms);
    h.rt->run_pending();
    ASSERT_TRUE(h.tab->completion);
    EXPECT_EQ(h.tab->completion->items, (Names{"docs", "Documents", "Downloads"}));
    h.act(CompletionCycle{-1});
    EXPECT_EQ(h.tab->completion->selected, 2);
    h.act(CompletionCycle{1});
    EXPECT_EQ(h.tab->completion->selected, 0);
    h.act(CompletionCycle{1});
    h.act(PathSubmit{});
    EXPECT_EQ(h.tab->location, "/home/u/Documents/");
    EXPECT_FALSE(h.tab->completion);

    h.act(PathTextEdited{"abc"});
    h.rt->advance(180ms);
    EXPECT_EQ(h.rt->pending_work(), 0u);  // no "/": no listing
    h.act(PathTextEdited{"~/docs"});
    h.act(PathSubmit{});
    EXPECT_EQ(h.tab->location, "/home/u/docs");
}

// A server's folders, known by its base URL.
class ServerVfs : public MemVfs {
public:
    ServerVfs() : MemVfs("ftp") {}
    std::string base_url() const override { return "ftp://u@host:2121/"; }
};

// A typed location goes, and then reads, in its normal form: no repeated
// "/", no "." or ".." and no "/" at the end; a URL keeps its "//" after
// the scheme, and ".." never climbs above a root.
TEST(Tab, TypedLocationsGoInTheirNormalForm) {
    auto server = std::make_shared<ServerVfs>();
    server->dirs["/"] = {d("pub")};
    server->dirs["/pub"] = {d("x")};
    server->dirs["/pub/x"] = {};
    struct Case {
        bool on_server;
        std::string typed, location, shown;
    };
    const Case cases[] = {
        {false, "/home/u//docs/", "/home/u/docs", "/home/u/docs"},
        {false, "/home/u/./docs/../Documents", "/home/u/Documents", "/home/u/Documents"},
        {false, "/../home///u/.", "/home/u", "/home/u"},
        {false, "~//docs/", "/home/u/docs", "/home/u/docs"},
        {true, "ftp://u@host:2121//pub/./x/", "/pub/x", "ftp://u@host:2121/pub/x"},
        {true, "ftp://u@host:2121/pub/x/../../..", "/", "ftp://u@host:2121/"},
        {true, "ftp://u@host:2121", "/", "ftp://u@host:2121/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        Harness h;
        if (c.on_server)
            h.open("/pub", server);
        else
            h.open("/tmp");
        h.act(PathTextEdited{c.typed});
        h.act(PathSubmit{});
        EXPECT_EQ(h.tab->location, c.location);
        EXPECT_EQ(h.tab->bar_text(), c.shown);
        EXPECT_TRUE(h.requests.empty());
        EXPECT_FALSE(h.tab->load_error) << *h.tab->load_error;
    }
}

TEST(Tab, ResultsViewEnterGoesToTheFilesFolder) {
    Harness h;
    h.open("/home/u");
    auto results = std::make_shared<MemVfs>("search");
    results->dirs["/"] = {f("/home/u/docs/x")};
    h.rt->submit(h.tab->start_plugin_open(results, "search"));
    h.rt->run_pending();
    ASSERT_EQ(h.tab->vfs, results);
    h.act(SetCursor{1});
    h.act(OpenCursor{});
    EXPECT_EQ(h.tab->vfs, h.fs);
    EXPECT_EQ(h.tab->location, "/home/u/docs");
    EXPECT_EQ(h.tab->cursor_name(), "x");
}

TEST(Tab, SortByTogglesTheDirection) {
    Harness h;
    h.open("/home/u");
    h.act(SortBy{SortKey::Name});
    EXPECT_FALSE(h.tab->sort_ascending);
    EXPECT_EQ(h.names().front(), "Downloads");
    h.act(SortBy{SortKey::Size});
    EXPECT_TRUE(h.tab->sort_ascending);
    EXPECT_EQ(h.tab->sort_key, SortKey::Size);
}

VfsEntry named(std::string n, bool dir = false) {
    VfsEntry e;
    e.name = std::move(n);
    e.is_dir = dir;
    return e;
}

// A listing answered in two steps (the names, then the whole entries): the
// names are shown at once in name order, a key pressed meanwhile acts on the
// entry it was pressed on, and a sort by size applies when the sizes come,
// the cursor moving with its entry.
TEST(Tab, NamesFirstThenAttributesKeepTheCursorOnItsEntry) {
    Harness h;
    h.open("/tmp");
    h.act(SortBy{SortKey::Size});
    (void)h.tab->apply_action(GoTo{"/home/u"}, h.env);  // its listing is answered by hand
    const ListingTag tag{h.tab->id, h.tab->listing_generation, h.fs.get(), "/home/u"};
    // Sorted on the way in another order than the tab's (the sort changed
    // meanwhile): sorted again.
    h.act(ListingNames{tag,
                       EntryList({named("c.txt"), named("sub", true), named("a.md"), named(".h"), named("b.txt")}),
                       std::pair{SortKey::Name, false}});
    EXPECT_TRUE(h.tab->attributes_pending);
    EXPECT_TRUE(h.tab->loading);
    EXPECT_EQ(h.names(), (Names{"sub", "a.md", "b.txt", "c.txt"}));
    for (int i = 0; i < 3; ++i) h.act(CursorDown{});  // rows: "..", sub, a.md, b.txt
    ASSERT_EQ(h.tab->cursor_name(), "b.txt");
    h.act(ToggleMark{});
    const auto scroll_id = h.tab->scroll_request_id;
    h.act(ListingLoaded{
        tag, false, EntryList({f("c.txt", 1), d("sub"), f("a.md", 30), f(".h"), f("b.txt", 40)}), {}});
    EXPECT_FALSE(h.tab->loading);
    EXPECT_FALSE(h.tab->attributes_pending);
    EXPECT_EQ(h.names(), (Names{"sub", "c.txt", "a.md", "b.txt"}));
    EXPECT_EQ(h.tab->cursor_name(), "b.txt");
    EXPECT_GT(h.tab->scroll_request_id, scroll_id);  // the view follows the cursor's entry
    EXPECT_EQ(h.tab->marked, (std::set<std::string>{"b.txt"}));
}

// Names of a listing no longer asked for change nothing; the folder just
// left gets the cursor as soon as the names are in, and the whole listing in
// the same order moves neither the cursor nor the view.
TEST(Tab, NamesFirstDropsStaleNamesAndReselectsTheFolderLeft) {
    Harness h;
    h.open("/home/u/docs");
    (void)h.tab->apply_action(GoToParent{}, h.env);
    const ListingTag tag{h.tab->id, h.tab->listing_generation, h.fs.get(), "/home/u"};
    ListingTag stale = tag;
    --stale.generation;
    h.act(ListingNames{stale, EntryList({named("zzz")})});
    EXPECT_FALSE(h.tab->attributes_pending);
    EXPECT_TRUE(h.tab->entries.empty());
    h.act(ListingNames{tag, EntryList({named("b.txt"), named("docs", true), named("a.md")})});
    EXPECT_EQ(h.tab->cursor_name(), "docs");
    const auto scroll_id = h.tab->scroll_request_id;
    h.act(ListingLoaded{tag, false, EntryList({f("b.txt"), d("docs"), f("a.md")}), {}});
    EXPECT_EQ(h.tab->cursor_name(), "docs");
    EXPECT_EQ(h.tab->scroll_request_id, scroll_id);
    EXPECT_FALSE(h.tab->loading);
}

// The entry under the cursor went from the end of the folder (deleted, on
// a share whose root has no ".." row, too): the cursor stays on the row now
// last, never below the list where no key would act.
TEST(Tab, AReloadWithoutTheLastEntryKeepsTheCursorOnARow) {
    Harness h;
    h.open("/home/u");
    (void)h.tab->apply_action(Reread{}, h.env);
    const ListingTag tag{h.tab->id, h.tab->listing_generation, h.fs.get(), "/home/u"};
    h.act(ListingLoaded{tag, false, EntryList({d("docs"), d("outbox")}), {}});
    for (int i = 0; i < 2; ++i) h.act(CursorDown{});
    ASSERT_EQ(h.tab->cursor_name(), "outbox");
    (void)h.tab->apply_action(Reread{}, h.env);
    const ListingTag again{h.tab->id, h.tab->listing_generation, h.fs.get(), "/home/u"};
    h.act(ListingNames{again, EntryList({named("docs", true)})});
    EXPECT_EQ(h.tab->cursor_name(), "docs");
    h.act(ListingLoaded{again, false, EntryList({d("docs")}), {}});
    EXPECT_EQ(h.tab->cursor_name(), "docs");
    EXPECT_EQ(h.tab->cursor, 1u);
}

// A reload of a folder sorted by size, descending, under a filter, that
// adds entries and removes one: the new ones take their places in the order
// and under the filter, the gone one is gone, the cursor and the marks stay
// with their names, and quick search finds a name that is not UTF-8.
TEST(Tab, AReloadThatAddsAndRemovesKeepsOrderFilterCursorAndMarks) {
    Harness h;
    h.fs->dirs["/w"] = {f("a.txt", 10), f("b.txt", 30), f("c.md", 20), f("d.txt", 20), d("sub")};
    h.open("/w");
    h.act(SetFilter{"*.txt"});
    h.act(SortBy{SortKey::Size});
    h.act(SortBy{SortKey::Size});  // descending; equal sizes keep their order
    ASSERT_EQ(h.names(), (Names{"sub", "b.txt", "d.txt", "a.txt"}));
    h.act(SetCursor{3});  // "..", sub, b.txt, d.txt
    h.act(ToggleMark{});
    ASSERT_EQ(h.tab->cursor_name(), "d.txt");
    h.fs->dirs["/w"] = {f("a.txt", 10), f("c.md", 20), f("d.txt", 20), f("e.txt", 40), f("f.md", 50),
                        f("\xFFodd.txt", 5), d("sub")};
    h.act(Reread{});
    EXPECT_EQ(h.names(), (Names{"sub", "e.txt", "d.txt", "a.txt", "\xFFodd.txt"}));
    EXPECT_EQ(h.tab->cursor_name(), "d.txt");
    EXPECT_EQ(h.tab->marked, (std::set<std::string>{"d.txt"}));
    h.act(SetFilter{std::nullopt});
    EXPECT_EQ(h.names(), (Names{"sub", "f.md", "e.txt", "c.md", "d.txt", "a.txt", "\xFFodd.txt"}));
    h.act(QuickFind{"\xFF"});
    EXPECT_EQ(h.tab->cursor_name(), "\xFFodd.txt");
}

TEST(PanelTabs, RemoveKeepsTheActiveIndexSensible) {
    struct Case {
        std::size_t count, active, removed, active_after, count_after;
    };
    const Case cases[] = {
        {3, 1, 1, 1, 2},  // the active middle one: its right neighbour
        {3, 2, 2, 1, 2},  // the active last one: the new last
        {3, 2, 0, 1, 2},  // left of the active: the same tab, one index less
        {3, 0, 2, 0, 2},
        {1, 0, 0, 0, 1},  // the only tab stays
        {2, 0, 5, 0, 2},  // out of range
    };
    Harness h;
    for (const auto& c : cases) {
        PanelTabs p;
        for (std::size_t i = 0; i < c.count; ++i) p.tabs.push_back(Tab::open(h.fs, "/").first);
        p.active = c.active;
        p.remove(c.removed);
        EXPECT_EQ(p.active, c.active_after);
        EXPECT_EQ(p.tabs.size(), c.count_after);
    }
}

TEST(PanelTabs, TabBarRebuildsOnlyWhenTitlesChange) {
    TabBarModel m;
    sync_tab_bar(m, {"src"}, 0);
    EXPECT_EQ(m.items, (std::vector<TabBarItem>{{"src", false}}));  // one tab: no close button
    const auto rev = m.revision;
    sync_tab_bar(m, {"src"}, 0);
    EXPECT_EQ(m.revision, rev);
    sync_tab_bar(m, {"src", "/"}, 1);
    EXPECT_EQ(m.items, (std::vector<TabBarItem>{{"src", true}, {"/", true}}));
    EXPECT_EQ(m.active, 1u);
    EXPECT_GT(m.revision, rev);
}
