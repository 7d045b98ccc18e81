// Operations the real window refuses before anything is queued or written,
// and where the trash view opens from inside an archive: a copy into a tar
// archive (read-only), a copy onto itself, a new folder "a/b" whose "a" is
// missing.
#include <QtTest/QtTest>

#include <QApplication>
#include <QFileInfo>

#include <cstdlib>
#include <filesystem>

#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/main_window.hpp"
#include "ui/panel_view.hpp"
#include "zorvik/plugin_host/manifest.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik;
using namespace zorvik::app;
using zorvik::env::default_app_env;
namespace fs = std::filesystem;

class RefusalsWindowTest : public QObject {
    Q_OBJECT

    test_support::TempFolder root_;
    std::unique_ptr<ui::MainWindow> window_;

    App& app() { return window_->app(); }
    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window_.get();
        QTest::keyClick(target, k, mods);
        QCoreApplication::processEvents();
    }
    void cursor_to(const std::string& name) {
        for (int i = 0; i < 10 && app().active_tab().cursor_name() != name; ++i) key(Qt::Key_Down);
        QCOMPARE(app().active_tab().cursor_name().value_or(""), name);
    }
    std::string alert_body() {
        if (!app().dialog) return {};
        auto* a = std::get_if<dialog::Alert>(&*app().dialog);
        return a ? a->body : std::string();
    }
    void close_alert() {
        key(Qt::Key_Escape);
        QTRY_VERIFY(!app().dialog);
    }

private slots:
    void initTestCase() { i18n::install_catalogues("en"); }

    void refused_before_anything_is_done() {
        const std::string left = root_.mkdir("left");
        root_.write("left/a.txt", "original");
        root_.write("staging/in.txt", "inside");
        const std::string tar_cmd = "tar -cf '" + left + "/docs.tar' -C '" + root_.path() + "/staging' in.txt";
        QVERIFY2(std::system(tar_cmd.c_str()) == 0, "GNU tar could not make the archive");

        config::Config cfg;
        cfg.left_tabs = {left};
        cfg.right_tabs = {left};
        auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
        auto started = App::start(cfg, std::nullopt, default_app_env(host));
        started.first->manifests = plugin_host::load_plugin_manifests(test_support::app_dir(), std::nullopt);
        window_ = std::make_unique<ui::MainWindow>(std::move(started));
        window_->on_exit = [] {};
        window_->resize(1100, 720);
        window_->show();
        window_->activateWindow();
        QTRY_VERIFY(!app().panels[kLeft].active_tab().loading && !app().panels[kRight].active_tab().loading);

        // F5 of a.txt and Enter: refused with `why`, nothing queued.
        auto copy_refused = [&](const std::string& why) {
            cursor_to("a.txt");
            key(Qt::Key_F5);
            QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::CopyMove>(*app().dialog));
            key(Qt::Key_Return);
            QTRY_VERIFY2(alert_body().find(why) != std::string::npos, alert_body().c_str());
            QVERIFY(!app().transfers.busy());
            close_alert();
        };
        // Both panels show one folder: F5 of a.txt would copy it onto itself.
        copy_refused("onto itself");

        // The other panel opens the tar archive: F5 into it is refused.
        key(Qt::Key_Tab);
        QTRY_COMPARE(app().active_side, kRight);
        cursor_to("docs.tar");
        key(Qt::Key_Return);
        QTRY_VERIFY2_WITH_TIMEOUT(app().active_tab().vfs->scheme() != "file" && !app().active_tab().loading,
                                  (app().active_tab().vfs->scheme() + " " + app().active_tab().location + " " +
                                   std::to_string(app().manifests.size()) + " " + alert_body())
                                      .c_str(),
                                  15000);
        key(Qt::Key_Tab);
        QTRY_COMPARE(app().active_side, kLeft);
        copy_refused("read-only");

        // F7 of "missing/b": the missing folder is named, nothing is made.
        key(Qt::Key_F7);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::MkDir>(*app().dialog));
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("missing/b"));
        key(Qt::Key_Return);
        QTRY_VERIFY(alert_body().find("does not exist") != std::string::npos);
        QVERIFY2(alert_body().find(left + "/missing") != std::string::npos, alert_body().c_str());
        QVERIFY(!fs::exists(left + "/missing"));
        close_alert();

        // The trash view opened from inside the archive is the trash view
        // alone: its path bar does not show the archive.
        window_->send(msg::OpenTrash{kRight});
        QTRY_COMPARE(app().panels[kRight].active_tab().vfs->scheme(), std::string("trash"));
        const std::string bar = ui::path_bar_text(app().panels[kRight].active_tab());
        QVERIFY2(bar.find("docs.tar") == std::string::npos, bar.c_str());
        QCOMPARE(QFileInfo(QString::fromStdString(left + "/a.txt")).size(), qint64(8));
        window_.reset();
    }
};

QTEST_MAIN(RefusalsWindowTest)
#include "app_refusals_window_test.moc"
