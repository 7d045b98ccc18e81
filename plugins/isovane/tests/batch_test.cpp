// Whole folders copied out of an image in DownloadBatch requests, as the
// host's copy engine asks for them, on images made at test time by xorriso
// and genisoimage.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "iso_builder.hpp"
#include "fixtures.hpp"
#include "plugin_client.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::isovane {
namespace {

namespace fs = std::filesystem;
namespace pp = plugin_protocol;
using pp::Op;
using pp::Reply;
using test_support::BatchFile;
using testing::isovane_path;
using vane_testing::PluginClient;
using vane_testing::q;
using vane_testing::sh;

// A tree of nested folders: files of many sizes (one of several MiB, past
// what the plugin copies on its writer threads), an empty one, modes and
// times of their own, a link, a text that zisofs stores compressed.
void make_tree(const test_support::TempFolder& dir) {
    for (int i = 0; i < 40; ++i) {
        const std::string rel = fmt::format("src/d{}/e{}/f{:02}.dat", i % 3, i % 5, i);
        dir.write(rel, vane_testing::pattern(static_cast<std::size_t>(i) * 3001, static_cast<unsigned>(i)));
        ::chmod(dir.sub(rel).c_str(), i % 4 == 0 ? 0600 : i % 4 == 1 ? 0755 : 0644);
        sh(fmt::format("touch -d @{} {}", 1'600'000'000 + i * 86'400, q(dir.sub(rel))));
    }
    dir.write("src/deep/a/b/c/d/e/big.bin", vane_testing::pattern(6'500'000, 99));
    dir.write("src/empty", "");
    std::string text;
    for (int i = 0; text.size() < 300'000; ++i) text += fmt::format("line {} of a text that packs well\n", i);
    dir.write("src/d1/notes.txt", text);
    ASSERT_EQ(::symlink("d0/e0/f00.dat", dir.sub("src/link").c_str()), 0);
}

// The files of the source tree as the host lists them: contents, mode and time.
std::vector<BatchFile> files_of(const std::string& root) {
    std::vector<BatchFile> files;
    for (const auto& it : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        EXPECT_EQ(::lstat(it.path().c_str(), &st), 0);
        const std::string source = "/" + it.path().lexically_relative(root).string();
        if (S_ISREG(st.st_mode)) {
            files.push_back({source, vane_testing::read_file(it.path()), st.st_mode & 07777, st.st_mtim.tv_sec});
        } else if (S_ISLNK(st.st_mode)) {
            // A link is copied as its target's text.
            files.push_back({source, fs::read_symlink(it.path()).string(), 0644, std::nullopt});
        }
    }
    return files;
}

// The first block of each file's data, as xorriso reports it.
std::map<std::string, std::uint64_t> data_blocks(const std::string& image) {
    std::map<std::string, std::uint64_t> out;
    std::istringstream in(sh(fmt::format("xorriso -indev {} -find / -type f -exec report_lba -- 2>/dev/null", q(image))));
    const std::regex line(R"(File data lba:\s*\d+\s*,\s*(\d+)\s*,.*'(.*)'\s*$)");
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line)) out[m[2]] = std::stoull(m[1]);
    }
    return out;
}

TEST(IsoBatch, EveryFileComesOutWholeWithItsModeAndTimeInTheOrderOfTheImage) {
    if (!vane_testing::have_tools({"xorriso", "genisoimage"})) GTEST_FAIL() << "xorriso or genisoimage missing";
    test_support::TempFolder dir;
    make_tree(dir);
    const auto files = files_of(dir.sub("src"));
    const std::string image = dir.sub("t.iso");
    // Plain, and with every file stored compressed (zisofs), decoded as it is copied.
    for (const char* make : {"xorriso -as mkisofs -quiet -R -J -o {0} {1}", "genisoimage -quiet -R -J -o {0} {1}",
                             "xorriso -outdev {0} -map {1} / -set_filter_r --zisofs / -- -commit"}) {
        SCOPED_TRACE(make);
        fs::remove(image);
        sh(fmt::format(fmt::runtime(make), q(image), q(dir.sub("src"))) + " 2>&1");
        if (std::string_view(make).find("zisofs") != std::string_view::npos) {
            ASSERT_NE(sh(fmt::format("xorriso -indev {} -find / -type f -exec show_stream -- 2>/dev/null", q(image)))
                          .find("/d1/notes.txt' < --zisofs-decode"),
                      std::string::npos)
                << "xorriso stored no file compressed";
        }
        PluginClient plugin(isovane_path(), image);
        const std::string out = dir.sub("out");
        fs::remove_all(out);
        const auto told = vane_testing::expect_batch_copies(plugin, files, out);
        // Asked for backwards, told of in the order of their data.
        const auto blocks = data_blocks(image);
        ASSERT_EQ(blocks.size(), files.size() - 1) << "xorriso reports every file but the link";
        std::uint64_t last = 0;
        for (const std::string& source : told) {
            auto at = blocks.find(source);
            if (at == blocks.end()) continue;
            EXPECT_GE(at->second, last) << source << " was copied after a file stored behind it";
            last = std::max(last, at->second);
        }
    }
}

