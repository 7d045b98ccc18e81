// The main window over a real App on temporary folders: rows of the panels
// turn into panel actions, dialogs keep their focus and key rules, the
// drawer shows its rows and follows a resize, the theme follows the
// configuration and the toolbar's first two buttons follow the active side.
#include <QtTest/QtTest>

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QLoggingCategory>
#include <QMimeData>
#include <QDir>
#include <QScrollBar>
#include <QTabBar>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "config/load_save.hpp"
#include "env/default_env.hpp"
#include "env/start.hpp"
#include "i18n/i18n.hpp"
#include "ui/dialog_fragments.hpp"
#include "ui/dialog_view.hpp"
#include "ui/drawer.hpp"
#include "ui/main_window.hpp"
#include "ui/display_text.hpp"
#include "ui/panel_view.hpp"
#include "ui/qt_log.hpp"
#include "ui/subscriptions.hpp"
#include "ui/toolbar.hpp"
#include "zorvik/runtime/test_runtime.hpp"
#include "vfs/local_vfs.hpp"
#include "vfs/results_vfs.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/test_support/capture_log.hpp"
#include "zorvik/test_support/test_support.hpp"
#include "zorvik/widget_ext/virtual_row_list.hpp"

using namespace zorvik;
using namespace zorvik::app;
using zorvik::env::default_app_env;
using zorvik::runtime::TestRuntime;
namespace fs = std::filesystem;

namespace {

struct Fixture {
    test_support::TempFolder root;
    std::string left = root.sub("left");
    std::string right = root.sub("right");
    std::unique_ptr<ui::MainWindow> window;

    explicit Fixture(std::string theme = "dark") {
        fs::create_directories(left + "/sub");
        fs::create_directories(right);
        root.write("left/a.txt", std::string(1000, 'a'));
        root.write("left/b.txt", std::string(1000, 'b'));
        root.write("right/c.txt", "c");
        root.write("right/d.txt", "d");
        root.write("right/e.txt", "e");
        config::Config cfg;
        cfg.left_tabs = {left};
        cfg.right_tabs = {right};
        cfg.theme = std::move(theme);
        cfg.size_binary_units = false;
        window = std::make_unique<ui::MainWindow>(App::start(cfg, std::nullopt, default_app_env()));
        window->on_exit = [] {};
        window->resize(1280, 800);
        window->show();
        window->activateWindow();
        QCoreApplication::processEvents();
    }

    App& app() { return window->app(); }

    bool loaded() {
        for (auto& p : app().panels)
            if (p.active_tab().loading) return false;
        return true;
    }

    // A key press as the user makes it: to the focus widget, else the window.
    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
        QTest::keyClick(target, k, mods);
        QCoreApplication::processEvents();
    }

    // Brings the cursor of the active panel to the named entry.
    void cursor_to(const std::string& name) {
        for (int i = 0; i < 20 && app().active_tab().cursor_name() != name; ++i) key(Qt::Key_Down);
    }

    QPoint row_point(std::size_t row) const { return QPoint(60, static_cast<int>(row) * 19 + 9); }
};

// The local disk, except that the attributes of one folder's names-first
// listing wait until the test lets them go.
class GatedLocalVfs : public vfs::LocalVfs {
public:
    // With `names`, the names of the folder wait for the release as well.
    explicit GatedLocalVfs(std::string folder, bool names = false) : folder_(std::move(folder)), names_(names) {}
    ~GatedLocalVfs() override { release(); }

    std::optional<NamesFirst> list_names_first(const std::string& path, bool with_names) override {
        if (names_ && path == folder_) {
            std::unique_lock l(mutex_);
            cv_.wait(l, [&] { return released_; });
        }
        auto first = LocalVfs::list_names_first(path, with_names);
        if (!first || path != folder_) return first;
        first->attributes = [this, whole = std::move(first->attributes)] {
            std::unique_lock l(mutex_);
            cv_.wait(l, [&] { return released_; });
            return whole();
        };
        return first;
    }
    void release() {
        {
            std::lock_guard l(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    std::string folder_;
    bool names_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT
private slots:
    // The first frame paints the first listing's rows when they come in
    // time, instead of an empty list painted again a moment later; a
    // listing that does not come holds the window back only briefly.
    void first_frame_paints_the_first_listing() {
        test_support::TempFolder root;
        const std::string left = root.mkdir("left"), right = root.mkdir("right");
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) root.write(std::string("left/") + name, name);
        config::Config cfg;
        cfg.left_tabs = {left};
        cfg.right_tabs = {right};
        // The rows the left list shows when it is painted for the first time.
        struct FirstPaint : QObject {
            const ui::MainWindow* window = nullptr;
            std::optional<std::size_t> rows;
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Paint && !rows)
                    rows = window->app().panels[kLeft].active_tab().row_count();
                return false;
            }
        };
        {
            ui::MainWindow window(App::start(cfg, std::nullopt, default_app_env()));
            window.on_exit = [] {};
            FirstPaint first;
            first.window = &window;
            window.panel(kLeft)->row_list()->installEventFilter(&first);
            window.resize(1280, 800);
            // A wait no busy machine runs out of: the rows come first.
            window.show_first_frame(std::chrono::seconds(20));
            QTRY_VERIFY(first.rows.has_value());
            QCOMPARE(*first.rows, std::size_t(4));  // "..", a.txt, b.txt, c.txt
        }
        auto gated = std::make_shared<GatedLocalVfs>(left, true);
        AppEnv env = default_app_env();
        env.new_local_vfs = [gated] { return VfsPtr(gated); };
        ui::MainWindow window(App::start(cfg, std::nullopt, env));
        window.on_exit = [] {};
        window.resize(1280, 800);
        QElapsedTimer clock;
        clock.start();
        window.show_first_frame();
        QVERIFY(window.isVisible());
        QVERIFY(clock.elapsed() < 20 * ui::MainWindow::kFirstListingWait.count());
        gated->release();
        QTRY_COMPARE(window.app().panels[kLeft].active_tab().row_count(), std::size_t(4));
    }

