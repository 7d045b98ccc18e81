// Loading config.toml (completion, fall-backs and warnings) and saving it
// (atomic replacement, keeping an unparsable file, newest snapshot wins).
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "config/load_save.hpp"
#include "config/toml_write.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/test_support/capture_log.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::config {
namespace {

using test_support::ScopedEnv;
using test_support::TempFolder;

// Runs loading and saving of the configuration on real files in a temporary folder that also
// serves as HOME. Tests put text at path, call load_config and compare the completed Config
// together with the warnings caught by CaptureLog. The saving tests reuse this fixture: they write
// through write_config_file, ConfigSaver or save_config_task and then load the file again to see
// what reached the disk. Because defaults take the first tab from HOME, the expected values depend
// on the environment set up here.
class ConfigLoad : public ::testing::Test {
protected:
    // Must stay the first member: env_home and path are initialised from it, and members are
    // destroyed in reverse, so the folder outlives the environment guard.
    TempFolder home;
    ScopedEnv env_home{"HOME", home.path()};
    // Only the path is built here; neither the file nor its folders exist until a test or a save
    // creates them.
    std::string path = home.sub("cfg/zorvik/config.toml");
};

TEST_F(ConfigLoad, NoPathAndNoFileGiveDefaultsSilently) {
    test_support::CaptureLog capture;
    EXPECT_EQ(load_config(std::nullopt), default_config());
    // A missing file is a normal case and logs nothing, unlike a file that exists but cannot be
    // read or parsed.
    EXPECT_EQ(load_config(path), default_config());
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(default_config().left_tabs, std::vector<std::string>{home.path()});
}

TEST_F(ConfigLoad, CompletesTabsAndIndices) {
    struct Case {
        std::string text;
        std::vector<std::string> left;
        std::size_t left_active;
        std::vector<std::string> right;
    };
    // The single path is used only when the tab list is empty, so "/a" wins over "/srv". Without
    // either, the side opens HOME. An active index past the end becomes 0, not the last tab: 7
    // with two tabs gives 0, while 1 is kept.
    const std::vector<Case> cases = {
        {"", {home.path()}, 0, {home.path()}},
        {"left_tabs = []\nleft_path = \"/srv\"", {"/srv"}, 0, {home.path()}},
        {"left_tabs = [\"/a\"]\nleft_path = \"/srv\"\nright_path = \"/opt\"", {"/a"}, 0, {"/opt"}},
        {"left_tabs = [\"/a\", \"/b\"]\nleft_active = 7", {"/a", "/b"}, 0, {home.path()}},
        {"left_tabs = [\"/a\", \"/b\"]\nleft_active = 1", {"/a", "/b"}, 1, {home.path()}},
    };
    for (const auto& tc : cases) {
        home.write("cfg/zorvik/config.toml", tc.text);
        Config c = load_config(path);
        EXPECT_EQ(c.left_tabs, tc.left) << tc.text;
        EXPECT_EQ(c.left_active, tc.left_active) << tc.text;
        EXPECT_EQ(c.right_tabs, tc.right) << tc.text;
        // The single paths are cleared after completion, even where the tab list won over them.
        EXPECT_FALSE(c.left_path) << tc.text;
        EXPECT_FALSE(c.right_path) << tc.text;
    }
}

TEST_F(ConfigLoad, BadFilesGiveDefaultsWithTheirWarning) {
    // One bad value discards the whole file: the valid theme beside the bad split_ratio is lost
    // too. A byte that is not UTF-8 counts as a read failure, a repeated key as a parse failure.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"split_ratio = \"x\"\ntheme = \"dark\"", "failed to parse config; using defaults"},
        {"theme = ", "failed to parse config; using defaults"},
        {"a = 1\na = 2", "failed to parse config; using defaults"},
        {"theme = \"\xff\"", "failed to read config; using defaults"},
    };
    for (const auto& [text, message] : cases) {
        home.write("cfg/zorvik/config.toml", text);
        // Created anew for each case, so the count below covers just this load.
        test_support::CaptureLog capture;
        EXPECT_EQ(load_config(path), default_config()) << text;
        auto records = capture.records();
        ASSERT_EQ(records.size(), 1u) << text;
        EXPECT_EQ(records[0].level, log::Level::Warn);
        EXPECT_EQ(records[0].target, "zorvik::config");
        EXPECT_EQ(records[0].message, message);
        EXPECT_EQ(records[0].field("path"), path);
        EXPECT_FALSE(records[0].field("error").empty());
    }
}

