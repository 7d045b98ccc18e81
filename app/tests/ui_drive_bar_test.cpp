// The real window over temporary folders: another program's changes in the
// shown folder appear through the folder watcher, the drive bar shows the
// drive list and opens a mounted drive, and the Trash button opens the
// trash view.
#include <QtTest/QtTest>

#include <QApplication>
#include <QPushButton>

#include <atomic>
#include <filesystem>
#include <memory>
#include <fstream>

#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/drive_bar.hpp"
#include "ui/main_window.hpp"
#include "ui/panel_view.hpp"
#include "ui/subscriptions.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik;
using namespace zorvik::app;
using zorvik::env::default_app_env;

namespace {

// A window over temporary folders, one for each test. The order of the members matters: root comes
// first because the others take their paths from it, and window comes last so that it is destroyed
// before the environment variable and the folders it uses.
struct Fixture {
    test_support::TempFolder root;
    test_support::ScopedEnv data{"XDG_DATA_HOME", root.sub("data")};
    std::string left = root.mkdir("left");
    std::string right = root.mkdir("right");
    std::unique_ptr<ui::MainWindow> window;

    // Counts the calls of load_drives. The callback holds its own share and may run off the event
    // loop, so the counter is atomic and stays alive even if a read ends after the fixture is
    // gone.
    std::shared_ptr<std::atomic<int>> drive_reads = std::make_shared<std::atomic<int>>(0);

    explicit Fixture(bool show = true) {
        root.write("left/a.txt", "a");
        config::Config cfg;
        cfg.left_tabs = {left};
        cfg.right_tabs = {right};
        // The tests of the folder watcher wait up to 3000 ms, which leaves room for this delay; a
        // longer one needs longer waits there.
        cfg.watch_debounce_secs = 1;
        auto env = default_app_env();
        // A fixed list with the one drive "/" stands in for the drives of the machine, so the
        // number of buttons is known.
        env.load_drives = [reads = drive_reads] {
            ++*reads;
            return std::vector<drives::Drive>{{"/", std::nullopt, std::string("/"), false}};
        };
        // Mount and eject do nothing here, so no test can touch a real device.
        env.drive_action = [](const std::string&, bool) { return drives::DriveActionResult{}; };
        window = std::make_unique<ui::MainWindow>(App::start(cfg, std::nullopt, env));
        window->on_exit = [] {};
        window->resize(1280, 800);
        if (!show) return;
        window->show();
        QCoreApplication::processEvents();
    }
    App& app() { return window->app(); }
    // Looks through the visible entries of the active tab. The last part of the path is compared
    // too, for views whose entry names are whole paths.
    bool shows(PanelSide side, const std::string& name) {
        for (const auto& e : app().panels[side].active_tab().visible_entries())
            if (base::path_file_name(e.name) == name || e.name == name) return true;
        return false;
    }
};

}  // namespace

class DriveBarTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { i18n::install_catalogues("en"); }

    void changes_by_another_program_appear_within_the_throttle() {
        Fixture f;
        QTRY_VERIFY(f.shows(kLeft, "a.txt"));
        std::ofstream(f.left + "/new.txt") << "n";
        QTRY_VERIFY_WITH_TIMEOUT(f.shows(kLeft, "new.txt"), 3000);
        // One rename across both shown folders has to reach two panels: the file goes from the
        // left and appears on the right.
        std::filesystem::rename(f.left + "/new.txt", f.right + "/moved.txt");
        QTRY_VERIFY_WITH_TIMEOUT(!f.shows(kLeft, "new.txt"), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(f.shows(kRight, "moved.txt"), 3000);
        // The shown folder removed: the panel moves to its parent.
        std::filesystem::create_directories(f.left + "/sub");
        f.window->send(msg::Panel{panel::GoToLocal{f.left + "/sub"}, kLeft});
        QTRY_COMPARE(f.app().panels[kLeft].active_tab().location, f.left + "/sub");
        QTest::qWait(200);  // the new folder's watcher starts
        std::filesystem::remove(f.left + "/sub");
        QTRY_COMPARE_WITH_TIMEOUT(f.app().panels[kLeft].active_tab().location, f.left, 3000);
    }

    // Listing the drives starts lsblk: the window leaves it until its
    // first frame is on the screen.
    void the_drive_list_is_read_after_the_first_frame() {
        Fixture f(false);
        QTRY_VERIFY(f.shows(kLeft, "a.txt"));
        // Gives a read that starts too early time to show itself; checked at once, the counter
        // could be 0 merely because nothing had run yet.
        QTest::qWait(300);
        QCOMPARE(f.drive_reads->load(), 0);
        QVERIFY(f.app().drives.empty());
        f.window->show();
        QTRY_COMPARE(f.window->panel(kLeft)->drive_bar()->buttons().size(), std::size_t{1});
        // The left panel's button is there by now, and the list must have been read once for the
        // whole window, not once for each panel.
        QCOMPARE(f.drive_reads->load(), 1);
    }

    void the_drive_bar_follows_the_drive_list() {
        Fixture f;
        auto* bar = f.window->panel(kLeft)->drive_bar();
        // The first list is read off the event loop and fills the bar in.
        QTRY_COMPARE(bar->buttons().size(), std::size_t{1});
        QCOMPARE(bar->buttons()[0]->text(), QStringLiteral("/"));
        QTRY_VERIFY(bar->buttons()[0]->isChecked());
        const std::string stick = f.root.mkdir("media/STICK");
        // The message brings a new list without load_drives. STICK has a folder and gets an Eject
        // button, DATA has none and gets Mount, so with "/" there are 1 + 2 + 2 buttons.
        f.window->send(msg::DrivesLoaded{{{"/", std::nullopt, std::string("/"), false},
                                          {"STICK", std::string("/dev/sdb1"), stick, true},
                                          {"DATA", std::string("/dev/sdb2"), std::nullopt, true}}});
        QTRY_COMPARE(bar->buttons().size(), std::size_t{5});  // /, STICK, eject, DATA, mount
        QCOMPARE(bar->buttons()[1]->text(), QStringLiteral("STICK"));
        QCOMPARE(bar->buttons()[2]->toolTip(), QStringLiteral("Eject"));
        QCOMPARE(bar->buttons()[4]->toolTip(), QStringLiteral("Mount"));
        QTest::mouseClick(bar->buttons()[1], Qt::LeftButton);
        QTRY_COMPARE(f.app().panels[kLeft].active_tab().location, stick);
        // "/" contains this folder as well, so the mark has to go to the drive with the closer
        // mount point.
        QTRY_VERIFY(bar->buttons()[1]->isChecked());
        // While a drive action runs for DATA its buttons are disabled.
        f.app().drive_action = "/dev/sdb2";
        // The state was set by hand, so a harmless command is sent to have the window show it.
        f.window->send(msg::RunCommand{cmd::Command{cmd::CommandId::Escape}});
        QTRY_VERIFY(!f.window->panel(kLeft)->drive_bar()->buttons()[4]->isEnabled());
        QVERIFY(f.window->panel(kLeft)->drive_bar()->buttons()[2]->isEnabled());
    }

    void the_trash_button_opens_the_trash_view() {
        Fixture f;
        // The fixture points XDG_DATA_HOME at "data" under root, so this is the trash the view
        // reads, not the user's own.
        f.root.write("data/Trash/files/thrown.txt", "t");
        auto* trash = f.window->panel(kRight)->trash_button();
        QVERIFY(trash->isEnabled());
        QTest::mouseClick(trash, Qt::LeftButton);
        QTRY_VERIFY(f.app().panels[kRight].active_tab().vfs->scheme() == "trash");
        QTRY_VERIFY(f.shows(kRight, "thrown.txt"));
        QTRY_VERIFY(trash->isChecked());
    }
};

QTEST_MAIN(DriveBarTest)
#include "ui_drive_bar_test.moc"
