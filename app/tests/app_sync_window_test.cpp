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

#include <filesystem>
#include <fstream>
#include <map>

#include "i18n/i18n.hpp"
#include "ui/dialog_view.hpp"
#include "ui/main_window.hpp"
#include "zorvik/test_support/test_support.hpp"
#include "zorvik/widget_ext/virtual_row_list.hpp"

using namespace zorvik;
using namespace zorvik::app;
namespace fs = std::filesystem;

namespace {

std::string write_at(const test_support::TempFolder& root, const std::string& rel, const std::string& text,
                     std::int64_t mtime) {
    const std::string p = root.write(rel, text);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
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
};

QTEST_MAIN(SyncWindowTest)
#include "app_sync_window_test.moc"
