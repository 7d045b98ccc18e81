// The plugin-backed file system over the real zip plugin on archives made by
// the zip tool at test time. Skips when either is missing.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "plugin_test_util.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/plugin_host/remote_vfs.hpp"

namespace zorvik::plugin_host {
namespace {

using namespace testing;
using test_support::TempFolder;

// Each test gets a fresh folder with two small source files, from which it makes its own archive.
// The folder is declared before the host, so it is removed only after the fixture has given up the
// host.
struct ZipPlugin : ::testing::Test {
    TempFolder dir;
    std::string zipvane = test_support::program_path("plugins/zipvane");
    PluginHostPtr host = PluginHost::create(quick_options());

    void SetUp() override {
        struct stat st;
        // A fatal failure in SetUp keeps the test body from running, so a missing plugin or zip
        // tool shows up as a failed test.
        if (::stat(zipvane.c_str(), &st) != 0) GTEST_FAIL() << "zipvane is not built at " << zipvane;
        if (!test_support::have_tool("zip")) GTEST_FAIL() << "the zip tool is not installed";
        dir.write("src/a.txt", "hello zip\n");
        dir.write("src/sub/b.txt", "second file");
    }

    // Packs the source files into an archive in the test folder and returns its full path. The
    // extra words go into the shell command unquoted, before the archive name, so they must be
    // plain options.
    std::string make_zip(const std::string& name, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"sh", "-c"};
        // Changing into src first makes the stored names relative, so the archive holds "a.txt"
        // and "sub/b.txt" at its root.
        std::string cmd = "cd '" + dir.sub("src") + "' && zip -q -r";
        for (auto& e : extra) cmd += " " + e;
        cmd += " '" + dir.sub(name) + "' a.txt sub";
        argv.push_back(cmd);
        auto r = base::run_capture(argv);
        EXPECT_TRUE(r && r->status.success()) << (r ? r->err : "zip did not run");
        return dir.sub(name);
    }
};

TEST_F(ZipPlugin, ListReadStatAndDownload) {
    auto fs = RemoteVfs::open_archive(*host, zipvane, make_zip("plain.zip"));
    auto root = fs->list("/");
    ASSERT_TRUE(root) << root.error().text();
    std::vector<std::string> names;
    for (auto& e : *root) names.push_back(e.name);
    // Sorted because the order in which the plugin lists entries is not part of what is tested.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"}));
    auto sub = std::find_if(root->begin(), root->end(), [](auto& e) { return e.name == "sub"; });
    EXPECT_TRUE(sub->is_dir);

    EXPECT_EQ(fs->read("/a.txt", 1 << 20).value(), "hello zip\n");
    // The file has 11 bytes and the cap is 3, so the read fails instead of returning the first
    // three.
    EXPECT_EQ(fs->read("/sub/b.txt", 3).error().kind(), vfs::VfsErrorKind::Plugin) << "larger than the cap";
    auto st = fs->stat("/sub/b.txt");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->size, 11u);
    EXPECT_EQ(fs->stat("/missing").error().kind(), vfs::VfsErrorKind::NotFound);

    const vfs::Capabilities caps = fs->capabilities();
    EXPECT_TRUE(caps.can_write);
    // Tree statistics and local transfer are optional, so they are tested only if the plugin
    // reports them. The listing above has already filled the capabilities.
    if (caps.can_stat_tree) {
        auto tree = fs->stat_tree("/");
        ASSERT_TRUE(tree) << tree.error().text();
        // 10 bytes of a.txt and 11 of b.txt make 21 in 2 files; the folder sub is not counted.
        EXPECT_EQ(*tree, (vfs::TreeStats{21, 2}));
    }
    if (caps.can_local_transfer) {
        const std::string target = dir.sub("out.txt");
        auto done = fs->download_local("/sub/b.txt", target, 0, 11);
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(slurp(target), "second file");
    }
}

TEST_F(ZipPlugin, EncryptedArchiveAndItsPassword) {
    // The option -P gives zip the password on its command line, so it does not prompt for one.
    auto fs = RemoteVfs::open_archive(*host, zipvane, make_zip("locked.zip", {"-P", "secret"}));
    // Whether the plugin lists a locked archive is its own choice; reading a
    // file needs the password either way.
    auto listed = fs->list("/");
    if (!listed) {
        EXPECT_EQ(listed.error().kind(), vfs::VfsErrorKind::PasswordRequired) << listed.error().text();
    }
    // The archive counts as locked whether or not the listing above succeeded.
    EXPECT_TRUE(fs->capabilities().locked);
    auto locked = fs->read("/a.txt", 1 << 20);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind(), vfs::VfsErrorKind::PasswordRequired) << locked.error().text();

    EXPECT_EQ(fs->unlock("wrong").error().kind(), vfs::VfsErrorKind::WrongPassword);
    // The refused password must not be kept; the accepted one is, as the last line checks.
    EXPECT_FALSE(fs->plugin_spawn_info()->password);
    ASSERT_TRUE(fs->unlock("secret"));
    EXPECT_EQ(fs->read("/a.txt", 1 << 20).value(), "hello zip\n");
    EXPECT_TRUE(fs->list("/"));
    EXPECT_EQ(fs->plugin_spawn_info()->password, "secret");
}

}  // namespace
}  // namespace zorvik::plugin_host
