// The real window opens an ISO image and a RAR archive through the built
// plugins: Enter goes in, F5 copies a file out, F7 inside is refused as on a
// read-only file system, and ".." comes back out. F5 of a folder copies its
// whole tree out (the copy engine's batches), every file as it was packed.
#include <QtTest/QtTest>

#include <QApplication>
#include <QLineEdit>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "rar_maker.hpp"
#include "window_driver.hpp"

using namespace zorvik;
using namespace zorvik::app;
using namespace zorvik::test_window;
namespace fs = std::filesystem;

// The slots share one window and two directories, left_ for archives and right_ for what is copied
// out, so each slot must end with the left panel back on the plain file system and use names no
// other slot uses. The helpers drive the window by keys and poll its state, since listing, opening
// and copying finish later in the event loop.
class ReadOnlyArchivesTest : public QObject, public test_window::WindowDriver {
    Q_OBJECT

    std::string left_, right_;

    // Enter on the archive, F5 on `inside` and confirm; the copy is over
    // once its target is there and nothing runs.
    void enter_and_copy(const std::string& archive, const std::string& inside, int timeout_ms) {
        // The archive was written to disk behind the panel's back, so the listing has to be
        // reloaded before the cursor can find it.
        window->send(msg::ReloadSide{kLeft});
        QTRY_VERIFY_WITH_TIMEOUT(listed(kLeft, archive), 15000);
        QTRY_VERIFY(idle());
        QVERIFY(cursor_to(archive));
        key(Qt::Key_Return);
        // The tab's scheme stops being "file" once the archive's own file system has taken over;
        // keys sent earlier would still act on the directory.
        QTRY_VERIFY_WITH_TIMEOUT(app().panels[kLeft].active_tab().vfs->scheme() != "file", 15000);
        QTRY_VERIFY(idle());
        QVERIFY2(cursor_to(inside), alert_text().c_str());
        key(Qt::Key_F5);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::CopyMove>(*app().dialog));
        key(Qt::Key_Return);
        // Existence alone is not enough, as a target can be there while its data is still being
        // written; idle() covers the rest of the copy.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(right_ + "/" + inside) && idle(), timeout_ms);
    }

    // Enter on the archive, F5 on `inside`, F7 refused, ".." back out.
    void open_copy_and_leave(const std::string& archive, const std::string& inside, const std::string& expected) {
        enter_and_copy(archive, inside, 15000);
        // A failed QVERIFY returns only from the helper it stands in, so the caller has to ask
        // before going on.
        if (QTest::currentTestFailed()) return;
        QCOMPARE(read_file(right_ + "/" + inside), expected);

        // The name prompt opens even inside an archive; the refusal comes as an alert after the
        // name is confirmed.
        key(Qt::Key_F7);
        QTRY_VERIFY(window->dialog_overlay()->input());
        QTest::keyClicks(window->dialog_overlay()->input(), QStringLiteral("newdir"));
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(alert_text().find("read-only") != std::string::npos, 15000);
        // Dismisses the alert, which would otherwise take the Home and Return keys below.
        key(Qt::Key_Return);
        QTRY_VERIFY(!app().dialog);

        // Home puts the cursor on "..", and one step up is enough because the panel is still at
        // the archive's root.
        key(Qt::Key_Home);
        key(Qt::Key_Return);
        QTRY_COMPARE(app().panels[kLeft].active_tab().vfs->scheme(), std::string("file"));
        QTRY_VERIFY(idle());
        // Coming out must land on the archive just left, not on the top of the list.
        QCOMPARE(app().panels[kLeft].active_tab().cursor_name(), std::optional<std::string>(archive));
    }

    // What a file of a packed tree must be once copied out.
    struct Packed {
        std::string data;  // a link's target for a link
        bool link = false;
        // Left empty when the mode is not to be checked; the same goes for mtime, which is
        // compared in whole seconds.
        std::optional<mode_t> mode;
        std::optional<std::int64_t> mtime;
    };

    // Enter on the archive, F5 on the folder `inside`: every file of `want`
    // (by its path below `inside`) comes out as packed and nothing else
    // does; then ".." back out.
    void copy_folder_out(const std::string& archive, const std::string& inside,
                         const std::map<std::string, Packed>& want) {
        enter_and_copy(archive, inside, 30000);
        if (QTest::currentTestFailed()) return;
        const std::string out = right_ + "/" + inside;
        QVERIFY2(alert_text().empty(), alert_text().c_str());
        std::size_t seen = 0;
        for (const auto& it : fs::recursive_directory_iterator(out)) {
            // is_directory() follows links, so a link to a folder needs the second test to be
            // counted as an entry; plain folders are not listed in `want`.
            if (it.is_directory() && !it.is_symlink()) continue;
            const std::string rel = it.path().lexically_relative(out).string();
            auto w = want.find(rel);
            QVERIFY2(w != want.end(), ("not packed: " + rel).c_str());
            ++seen;
            // lstat looks at the link itself, where stat would report on its target.
            struct stat st {};
            QCOMPARE(::lstat(it.path().c_str(), &st), 0);
            if (w->second.link) {
                QVERIFY2(S_ISLNK(st.st_mode), rel.c_str());
                QCOMPARE(fs::read_symlink(it.path()).string(), w->second.data);
                continue;
            }
            QVERIFY2(S_ISREG(st.st_mode), rel.c_str());
            QVERIFY2(read_file(it.path().string()) == w->second.data, rel.c_str());
            // The mask drops the file type bits and keeps permissions, set-id and sticky bits.
            if (w->second.mode) QCOMPARE(st.st_mode & 07777, *w->second.mode);
            if (w->second.mtime) QCOMPARE(static_cast<std::int64_t>(st.st_mtim.tv_sec), *w->second.mtime);
        }
        // Each path found was distinct and in `want`, so equal counts mean that nothing is missing
        // either.
        QCOMPARE(seen, want.size());
        key(Qt::Key_Home);
        key(Qt::Key_Return);
        QTRY_COMPARE(app().panels[kLeft].active_tab().vfs->scheme(), std::string("file"));
        QTRY_VERIFY(idle());
    }

