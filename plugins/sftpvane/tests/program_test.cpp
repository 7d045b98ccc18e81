// The sftpvane program itself: its manifest as the host reads it, and a
// connection served over the plugin protocol to the real plugin host, with
// the password delivered by Unlock rather than on the command line.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "sshd_fixture.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/plugin_host/manifest.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/plugin_host/remote_vfs.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::sftpvane {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;
using namespace sshtest;

TEST(SftpProgram, ManifestAsTheHostReadsIt) {
    const std::string manifest = test_support::read_text(test_support::source_dir() + "/plugins/sftpvane/manifest.toml");
    // What the host reads of it: a file-system plugin whose password is a
    // secret, so it never goes on the command line.
    auto parsed = plugin_host::parse_plugin_manifest(manifest);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->id, "sftp");
    EXPECT_EQ(parsed->exe, "sftpvane");
    EXPECT_EQ(parsed->kind, plugin_host::PluginKind::Vfs);
    ASSERT_TRUE(parsed->connection);
    std::vector<std::string> keys;
    for (const auto& f : parsed->connection->fields) keys.push_back(f.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "user", "password"}));
    EXPECT_EQ(parsed->connection->fields[1].default_value, "22");
    EXPECT_EQ(plugin_host::secret_field_mask(*parsed->connection), (std::vector<bool>{false, false, false, true}));
}

TEST(SftpProgram, ServesTheHostWithThePasswordFromUnlock) {
    NEED_SSHD();
    Sshd s;
    TempFolder home;
    test_support::ScopedEnv env("HOME", home.path());
    auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
    auto vfs = plugin_host::RemoteVfs::connect(*host, test_support::program_path("plugins/sftpvane"),
                                               {"127.0.0.1", std::to_string(s.port()), kUser, kPassword},
                                               "sftp://127.0.0.1", {false, false, false, true});
    auto wrote = vfs->write(s.root() + "/hello.txt", "over the protocol");
    ASSERT_TRUE(wrote) << wrote.error().text();
    EXPECT_TRUE(vfs->capabilities().can_local_transfer);
    auto back = vfs->read(s.root() + "/hello.txt", 1000);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, "over the protocol");
    auto listing = vfs->list(s.root());
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), 1u);
    EXPECT_EQ((*listing)[0].name, "hello.txt");
    EXPECT_TRUE(fs::exists(home.sub(".ssh/known_hosts"))) << "the new host was recorded under HOME";
    auto missing = vfs->stat(s.root() + "/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), vfs::VfsErrorKind::NotFound);
}

}  // namespace
}  // namespace zorvik::sftpvane
