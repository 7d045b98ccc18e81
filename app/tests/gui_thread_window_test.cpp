// The real window keeps its event loop while the disk is slow: with every
// read of the paths below and every program start slowed down, start-up,
// Enter, F3, F4, the terminal, Ctrl+M, the trash view and the plugin file
// chooser each leave the GUI thread in its
// event loop (a watchdog measures the longest stall), no file-system seam is
// called on the GUI thread, and the slow answer still does what was asked.
#include <QtTest/QtTest>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "env/default_env.hpp"
#include "gui_thread_guard.hpp"
#include "i18n/i18n.hpp"
#include "ui/main_window.hpp"
#include "ui/panel_view.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik;
using namespace zorvik::app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A timer on the GUI thread beats every 5 ms; a thread of its own keeps the
// longest time between two beats.
class EventLoopWatchdog {
public:
    EventLoopWatchdog() {
        beat_ = Clock::now().time_since_epoch().count();
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { beat_ = Clock::now().time_since_epoch().count(); });
        timer_.start(5);
        thread_ = std::thread([this] {
            while (!stop_) {
                std::this_thread::sleep_for(2ms);
                const auto gap = Clock::now().time_since_epoch().count() - beat_.load();
                if (gap > longest_) longest_ = gap;
            }
        });
    }
    ~EventLoopWatchdog() {
        stop_ = true;
        thread_.join();
    }
    void reset() {
        beat_ = Clock::now().time_since_epoch().count();
        longest_ = 0;
    }
    std::chrono::milliseconds longest_stall() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(longest_.load()));
    }

private:
    QTimer timer_;
    std::atomic<Clock::rep> beat_{0};
    std::atomic<Clock::rep> longest_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// How slow the slowed reads are, and the longest stall of the event loop
// the walk allows (well below it, well above a paint or a busy machine's
// scheduling delay).
constexpr auto kSlow = 1500ms;
constexpr auto kAllowedStall = 700ms;

struct Fixture {
    test_support::TempFolder root;
    test_support::ScopedEnv home{"HOME", root.path()};
    test_support::ScopedEnv data{"XDG_DATA_HOME", root.sub("data")};
    std::string work = root.mkdir("work");
    std::shared_ptr<app_tests::IoLog> io = std::make_shared<app_tests::IoLog>();
    std::shared_ptr<std::vector<std::vector<std::string>>> spawned =
        std::make_shared<std::vector<std::vector<std::string>>>();
    std::unique_ptr<ui::MainWindow> window;
    std::chrono::milliseconds start_took{0};

    Fixture() {
        root.write("work/a.txt", "alpha\n");
        root.write("work/b.txt", "beta\n");
        config::Config cfg;
        cfg.left_tabs = {work};
        cfg.right_tabs = {root.path()};
        AppEnv env = env::default_app_env();
        env.spawn = [spawned = spawned](const base::SpawnOptions& o) -> std::expected<base::Child, int> {
            spawned->push_back(o.argv);
            return std::unexpected(ENOENT);
        };
        env.load_drives = [] { return std::vector<drives::Drive>{{"/", std::nullopt, std::string("/"), false}}; };
        io->gui_thread = std::this_thread::get_id();
        io->slow = {"load_drives", "sniff_mime", "local_mode", "list_trash", "stat ", "spawn"};
        io->delay = kSlow;
        app_tests::note_io(env, io);
        const auto t0 = Clock::now();
        window = std::make_unique<ui::MainWindow>(App::start(cfg, std::nullopt, std::move(env)));
        window->on_exit = [] {};
        window->resize(1100, 720);
        window->show();
        QCoreApplication::processEvents();
        start_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    }

    App& app() { return window->app(); }
    Tab& left() { return app().panels[kLeft].active_tab(); }
    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
        QTest::keyClick(target, k, mods);
    }
    void cursor_to(const std::string& name) {
        for (std::size_t row = 0; row < left().row_count(); ++row)
            if (const auto e = left().entry_at_row(row); e && e->name == name)
                window->send(msg::Panel{panel::SetCursor{row}, kLeft});
    }
    QFileDialog* chooser() const {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
        return window->findChild<QFileDialog*>();
    }
};

}  // namespace

class GuiThreadWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { i18n::install_catalogues("en"); }

    // The first paint does not wait for the drive list; the bar fills in.
    void start_up_paints_before_the_drive_list() {
        Fixture f;
        QVERIFY2(f.start_took < kAllowedStall, std::to_string(f.start_took.count()).c_str());
        QVERIFY(f.app().drives.empty());
        QTRY_COMPARE_WITH_TIMEOUT(f.app().drives.size(), std::size_t{1}, 5000);
        // (The saved folders of the tabs are still looked at before it.)
        QVERIFY2(f.io->during_update().find("load_drives") == std::string::npos, f.io->during_update().c_str());
    }

    // Each press with the disk slow: the event loop keeps going, the seams
    // are called off the GUI thread only, and the answer arrives.
    void presses_keep_the_event_loop_going_data() {
        QTest::addColumn<int>("press");
        QTest::newRow("Enter") << 0;
        QTest::newRow("F3") << 1;
        QTest::newRow("Ctrl+M before the attributes") << 2;
        QTest::newRow("trash view") << 3;
        QTest::newRow("Ctrl+T") << 4;
        QTest::newRow("F4") << 5;
        QTest::newRow("terminal") << 6;
    }
    void presses_keep_the_event_loop_going() {
        QFETCH(int, press);
        Fixture f;
        QTRY_VERIFY_WITH_TIMEOUT(!f.left().loading && !f.app().drives.empty(), 5000);
        f.cursor_to("a.txt");
        QTRY_COMPARE(f.left().cursor_name(), std::optional<std::string>("a.txt"));
        f.io->clear();
        EventLoopWatchdog dog;
        std::function<bool()> answered;
        switch (press) {
            case 0:
                f.key(Qt::Key_Return);
                answered = [&] { return f.spawned->size() == 1 && f.spawned->at(0).front() == "xdg-open"; };
                break;
            case 1:
                f.key(Qt::Key_F3);
                answered = [&] { return f.spawned->size() == 1 && f.spawned->at(0).front().ends_with("zorvik_viewer"); };
                break;
            case 2: {
                // The panel as its names-first listing leaves it.
                f.left().attributes_pending = true;
                auto& list = f.left().entries;
                for (std::size_t i = 0; i < list.size(); ++i) {
                    const auto e = list[i];
                    list.set_attributes(i, {std::nullopt, e.size, e.mode, e.is_dir, e.is_symlink});
                }
                f.key(Qt::Key_M, Qt::ControlModifier);
                QTRY_VERIFY(f.app().dialog && std::holds_alternative<dialog::MultiRename>(*f.app().dialog));
                answered = [&] {
                    auto* d = std::get_if<dialog::MultiRename>(&*f.app().dialog);
                    return d && !d->times_pending && d->entries.size() == 1 && d->entries[0].modified;
                };
                break;
            }
            case 3:
                f.root.write("data/Trash/files/thrown.txt", "t");
                QTest::mouseClick(f.window->panel(kLeft)->trash_button(), Qt::LeftButton);
                answered = [&] { return f.left().vfs && f.left().vfs->scheme() == "trash"; };
                break;
            case 4:
                f.key(Qt::Key_T, Qt::ControlModifier);
                answered = [&] { return f.app().panels[kLeft].tabs.size() == 2 && !f.left().loading; };
                break;
            case 5:
                f.app().config.editors = {{"*", "my-editor"}};
                f.key(Qt::Key_F4);
                answered = [&] {
                    return f.spawned->size() == 1 && f.spawned->at(0).front() == "my-editor" && f.app().dialog &&
                           std::holds_alternative<dialog::Alert>(*f.app().dialog);
                };
                break;
            case 6:
                f.app().config.terminal_command = "my-term";
                f.window->send(msg::RunCommand{cmd::Command(cmd::CommandId::OpenTerminal)});
                answered = [&] {
                    return f.spawned->size() == 1 && f.spawned->at(0).front() == "my-term" && f.app().dialog &&
                           std::holds_alternative<dialog::Alert>(*f.app().dialog);
                };
                break;
        }
        QTRY_VERIFY_WITH_TIMEOUT(answered(), 10000);
        QVERIFY2(dog.longest_stall() < kAllowedStall, std::to_string(dog.longest_stall().count()).c_str());
        QCOMPARE(QString::fromStdString(f.io->during_update()), QString());
        QVERIFY(f.io->in_tasks() > 0);
    }

    // The plugin file chooser is shown by the window's own event loop: it
    // answers a chosen file, a cancel, and closing the window while it is
    // open ends nothing but the window.
    void the_plugin_file_chooser_runs_in_the_event_loop() {
        Fixture f;
        const std::string tool = f.root.write("tool.bin", "abc");
        QTRY_VERIFY_WITH_TIMEOUT(!f.left().loading, 5000);
        f.io->clear();
        auto open_chooser = [&] {
            f.window->send(msg::RunCommand{cmd::Command(cmd::CommandId::Configuration)});
            QTRY_VERIFY(f.app().dialog && std::holds_alternative<dialog::Settings>(*f.app().dialog));
            f.window->send(msg::Inner{inner::Settings{settings::InstallPlugin{}}});
            QTRY_VERIFY(f.chooser() != nullptr);
        };
        EventLoopWatchdog dog;
        open_chooser();
        QTest::qWait(100);
        QVERIFY2(dog.longest_stall() < kAllowedStall, std::to_string(dog.longest_stall().count()).c_str());
        QCOMPARE(f.chooser()->windowTitle(), QString::fromStdString(i18n::tr("settings-choose-plugin")));
        // Cancelled: the page closes.
        f.chooser()->reject();
        QTRY_VERIFY(!f.app().dialog);
        // Chosen: the confirmation shows the file's digest.
        open_chooser();
        // Typed into its name field, as a user does.
        auto* name = f.chooser()->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(QString::fromStdString(tool));
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_VERIFY(f.app().dialog && std::holds_alternative<dialog::PluginInstall>(*f.app().dialog));
        QCOMPARE(std::get<dialog::PluginInstall>(*f.app().dialog).sha256,
                 std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        // Open while the window closes: both go, and nothing waits on it.
        f.window->send(msg::Inner{inner::PluginInstall{install::Cancel{}}});
        open_chooser();
        QPointer<QFileDialog> open = f.chooser();
        f.window.reset();
        QTRY_VERIFY(open.isNull());
        QCOMPARE(QString::fromStdString(f.io->during_update()), QString());
    }
};

QTEST_MAIN(GuiThreadWindowTest)
#include "gui_thread_window_test.moc"
