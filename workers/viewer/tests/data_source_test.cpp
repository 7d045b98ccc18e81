// The manifest form's data source: the manifest checks, a local file, and a
// file inside a zip archive read through the real zip plugin.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "data_source.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::viewer {
namespace {

using test_support::TempFolder;

// A private folder (0700) with a manifest (0600) in it, as the main program writes them.
std::string write_manifest(const TempFolder& dir, const nlohmann::ordered_json& value, const std::string& sub = "m") {
    const std::string folder = dir.mkdir(sub);
    ::chmod(folder.c_str(), 0700);
    const std::string path = dir.write(sub + "/manifest.json", value.dump());
    ::chmod(path.c_str(), 0600);
    return path;
}

const std::string* error_of(const LoadResult& r) { return std::get_if<std::string>(&r); }

TEST(AccessManifestTest, ParseErrorsSayWhere) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"kind":"local_mmap","vfs_path":"/x","display_name":"x"})", "missing field `size` at line 1 column 56"},
        {R"({"kind":"elsewhere","vfs_path":"/x","display_name":"x","size":1})",
         "unknown variant `elsewhere`, expected `local_mmap` or `plugin_chunk` at line 1 column 19"},
        {R"({"kind":"local_mmap","vfs_path":"/x","display_name":"x","size":"1"})",
         "invalid type: string \"1\", expected u64 at line 1 column 66"},
        {R"({"kind":"local_mmap","vfs_path":"/x","display_name":"x","size":-4})",
         "invalid value: integer `-4`, expected u64 at line 1 column 65"},
        {R"({"kind":"plugin_chunk","vfs_path":"/x","display_name":"x","size":1,"plugin_args":null})",
         "invalid type: null, expected a sequence at line 1 column 85"},
        // A key given twice, on the second line: the place is its second use.
        {"{\"kind\":\"local_mmap\",\"vfs_path\":\"/x\",\n\"display_name\":\"x\",\"size\":1,\"kind\":\"local_mmap\"}",
         "duplicate field `kind` at line 2 column 34"},
        {R"("just text")", "invalid type: string \"just text\", expected struct AccessManifest at line 1 column 11"},
        {R"({"kind":5,"vfs_path":"/x","display_name":"x","size":1})", "expected value at line 1 column 9"},
        {R"({"kind":"local_mmap","vfs_path":"/x","display_name":"x","size":1} x)",
         "trailing characters at line 1 column 67"},
        // The array form in the declared order; a short one names its length.
        {"{\"kind\":\"local_mmap\",\n  \"size\": }", "expected value at line 2 column 11"},
        {R"(["local_mmap","/x","x"])",
         "invalid length 3, expected struct AccessManifest with 8 elements at line 1 column 23"},
    };
    for (const auto& c : cases) {
        auto m = parse_access_manifest(c.text);
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error(), c.error) << c.text;
    }
    // Keys in any order, unknown ones (given twice, too) ignored.
    auto ok = parse_access_manifest(
        R"({"extra":{"a":[1,{"b":2}]},"size":5,"kind":{"plugin_chunk":null},"vfs_path":"/a","display_name":"a",)"
        R"("extra":1,"password":"pw","plugin_args":["x","y"]})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->kind, SourceKind::PluginChunk);
    EXPECT_EQ(ok->size, 5u);
    EXPECT_EQ(ok->password, "pw");
    EXPECT_EQ(ok->plugin_args, (std::vector<std::string>{"x", "y"}));
    auto array = parse_access_manifest(R"(["plugin_chunk","/in/zip","z.txt",7,"/p/zipvane",["/a.zip"],null,null])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->kind, SourceKind::PluginChunk);
    EXPECT_EQ(array->vfs_path, "/in/zip");
    EXPECT_EQ(array->display_name, "z.txt");
    EXPECT_EQ(array->size, 7u);
    EXPECT_EQ(array->plugin_exe, "/p/zipvane");
    EXPECT_EQ(array->plugin_args, (std::vector<std::string>{"/a.zip"}));
    EXPECT_FALSE(array->password);
}

TEST(LoadSourceTest, LocalFileAndRefusedManifests) {
    TempFolder dir;
    const std::string file = dir.write("data.txt", "local bytes\n");
    nlohmann::ordered_json m = {{"kind", "local_mmap"}, {"vfs_path", file}, {"display_name", "data.txt"}, {"size", 12}};
    {
        const std::string path = write_manifest(dir, m, "a");
        auto r = load_source(path, {});
        ASSERT_FALSE(error_of(r)) << *error_of(r);
        const auto& src = std::get<0>(r);
        EXPECT_EQ(src->title, "data.txt");
        EXPECT_EQ(src->label, "local");
        EXPECT_EQ(src->bytes->bytes(), "local bytes\n");
        EXPECT_NE(::access(path.c_str(), F_OK), 0);  // removed once read
    }
    {
        // Writable by others: refused, whoever wrote it.
        const std::string path = write_manifest(dir, m, "b");
        ::chmod(path.c_str(), 0666);
        auto r = load_source(path, {});
        ASSERT_TRUE(error_of(r));
        EXPECT_EQ(*error_of(r), "read manifest: the manifest is not owned by the user or is writable by others");
    }
    {
        // A folder others may write into is refused as well.
        const std::string path = write_manifest(dir, m, "c");
        ::chmod(dir.sub("c").c_str(), 0777);
        auto r = load_source(path, {});
        ASSERT_TRUE(error_of(r));
        EXPECT_NE(error_of(r)->find("the manifest's folder"), std::string::npos);
    }
    {
        nlohmann::ordered_json missing = m;
        missing["vfs_path"] = dir.sub("gone.txt");
        auto r = load_source(write_manifest(dir, missing, "e"), {});
        ASSERT_TRUE(error_of(r));
        EXPECT_EQ(*error_of(r), "map source: No such file or directory (os error 2)");
    }
    {
        // A FIFO as the manifest or as the file: an error at once, no wait.
        const std::string fifo = dir.sub("fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        auto r = load_source(fifo, {});
        ASSERT_TRUE(error_of(r));
        EXPECT_EQ(*error_of(r), "read manifest: No such device (os error 19)");
        nlohmann::ordered_json piped = m;
        piped["vfs_path"] = fifo;
        auto p = load_source(write_manifest(dir, piped, "f"), {});
        ASSERT_TRUE(error_of(p));
        EXPECT_EQ(*error_of(p), "map source: No such device (os error 19)");
    }
}

// A manifest another user owns is refused. Handing the file to another user
// needs root, which is how CI runs.
TEST(LoadSourceTest, ManifestOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing the manifest to another user needs root";
    TempFolder dir;
    const std::string file = dir.write("data.txt", "local bytes\n");
    nlohmann::ordered_json m = {{"kind", "local_mmap"}, {"vfs_path", file}, {"display_name", "data.txt"}, {"size", 12}};
    const std::string path = write_manifest(dir, m, "d");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto r = load_source(path, {});
    ASSERT_TRUE(error_of(r));
    EXPECT_NE(error_of(r)->find("not owned by the user"), std::string::npos);
}

class ZipSource : public ::testing::Test {
protected:
    TempFolder dir;
    std::string zipvane = test_support::program_path("plugins/zipvane");
    std::string content;

    void SetUp() override {
        struct stat st {};
        if (::stat(zipvane.c_str(), &st) != 0) GTEST_FAIL() << "zipvane is not built at " << zipvane;
        if (!test_support::have_tool("zip")) GTEST_FAIL() << "the zip tool is not installed";
        // Larger than one 4 MiB piece, and not all alike.
        for (int i = 0; content.size() < (9u << 20); ++i)
            content += "row " + std::to_string(static_cast<std::uint64_t>(i) * 7919 % 100003) + "\n";
        dir.write("src/inner/big.txt", content);
        auto r = base::run_capture(
            {"sh", "-c", "cd '" + dir.sub("src") + "' && zip -q -r '" + dir.sub("a.zip") + "' inner"});
        ASSERT_TRUE(r && r->status.success());
    }

    nlohmann::ordered_json manifest(const std::string& exe) {
        return {{"kind", "plugin_chunk"},    {"vfs_path", "/inner/big.txt"},
                {"display_name", "big.txt"}, {"size", content.size()},
                {"plugin_exe", exe},         {"plugin_args", {dir.sub("a.zip")}},
                {"password", nullptr}};
    }
};

TEST_F(ZipSource, FileInsideAZipThroughThePlugin) {
    const std::string path = write_manifest(dir, manifest(zipvane));
    LoadOptions opts;
    opts.plugin_dirs = {base::path_parent(zipvane)};
    auto r = load_source(path, opts);
    ASSERT_FALSE(error_of(r)) << *error_of(r);
    const auto& src = std::get<0>(r);
    EXPECT_EQ(src->title, "big.txt");
    EXPECT_EQ(src->label, "via zipvane (streaming)");
    EXPECT_TRUE(src->bytes->mapped());
    EXPECT_TRUE(src->bytes->bytes() == content);
    // Neither the manifest nor the copy stays behind; the map holds the bytes.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_NE(::access(dir.sub(std::string("m/") + kCopyName).c_str(), F_OK), 0);
}

TEST_F(ZipSource, PluginOutsideTheKnownFoldersIsNotStarted) {
    // A copy of the real plugin elsewhere: the manifest may not pick programs.
    const std::string rogue = dir.sub("zipvane");
    ASSERT_TRUE(base::run_capture({"cp", zipvane, rogue}));
    LoadOptions opts;
    opts.plugin_dirs = {base::path_parent(zipvane)};
    auto r = load_source(write_manifest(dir, manifest(rogue)), opts);
    ASSERT_TRUE(error_of(r));
    EXPECT_NE(error_of(r)->find("not in a known plugin folder"), std::string::npos);
}

}  // namespace
}  // namespace zorvik::viewer