    // An automatic update check due at start waits for the window's first
    // frame with the panels' listings: none runs while the window is not
    // shown, one runs and is recorded once it is. A listing that does not
    // come holds the check back only for a while after the first frame.
    void due_update_check_waits_for_the_first_frame() {
        test_support::TempFolder root;
        test_support::ScopedEnv home{"HOME", root.path()};
        test_support::ScopedEnv config_home{"XDG_CONFIG_HOME", root.sub("config")};
        test_support::ScopedEnv data_home{"XDG_DATA_HOME", root.sub("data")};
        test_support::ScopedEnv state_home{"XDG_STATE_HOME", root.sub("state")};
        const std::string left = root.mkdir("left"), right = root.mkdir("right");
        root.write("left/a.txt", "a");
        config::Config cfg;
        cfg.left_tabs = {left};
        cfg.right_tabs = {right};
        cfg.auto_check_updates = true;
        auto checks = std::make_shared<std::atomic<int>>(0);
        auto counted = [checks]() -> self_update::CheckResult {
            ++*checks;
            return std::optional<self_update::Offer>{};
        };

        {
            auto started = env::start_app(cfg, std::nullopt, nullptr);
            started.app->env.check_update = counted;
            ui::MainWindow window({std::move(started.app), std::move(started.task)});
            window.on_exit = [] {};
            window.after_first_paint(std::move(started.after_first_paint));
            auto loaded = [&](PanelSide side) { return !window.app().panels[side].active_tab().loading; };
            QTRY_VERIFY(loaded(kLeft) && loaded(kRight));
            QTest::qWait(200);
            QCOMPARE(checks->load(), 0);
            window.resize(1280, 800);
            window.show();
            QTRY_COMPARE(checks->load(), 1);
            QTRY_VERIFY(window.app().config.last_update_check.has_value());
        }

        checks->store(0);
        auto gated = std::make_shared<GatedLocalVfs>(left, true);
        AppEnv env = default_app_env();
        env.new_local_vfs = [gated] { return VfsPtr(gated); };
        env.check_update = counted;
        ui::MainWindow window(App::start(cfg, std::nullopt, env));
        window.on_exit = [] {};
        window.after_first_paint(AppTask::now(msg::CheckForUpdates{false}));
        window.resize(1280, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();
        QCOMPARE(checks->load(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(checks->load(), 1, 4 * static_cast<int>(ui::MainWindow::kFirstFrameWait.count()));
        const Tab& waiting = window.app().panels[kLeft].active_tab();
        QVERIFY(waiting.loading && waiting.entries.empty());
        gated->release();
        QTRY_VERIFY(!window.app().panels[kLeft].active_tab().loading);
        QCOMPARE(checks->load(), 1);
    }

    // A folder is painted from its names while its entries are still being
    // examined: blank sizes and a count without bytes; keys act on the rows
    // meanwhile; then the sizes fill in, a sort by size asked for meanwhile
    // applies, and the cursor and the mark stay on the files they were on.
    void names_are_painted_before_the_attributes_arrive() {
        test_support::TempFolder root;
        const std::string left = root.sub("left"), right = root.sub("right");
        fs::create_directories(left + "/sub");
        fs::create_directories(right);
        root.write("left/a.txt", std::string(1000, 'a'));
        root.write("left/b.txt", std::string(3000, 'b'));
        root.write("left/c.txt", "c");
        for (const char* name : {"b.txt", "c.txt"})
            fs::permissions(left + "/" + name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        auto gated = std::make_shared<GatedLocalVfs>(left);
        struct Release {
            GatedLocalVfs& g;
            ~Release() { g.release(); }
        } release{*gated};
        config::Config cfg;
        cfg.left_tabs = {left};
        cfg.right_tabs = {right};
        cfg.size_binary_units = false;
        AppEnv env = default_app_env();
        env.new_local_vfs = [gated] { return VfsPtr(gated); };
        ui::MainWindow window(App::start(cfg, std::nullopt, env));
        window.on_exit = [] {};
        window.resize(1280, 800);
        window.show();
        window.activateWindow();
        auto tab = [&]() -> const Tab& { return window.app().panels[kLeft].active_tab(); };
        QTRY_VERIFY(tab().attributes_pending);
        QVERIFY(tab().loading);
        QCOMPARE(window.app().active_tab().vfs.get(), gated.get());

        auto* panel = window.panel(kLeft);
        auto* list = panel->row_list();
        QPixmap frame(list->size());
        list->render(&frame);
        QVERIFY(list->rows_built_last_paint() > 0);
        const ui::RowTexts a_row = ui::list_row(tab(), 2, 400, {}, false, 1);  // "..", sub, a.txt
        QVERIFY(a_row.cells[0].find("a") != std::string::npos);
        QCOMPARE(a_row.cells[1], std::string("txt"));
        QCOMPARE(a_row.cells[2], std::string());
        QCOMPARE(a_row.cells[4], std::string());
        QCOMPARE(ui::list_row(tab(), 1, 400, {}, false, 1).cells[2], std::string("<DIR>"));
        QCOMPARE(panel->status_label()->text(), QStringLiteral("4 items"));

        auto key = [&](Qt::Key k) {
            QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
            QTest::keyClick(target, k);
            QCoreApplication::processEvents();
        };
        for (int i = 0; i < 3; ++i) key(Qt::Key_Down);
        QCOMPARE(tab().cursor_name(), std::optional<std::string>("b.txt"));
        key(Qt::Key_Insert);
        const auto cursor_name = tab().cursor_name();
        // The attributes dialog starts from the file's own bits, not from the
        // blank ones of the names: they are read off the event loop.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Return,
                        Qt::AltModifier);
        QCoreApplication::processEvents();
        const auto attrs = [&] {
            return window.app().dialog ? std::get_if<dialog::Attributes>(&*window.app().dialog) : nullptr;
        };
        QVERIFY(attrs());
        QTRY_COMPARE(attrs()->bits, 0640u);
        key(Qt::Key_Escape);
        QVERIFY(!window.app().dialog);
        panel->header_button(SortKey::Size)->click();
        QCoreApplication::processEvents();
        QVERIFY(tab().attributes_pending);

        gated->release();
        QTRY_VERIFY(!tab().loading);
        QVERIFY(!tab().attributes_pending);
        QCOMPARE(tab().marked, (std::set<std::string>{"b.txt"}));
        QCOMPARE(tab().cursor_name(), cursor_name);
        std::vector<std::string> names;
        for (const auto& e : tab().visible_entries()) names.emplace_back(e.name);
        QCOMPARE(names, (std::vector<std::string>{"sub", "c.txt", "a.txt", "b.txt"}));
        QCOMPARE(ui::list_row(tab(), 4, 400, {}, false, 1).cells[2], std::string("3.0 kB"));
        QTRY_VERIFY(
            panel->status_label()->text().startsWith(QStringLiteral("1 of 4 files selected (3.0 kB of 4.0 kB)")));
    }

    // Files dragged in from another program land on the side they are
    // dropped on, whatever the last mouse move inside the window said.
    void a_drop_lands_on_the_side_under_the_drop() {
        Fixture f;
        QTRY_VERIFY(f.loaded());
        QTest::mouseMove(f.window.get(), QPoint(100, 300));
        QCoreApplication::processEvents();
        const std::string outside = f.root.write("outside.txt", "from elsewhere");
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(outside))});
        const QPoint over_right(1000, 300);
        QDragEnterEvent enter(over_right, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(f.window.get(), &enter);
        QDragMoveEvent move(over_right, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(f.window.get(), &move);
        QDropEvent drop(QPointF(over_right), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(f.window.get(), &drop);
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(f.right + "/outside.txt"), 15000);
        QVERIFY(!fs::exists(f.left + "/outside.txt"));
    }

    void the_idle_plugin_timer_is_always_a_source() {
        auto [app, task] = app::App::start(config::default_config(), std::nullopt, env::default_app_env());
        auto sources = app->subscriptions();
        // The idle timer, the drive watcher and a folder watcher per side.
        QCOMPARE(sources.size(), std::size_t{4});
        QCOMPARE(sources[0].key, std::string("plugin-idle"));
        QVERIFY(sources[0].interval && *sources[0].interval == std::chrono::seconds(30));
    }

    void initTestCase() { i18n::install_catalogues("en"); }

    // The panel border is drawn by the panel itself; it must look exactly as
    // the style-sheet border it stands in for (drawn here by the style sheet
    // on a frame of the same size and palette): the same pixels along the
    // edges and round the corners, and the contents kept the border's width
    // inside, on the active and the other panel, in the dark and the light
    // theme.
    void panel_border_looks_as_the_style_sheet_border() {
        for (const char* theme : {"dark", "light"}) {
            Fixture f(theme);
            QTRY_VERIFY(f.loaded());
            for (int round = 0; round < 2; ++round) {
                if (round == 1) {
                    f.key(Qt::Key_Tab);
                    QTRY_COMPARE(f.app().active_side, kRight);
                }
                for (PanelSide side : {kLeft, kRight}) {
                    ui::PanelView* panel = f.window->panel(side);
                    const bool active = f.app().active_side == side;
                    const QString border = active
                                               ? QStringLiteral("2px solid %1").arg(f.window->theme()->accent.name())
                                               : QStringLiteral("1px solid rgba(128,128,128,0.5)");
                    QFrame reference;
                    reference.setObjectName(QStringLiteral("reference"));
                    reference.setPalette(panel->palette());
                    reference.setStyleSheet(QStringLiteral("#reference{border:%1; border-radius:2px;}").arg(border));
                    reference.resize(panel->size());
                    reference.ensurePolished();
                    const QString where = QStringLiteral("%1, side %2, round %3").arg(theme).arg(side).arg(round);
                    QVERIFY2(panel->contentsRect() == reference.contentsRect(), qPrintable(where));
                    const QImage want = reference.grab().toImage().convertToFormat(QImage::Format_RGB32);
                    const QImage got = panel->grab().toImage().convertToFormat(QImage::Format_RGB32);
                    QCOMPARE(got.size(), want.size());
                    // The border and the corners: the outer 3 pixels (the
                    // panel's children start further in).
                    int differ = 0;
                    for (int y = 0; y < got.height(); ++y)
                        for (int x = 0; x < got.width(); ++x) {
                            const bool ring = x < 3 || y < 3 || x >= got.width() - 3 || y >= got.height() - 3;
                            if (ring && got.pixel(x, y) != want.pixel(x, y)) ++differ;
                        }
                    QVERIFY2(differ == 0, qPrintable(QStringLiteral("%1: %2 pixels differ").arg(where).arg(differ)));
                }
            }
        }
    }

    void rows_of_a_panel_become_panel_actions() {
        Fixture f;
        QTRY_VERIFY(f.loaded());
        auto* list = f.window->panel(kRight)->row_list();
        // ".." and three files.
        QCOMPARE(list->row_count(), std::uint64_t{4});
        QCOMPARE(f.app().active_side, kLeft);

        // A press in the other panel moves its cursor and makes it active.
        QTest::mouseClick(list, Qt::LeftButton, {}, f.row_point(2));
        QTRY_COMPARE(f.app().active_side, kRight);
        QCOMPARE(f.app().panels[kRight].active_tab().cursor, std::size_t{2});

        // A right click marks; the status line counts it.
        QTest::mouseClick(list, Qt::RightButton, {}, f.row_point(1));
        QTRY_COMPARE(f.app().panels[kRight].active_tab().marked.size(), std::size_t{1});
        QCOMPARE(f.window->panel(kRight)->status_label()->text(),
                 QStringLiteral("1 of 3 files selected (1 B of 3 B)"));

        // A double click on a folder opens it.
        auto* left_list = f.window->panel(kLeft)->row_list();
        const Tab& lt = f.app().panels[kLeft].active_tab();
        QCOMPARE(std::string(lt.entry_at_row(1)->name), std::string("sub"));
        // Two clicks: the second release makes the double click.
        QTest::mouseClick(left_list, Qt::LeftButton, {}, f.row_point(1));
        QTest::mouseClick(left_list, Qt::LeftButton, {}, f.row_point(1));
        QTRY_COMPARE(f.app().panels[kLeft].active_tab().location, f.left + "/sub");

        // A column header sorts by its key; pressing it again flips the order.
        auto* size_header = f.window->panel(kRight)->header_button(SortKey::Size);
        QTest::mouseClick(size_header, Qt::LeftButton);
        QTRY_COMPARE(f.app().panels[kRight].active_tab().sort_key, SortKey::Size);
        QVERIFY(size_header->text().endsWith(QStringLiteral(" \u25b2")));
        QTest::mouseClick(size_header, Qt::LeftButton);
        QTRY_VERIFY(size_header->text().endsWith(QStringLiteral(" \u25bc")));
    }

    void row_texts_and_status_line() {
        Fixture f;
        QTRY_VERIFY(f.loaded());
        const Tab& t = f.app().panels[kLeft].active_tab();
        auto up = ui::list_row(t, 0, 300, {}, false, 1);
        QCOMPARE(up.cell_count, std::size_t{3});
        QCOMPARE(up.cells[2], std::string("<UP>"));
        auto dir = ui::list_row(t, 1, 300, {}, false, 1);
        QCOMPARE(dir.cells[2], std::string("<DIR>"));
        auto file = ui::list_row(t, 2, 300, {}, false, 1);
        QCOMPARE(file.cells[1], std::string("txt"));
        QCOMPARE(file.cells[2], std::string("1.0 kB"));
        QVERIFY(file.cells[0].ends_with(" a"));
        QCOMPARE(ui::status_text(t, false, 1), std::string("3 items (2.0 kB)"));
        // Glyphs of packers: the first manifest keeps an extension, "tar.gz"
        // registers "gz" too, a disabled plugin gives way.
        plugin_host::PluginManifest a, b;
        a.id = "a";
        a.packer = plugin_host::PackerSpec{};
        a.packer->extensions = {".TAR.GZ"};
        a.packer->icon = "A";
        b.id = "b";
        b.packer = plugin_host::PackerSpec{};
        b.packer->extensions = {"tar.gz", "zip"};
        b.packer->icon = "B";
        auto g = ui::archive_glyphs({a, b}, {});
        QCOMPARE(g.at("tar.gz"), std::string("A"));
        QCOMPARE(g.at("gz"), std::string("A"));
        QCOMPARE(g.at("zip"), std::string("B"));
        QCOMPARE(ui::archive_glyphs({a, b}, {"a"}).at("gz"), std::string("B"));
        QVERIFY(ui::is_in_trash("/home/u/.local/share/Trash/files/x"));
        QVERIFY(ui::is_in_trash("/media/u/.Trash-1000/files"));
        QVERIFY(!ui::is_in_trash("/home/u/files/x"));
    }

    void dialogs_keep_focus_and_key_rules() {
        Fixture f;
        QTRY_VERIFY(f.loaded());
        auto* overlay = f.window->dialog_overlay();

        // F7: the input takes the keyboard; typing edits the dialog, Enter
        // confirms, and the panels get the keyboard back.
        f.key(Qt::Key_F7);
        QTRY_VERIFY(overlay->isVisible());
        QVERIFY2(overlay->input(), std::to_string(f.app().dialog ? f.app().dialog->index() : 99).c_str());
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(overlay->input()));
        QTest::keyClicks(overlay->input(), QStringLiteral("made"));
        QTRY_VERIFY(f.app().dialog && std::holds_alternative<dialog::MkDir>(*f.app().dialog));
        QTRY_COMPARE(QString::fromStdString(std::get<dialog::MkDir>(*f.app().dialog).name), QStringLiteral("made"));
        // A command key does nothing while a dialog is open.
        f.key(Qt::Key_F8);
        QVERIFY(std::holds_alternative<dialog::MkDir>(*f.app().dialog));
        f.key(Qt::Key_Return);
        QTRY_VERIFY(fs::is_directory(f.left + "/made"));
        QTRY_VERIFY(!overlay->isVisible());
        QVERIFY(!overlay->isAncestorOf(QApplication::focusWidget()));

        // F8 on a file: the confirm button has the focus; Left moves it to
        // Cancel, and Enter on Cancel deletes nothing.
        f.cursor_to("a.txt");
        f.key(Qt::Key_F8);
        QTRY_VERIFY(overlay->isVisible());
        auto focus_buttons = [&] {
            std::vector<QPushButton*> out;
            for (auto* b : overlay->content()->findChildren<QPushButton*>())
                if (b->property("zorvik_focus_index").isValid()) out.push_back(b);
            return out;
        };
        auto kinds = [&] {
            std::vector<ui::ButtonKind> k;
            for (auto* b : focus_buttons()) k.push_back(ui::button_kind(b));
            return k;
        };
        QCOMPARE(kinds(), (std::vector<ui::ButtonKind>{ui::ButtonKind::Standard, ui::ButtonKind::Suggested}));
        f.key(Qt::Key_Left);
        QTRY_COMPARE(kinds(), (std::vector<ui::ButtonKind>{ui::ButtonKind::Suggested, ui::ButtonKind::Standard}));
        f.key(Qt::Key_Left);  // stays on Cancel
        QCOMPARE(std::get<dialog::Delete>(*f.app().dialog).focus, dialog::ButtonFocus::Cancel);
        f.key(Qt::Key_Return);
        QTRY_VERIFY(!overlay->isVisible());
        QVERIFY(fs::exists(f.left + "/a.txt"));

        // Escape closes a dialog; a second dialog replaces the first.
        f.key(Qt::Key_F7);
        QTRY_VERIFY(overlay->isVisible());
        f.key(Qt::Key_Escape);
        QTRY_VERIFY(!overlay->isVisible());
        QVERIFY(!f.app().dialog);

        // Mouse presses do not reach the panels behind a dialog.
        f.key(Qt::Key_F1);
        QTRY_VERIFY(overlay->isVisible());
        const std::size_t before = f.app().panels[kRight].active_tab().cursor;
        QTest::mouseClick(f.window.get(), Qt::LeftButton, {},
                          f.window->panel(kRight)->row_list()->mapTo(f.window.get(), f.row_point(3)));
        QCOMPARE(f.app().panels[kRight].active_tab().cursor, before);
        QCOMPARE(f.app().active_side, kLeft);
        f.key(Qt::Key_Return);
        QTRY_VERIFY(!overlay->isVisible());
    }

    void raise_window_leaves_the_minimized_state() {
        Fixture f;
        QTRY_VERIFY(f.loaded());
        f.window->showMinimized();
        QTRY_VERIFY(f.window->isMinimized());
        f.window->send(msg::RaiseWindow{});
        QTRY_VERIFY(!f.window->isMinimized());
        QVERIFY(f.window->isVisible());
    }

    void keyboard_starts_with_the_panels() {
        Fixture f;
        QTRY_VERIFY(f.loaded());
        // A letter goes to the quick search, not into a path bar.
        QVERIFY(!qobject_cast<QLineEdit*>(QApplication::focusWidget()));
        f.key(Qt::Key_B);
        QTRY_COMPARE(f.app().active_tab().quick_find, std::string("b"));
        // After typing in the path bar, a press on the list gives the keys back.
        QTest::mouseClick(f.window->panel(kLeft)->path_bar(), Qt::LeftButton);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f.window->panel(kLeft)->path_bar()));
        QTest::mouseClick(f.window->panel(kLeft)->row_list(), Qt::LeftButton, {}, f.row_point(2));
        QTRY_VERIFY(!qobject_cast<QLineEdit*>(QApplication::focusWidget()));
    }

    // A reload of a folder that changed meanwhile leaves the cursor on the
    // entry it was on, wherever the new names put it, so that F5 copies what
    // the user chose; once that entry is gone the cursor keeps its row.
    void after_a_reload_the_cursor_stays_on_its_entry() {
        Fixture f;
        QTRY_VERIFY(f.loaded());
        f.cursor_to("b.txt");
        QCOMPARE(f.app().active_tab().cursor_name(), std::optional<std::string>("b.txt"));
        const std::size_t row = f.app().active_tab().cursor;
        // Two names that sort before it, then Ctrl+R (the watcher may reload first).
        f.root.write("left/0.txt", "0");
        f.root.write("left/00.txt", "00");
        f.key(Qt::Key_R, Qt::ControlModifier);
        auto shows = [&](const char* name) {
            return std::ranges::any_of(f.app().panels[kLeft].active_tab().visible_entries(),
                                       [&](const auto& e) { return e.name == name; });
        };
        QTRY_VERIFY(shows("00.txt") && f.loaded());
        QCOMPARE(f.app().active_tab().cursor_name(), std::optional<std::string>("b.txt"));
        QCOMPARE(f.app().active_tab().cursor, row + 2);
        // The entry goes away: the cursor keeps its row, now the next entry's.
        fs::remove(f.left + "/b.txt");
        f.root.write("left/c.txt", "c");
        f.key(Qt::Key_R, Qt::ControlModifier);
        QTRY_VERIFY(!shows("b.txt") && shows("c.txt") && f.loaded());
        QCOMPARE(f.app().active_tab().cursor, row + 2);
        QCOMPARE(f.app().active_tab().cursor_name(), std::optional<std::string>("c.txt"));
    }

    // A path applied with Enter, or Escape in the path bar, gives the keys
    // back to the panels: after Tab, Enter opens the other panel's entry.
    void the_path_bar_hands_the_keys_back() {
        for (const bool apply : {true, false}) {
            Fixture f;
            fs::create_directories(f.right + "/inner");
            QTRY_VERIFY(f.loaded());
            QLineEdit* bar = f.window->panel(kLeft)->path_bar();
            QTest::mouseClick(bar, Qt::LeftButton);
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(bar));
            bar->selectAll();
            QTest::keyClicks(bar, QString::fromStdString(f.left + "/sub"));
            QCoreApplication::processEvents();
            f.key(apply ? Qt::Key_Return : Qt::Key_Escape);
            if (apply) QTRY_COMPARE(f.app().panels[kLeft].active_tab().location, f.left + "/sub");
            QTRY_VERIFY(!qobject_cast<QLineEdit*>(QApplication::focusWidget()));
            const std::string left_now = f.app().panels[kLeft].active_tab().location;
            f.key(Qt::Key_Tab);
            QTRY_COMPARE(f.app().active_side, kRight);
            // "inner" was made after the first listing: its watcher reloads the side.
            QTRY_VERIFY_WITH_TIMEOUT(std::ranges::any_of(f.app().panels[kRight].active_tab().visible_entries(),
                                                          [](const auto& e) { return e.name == "inner"; }),
                                     10000);
            QTRY_VERIFY(f.loaded());
            f.cursor_to("inner");
            f.key(Qt::Key_Return);
            QTRY_COMPARE(f.app().panels[kRight].active_tab().location, f.right + "/inner");
            QCOMPARE(f.app().panels[kLeft].active_tab().location, left_now);
        }
    }

    void fragments_follow_their_index() {
        std::vector<InnerMessage> sent;
        ui::SendInner send = [&](InnerMessage m) { sent.push_back(std::move(m)); };
        QWidget row;
        auto* l = new QHBoxLayout(&row);
        l->addWidget(ui::focus_button(2, QStringLiteral("Cancel"), 0, inner::DialogCancel{}, send));
        l->addWidget(ui::focus_button(2, QStringLiteral("OK"), 1, inner::DialogConfirm{}, send));
        // An index outside the row leaves every button standard.
        for (auto* b : row.findChildren<QPushButton*>()) QCOMPARE(ui::button_kind(b), ui::ButtonKind::Standard);
        ui::refresh_focus(&row, 1);
        auto buttons = row.findChildren<QPushButton*>();
        QCOMPARE(ui::button_kind(buttons[0]), ui::ButtonKind::Standard);
        QCOMPARE(ui::button_kind(buttons[1]), ui::ButtonKind::Suggested);
        ui::refresh_focus(&row, 1, 1);
        QCOMPARE(ui::button_kind(buttons[1]), ui::ButtonKind::Destructive);
        buttons[0]->click();
        QCOMPARE(sent.size(), std::size_t{1});
        QVERIFY(std::holds_alternative<inner::DialogCancel>(sent[0]));

        // The confirm button of the standard row is always the suggested one.
        std::unique_ptr<QWidget> buttons_row(ui::dialog_buttons(QStringLiteral("Create"), send));
        auto* confirm = buttons_row->findChild<QPushButton*>(QStringLiteral("dialog-confirm"));
        QCOMPARE(ui::button_kind(confirm), ui::ButtonKind::Suggested);
        confirm->click();
        QVERIFY(std::holds_alternative<inner::DialogConfirm>(sent.back()));

        // A permission box sends its bit whichever way it is toggled.
        std::vector<std::uint32_t> bits;
        std::unique_ptr<QCheckBox> on(ui::permission_checkbox(0644, 0400, [&](std::uint32_t b) { bits.push_back(b); }));
        std::unique_ptr<QCheckBox> off(ui::permission_checkbox(0644, 0100, [&](std::uint32_t b) { bits.push_back(b); }));
        QVERIFY(on->isChecked());
        QVERIFY(!off->isChecked());
        on->click();
        off->click();
        QCOMPARE(bits, (std::vector<std::uint32_t>{0400, 0100}));

        // A labelled field with no value shows its label twice.
        std::unique_ptr<QWidget> field(ui::labelled_field(QStringLiteral("Step"), QString(), 3, [](std::string, std::uint8_t) {}));
        QCOMPARE(field->findChild<QLineEdit*>()->placeholderText(), QStringLiteral("Step"));
        QCOMPARE(field->findChild<QLabel*>()->text(), QStringLiteral("Step"));

        // The update footer: Later dismisses (2), the primary sends its action.
        std::vector<std::uint8_t> actions;
        std::unique_ptr<QWidget> footer(
            ui::update_buttons(QStringLiteral("Later"), QStringLiteral("Download"), 0, [&](std::uint8_t a) { actions.push_back(a); }));
        for (auto* b : footer->findChildren<QPushButton*>()) b->click();
        QCOMPARE(actions, (std::vector<std::uint8_t>{2, 0}));
    }

    void help_keys_follow_the_key_map() {
        cmd::Keymap km = cmd::default_keybindings();
        QCOMPARE(ui::help_keys_text(km, cmd::CommandId::Delete), std::string("Del  \u00b7  F8"));
        QCOMPARE(ui::help_keys_text(km, cmd::CommandId::PrevTab), std::string("Ctrl+Shift+Tab"));
        km = cmd::Keymap{};
        QCOMPARE(ui::help_keys_text(km, cmd::CommandId::Delete), std::string());
    }

    void drawer_rows_and_resize() {
        Fixture f;
        QTRY_VERIFY(f.loaded());
        auto* drawer = f.window->drawer();
        QVERIFY(!drawer->isVisible());
        // One job becomes the running one, two more wait; nothing runs them.
        for (const char* name : {"a.txt", "b.txt", "sub"})
            (void)f.app().transfers.queue_local_transfer(
                false, {ops::CopyItem{f.left + "/" + name, f.right + "/" + name, false}}, {false},
                ops::Refresh{kNoSide, kNoSide});
        f.window->send(msg::ModifiersChanged{});
        QTRY_VERIFY(drawer->isVisible());
        QCOMPARE(drawer->rows().size(), std::size_t{3});
        QCOMPARE(drawer->height(), 168);

        // Removing a waiting job leaves the others in order.
        const auto& waiting = f.app().transfers.waiting();
        QCOMPARE(waiting.size(), std::size_t{2});
        auto* remove = drawer->rows()[1]->findChild<QPushButton*>();
        QVERIFY(remove);
        QTest::mouseClick(remove, Qt::LeftButton);
        QTRY_COMPARE(drawer->rows().size(), std::size_t{2});
        QCOMPARE(f.app().transfers.waiting().size(), std::size_t{1});
        QCOMPARE(f.app().transfers.waiting().front().label.name, std::string("sub"));

        // Press on the handle, move up 60 px (over the panels), release there.
        QWidget* handle = drawer->handle();
        const QPoint start = handle->mapTo(f.window.get(), QPoint(20, 3));
        QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(20, 3));
        QTRY_VERIFY(f.app().drawer_resize.active);
        QTest::mouseMove(f.window.get(), start);
        QTest::mouseMove(f.window.get(), start - QPoint(0, 30));
        QTest::mouseMove(f.window.get(), start - QPoint(0, 60));
        QTest::mouseRelease(f.window.get(), Qt::LeftButton, {}, start - QPoint(0, 60));
        QTRY_VERIFY(!f.app().drawer_resize.active);
        QCOMPARE(f.app().config.queue_panel_height, 228.0f);
        QCOMPARE(drawer->height(), 228);
        QCOMPARE(ui::drawer_height(20), 48);
    }

    void a_long_queue_keeps_only_the_rows_in_view() {
        Fixture f;
        QTRY_VERIFY(f.loaded());
        auto* drawer = f.window->drawer();
        std::vector<ops::CopyItem> items;
        for (int i = 0; i < 5000; ++i)
            items.push_back({f.left + "/a.txt", f.right + "/copy-" + std::to_string(i), false});
        (void)f.app().transfers.queue_local_transfer(false, std::move(items), std::vector<bool>(5000),
                                                     ops::Refresh{kNoSide, kNoSide});
        f.window->send(msg::ModifiersChanged{});
        QTRY_VERIFY(drawer->isVisible());
        QCOMPARE(drawer->row_total(), std::size_t{5000});
        QVERIFY(drawer->row_widgets() < 20);
        QCOMPARE(drawer->rows()[1]->label()->text(), QStringLiteral("Copy a.txt"));
        // Scrolled to the end, the same few widgets show the last jobs.
        drawer->scroll_bar()->setValue(drawer->scroll_bar()->maximum());
        const auto last_id = f.app().transfers.waiting().back().id;
        auto rows = drawer->rows();
        QCOMPARE(rows.back()->id(), last_id);
        QVERIFY(drawer->row_widgets() < 20);
        // Remove on the last row removes that job.
        QTest::mouseClick(rows.back()->button(), Qt::LeftButton);
        QTRY_COMPARE(f.app().transfers.waiting().size(), std::size_t{4998});
        QVERIFY(f.app().transfers.waiting().back().id != last_id);
        // Quitting asks while jobs wait, also when the slot holds a finished one.
        const auto& running = *f.app().transfers.running();
        ops::ChainReport end;
        end.chain = running.chain;
        end.job_id = running.id;
        end.outcome = ops::JobOutcome::done();
        (void)f.app().transfers.apply_chain_report(std::move(end));
        f.key(Qt::Key_F10);
        QTRY_VERIFY(f.app().dialog && std::holds_alternative<dialog::Quit>(*f.app().dialog));
        QCOMPARE(f.window->dialog_overlay()->findChildren<QPushButton*>().size() > 0, true);
        bool shown = false;
        for (auto* b : f.window->dialog_overlay()->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Cancel && Quit")) shown = true;
        QVERIFY(shown);  // the label reads "Cancel & Quit", not a mnemonic
    }

    void a_failed_job_stays_until_it_is_closed() {
        Fixture f;
        QTRY_VERIFY(f.loaded());
        auto* drawer = f.window->drawer();
        auto jobs = f.app().transfers.queue_local_transfer(
            false, {ops::CopyItem{f.left + "/a.txt", f.right + "/x", false}, ops::CopyItem{f.left + "/b.txt", f.right + "/y", false}},
            {false, false}, ops::Refresh{kNoSide, kNoSide});
        QCOMPARE(jobs.size(), std::size_t{1});
        const auto first = jobs[0].id;
        // The first job failed and its worker took the second.
        auto chain = jobs[0].chain;
        QVERIFY(chain);
        auto next = chain->take_next();
        QVERIFY(next);
        ops::ChainReport r;
        r.chain = chain;
        r.job_id = next->first.job_id;
        r.label = next->first.label;
        r.flags = next->second;
        r.queue_id = next->first.queue_id;
        r.jobs_done = 1;
        r.failures = {{first, jobs[0].label, "disk full"}};
        f.window->send(msg::JobChainProgress{r});
        QTRY_VERIFY(f.app().transfers.running() && f.app().transfers.running()->id != first);
        // The next job took the slot; the failure is still shown, in red.
        QCOMPARE(f.app().transfers.failed().size(), std::size_t{1});
        QTRY_COMPARE(drawer->rows().size(), std::size_t{2});
        const auto second = f.app().transfers.running()->id;
        QCOMPARE(second, next->first.job_id);
        r.failures.clear();
        r.outcome = ops::JobOutcome::done();
        f.window->send(msg::JobChainProgress{r});
        f.window->send(msg::JobDismiss{second});  // the success closes by itself
        QTRY_VERIFY(!f.app().transfers.running());
        QVERIFY(drawer->isVisible());
        // The drawer is drawn at the frame rate: the row follows shortly.
        QTRY_COMPARE(drawer->rows().front()->status_text()->text(), QStringLiteral("Error: disk full"));
        auto* row = drawer->rows().front();
        QTest::mouseClick(row->button(), Qt::LeftButton);
        QTRY_VERIFY(f.app().transfers.failed().empty());
        QTRY_VERIFY(!drawer->isVisible());
    }

    void tabs_modifiers_and_window_size_follow_the_user() {
        Fixture f;
        QTRY_VERIFY(f.loaded());
        // A new tab shows in the strip at once.
        auto* bar = f.window->panel(kLeft)->tab_bar();
        QCOMPARE(bar->count(), 1);
        f.key(Qt::Key_T, Qt::ControlModifier);
        QTRY_COMPARE(bar->count(), 2);
        // A held shift clears when the window loses the keyboard.
        QTest::keyPress(f.window.get(), Qt::Key_Shift);
        QTRY_VERIFY(f.app().modifiers.shift);
        QEvent deactivate(QEvent::WindowDeactivate);
        QApplication::sendEvent(f.window.get(), &deactivate);
        QTRY_VERIFY(!f.app().modifiers.shift);
        // The first resize the user makes is saved.
        f.window->resize(1100, 720);
        QTRY_COMPARE(f.app().config.window_width, 1100.0f);
        QCOMPARE(f.app().config.window_height, 720.0f);
    }

    void columns_stay_under_their_headers_at_every_width() {
        Fixture f;
        QTRY_VERIFY(f.loaded());
        const QString out = QString::fromLocal8Bit(qgetenv("ZORVIK_TEST_OUTPUT"));
        const QString folder = out.isEmpty() ? QDir::currentPath() + QStringLiteral("/ui_window_test_output") : out;
        QDir().mkpath(folder);
        for (QSize size : {QSize(800, 600), QSize(1100, 720), QSize(1600, 1000)}) {
            f.window->resize(size);
            QTRY_COMPARE(f.window->size(), size);
            QCoreApplication::processEvents();
            auto* panel = f.window->panel(kLeft);
            auto* list = panel->row_list();
            auto* name = panel->header_button(SortKey::Name);
            auto* ext = panel->header_button(SortKey::Ext);
            // The name header is as wide as the name column, at least 140 px,
            // and the extension header starts where that column ends.
            const float cells = std::max(static_cast<float>(list->width()), 592.0f);
            const int name_width = static_cast<int>(cells - 452.0f);
            QVERIFY(name->width() >= 140);
            QCOMPARE(name->width(), name_width);
            QCOMPARE(ext->mapTo(panel, QPoint(0, 0)).x() - name->mapTo(panel, QPoint(0, 0)).x(), name_width);
            QCOMPARE(list->mapTo(panel, QPoint(0, 0)).x(), name->mapTo(panel, QPoint(0, 0)).x());
            const QString file = folder + QStringLiteral("/window-%1x%2.png").arg(size.width()).arg(size.height());
            QVERIFY(f.window->grab().save(file));
        }
        // A name with control characters stays on its line.
        QCOMPARE(ui::display_text("a\nb\x1b" "c\t"), QStringLiteral("a\\nb\\x1bc\\t"));
        QCOMPARE(ui::display_text("\xc2\x85x"), QStringLiteral("\\u{0085}x"));
    }

    // Start-up lists the shown tab of each side once; another restored tab
    // lists when it is selected.
    void start_up_lists_the_shown_tabs_and_toolkit_messages_reach_the_log() {
        config::Config cfg = config::default_config();
        cfg.left_tabs = {"/", "/tmp", "/"};
        cfg.right_tabs = {"/tmp", "/"};
        auto [app, task] = App::start(cfg, std::nullopt, default_app_env());
        TestRuntime<Message> rt([&](Message m) { return app->step(std::move(m)); });
        rt.submit(std::move(task));
        // One listing per side; the drive list waits for the window's
        // first frame.
        QCOMPARE(rt.pending_work(), std::size_t{2});
        rt.run_pending();
        QVERIFY(!app->panels[kLeft].active_tab().loading);
        rt.submit(app->select_tab(kLeft, 1));
        QVERIFY(rt.pending_work() >= 1);
        rt.run_pending();
        QCOMPARE(app->panels[kLeft].active_tab().location, std::string("/tmp"));
        QVERIFY(!app->panels[kLeft].active_tab().loading);

        QCOMPARE(ui::qt_log_target("qt.qpa.xcb"), std::string("qt::qpa::xcb"));
        QCOMPARE(ui::qt_log_target("default"), std::string("qt"));
        test_support::CaptureLog capture;
        ui::install_qt_log_handler();
        QLoggingCategory category("qt.widgets.test");
        qCWarning(category) << "a toolkit warning";
        bool seen = false;
        for (const auto& r : capture.records())
            if (r.target == "qt::widgets::test" && r.message.find("a toolkit warning") != std::string::npos) seen = true;
        qInstallMessageHandler(nullptr);
        QVERIFY(seen);
    }

    void an_empty_terminal_variable_is_started_and_its_failure_shown() {
        qputenv("TERMINAL", QByteArray());
        Fixture f;
        QTRY_VERIFY(f.loaded());
        f.window->send(msg::RunCommand{cmd::Command(cmd::CommandId::OpenTerminal)});
        QTRY_VERIFY(f.app().dialog && std::holds_alternative<dialog::Alert>(*f.app().dialog));
        const auto& alert = std::get<dialog::Alert>(*f.app().dialog);
        QVERIFY(alert.body.find("(from $TERMINAL)") != std::string::npos);
        qunsetenv("TERMINAL");
    }

    void job_status_texts_data() {
        QTest::addColumn<int>("case_no");
        QTest::newRow("one file, no bytes") << 0;
        QTest::newRow("three files") << 1;
        QTest::newRow("bytes") << 2;
        QTest::newRow("failed") << 3;
        QTest::newRow("preparing") << 4;
    }
    void job_status_texts() {
        QFETCH(int, case_no);
        ops::RunningJob j;
        ui::JobStatus want;
        switch (case_no) {
            case 0: j.files_total = 1; want = {"", true, 0.0f, false}; break;
            case 1: j.files_total = 3; j.files_done = 1; want = {"33%", true, 1.0f / 3.0f, false}; break;
            case 2: j.bytes_total = 2000; j.bytes_done = 500; want = {"500 B / 2.0 kB", true, 0.25f, false}; break;
            case 3: j.outcome = ops::JobOutcome::failed("disk full"); want = {"Error: disk full", false, 0, true}; break;
            case 4: j.phase = ops::JobPhase::Preparing; j.preparing_files = 4; j.preparing_bytes = 1500;
                want = {"Preparing\u2026 4 files, 1.5 kB", false, 0, false}; break;
        }
        const ui::JobStatus got = ui::job_status(j, false, 1);
        QCOMPARE(QString::fromStdString(got.text), QString::fromStdString(want.text));
        QCOMPARE(got.progress, want.progress);
        QCOMPARE(got.error, want.error);
        QVERIFY(std::abs(got.fraction - want.fraction) < 1e-6f);
    }

    void theme_follows_the_configuration() {
        Fixture f("light");
        QVERIFY(!f.window->theme()->dark);
        QVERIFY(qApp->palette().color(QPalette::Window).lightness() > 128);
        f.app().config.theme = "dark";
        f.window->send(msg::ThemeChanged{});
        QTRY_VERIFY(f.window->theme()->dark);
        QVERIFY(qApp->palette().color(QPalette::Window).lightness() < 128);
    }

    // The dialogs' style sheet is set when the first dialog opens, not at
    // start, and a theme changed while no dialog is open colours the next
    // one: its box in the window colour, its confirm button in the accent.
    void dialogs_take_the_theme_of_their_time() {
        Fixture f("light");
        QTRY_VERIFY(f.loaded());
        auto* overlay = f.window->dialog_overlay();
        QVERIFY(overlay->styleSheet().isEmpty());
        for (const bool dark : {false, true}) {
            if (dark) {
                f.app().config.theme = "dark";
                f.window->send(msg::ThemeChanged{});
                QTRY_VERIFY(f.window->theme()->dark);
            }
            f.key(Qt::Key_F7);
            QTRY_VERIFY(overlay->isVisible());
            const QImage box = overlay->container()->grab().toImage();
            QCOMPARE(box.pixelColor(8, 8).rgb(), f.window->theme()->palette.color(QPalette::Window).rgb());
            QPushButton* confirm = nullptr;
            for (auto* b : overlay->content()->findChildren<QPushButton*>())
                if (b->property("zorvik_kind").toString() == QStringLiteral("suggested")) confirm = b;
            QVERIFY(confirm);
            const QImage button = confirm->grab().toImage();
            QCOMPARE(button.pixelColor(3, button.height() / 2).rgb(), f.window->theme()->accent.rgb());
            f.key(Qt::Key_Escape);
            QTRY_VERIFY(!overlay->isVisible());
        }
    }

    void toolbar_follows_the_active_file_system() {
        Fixture f;
        QTRY_VERIFY(f.loaded());
        auto* tb = f.window->toolbar();
        QVERIFY(tb->button(0)->isEnabled());
        QVERIFY(tb->button(1)->isEnabled());
        // The left side shows search results: Terminal and Attributes are off.
        f.app().panels[kLeft].active_tab().vfs = std::make_shared<vfs::ResultsVfs>(
            std::vector<std::string>{f.left + "/a.txt"}, "search");
        f.window->send(msg::ModifiersChanged{});
        QTRY_VERIFY(!tb->button(0)->isEnabled());
        QVERIFY(!tb->button(1)->isEnabled());
        for (std::size_t i = 2; i < 10; ++i) QVERIFY(tb->button(i)->isEnabled());
        // Tab to the local right side turns them on at once.
        f.key(Qt::Key_Tab);
        QTRY_COMPARE(f.app().active_side, kRight);
        QVERIFY(tb->button(0)->isEnabled());
        QVERIFY(tb->button(1)->isEnabled());
    }
};

QTEST_MAIN(WindowTest)
#include "ui_window_test.moc"
