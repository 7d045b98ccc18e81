// Whole folders copied out of real RAR archives in DownloadBatch requests,
// as the host's copy engine asks for them, with bsdtar's extraction as the
// oracle.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "plugin_client.hpp"
#include "rar_maker.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::rarvane {
namespace {

namespace fs = std::filesystem;
namespace pp = plugin_protocol;
using pp::Op;
using pp::Reply;
using test_support::BatchFile;
using testing::fixture;
using testing::rarvane_path;
using vane_testing::q;
using vane_testing::sh;

// Every file and link of the archive as the plugin lists it, with the bytes
// of bsdtar's extraction under `want`.
std::vector<BatchFile> listed_files(test_support::PluginClient& plugin, const std::string& want,
                                    const std::string& folder = "/") {
    std::vector<BatchFile> out;
    for (const auto& e : plugin.list(folder)) {
        const std::string path = (folder == "/" ? "" : folder) + "/" + e.name;
        if (e.is_dir) {
            auto inner = listed_files(plugin, want, path);
            out.insert(out.end(), inner.begin(), inner.end());
            continue;
        }
        const std::string extracted = want + path;
        std::string data = e.is_symlink ? fs::read_symlink(extracted).string() : vane_testing::read_file(extracted);
        std::optional<std::int64_t> mtime;
        if (e.mtime) mtime = static_cast<std::int64_t>(*e.mtime);
        out.push_back({path, std::move(data), e.mode & 07777, mtime});
    }
    return out;
}

// How often the plugin, run under strace, has opened `file` so far.
int opens_of(const std::string& trace, const std::string& file) {
    std::istringstream in(vane_testing::read_file(trace));
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("\"" + file + "\"") != std::string::npos && line.find("openat") != std::string::npos) ++n;
    return n;
}

// Asked for backwards, every file comes out as bsdtar extracts it, in the
// order of the archive, read in one pass: the archive is opened once for
// the whole batch. (A hard link's data is its target's, read once more.)
TEST(RarBatch, EveryFileComesOutAsBsdtarExtractsItInOnePass) {
    ASSERT_TRUE(vane_testing::have_tools({"bsdtar", "strace"})) << "bsdtar or strace is missing";
    test_support::TempFolder dir;
    struct Case {
        const char* name;
        int volumes;
        bool hard_link;
    };
    for (const Case& c : {Case{"test_read_format_rar.rar", 1, false},
                          Case{"test_read_format_rar_compress_normal.rar", 1, false},
                          Case{"test_read_format_rar_unicode.rar", 1, false},
                          Case{"test_read_format_rar5_multiple_files_solid.rar", 1, false},
                          Case{"test_read_format_rar5_stored_manyfiles.rar", 1, false},
                          Case{"test_read_format_rar5_hardlink.rar", 1, true},
                          Case{"test_rar_multivolume_multiple_files.part1.rar", 6, false}}) {
        SCOPED_TRACE(c.name);
        const std::string archive = fixture(c.name), want = dir.sub(fmt::format("want-{}", c.name));
        // A volume set is read by bsdtar as one stream.
        std::string stream = "cat " + q(archive);
        for (int i = 2; i <= c.volumes; ++i) {
            stream += " " + q(fixture(fmt::format("test_rar_multivolume_multiple_files.part{}.rar", i)));
        }
        fs::create_directories(want);
        sh(fmt::format("{} | bsdtar -xf - -C {}", stream, q(want)));
        const std::string trace = dir.sub(fmt::format("{}.trace", c.name));
        test_support::PluginClient plugin({.program = rarvane_path(),
                                           .args = {archive},
                                           .wrapper = {"strace", "-f", "-e", "trace=openat", "-o", trace}});
        const auto files = listed_files(plugin, want);
        ASSERT_GE(files.size(), 2u);
        const int before = opens_of(trace, archive);
        const auto told = vane_testing::expect_batch_copies(plugin, files, dir.sub(fmt::format("out-{}", c.name)));
        if (c.hard_link) continue;
        EXPECT_EQ(opens_of(trace, archive), before + 1) << "the batch was not read in one pass";
        // The archive's order, as bsdtar lists it.
        std::vector<std::string> in_archive;
        std::istringstream listing(sh(fmt::format("{} | bsdtar -tf -", stream)));
        for (std::string line; std::getline(listing, line);) in_archive.push_back("/" + line);
        std::vector<std::size_t> places;
        for (const std::string& source : told)
            places.push_back(static_cast<std::size_t>(std::find(in_archive.begin(), in_archive.end(), source) -
                                                      in_archive.begin()));
        EXPECT_TRUE(std::is_sorted(places.begin(), places.end())) << "told out of the archive's order";
    }
}

