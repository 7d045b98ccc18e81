// Tabs inside an archive, in the real window over the real zip plugin: the
// path bar shows the whole location, takes typing as it is, Enter goes to a
// path inside the archive or to a local folder, Escape brings the location
// back; such a tab is saved as the archive's path plus the path inside and
// comes back there, or at the archive's folder with an alert.
#include <QtTest/QtTest>

#include <QApplication>
#include <QLineEdit>

#include <cstdlib>
#include <filesystem>

#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/main_window.hpp"
#include "ui/panel_view.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik;
using namespace zorvik::app;
using zorvik::env::default_app_env;
namespace fs = std::filesystem;

class ArchiveTabWindowTest : public QObject {
    Q_OBJECT

    test_support::TempFolder root_;
    std::unique_ptr<ui::MainWindow> window_;
    std::string left_, other_;

    App& app() { return window_->app(); }
    QLineEdit* bar() { return window_->panel(kLeft)->path_bar(); }
    void key(Qt::Key k) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window_.get();
        QTest::keyClick(target, k);
        QCoreApplication::processEvents();
    }
    // Puts the keyboard in the path bar with the caret at its end.
    void into_bar() {
        QTest::mouseClick(bar(), Qt::LeftButton);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(bar()));
        key(Qt::Key_End);
    }
    void type(const std::string& text) {
        for (QChar c : QString::fromStdString(text)) {
            QTest::keyClicks(bar(), QString(c));
            QCoreApplication::processEvents();
        }
    }

    plugin_host::PluginManifest zip_plugin() {
        const std::string plugin = test_support::program_path("plugins/zipvane");
        plugin_host::PluginManifest zip;
        zip.id = "zip";
        zip.name = "Zip";
        zip.kind = plugin_host::PluginKind::Packer;
        zip.exe = plugin;
        zip.packer = plugin_host::PackerSpec{};
        zip.packer->extensions = {"zip"};
        zip.packer->mime = {"application/zip"};
        return zip;
    }

    // left/plain.zip holding tree/leaf.txt and tree/deep/, left/sub, other/.
    void make_files() {
        QVERIFY2(fs::exists(test_support::program_path("plugins/zipvane")), "the zip plugin is not built");
        left_ = root_.mkdir("left");
        other_ = root_.mkdir("other");
        root_.mkdir("left/sub");
        if (fs::exists(left_ + "/plain.zip")) return;
        root_.mkdir("staging/tree/deep");
        root_.write("staging/tree/leaf.txt", "leaf");
        const std::string zip_cmd = "cd '" + root_.path() + "/staging' && zip -q -r '" + left_ + "/plain.zip' tree";
        QVERIFY2(std::system(zip_cmd.c_str()) == 0, "zip could not make the archive");
    }

    void open_window(std::vector<std::string> left_tabs, std::size_t left_active = 0) {
        config::Config cfg;
        cfg.left_tabs = std::move(left_tabs);
        cfg.left_active = left_active;
        cfg.right_tabs = {other_};
        auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
        window_ = std::make_unique<ui::MainWindow>(App::start(cfg, std::nullopt, default_app_env(host), {zip_plugin()}));
        window_->on_exit = [] {};
        window_->resize(1100, 720);
        window_->show();
        window_->activateWindow();
        QCoreApplication::processEvents();
    }

    // A window whose left tab is inside plain.zip, at its root.
    void open_archive() {
        make_files();
        open_window({left_});
        QTRY_VERIFY(!app().active_tab().loading);
        for (int i = 0; i < 5 && app().active_tab().cursor_name() != "plain.zip"; ++i) key(Qt::Key_Down);
        QTRY_COMPARE(app().active_tab().cursor_name().value_or(""), std::string("plain.zip"));
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(app().active_tab().vfs->scheme() != "file", 15000);
        QTRY_VERIFY(!app().active_tab().loading);
    }

