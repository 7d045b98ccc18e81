// The search dialog's arms driven through the deterministic runtime against
// the real search program on a generated tree: starting, an empty mask,
// stopping, a second search replacing the first, the events of an old
// search, going to a hit, the results tab, and the state kept between openings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/app.hpp"
#include "env/default_env.hpp"
#include "zorvik/runtime/test_runtime.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::app;
using zorvik::env::default_app_env;
using zorvik::runtime::TestRuntime;
using zorvik::cmd::Command;
using zorvik::cmd::CommandId;
using zorvik::cmd::NamedKey;
namespace fs = std::filesystem;

namespace {

struct H {
    zorvik::test_support::TempFolder root;
    std::string tree;
    std::unique_ptr<App> app;
    std::optional<TestRuntime<Message>> rt;

    H() {
        zorvik::i18n::install_catalogues("en");
        tree = root.mkdir("tree");
        for (int i = 0; i < 30; ++i) root.write("tree/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", "x");
        root.write("tree/other.md", "y");
        zorvik::config::Config c;
        c.left_tabs = {tree};
        c.right_tabs = {tree};
        auto [a, t] = App::start(c, std::nullopt, default_app_env());
        app = std::move(a);
        app->program_dir = fs::path(zorvik::test_support::program_path("zorvik_search")).parent_path().string();
        rt.emplace([this](Message m) { return app->step(std::move(m)); });
        rt->submit(std::move(t));
        rt->run_pending();
    }
    void send(Message m) { rt->send(std::move(m)); }
    void search(SearchMsg m) { send(msg::Inner{inner::Search{std::move(m)}}); }
    void key(NamedKey k) { send(msg::KeyPressed{{}, zorvik::cmd::Key::from_named(k), false}); }
    dialog::Search* dlg() { return app->dialog ? std::get_if<dialog::Search>(&*app->dialog) : nullptr; }
    void open() { send(msg::RunCommand{Command(CommandId::SearchFor)}); }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(SearchDialog, StartsFindsEveryHitAndGoesToTheChosenOne) {
    H h;
    h.open();
    ASSERT_TRUE(h.dlg());
    EXPECT_EQ(h.dlg()->root, h.tree);
    EXPECT_EQ(h.dlg()->status, SearchStatus::Idle);
    h.search(search::MaskEdited{"  *.txt "});
    h.search(search::Start{});
    ASSERT_TRUE(h.dlg());
    EXPECT_EQ(h.dlg()->status, SearchStatus::Running);
    EXPECT_EQ(h.dlg()->mask, "*.txt");
    EXPECT_FALSE(h.dlg()->log_path);  // made by the search's task
    EXPECT_TRUE(h.app->search_handle);
    h.rt->run_pending();
    ASSERT_TRUE(h.dlg());
    EXPECT_EQ(h.dlg()->status, SearchStatus::Done);
    EXPECT_EQ(h.dlg()->hits.size(), 30u);
    EXPECT_FALSE(h.app->search_handle);  // the end released it
    // The log is there, in a folder of its own only its owner may enter.
    ASSERT_TRUE(h.dlg()->log_path);
    const std::string first_log = *h.dlg()->log_path;
    EXPECT_TRUE(fs::is_regular_file(first_log));
    EXPECT_EQ(fs::status(fs::path(first_log).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The next search gets a log of its own; the last one's folder goes.
    h.search(search::Start{});
    h.rt->run_pending();
    ASSERT_TRUE(h.dlg() && h.dlg()->log_path);
    EXPECT_NE(*h.dlg()->log_path, first_log);
    EXPECT_TRUE(fs::is_regular_file(*h.dlg()->log_path));
    EXPECT_FALSE(fs::exists(fs::path(first_log).parent_path()));

    // Down moves the selection with a scroll request; Enter goes there.
    h.key(NamedKey::Down);
    h.key(NamedKey::Down);
    EXPECT_EQ(h.dlg()->selection, 2u);
    EXPECT_EQ(h.dlg()->scroll_request, ScrollRequest::to_row(2));
    const std::string chosen = h.dlg()->hits[2];
    h.key(NamedKey::Enter);
    EXPECT_FALSE(h.app->dialog);
    h.rt->run_pending();
    const Tab& t = h.app->active_tab();
    EXPECT_EQ(t.location, fs::path(chosen).parent_path().string());
    EXPECT_EQ(t.cursor_name(), fs::path(chosen).filename().string());

    // Reopening shows the last search again, under the new location.
    h.open();
    ASSERT_TRUE(h.dlg());
    EXPECT_EQ(h.dlg()->mask, "*.txt");
    EXPECT_EQ(h.dlg()->status, SearchStatus::Done);
    EXPECT_EQ(h.dlg()->hits.size(), 30u);
    EXPECT_EQ(h.dlg()->root, t.location);
}

TEST(SearchDialog, ABlankMaskRunsNothingAndAnInvalidOneIsAnError) {
    H h;
    h.open();
    h.search(search::MaskEdited{"   "});
    h.search(search::Start{});
    ASSERT_TRUE(h.dlg());
    EXPECT_EQ(h.dlg()->status, SearchStatus::Idle);
    EXPECT_FALSE(h.dlg()->log_path);
    EXPECT_EQ(h.rt->pending_work(), 0u);

    h.search(search::MaskEdited{"*.txt"});
    h.search(search::ContentToggled{true});
    h.search(search::ModeChosen{1});
    h.search(search::QueryEdited{"("});  // not a regular expression
    h.search(search::Start{});
    h.rt->run_pending();
    ASSERT_TRUE(h.dlg());
    EXPECT_EQ(h.dlg()->status, SearchStatus::Error);
    EXPECT_FALSE(h.dlg()->error.empty());
    EXPECT_TRUE(h.dlg()->hits.empty());
}

TEST(SearchDialog, StopEndsTheSearchAsCancelledAndASecondStartDropsTheFirstsEvents) {
    H h;
    h.open();
    h.search(search::MaskEdited{"*.txt"});
    h.search(search::Start{});
    h.search(search::Stop{});  // before the program ran
    h.rt->run_pending();
    ASSERT_TRUE(h.dlg());
    EXPECT_EQ(h.dlg()->status, SearchStatus::Cancelled);
    EXPECT_FALSE(h.app->search_handle);

    // Two searches started one after the other: the first is stopped by the
    // second, and its events (an old id) never reach the dialog.
    h.search(search::Start{});
    const std::uint64_t first = h.app->search_id;
    h.search(search::MaskEdited{"*.md"});
    h.search(search::Start{});
    EXPECT_GT(h.app->search_id, first);
    h.rt->run_pending();
    ASSERT_TRUE(h.dlg());
    EXPECT_EQ(h.dlg()->status, SearchStatus::Done);
    EXPECT_EQ(h.dlg()->hits, std::vector<std::string>{h.tree + "/other.md"});

    // A late batch of an old search is ignored.
    h.send(msg::SearchUpdate{{{zorvik::search_host::SearchUpdate::Kind::Hit, "/stale"}}, first});
    EXPECT_EQ(h.dlg()->hits.size(), 1u);
}

TEST(SearchDialog, ARunningSearchIsKeptAsCancelledAndShowInPanelOpensTheResults) {
    H h;
    h.open();
    h.search(search::MaskEdited{"*.txt"});
    h.search(search::Start{});
    // Hits arrive, then the dialog is closed with the search still running.
    h.send(msg::SearchUpdate{{{zorvik::search_host::SearchUpdate::Kind::Hit, h.tree + "/d0/f0.txt"}},
                             h.app->search_id});
    auto flag = h.app->search_handle;
    ASSERT_TRUE(flag);
    h.send(msg::RunCommand{Command(CommandId::Escape)});
    EXPECT_FALSE(h.app->dialog);
    EXPECT_TRUE(flag->load());
    ASSERT_TRUE(h.app->last_search);
    EXPECT_EQ(h.app->last_search->status, SearchStatus::Cancelled);
    EXPECT_EQ(h.app->last_search->hits.size(), 1u);
    h.rt->run_pending();  // the stopped search ends; nothing changes

    h.open();
    ASSERT_TRUE(h.dlg());
    EXPECT_EQ(h.dlg()->status, SearchStatus::Cancelled);
    h.search(search::Start{});
    h.rt->run_pending();
    ASSERT_EQ(h.dlg()->hits.size(), 30u);
    const auto hits = h.dlg()->hits;
    h.search(search::ShowInPanel{});
    EXPECT_FALSE(h.app->dialog);
    h.rt->run_pending();
    const Tab& t = h.app->active_tab();
    ASSERT_TRUE(t.vfs);
    EXPECT_EQ(t.vfs->scheme(), "search");
    std::vector<std::string> shown;
    for (const auto& e : t.entries) shown.emplace_back(e.name);
    EXPECT_EQ(sorted(shown), sorted(hits));
    // A second results view replaces the first instead of nesting.
    h.open();
    h.search(search::ShowInPanel{});
    h.rt->run_pending();
    EXPECT_EQ(h.app->active_tab().vfs_stack.size(), 1u);
    EXPECT_EQ(h.app->active_tab().vfs_stack.back().outer_location, h.tree);
}
