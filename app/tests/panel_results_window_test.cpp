// The panel over file systems that are not a plain local folder, in the real
// window: a listing that stopped at the file system's entry limit or left
// out records it could not read says so in the status line, and a
// search-results tab finds, shows and describes its hits by their file names.
#include <QtTest/QtTest>

#include <sys/stat.h>

#include <QApplication>
#include <QLabel>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "crash/crash_report.hpp"
#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "null_vfs.hpp"
#include "ui/main_window.hpp"
#include "ui/panel_view.hpp"
#include "vfs/local_vfs.hpp"
#include "vfs/results_vfs.hpp"
#include "zorvik/plugin_host/manifest.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik;
using namespace zorvik::app;
using zorvik::env::default_app_env;
namespace fs = std::filesystem;

namespace {

// A file system whose listing left entries out, as a plugin's does: it
// stopped at its entry limit, or had records it could not read.
class LeftOutVfs : public app_tests::NullVfs {
public:
    // The two values are reported unchanged with the same three entries, so a test picks one kind
    // of incomplete listing by its arguments: (true, 0) for a cut one, (false, 7) for seven
    // unreadable records.
    LeftOutVfs(bool cut, std::uint32_t unreadable) : cut_(cut), unreadable_(unreadable) {}
    std::string scheme() const override { return "cut"; }
    // The path is ignored and the listing succeeds with three entries, which is where the 3 in the
    // expected "listing cut at 3 entries" comes from. Changing the names array changes that text.
    Result<vfs::CheckedListing> list_checked(const std::string&) override {
        vfs::CheckedListing out;
        for (const char* n : {"a", "b", "c"}) {
            vfs::VfsEntry e;
            e.name = n;
            e.size = 1;
            out.entries.push_back(e);
        }
        out.cut = cut_;
        out.unreadable = unreadable_;
        return out;
    }
    // Drops the cut and unreadable marks and keeps only the entries. The result is dereferenced
    // unchecked because list_checked above has no failing path.
    Result<std::vector<vfs::VfsEntry>> list(const std::string& p) override {
        auto r = list_checked(p);
        return std::move(r->entries);
    }

private:
    bool cut_;
    std::uint32_t unreadable_;
};

// A real main window over a temporary folder, with one tab per panel. The folder is declared
// before the window, so it is destroyed after it and the tabs' directories outlast the window.
struct Window {
    test_support::TempFolder root;
    std::unique_ptr<ui::MainWindow> window;

    // `adjust` edits the default environment before App::start receives it, which is how a test
    // swaps in its own hooks. An empty function leaves the defaults.
    explicit Window(std::function<void(AppEnv&)> adjust = {}) {
        fs::create_directories(root.sub("left"));
        fs::create_directories(root.sub("right"));
        config::Config cfg;
        cfg.left_tabs = {root.sub("left")};
        cfg.right_tabs = {root.sub("right")};
        AppEnv env = default_app_env();
        if (adjust) adjust(env);
        window = std::make_unique<ui::MainWindow>(App::start(cfg, std::nullopt, env));
        window->on_exit = [] {};
        window->resize(1280, 800);
        window->show();
        window->activateWindow();
        QCoreApplication::processEvents();
    }
    App& app() { return window->app(); }
    Tab& left() { return app().panels[kLeft].active_tab(); }
    // Looks at the active tab of each panel only; a tab in the background does not count.
    bool loaded() {
        for (auto& p : app().panels)
            if (p.active_tab().loading) return false;
        return true;
    }
    // The left tab shows `vfs` at its root.
    void show(VfsPtr vfs) {
        // Waits out the window's own first listings, so none is still pending when the tab's file
        // system is swapped underneath it.
        QTRY_VERIFY(loaded());
        left().vfs = std::move(vfs);
        left().location = "/";
        // Assigning the two fields lists nothing by itself; the reread message makes the panel
        // load from them.
        window->send(msg::Panel{panel::Reread{}, kLeft});
        QTRY_VERIFY(!left().loading);
    }
    void type(const QString& text) {
        // Keys go to the widget that has focus, as a user's would, and to the window itself when
        // nothing has it.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
        QTest::keyClicks(target, text);
        QCoreApplication::processEvents();
    }
};

}  // namespace

