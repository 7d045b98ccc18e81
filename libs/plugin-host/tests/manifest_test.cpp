/*
 * Checks how plugin manifests are parsed from TOML text and how they are found in two folders, the
 * shipped one and the user's. The parsing tests hand literal text to parse_plugin_manifest and
 * look at the fields or the error. The discovery tests build folder trees, run
 * load_plugin_manifests and compare the ids that come back; shipped manifests lie in plugins/
 * below the first path, the user's directly below the second. The log capture has to exist before
 * the load, because a skipped file shows in the log and not in the returned list.
 */
#include "zorvik/plugin_host/manifest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "zorvik/base/log.hpp"
#include "zorvik/test_support/capture_log.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::plugin_host {
namespace {

using test_support::TempFolder;

// The id doubles as the packer's extension, and exe tells two manifests with the same id apart.
// Nothing is escaped, so a quote or backslash in either argument would break the TOML.
std::string manifest_text(const std::string& id, const std::string& exe = "prog") {
    return "id = \"" + id + "\"\nname = \"N " + id + "\"\nkind = \"packer\"\nexe = \"" + exe +
           "\"\n[packer]\nextensions = [\"" + id + "\"]\n";
}

TEST(ManifestParse, ShippedStylePackerAndConnection) {
    // Keys such as unknown_top are not looked at afterwards: the point is that the parse succeeds
    // in spite of them.
    auto zip = parse_plugin_manifest(R"(
id = "zip"
name = "Zip archive"
version = "1.4.2"
kind = "packer"
exe = "zipvane"
unknown_top = 3
[packer]
extensions = ["zip"]
mime = ["application/zip"]
can_pack = true
compression_levels = ["Store", "Fast", "Normal", "Best"]
supports_password = true
supports_chunking = false
icon = "\U000F0FFA"
extra = { a = 1 }
)");
    ASSERT_TRUE(zip) << zip.error().message;
    EXPECT_EQ(zip->id, "zip");
    EXPECT_EQ(zip->version, "1.4.2");
    EXPECT_EQ(zip->kind, PluginKind::Packer);
    ASSERT_TRUE(zip->packer);
    EXPECT_TRUE(zip->packer->can_pack);
    EXPECT_EQ(zip->packer->compression_levels.size(), 4u);
    // The TOML escape comes back as UTF-8: U+F0FFA splits into the bits 011, 110000, 111111 and
    // 111010, which gives the bytes F3 B0 BF BA.
    EXPECT_EQ(zip->packer->icon, "\xF3\xB0\xBF\xBA");
    EXPECT_FALSE(zip->packer->supports_encrypt_names);
    // Text alone has no folder; the directory is filled in when a manifest is loaded from disk.
    EXPECT_TRUE(zip->manifest_dir.empty());
    EXPECT_FALSE(zip->connection);

    auto ftp = parse_plugin_manifest(R"(
id = "ftp"
name = "FTP"
kind = "vfs"
exe = "/opt/ftpvane"
[connection]
fields = [
  { key = "host", label = "Host", kind = "text", required = true },
  { key = "port", label = "Port", kind = "number", default = "21", note = "x" },
  { key = "password", label = "Password", kind = "secret" },
  { key = "plain", label = "Plain" },
]
)");
    ASSERT_TRUE(ftp) << ftp.error().message;
    EXPECT_FALSE(ftp->version);
    ASSERT_TRUE(ftp->connection);
    const auto& f = ftp->connection->fields;
    ASSERT_EQ(f.size(), 4u);
    EXPECT_TRUE(f[0].required);
    EXPECT_EQ(f[1].kind, FieldKind::Number);
    EXPECT_EQ(f[1].default_value, "21");
    EXPECT_EQ(f[2].kind, FieldKind::Secret);
    EXPECT_EQ(f[3].kind, FieldKind::Text);
    // A field without a default reads the same as one whose default is the empty string.
    EXPECT_EQ(f[3].default_value, "");
    EXPECT_FALSE(f[3].required);
}

TEST(ManifestParse, MalformedAndAcceptedTable) {
    // A complete manifest by itself, as the last row shows, so a row that starts with it fails
    // because of what it appends. It opens no section, so an appended version is still a top-level
    // key.
    const std::string head = "id = \"a\"\nname = \"A\"\nkind = \"packer\"\nexe = \"x\"\n";
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    // The icon rule counts characters, not bytes: "ab" fails with two bytes while the astral icon
    // passes with four. An empty id and a packer without its section are accepted, so users of a
    // parsed manifest must cope with both.
    const Case cases[] = {
        {"not toml", "id = ", false},
        {"missing id", "name = \"A\"\nkind = \"vfs\"\nexe = \"x\"\n", false},
        {"missing exe", "id = \"a\"\nname = \"A\"\nkind = \"vfs\"\n", false},
        {"kind spelled with capital", "id = \"a\"\nname = \"A\"\nkind = \"Packer\"\nexe = \"x\"\n", false},
        {"version not a string", head + "version = 1\n", false},
        {"can_pack as text", head + "[packer]\ncan_pack = \"yes\"\n", false},
        {"empty icon", head + "[packer]\nicon = \"\"\n", false},
        {"two-character icon", head + "[packer]\nicon = \"ab\"\n", false},
        {"one astral icon", head + "[packer]\nicon = \"\\U000F0FFA\"\n", true},
        {"default as number", head + "[connection]\nfields = [{ key = \"p\", label = \"P\", default = 21 }]\n", false},
        {"field without label", head + "[connection]\nfields = [{ key = \"p\" }]\n", false},
        {"unknown field kind", head + "[connection]\nfields = [{ key = \"p\", label = \"P\", kind = \"pin\" }]\n", false},
        {"empty id and unused section", "id = \"\"\nname = \"A\"\nkind = \"vfs\"\nexe = \"x\"\n[viewer]\n", true},
        {"packer without its section", head, true},
    };
    for (const Case& c : cases) {
        auto m = parse_plugin_manifest(c.text);
        EXPECT_EQ(m.has_value(), c.valid) << c.what;
        if (!m) {
            EXPECT_FALSE(m.error().message.empty()) << c.what;
        }
    }
    // The value is missing on the second line of the text, and the message has to point there.
    auto bad = parse_plugin_manifest("id = \"a\"\nname = \n");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("line 2"), std::string::npos) << bad.error().message;
}

