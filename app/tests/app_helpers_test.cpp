// The small selections and the settings state of the main window.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/app.hpp"
#include "app/panel_helpers.hpp"
#include "app/settings_state.hpp"
#include "i18n/i18n.hpp"

using namespace zorvik::app;
namespace ph = zorvik::plugin_host;

// Feeds fixed inputs to the free functions behind the main window and compares whole results, so a
// change in order, spacing or letter case fails a test. Disk and environment are replaced by
// lambdas over small sets and maps, so results don't depend on the machine. The selection tests
// pass an existence predicate or hand-built entries, while the settings tests go through probe(),
// whose hint text also feeds the settings state.
TEST(AppHelpers, StemsAndExtensions) {
    struct Case {
        std::string path;
        std::optional<std::string> stem, ext;
    };
    // The split is at the last dot, so archive.tar.gz gives archive.tar and gz. A leading dot
    // belongs to the stem. A trailing dot gives an extension that is present but empty, unlike
    // README, which has none.
    const std::vector<Case> cases = {
        {"/a/report.txt", "report", "txt"}, {"/a/.bashrc", ".bashrc", std::nullopt},
        {"/a/README", "README", std::nullopt}, {"/a/archive.tar.gz", "archive.tar", "gz"},
        {"/a/..", "..", std::nullopt}, {"/", std::nullopt, std::nullopt}, {"/a/notes.", "notes", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_file_stem(c.path), c.stem) << c.path;
        EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
    }
}

TEST(AppHelpers, CopyPairsIntoOwnAndOtherFolders) {
    std::set<std::string> existing = {"/b/x.txt", "/a/report Copy.txt"};
    auto exists = [&](const std::string& p) { return existing.count(p) > 0; };
    // Four sources give three pairs because "/" has no file name to copy. The label goes before
    // the extension, but after the whole name when that starts with a dot.
    auto pairs = copy_pairs({"/a/x.txt", "/", "/a/report.txt", "/a/.config.json"}, "/a", "kopia", exists);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].second, "/a/x kopia.txt");
    EXPECT_EQ(pairs[1].second, "/a/report kopia.txt");
    EXPECT_EQ(pairs[2].second, "/a/.config.json kopia");
    auto other = copy_pairs({"/a/x.txt"}, "/b", "Copy", exists);
    EXPECT_EQ(other[0].second, "/b/x.txt");  // existing targets are the queue's business
    // "report Copy.txt" is already in the set, so the free name is found by counting on from 2.
    EXPECT_EQ(copy_pairs({"/a/report.txt"}, "/a", "Copy", exists)[0].second, "/a/report Copy 2.txt");
    // The same folder spelt another way is still the source's own folder.
    EXPECT_EQ(copy_pairs({"/a//x.txt"}, "/a/", "Copy", exists)[0].second, "/a/x Copy.txt");
}

TEST(AppHelpers, RenameRowsAndPackers) {
    // Only a to b survives: c keeps its name, and the row with its third field true is left out
    // although d would become e.
    auto r = changed_rows_paths({{"a", "b", false}, {"c", "c", false}, {"d", "e", true}}, "/f");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].from, "/f/a");
    EXPECT_EQ(r[0].to, "/f/b");

    auto packer = [](std::string id, bool can_pack, std::vector<std::string> ext) {
        ph::PluginManifest m;
        m.id = id;
        m.name = id;
        m.kind = ph::PluginKind::Packer;
        // The spec must be set before its fields are written through the arrow below.
        m.packer = ph::PackerSpec{};
        m.packer->can_pack = can_pack;
        m.packer->extensions = std::move(ext);
        return m;
    };
    std::vector<ph::PluginManifest> ms = {packer("zip", true, {".zip"}), packer("rar", false, {"rar"}),
                                          packer("7z", true, {"7z"}), packer("bare", true, {})};
    // rar cannot pack and 7z is in the disabled list, which leaves zip and bare. The leading dot
    // of ".zip" is dropped, and a packer without extensions is still offered, with an empty one.
    auto choices = packer_choices(ms, {"7z"});
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0].extension, "zip");
    EXPECT_EQ(choices[1].id, "bare");
    EXPECT_EQ(choices[1].extension, "");
    // Ids are compared with case, so "ZIP" removes nothing and "zip" removes one of the four.
    EXPECT_EQ(manifests_not_in(ms, {"ZIP"}).size(), 4u);
    EXPECT_EQ(manifests_not_in(ms, {"zip"}).size(), 3u);
}

TEST(AppHelpers, MarkedOrCursorCountsMarksTheViewHides) {
    Tab t;
    t.location = "/d";
    t.entries = EntryList({{"a.txt", std::nullopt, 1, 0100644, false, false},
                           {"b.md", std::nullopt, 1, 0100644, false, false},
                           {".hidden", std::nullopt, 1, 0100644, false, false}});
    t.visible = {0};  // a filter *.txt and hidden names off: only a.txt is shown
    t.cursor = 1;  // row 0 is ".."
    EXPECT_EQ(marked_or_cursor(t), (std::vector<std::string>{"/d/a.txt"}));
    // Marks win over the cursor, so a.txt is not returned. They are looked up in all entries
    // rather than the visible rows, and a name with no entry, such as "gone", is dropped.
    t.marked = {"b.md", ".hidden", "gone"};
    EXPECT_EQ(marked_or_cursor(t), (std::vector<std::string>{"/d/b.md", "/d/.hidden"}));
    t.marked.clear();
    t.cursor = 5;  // past the last row
    EXPECT_TRUE(marked_or_cursor(t).empty());
}

