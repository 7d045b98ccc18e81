// The search dialog in the real window with the real search program on a
// generated tree: the default chord opens it with the mask focused, typing
// and Enter search, the hits fill the virtual list, a click selects, Enter
// goes to the hit, Stop ends a search as cancelled, and "Show in panel"
// opens the results tab.
#include <QtTest/QtTest>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>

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

// The two tests share one window and run in the order they are declared. The second expects the
// dialog to still show the 40 results found by the first, so they cannot be swapped or run alone.
class SearchDialogWindowTest : public QObject {
    Q_OBJECT

    test_support::TempFolder root_;
    std::string tree_;
    std::unique_ptr<ui::MainWindow> window_;

    App& app() { return window_->app(); }
    ui::DialogOverlay* overlay() { return window_->dialog_overlay(); }
    // Null when no dialog is open or when another kind is open. The pointer leads into the app's
    // own dialog state, so fetch it anew after anything that may close or replace the dialog.
    dialog::Search* dlg() { return app().dialog ? std::get_if<dialog::Search>(&*app().dialog) : nullptr; }
    QPushButton* button(const QString& name) { return overlay()->content()->findChild<QPushButton*>(name); }
    QString status() { return overlay()->content()->findChild<QLabel*>(QStringLiteral("search-status"))->text(); }
    widget_ext::VirtualRowList* hits() {
        return overlay()->content()->findChild<widget_ext::VirtualRowList*>(QStringLiteral("search-hits"));
    }

private slots:
    void initTestCase() {
        // Done before the window is built, because the tests compare the English texts.
        i18n::install_catalogues("en");
        tree_ = root_.mkdir("tree");
        // The remainder spreads the files evenly, ten to each of four folders: n5.log goes to
        // sub1. With keep.txt added, *.log matches 40 files and *.txt exactly one.
        for (int i = 0; i < 40; ++i) root_.write("tree/sub" + std::to_string(i % 4) + "/n" + std::to_string(i) + ".log", "");
        root_.write("tree/keep.txt", "");
        config::Config cfg;
        cfg.left_tabs = {tree_};
        cfg.right_tabs = {tree_};
        window_ = std::make_unique<ui::MainWindow>(App::start(cfg, std::nullopt, default_app_env()));
        window_->on_exit = [] {};
        // Points the app at the folder of the built search program, so that the dialog starts the
        // real one.
        app().program_dir = fs::path(test_support::program_path("zorvik_search")).parent_path().string();
        window_->resize(1100, 720);
        window_->show();
        window_->activateWindow();
        QTRY_VERIFY(!app().active_tab().loading);
    }

    void the_chord_searches_and_enter_goes_to_the_selected_hit() {
        QTest::keyClick(window_.get(), Qt::Key_F7, Qt::ControlModifier);
        QTRY_VERIFY(dlg());
        QTRY_VERIFY(overlay()->input() && overlay()->input()->hasFocus());
        QVERIFY(overlay()->container()->width() > 560);  // the page's own box
        QCOMPARE(status(), QStringLiteral("Enter a mask and press Enter to search."));
        QTest::keyClicks(overlay()->input(), QStringLiteral("*.log"));
        QTest::keyClick(overlay()->input(), Qt::Key_Return);
        QTRY_COMPARE(status(), QStringLiteral("Found 40 result(s)."));
        QCOMPARE(hits()->row_count(), std::uint64_t{40});
        // Far fewer rows than hits must have been built, which shows that the list makes rows on
        // demand.
        QVERIFY(hits()->rows_built_last_paint() < 40);  // only the rows in view
        QVERIFY(button(QStringLiteral("search-show-in-panel"))->isVisible());
        QVERIFY(!button(QStringLiteral("search-stop"))->isVisible());

        // With rows 19 pixels high, row 3 covers y from 57 to 75, and 19 * 3 + 9 = 66 is its
        // middle. A change of row height moves the click to another row.
        QTest::mouseClick(hits(), Qt::LeftButton, {}, QPoint(40, 19 * 3 + 9));
        QTRY_COMPARE(dlg()->selection, std::uint64_t{3});
        // Copied out now, because the hits belong to the dialog and are gone once Enter has closed
        // it. Reading the path also avoids assuming an order of the hits.
        const std::string chosen = dlg()->hits[3];
        // Enter in the mask field starts a search, as above. Moving the focus to the window makes
        // the same key act on the selected hit.
        window_->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(window_.get(), Qt::Key_Return);
        QTRY_VERIFY(!app().dialog);
        QTRY_COMPARE(app().active_tab().location, fs::path(chosen).parent_path().string());
        QTRY_COMPARE(app().active_tab().cursor_name(), std::optional<std::string>(fs::path(chosen).filename()));
    }

    void stop_cancels_and_show_in_panel_opens_the_results_tab() {
        // The first test left the active panel in one of the sub folders, so it is brought back to
        // the tree and its loading awaited.
        window_->send(msg::Panel{panel::GoTo{tree_}, app().active_side});
        QTRY_VERIFY(app().active_tab().location == tree_ && !app().active_tab().loading);
        window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::SearchFor)});
        QTRY_VERIFY(dlg());
        QCOMPARE(status(), QStringLiteral("Found 40 result(s)."));  // the kept state
        window_->send(msg::Inner{inner::Search{search::MaskEdited{"*.txt"}}});
        // Start and Stop follow each other without the test waiting in between, so the search is
        // stopped before its result is awaited.
        window_->send(msg::Inner{inner::Search{search::Start{}}});
        window_->send(msg::Inner{inner::Search{search::Stop{}}});
        QTRY_VERIFY(status().startsWith(QStringLiteral("Cancelled.")));
        QVERIFY(!app().search_handle);

        // The mask is still *.txt from the edit above, so this run finds keep.txt alone.
        button(QStringLiteral("search-search"))->click();
        QTRY_COMPARE(status(), QStringLiteral("Found 1 result(s)."));
        button(QStringLiteral("search-show-in-panel"))->click();
        QTRY_VERIFY(!app().dialog);
        QTRY_VERIFY(app().active_tab().vfs->scheme() == "search");
        QTRY_COMPARE(app().active_tab().entries.size(), std::size_t{1});
        // In the results tab an entry's name is the full path, since hits can come from different
        // folders.
        QCOMPARE(std::string(app().active_tab().entries.name(0)), tree_ + "/keep.txt");
        // Destroys the window while the generated tree still exists. The helpers above dereference
        // window_, so a test added after this one would need a window of its own.
        window_.reset();
    }
};

QTEST_MAIN(SearchDialogWindowTest)
#include "search_dialog_window_test.moc"
