// The settings page in the real window: its box follows the window, every
// page is drawn (not blank), Tab walks the controls and Space presses them,
// the theme changes the window's colours at once, refused numbers are
// marked, plugins switch off from the keyboard, and the install
// confirmation keeps Install disabled until the box is ticked.
#include <QtTest/QtTest>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdlib>
#include <set>

#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/dialog_view.hpp"
#include "ui/main_window.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik;
using namespace zorvik::app;
using zorvik::env::default_app_env;

// Opens a real MainWindow on a temporary folder, brings up the settings dialog and works it with
// clicks and keys as a user would. The helpers look up widgets by object name in the dialog
// overlay, move focus with Tab and read the application state behind the page. Input may take
// effect only after events have run, so most results are awaited with QTRY macros. Each slot opens
// its own window and drops it at the end.
class SettingsWindowTest : public QObject {
    Q_OBJECT

    test_support::TempFolder root_;
    // Declared after the temporary folder, so a window left over from a failed slot is destroyed
    // before the folder it shows.
    std::unique_ptr<ui::MainWindow> window_;

    App& app() { return window_->app(); }
    ui::DialogOverlay* overlay() { return window_->dialog_overlay(); }
    // Points into the dialog held by the app and is null when no dialog or a different one is
    // open. Ask again after each step rather than keeping the pointer, as closing or replacing the
    // dialog ends its life.
    SettingsState* state() {
        auto* d = app().dialog ? std::get_if<dialog::Settings>(&*app().dialog) : nullptr;
        return d ? &d->state : nullptr;
    }
    void key(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        // Keys go to the focused widget, as they would from a keyboard, and to the window itself
        // when nothing has focus.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window_.get();
        QTest::keyClick(target, k, m);
        QCoreApplication::processEvents();
    }
    QString focused() { return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString(); }
    // Tab until the control is focused (at most once round the page).
    bool tab_to(const QString& name) {
        // Focus is tested before each Tab, so a control that already has it costs no key press.
        // The limit of 200 turns a missing or unreachable control into a false instead of an
        // endless loop.
        for (int i = 0; i < 200; ++i) {
            if (focused() == name) return true;
            key(Qt::Key_Tab);
        }
        return false;
    }
    // Gives null both when the overlay has no content and when no widget of that type has the
    // name. The pointer is good only until the page is rebuilt.
    template <class W>
    W* find(const QString& name) {
        return overlay()->content() ? overlay()->content()->findChild<W*>(name) : nullptr;
    }

    void open_window(std::vector<plugin_host::PluginManifest> manifests = {}) {
        config::Config cfg;
        cfg.left_tabs = {root_.path()};
        cfg.right_tabs = {root_.path()};
        auto started = App::start(cfg, std::nullopt, default_app_env());
        // Set before the window takes over the started app, so the plugins are there from the
        // first drawing.
        started.first->manifests = std::move(manifests);
        window_ = std::make_unique<ui::MainWindow>(std::move(started));
        // An exit request does nothing here, so it cannot end the test run.
        window_->on_exit = [] {};
        // The page box follows the window, so the box sizes checked below depend on these two
        // numbers.
        window_->resize(1100, 720);
        window_->show();
        window_->activateWindow();
        // The tab finishes loading before the command is sent, so settings open over a settled
        // window.
        QTRY_VERIFY(!app().active_tab().loading);
        window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::Configuration)});
        QTRY_VERIFY(state() != nullptr);
    }

    // The window's picture holds more than a handful of colours; saved for a look.
    void check_drawn(const QString& name) {
        QCoreApplication::processEvents();
        const QImage img = window_->grab().toImage();
        std::set<QRgb> colours;
        // Every third pixel in both directions is enough to tell a drawn page from a blank one and
        // reads about a ninth of the picture.
        for (int y = 0; y < img.height(); y += 3)
            for (int x = 0; x < img.width(); x += 3) colours.insert(img.pixel(x, y));
        QVERIFY2(colours.size() > 8, qPrintable(name));
        // Pictures are written only when the variable names a folder, for example
        // settings-general.png for the first page.
        if (const char* dir = std::getenv("ZORVIK_SCREENSHOT_DIR"))
            img.save(QString::fromLocal8Bit(dir) + QStringLiteral("/settings-") + name + QStringLiteral(".png"));
    }

