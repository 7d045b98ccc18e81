// The real window with the real sevenvane plugin: Enter on a .7z made by
// 7zz opens it, F5 copies out of it and into it, F8 deletes inside it.
#include <QtTest/QtTest>

#include <QApplication>
#include <QLineEdit>

#include <cstdlib>
#include <filesystem>

#include "window_driver.hpp"

using namespace zorvik;
using namespace zorvik::app;
using namespace zorvik::test_window;
namespace fs = std::filesystem;

// Drives one application window through a round trip with an archive: open it, copy a file out,
// delete a file inside, copy a file in. Qt runs the slots in the order they are declared, and they
// share the window and its state, so they cannot be reordered or run alone. The first leaves the
// right panel inside pack.7z with the keyboard there; the second deletes in that panel; the third
// goes back to the left panel and copies across. At the end 7zz extracts the archive to confirm
// the result on disk.
class WindowTest : public QObject, public test_window::WindowDriver {
    Q_OBJECT

    std::string left_, right_;

    // Reloading the panels after a job never moves the keyboard.
    void still_on(PanelSide side) { QCOMPARE(app().active_side, side); }

private slots:
    void initTestCase() {
        // A skip in initTestCase skips the whole class.
        if (!have_tool("7zz")) QSKIP("7zz is not installed");
        left_ = root() + "/left";
        right_ = root() + "/right";
        write_file(left_ + "/into.txt", "copied into the archive\n");
        const std::string staging = root() + "/staging";
        // The closing "end" after the long run shows that the tail of the file arrived too.
        write_file(staging + "/inner.txt", std::string(100000, 'z') + "end\n");
        write_file(staging + "/folder/deep.txt", "deep\n");
        write_file(staging + "/gone.txt", "deleted by F8\n");
        fs::create_directories(right_);
        // The cd makes 7zz store the names without a folder prefix, so inner.txt sits at the
        // archive's root, where the cursor looks for it.
        const std::string cmd =
            "cd '" + staging + "' && 7zz a -bd -y '" + right_ + "/pack.7z' inner.txt folder gone.txt >/dev/null";
        QCOMPARE(std::system(cmd.c_str()), 0);
        open(left_, right_);
        QVERIFY(window);
        QTRY_VERIFY(idle());
    }
    void cleanupTestCase() { window.reset(); }

    void enter_opens_the_archive_and_f5_copies_out() {
        if (!have_tool("7zz")) QSKIP("7zz is not installed");
        QVERIFY(fs::exists(app_dir() + "/plugins/sevenvane"));
        QVERIFY(fs::exists(app_dir() + "/plugins/sevenvane.toml"));
        key(Qt::Key_Tab);
        QTRY_COMPARE(app().active_side, kRight);
        QVERIFY(cursor_to("pack.7z"));
        key(Qt::Key_Return);
        // A scheme other than "file" shows that the panel has moved from the disk into the
        // archive.
        QTRY_VERIFY_WITH_TIMEOUT(app().panels[kRight].active_tab().vfs->scheme() != "file", 15000);
        QTRY_VERIFY(idle());
        QVERIFY2(cursor_to("inner.txt"), describe_dialog().c_str());
        key(Qt::Key_F5);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::CopyMove>(*app().dialog));
        key(Qt::Key_Return);
        // The file can exist before all of its data is written, so the window must also be idle
        // before the content is compared.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(left_ + "/inner.txt") && idle(), 15000);
        QCOMPARE(read_file(left_ + "/inner.txt"), std::string(100000, 'z') + "end\n");
    }

    void f8_deletes_inside_it() {
        QVERIFY(cursor_to("gone.txt"));
        key(Qt::Key_F8);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::Delete>(*app().dialog));
        key(Qt::Key_Return);
        // Waits for the reloaded panel to drop the name, not just for the dialog to close.
        QTRY_VERIFY_WITH_TIMEOUT(!listed(kRight, "gone.txt") && idle(), 15000);
        QVERIFY2(!app().dialog, describe_dialog().c_str());
    }

    void f5_copies_into_it() {
        key(Qt::Key_Tab);
        QTRY_COMPARE(app().active_side, kLeft);
        QVERIFY(cursor_to("into.txt"));
        key(Qt::Key_F5);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::CopyMove>(*app().dialog));
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(listed(kRight, "into.txt") && idle(), 15000);
        QVERIFY2(!app().dialog, describe_dialog().c_str());
        // 7zz agrees with what the window shows.
        const std::string out = root() + "/check";
        const std::string cmd = "7zz x -bd -y -o'" + out + "' '" + right_ + "/pack.7z' >/dev/null";
        QCOMPARE(std::system(cmd.c_str()), 0);
        QCOMPARE(read_file(out + "/into.txt"), std::string("copied into the archive\n"));
        // Shows that the earlier F8 changed the archive itself and not only the panel.
        QVERIFY(!fs::exists(out + "/gone.txt"));
        QCOMPARE(read_file(out + "/folder/deep.txt"), std::string("deep\n"));
    }
};

int main(int argc, char** argv) { return test_window::run_window_test<WindowTest>(argc, argv, "zorvik-7z-window-"); }

#include "window_test.moc"
