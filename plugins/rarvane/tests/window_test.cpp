// The real window opens an ISO image and a RAR archive through the built
// plugins: Enter goes in, F5 copies a file out, F7 inside is refused as on a
// read-only file system, and ".." comes back out.
#include <QtTest/QtTest>

#include <QApplication>
#include <QLineEdit>

#include <cstdlib>
#include <filesystem>

#include "rar_maker.hpp"
#include "window_driver.hpp"

using namespace zorvik;
using namespace zorvik::app;
using namespace zorvik::test_window;
namespace fs = std::filesystem;

class ReadOnlyArchivesTest : public QObject, public test_window::WindowDriver {
    Q_OBJECT

    std::string left_, right_;

    // Enter on the archive, F5 on `inside`, F7 refused, ".." back out.
    void open_copy_and_leave(const std::string& archive, const std::string& inside, const std::string& expected) {
        window->send(msg::ReloadSide{kLeft});
        QTRY_VERIFY_WITH_TIMEOUT(listed(kLeft, archive), 15000);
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
        QCOMPARE(read_file(right_ + "/" + inside), expected);

        key(Qt::Key_F7);
        QTRY_VERIFY(window->dialog_overlay()->input());
        QTest::keyClicks(window->dialog_overlay()->input(), QStringLiteral("newdir"));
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
        left_ = root() + "/left";
        right_ = root() + "/right";
        fs::create_directories(left_);
        fs::create_directories(right_);
        open(left_, right_);
        QVERIFY(window);
        QTRY_VERIFY(idle());
    }

    void cleanupTestCase() { window.reset(); }

    void iso_image_opens_copies_and_refuses_changes() {
        if (std::system("command -v xorriso >/dev/null 2>&1") != 0) QSKIP("xorriso is not installed");
        QVERIFY(fs::exists(app_dir() + "/plugins/isovane.toml"));
        const std::string staging = root() + "/iso-src";
        write_file(staging + "/disc.txt", std::string(300000, 'i') + "end\n");
        const std::string cmd = "xorriso -as mkisofs -quiet -J -R -o '" + left_ + "/disc.iso' '" + staging + "'";
        QCOMPARE(std::system(cmd.c_str()), 0);
        open_copy_and_leave("disc.iso", "disc.txt", read_file(staging + "/disc.txt"));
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
    return test_window::run_window_test<ReadOnlyArchivesTest>(argc, argv, "zorvik-readonly-");
}

#include "window_test.moc"
