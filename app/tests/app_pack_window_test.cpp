// The pack and attributes dialogs in the real window over the real plugins:
// marked files packed with ctrl+F5 into a password-protected zip and into a
// tar, with the job in the transfers drawer and the archive opened in the
// other panel; alt+Enter changes a file's mode and the panel lists it again.
// With ZORVIK_SCREENSHOT_DIR set, the dialogs are saved there as images.
#include <QtTest/QtTest>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/dialog_view.hpp"
#include "ui/drawer.hpp"
#include "ui/main_window.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik;
using namespace zorvik::app;
using zorvik::env::default_app_env;
namespace fs = std::filesystem;

// QtTest runs each private slot as a test, with init() before it and cleanup() after it. The
// window is new for each test, while root_ lasts for the whole run, so every test works in a
// subfolder of its own. Input goes in through widgets or messages, and results are read from the
// App behind the window, from its widgets and from the disk.
class PackWindowTest : public QObject {
    Q_OBJECT

    test_support::TempFolder root_;
    std::unique_ptr<ui::MainWindow> window_;
    std::string folder_;

    App& app() { return window_->app(); }
    // Fetched from the overlay on each call instead of being kept, so lookups search whatever form
    // is on show at that moment.
    QWidget* content() { return window_->dialog_overlay()->content(); }
    template <class D>
    bool open() {
        // Asks the App's state, not the widgets, so a test waits on this before it touches the
        // form's controls.
        return app().dialog && std::holds_alternative<D>(*app().dialog);
    }
    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        // Keys go to the focused widget, as they would from a keyboard, and to the window when
        // nothing has focus. A test that needs a key to land in a certain input must see to its
        // focus first.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window_.get();
        QTest::keyClick(target, k, mods);
        QCoreApplication::processEvents();
    }
    // Matches the visible label or the object name, and gives null if neither fits. Labels such as
    // "Zip archive" depend on the English catalogue that init() installs.
    QPushButton* button(const QString& text_or_name) {
        for (auto* b : content()->findChildren<QPushButton*>())
            if (b->text() == text_or_name || b->objectName() == text_or_name) return b;
        return nullptr;
    }
    QLineEdit* field(const QString& name) { return content()->findChild<QLineEdit*>(name); }
    void cursor_to(const std::string& name) {
        // The cursor is set by row, which is not assumed to equal an index into `entries`; a row
        // without an entry is skipped.
        for (std::size_t r = 0; r < app().active_tab().row_count(); ++r)
            if (auto e = app().active_tab().entry_at_row(r); e && e->name == name) {
                window_->send(msg::Panel{panel::SetCursor{r}, app().active_side});
                return;
            }
        // QFAIL records the failure but returns from this helper only, so the calling test carries
        // on with the cursor where it was.
        QFAIL(("no entry " + name).c_str());
    }
    void shot(const char* name) {
        const char* dir = std::getenv("ZORVIK_SCREENSHOT_DIR");
        if (!dir) return;
        // Lets pending layout and paint events run first, so the image shows the current state of
        // the dialog.
        QCoreApplication::processEvents();
        window_->grab().save(QString::fromLocal8Bit(dir) + "/" + QString::fromLatin1(name) + ".png");
    }
    bool listed(const Tab& t, const std::string& name) {
        for (const auto& e : t.entries)
            if (e.name == name) return true;
        return false;
    }

