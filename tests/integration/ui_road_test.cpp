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

#include "window_driver.hpp"
#include "zorvik/base/process.hpp"

using namespace zorvik;
using namespace zorvik::app;
using namespace zorvik::test_window;
namespace fs = std::filesystem;

namespace {

// How long a step may take: plugin programs start and jobs run on a machine
// that may be busy with other work.
constexpr int kWait = 20000;

}  // namespace

class RoadTest : public QObject, public test_window::WindowDriver {
    Q_OBJECT

    std::string left_, right_;

    // Reloading the panels after a job never moves the keyboard.
    void still_on(PanelSide side) { QCOMPARE(app().active_side, side); }

private slots:
    void initTestCase() {
        left_ = root() + "/left";
        right_ = root() + "/right";
        write_file(left_ + "/file.txt", "copied by F5\n");
        write_file(left_ + "/trashme.txt", "to the trash\n");
        fs::create_directories(right_);
        open(left_, right_);
        QVERIFY(window);
        QTRY_VERIFY_WITH_TIMEOUT(idle(), kWait);
    }

    void cleanupTestCase() { window.reset(); }

    void f5_copies_to_the_other_panel() {
        QVERIFY(cursor_to("file.txt"));
        key(Qt::Key_F5);
        QTRY_VERIFY_WITH_TIMEOUT(app().dialog && std::holds_alternative<dialog::CopyMove>(*app().dialog), kWait);
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(right_ + "/file.txt"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(idle(), kWait);
        QCOMPARE(read_file(right_ + "/file.txt"), std::string("copied by F5\n"));
        still_on(kLeft);
    }

    void f7_makes_a_folder() {
        key(Qt::Key_F7);
        QTRY_VERIFY_WITH_TIMEOUT(window->dialog_overlay()->input() && window->dialog_overlay()->input()->hasFocus(),
                                 kWait);
        QTest::keyClicks(window->dialog_overlay()->input(), QStringLiteral("made by F7"));
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(std::get<dialog::MkDir>(*app().dialog).name),
                                  QStringLiteral("made by F7"), kWait);
        key(Qt::Key_Return);
        QTRY_VERIFY2(fs::is_directory(left_ + "/made by F7"), describe_dialog().c_str());
        QTRY_VERIFY_WITH_TIMEOUT(!app().dialog, kWait);
        // The panel is listed again with the new folder under the cursor; a
        // key pressed before that lands would act where the cursor then goes.
        QTRY_VERIFY_WITH_TIMEOUT(app().active_tab().cursor_name() == std::optional<std::string>("made by F7") && idle(),
                                 kWait);
    }

    void f8_moves_to_the_trash() {
        QVERIFY(cursor_to("trashme.txt"));
        key(Qt::Key_F8);
        QTRY_VERIFY_WITH_TIMEOUT(app().dialog && std::holds_alternative<dialog::Delete>(*app().dialog), kWait);
        key(Qt::Key_Return);
        QTRY_VERIFY2_WITH_TIMEOUT(!fs::exists(left_ + "/trashme.txt"), jobs_state().c_str(), 15000);
        const std::string trashed = root() + "/data/Trash/files/trashme.txt";
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(trashed), kWait);
        QCOMPARE(read_file(trashed), std::string("to the trash\n"));
        QVERIFY(fs::exists(root() + "/data/Trash/info/trashme.txt.trashinfo"));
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
        const std::string staging = root() + "/staging";
        write_file(staging + "/inner.txt", std::string(100000, 'z') + "end\n");
        write_file(staging + "/folder/deep.txt", "deep\n");
        const std::string zip_cmd = "cd '" + staging + "' && zip -q -r '" + right_ + "/pack.zip' inner.txt folder";
        QCOMPARE(std::system(zip_cmd.c_str()), 0);

        QCOMPARE(app().active_side, kRight);
        window->send(msg::ReloadSide{kRight});
        auto listed = [&] {
            for (const auto& e : app().panels[kRight].active_tab().entries)
                if (e.name == "pack.zip") return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(listed() && idle(), kWait);
        still_on(kRight);
        QVERIFY2(cursor_to("pack.zip"), (std::to_string(app().active_side) + " " +
                                         app().active_tab().cursor_name().value_or("-") + " " + describe_dialog())
                                            .c_str());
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
        QCOMPARE(read_file(left_ + "/inner.txt"), read_file(staging + "/inner.txt"));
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

int main(int argc, char** argv) { return test_window::run_window_test<RoadTest>(argc, argv, "zorvik-road-"); }

#include "ui_road_test.moc"
