// Dialogs in the real window: the archive password dialog over the real zip
// plugin (Enter on a zip made with `zip -P` asks for the password, a wrong
// one asks again, the right one enters the archive), the settings page's
// key bindings and the about dialog's site button.
#include <QtTest/QtTest>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>

#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/dialog_view.hpp"
#include "ui/main_window.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik;
using namespace zorvik::app;
using zorvik::env::default_app_env;
namespace fs = std::filesystem;

// Each test opens its own MainWindow through open_window and drives it from outside: it clicks
// buttons found by text or object name, sends keys or messages, then reads both the widgets and
// the App state behind them. The App answers through the event loop, so most results are awaited
// with the QTRY macros instead of being compared at once. The window lives in window_, shared by
// the tests, while root_ gives each test folders of its own.
class DialogsWindowTest : public QObject {
    Q_OBJECT

    test_support::TempFolder root_;
    std::unique_ptr<ui::MainWindow> window_;

    App& app() { return window_->app(); }
    ui::DialogOverlay* overlay() { return window_->dialog_overlay(); }
    void key(Qt::Key k) {
        // Keys go to the widget that has the focus, so one helper serves both the file panel and a
        // dialog's input; the window itself takes them when nothing is focused.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window_.get();
        QTest::keyClick(target, k);
        QCoreApplication::processEvents();
    }
    QString error_text() {
        // A label that is absent and one that is hidden both read as an empty string, so a caller
        // can test for "no error" without knowing whether the label was ever made.
        auto* l = overlay()->content()->findChild<QLabel*>(QStringLiteral("password-error"));
        return l && l->isVisible() ? l->text() : QString();
    }

    void open_window(const std::string& left, std::vector<plugin_host::PluginManifest> manifests = {}) {
        config::Config cfg;
        cfg.left_tabs = {left};
        cfg.right_tabs = {left};
        auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
        auto started = App::start(cfg, std::nullopt, default_app_env(host));
        // The manifests are set before the window takes the App over, so the packer is known by
        // the time Enter is pressed on an archive.
        started.first->manifests = std::move(manifests);
        window_ = std::make_unique<ui::MainWindow>(std::move(started));
        window_->on_exit = [] {};
        window_->resize(1100, 720);
        window_->show();
        window_->activateWindow();
        // On failure this macro returns from open_window only; the calling test goes on with a
        // window whose listing has not finished.
        QTRY_VERIFY(!app().active_tab().loading);
    }

    QPushButton* button(QWidget* in, const QString& text_or_name) {
        // The first match wins and hidden buttons count too. Null means that neither text nor
        // object name matched.
        for (auto* b : in->findChildren<QPushButton*>())
            if (b->text() == text_or_name || b->objectName() == text_or_name) return b;
        return nullptr;
    }

private slots:
    // Qt Test runs this once before the tests. They compare English texts, so the catalogue is
    // fixed here.
    void initTestCase() { i18n::install_catalogues("en"); }

