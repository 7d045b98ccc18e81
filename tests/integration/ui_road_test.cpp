// The road through the real window: the main window of the program, built
// the way the program builds it (configuration from config.toml in a
// temporary XDG home, the plugins beside the built program), driven by key
// presses in-process: copy, make a folder, trash, switch panels, open a zip
// archive made by the real zip tool through the real zipvane plugin, copy a
// marked entry out of it and leave it again.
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

// How long a step may take: plugin programs start and jobs run on a machine
// that may be busy with other work.
constexpr int kWait = 20000;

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

class RoadTest : public QObject {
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
        left_ = g_root + "/left";
        right_ = g_root + "/right";
        write(left_ + "/file.txt", "copied by F5\n");
        write(left_ + "/trashme.txt", "to the trash\n");
        fs::create_directories(right_);
        // The configuration the program reads at start.
        auto path = dirs::config_path();
        QVERIFY(path);
        write(*path, "left_tabs = [\"" + left_ + "\"]\nright_tabs = [\"" + right_ + "\"]\n");

        config::Config cfg = config::load_config(path);
        QCOMPARE(cfg.left_tabs, std::vector<std::string>{left_});
        i18n::install_catalogues(cfg.language);
        auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
        auto started = App::start(cfg, path, default_app_env(host));
        // The plugins beside the built program, as a packaged start finds them.
        started.first->manifests = plugin_host::load_plugin_manifests(app_dir(), dirs::plugins_dir());
        started.first->program_dir = app_dir();
        window_ = std::make_unique<ui::MainWindow>(std::move(started));
        window_->on_exit = [] {};
        window_->resize(1280, 800);
        window_->show();
        window_->activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(idle(), kWait);
    }

    void cleanupTestCase() { window_.reset(); }

    void f5_copies_to_the_other_panel() {
        QVERIFY(cursor_to("file.txt"));
        key(Qt::Key_F5);
        QTRY_VERIFY_WITH_TIMEOUT(app().dialog && std::holds_alternative<dialog::CopyMove>(*app().dialog), kWait);
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(right_ + "/file.txt"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(idle(), kWait);
        QCOMPARE(read(right_ + "/file.txt"), std::string("copied by F5\n"));
        still_on(kLeft);
    }

    void f7_makes_a_folder() {
        key(Qt::Key_F7);
        QTRY_VERIFY_WITH_TIMEOUT(window_->dialog_overlay()->input() && window_->dialog_overlay()->input()->hasFocus(), kWait);
        QTest::keyClicks(window_->dialog_overlay()->input(), QStringLiteral("made by F7"));
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(std::get<dialog::MkDir>(*app().dialog).name), QStringLiteral("made by F7"), kWait);
        key(Qt::Key_Return);
        QTRY_VERIFY2(fs::is_directory(left_ + "/made by F7"), describe_dialog().c_str());
        QTRY_VERIFY_WITH_TIMEOUT(!app().dialog, kWait);
    }

    void f8_moves_to_the_trash() {
        QVERIFY(cursor_to("trashme.txt"));
        key(Qt::Key_F8);
        QTRY_VERIFY_WITH_TIMEOUT(app().dialog && std::holds_alternative<dialog::Delete>(*app().dialog), kWait);
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!fs::exists(left_ + "/trashme.txt"), 15000);
        const std::string trashed = g_root + "/data/Trash/files/trashme.txt";
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(trashed), kWait);
        QCOMPARE(read(trashed), std::string("to the trash\n"));
        QVERIFY(fs::exists(g_root + "/data/Trash/info/trashme.txt.trashinfo"));
        QTRY_VERIFY_WITH_TIMEOUT(idle(), kWait);
        still_on(kLeft);
    }

    void tab_switches_panels() {
        QCOMPARE(app().active_side, kLeft);
        key(Qt::Key_Tab);
        QTRY_COMPARE_WITH_TIMEOUT(app().active_side, kRight, kWait);
    }

    void zip_archive_opens_and_copies_out() {
        if (!have_tool("zip")) QSKIP("the zip tool is not installed");
        // The application folder exactly as the build leaves it: the plugin
        // and its manifest side by side.
        QVERIFY(fs::exists(app_dir() + "/plugins/zipvane"));
        QVERIFY(fs::exists(app_dir() + "/plugins/zipvane.toml"));
        const std::string staging = g_root + "/staging";
        write(staging + "/inner.txt", std::string(100000, 'z') + "end\n");
        write(staging + "/folder/deep.txt", "deep\n");
        const std::string zip_cmd = "cd '" + staging + "' && zip -q -r '" + right_ + "/pack.zip' inner.txt folder";
        QCOMPARE(std::system(zip_cmd.c_str()), 0);

        QCOMPARE(app().active_side, kRight);
        window_->send(msg::ReloadSide{kRight});
        auto listed = [&] {
            for (const auto& e : app().panels[kRight].active_tab().entries)
                if (e.name == "pack.zip") return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(listed() && idle(), kWait);
        still_on(kRight);
        QVERIFY2(cursor_to("pack.zip"), (std::to_string(app().active_side) + " " + app().active_tab().cursor_name().value_or("-") + " " + describe_dialog()).c_str());
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(app().panels[kRight].active_tab().vfs->scheme() != "file", 15000);
        QTRY_VERIFY_WITH_TIMEOUT(idle(), kWait);
        QVERIFY(cursor_to("inner.txt"));
        key(Qt::Key_Insert);
        QTRY_COMPARE_WITH_TIMEOUT(app().panels[kRight].active_tab().marked.size(), std::size_t{1}, kWait);
        key(Qt::Key_F5);
        QTRY_VERIFY_WITH_TIMEOUT(app().dialog && std::holds_alternative<dialog::CopyMove>(*app().dialog), kWait);
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(left_ + "/inner.txt") && idle(), 15000);
        QCOMPARE(read(left_ + "/inner.txt"), read(staging + "/inner.txt"));
        still_on(kRight);

        // ".." leaves the archive with the cursor back on it.
        key(Qt::Key_Home);
        key(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(app().panels[kRight].active_tab().vfs->scheme(), std::string("file"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(idle(), kWait);
        QCOMPARE(app().panels[kRight].active_tab().location, right_);
        QCOMPARE(app().panels[kRight].active_tab().cursor_name(), std::optional<std::string>("pack.zip"));
    }
};

int main(int argc, char** argv) {
    auto root = base::TempDir::create("zorvik-road-");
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
        RoadTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "ui_road_test.moc"