private slots:
    void initTestCase() { i18n::install_catalogues("en"); }

    void every_page_is_laid_out_in_the_page_box() {
        plugin_host::PluginManifest m;
        m.id = "zip";
        m.name = "Zip archive";
        m.version = "1.4.2";
        open_window({m});
        QCOMPARE(overlay()->container()->width(), 902);   // 0.82 × 1100
        QCOMPARE(overlay()->container()->height(), 612);  // 0.85 × 720
        const char* names[] = {"general", "theme", "plugins", "editors", "keybindings", "misc"};
        for (int i = 0; i < 6; ++i) {
            // Looked up again on every pass, since the page change destroys the buttons found
            // before.
            auto* page = find<QPushButton>(QStringLiteral("settings-page-%1").arg(i));
            QVERIFY(page);
            page->click();
            QTRY_COMPARE(int(state()->page), i);
            // The page is built anew: its buttons are new widgets.
            QTRY_COMPARE(
                find<QPushButton>(QStringLiteral("settings-page-%1").arg(i))->property("zorvik_kind").toString(),
                QStringLiteral("suggested"));
            // Taken only after the new page's own button is marked, so the picture cannot show the
            // previous page.
            check_drawn(QString::fromLatin1(names[i]));
        }
        QVERIFY(find<QCheckBox>(QStringLiteral("plugin-toggle:zip")) == nullptr);  // not on the Misc page
        window_.reset();
    }

    void the_keyboard_walks_the_controls_and_the_theme_changes_at_once() {
        open_window();
        key(Qt::Key_Tab);  // enters the page at its first control
        QCOMPARE(focused(), QStringLiteral("settings-page-0"));
        key(Qt::Key_Tab);
        QCOMPARE(focused(), QStringLiteral("settings-page-1"));
        key(Qt::Key_Space);
        QTRY_COMPARE(int(state()->page), 1);
        QVERIFY(tab_to(QStringLiteral("settings-theme-light")));
        key(Qt::Key_Space);
        QTRY_COMPARE(app().config.theme, std::string("light"));
        // Lightness runs from 0 to 255, so 128 separates the light theme from the dark one without
        // fixing exact colours.
        QTRY_VERIFY(QApplication::palette().color(QPalette::Window).lightness() > 128);
        QVERIFY(tab_to(QStringLiteral("settings-theme-dark")));
        key(Qt::Key_Return);
        QTRY_COMPARE(app().config.theme, std::string("dark"));
        QTRY_VERIFY(QApplication::palette().color(QPalette::Window).lightness() < 128);
        // Custom shows the swatches; a picked swatch is the accent colour.
        QVERIFY(tab_to(QStringLiteral("settings-theme-custom")));
        key(Qt::Key_Space);
        // Selecting Custom adds the swatches, so wait for them before tabbing on.
        QTRY_VERIFY(find<QPushButton>(QStringLiteral("settings-swatch-0")));
        QVERIFY(tab_to(QStringLiteral("settings-swatch-0")));
        key(Qt::Key_Space);
        QTRY_COMPARE(app().config.colors.primary, std::string("#fa8c26"));
        QTRY_COMPARE(QApplication::palette().color(QPalette::Highlight).name(), QStringLiteral("#fa8c26"));
        // Backtab walks back; Escape closes the page and it reopens there.
        QVERIFY(tab_to(QStringLiteral("settings-page-0")));
        // The first control wraps round to the last, which is the close button.
        key(Qt::Key_Backtab);
        QCOMPARE(focused(), QStringLiteral("settings-close"));
        key(Qt::Key_Escape);
        QTRY_VERIFY(!app().dialog);
        // The dialog is gone, so the page is read from the app. It is 1 because the theme page was
        // the last one opened.
        QCOMPARE(int(app().settings_category), 1);
        window_.reset();
    }

    void refused_numbers_are_marked_and_kept_out() {
        open_window();
        find<QPushButton>(QStringLiteral("settings-page-5"))->click();
        QTRY_VERIFY(find<QLineEdit>(QStringLiteral("settings-refresh-delay")));
        const auto old = app().config.watch_debounce_secs;
        QVERIFY(tab_to(QStringLiteral("settings-refresh-delay")));
        // This pointer and the label's are kept through all the typing below, so the test relies
        // on edits not rebuilding the page.
        auto* input = find<QLineEdit>(QStringLiteral("settings-refresh-delay"));
        input->selectAll();
        QTest::keyClicks(input, QStringLiteral("abc"));
        auto* refused = find<QLabel>(QStringLiteral("settings-refresh-delay-refused"));
        QTRY_VERIFY(refused && refused->isVisible());
        // Checked after the mark has appeared, when the bad text has already been handled.
        QCOMPARE(app().config.watch_debounce_secs, old);
        // The refused text stays in the field so that it can be corrected.
        QCOMPARE(input->text(), QStringLiteral("abc"));
        input->selectAll();
        QTest::keyClicks(input, QStringLiteral("15"));
        // The keys arrive one at a time and the field passes through "1" on the way, so the test
        // waits for the final 15.
        QTRY_COMPARE(app().config.watch_debounce_secs, std::uint64_t{15});
        QTRY_VERIFY(!refused->isVisible());
        // Typing into the field never runs a command (F7 would make a folder).
        QVERIFY(app().dialog.has_value());
        window_.reset();
    }

    void a_plugin_is_switched_off_from_the_keyboard() {
        plugin_host::PluginManifest m;
        m.id = "zip";
        m.name = "Zip archive";
        open_window({m});
        find<QPushButton>(QStringLiteral("settings-page-2"))->click();
        QTRY_VERIFY(find<QCheckBox>(QStringLiteral("plugin-toggle:zip")));
        QVERIFY(find<QCheckBox>(QStringLiteral("plugin-toggle:zip"))->isChecked());
        QVERIFY(tab_to(QStringLiteral("plugin-toggle:zip")));
        key(Qt::Key_Space);
        QTRY_COMPARE(app().config.disabled_plugins, std::vector<std::string>{"zip"});
        // The box is looked up on each try, so the check also holds if the page is rebuilt after
        // the switch.
        QTRY_VERIFY(!find<QCheckBox>(QStringLiteral("plugin-toggle:zip"))->isChecked());
        window_.reset();
    }

    void the_install_confirmation_waits_for_the_tick() {
        open_window();
        // The 64 characters are accepted as a digest, unlike the error text sent further down.
        window_->send(msg::PluginFileChosen{"/tmp/foo", std::string(64, 'a'), 2048});
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::PluginInstall>(*app().dialog));
        auto* install = find<QPushButton>(QStringLiteral("plugin-install-confirm"));
        QVERIFY(install);
        QTRY_VERIFY(!install->isEnabled());
        QVERIFY(tab_to(QStringLiteral("plugin-install-ack")));
        key(Qt::Key_Space);
        QTRY_VERIFY(install->isEnabled());
        check_drawn(QStringLiteral("install"));
        QVERIFY(tab_to(QStringLiteral("plugin-install-cancel")));
        key(Qt::Key_Space);
        // Cancelling leads back to the settings page rather than closing the dialog altogether.
        QTRY_VERIFY(state() != nullptr);
        // Without a digest the dialog says why and Install stays off.
        window_->send(msg::PluginFileChosen{"/tmp/foo", "error computing hash", 0});
        QTRY_VERIFY(find<QLabel>(QStringLiteral("plugin-install-no-digest")));
        find<QCheckBox>(QStringLiteral("plugin-install-ack"))->click();
        // Waits until the tick has registered. Otherwise Install could still be disabled just
        // because the box was not yet ticked, and the next check would prove nothing about the
        // digest.
        QTRY_VERIFY(std::get<dialog::PluginInstall>(*app().dialog).ack);
        QVERIFY(!find<QPushButton>(QStringLiteral("plugin-install-confirm"))->isEnabled());
        window_.reset();
    }
};

QTEST_MAIN(SettingsWindowTest)
#include "ui_settings_window_test.moc"