private slots:
    // Runs once before the other slots; the directories must exist before the window opens on
    // them.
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
        // The shell's `command -v` exits non-zero when the tool is absent, and the slot is then
        // skipped rather than failed.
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
        // The 400004 bytes fill three volumes of 150000, 150000 and 100004, so the copy has to
        // cross two volume borders.
        o.volume_size = 150000;
        rarvane::testing::write_volumes(left_ + "/box", rarvane::testing::make_rar({{"box.txt", data}}, o));
        open_copy_and_leave("box.part1.rar", "box.txt", data);
    }

    void a_folder_comes_out_of_an_iso_image_whole() {
        // Here a missing xorriso fails the slot instead of skipping it.
        QVERIFY2(std::system("command -v xorriso >/dev/null 2>&1") == 0, "xorriso is not installed");
        const std::string staging = root() + "/tree-src";
        std::map<std::string, Packed> want;
        for (int i = 0; i < 40; ++i) {
            // The remainders of 4 and 3 pair up in 12 ways, so the 40 files spread over 12 leaf
            // folders; f0 is empty and f39 has 38883 bytes.
            const std::string rel = "d" + std::to_string(i % 4) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i);
            const std::string data = std::string(static_cast<std::size_t>(i) * 997, static_cast<char>('a' + i % 26));
            write_file(staging + "/tree/" + rel, data);
            const mode_t mode = i % 3 == 0 ? 0600 : i % 3 == 1 ? 0755 : 0644;
            ::chmod((staging + "/tree/" + rel).c_str(), mode);
            // Times lie an hour apart, so one file's time given to another shows. They are set
            // after the write, which would move them.
            const std::int64_t mtime = 1'600'000'000 + i * 3600;
            const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
            ::utimensat(AT_FDCWD, (staging + "/tree/" + rel).c_str(), times, 0);
            want[rel] = Packed{data, false, mode, mtime};
        }
        // The target is relative to the link and names the first file of the loop; only its text
        // is compared.
        fs::create_symlink("d0/e0/f0", staging + "/tree/link");
        want["link"] = Packed{"d0/e0/f0", true, {}, {}};
        const std::string cmd = "xorriso -as mkisofs -quiet -J -R -o '" + left_ + "/tree.iso' '" + staging + "'";
        QCOMPARE(std::system(cmd.c_str()), 0);
        copy_folder_out("tree.iso", "tree", want);
    }

    void a_folder_comes_out_of_a_rar_archive_whole() {
        std::vector<rarvane::testing::RarItem> items;
        std::map<std::string, Packed> want;
        for (int i = 0; i < 40; ++i) {
            const std::string rel = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
            const std::string data = std::string(static_cast<std::size_t>(i) * 1013, static_cast<char>('A' + i % 26));
            const auto mtime = static_cast<std::uint32_t>(1'600'000'000 + i * 7200);
            // No folder items are given: "pack" and d0 to d3 appear only in the file paths.
            items.push_back({"pack/" + rel, data, false, false, mtime});
            want[rel] = Packed{data, false, 0644, mtime};
        }
        // Default options give a single volume, hence the plain name pack.rar.
        rarvane::testing::write_volumes(left_ + "/pack", rarvane::testing::make_rar(items, {}));
        copy_folder_out("pack.rar", "pack", want);
    }
};

int main(int argc, char** argv) {
    return test_window::run_window_test<ReadOnlyArchivesTest>(argc, argv, "zorvik-readonly-");
}

#include "window_test.moc"