TEST_F(ConfigLoad, ParseWarningCarriesTheReadersText) {
    home.write("cfg/zorvik/config.toml", "size_decimals = 256\n");
    test_support::CaptureLog capture;
    load_config(path);
    ASSERT_EQ(capture.records().size(), 1u);
    // The value 256 is one above the largest u8, and column 17 is where the number starts, not the
    // key.
    EXPECT_EQ(capture.records()[0].field("error"),
              "invalid value: integer `256`, expected u8 for key `size_decimals` at line 1, column 17");
}

TEST_F(ConfigLoad, FolderInPlaceOfTheFileIsAReadFailure) {
    // A folder has the file's name, so the path exists but reading it fails with EISDIR, number 21
    // on Linux.
    home.mkdir("cfg/zorvik/config.toml");
    test_support::CaptureLog capture;
    EXPECT_EQ(load_config(path), default_config());
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "failed to read config; using defaults");
    EXPECT_NE(capture.records()[0].field("error").find("(os error 21)"), std::string::npos);
}

TEST_F(ConfigLoad, NonNumberWindowSizesGiveTheMinimumAndTheSplitPasses) {
    home.write("cfg/zorvik/config.toml",
               "split_ratio = nan\nwindow_width = inf\nwindow_height = -5\nqueue_panel_height = 1e39\ntheme = \"dark\"");
    Config c = load_config(path);
    // NaN is unequal to itself, so a plain comparison could not check it.
    EXPECT_TRUE(std::isnan(c.split_ratio));  // passed on; the window limits it
    EXPECT_EQ(c.window_width, 800.0f);
    EXPECT_EQ(c.window_height, 600.0f);
    // 1e39 is finite as a double but exceeds the largest float, about 3.4e38, so the panel height
    // goes back to its default.
    EXPECT_EQ(c.queue_panel_height, defaults::queue_panel_height);
    EXPECT_EQ(c.theme, "dark");  // the rest of the file stays in force
    home.write("cfg/zorvik/config.toml", "window_width = nan\nwindow_height = 0.0\n");
    c = load_config(path);
    EXPECT_EQ(c.window_width, 800.0f);
    EXPECT_EQ(c.window_height, 600.0f);
    home.write("cfg/zorvik/config.toml", "split_ratio = 7\nwindow_width = 640\n");
    c = load_config(path);
    EXPECT_EQ(c.split_ratio, 7.0f);  // the split is limited by its user
    // 640 is kept although it is below 800: the minimum replaces unusable sizes such as nan, inf,
    // zero or negatives, and is not a floor for ordinary ones.
    EXPECT_EQ(c.window_width, 640.0f);
}

class ConfigSave : public ConfigLoad {};

TEST_F(ConfigSave, CreatesTheFolderAndReadsBackEqual) {
    // Starts from a loaded Config because its tabs are already completed; one with empty tab lists
    // would gain tabs on reading and compare unequal.
    Config c = load_config(path);
    c.theme = "dark";
    c.bookmarks.push_back({"src", "/src", ""});
    ASSERT_TRUE(write_config_file(path, c));
    EXPECT_EQ(load_config(path), c);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once. It is shared
    // by the whole process, so no file should be created between the two calls.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // The saved file must have the mode of an ordinarily created one, for example 0644 with mask
    // 022, and not the private 0600 typical of temporary files.
    EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(0666 & ~mask));
    // No temporary file stays behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.sub("cfg/zorvik"))) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigSave, FailureGivesTheSystemErrorText) {
    // A plain file sits where the folder should be, so the folder cannot be created and the save
    // fails with ENOTDIR.
    home.write("cfg/zorvik", "a file where the folder belongs");
    auto r = write_config_file(path, default_config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(ConfigSave, UnparsableFileIsKeptBeforeTheFirstSave) {
    // This is valid TOML with a value of the wrong type, which counts as unparsable just like
    // broken syntax.
    const std::string broken = "theme = \"dark\"\nsplit_ratio = \"oops\"\n";
    home.write("cfg/zorvik/config.toml", broken);
    // Loaded before the capture starts, so the parse warning is not counted; the single record
    // checked below comes from the save.
    Config c = load_config(path);
    test_support::CaptureLog capture;
    ASSERT_TRUE(write_config_file(path, c));
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(home.sub("cfg/zorvik"))) {
        std::string name = e.path().filename().string();
        // rfind with position 0 tests for a prefix; the rest of the name is left open.
        if (name.rfind("config.toml.bad-", 0) == 0) kept.push_back(e.path().string());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test_support::read_text(kept[0]), broken);
    EXPECT_EQ(load_config(path), c);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, log::Level::Warn);
    EXPECT_EQ(capture.records()[0].field("path"), kept[0]);
    // Only the first save moves the file aside.
    ASSERT_TRUE(write_config_file(path, c));
    std::size_t bad = 0;
    for (const auto& e : std::filesystem::directory_iterator(home.sub("cfg/zorvik"))) {
        if (e.path().filename().string().rfind("config.toml.bad-", 0) == 0) ++bad;
    }
    EXPECT_EQ(bad, 1u);
}

