// The archive password dialog in the real window: Enter on a zip made with
// `zip -P` opens the dialog through the real zip plugin, a wrong password
// asks again, the right one enters the archive.
#include <QtTest/QtTest>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>

#include "i18n/i18n.hpp"
#include "ui/dialog_view.hpp"
#include "ui/main_window.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik;
using namespace zorvik::app;
namespace fs = std::filesystem;

class PasswordWindowTest : public QObject {
    Q_OBJECT

    test_support::TempFolder root_;
    std::unique_ptr<ui::MainWindow> window_;

    App& app() { return window_->app(); }
    ui::DialogOverlay* overlay() { return window_->dialog_overlay(); }
    void key(Qt::Key k) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window_.get();
        QTest::keyClick(target, k);
        QCoreApplication::processEvents();
    }
    QString error_text() {
        auto* l = overlay()->content()->findChild<QLabel*>(QStringLiteral("password-error"));
        return l && l->isVisible() ? l->text() : QString();
    }

private slots:
    void initTestCase() { i18n::install_catalogues("en"); }

    void a_wrong_password_asks_again_and_the_right_one_opens_the_archive() {
        const std::string plugin = test_support::program_path("plugins/zipvane");
        QVERIFY2(fs::exists(plugin), plugin.c_str());
        const std::string left = root_.mkdir("left");
        root_.write("staging/secret.txt", "only with the password\n");
        const std::string zip_cmd =
            "cd '" + root_.path() + "/staging' && zip -q -P s3cret '" + left + "/locked.zip' secret.txt";
        QCOMPARE(std::system(zip_cmd.c_str()), 0);

        config::Config cfg;
        cfg.left_tabs = {left};
        cfg.right_tabs = {left};
        auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
        auto started = App::start(cfg, std::nullopt, default_app_env(host));
        plugin_host::PluginManifest zip;
        zip.id = "zip";
        zip.name = "Zip";
        zip.kind = plugin_host::PluginKind::Packer;
        zip.exe = plugin;
        zip.packer = plugin_host::PackerSpec{};
        zip.packer->extensions = {"zip"};
        zip.packer->mime = {"application/zip"};
        started.first->manifests = {zip};
        window_ = std::make_unique<ui::MainWindow>(std::move(started));
        window_->on_exit = [] {};
        window_->resize(1100, 720);
        window_->show();
        window_->activateWindow();
        QTRY_VERIFY(!app().active_tab().loading);
        key(Qt::Key_Down);  // from ".." to the archive
        QTRY_COMPARE(app().active_tab().cursor_name().value_or(""), std::string("locked.zip"));

        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(app().dialog && std::holds_alternative<dialog::Password>(*app().dialog), 15000);
        QTRY_VERIFY(overlay()->input() && overlay()->input()->hasFocus());
        QCOMPARE(overlay()->input()->echoMode(), QLineEdit::Password);
        QVERIFY(error_text().isEmpty());

        QTest::keyClicks(overlay()->input(), QStringLiteral("guess"));
        key(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(error_text(), QStringLiteral("Wrong password — try again."), 15000);
        QCOMPARE(overlay()->input()->text(), QString());
        QVERIFY(std::get<dialog::Password>(*app().dialog).password.empty());
        QCOMPARE(app().active_tab().vfs->scheme(), std::string("file"));

        overlay()->check_box()->click();
        QTRY_COMPARE(overlay()->input()->echoMode(), QLineEdit::Normal);
        QTest::keyClicks(overlay()->input(), QStringLiteral("s3cret"));
        QTRY_VERIFY(error_text().isEmpty());
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!app().dialog, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(app().active_tab().vfs->scheme() != "file", 15000);
        QTRY_VERIFY(!app().active_tab().loading);
        QCOMPARE(app().active_tab().cursor_name().value_or(""), std::string());  // the ".." row
        bool listed = false;
        for (const auto& e : app().active_tab().entries) listed = listed || e.name == "secret.txt";
        QVERIFY(listed);
    }

    void cleanupTestCase() { window_.reset(); }
};

QTEST_MAIN(PasswordWindowTest)
#include "app_password_window_test.moc"