// A file in several extents, the second stored before the first, comes out
// whole; one whose extent runs past the end of the image fails alone.
TEST(IsoBatch, AFileInSeveralExtentsComesOutWholeAndOnePastTheImageFailsAlone) {
    test_support::TempFolder dir;
    testing::ImageBuilder b;
    const std::uint32_t root = b.alloc(2048);
    const std::uint32_t second = b.alloc(1000);
    const std::uint32_t first = b.alloc(4096);
    const std::uint32_t past = b.alloc(2048);
    const std::string head = vane_testing::pattern(4096, 1), tail = vane_testing::pattern(1000, 2);
    b.put(first, head);
    b.put(second, tail);
    b.put(root, testing::dir_data({{std::string(1, '\0'), root, 2048, 0x02, {}},
                                   {std::string(1, '\1'), root, 2048, 0x02, {}},
                                   {"PARTS.BIN;1", first, 4096, 0x80, {}},
                                   {"PARTS.BIN;1", second, 1000, 0, {}},
                                   {"PAST.BIN;1", past, 3 * 2048, 0, {}},
                                   {"SMALL.TXT;1", past, 5, 0, {}}}));
    b.put(past, "small");
    b.primary_root(root, 2048);
    const std::string image = dir.write("parts.iso", b.finish());
    PluginClient plugin(isovane_path(), image);
    const std::string out = dir.sub("out");
    vane_testing::expect_batch_copies(plugin, {{"/PARTS.BIN", head + tail}, {"/SMALL.TXT", "small"}}, out);
    fs::remove_all(out);
    fs::create_directory(out);
    Op::DownloadBatch batch{{{"/PAST.BIN", out + "/past"}, {"/SMALL.TXT", out + "/small"}}};
    vane_testing::write_file(out + "/past", "");
    vane_testing::write_file(out + "/small", "");
    auto result = plugin.request(batch);
    ASSERT_NE(result.reply.get_if<Reply::Ok>(), nullptr) << vane_testing::describe(result.reply);
    ASSERT_EQ(result.items.size(), 2u);
    for (const auto& item : result.items) {
        EXPECT_EQ(item.failed, item.index == 0) << item.message;
    }
    EXPECT_EQ(vane_testing::read_file(out + "/past"), "");
    EXPECT_EQ(vane_testing::read_file(out + "/small"), "small");
}

class IsoBatchImage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vane_testing::have_tools({"xorriso"})) GTEST_FAIL() << "xorriso missing";
        for (int i = 0; i < 12; ++i) dir.write(fmt::format("src/top/f{:02}", i), fmt::format("file {}", i));
        sh(fmt::format("xorriso -as mkisofs -quiet -R -o {} {} 2>&1", q(image), q(dir.sub("src"))));
        // In the order of their data on the image.
        for (const auto& [path, block] : data_blocks(image)) sources.push_back({path, "", 0644, std::nullopt});
        std::sort(sources.begin(), sources.end(), [&, blocks = data_blocks(image)](const auto& a, const auto& b) {
            return blocks.at(a.source) < blocks.at(b.source);
        });
        for (auto& s : sources) s.data = fmt::format("file {}", std::stoi(s.source.substr(s.source.size() - 2)));
    }
    test_support::TempFolder dir;
    const std::string image = dir.sub("t.iso");
    std::vector<BatchFile> sources;
};

TEST_F(IsoBatchImage, FailedItemsAreToldAloneAndLeaveNoFile) {
    PluginClient plugin(isovane_path(), image);
    vane_testing::expect_batch_refusals(plugin, {"/top/f01", "file 1", 0640, 1'700'000'000}, "/top", dir.sub("out"));
}

TEST_F(IsoBatchImage, ACancelMidBatchLeavesOnlyTheFilesItToldOf) {
    ASSERT_EQ(sources.size(), 12u);
    vane_testing::expect_batch_cancel_leaves_only_told(isovane_path(), image, sources, dir.sub("out"));
}

// The image gone once listed: the batch ends with the error, nothing told
// of, nothing made.
TEST_F(IsoBatchImage, AnImageThatWentEndsTheBatchWithNothingMade) {
    PluginClient plugin(isovane_path(), image);
    ASSERT_EQ(vane_testing::entries_of(plugin.reply(Op::List{"/top"})).size(), 12u);
    fs::remove(image);
    const std::string out = dir.sub("out");
    fs::create_directory(out);
    Op::DownloadBatch batch;
    for (const auto& s : sources) {
        pp::DownloadItem item{s.source, out + "/.t" + fs::path(s.source).filename().string()};
        item.create = true;
        item.mode = 0644;
        item.size = s.data.size();
        item.publish_as = out + "/" + fs::path(s.source).filename().string();
        batch.items.push_back(std::move(item));
    }
    auto result = plugin.request(batch);
    EXPECT_TRUE(vane_testing::error_text(result.reply).starts_with("No such file")) << vane_testing::describe(result.reply);
    EXPECT_TRUE(result.items.empty());
    EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace zorvik::isovane
