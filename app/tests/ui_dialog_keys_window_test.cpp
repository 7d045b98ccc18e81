// Every dialog by keyboard in the real window: each opens by its key or
// command with its first field focused, Tab and Shift+Tab walk all of its
// controls and stay inside it, Space toggles a check box, Escape closes it.
// Then the keys of single dialogs: Enter presses the focused button, the
// arrows walk a group of choice buttons and follow the App's focus row,
// the help scrolls with PgUp / PgDn and the arrows, and a button label with
// "&" reads as written.
#include <QtTest/QtTest>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <filesystem>
#include <fstream>

#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/dialog_view.hpp"
#include "ui/main_window.hpp"
#include "zorvik/plugin_host/manifest.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik;
using namespace zorvik::app;
namespace fs = std::filesystem;

namespace {

// One row of the table in tab_walks_every_dialog_and_escape_closes_it: how a dialog is brought up
// and what must hold once it is. The rows are brace lists in this member order, so a member moved
// here has to move in the rows too.
struct Opener {
    const char* name;
    Qt::Key key;  // Qt::Key_unknown: the command below opens it
    Qt::KeyboardModifiers mods;
    cmd::CommandId command;
    // A plain number lets a run-time table name a type; open_is() compares it with the index of
    // the dialog the App holds.
    std::size_t dialog;     // the index of the dialog in app::Dialog
    bool field_first;       // a text field has the keyboard when it opens
    const char* check_box;  // a check box Space toggles, or none
};

// Gets the position of D in the Dialog variant by building one that holds a D and asking it. D
// must be default constructible and occur once among the alternatives, or this does not compile.
template <class D>
constexpr std::size_t index_of() {
    return Dialog(std::in_place_type<D>).index();
}

}  // namespace

class DialogKeysWindowTest : public QObject {
    Q_OBJECT

    test_support::TempFolder root_;
    // Made anew by init() and dropped by cleanup() for each test, while root_ lives as long as the
    // test object. Files changed by one test are therefore still there for the next, until
    // open_window() writes them again: after the rename test b.txt holds "a.txt", and the next
    // init() restores both files.
    std::unique_ptr<ui::MainWindow> window_;

    App& app() { return window_->app(); }
    QWidget* content() { return window_->dialog_overlay()->content(); }
    QWidget* focus() { return QApplication::focusWidget(); }
    // Sends the key to the widget that has the keyboard, or to the window when none has, and then
    // runs the pending events so that the caller sees the new focus. Results that need more than
    // one round of events still have to be waited for with QTRY_ checks.
    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* target = focus() ? focus() : window_.get();
        QTest::keyClick(target, k, mods);
        QCoreApplication::processEvents();
    }
    // False for a null widget and while no dialog has content, so focus() can be passed in
    // unchecked.
    bool in_dialog(QWidget* w) { return w && content() && content()->isAncestorOf(w); }
    // Every button, check box and field the dialog shows.
    QList<QWidget*> visible_controls() {
        QList<QWidget*> out;
        // isVisibleTo() leaves out controls hidden inside the dialog without asking whether the
        // window itself is on the screen. Disabled controls are left out because Tab passes over
        // them.
        for (QWidget* w : content()->findChildren<QWidget*>())
            if ((qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w)) && w->isVisibleTo(content()) &&
                w->isEnabled())
                out << w;
        return out;
    }

    // Builds a window with "files" on the left and "other" on the right, and sets the cursor on
    // a.txt. The tests count on that file by name: F8 and Enter on Cancel must leave a.txt, and
    // the pack dialog must propose "a" plus an extension.
    void open_window() {
        const std::string folder = root_.mkdir("files");
        for (const char* n : {"a.txt", "b.txt", "c.txt"}) std::ofstream(folder + "/" + n) << n << "\n";
        config::Config cfg;
        cfg.left_tabs = {folder};
        cfg.right_tabs = {root_.mkdir("other")};
        auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
        AppEnv env = env::default_app_env(host);
        // Nothing is written to the user's configuration.
        env.save_config = [](const std::string&, const config::Config&, std::uint64_t) {
            return std::optional<std::string>();
        };
        auto started = App::start(cfg, std::nullopt, env);
        // The folder and the plugin manifests are set while the App is still at hand; the pair is
        // moved into the window right after, and started must not be used from then on.
        started.first->program_dir = test_support::app_dir();
        started.first->manifests = plugin_host::load_plugin_manifests(test_support::app_dir(), std::nullopt);
        window_ = std::make_unique<ui::MainWindow>(std::move(started));
        window_->on_exit = [] {};
        window_->resize(1100, 760);
        window_->show();
        // QApplication::focusWidget() is null while the application has no active window, and then
        // key() would send its presses to the window instead of to a control.
        window_->activateWindow();
        // The listing arrives later than the window. Without this wait the loop below could find
        // no a.txt and would leave the cursor where it is.
        QTRY_VERIFY(!app().active_tab().loading);
        // The cursor on a file, not on "..".
        for (std::size_t r = 0; r < app().active_tab().row_count(); ++r)
            if (auto e = app().active_tab().entry_at_row(r); e && e->name == "a.txt")
                window_->send(msg::Panel{panel::SetCursor{r}, app().active_side});
        QCoreApplication::processEvents();
    }
    // Presses the key of the row, so the key binding is tested along with the dialog. The command
    // is sent directly just for Qt::Key_unknown, as in the "connect" row.
    void open_by(const Opener& o) {
        if (o.key != Qt::Key_unknown)
            key(o.key, o.mods);
        else
            window_->send(msg::RunCommand{cmd::Command(o.command)});
    }
    // Also false when no dialog is open, which lets QTRY_VERIFY poll it while the dialog is still
    // on its way.
    bool open_is(std::size_t index) { return app().dialog && app().dialog->index() == index; }

