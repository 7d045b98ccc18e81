// The application folder as the build leaves it: every plugin program has its
// manifests beside it, every manifest names a program that is there, a plugin
// started bare writes the same manifests the build put there, and no program
// that only the tests use has found its way in.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "zorvik/base/process.hpp"
#include "zorvik/plugin_host/manifest.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace fs = std::filesystem;

namespace zorvik {
namespace {

using test_support::TempFolder;

// Uses stat, which follows symbolic links, so a link to an executable regular file counts too. A
// path that cannot be examined yields false, and only the owner's execute bit is looked at.
bool is_program(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// Keys are bare file names, not paths, so the maps of two different folders can be compared entry
// by entry. Subfolders are not searched.
std::map<std::string, std::string> toml_files(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".toml") out[e.path().filename()] = test_support::read_text(e.path());
    }
    return out;
}

// Collects program names from the folder and from the manifests, then checks each set against the
// other by file name alone.
TEST(AppDir, EveryPluginHasItsManifestsAndNothingElseIsThere) {
    const fs::path plugins = test_support::app_dir() + "/plugins";
    std::set<std::string> programs;
    for (const auto& e : fs::directory_iterator(plugins)) {
        if (is_program(e.path())) programs.insert(e.path().filename());
    }
    // With no programs and no manifests the loops below would pass without checking anything;
    // these two names rule that out.
    EXPECT_TRUE(programs.contains("zipvane"));
    EXPECT_TRUE(programs.contains("tarvane"));

    auto manifests = plugin_host::load_plugin_manifests(test_support::app_dir(), std::nullopt);
    std::set<std::string> named;
    for (const auto& m : manifests) {
        SCOPED_TRACE(m.id);
        named.insert(fs::path(m.exe).filename());
        EXPECT_TRUE(programs.contains(fs::path(m.exe).filename())) << "manifest names a missing program " << m.exe;
    }
    for (const auto& p : programs) {
        EXPECT_TRUE(named.contains(p)) << p << " has no manifest (a test-only program in the application folder?)";
    }
    // Walks the whole application folder, not just plugins, and looks at directory names as well.
    // The match is on a substring, so even a file called "latest.txt" would fail here.
    for (const auto& e : fs::recursive_directory_iterator(test_support::app_dir())) {
        std::string name = e.path().filename();
        EXPECT_FALSE(name.starts_with("zorvik_fake_") || name.find("test") != std::string::npos) << e.path();
    }
}

// The comparison runs one way: whatever a plugin writes must match a shipped manifest. A shipped
// manifest that no plugin writes goes unnoticed here.
TEST(AppDir, PluginStartedBareWritesTheManifestsTheBuildShipped) {
    const fs::path plugins = test_support::app_dir() + "/plugins";
    auto shipped = toml_files(plugins);
    for (const auto& e : fs::directory_iterator(plugins)) {
        if (!is_program(e.path())) continue;
        SCOPED_TRACE(e.path().filename().string());
        // A fresh folder for each plugin keeps the shipped manifests and those of earlier plugins
        // out of what is read back below.
        TempFolder tmp;
        const fs::path copy = fs::path(tmp.path()) / e.path().filename();
        fs::copy_file(e.path(), copy);
        auto r = base::run_capture({copy.string()}, std::chrono::seconds(20));
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->status.success()) << r->err;
        auto written = toml_files(tmp.path());
        ASSERT_FALSE(written.empty()) << r->err;
        for (const auto& [name, text] : written) {
            // Must stop the test on failure, because operator[] on the next line would insert an
            // empty text for an unknown name.
            ASSERT_TRUE(shipped.contains(name)) << name;
            EXPECT_EQ(text, shipped[name]) << name;
        }
    }
}