TEST(RarBatch, FailedItemsAreToldAloneAndLeaveNoFile) {
    test_support::TempFolder dir;
    vane_testing::PluginClient plugin(rarvane_path(), fixture("test_read_format_rar.rar"));
    vane_testing::expect_batch_refusals(plugin, {"/testdir/test.txt", "test text document\r\n", 0640, 1'700'000'000},
                                        "/testdir", dir.sub("out"));
}

// An entry whose data fails its checksum, which shows only at its end,
// leaves no file: neither one named by the batch nor one left for the host
// to name. The same entries undamaged come out whole.
TEST(RarBatch, AnEntryThatFailsItsChecksumLeavesNoFileUnderItsName) {
    test_support::TempFolder dir;
    std::vector<testing::RarItem> items = {{"a.txt", "alpha"}, {"b.bin", vane_testing::pattern(300'000, 4)},
                                           {"c.txt", "charlie"}};
    testing::RarOptions bad;
    bad.corrupt_crc = true;
    const auto good = testing::write_volumes(dir.sub("good"), testing::make_rar(items, {}));
    const auto damaged = testing::write_volumes(dir.sub("bad"), testing::make_rar({items[1]}, bad));
    vane_testing::PluginClient plugin(rarvane_path(), damaged[0]);
    const std::string out = dir.sub("out");
    fs::create_directory(out);
    Op::DownloadBatch batch;
    pp::DownloadItem made{"/b.bin", out + "/.t-b", true, 0644, items[1].data.size()};
    made.publish_as = out + "/b.bin";
    batch.items.push_back(made);
    made.local_destination = out + "/.t-b2";
    made.publish_as.clear();
    batch.items.push_back(made);
    auto result = plugin.request(batch);
    ASSERT_NE(result.reply.get_if<Reply::Ok>(), nullptr) << vane_testing::describe(result.reply);
    ASSERT_EQ(result.items.size(), 2u);
    for (const auto& item : result.items) {
        EXPECT_TRUE(item.failed);
        EXPECT_NE(item.message.find("extract:"), std::string::npos) << item.message;
    }
    EXPECT_TRUE(fs::is_empty(out)) << "a file of the damaged entry was left";
    // And a good archive of the same entries comes out whole.
    vane_testing::PluginClient whole(rarvane_path(), good[0]);
    std::vector<BatchFile> files;
    for (const auto& i : items) files.push_back({"/" + i.name, i.data, 0644, std::nullopt});
    vane_testing::expect_batch_copies(whole, files, dir.sub("whole"));
}

TEST(RarBatch, ACancelMidBatchLeavesOnlyTheFilesItToldOf) {
    test_support::TempFolder dir;
    std::vector<testing::RarItem> items;
    std::vector<BatchFile> sources;
    for (int i = 0; i < 12; ++i) {
        items.push_back({fmt::format("top/f{:02}", i), fmt::format("file {}", i)});
        sources.push_back({"/" + items.back().name, items.back().data, 0644, std::nullopt});
    }
    const auto paths = testing::write_volumes(dir.sub("t"), testing::make_rar(items, {}));
    vane_testing::expect_batch_cancel_leaves_only_told(rarvane_path(), paths[0], sources, dir.sub("out"));
}

}  // namespace
}  // namespace zorvik::rarvane
