// The real window opens an ISO image and a RAR archive through the built
// plugins: Enter goes in, F5 copies a file out, F7 inside is refused as on a
// read-only file system, and ".." comes back out.
#include <QtTest/QtTest>

#include <QApplication>
#include <QLineEdit>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/load_save.hpp"
#include "dirs/app_dirs.hpp"
#include "i18n/i18n.hpp"
#include "rar_maker.hpp"
#include "ui/dialog_view.hpp"
#include "ui/main_window.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/plugin_host/manifest.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"

using namespace zorvik;
using namespace zorvik::app;
namespace fs = std::filesystem;

namespace {

std::string g_root;

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string app_dir() {
    const char* d = std::getenv("ZORVIK_APP_DIR");
    return d ? d : "";
}

}  // namespace

class ReadOnlyArchivesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ui::MainWindow> window_;
    std::string left_, right_;

    App& app() { return window_->app(); }

    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window_.get();
        QTest::keyClick(target, k, mods);
        QCoreApplication::processEvents();
    }

    bool cursor_to(const std::string& name) {
        key(Qt::Key_Home);
        for (int i = 0; i < 40; ++i) {
            if (app().active_tab().cursor_name() == name) return true;
            key(Qt::Key_Down);
        }
        return app().active_tab().cursor_name() == name;
    }

    // The left panel's listing holds `name` (a reload may still be on its way).
    bool listed(const std::string& name) {
        auto& tab = app().panels[kLeft].active_tab();
        if (tab.loading) return false;
        for (const auto* e : tab.visible_entries())
            if (e->name == name) return true;
        return false;
    }

    bool idle() {
        for (auto& p : app().panels)
            if (p.active_tab().loading) return false;
        return !app().transfers.running() || app().transfers.running()->outcome.has_value();
    }

    std::string alert_text() {
        if (!app().dialog) return {};
        if (auto* a = std::get_if<dialog::Alert>(&*app().dialog)) return a->title + ": " + a->body;
        return {};
    }

    // Enter on the archive, F5 on `inside`, F7 refused, ".." back out.
    void open_copy_and_leave(const std::string& archive, const std::string& inside, const std::string& expected) {
        window_->send(msg::ReloadSide{kLeft});
        QTRY_VERIFY_WITH_TIMEOUT(listed(archive), 15000);
        QTRY_VERIFY(idle());
        QVERIFY(cursor_to(archive));
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(app().panels[kLeft].active_tab().vfs->scheme() != "file", 15000);
        QTRY_VERIFY(idle());
        QVERIFY2(cursor_to(inside), alert_text().c_str());
        key(Qt::Key_F5);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::CopyMove>(*app().dialog));
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(right_ + "/" + inside) && idle(), 15000);
        QCOMPARE(read(right_ + "/" + inside), expected);

        key(Qt::Key_F7);
        QTRY_VERIFY(window_->dialog_overlay()->input());
        QTest::keyClicks(window_->dialog_overlay()->input(), QStringLiteral("newdir"));
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(alert_text().find("read-only") != std::string::npos, 15000);
        key(Qt::Key_Return);
        QTRY_VERIFY(!app().dialog);

        key(Qt::Key_Home);
        key(Qt::Key_Return);
        QTRY_COMPARE(app().panels[kLeft].active_tab().vfs->scheme(), std::string("file"));
        QTRY_VERIFY(idle());
        QCOMPARE(app().panels[kLeft].active_tab().cursor_name(), std::optional<std::string>(archive));
    }

private slots:
    void initTestCase() {
        left_ = g_root + "/left";
        right_ = g_root + "/right";
        fs::create_directories(left_);
        fs::create_directories(right_);
        auto path = dirs::config_path();
        QVERIFY(path);
        write(*path, "left_tabs = [\"" + left_ + "\"]\nright_tabs = [\"" + right_ + "\"]\n");
        config::Config cfg = config::load_config(path);
        i18n::install_catalogues(cfg.language);
        auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
        auto started = App::start(cfg, path, default_app_env(host));
        started.first->manifests = plugin_host::load_plugin_manifests(app_dir(), dirs::plugins_dir());
        started.first->program_dir = app_dir();
        window_ = std::make_unique<ui::MainWindow>(std::move(started));
        window_->on_exit = [] {};
        window_->resize(1280, 800);
        window_->show();
        window_->activateWindow();
        QTRY_VERIFY(idle());
    }

    void cleanupTestCase() { window_.reset(); }

    void iso_image_opens_copies_and_refuses_changes() {
        if (std::system("command -v xorriso >/dev/null 2>&1") != 0) QSKIP("xorriso is not installed");
        QVERIFY(fs::exists(app_dir() + "/plugins/isovane.toml"));
        const std::string staging = g_root + "/iso-src";
        write(staging + "/disc.txt", std::string(300000, 'i') + "end\n");
        const std::string cmd = "xorriso -as mkisofs -quiet -J -R -o '" + left_ + "/disc.iso' '" + staging + "'";
        QCOMPARE(std::system(cmd.c_str()), 0);
        open_copy_and_leave("disc.iso", "disc.txt", read(staging + "/disc.txt"));
    }

    void rar_archive_opens_copies_and_refuses_changes() {
        QVERIFY(fs::exists(app_dir() + "/plugins/rarvane.toml"));
        const std::string data = std::string(400000, 'r') + "end\n";
        rarvane::testing::RarOptions o;
        o.volume_size = 150000;
        rarvane::testing::write_volumes(left_ + "/box", rarvane::testing::make_rar({{"box.txt", data}}, o));
        open_copy_and_leave("box.part1.rar", "box.txt", data);
    }
};

int main(int argc, char** argv) {
    auto root = base::TempDir::create("zorvik-readonly-");
    if (!root) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    g_root = root->path();
    setenv("HOME", (g_root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_root + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_root + "/data").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    fs::create_directories(g_root + "/home");
    int status = 0;
    {
        QApplication qapp(argc, argv);
        ReadOnlyArchivesTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "window_test.moc"
