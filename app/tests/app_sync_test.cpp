// The synchronize dialog's arms on the window's state over two real
// temporary folders: opening compares both panels, the mode and the
// direction clicks change the rows, the keys move and cycle, confirming
// queues one overwriting copy per chosen row, and confirming is refused
// once a panel shows another folder or file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "env/default_env.hpp"
#include "null_vfs.hpp"
#include "app/app.hpp"
#include "zorvik/runtime/test_runtime.hpp"
#include "i18n/i18n.hpp"
#include "vfs/local_vfs.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::app;
using zorvik::env::default_app_env;
using zorvik::runtime::TestRuntime;
using zorvik::cmd::Command;
using zorvik::cmd::CommandId;
using zorvik::cmd::NamedKey;
using zorvik::compare::CompareKind;
using zorvik::compare::CompareMode;
using zorvik::compare::SyncDirection;
namespace ops = zorvik::ops;

namespace {

// Sets a file's modification time to `secs` seconds and `nanos` nanoseconds.
void set_mtime(const std::string& path, std::int64_t secs, long nanos = 0) {
    const timespec times[2] = {{secs, nanos}, {secs, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// An archive's file system: one folder of listed files, nothing else.
class ArchiveFs : public zorvik::app_tests::NullVfs {
public:
    std::vector<VfsEntry> root;
    template <class T>
    using R = zorvik::vfs::VfsResult<T>;
    std::string scheme() const override { return "plugin"; }
    R<std::vector<VfsEntry>> list(const std::string&) override { return root; }
};

struct H {
    zorvik::test_support::TempFolder root;
    std::string left, right;
    std::unique_ptr<App> app;
    std::optional<TestRuntime<Message>> rt;
    std::vector<ops::StartedJob> launched;

    // Both folders; `fill` off leaves them empty.
    explicit H(bool fill = true) {
        zorvik::i18n::install_catalogues("en");
        left = root.mkdir("left");
        right = root.mkdir("right");
        root.mkdir("elsewhere");
        if (fill) {
            // only on one side, and a folder named like a file of the other side
            root.write("left/only-left.txt", "abc");
            root.write("right/only-right.txt", "");
            root.mkdir("left/pics");
            root.write("right/pics", "not a folder");
            // same size, one side newer by 5 ns
            set_mtime(root.write("left/newer.txt", "12345"), 100, 5);
            set_mtime(root.write("right/newer.txt", "54321"), 100, 0);
            // same size and time
            set_mtime(root.write("left/same.txt", "xy"), 200);
            set_mtime(root.write("right/same.txt", "xy"), 200);
            // same time, other size
            set_mtime(root.write("left/size.txt", "long text"), 300);
            set_mtime(root.write("right/size.txt", "short"), 300);
            // same size, the right one later
            set_mtime(root.write("left/older.txt", "aa"), 400);
            set_mtime(root.write("right/older.txt", "bb"), 500);
        }
        AppEnv env = default_app_env();
        // Jobs are recorded as they start; the recorded chain
        // reports nothing.
        env.run_chain = [this](ops::StartedJob j, const ops::ChainSink&) { launched.push_back(std::move(j)); };
        zorvik::config::Config c;
        c.left_tabs = {left};
        c.right_tabs = {right};
        auto [a, t] = App::start(c, std::nullopt, env);
        app = std::move(a);
        rt.emplace([this](Message m) { return app->step(std::move(m)); });
        rt->submit(std::move(t));
        rt->run_pending();
    }
    void send(Message m) {
        rt->send(std::move(m));
        rt->run_pending();
    }
    void sync(SyncMsg m) { send(msg::Inner{inner::Synchronize{std::move(m)}}); }
    void key(NamedKey k) { send(msg::KeyPressed{{}, zorvik::cmd::Key::from_named(k), false}); }
    void open() { send(msg::RunCommand{Command(CommandId::SyncDirs)}); }
    dialog::Synchronize* dlg() { return app->dialog ? std::get_if<dialog::Synchronize>(&*app->dialog) : nullptr; }
    dialog::Alert* alert() { return app->dialog ? std::get_if<dialog::Alert>(&*app->dialog) : nullptr; }
    std::size_t row_of(const std::string& name) {
        for (std::size_t i = 0; i < dlg()->rows.size(); ++i)
            if (dlg()->rows[i].name == name) return i;
        ADD_FAILURE() << "no row " << name;
        return 0;
    }
    SyncDirection direction(const std::string& name) { return dlg()->rows[row_of(name)].direction; }
    // Every job the confirmation queued: the one started, then those waiting.
    std::vector<ops::VfsTransferItem> queued_items() {
        std::vector<ops::VfsTransferItem> out;
        auto take = [&](const ops::TransferJob& job) {
            auto* t = std::get_if<ops::VfsTransferJob>(&job);
            ASSERT_NE(t, nullptr);
            ASSERT_EQ(t->items.size(), 1u);
            out.push_back(t->items[0]);
        };
        for (const auto& j : launched) take(j.job);
        for (const auto& q : app->transfers.waiting()) take(q.job);
        return out;
    }
};

}  // namespace

TEST(SynchronizeDialog, ComparesBothPanelsAndQueuesTheChosenCopies) {
    H h;
    h.open();
    ASSERT_TRUE(h.dlg());
    EXPECT_EQ(h.dlg()->left_path, h.left);
    EXPECT_EQ(h.dlg()->right_path, h.right);
    EXPECT_EQ(h.dlg()->mode, CompareMode::NameSizeTime);

    // The folder "pics" is no file, so the file of that name is one-sided.
    const std::vector<std::pair<std::string, CompareKind>> want = {
        {"newer.txt", CompareKind::LeftNewer},    {"older.txt", CompareKind::RightNewer},
        {"only-left.txt", CompareKind::LeftOnly}, {"only-right.txt", CompareKind::RightOnly},
        {"pics", CompareKind::RightOnly},         {"same.txt", CompareKind::Same},
        {"size.txt", CompareKind::Differs},
    };
    ASSERT_EQ(h.dlg()->rows.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(h.dlg()->rows[i].name, want[i].first);
        EXPECT_EQ(h.dlg()->rows[i].kind, want[i].second) << want[i].first;
    }
    EXPECT_EQ(h.direction("newer.txt"), SyncDirection::ToRight);
    EXPECT_EQ(h.direction("older.txt"), SyncDirection::ToLeft);

    // Name and size alone: equal sizes count as the same, whatever the times.
    h.sync(sync_msg::ModeChosen{0});
    EXPECT_EQ(h.dlg()->mode, CompareMode::NameSize);
    EXPECT_EQ(h.direction("newer.txt"), SyncDirection::Skip);
    EXPECT_EQ(h.direction("older.txt"), SyncDirection::Skip);
    h.sync(sync_msg::ModeChosen{7});  // no such mode
    EXPECT_EQ(h.dlg()->mode, CompareMode::NameSize);
    h.sync(sync_msg::ModeChosen{1});
    EXPECT_EQ(h.direction("newer.txt"), SyncDirection::ToRight);

    // Clicks cycle within what the row's kind allows.
    const std::size_t only_left = h.row_of("only-left.txt");
    for (auto expect : {SyncDirection::Skip, SyncDirection::ToRight}) {
        h.sync(sync_msg::CycleDirection{only_left});
        EXPECT_EQ(h.dlg()->rows[only_left].direction, expect);
    }
    const std::size_t size = h.row_of("size.txt");
    for (auto expect : {SyncDirection::ToRight, SyncDirection::ToLeft, SyncDirection::Skip, SyncDirection::ToRight}) {
        h.sync(sync_msg::CycleDirection{size});
        EXPECT_EQ(h.dlg()->rows[size].direction, expect);
    }
    h.sync(sync_msg::CycleDirection{size});              // size.txt: right to left
    h.sync(sync_msg::CycleDirection{h.row_of("pics")});  // the file "pics" stays where it is
    h.sync(sync_msg::CycleDirection{99});                // past the end: nothing
    EXPECT_EQ(h.direction("pics"), SyncDirection::Skip);

    h.sync(sync_msg::Confirm{});
    EXPECT_FALSE(h.app->dialog);
    const auto items = h.queued_items();
    const std::vector<std::pair<std::string, std::string>> copies = {
        {h.left + "/newer.txt", h.right + "/newer.txt"},
        {h.right + "/older.txt", h.left + "/older.txt"},
        {h.left + "/only-left.txt", h.right + "/only-left.txt"},
        {h.right + "/only-right.txt", h.left + "/only-right.txt"},
        {h.right + "/size.txt", h.left + "/size.txt"},
    };
    ASSERT_EQ(items.size(), copies.size());
    const VfsPtr& lv = h.app->panels[kLeft].active_tab().vfs;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        EXPECT_EQ(items[i].source, copies[i].first);
        EXPECT_EQ(items[i].destination, copies[i].second);
        EXPECT_FALSE(items[i].is_move);
        EXPECT_TRUE(items[i].overwrite);
        ASSERT_TRUE(items[i].source_vfs && items[i].destination_vfs);
        EXPECT_EQ(items[i].source_vfs->scheme(), lv->scheme());
    }
    // Both sides reload when a job ends.
    EXPECT_EQ(h.app->transfers.running()->refresh, (ops::Refresh{0, 1}));
}

TEST(SynchronizeDialog, KeysMoveTheSelectionWithinTheRowsAndEnterCycles) {
    H h;
    h.open();
    ASSERT_TRUE(h.dlg());
    const std::size_t last = h.dlg()->rows.size() - 1;
    h.key(NamedKey::Up);
    EXPECT_EQ(h.dlg()->selection, 0u);
    for (std::size_t i = 0; i < last + 3; ++i) h.key(NamedKey::Down);
    EXPECT_EQ(h.dlg()->selection, last);
    EXPECT_EQ(h.dlg()->scroll_request, ScrollRequest::to_row(last));
    const auto id = h.dlg()->scroll_request_id;
    h.key(NamedKey::Up);
    EXPECT_EQ(h.dlg()->selection, last - 1);
    EXPECT_NE(h.dlg()->scroll_request_id, id);
    // The row before the last is same.txt: Enter cycles it from "·" to "→".
    ASSERT_EQ(h.dlg()->rows[last - 1].name, "same.txt");
    h.key(NamedKey::Enter);
    EXPECT_EQ(h.dlg()->rows[last - 1].direction, SyncDirection::ToRight);
    h.sync(sync_msg::ListScrolled{38, 190, 19});
    EXPECT_EQ(h.app->dialog_list_viewport, (std::array<float, 3>{38, 190, 19}));
    h.key(NamedKey::Escape);
    EXPECT_FALSE(h.app->dialog);
    EXPECT_TRUE(h.launched.empty());
}

TEST(SynchronizeDialog, TwoEmptyFoldersHaveNoRowsAndQueueNothing) {
    H h(false);
    h.open();
    ASSERT_TRUE(h.dlg());
    EXPECT_TRUE(h.dlg()->rows.empty());
    h.key(NamedKey::Down);
    h.key(NamedKey::Enter);
    EXPECT_EQ(h.dlg()->selection, 0u);
    h.sync(sync_msg::Confirm{});
    EXPECT_FALSE(h.app->dialog);
    EXPECT_TRUE(h.launched.empty());
    EXPECT_FALSE(h.app->transfers.busy());
}

// A panel that shows another folder, or the same folder on another file
// system, no longer holds the files the rows name.
TEST(SynchronizeDialog, ConfirmingIsRefusedOnceAPanelShowsSomethingElse) {
    struct Case {
        const char* what;
        std::function<void(H&)> move;
    };
    const Case cases[] = {
        {"right panel in another folder",
         [](H& h) {
             h.rt->submit(h.app->run_panel_action(kRight, panel::GoTo{h.root.sub("elsewhere")}));
             h.rt->run_pending();
         }},
        {"left panel on another file system",
         [](H& h) { h.app->panels[kLeft].active_tab().vfs = std::make_shared<zorvik::vfs::LocalVfs>(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        H h;
        h.open();
        ASSERT_TRUE(h.dlg());
        c.move(h);
        ASSERT_TRUE(h.dlg());  // a reload does not touch the open dialog
        h.sync(sync_msg::Confirm{});
        ASSERT_TRUE(h.alert());
        EXPECT_EQ(h.alert()->title, "Nothing was synchronized");
        const std::string path = std::string(c.what).starts_with("right") ? h.right : h.left;
        EXPECT_NE(h.alert()->body.find(path), std::string::npos) << h.alert()->body;
        EXPECT_TRUE(h.launched.empty());
        EXPECT_FALSE(h.app->transfers.busy());
    }
}

TEST(SynchronizeDialog, APanelStillReadingItsFolderIsNotCompared) {
    H h;
    // The right panel starts reading another folder; its listing has not come.
    h.rt->submit(h.app->run_panel_action(kRight, panel::GoTo{h.root.sub("elsewhere")}));
    ASSERT_TRUE(h.app->panels[kRight].active_tab().loading);
    h.rt->submit(h.app->step(msg::RunCommand{Command(CommandId::SyncDirs)}));
    ASSERT_TRUE(h.alert());
    EXPECT_EQ(h.alert()->title, "Cannot compare the folders");
    EXPECT_FALSE(h.dlg());
}

// With an archive in the right panel every copy runs between the archive's
// file system and the local one, each item with the handles of its own
// direction.
TEST(SynchronizeDialog, CopiesBetweenALocalFolderAndAnArchiveCarryTheHandlesOfTheirDirection) {
    H h;
    auto archive = std::make_shared<ArchiveFs>();
    archive->root = {{"newer.txt", zorvik::vfs::FileTime{50, 0}, 5, 0100644, false, false},
                     {"inner", std::nullopt, 0, 040755, true, false},
                     {"zipped.txt", std::nullopt, 7, 0100644, false, false}};
    Tab& right = h.app->panels[kRight].active_tab();
    right.vfs = archive;
    right.location = "/";
    right.entries = EntryList(archive->root);
    right.loading = false;
    h.open();
    ASSERT_TRUE(h.dlg());
    EXPECT_EQ(h.dlg()->right_vfs.get(), archive.get());
    h.sync(sync_msg::Confirm{});
    EXPECT_FALSE(h.app->dialog);
    const VfsPtr local = h.app->panels[kLeft].active_tab().vfs;
    std::map<std::string, std::pair<std::string, bool>> seen;  // source -> destination, towards the archive
    for (const auto& item : h.queued_items()) {
        const bool to_archive = item.destination_vfs.get() == archive.get();
        EXPECT_EQ(item.source_vfs.get(), to_archive ? local.get() : archive.get()) << item.source;
        EXPECT_TRUE(item.overwrite);
        seen[item.source] = {item.destination, to_archive};
    }
    // newer.txt: the local one (100 s) is later than the archive's (50 s).
    EXPECT_EQ(seen[h.left + "/newer.txt"], std::make_pair(std::string("/newer.txt"), true));
    EXPECT_EQ(seen["/zipped.txt"], std::make_pair(h.left + "/zipped.txt", false));
    EXPECT_EQ(seen[h.left + "/only-left.txt"], std::make_pair(std::string("/only-left.txt"), true));
    EXPECT_EQ(seen.count("/inner"), 0u);
}
