// The real window with the real sevenvane plugin: Enter on a .7z made by
// 7zz opens it, F5 copies out of it and into it, F8 deletes inside it.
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
#include "ui/dialog_view.hpp"
#include "ui/main_window.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/plugin_host/manifest.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"

using namespace zorvik;
using namespace zorvik::app;
namespace fs = std::filesystem;

namespace {

std::string g_root;  // the temporary home of the whole run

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

bool have_tool(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string app_dir() {
    const char* d = std::getenv("ZORVIK_APP_DIR");
    return d ? d : "";
}

}  // namespace

class WindowTest : public QObject {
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

    // Reloading the panels after a job never moves the keyboard.
    void still_on(PanelSide side) { QCOMPARE(app().active_side, side); }

    std::string describe_dialog() {
        if (!app().dialog) return "no dialog";
        if (auto* a = std::get_if<dialog::Alert>(&*app().dialog)) return a->title + ": " + a->body;
        return "dialog " + std::to_string(app().dialog->index());
    }

    bool idle() {
        for (auto& p : app().panels)
            if (p.active_tab().loading) return false;
        return !app().transfers.running() || app().transfers.running()->outcome.has_value();
    }

private slots:
    void initTestCase() {
        if (!have_tool("7zz")) QSKIP("7zz is not installed");
        left_ = g_root + "/left";
        right_ = g_root + "/right";
        write(left_ + "/into.txt", "copied into the archive\n");
        const std::string staging = g_root + "/staging";
        write(staging + "/inner.txt", std::string(100000, 'z') + "end\n");
        write(staging + "/folder/deep.txt", "deep\n");
        write(staging + "/gone.txt", "deleted by F8\n");
        fs::create_directories(right_);
        const std::string cmd = "cd '" + staging + "' && 7zz a -bd -y '" + right_ + "/pack.7z' inner.txt folder gone.txt >/dev/null";
        QCOMPARE(std::system(cmd.c_str()), 0);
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

    void enter_opens_the_archive_and_f5_copies_out() {
        if (!have_tool("7zz")) QSKIP("7zz is not installed");
        QVERIFY(fs::exists(app_dir() + "/plugins/sevenvane"));
        QVERIFY(fs::exists(app_dir() + "/plugins/sevenvane.toml"));
        key(Qt::Key_Tab);
        QTRY_COMPARE(app().active_side, kRight);
        QVERIFY(cursor_to("pack.7z"));
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(app().panels[kRight].active_tab().vfs->scheme() != "file", 15000);
        QTRY_VERIFY(idle());
        QVERIFY2(cursor_to("inner.txt"), describe_dialog().c_str());
        key(Qt::Key_F5);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::CopyMove>(*app().dialog));
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(left_ + "/inner.txt") && idle(), 15000);
        QCOMPARE(read(left_ + "/inner.txt"), std::string(100000, 'z') + "end\n");
    }

    void f8_deletes_inside_it() {
        QVERIFY(cursor_to("gone.txt"));
        key(Qt::Key_F8);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::Delete>(*app().dialog));
        key(Qt::Key_Return);
        auto listed = [&](const std::string& name) {
            for (const auto& e : app().panels[kRight].active_tab().entries)
                if (e.name == name) return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!listed("gone.txt") && idle(), 15000);
        QVERIFY2(!app().dialog, describe_dialog().c_str());
    }

    void f5_copies_into_it() {
        key(Qt::Key_Tab);
        QTRY_COMPARE(app().active_side, kLeft);
        QVERIFY(cursor_to("into.txt"));
        key(Qt::Key_F5);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::CopyMove>(*app().dialog));
        key(Qt::Key_Return);
        auto listed = [&](const std::string& name) {
            for (const auto& e : app().panels[kRight].active_tab().entries)
                if (e.name == name) return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(listed("into.txt") && idle(), 15000);
        QVERIFY2(!app().dialog, describe_dialog().c_str());
        // 7zz agrees with what the window shows.
        const std::string out = g_root + "/check";
        const std::string cmd = "7zz x -bd -y -o'" + out + "' '" + right_ + "/pack.7z' >/dev/null";
        QCOMPARE(std::system(cmd.c_str()), 0);
        QCOMPARE(read(out + "/into.txt"), std::string("copied into the archive\n"));
        QVERIFY(!fs::exists(out + "/gone.txt"));
        QCOMPARE(read(out + "/folder/deep.txt"), std::string("deep\n"));
    }
};

int main(int argc, char** argv) {
    auto root = base::TempDir::create("zorvik-7z-window-");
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
        WindowTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "window_test.moc"