private slots:
    void init() {
        i18n::install_catalogues("en");
        // A fresh folder name keeps the archives of one test out of the listing of the next, since
        // root_ is shared between them.
        folder_ = root_.mkdir("w" + std::to_string(std::rand()));
        // root_.write takes paths relative to the root, so only the last component of folder_ is
        // put in front of the file name.
        root_.write(fs::path(folder_).filename().string() + "/report.txt", "numbers\n");
        root_.write(fs::path(folder_).filename().string() + "/notes/a.md", "# a\n");
        // The mode is then set explicitly, because the umask would otherwise decide it and the
        // attributes test expects to start from exactly 0644.
        root_.write(fs::path(folder_).filename().string() + "/run.sh", "#!/bin/sh\n");
        ::chmod((folder_ + "/run.sh").c_str(), 0644);
        config::Config cfg;
        cfg.left_tabs = {folder_};
        // The right panel starts one level up, in the parent folder, so a test that needs folder_
        // there has to send it first.
        cfg.right_tabs = {root_.path()};
        auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
        AppEnv env = default_app_env(host);
        // Nothing is saved to disk: the stub ignores the settings and returns an empty optional.
        env.save_config = [](const std::string&, const config::Config&, std::uint64_t) {
            return std::optional<std::string>();
        };
        auto started = App::start(cfg, std::nullopt, env);
        // This must come before the move into the window below. After that, `started` no longer
        // holds the App, which is then reached through app().
        started.first->program_dir = test_support::app_dir();
        started.first->manifests = plugin_host::load_plugin_manifests(test_support::app_dir(), std::nullopt);
        window_ = std::make_unique<ui::MainWindow>(std::move(started));
        window_->on_exit = [] {};
        window_->resize(1100, 720);
        window_->show();
        window_->activateWindow();
        // The folder is listed asynchronously. Waiting for entries as well as for the end of
        // loading makes sure that cursor_to() has rows to search.
        QTRY_VERIFY(!app().active_tab().loading && !app().active_tab().entries.empty());
    }
    void cleanup() { window_.reset(); }

    void marked_files_pack_into_a_locked_zip_through_the_drawer() {
        cursor_to("report.txt");
        key(Qt::Key_Insert);
        cursor_to("notes");
        key(Qt::Key_Insert);
        // The cursor was placed before each Insert, so the two marks do not depend on where that
        // key leaves it.
        QCOMPARE(app().active_tab().marked.size(), std::size_t{2});
        key(Qt::Key_F5, Qt::ControlModifier);
        QTRY_VERIFY(open<dialog::Pack>());
        auto* name = window_->dialog_overlay()->input();
        QVERIFY(name);
        QTRY_VERIFY(name->hasFocus());
        QCOMPARE(name->text().toStdString(), fs::path(folder_).filename().string());
        // Selecting the suggested name first makes the typed text replace it instead of adding to
        // it.
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("bundle"));

        auto* zip = button(QStringLiteral("Zip archive"));
        QVERIFY(zip);
        zip->click();
        // The encryption box belongs to packers that support a password, and the password inputs
        // appear once it is ticked, so each step waits for its widget before using it.
        QTRY_VERIFY(content()->findChild<QCheckBox*>(QStringLiteral("pack-encrypt")));
        content()->findChild<QCheckBox*>(QStringLiteral("pack-encrypt"))->click();
        QTRY_VERIFY(field(QStringLiteral("pack-password")));
        QCOMPARE(field(QStringLiteral("pack-password"))->echoMode(), QLineEdit::Password);
        QTest::keyClicks(field(QStringLiteral("pack-password")), QStringLiteral("s3cret"));
        // One character short on purpose: "s3cre" differs from "s3cret", so the warning shows and
        // the button is disabled. Typing the missing "t" further down makes the two equal.
        QTest::keyClicks(field(QStringLiteral("pack-confirm-input")), QStringLiteral("s3cre"));
        // The pointer is used again after the next edit, so the form has to hide and show this
        // same label, not build a new one.
        auto* mismatch = content()->findChild<QLabel*>(QStringLiteral("pack-mismatch"));
        QTRY_VERIFY(mismatch && mismatch->isVisible());
        QVERIFY(!button(QStringLiteral("pack-confirm"))->isEnabled());
        shot("pack-dialog-mismatch");
        // Enter with the form invalid leaves it open.
        key(Qt::Key_Return);
        QVERIFY(open<dialog::Pack>());
        QTest::keyClicks(field(QStringLiteral("pack-confirm-input")), QStringLiteral("t"));
        QTRY_VERIFY(button(QStringLiteral("pack-confirm"))->isEnabled());
        QVERIFY(!mismatch->isVisible());
        shot("pack-dialog");
        button(QStringLiteral("pack-confirm"))->click();

        QTRY_VERIFY_WITH_TIMEOUT(!open<dialog::Pack>(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(app().transfers.running(), 5000);
        // The job stays in running() after it ends; the outcome being filled in is what marks the
        // end.
        QTRY_VERIFY_WITH_TIMEOUT(app().transfers.running() && app().transfers.running()->outcome, 20000);
        QVERIFY2(app().transfers.running()->outcome->is_done(), app().transfers.running()->outcome->message.c_str());
        QVERIFY(window_->drawer()->isVisible());
        shot("pack-drawer");
        const std::string archive = folder_ + "/bundle.zip";
        QVERIFY(fs::exists(archive));
        QCOMPARE(std::system(("7zz t -p's3cret' '" + archive + "' >/dev/null").c_str()), 0);
        // A wrong password must make 7-Zip exit with an error. Its error output is silenced here
        // only, because this failure is expected.
        QVERIFY(std::system(("7zz t -p'nope' '" + archive + "' >/dev/null 2>&1").c_str()) != 0);
        // A successful pack clears the marks, and the new archive shows up in the panel without
        // the test asking for a refresh.
        QVERIFY(app().active_tab().marked.empty());
        QTRY_VERIFY_WITH_TIMEOUT(listed(app().active_tab(), "bundle.zip"), 10000);
        QCOMPARE(app().config.pack.last_packer, std::string("zip"));
    }

    void a_tar_opens_in_the_other_panel_and_an_existing_name_asks_first() {
        cursor_to("report.txt");
        key(Qt::Key_F5, Qt::ControlModifier);
        QTRY_VERIFY(open<dialog::Pack>());
        // With nothing marked, the entry under the cursor is packed, and its name without the
        // extension is suggested.
        QCOMPARE(window_->dialog_overlay()->input()->text(), QStringLiteral("report"));
        button(QStringLiteral("Tar"))->click();
        QTRY_VERIFY(!content()->findChild<QCheckBox*>(QStringLiteral("pack-encrypt")));
        // Enter in the name input packs.
        QTest::mouseClick(window_->dialog_overlay()->input(), Qt::LeftButton);
        QTRY_VERIFY(window_->dialog_overlay()->input()->hasFocus());
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(app().transfers.running() && app().transfers.running()->outcome, 20000);
        QVERIFY(app().transfers.running()->outcome->is_done());
        QVERIFY(fs::exists(folder_ + "/report.tar"));

        // The same name again: the form asks before replacing.
        QTRY_VERIFY_WITH_TIMEOUT(listed(app().active_tab(), "report.tar"), 10000);
        cursor_to("report.txt");
        key(Qt::Key_F5, Qt::ControlModifier);
        QTRY_VERIFY(open<dialog::Pack>());
        // No packer is chosen this time. The clash with report.tar comes up only because the form
        // starts with Tar, the packer used last.
        key(Qt::Key_Return);
        QTRY_VERIFY(content()->findChild<QLabel*>(QStringLiteral("pack-exists")));
        QCOMPARE(button(QStringLiteral("pack-confirm"))->text(), QStringLiteral("Overwrite"));
        shot("pack-exists");
        button(QStringLiteral("pack-cancel"))->click();
        QTRY_VERIFY(!app().dialog);

        // The other panel goes to the folder and enters the archive.
        window_->send(msg::Panel{panel::GoTo{folder_}, app().other_side()});
        QTRY_VERIFY(listed(app().panels[kRight].active_tab(), "report.tar"));
        if (app().active_side != kRight) window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::SwitchPanels)});
        QTRY_VERIFY(app().active_side == kRight && !app().active_tab().loading);
        QTRY_VERIFY(listed(app().active_tab(), "report.tar"));
        cursor_to("report.tar");
        key(Qt::Key_Return);
        // Entering the archive moves the tab from the "file" scheme to that of another file
        // system. Its entries are ready only once loading has ended too.
        QTRY_VERIFY_WITH_TIMEOUT(app().active_tab().vfs->scheme() != "file" && !app().active_tab().loading, 15000);
        QVERIFY(listed(app().active_tab(), "report.txt"));
    }

    void the_attributes_dialog_changes_a_mode() {
        cursor_to("run.sh");
        key(Qt::Key_Return, Qt::AltModifier);
        QTRY_VERIFY(open<dialog::Attributes>());
        auto* octal = window_->dialog_overlay()->input();
        QVERIFY(octal);
        QCOMPARE(octal->text(), QStringLiteral("0644"));
        // The object name carries the bit in octal: 100 is execute for the owner. Ticking it turns
        // 0644 into 0744.
        auto* exec = content()->findChild<QCheckBox*>(QStringLiteral("attr-bit-100"));
        QVERIFY(exec && !exec->isChecked());
        exec->click();
        QTRY_COMPARE(octal->text(), QStringLiteral("0744"));
        // A text that is not octal shows its error and leaves the boxes.
        octal->selectAll();
        // 9 is not an octal digit. The boxes keep the last valid mode, 0744, so owner execute
        // stays ticked.
        QTest::keyClicks(octal, QStringLiteral("9"));
        auto* error = content()->findChild<QLabel*>(QStringLiteral("attr-octal-invalid"));
        QTRY_VERIFY(error && error->isVisible());
        QVERIFY(exec->isChecked());
        shot("attributes-invalid");
        octal->selectAll();
        QTest::keyClicks(octal, QStringLiteral("0754"));
        QTRY_VERIFY(!error->isVisible());
        // The middle digit went from 4 to 5, which adds 0010, execute for the group. The typed
        // text must therefore have reached the boxes.
        QVERIFY(content()->findChild<QCheckBox*>(QStringLiteral("attr-bit-10"))->isChecked());
        shot("attributes");
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!app().dialog, 5000);
        const std::string script = folder_ + "/run.sh";
        // Reads the disk afresh on each call, so the wait below can poll it. A failed stat gives
        // 0, which cannot pass for 0754.
        auto mode = [&] {
            struct stat st {};
            return ::stat(script.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
        };
        QTRY_COMPARE_WITH_TIMEOUT(mode(), 0754u, 5000);
        // The panel may list the file again some time after the disk has changed, so it gets a
        // wait of its own. The macro evaluates the whole lambda call on each try and thus sees
        // refreshed entries.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const auto& e : app().active_tab().entries)
                    if (e.name == "run.sh") return (e.mode & 07777) == 0754;
                return false;
            }(),
            5000);
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(PackWindowTest)
#include "app_pack_window_test.moc"
