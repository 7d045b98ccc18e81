/*
 * Runs write_temp_manifest with TMPDIR naming a scratch folder and inspects what lands on disk.
 * One test checks the JSON bytes, the folder name, the permission bits and that a second call gets
 * its own folder. The other makes the call fail on a missing TMPDIR folder and on a value that
 * cannot become JSON text, then expects the scratch folder to be empty.
 */
#include "util/temp_manifest.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "zorvik/base/temp_dir.hpp"
#include "zorvik/test_support/test_support.hpp"

using zorvik::test_support::ScopedEnv;
using zorvik::test_support::TempFolder;

namespace {

// A folder that cannot be opened gives the same empty list as an empty one, so the folder must
// exist for emptiness to mean anything.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
}

TEST(TempManifest, WritesCompactJsonIntoAPrivateFolder) {
    TempFolder tmp;
    ScopedEnv env("TMPDIR", tmp.path());
    nlohmann::ordered_json v;
    v["v"] = 1;
    v["root"] = "/a b";
    v["content"] = nullptr;
    auto m = zorvik::util::write_temp_manifest("zorvik-viewer-", v);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->folder.rfind(tmp.path() + "/zorvik-viewer-", 0), 0u);
    // One byte for the slash, 14 for "zorvik-viewer-", and 6 for the ending that tells folders
    // with the same prefix apart.
    EXPECT_EQ(m->folder.size(), tmp.path().size() + 1 + 14 + 6);
    EXPECT_EQ(m->manifest, m->folder + "/manifest.json");
    EXPECT_EQ(zorvik::test_support::read_text(m->manifest), R"({"v":1,"root":"/a b","content":null})");
    struct stat st;
    ASSERT_EQ(::stat(m->manifest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(m->folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "no one else may enter the folder";
    auto second = zorvik::util::write_temp_manifest("zorvik-viewer-", v);
    ASSERT_TRUE(second);
    EXPECT_NE(second->folder, m->folder);
    zorvik::base::remove_tree(m->folder);
    zorvik::base::remove_tree(second->folder);
}

TEST(TempManifest, FailuresLeaveNothingBehind) {
    TempFolder tmp;
    {
        ScopedEnv env("TMPDIR", tmp.sub("missing"));
        auto m = zorvik::util::write_temp_manifest("zorvik-search-", nlohmann::ordered_json::object());
        ASSERT_FALSE(m);
        EXPECT_NE(m.error().find("(os error 2)"), std::string::npos) << m.error();
    }
    ScopedEnv env("TMPDIR", tmp.path());
    nlohmann::ordered_json v;
    // The byte FF cannot occur in UTF-8, so this string has no valid JSON form.
    v["root"] = std::string("bad \xFF utf-8");
    auto m = zorvik::util::write_temp_manifest("zorvik-search-", v);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().find("UTF-8"), std::string::npos) << m.error();
    EXPECT_TRUE(entries(tmp.path()).empty());
}

}  // namespace
