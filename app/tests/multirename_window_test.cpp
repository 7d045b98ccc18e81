// The multi-rename dialog in the real window over a temporary folder: the
// chord opens it on the marked files, typing updates the preview and the
// summary at once, conflicts are counted and skipped, confirming renames on
// disk and reloads the panel, and a rename the disk refuses ends in an
// alert naming it.
#include <QtTest/QtTest>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>
#include <fstream>

#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/dialog_view.hpp"
#include "ui/main_window.hpp"
#include "zorvik/test_support/test_support.hpp"
#include "zorvik/widget_ext/virtual_row_list.hpp"

using namespace zorvik;
using namespace zorvik::app;
using zorvik::env::default_app_env;
namespace fs = std::filesystem;

// Each test fills its own subfolder of root_, opens a window on it with open_on, drives the dialog
// through its named widgets and drops the window at the end. The window is declared after the
// folder, so it is also destroyed before the folder if a test stops early.
class MultiRenameWindowTest : public QObject {
    Q_OBJECT

    test_support::TempFolder root_;
    std::unique_ptr<ui::MainWindow> window_;

    App& app() { return window_->app(); }
    ui::DialogOverlay* overlay() { return window_->dialog_overlay(); }
    QWidget* content() { return overlay()->content(); }
    // Looks the label up afresh on each call, so no pointer outlives a rebuilt dialog. The dialog
    // must be open, as the result of the search is used unchecked.
    QString summary() { return content()->findChild<QLabel*>(QStringLiteral("multirename-summary"))->text(); }
    // The tests use field 0, the name mask, and field 4, the number of counter digits.
    QLineEdit* field(int i) { return content()->findChild<QLineEdit*>(QStringLiteral("multirename-field-%1").arg(i)); }
    // Both panels start in the same folder. The exit hook is replaced by an empty one, and the
    // wait at the end lets the listing arrive before a test marks files in it.
    void open_on(const std::string& dir) {
        config::Config cfg;
        cfg.left_tabs = {dir};
        cfg.right_tabs = {dir};
        window_ = std::make_unique<ui::MainWindow>(App::start(cfg, std::nullopt, default_app_env()));
        window_->on_exit = [] {};
        window_->resize(1000, 700);
        window_->show();
        window_->activateWindow();
        QTRY_VERIFY(!app().active_tab().loading);
    }
    // Selecting the old text first makes the first key replace it; the pending events are then run
    // so that the dialog sees the edit.
    void retype(int i, const QString& text) {
        field(i)->selectAll();
        QTest::keyClicks(field(i), text);
        QCoreApplication::processEvents();
    }

private slots:
    // QtTest runs this once before the tests; they compare English texts, so the language is fixed
    // here.
    void initTestCase() { i18n::install_catalogues("en"); }

    void marked_files_get_the_previewed_names() {
        const std::string dir = root_.mkdir("photos");
        for (const char* n : {"b.jpg", "a.jpg", "c.png"}) root_.write(std::string("photos/") + n, n);
        open_on(dir);
        window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::SelectAll)});
        QTest::keyClick(window_.get(), Qt::Key_M, Qt::ControlModifier);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::MultiRename>(*app().dialog));
        QCOMPARE(summary(), QStringLiteral("3 file(s) to rename."));
        auto* preview = content()->findChild<widget_ext::VirtualRowList*>(QStringLiteral("multirename-preview"));
        QCOMPARE(preview->row_count(), std::uint64_t{3});

        // a.jpg and b.jpg would both become same.jpg, while c.png becomes same.png: two conflicts
        // out of three rows.
        retype(0, QStringLiteral("same"));
        QTRY_COMPARE(summary(), QStringLiteral("2 conflict(s) — those rows are skipped."));
        // The folder and a two-digit counter give "photos_01", and the case button raises the
        // whole name with its extension, hence PHOTOS_01.JPG.
        retype(0, QStringLiteral("[P]_[C]"));
        retype(4, QStringLiteral("2"));
        content()->findChild<QPushButton*>(QStringLiteral("multirename-case-1"))->click();
        QTRY_COMPARE(summary(), QStringLiteral("3 file(s) to rename."));
        // Waits until the case choice has reached the dialog's state, so that confirming works
        // with it.
        QTRY_COMPARE(static_cast<int>(std::get<dialog::MultiRename>(*app().dialog).case_mode), 1);
        content()->findChild<QPushButton*>(QStringLiteral("multirename-confirm"))->click();
        QTRY_VERIFY(fs::exists(dir + "/PHOTOS_01.JPG"));
        QVERIFY(fs::exists(dir + "/PHOTOS_02.JPG"));
        QVERIFY(fs::exists(dir + "/PHOTOS_03.PNG"));
        QTRY_COMPARE(app().active_tab().entries.size(), std::size_t{3});
        QVERIFY(!app().dialog);
        window_.reset();
    }

    void a_refused_rename_is_reported_by_name() {
        const std::string dir = root_.mkdir("clash");
        // The name new_2.txt has no "o", so the mask below marks just the other two files. The
        // plan therefore does not know this name, sees no conflict, and leaves it to the disk to
        // refuse the second rename.
        for (const char* n : {"one.txt", "two.txt", "new_2.txt"}) root_.write(std::string("clash/") + n, n);
        open_on(dir);
        window_->send(msg::Panel{panel::MarkByMask{"*o*.txt", true, false}, kLeft});
        QTRY_COMPARE(app().active_tab().marked.size(), std::size_t{2});
        window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::MultiRenameFiles)});
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::MultiRename>(*app().dialog));
        retype(0, QStringLiteral("new_[C]"));
        // Return in a text field confirms the dialog, as the button does in the other test.
        QTest::keyClick(field(0), Qt::Key_Return);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::Alert>(*app().dialog));
        const auto& alert = std::get<dialog::Alert>(*app().dialog);
        QCOMPARE(alert.title, std::string("Some files were not renamed"));
        QVERIFY2(alert.body.find(dir + "/two.txt → " + dir + "/new_2.txt") != std::string::npos, alert.body.c_str());
        QVERIFY(fs::exists(dir + "/new_1.txt"));  // "one.txt", listed first
        QVERIFY(fs::exists(dir + "/two.txt"));
        // The file still holds its own name, so two.txt did not overwrite it. The stream is made
        // on the heap because the iterator needs an lvalue; it lives until the whole expression
        // ends.
        QCOMPARE(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(dir + "/new_2.txt")), {}),
                 std::string("new_2.txt"));
        window_.reset();
    }
};

QTEST_MAIN(MultiRenameWindowTest)
#include "multirename_window_test.moc"