private slots:
    // The tests find buttons by English texts such as "Cancel" and "Download", so the language is
    // fixed before the first window is made.
    void initTestCase() { i18n::install_catalogues("en"); }
    void init() { open_window(); }
    void cleanup() { window_.reset(); }

    void tab_walks_every_dialog_and_escape_closes_it_data() {
        QTest::addColumn<int>("row");
        // Each number picks one row of the table in the test below, so each dialog gets a window
        // of its own from init(). The bound must equal the length of that table: a smaller one
        // skips dialogs, a larger one reads past the end.
        for (int i = 0; i < 11; ++i) QTest::newRow(std::to_string(i).c_str()) << i;
    }
    void tab_walks_every_dialog_and_escape_closes_it() {
        using C = cmd::CommandId;
        // The rows are addressed by position. Copy and move give the same dialog type, so
        // open_is() accepts CopyMove for both F5 and F6.
        const Opener table[] = {
            {"copy", Qt::Key_F5, Qt::NoModifier, C::Copy, index_of<dialog::CopyMove>(), false, nullptr},
            {"move", Qt::Key_F6, Qt::NoModifier, C::RenameOrMove, index_of<dialog::CopyMove>(), false, nullptr},
            {"mkdir", Qt::Key_F7, Qt::NoModifier, C::MkDir, index_of<dialog::MkDir>(), true, nullptr},
            {"delete", Qt::Key_F8, Qt::NoModifier, C::Delete, index_of<dialog::Delete>(), false, nullptr},
            {"pack", Qt::Key_F5, Qt::ControlModifier, C::PackFiles, index_of<dialog::Pack>(), true, "pack-encrypt"},
            {"attributes", Qt::Key_Return, Qt::AltModifier, C::FileProperties, index_of<dialog::Attributes>(), true,
             nullptr},
            {"multi-rename", Qt::Key_M, Qt::ControlModifier, C::MultiRenameFiles, index_of<dialog::MultiRename>(),
             true, nullptr},
            {"search", Qt::Key_F7, Qt::ControlModifier, C::SearchFor, index_of<dialog::Search>(), true,
             "search-find-content"},
            {"help", Qt::Key_F1, Qt::NoModifier, C::KeyboardShortcuts, index_of<dialog::KeyboardShortcuts>(), false,
             nullptr},
            {"bookmarks", Qt::Key_B, Qt::ControlModifier, C::DirectoryHotlist, index_of<dialog::Bookmarks>(), false,
             nullptr},
            {"connect", Qt::Key_unknown, Qt::NoModifier, C::NetworkOpenConnection, index_of<dialog::ConnectionEditor>(),
             true, "connection-save"},
        };
        QFETCH(int, row);
        const Opener& o = table[row];
        if (std::string_view(o.name) == "bookmarks") {
            // A bookmark to walk to.
            key(Qt::Key_D, Qt::ControlModifier);
            QTRY_VERIFY(!app().config.bookmarks.empty());
            // Adding the bookmark may itself leave a dialog open. It is closed first, so that
            // Ctrl+B starts from the panels as the other openers do.
            if (app().dialog) key(Qt::Key_Escape);
        }
        open_by(o);
        QTRY_VERIFY2(open_is(o.dialog), o.name);
        QTRY_VERIFY(content() && content()->isVisible());
        if (o.field_first) {
            QTRY_VERIFY2(qobject_cast<QLineEdit*>(focus()) && in_dialog(focus()), o.name);
        }

        // Tab goes round every control and comes back to the first;
        // Shift+Tab walks the same ring backwards.
        QList<QWidget*> ring;
        // The first Tab leaves the control focused at opening, so the ring starts with the one
        // after it. With controls A, B, C and A focused, the ring becomes B, C, A and the next Tab
        // ends the loop on B. The limit of 200 stops a walk that never returns.
        key(Qt::Key_Tab);
        for (int i = 0; i < 200 && (ring.isEmpty() || focus() != ring.front()); ++i) {
            QVERIFY2(in_dialog(focus()), o.name);
            // Catches a shorter circle that misses the first control, such as B, C, D, C, which
            // would otherwise run on to the limit.
            QVERIFY2(!ring.contains(focus()), o.name);
            ring << focus();
            key(Qt::Key_Tab);
        }
        QCOMPARE(focus(), ring.front());
        // One direction only: each visible control must be in the ring, but the ring may also hold
        // widgets that are neither buttons nor line edits, such as a scrolling area.
        for (QWidget* w : visible_controls())
            QVERIFY2(ring.contains(w), qPrintable(QLatin1String(o.name) + QLatin1Char(' ') + w->objectName()));
        QVERIFY(open_is(o.dialog));
        // No label loses an "&" to a mnemonic.
        for (auto* b : content()->findChildren<QAbstractButton*>())
            QVERIFY2(!QString(b->text()).remove(QStringLiteral("&&")).contains(QLatin1Char('&')), qPrintable(b->text()));
        // The keyboard is on the front of the ring here, so one step back must reach its last
        // entry and a second step the one before. For a ring of a single control size() - 2 is -1,
        // and the max() turns that into index 0.
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focus(), ring.back());
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focus(), ring[std::max<qsizetype>(ring.size() - 2, 0)]);

        if (o.check_box) {
            auto* box = content()->findChild<QCheckBox*>(QLatin1String(o.check_box));
            QVERIFY2(box, o.check_box);
            // The keyboard is somewhere in the ring after the steps back, so at most ring.size()
            // Tabs reach the box.
            for (int i = 0; i < ring.size() && focus() != box; ++i) key(Qt::Key_Tab);
            QCOMPARE(focus(), box);
            const bool was = box->isChecked();
            key(Qt::Key_Space);
            // The box is looked up again by name, since the dialog may build new widgets when its
            // state changes; the old pointer is not used after Space.
            QTRY_COMPARE(content()->findChild<QCheckBox*>(QLatin1String(o.check_box))->isChecked(), !was);
            QVERIFY(open_is(o.dialog));
            // The keyboard stays on the box when the dialog shows the change.
            QTRY_COMPARE(focus(), content()->findChild<QCheckBox*>(QLatin1String(o.check_box)));
        }

        key(Qt::Key_Escape);
        QTRY_VERIFY2(!app().dialog, o.name);
    }

    void enter_presses_the_focused_button_and_the_arrows_follow_the_focus_row() {
        // F8: Tab to Cancel, Enter: the file is kept.
        key(Qt::Key_F8);
        QTRY_VERIFY(open_is(index_of<dialog::Delete>()));
        QPushButton* cancel = nullptr;
        // Cancel is found by walking to it and not by findChild(), so the Enter below goes to a
        // button that got the keyboard by Tab alone.
        for (int i = 0; i < 6 && !cancel; ++i) {
            key(Qt::Key_Tab);
            auto* b = qobject_cast<QPushButton*>(focus());
            if (b && b->text() == QStringLiteral("Cancel")) cancel = b;
        }
        QVERIFY(cancel);
        key(Qt::Key_Return);
        QTRY_VERIFY(!app().dialog);
        QVERIFY(fs::exists(root_.path() + "/files/a.txt"));

        // The arrows move the App's focus and the keyboard goes with it.
        key(Qt::Key_F8);
        QTRY_VERIFY(open_is(index_of<dialog::Delete>()));
        key(Qt::Key_Tab);
        QVERIFY(qobject_cast<QPushButton*>(focus()));
        // Reads the App's state afresh at each call, so QTRY_COMPARE can poll it. std::get throws
        // if another dialog is open, so it may be called only while Delete is up. As the texts
        // checked below show, 0 is Cancel and 1 is the other button.
        const auto focus_of = [&] { return std::get<dialog::Delete>(*app().dialog).focus; };
        key(Qt::Key_Left);
        QTRY_COMPARE(int(focus_of()), 0);
        QTRY_COMPARE(qobject_cast<QPushButton*>(focus())->text(), QStringLiteral("Cancel"));
        key(Qt::Key_Right);
        QTRY_COMPARE(int(focus_of()), 1);
        QTRY_VERIFY(qobject_cast<QPushButton*>(focus())->text() != QStringLiteral("Cancel"));
        key(Qt::Key_Escape);
        QTRY_VERIFY(!app().dialog);

        // Multi-rename: the pattern field first; the arrows walk the case
        // buttons, Space chooses one.
        key(Qt::Key_M, Qt::ControlModifier);
        QTRY_VERIFY(open_is(index_of<dialog::MultiRename>()));
        QTRY_COMPARE(focus()->objectName(), QStringLiteral("multirename-field-0"));
        for (int i = 0; i < 20 && focus()->objectName() != QStringLiteral("multirename-case-0"); ++i) key(Qt::Key_Tab);
        QCOMPARE(focus()->objectName(), QStringLiteral("multirename-case-0"));
        // The walk goes from 0 to 1 to 2 and back to 1. Ending on neither the first nor the last
        // button makes the case_mode of 1 after Space proof that the focused button was chosen.
        key(Qt::Key_Right);
        key(Qt::Key_Right);
        QCOMPARE(focus()->objectName(), QStringLiteral("multirename-case-2"));
        key(Qt::Key_Left);
        QCOMPARE(focus()->objectName(), QStringLiteral("multirename-case-1"));
        key(Qt::Key_Space);
        QTRY_COMPARE(int(std::get<dialog::MultiRename>(*app().dialog).case_mode), 1);
        key(Qt::Key_Escape);
        QTRY_VERIFY(!app().dialog);
    }

    // Tab and Shift+Tab onto a button of a row whose focus the App keeps
    // move the App's focus there: that button is the one drawn highlighted,
    // the arrows go on from it, and Enter presses it.
    void tab_onto_a_focus_row_button_moves_the_apps_focus_data() {
        QTest::addColumn<int>("fkey");
        QTest::newRow("copy") << int(Qt::Key_F5);
        QTest::newRow("move") << int(Qt::Key_F6);
        QTest::newRow("delete") << int(Qt::Key_F8);
    }
    void tab_onto_a_focus_row_button_moves_the_apps_focus() {
        QFETCH(int, fkey);
        key(Qt::Key(fkey));
        QTRY_VERIFY(app().dialog && (open_is(index_of<dialog::CopyMove>()) || open_is(index_of<dialog::Delete>())));
        // The App's own focus in whichever dialog is open, as a number, or -1 for a dialog type
        // with no focus member. The if constexpr keeps d.focus from being compiled for those
        // types. A dialog must be open, because the optional is dereferenced.
        const auto app_focus = [&] {
            return std::visit(
                [](const auto& d) -> int {
                    if constexpr (requires { d.focus; }) return int(std::to_underlying(d.focus));
                    return -1;
                },
                *app().dialog);
        };
        // Searches by text at each call instead of keeping a pointer, so it still finds the right
        // button if the dialog replaces its widgets. Gives null when no button has that text.
        const auto button = [&](const QString& text) {
            for (auto* b : content()->findChildren<QPushButton*>())
                if (b->text() == text) return b;
            return static_cast<QPushButton*>(nullptr);
        };
        // Any kind but Standard counts, so the check holds whatever kind the confirm button of the
        // dialog is drawn with. A null button is not highlighted.
        const auto highlighted = [&](QPushButton* b) { return b && ui::button_kind(b) != ui::ButtonKind::Standard; };
        // The dialog opens with the App's focus on the confirm button, so reaching 0 below can
        // only come from the Tabs.
        QCOMPARE(app_focus(), 1);
        // Tab until the keyboard is on Cancel: the App's focus follows.
        for (int i = 0; i < 12 && !(qobject_cast<QPushButton*>(focus()) && focus() == button(QStringLiteral("Cancel")));
             ++i)
            key(Qt::Key_Tab);
        QCOMPARE(focus(), static_cast<QWidget*>(button(QStringLiteral("Cancel"))));
        QTRY_COMPARE(app_focus(), 0);
        QTRY_VERIFY(highlighted(button(QStringLiteral("Cancel"))));
        // The highlight must have moved, not spread: the confirm button that had it at opening has
        // to be Standard by now.
        for (auto* b : content()->findChildren<QPushButton*>())
            if (b != button(QStringLiteral("Cancel"))) QVERIFY2(!highlighted(b), qPrintable(b->text()));
        // Right goes on from there to the confirm button, keyboard and all.
        key(Qt::Key_Right);
        QTRY_COMPARE(app_focus(), 1);
        QTRY_VERIFY(focus() != button(QStringLiteral("Cancel")) && highlighted(qobject_cast<QPushButton*>(focus())));
        // Shift+Tab back onto Cancel, Enter: Cancel is pressed, nothing done.
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focus(), static_cast<QWidget*>(button(QStringLiteral("Cancel"))));
        QTRY_COMPARE(app_focus(), 0);
        key(Qt::Key_Return);
        QTRY_VERIFY(!app().dialog);
        // A transfer that was started but has not finished would leave the files as they are, so
        // the running state is checked as well as the two paths.
        QVERIFY(!app().transfers.running());
        QVERIFY(fs::exists(root_.path() + "/files/a.txt"));
        QVERIFY(!fs::exists(root_.path() + "/other/a.txt"));
    }

    // A dialog that takes the place of another starts as one that opens: the
    // keyboard does not land on the button where the old dialog's field was,
    // so Enter answers the highlighted button.
    void a_dialog_in_place_of_another_starts_afresh() {
        key(Qt::Key_F2);
        QTRY_VERIFY(open_is(index_of<dialog::Rename>()));
        QTRY_VERIFY(qobject_cast<QLineEdit*>(focus()) && in_dialog(focus()));
        // Typing then replaces the whole proposed name. b.txt already exists in the folder, which
        // is what brings up RenameConflict in place of Rename.
        key(Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(focus(), QStringLiteral("b.txt"));
        key(Qt::Key_Return);
        QTRY_VERIFY(open_is(index_of<dialog::RenameConflict>()));
        QCoreApplication::processEvents();
        // A focused button would take the Enter for itself. With none focused, Enter goes by the
        // App's focus, which is 1 here.
        QVERIFY(!qobject_cast<QPushButton*>(focus()));
        QCOMPARE(int(std::get<dialog::RenameConflict>(*app().dialog).focus), 1);
        key(Qt::Key_Return);  // the highlighted Overwrite
        QTRY_VERIFY(!fs::exists(root_.path() + "/files/a.txt"));
        // open_window() writes each file's own name into it, so "a.txt" inside b.txt proves that
        // the content was replaced and not just the old name removed.
        QCOMPARE(test_support::read_text(root_.path() + "/files/b.txt"), std::string("a.txt\n"));
    }

    void labels_read_as_written_and_the_update_dialog_uses_the_shared_row() {
        // F4 with no editor for the type asks for one: "Save & Open".
        key(Qt::Key_F4);
        QTRY_VERIFY(open_is(index_of<dialog::EditorChoice>()));
        auto* save = content()->findChild<QPushButton*>(QStringLiteral("dialog-confirm"));
        QVERIFY(save);
        QCOMPARE(save->text(), QStringLiteral("Save && Open"));  // drawn "Save & Open"
        key(Qt::Key_Escape);
        QTRY_VERIFY(!app().dialog);

        // The dialog is put into the App's state by hand, since no key opens it here. The message
        // sent next gives the window cause to show the changed state.
        app().dialog = dialog::UpdateAvailable{"9.9.9", "", {}};
        window_->send(msg::ModifiersChanged{});
        QTRY_VERIFY(content() && content()->findChild<QPushButton*>(QStringLiteral("update-confirm")));
        QCOMPARE(content()->findChild<QPushButton*>(QStringLiteral("update-confirm"))->text(),
                 QStringLiteral("Download"));
        // Tab to Later, Space: the dialog goes.
        for (int i = 0; i < 4 && (!focus() || focus()->objectName() != QStringLiteral("update-dismiss")); ++i)
            key(Qt::Key_Tab);
        QCOMPARE(focus()->objectName(), QStringLiteral("update-dismiss"));
        key(Qt::Key_Space);
        QTRY_VERIFY(!app().dialog);
    }

    void the_pack_dialog_says_where_and_keeps_its_place() {
        key(Qt::Key_F5, Qt::ControlModifier);
        QTRY_VERIFY(open_is(index_of<dialog::Pack>()));
        const auto& packers = std::get<dialog::Pack>(*app().dialog).packers;
        // With a single packer the loop below would never switch, and the height check would
        // compare nothing.
        QVERIFY(packers.size() > 1);
        auto* where = content()->findChild<QLabel*>(QStringLiteral("pack-destination"));
        QVERIFY(where);
        // The first packer is chosen at opening, and its extension replaces that of the file: for
        // an extension "zip", a.txt gives "/files/a.zip" and not "a.txt.zip".
        QTRY_COMPARE(where->text(), QStringLiteral("Will be written to %1/files/a.%2")
                                        .arg(QString::fromStdString(root_.path()),
                                             QString::fromStdString(packers[0].extension)));
        int tallest = 0;
        for (std::size_t i = 0; i < packers.size(); ++i) {
            // The button is found by name on each pass, because choosing a packer may rebuild the
            // row. The wait for the packer index must come before the layout is measured.
            content()->findChild<QPushButton*>(QStringLiteral("pack-packer-%1").arg(i))->click();
            QTRY_COMPARE(std::get<dialog::Pack>(*app().dialog).packer, i);
            QTRY_VERIFY(content()->findChild<QPushButton*>(QStringLiteral("pack-packer-%1").arg(i)));
            QCoreApplication::processEvents();
            // Every type shows its whole name.
            for (std::size_t j = 0; j < packers.size(); ++j) {
                auto* b = content()->findChild<QPushButton*>(QStringLiteral("pack-packer-%1").arg(j));
                QVERIFY2(b->width() >= b->sizeHint().width(), packers[j].name.c_str());
            }
            // The box never shrinks under the keyboard.
            const int h = window_->dialog_overlay()->container()->height();
            // Heights may grow or stay equal from one packer to the next: 400, 430, 430 passes,
            // while 400, 430, 420 fails at the third. As h is at least tallest here, plain
            // assignment keeps the maximum.
            QVERIFY2(h >= tallest, packers[i].name.c_str());
            tallest = h;
            QVERIFY(where = content()->findChild<QLabel*>(QStringLiteral("pack-destination")));
            QVERIFY(where->text().endsWith(QStringLiteral("/files/a.") + QString::fromStdString(packers[i].extension)));
            // Nothing remembered: no split.
            if (packers[i].supports_chunking) {
                // The volume field is looked for only with packers that support splitting.
                auto* vol = content()->findChild<QLineEdit*>(QStringLiteral("pack-volume"));
                QVERIFY(vol);
                QCOMPARE(vol->text(), QString());
            }
        }
        key(Qt::Key_Escape);
        QTRY_VERIFY(!app().dialog);
    }

    void the_about_notices_name_each_library_with_its_licence() {
        window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::About)});
        QTRY_VERIFY(open_is(index_of<dialog::About>()));
        auto* notices = content()->findChild<QPlainTextEdit*>(QStringLiteral("about-notices"));
        QVERIFY(notices);
        const QString t = notices->toPlainText();
        QVERIFY(!t.contains(QStringLiteral("/usr/share/doc")));
        QVERIFY(t.contains(QStringLiteral("libsmbclient of Samba, which is under GPL-3.0-or-later")));
        QVERIFY(t.startsWith(QStringLiteral("Zorvik as distributed is under the GNU General Public License, version 3")));
        const char* named[] = {"Qt 6 Core, Gui, Widgets and D-Bus: LGPL-3.0", "libcurl: curl licence",
                               "OpenSSL (libssl, libcrypto): Apache-2.0", "libsecret: LGPL-2.1-or-later",
                               "PCRE2 (BSD-3-Clause)", "libzip (BSD-3-Clause)", "libarchive (BSD-2-Clause)",
                               "librsvg (LGPL-2.0-or-later)", "cairo (LGPL-2.1 or MPL-1.1)",
                               "LLVM (Apache-2.0 WITH LLVM-exception)", "JetBrains Mono fonts (OFL-1.1)",
                               "libpng (libpng-2.0)", "OpenEXR and Imath (BSD-3-Clause)"};
        for (const char* n : named) QVERIFY2(t.contains(QString::fromUtf8(n)), n);
        // The notices scroll by keys.
        QScrollBar* bar = notices->verticalScrollBar();
        // When the whole text fits there is nothing to scroll and the key is not tried. Otherwise
        // no Tab comes first, so Page Down must work from the focus the dialog opens with.
        if (bar->maximum() > 0) {
            key(Qt::Key_PageDown);
            QVERIFY(bar->value() > 0);
        }
        key(Qt::Key_Escape);
        QTRY_VERIFY(!app().dialog);
    }

    void the_help_scrolls_by_keys() {
        // A low window makes the list of shortcuts taller than its view; without overflow the
        // scroll bar would have no range to move in.
        window_->resize(900, 420);
        QCoreApplication::processEvents();
        key(Qt::Key_F1);
        QTRY_VERIFY(open_is(index_of<dialog::KeyboardShortcuts>()));
        QScrollBar* bar = nullptr;
        // The assignment sits inside the polled condition, so the bar is fetched again on each try
        // until the layout has given it a range.
        QTRY_VERIFY((bar = content()->findChild<QScrollArea*>()->verticalScrollBar()) && bar->maximum() > 0);
        QCOMPARE(bar->value(), 0);
        key(Qt::Key_PageDown);
        // Down must go beyond this position and Up must come back to exactly it, so both arrows
        // have to use the same step. Page Up then has to undo the page in full.
        const int page = bar->value();
        QVERIFY(page > 0);
        key(Qt::Key_Down);
        QVERIFY(bar->value() > page);
        key(Qt::Key_Up);
        QCOMPARE(bar->value(), page);
        key(Qt::Key_PageUp);
        QCOMPARE(bar->value(), 0);
        key(Qt::Key_End);
        QCOMPARE(bar->value(), bar->maximum());
        key(Qt::Key_Home);
        QCOMPARE(bar->value(), 0);
        QVERIFY(open_is(index_of<dialog::KeyboardShortcuts>()));
    }
};

// Makes the QApplication that the widgets need and runs the slots. The class has Q_OBJECT in a
// .cpp file, so its moc output is included after it.
QTEST_MAIN(DialogKeysWindowTest)
#include "ui_dialog_keys_window_test.moc"