TEST(AppHelpers, PastedLinesAndCompletions) {
    std::set<std::string> existing = {"/etc/hosts", "/tmp"};
    auto exists = [&](const std::string& p) { return existing.count(p) > 0; };
    EXPECT_EQ(existing_path_lines("  /etc/hosts  \r\n\n/no/such/file\n/tmp", exists),
              (std::vector<std::string>{"/etc/hosts", "/tmp"}));
    // A file URL is not turned into a path, even though /etc/hosts exists.
    EXPECT_TRUE(existing_path_lines("file:///etc/hosts", exists).empty());
    std::vector<VfsEntry> es = {{"Documents", {}, 0, 040755, true, false},
                                {"docs", {}, 0, 040755, true, false},
                                {"doc.txt", {}, 0, 0100644, false, false},
                                {"Archive", {}, 0, 040755, true, false}};
    // The prefix ignores case and only directories are offered, so doc.txt is out. Sorting ignores
    // case too; byte order would put Documents before docs.
    EXPECT_EQ(dir_completions(es, "DOC"), (std::vector<std::string>{"docs", "Documents"}));
    EXPECT_EQ(dir_completions(es, ""), (std::vector<std::string>{"Archive", "docs", "Documents"}));
}

namespace {
// Builds a fake environment and file system. The lambdas capture by value because they outlive the
// parameters.
SettingsProbe probe(std::map<std::string, std::string> env, std::set<std::string> files) {
    SettingsProbe p;
    p.getenv = [env](const std::string& n) -> std::optional<std::string> {
        auto it = env.find(n);
        // An unset variable must stay distinct from an empty one; the TERMINAL checks below rely
        // on it.
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    p.is_regular_file = [files](const std::string& f) { return files.count(f) > 0; };
    return p;
}
}  // namespace

TEST(AppSettings, TerminalHints) {
    // The expected hints are English text, so the catalogue has to be installed first.
    zorvik::i18n::install_catalogues("en");
    EXPECT_EQ(terminal_hint(probe({{"TERMINAL", "kitty"}}, {})), "kitty  ($TERMINAL)");
    // A TERMINAL that is set but empty still counts, leaving just the two spaces and the suffix.
    EXPECT_EQ(terminal_hint(probe({{"TERMINAL", ""}}, {})), "  ($TERMINAL)");
    EXPECT_EQ(terminal_hint(probe({{"DESKTOP_SESSION", "ubuntu"}, {"PATH", "/usr/bin"}}, {"/usr/bin/ptyxis"})),
              "ptyxis  (detected)");
    EXPECT_EQ(terminal_hint(probe({{"DESKTOP_SESSION", "Plasma"}, {"PATH", "/bin:/usr/bin"}},
                                  {"/usr/bin/konsole", "/usr/bin/xterm"})),
              "konsole  (detected)");
    EXPECT_EQ(terminal_hint(probe({{"PATH", "/usr/bin"}}, {"/usr/bin/xterm"})), "xterm  (detected)");
    EXPECT_EQ(terminal_hint(probe({{"PATH", "/usr/bin"}}, {})), "No terminal found — enter a command");
    // Without PATH there are no folders to search, so the existing xterm is not found.
    EXPECT_EQ(terminal_hint(probe({}, {"/usr/bin/xterm"})), "No terminal found — enter a command");
}

TEST(AppSettings, StateFromTheConfiguration) {
    zorvik::config::Config c;
    c.disabled_plugins = {"zip"};
    c.colors.primary = "#ff8000";
    auto keymap = zorvik::cmd::default_keybindings();
    // Copy now answers to both f5 and f8, yet its row below still shows f5.
    keymap.bind(*zorvik::cmd::parse_chord("f8"), zorvik::cmd::Command(zorvik::cmd::CommandId::Copy));
    ph::PluginManifest zip;
    zip.id = "zip";
    zip.name = "Zip";
    zip.kind = ph::PluginKind::Packer;
    zip.manifest_dir = "/home/u/.local/share/zorvik/plugins/zip";
    ph::PluginManifest tar = zip;
    tar.id = "tar";
    tar.manifest_dir = "/opt/zorvik/plugins/tar";
    // The folder passed here decides user_installed: zip lies under it, tar under /opt does not.
    auto s = settings_state_from_config(c, {zip, tar}, keymap, 2, std::string("/home/u/.local/share/zorvik/plugins"),
                                        terminal_hint(probe({}, {})));
    ASSERT_EQ(s.plugin_rows.size(), 2u);
    EXPECT_EQ(s.plugin_rows[0].title, "Zip   (packer)");
    EXPECT_FALSE(s.plugin_rows[0].enabled);
    EXPECT_TRUE(s.plugin_rows[0].user_installed);
    EXPECT_FALSE(s.plugin_rows[1].user_installed);
    // An exact count, so adding or removing a listed command means updating it.
    ASSERT_EQ(s.keybinding_rows.size(), 59u);
    std::map<std::string, std::string> chords;
    // Keyed by name so the checks don't depend on row order.
    for (auto& r : s.keybinding_rows) chords[r.full_name] = r.chord_text;
    EXPECT_EQ(chords["cm_RereadSource"], "ctrl+r");
    EXPECT_EQ(chords["cm_Copy"], "f5");
    EXPECT_EQ(chords["cm_Delete"], "delete");
    EXPECT_EQ(s.watch_debounce_text, "10");
    EXPECT_EQ(s.size_jobs_text, "4");
    EXPECT_FLOAT_EQ(s.accent_color[0], 1.0f);
    // The hex pair 80 is 128, so green becomes 128/255, about 0.502.
    EXPECT_FLOAT_EQ(s.accent_color[1], 128 / 255.0f);
    EXPECT_EQ(s.page, 2);
}
