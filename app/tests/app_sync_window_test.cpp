// The synchronize dialog in the real window over two temporary folders: the
// toolbar button and a bound chord open it on both panels' folders, the
// mode buttons recompute the rows, the keys pick a row and cycle it, and
// Synchronize copies through the transfer queue until both folders hold the
// same files with the same contents.
#include <QtTest/QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/dialog_view.hpp"
#include "ui/main_window.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/test_support/test_support.hpp"
#include "zorvik/widget_ext/virtual_row_list.hpp"

using namespace zorvik;
using namespace zorvik::app;
using zorvik::env::default_app_env;
namespace fs = std::filesystem;

namespace {

std::string write_at(const test_support::TempFolder& root, const std::string& rel, const std::string& text,
                     std::int64_t mtime) {
    const std::string p = root.write(rel, text);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
}

// Runs a command line through the shell; true when it succeeded.
bool sh(const std::string& line) { return std::system(line.c_str()) == 0; }

// The text of one member of a zip archive.
std::string unzipped(const std::string& zip, const std::string& member) {
    std::string out;
    if (FILE* p = ::popen(("unzip -p '" + zip + "' '" + member + "'").c_str(), "r")) {
        char buf[256];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Every file of a folder (not its folders) with its contents.
std::map<std::string, std::string> contents(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

}  // namespace

class SyncWindowTest : public QObject {
    Q_OBJECT

    test_support::TempFolder root_;
    std::unique_ptr<ui::MainWindow> window_;

    App& app() { return window_->app(); }
    QWidget* content() { return window_->dialog_overlay()->content(); }
    dialog::Synchronize* dlg() { return app().dialog ? std::get_if<dialog::Synchronize>(&*app().dialog) : nullptr; }
    QString count() { return content()->findChild<QLabel*>(QStringLiteral("sync-count"))->text(); }
    QPushButton* button(const char* name) { return content()->findChild<QPushButton*>(QString::fromLatin1(name)); }
    QPushButton* toolbar_button(const char* key) {
        for (auto* b : window_->findChildren<QPushButton*>())
            if (b->property("zorvik_key").toString() == QLatin1String(key)) return b;
        return nullptr;
    }

private slots:
    void initTestCase() { i18n::install_catalogues("en"); }

    void synchronize_makes_both_folders_hold_the_same_files() {
        const std::string left = root_.mkdir("left"), right = root_.mkdir("right");
        write_at(root_, "left/a.txt", "only on the left", 1000);
        write_at(root_, "left/b.txt", "NEW!", 2000);  // left newer
        write_at(root_, "right/b.txt", "old!", 1000);
        write_at(root_, "right/c.txt", "only on the right", 1000);
        write_at(root_, "left/d.txt", "same", 1000);  // the same
        write_at(root_, "right/d.txt", "same", 1000);
        write_at(root_, "left/e.txt", "aa", 1000);  // right newer
        write_at(root_, "right/e.txt", "bb", 2000);
        write_at(root_, "left/f.txt", "longer", 3000);  // differs, same time
        write_at(root_, "right/f.txt", "short", 3000);
        root_.mkdir("left/sub");  // folders take no part

        config::Config cfg;
        cfg.left_tabs = {left};
        cfg.right_tabs = {right};
        cfg.keybindings = {{"alt+y", "cm_SyncDirs"}};
        window_ = std::make_unique<ui::MainWindow>(App::start(cfg, std::nullopt, default_app_env()));
        window_->on_exit = [] {};
        window_->resize(1000, 700);
        window_->show();
        window_->activateWindow();
        QTRY_VERIFY(!app().panels[kLeft].active_tab().loading && !app().panels[kRight].active_tab().loading);

        // The toolbar opens it; Escape closes it with nothing queued.
        QPushButton* sync = toolbar_button("toolbar-sync");
        QVERIFY(sync);
        sync->click();
        QTRY_VERIFY(dlg());
        QTest::keyClick(window_.get(), Qt::Key_Escape);
        QTRY_VERIFY(!app().dialog);

        // The bound chord opens it too.
        QTest::keyClick(window_.get(), Qt::Key_Y, Qt::AltModifier);
        QTRY_VERIFY(dlg());
        auto* list = content()->findChild<widget_ext::VirtualRowList*>(QStringLiteral("sync-rows"));
        QVERIFY(list);
        QCOMPARE(list->row_count(), std::uint64_t{6});
        QCOMPARE(count(), QStringLiteral("4 file(s) will be copied."));
        // The box follows the window, not the small dialog frame.
        QVERIFY(content()->width() > 560);

        // Name and size alone: b.txt and e.txt have equal sizes, so nothing
        // is copied for them.
        button("sync-mode-namesize")->click();
        QTRY_COMPARE(count(), QStringLiteral("2 file(s) will be copied."));
        button("sync-mode-namesizetime")->click();
        QTRY_COMPARE(count(), QStringLiteral("4 file(s) will be copied."));

        // f.txt is the last row: Down to it, Enter sends it to the right.
        for (int i = 0; i < 8; ++i) QTest::keyClick(window_.get(), Qt::Key_Down);
        QTRY_COMPARE(dlg()->selection, std::uint64_t{5});
        QTest::keyClick(window_.get(), Qt::Key_Return);
        QTRY_COMPARE(count(), QStringLiteral("5 file(s) will be copied."));
        QCOMPARE(dlg()->rows[5].name, std::string("f.txt"));

        button("sync-confirm")->click();
        QTRY_VERIFY(!app().dialog);
        QTRY_VERIFY_WITH_TIMEOUT(!app().transfers.busy(), 20000);
        QVERIFY(app().transfers.failed().empty());
        const std::map<std::string, std::string> want = {
            {"a.txt", "only on the left"},
            {"b.txt", "NEW!"},
            {"c.txt", "only on the right"},
            {"d.txt", "same"},
            {"e.txt", "bb"},
            {"f.txt", "longer"},
        };
        QCOMPARE(contents(right), want);
        QCOMPARE(contents(left), want);
        QVERIFY(fs::is_directory(left + "/sub"));
        // Both panels show the copies once the jobs are done.
        QTRY_COMPARE(app().panels[kRight].active_tab().entries.size(), std::size_t{6});
        QTRY_COMPARE(app().panels[kLeft].active_tab().entries.size(), std::size_t{7});
        window_.reset();
    }

    // A zip archive open in the right panel: the copies run between the
    // archive's file system and the local folder, replacing the archive's
    // older member.
    void a_zip_archive_in_one_panel_takes_and_gives_copies() {
        const std::string left = root_.mkdir("zip-left"), outer = root_.mkdir("zip-right");
        const std::int64_t y2020 = 1577836800, y2024 = 1704067200;
        write_at(root_, "zip-left/a.txt", "new file", y2024);
        write_at(root_, "zip-left/b.txt", "new b, longer", y2024);
        const std::string staging = root_.mkdir("zip-staging");
        write_at(root_, "zip-staging/b.txt", "old b", y2020);
        write_at(root_, "zip-staging/z.txt", "from the zip", y2020);
        const std::string zip = outer + "/box.zip";
        QVERIFY(sh("cd '" + staging + "' && zip -q '" + zip + "' b.txt z.txt"));

        config::Config cfg;
        cfg.left_tabs = {left};
        cfg.right_tabs = {outer};
        auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
        auto started = App::start(cfg, std::nullopt, default_app_env(host));
        plugin_host::PluginManifest packer;
        packer.id = "zip";
        packer.name = "Zip";
        packer.kind = plugin_host::PluginKind::Packer;
        packer.exe = test_support::program_path("plugins/zipvane");
        QVERIFY2(fs::exists(packer.exe), packer.exe.c_str());
        packer.packer = plugin_host::PackerSpec{};
        packer.packer->extensions = {"zip"};
        packer.packer->mime = {"application/zip"};
        packer.packer->can_pack = true;
        started.first->manifests = {packer};
        window_ = std::make_unique<ui::MainWindow>(std::move(started));
        window_->on_exit = [] {};
        window_->resize(1000, 700);
        window_->show();
        QTRY_VERIFY(!app().panels[kLeft].active_tab().loading && !app().panels[kRight].active_tab().loading);
        const Tab& right = app().panels[kRight].active_tab();
        std::optional<std::size_t> row;
        for (std::size_t r = 0; r < right.row_count(); ++r)
            if (auto e = right.entry_at_row(r); e && e->name == "box.zip") row = r;
        QVERIFY(row);
        window_->send(msg::Panel{panel::SetCursor{*row}, kRight});
        window_->send(msg::Panel{panel::OpenCursor{}, kRight});
        QTRY_VERIFY_WITH_TIMEOUT(
            app().panels[kRight].active_tab().vfs->scheme() != "file" && !app().panels[kRight].active_tab().loading,
            10000);

        window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::SyncDirs)});
        QTRY_VERIFY(dlg());
        QCOMPARE(dlg()->rows.size(), std::size_t{3});
        QCOMPARE(count(), QStringLiteral("3 file(s) will be copied."));
        button("sync-confirm")->click();
        QTRY_VERIFY(!app().dialog);
        QTRY_VERIFY_WITH_TIMEOUT(!app().transfers.busy(), 20000);
        QVERIFY(app().transfers.failed().empty());
        QCOMPARE(unzipped(zip, "a.txt"), std::string("new file"));
        QCOMPARE(unzipped(zip, "b.txt"), std::string("new b, longer"));
        const std::map<std::string, std::string> want = {
            {"a.txt", "new file"}, {"b.txt", "new b, longer"}, {"z.txt", "from the zip"}};
        QCOMPARE(contents(left), want);
        window_.reset();
    }
};

QTEST_MAIN(SyncWindowTest)
#include "app_sync_window_test.moc"