// The desktop files pass the freedesktop and AppStream validators, and the
// icons sit where the desktop entry's icon name is looked up.
TEST(AppDir, DesktopEntryIconsAndMetainfoAreValid) {
    const fs::path dir = test_support::app_dir();
    for (const fs::path& f : {dir / "zorvik.desktop", dir / "share/applications/zorvik.desktop"}) {
        auto r = base::run_capture({"desktop-file-validate", f.string()}, std::chrono::seconds(20));
        ASSERT_TRUE(r.has_value()) << "desktop-file-validate (package desktop-file-utils) is missing";
        // Output must be empty as well, so a message printed along with a zero exit status still
        // fails.
        EXPECT_TRUE(r->status.success() && r->out.empty()) << r->out << r->err;
    }
    const std::string entry = test_support::read_text((dir / "zorvik.desktop").string());
    EXPECT_NE(entry.find("Icon=zorvik\n"), std::string::npos);
    EXPECT_NE(entry.find("Categories=System;FileManager;FileTools;\n"), std::string::npos);
    auto meta = base::run_capture({"appstreamcli", "validate", "--no-net", "--no-color",
                                   (dir / "share/metainfo/invalid.zorvik.Zorvik.metainfo.xml").string()},
                                  std::chrono::seconds(30));
    ASSERT_TRUE(meta.has_value()) << "appstreamcli (package appstream) is missing";
    EXPECT_TRUE(meta->status.success()) << meta->out << meta->err;
    EXPECT_TRUE(fs::is_regular_file(dir / "zorvik.png"));
    EXPECT_TRUE(fs::is_regular_file(dir / "share/icons/hicolor/256x256/apps/zorvik.png"));
    EXPECT_TRUE(fs::is_regular_file(dir / "share/icons/hicolor/scalable/apps/zorvik.svg"));
    // The PNG really is 256 by 256: width and height in the IHDR chunk.
    const std::string png = test_support::read_text((dir / "zorvik.png").string());
    // The height read at offset 20 covers bytes 20 to 23, so the size has to be checked before any
    // indexing.
    ASSERT_GT(png.size(), 24u);
    // Big-endian read. Going through uint8_t keeps a byte of 0x80 or more from being sign-extended
    // where char is signed. Bytes 00 00 01 00 give 1 << 8 = 256.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    // Starts at 1 because the first byte of the PNG signature is the non-ASCII 0x89.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(be32(16), 256u);
    EXPECT_EQ(be32(20), 256u);
}

// The start script runs the program beside it, wherever the folder was put
// and through a symbolic link, with its own share/ first in XDG_DATA_DIRS and
// the arguments passed on unchanged.
TEST(AppDir, StartScriptPutsItsShareFirstAndPassesArguments) {
    TempFolder tmp;
    // The space in the name makes the script fail if it leaves its own path unquoted.
    const fs::path folder = fs::path(tmp.path()) / "some where";
    fs::create_directories(folder);
    fs::copy_file(fs::path(test_support::app_dir()) / "AppRun", folder / "AppRun");
    {
        // The inner block closes the stream, so the stub is fully written and no longer open for
        // writing when it is executed. printf repeats its format for each argument, giving one
        // line apiece.
        std::ofstream stub(folder / "zorvik");
        stub << "#!/bin/sh\nprintf '%s\\n' \"$XDG_DATA_DIRS\" \"$@\"\n";
    }
    fs::permissions(folder / "zorvik", fs::perms::owner_all);
    // The link lies outside the folder, where there is no zorvik beside it, so the script has to
    // resolve the link to find the program.
    fs::create_symlink(folder / "AppRun", fs::path(tmp.path()) / "link");
    struct Case {
        std::vector<std::string> env;
        std::string want_dirs;
    };
    // Canonical, since the temporary path may itself contain symbolic links and the output is
    // compared as exact text.
    const std::string share = fs::canonical(folder).string() + "/share";
    // Running through env fixes the variable for each case, whatever the test's own environment
    // holds: unset expects the two default directories after share, set expects the given list
    // after it.
    for (const Case& c : std::vector<Case>{{{"env", "-u", "XDG_DATA_DIRS"}, share + ":/usr/local/share:/usr/share"},
                                           {{"env", "XDG_DATA_DIRS=/opt/a:/opt/b"}, share + ":/opt/a:/opt/b"}}) {
        std::vector<std::string> argv = c.env;
        argv.push_back((fs::path(tmp.path()) / "link").string());
        argv.push_back("a b");
        argv.push_back("--x");
        auto r = base::run_capture(argv, std::chrono::seconds(20));
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->status.success()) << r->err;
        // "a b" must come out on a single line; had the script split it, "a" and "b" would be on
        // separate lines.
        EXPECT_EQ(r->out, c.want_dirs + "\na b\n--x\n");
    }
}

}  // namespace
}  // namespace zorvik
