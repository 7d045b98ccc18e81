// The application folder as the build leaves it: every plugin program has its
// manifests beside it, every manifest names a program that is there, a plugin
// started bare writes the same manifests the build put there, and no program
// that only the tests use has found its way in.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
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

bool is_program(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

std::map<std::string, std::string> toml_files(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".toml") out[e.path().filename()] = test_support::read_text(e.path());
    }
    return out;
}

TEST(AppDir, EveryPluginHasItsManifestsAndNothingElseIsThere) {
    const fs::path plugins = test_support::app_dir() + "/plugins";
    std::set<std::string> programs;
    for (const auto& e : fs::directory_iterator(plugins)) {
        if (is_program(e.path())) programs.insert(e.path().filename());
    }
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
    for (const auto& e : fs::recursive_directory_iterator(test_support::app_dir())) {
        std::string name = e.path().filename();
        EXPECT_FALSE(name.starts_with("zorvik_fake_") || name.find("test") != std::string::npos) << e.path();
    }
}

TEST(AppDir, PluginStartedBareWritesTheManifestsTheBuildShipped) {
    const fs::path plugins = test_support::app_dir() + "/plugins";
    auto shipped = toml_files(plugins);
    for (const auto& e : fs::directory_iterator(plugins)) {
        if (!is_program(e.path())) continue;
        SCOPED_TRACE(e.path().filename().string());
        TempFolder tmp;
        const fs::path copy = fs::path(tmp.path()) / e.path().filename();
        fs::copy_file(e.path(), copy);
        auto r = base::run_capture({copy.string()}, std::chrono::seconds(20));
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->status.success()) << r->err;
        auto written = toml_files(tmp.path());
        ASSERT_FALSE(written.empty()) << r->err;
        for (const auto& [name, text] : written) {
            ASSERT_TRUE(shipped.contains(name)) << name;
            EXPECT_EQ(text, shipped[name]) << name;
        }
    }
}

}  // namespace
}  // namespace zorvik