TEST_F(ConfigSave, UnparsableLinkedFileIsCopiedAndTheLinkKept) {
    const std::string broken = "theme = [\n";
    std::string real = home.write("dotfiles/zorvik.toml", broken);
    home.mkdir("cfg/zorvik");
    // The configuration is a link to a file kept elsewhere, so a rename at path would replace the
    // link and leave the real file unchanged.
    ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
    Config c = load_config(path);
    c.theme = "light";
    ASSERT_TRUE(write_config_file(path, c));
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a regular file either way.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(load_config(real).theme, "light");
    std::size_t kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(home.sub("cfg/zorvik"))) {
        if (e.path().filename().string().rfind("config.toml.bad-", 0) == 0) {
            ++kept;
            // The kept file holds the old text, which must be copied before the target of the link
            // is overwritten.
            EXPECT_EQ(test_support::read_text(e.path().string()), broken);
        }
    }
    EXPECT_EQ(kept, 1u);
}

TEST_F(ConfigSave, NewestSnapshotWinsAndWritesNeverOverlap) {
    // Declared before saver, whose writer holds them by reference, so they are still alive when
    // saver is destroyed.
    std::atomic<int> active{0}, max_active{0}, writes{0};
    // Holds the running write open until all 20 snapshots are queued, so that they pile up behind
    // it.
    std::atomic<bool> release{false};
    ConfigSaver saver([&](const std::string& p, const Config& c) -> SaveResult {
        int now = ++active;
        max_active = std::max(max_active.load(), now);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto r = write_config_file(p, c);
        ++writes;
        --active;
        return r;
    });
    std::vector<std::future<SaveResult>> results;
    for (int i = 0; i < 20; ++i) {
        Config c = default_config();
        // The number marks the snapshot, so the last one can be recognised in the file as 19.
        c.size_jobs_max = static_cast<std::uint64_t>(i);
        // A promise cannot be copied, so the callback shares it by pointer; this also keeps it
        // alive after the loop pass ends.
        auto promise = std::make_shared<std::promise<SaveResult>>();
        results.push_back(promise->get_future());
        saver.save(path, c, [promise](SaveResult r) { promise->set_value(r); });
    }
    release = true;
    // Callers whose snapshot was skipped must be answered too, or get would wait forever.
    for (auto& f : results) EXPECT_TRUE(f.get());
    saver.wait_idle();
    EXPECT_EQ(max_active.load(), 1);
    EXPECT_LE(writes.load(), 2);  // the first write, then the newest waiting snapshot
    EXPECT_EQ(load_config(path).size_jobs_max, 19u);
}

TEST_F(ConfigSave, AnOlderSnapshotArrivingLateIsNeverWritten) {
    std::vector<std::uint64_t> written;
    std::mutex m;
    ConfigSaver saver([&](const std::string& p, const Config& c) -> SaveResult {
        std::lock_guard l(m);
        written.push_back(c.size_jobs_max);
        return write_config_file(p, c);
    });
    // Numbers are taken when the snapshots are made, not when they arrive, which lets the saver
    // tell that a late one is older.
    const std::uint64_t older = take_save_sequence(), newer = take_save_sequence();
    Config a = default_config(), b = default_config();
    a.size_jobs_max = 1;
    b.size_jobs_max = 2;
    // The save task of the newer snapshot reaches the saver first.
    saver.save(path, b, nullptr, newer);
    saver.wait_idle();
    std::promise<SaveResult> answered;
    saver.save(path, a, [&](SaveResult r) { answered.set_value(r); }, older);
    EXPECT_TRUE(answered.get_future().get());  // covered by the newer write
    saver.wait_idle();
    // Only the value 2 was written; letting the late snapshot through would have put the older
    // settings back.
    EXPECT_EQ(written, std::vector<std::uint64_t>{2});
    EXPECT_EQ(load_config(path).size_jobs_max, 2u);
}

TEST_F(ConfigSave, SaveTaskReportsTheResult) {
    Config c = default_config();
    c.language = "pl";
    auto result = save_config_task(path, c).get();
    EXPECT_TRUE(result);
    EXPECT_EQ(load_config(path).language, "pl");
    // A file used as a folder makes the save fail, and the error must come back through the
    // future.
    home.write("blocker", "x");
    auto failed = save_config_task(home.sub("blocker/config.toml"), c).get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace zorvik::config