    void the_settings_button_shows_the_key_bindings_and_rebinds() {
        open_window(root_.mkdir("settings"));
        auto* settings = button(window_.get(), QStringLiteral("Settings"));
        QVERIFY(settings);
        settings->click();
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::Settings>(*app().dialog));
        button(overlay()->content(), QStringLiteral("settings-page-4"))->click();
        QLabel* chord = nullptr;
        // The lookup sits inside the retried condition, so it is repeated while the page is being
        // filled, and the pointer it assigns serves the checks below.
        QTRY_VERIFY((chord = overlay()->content()->findChild<QLabel*>(QStringLiteral("chord:cm_MkDir"))));
        QCOMPARE(chord->text(), QStringLiteral("f7"));
        QVERIFY(overlay()->container()->width() > 560);  // the page's own box
        auto* rebind = button(overlay()->content(), QStringLiteral("rebind:cm_MkDir"));
        QVERIFY(rebind);
        rebind->click();
        // chord is still the label found above: the test counts on the page changing the text of
        // that same widget while it waits for a key.
        QTRY_COMPARE(chord->text(), QStringLiteral("press a key…  (Esc cancels)"));
        QCOMPARE(rebind->text(), QStringLiteral("…"));
        QTest::keyClick(window_.get(), Qt::Key_K, Qt::ControlModifier);
        QTRY_COMPARE(chord->text(), QStringLiteral("ctrl+k"));
        // The map goes from chord to command, so the new binding is looked up by "ctrl+k"; at()
        // throws if the rebind never reached the configuration.
        QCOMPARE(app().config.keybindings.at("ctrl+k"), std::string("cm_MkDir"));
        button(overlay()->content(), QStringLiteral("Close"))->click();
        QTRY_VERIFY(!app().dialog);
        // The new chord makes a folder.
        QTest::keyClick(window_.get(), Qt::Key_K, Qt::ControlModifier);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::MkDir>(*app().dialog));
        window_.reset();
    }

    void the_about_site_is_a_button_that_opens_it() {
        open_window(root_.mkdir("about"));
        std::vector<std::vector<std::string>> started;
        // Replaced once the window is up, so only later starts are recorded. The ENOENT answer
        // keeps a browser from opening.
        app().env.spawn = [&](const base::SpawnOptions& o) -> std::expected<base::Child, int> {
            started.push_back(o.argv);
            return std::unexpected(ENOENT);
        };
        window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::About)});
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::About>(*app().dialog));
        auto* site = button(overlay()->content(), QStringLiteral("about-site"));
        QVERIFY(site);
        QCOMPARE(site->text(), QStringLiteral("https://zorvik.invalid"));
        site->click();
        QTRY_COMPARE(started.size(), std::size_t{1});
        QCOMPARE(started[0], (std::vector<std::string>{"xdg-open", "https://zorvik.invalid"}));
        QVERIFY(app().dialog);
        button(overlay()->content(), QStringLiteral("Close"))->click();
        QTRY_VERIFY(!app().dialog);
        // env.spawn holds a reference to the local vector started, so the window has to go before
        // that vector does.
        window_.reset();
    }

    void a_wrong_password_asks_again_and_the_right_one_opens_the_archive() {
        const std::string plugin = test_support::program_path("plugins/zipvane");
        QVERIFY2(fs::exists(plugin), plugin.c_str());
        const std::string left = root_.mkdir("left");
        root_.write("staging/secret.txt", "only with the password\n");
        // zip runs inside staging so that the archive stores the bare name secret.txt, and the
        // plain file stays out of the folder the panel shows.
        const std::string zip_cmd =
            "cd '" + root_.path() + "/staging' && zip -q -P s3cret '" + left + "/locked.zip' secret.txt";
        QCOMPARE(std::system(zip_cmd.c_str()), 0);

        plugin_host::PluginManifest zip;
        zip.id = "zip";
        zip.name = "Zip";
        zip.kind = plugin_host::PluginKind::Packer;
        zip.exe = plugin;
        zip.packer = plugin_host::PackerSpec{};
        zip.packer->extensions = {"zip"};
        zip.packer->mime = {"application/zip"};
        open_window(left, {zip});
        key(Qt::Key_Down);  // from ".." to the archive
        QTRY_COMPARE(app().active_tab().cursor_name().value_or(""), std::string("locked.zip"));

        key(Qt::Key_Return);
        // Opening goes through the zip plugin, so this wait allows 15 seconds in place of the
        // macro's default five.
        QTRY_VERIFY_WITH_TIMEOUT(app().dialog && std::holds_alternative<dialog::Password>(*app().dialog), 15000);
        QTRY_VERIFY(overlay()->input() && overlay()->input()->hasFocus());
        QCOMPARE(overlay()->input()->echoMode(), QLineEdit::Password);
        QVERIFY(error_text().isEmpty());

        QTest::keyClicks(overlay()->input(), QStringLiteral("guess"));
        key(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(error_text(), QStringLiteral("Wrong password — try again."), 15000);
        // A refused password leaves neither the field nor the dialog's state filled, and the tab
        // still shows the local file system, so the next attempt starts from nothing.
        QCOMPARE(overlay()->input()->text(), QString());
        QVERIFY(std::get<dialog::Password>(*app().dialog).password.empty());
        QCOMPARE(app().active_tab().vfs->scheme(), std::string("file"));

        overlay()->check_box()->click();
        QTRY_COMPARE(overlay()->input()->echoMode(), QLineEdit::Normal);
        QTest::keyClicks(overlay()->input(), QStringLiteral("s3cret"));
        // Typing alone takes the old error away, before Enter sends the new password.
        QTRY_VERIFY(error_text().isEmpty());
        key(Qt::Key_Return);
        // The dialog closes, the file system changes and the listing ends in separate steps. Each
        // is awaited, because entries is complete only when loading is over.
        QTRY_VERIFY_WITH_TIMEOUT(!app().dialog, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(app().active_tab().vfs->scheme() != "file", 15000);
        QTRY_VERIFY(!app().active_tab().loading);
        QCOMPARE(app().active_tab().cursor_name().value_or(""), std::string());  // the ".." row
        bool listed = false;
        for (const auto& e : app().active_tab().entries) listed = listed || e.name == "secret.txt";
        QVERIFY(listed);
    }

    // The archive test leaves its window open; it is closed here while root_, which holds the
    // folder on show, still exists.
    void cleanupTestCase() { window_.reset(); }
};

QTEST_MAIN(DialogsWindowTest)
#include "app_dialogs_window_test.moc"
