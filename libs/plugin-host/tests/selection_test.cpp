/*
 * Checks how a plugin is chosen for a file and how its program is found. The extension and MIME
 * matchers are tested alone first, then together through select_plugin_for_file, where the order
 * of the manifest list, the plugin kind and the disabled ids also count. Most manifests come from
 * the packer() helper and live only in memory; the functions under test return pointers to them,
 * so a list has to outlive its results. Only the last test touches the disk, to see which paths
 * are tried for a program.
 */
#include "zorvik/plugin_host/selection.hpp"

#include <gtest/gtest.h>

#include "zorvik/test_support/test_support.hpp"

namespace zorvik::plugin_host {
namespace {

TEST(Selection, ExtensionTable) {
    struct Case {
        std::vector<std::string> list;
        const char* name;
        bool match;
    };
    // Leading dots of a list entry are dropped, then the name must equal the rest or end in a dot
    // plus the rest, ignoring case. So "..zip" becomes "zip" and fits "a.zip" but not "azip", and
    // "..." becomes empty and fits an empty name or "a.", but not "a".
    const Case cases[] = {
        {{"zip"}, "a.zip", true},
        {{".zip"}, "a.zip", true},
        {{"..zip"}, "a.zip", true},
        {{"ZIP"}, "a.Zip", true},
        {{"zip"}, "zip", true},
        {{"zip"}, "azip", false},
        {{"tar.gz"}, "Backup.TAR.GZ", true},
        {{"tar.gz"}, "backup.gz", false},
        {{"tar"}, "a.tar", true},
        {{"tar"}, "a.tar.gz", false},
        {{""}, "a.", true},
        {{"..."}, "", true},
        {{""}, "a", false},
        {{"gz", "zip"}, "x.zip", true},
        {{}, "x.zip", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(extension_matches_any(c.list, c.name), c.match) << c.name << " vs " << (c.list.empty() ? "" : c.list[0]);
}

TEST(Selection, MimeTable) {
    struct Case {
        const char* pattern;
        const char* mime;
        bool match;
    };
    const Case cases[] = {
        {"image/*", "image/png", true},     {"image/*", "IMAGE/PNG", true},
        {"image/*", "image", true},         {"image/*", "images/png", false},
        {"*/*", "text/plain", false},       {"*/*", "*/x", true},
        {"application/zip", "Application/ZIP", true},
        {"application/zip", "application/zip2", false},
    };
    for (const Case& c : cases) EXPECT_EQ(mime_matches(c.pattern, c.mime), c.match) << c.pattern << " vs " << c.mime;
    EXPECT_TRUE(mime_matches_any({"a/b", "image/*"}, "image/gif"));
    EXPECT_FALSE(mime_matches_any({}, "image/gif"));
}

PluginManifest packer(std::string id, std::vector<std::string> ext, std::vector<std::string> mime) {
    PluginManifest m;
    m.id = std::move(id);
    // The parameter id has been moved from by now, so name and exe are derived from m.id.
    m.name = m.id;
    m.kind = PluginKind::Packer;
    m.exe = m.id + "vane";
    m.packer = PackerSpec{};
    m.packer->extensions = std::move(ext);
    m.packer->mime = std::move(mime);
    return m;
}

TEST(Selection, SelectionRuleTable) {
    PluginManifest viewer;
    viewer.id = "image";
    viewer.kind = PluginKind::Viewer;
    viewer.viewer = ContentSpec{{"png"}, {"image/png"}};
    // A packer by kind but without its packer section: selection must pass over it without reading
    // the missing section.
    PluginManifest sectionless = packer("bare", {}, {});
    sectionless.packer.reset();
    // The order matters: zip1 and zip2 both accept "zip" and "application/zip", and the earlier
    // one wins.
    const std::vector<PluginManifest> list = {
        packer("zip1", {"zip"}, {"application/zip"}),
        packer("zip2", {"zip"}, {"application/x-zip", "application/zip"}),
        packer("tar", {"tar"}, {"application/x-tar"}),
        viewer,
        sectionless,
    };
    struct Case {
        const char* what;
        PluginKind kind;
        const char* name;
        const char* mime;
        std::vector<std::string> disabled;
        const char* chosen;  // nullptr: none
    };
    // An extension match is vetoed when the type is not in that plugin's list, unless the type is
    // exactly "application/octet-stream". For "a.zip" with "application/x-zip", zip1 matches by
    // name but lacks the type, so zip2, which lists it, is chosen.
    const Case cases[] = {
        {"extension and mime agree", PluginKind::Packer, "a.zip", "application/zip", {}, "zip1"},
        {"octet-stream does not veto", PluginKind::Packer, "a.zip", "application/octet-stream", {}, "zip1"},
        {"octet-stream shortcut is case-sensitive", PluginKind::Packer, "a.zip", "Application/Octet-Stream", {},
         nullptr},
        {"first extension match vetoed; later only via mime", PluginKind::Packer, "a.zip", "application/x-zip", {},
         "zip2"},
        {"vetoed and no mime match", PluginKind::Packer, "a.zip", "text/plain", {}, nullptr},
        {"disabled passed over", PluginKind::Packer, "a.zip", "application/x-zip", {"zip1"}, "zip2"},
        {"name says nothing, mime decides", PluginKind::Packer, "blob", "application/x-tar", {}, "tar"},
        {"kind filters", PluginKind::Viewer, "a.png", "application/octet-stream", {}, "image"},
        {"packer list does not serve viewer", PluginKind::Viewer, "a.zip", "application/zip", {}, nullptr},
        {"nothing matches", PluginKind::Packer, "a.rar", "application/vnd.rar", {}, nullptr},
    };
    for (const Case& c : cases) {
        const PluginManifest* m = select_plugin_for_file(list, c.kind, c.name, c.mime, c.disabled);
        if (!c.chosen)
            EXPECT_EQ(m, nullptr) << c.what;
        else
            EXPECT_TRUE(m && m->id == c.chosen) << c.what << " got " << (m ? m->id : "none");
    }
}

TEST(Selection, ListsForDialogs) {
    std::vector<PluginManifest> list = {packer("zip", {"zip"}, {}), packer("iso", {"iso"}, {}),
                                        packer("7z", {"7z"}, {})};
    // Two of the three packers can pack. With "7z" disabled in the call below, "zip" alone
    // remains.
    list[0].packer->can_pack = true;
    list[2].packer->can_pack = true;
    PluginManifest ftp;
    ftp.id = "ftp";
    ftp.kind = PluginKind::Vfs;
    ftp.connection = ConnectionSpec{};
    // A copy of ftp without a connection section, so it must not be offered as connectable.
    PluginManifest nofields = ftp;
    nofields.id = "x";
    nofields.connection.reset();
    list.push_back(ftp);
    list.push_back(nofields);

    auto packers = pack_capable_packers(list, {"7z"});
    ASSERT_EQ(packers.size(), 1u);
    EXPECT_EQ(packers[0]->id, "zip");
    auto vfs = connectable_vfs_plugins(list);
    ASSERT_EQ(vfs.size(), 1u);
    EXPECT_EQ(vfs[0]->id, "ftp");
    // The result points into the list itself, not at a copy, so adding to the vector later could
    // leave it dangling.
    EXPECT_EQ(find_plugin_by_id(list, PluginKind::Vfs, "ftp"), &list[3]);
    // The id alone is not enough: the kind has to match as well.
    EXPECT_EQ(find_plugin_by_id(list, PluginKind::Packer, "ftp"), nullptr);
}

TEST(Selection, ResolveExe) {
    test_support::TempFolder dir;
    dir.write("plug/zipvane", "#!/bin/sh\n");
    // A folder with the name of a program: it exists beside the manifest but must not be taken for
    // the program.
    dir.mkdir("plug/run");
    PluginManifest m = packer("zip", {}, {});
    m.manifest_dir = dir.sub("plug");

    // An absolute path is returned as it is, even though nothing exists there.
    m.exe = "/nowhere/at/all";
    EXPECT_EQ(resolve_plugin_exe(m, "/base"), "/nowhere/at/all");
    m.exe = "zipvane";
    EXPECT_EQ(resolve_plugin_exe(m, "/base"), dir.sub("plug/zipvane"));
    m.exe = "run";
    EXPECT_EQ(resolve_plugin_exe(m, "/base"), "/base/run");
    // The fallback to the base folder is not checked for existence, so a missing program still
    // yields a path.
    m.exe = "missing";
    EXPECT_EQ(resolve_plugin_exe(m, "/base"), "/base/missing");
}

}  // namespace
}  // namespace zorvik::plugin_host