// Each test builds its own Window, so tabs, cursor and replaced hooks do not carry over from one
// test to the next.
class PanelResultsWindowTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this once before the tests. The expected status texts are English, so the
    // catalogue must be in place before a window is built.
    void initTestCase() { i18n::install_catalogues("en"); }

    void a_listing_that_left_entries_out_says_so_with_its_count() {
        struct Case {
            bool cut;
            std::uint32_t unreadable;
            QString said;
        };
        // One case for the cut and two for unreadable records, since the wording changes with the
        // count: 1 gives "1 listing line", 7 gives "7 listing lines".
        for (const Case& c : {Case{true, 0, QStringLiteral("listing cut at 3 entries")},
                              Case{false, 1, QStringLiteral("1 listing line could not be read")},
                              Case{false, 7, QStringLiteral("7 listing lines could not be read")}}) {
            Window w;
            w.show(std::make_shared<LeftOutVfs>(c.cut, c.unreadable));
            QTRY_VERIFY2(w.window->panel(kLeft)->status_label()->text().contains(c.said),
                         qPrintable(w.window->panel(kLeft)->status_label()->text()));
            // A full listing of the same tab drops the notice.
            w.left().vfs = vfs::LocalVfs::shared();
            // File system and location change together: the tab stood at "/", which on the local
            // file system would be the machine's root instead of the empty test folder.
            w.left().location = w.root.sub("left");
            w.window->send(msg::Panel{panel::Reread{}, kLeft});
            QTRY_VERIFY(!w.window->panel(kLeft)->status_label()->text().contains(c.said));
            // The tab's own marks must be reset too, not just the text in the label.
            QVERIFY(!w.left().listing_cut);
            QCOMPARE(w.left().listing_unreadable, 0u);
        }
    }

    // The first listing of an archive, at its root, says so too.
    void an_archive_whose_root_is_cut_says_so_when_entered() {
        // Both hooks ignore their arguments: any file sniffs as a zip, and opening any archive
        // gives the cut listing. The two bytes written to big.zip therefore need not form a real
        // archive.
        Window w([](AppEnv& env) {
            env.sniff_mime = [](const std::string&) { return std::string("application/zip"); };
            env.open_archive = [](const std::string&, const std::string&) -> VfsPtr { return std::make_shared<LeftOutVfs>(true, 0); };
        });
        w.root.write("left/big.zip", "PK");
        plugin_host::PluginManifest zip;
        zip.id = "zip";
        zip.name = "Zip";
        zip.kind = plugin_host::PluginKind::Packer;
        zip.exe = "/opt/zipvane";
        zip.packer = plugin_host::PackerSpec{};
        zip.packer->extensions = {"zip"};
        zip.packer->mime = {"application/zip"};
        w.app().manifests = {zip};
        QTRY_VERIFY(w.loaded());
        // big.zip was written after the window started, so the first listing may lack it.
        w.window->send(msg::Panel{panel::Reread{}, kLeft});
        // Searches by row, since SetCursor takes a row. A row may have no entry, hence the check
        // on `e` before its name is read.
        const auto row_of_zip = [&]() -> std::optional<std::size_t> {
            for (std::size_t r = 0; r < w.left().row_count(); ++r)
                if (const auto e = w.left().entry_at_row(r); e && e->name == "big.zip") return r;
            return std::nullopt;
        };
        QTRY_VERIFY(row_of_zip().has_value());
        w.window->send(msg::Panel{panel::SetCursor{*row_of_zip()}, kLeft});
        w.window->send(msg::Panel{panel::OpenCursor{}, kLeft});
        // The changed scheme shows that the archive was entered. It is awaited before `loading`,
        // which could still be false from the previous folder's listing.
        QTRY_COMPARE(w.left().vfs->scheme(), std::string("cut"));
        QTRY_VERIFY(!w.left().loading);
        QVERIFY(w.left().listing_cut);
        QTRY_VERIFY(w.window->panel(kLeft)->status_label()->text().contains(QStringLiteral("listing cut at 3 entries")));
    }

    void search_hits_are_found_shown_and_described_by_their_names() {
        Window w;
        const std::string one = w.root.write("one/report.txt", "1");
        const std::string two = w.root.write("two/report.txt", "22");
        const std::string other = w.root.write("0/alpha.txt", "333");  // listed first
        // Mode 0640 differs from the usual default for new files, so the permission cell checked
        // below has to come from this file.
        QCOMPARE(::chmod(two.c_str(), 0640), 0);
        w.show(std::make_shared<vfs::ResultsVfs>(std::vector<std::string>{other, one, two}, "search"));
        QTRY_COMPARE(w.left().entries.size(), std::size_t{3});

        // The same name in two folders: each row names its folder.
        std::vector<std::string> cells;
        // Three hits, and room for one row without an entry, which is skipped. Entry names here
        // are full paths, so comparing with `two` picks one of the two report.txt files.
        for (std::size_t row = 0; row < 4; ++row) {
            const auto e = w.left().entry_at_row(row);
            if (!e || e->name != two) continue;
            auto texts = ui::list_row(w.left(), row, 2000, {}, false, 1);
            QVERIFY(texts.cells[0].find("report") != std::string::npos);
            QVERIFY2(texts.cells[0].find(w.root.sub("two")) != std::string::npos, texts.cells[0].c_str());
            QCOMPARE(texts.cells[1], std::string("txt"));
            // Its own permission bits, not a blank mask.
            QCOMPARE(texts.cells[4], std::string("-rw-r-----"));
            cells.push_back(texts.cells[0]);
        }
        // Without this, the loop would pass unchecked if no row matched.
        QCOMPARE(cells.size(), std::size_t{1});

        // Quick search by the file name moves the cursor to a hit.
        w.window->activateWindow();
        w.type(QStringLiteral("rep"));
        QTRY_VERIFY(w.left().cursor_entry().has_value());
        const auto name = w.left().cursor_name();
        // Either report.txt will do, as both file names start with "rep". The full paths do not,
        // and alpha.txt does not match, so a cursor resting there fails.
        QVERIFY(name && (*name == one || *name == two));
    }

    // A background task that throws leaves a crash report, and the window
    // goes on.
    void a_task_that_throws_writes_a_crash_report() {
        test_support::TempFolder data;
        // Set before the window starts, so that crash_dir resolves inside the temporary folder, as
        // the check on its prefix confirms.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data.path()));
        Window w([](AppEnv& env) {
            env.check_update = []() -> self_update::CheckResult {
                throw std::runtime_error("checker blew up");
            };
        });
        w.window->send(msg::CheckForUpdates{true});
        const auto dir = crash::crash_dir();
        QVERIFY(dir && dir->starts_with(data.path()));
        const fs::path crashes = *dir;
        // The report is awaited because the task runs in the background. The directory test comes
        // first: is_empty throws on a path that does not exist.
        QTRY_VERIFY(fs::is_directory(crashes) && !fs::is_empty(crashes));
        std::string report;
        for (const auto& f : fs::directory_iterator(crashes)) {
            QVERIFY(f.path().filename().string().starts_with("panic-"));
            std::ifstream in(f.path());
            report.assign(std::istreambuf_iterator<char>(in), {});
        }
        QVERIFY2(report.find("checker blew up") != std::string::npos, report.c_str());
        QVERIFY(w.window->isVisible());
        // The variable belongs to the whole process and would otherwise still name a deleted
        // folder once this test ends.
        qunsetenv("XDG_DATA_HOME");
    }
};

QTEST_MAIN(PanelResultsWindowTest)
#include "panel_results_window_test.moc"