private slots:
    void initTestCase() { i18n::install_catalogues("en"); }

    void the_bar_of_an_archive_tab_edits_and_goes_where_it_says() {
        open_archive();
        const QString at_root = QString::fromStdString(left_ + "/plain.zip/");
        QTRY_COMPARE(bar()->text(), at_root);

        // Typed keys stay as typed; Enter goes inside the same archive.
        into_bar();
        type("tree");
        QCOMPARE(bar()->text(), at_root + "tree");
        key(Qt::Key_Return);
        QTRY_COMPARE(app().panels[kLeft].active_tab().location, std::string("/tree"));
        QVERIFY(!app().panels[kLeft].active_tab().vfs_stack.empty());
        QTRY_COMPARE(bar()->text(), at_root + "tree");

        // Escape throws the typing away.
        into_bar();
        type("/nowhere");
        QCOMPARE(bar()->text(), at_root + "tree/nowhere");
        key(Qt::Key_Escape);
        QTRY_COMPARE(bar()->text(), at_root + "tree");
        QCOMPARE(app().panels[kLeft].active_tab().location, std::string("/tree"));

        // What is typed goes in its normal form, and the bar then shows that.
        into_bar();
        type("//deep/./");
        key(Qt::Key_Return);
        QTRY_COMPARE(app().panels[kLeft].active_tab().location, std::string("/tree/deep"));
        QTRY_COMPARE(bar()->text(), at_root + "tree/deep");
        into_bar();
        type("/..//");
        key(Qt::Key_Return);
        QTRY_COMPARE(app().panels[kLeft].active_tab().location, std::string("/tree"));
        QTRY_COMPARE(bar()->text(), at_root + "tree");

        // Backspace over the archive's name and a local folder: Enter leaves
        // the archive for it.
        into_bar();
        for (std::size_t i = 0; i < std::string("plain.zip/tree").size(); ++i) key(Qt::Key_Backspace);
        QCOMPARE(bar()->text(), QString::fromStdString(left_ + "/"));
        type("sub");
        key(Qt::Key_Return);
        QTRY_COMPARE(app().panels[kLeft].active_tab().vfs->scheme(), std::string("file"));
        QTRY_VERIFY(app().panels[kLeft].active_tab().vfs_stack.empty());
        QTRY_COMPARE(app().panels[kLeft].active_tab().location, left_ + "/sub");
        QTRY_VERIFY(!app().panels[kLeft].active_tab().loading);
        QVERIFY(!app().dialog);
        window_.reset();
    }

    void a_url_of_another_server_is_refused_with_its_reason() {
        open_archive();
        into_bar();
        bar()->selectAll();
        type("ftp://elsewhere.invalid/pub");
        key(Qt::Key_Return);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::Alert>(*app().dialog));
        QCOMPARE(std::get<dialog::Alert>(*app().dialog).title, i18n::tr("path-bar-cannot-go"));
        QVERIFY(!app().panels[kLeft].active_tab().vfs_stack.empty());
        window_.reset();
    }

    // Entered by keys, saved, and reopened: a tab inside an archive comes
    // back inside it, the shown one at once, another when it is selected.
    void an_archive_tab_is_saved_whole_and_comes_back_inside() {
        open_archive();
        into_bar();
        type("tree/deep");
        key(Qt::Key_Return);
        QTRY_COMPARE(app().panels[kLeft].active_tab().location, std::string("/tree/deep"));
        window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::OpenNewTab)});
        QTRY_COMPARE(app().panels[kLeft].tabs.size(), std::size_t{2});
        window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::OpenNewTab)});
        QTRY_COMPARE(app().panels[kLeft].tabs.size(), std::size_t{3});
        app().store_tabs_in_config();
        const std::string saved = left_ + "/plain.zip/tree/deep";
        QCOMPARE(app().config.left_tabs.at(0), saved);
        QCOMPARE(app().config.left_tabs.at(1), saved);
        window_.reset();

        for (const std::size_t shown : {0u, 1u}) {
            open_window({saved, left_ + "/sub"}, shown);
            if (shown == 1) {
                QTRY_VERIFY(!app().active_tab().loading);
                // Saved again before the archive tab was ever shown: kept whole.
                app().store_tabs_in_config();
                QCOMPARE(app().config.left_tabs.at(0), saved);
                window_->send(msg::TabBarActivate{0, kLeft});
            }
            QTRY_COMPARE(app().panels[kLeft].active, std::size_t{0});
            QTRY_VERIFY_WITH_TIMEOUT(!app().active_tab().vfs_stack.empty(), 15000);
            QTRY_COMPARE(app().active_tab().location, std::string("/tree/deep"));
            QTRY_VERIFY(!app().active_tab().loading);
            QTRY_COMPARE(bar()->text(), QString::fromStdString(saved));
            QVERIFY(!app().dialog);
            // ".." climbs inside the archive, then out to its folder.
            key(Qt::Key_Backspace);
            QTRY_COMPARE(app().active_tab().location, std::string("/tree"));
            window_.reset();
        }
    }

    // A saved archive that no longer opens shows its folder and says why; an
    // old saved inner path ("/tree") opens home.
    void an_archive_tab_that_cannot_reopen_shows_its_folder() {
        make_files();
        // A zip's signature, then nothing a zip reader can use.
        root_.write("left/broken.zip", std::string("PK\x03\x04", 4) + std::string(64, '\xff'));
        for (const std::string name : {"broken.zip"}) {
            open_window({left_ + "/" + name + "/tree"});
            QTRY_VERIFY_WITH_TIMEOUT(app().dialog && std::holds_alternative<dialog::Alert>(*app().dialog), 15000);
            QCOMPARE(std::get<dialog::Alert>(*app().dialog).title, i18n::tr("alert-tab-archive"));
            QVERIFY(std::get<dialog::Alert>(*app().dialog).body.find(left_ + "/" + name) != std::string::npos);
            QTRY_VERIFY(!app().panels[kLeft].active_tab().loading);
            QCOMPARE(app().panels[kLeft].active_tab().vfs->scheme(), std::string("file"));
            QCOMPARE(app().panels[kLeft].active_tab().location, left_);
            QVERIFY(!app().panels[kLeft].active_tab().entries.empty());
            window_.reset();
        }
        open_window({"/tree-saved-by-an-older-version"});
        QTRY_VERIFY(!app().panels[kLeft].active_tab().loading);
        QCOMPARE(app().panels[kLeft].active_tab().vfs->scheme(), std::string("file"));
        QVERIFY(!app().dialog);
        window_.reset();
    }

    // F4 never hands a path inside an archive to a local editor; an editor
    // command that is only a comment starts nothing and says nothing.
    void f4_inside_an_archive_is_refused_and_a_commented_editor_does_nothing() {
        open_archive();
        std::vector<std::vector<std::string>> started;
        app().env.spawn = [&](const base::SpawnOptions& o) -> std::expected<base::Child, int> {
            started.push_back(o.argv);
            return std::unexpected(ENOENT);
        };
        app().config.editors = {{"*", "cat"}};
        into_bar();
        type("tree");
        key(Qt::Key_Return);
        QTRY_COMPARE(app().active_tab().location, std::string("/tree"));
        QTRY_VERIFY(!app().active_tab().loading);
        for (int i = 0; i < 5 && app().active_tab().cursor_name() != "leaf.txt"; ++i) key(Qt::Key_Down);
        QCOMPARE(app().active_tab().cursor_name().value_or(""), std::string("leaf.txt"));
        key(Qt::Key_F4);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::Alert>(*app().dialog));
        QCOMPARE(std::get<dialog::Alert>(*app().dialog).body,
                 i18n::tr_args("alert-editor-not-local", {{"name", "leaf.txt"}}));
        QTest::qWait(200);
        QVERIFY(started.empty());
        key(Qt::Key_Escape);
        QTRY_VERIFY(!app().dialog);

        // Back out to the local folder, where F4 on a file would start the editor.
        root_.write("left/local.txt", "local");
        window_->send(msg::Panel{panel::GoToLocal{left_}, kLeft});
        QTRY_COMPARE(app().active_tab().vfs->scheme(), std::string("file"));
        QTRY_VERIFY(!app().active_tab().loading);
        for (int i = 0; i < 8 && app().active_tab().cursor_name() != "local.txt"; ++i) key(Qt::Key_Down);
        QCOMPARE(app().active_tab().cursor_name().value_or(""), std::string("local.txt"));
        app().config.editors = {{"*", "   # no editor yet"}};
        key(Qt::Key_F4);
        QTest::qWait(300);
        QVERIFY(!app().dialog);
        QVERIFY(started.empty());
        app().config.editors = {{"*", "cat"}};
        key(Qt::Key_F4);
        QTRY_COMPARE(started.size(), std::size_t{1});
        QCOMPARE(started[0], (std::vector<std::string>{"cat", left_ + "/local.txt"}));
        window_.reset();
    }

    void cleanupTestCase() { window_.reset(); }
};

QTEST_MAIN(ArchiveTabWindowTest)
#include "archive_tab_window_test.moc"