// Keeps the order of the list, which the callers need to tell user entries from shipped ones.
std::vector<std::string> ids(const std::vector<PluginManifest>& list) {
    std::vector<std::string> out;
    for (auto& m : list) out.push_back(m.id);
    return out;
}

// Files up to three folders below plugins/ are found (a/b/c), a fourth level is not. Both folders
// offer the id zip, and the user's copy wins because that folder is read first.
TEST(ManifestDiscovery, DepthUserFirstAndFirstIdWins) {
    TempFolder base, user;
    base.write("plugins/zip.toml", manifest_text("zip"));
    base.write("plugins/tar/tar.toml", manifest_text("tar"));
    base.write("plugins/a/b/c/deep3.toml", manifest_text("deep3"));
    base.write("plugins/a/b/c/d/deep4.toml", manifest_text("deep4"));
    user.write("mine/zip.toml", manifest_text("zip", "myzip"));
    user.write("other.toml", manifest_text("other"));

    test_support::CaptureLog capture;
    auto list = load_plugin_manifests(base.path(), user.path());
    auto got = ids(list);
    // The user's two entries must come first, but their order among themselves is left open, hence
    // the sort.
    std::vector<std::string> sorted_user(got.begin(), got.begin() + 2);
    std::sort(sorted_user.begin(), sorted_user.end());
    EXPECT_EQ(sorted_user, (std::vector<std::string>{"other", "zip"}));
    std::vector<std::string> shipped(got.begin() + 2, got.end());
    std::sort(shipped.begin(), shipped.end());
    EXPECT_EQ(shipped, (std::vector<std::string>{"deep3", "tar"}));

    auto zip = std::find_if(list.begin(), list.end(), [](auto& m) { return m.id == "zip"; });
    EXPECT_EQ(zip->exe, "myzip");
    EXPECT_EQ(zip->manifest_dir, user.sub("mine"));
    // Neither the shadowed zip nor the file that lies too deep is worth a log record.
    EXPECT_TRUE(capture.records().empty());
}

TEST(ManifestDiscovery, LinksExcludedNameAndFailures) {
    TempFolder base, elsewhere;
    elsewhere.write("real/linked.toml", manifest_text("linked"));
    elsewhere.write("dir/hidden.toml", manifest_text("hidden"));
    elsewhere.write("shipped/viaroot.toml", manifest_text("viaroot"));
    // The plugin folder itself is a link; a link to a manifest file is read,
    // a link to a folder is not entered.
    ASSERT_EQ(::symlink(elsewhere.sub("shipped").c_str(), base.sub("plugins").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.sub("real/linked.toml").c_str(), elsewhere.sub("shipped/link.toml").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.sub("dir").c_str(), elsewhere.sub("shipped/dirlink").c_str()), 0);
    // These four share the same broken text, so whichever is read gets reported. Only cargo.toml
    // is: the excluded name is matched with its capital, and neither a bare .toml nor an
    // upper-case ending counts as a manifest.
    elsewhere.write("shipped/Cargo.toml", "not a manifest [");
    elsewhere.write("shipped/cargo.toml", "not a manifest [");
    elsewhere.write("shipped/.toml", "not a manifest [");
    elsewhere.write("shipped/upper.TOML", "not a manifest [");
    // The byte FF cannot occur in UTF-8, so this file fails at reading, before any TOML is parsed.
    elsewhere.write("shipped/bad-utf8.toml", "id = \"\xff\"\n");
    elsewhere.mkdir("shipped/folder.toml");

    test_support::CaptureLog capture;
    auto list = load_plugin_manifests(base.path(), elsewhere.sub("missing-user-folder"));
    auto got = ids(list);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"linked", "viaroot"}));

    std::vector<std::string> malformed, unreadable;
    for (auto& r : capture.records()) {
        EXPECT_EQ(r.target, "plugin_host::manifest");
        if (r.message == "skipping malformed plugin manifest") malformed.push_back(r.field("path"));
        if (r.message == "failed to read plugin manifest") unreadable.push_back(r.field("path"));
    }
    // Paths are reported as reached through the plugins link, not as resolved to its target.
    EXPECT_EQ(malformed, (std::vector<std::string>{base.sub("plugins/cargo.toml")}));
    std::sort(unreadable.begin(), unreadable.end());
    EXPECT_EQ(unreadable,
              (std::vector<std::string>{base.sub("plugins/bad-utf8.toml"), base.sub("plugins/folder.toml")}));
}

// Neither a plugins folder nor a user folder exists here, which is a normal state and logs
// nothing.
TEST(ManifestDiscovery, NothingAnywhereGivesEmptyList) {
    TempFolder base;
    test_support::CaptureLog capture;
    EXPECT_TRUE(load_plugin_manifests(base.path(), std::nullopt).empty());
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace zorvik::plugin_host
