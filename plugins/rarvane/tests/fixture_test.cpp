// The RAR plugin over real archives (RAR 4 and RAR 5 with compressed data
// and links, a RAR 4 volume set), with bsdtar's extraction as the oracle.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "plugin_client.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::rarvane {
namespace {

namespace fs = std::filesystem;
namespace pp = plugin_protocol;
using pp::Op;
using pp::PluginErrorKind;
using pp::Reply;
using testing::fixture;
using testing::kNoCap;
using testing::rarvane_path;
using vane_testing::PluginClient;
using vane_testing::q;
using vane_testing::sh;

void require_bsdtar() {
    ASSERT_TRUE(vane_testing::have_tools({"bsdtar"})) << "bsdtar (libarchive-tools) is needed as the oracle";
}

void expect_every_read(PluginClient& plugin, const std::string& path, const std::string& want,
                       const std::string& scratch) {
    vane_testing::expect_every_read(plugin, path, want, scratch, /*streams=*/true);
}

// Every way of reading an entry fails, and none serves bytes.
void expect_every_read_fails(PluginClient& plugin, const std::string& path, std::uint64_t size,
                             const std::string& scratch) {
    SCOPED_TRACE(path);
    for (Op op : {Op{Op::Read{path, kNoCap}}, Op{Op::ReadRange{path, 0, 100}}, Op{Op::ReadRange{path, size / 2, 100}},
                  Op{Op::ReadRange{path, 0, 100}}, Op{Op::DownloadLocal{path, scratch, 0, kNoCap}}}) {
        auto r = plugin.reply(std::move(op));
        EXPECT_NE(vane_testing::error_text(r), "") << vane_testing::describe(r);
    }
    auto id = plugin.reply(Op::OpenReadStream{path});
    if (id.get_if<Reply::StreamId>() == nullptr) return;
    std::string error;
    for (int i = 0; i < 1000 && error.empty(); ++i) {
        auto chunk = plugin.reply(Op::ReadStreamNext{id.get_if<Reply::StreamId>()->stream_id});
        error = vane_testing::error_text(chunk);
        ASSERT_TRUE(!error.empty() || !vane_testing::bytes_of(chunk).empty()) << "the stream ended cleanly";
    }
    EXPECT_NE(error, "");
}

// The archive as bsdtar extracts it, compared with the plugin entry by entry.
vane_testing::TreeCount compare_with_bsdtar(const std::string& archive, const std::string& out) {
    fs::create_directories(out);
    sh("bsdtar -xf " + q(archive) + " -C " + q(out));
    PluginClient plugin(rarvane_path(), archive);
    return vane_testing::compare_extracted_tree(plugin, out, out + ".scratch", {.streams = true});
}

TEST(RarFixtures, LinksModesAndTimesAsBsdtarExtractsThem) {
    require_bsdtar();
    test_support::TempFolder dir;
    struct Case {
        const char* name;
        int links, files;
    };
    for (const auto& c : {Case{"test_read_format_rar.rar", 1, 2}, Case{"test_read_format_rar_compress_normal.rar", 1, 3},
                          Case{"test_read_format_rar_unicode.rar", 1, 3}, Case{"test_read_format_rar5_symlink.rar", 2, 1},
                          Case{"test_read_format_rar5_hardlink.rar", 0, 2}}) {
        SCOPED_TRACE(c.name);
        auto count = compare_with_bsdtar(fixture(c.name), dir.sub(c.name));
        EXPECT_EQ(count.links, c.links);
        EXPECT_EQ(count.files, c.files);
    }
}

std::vector<std::string> volume_names(const std::string& stem) {
    std::vector<std::string> out;
    for (int i = 1; i <= 6; ++i) out.push_back(fmt::format("{}.part{}.rar", stem, i));
    return out;
}

TEST(RarFixtures, RepeatedVolumeNeverServesWrongBytes) {
    require_bsdtar();
    test_support::TempFolder dir;
    const auto originals = volume_names(fixture("test_rar_multivolume_multiple_files"));
    const auto copies = volume_names(dir.sub("set"));
    std::string cat = "cat";
    for (std::size_t i = 0; i < copies.size(); ++i) {
        fs::copy_file(originals[i], copies[i]);
        cat += " " + q(copies[i]);
    }
    fs::create_directories(dir.sub("want"));
    sh(cat + " | bsdtar -xf - -C " + q(dir.sub("want")));
    std::map<std::string, std::string> want;
    for (const auto& it : fs::directory_iterator(dir.sub("want"))) {
        want["/" + it.path().filename().string()] = vane_testing::read_file(it.path());
    }
    ASSERT_EQ(want.size(), 2u);
    {
        PluginClient plugin(rarvane_path(), copies[0]);
        for (const auto& [path, bytes] : want) expect_every_read(plugin, path, bytes, dir.sub("scratch"));
    }
    // Part 2 is a copy of part 1: the first file's pieces no longer join up,
    // and nothing of the set is trusted.
    fs::copy_file(copies[0], copies[1], fs::copy_options::overwrite_existing);
    PluginClient plugin(rarvane_path(), copies[0]);
    for (const auto& [path, bytes] : want) expect_every_read_fails(plugin, path, bytes.size(), dir.sub("scratch"));
}

// Damaged samples (a truncated Huffman table, a filter that loops, an
// overflowing length): bsdtar fails each; the plugin lists what it can, and
// every read of every entry ends in an error at once, never a hang, a
// crash or bytes served as the file.
TEST(RarFixtures, DamagedSamplesEndInAnError) {
    test_support::TempFolder dir;
    for (const char* name : {"test_read_format_rar5_truncated_huff.rar", "test_read_format_rar5_loop_bug.rar",
                             "test_read_format_rar_overflow.rar"}) {
        SCOPED_TRACE(name);
        const auto started = std::chrono::steady_clock::now();
        PluginClient plugin(rarvane_path(), fixture(name));
        auto listed = plugin.reply(Op::List{"/"});
        if (listed.get_if<Reply::Entries>() == nullptr) {
            EXPECT_NE(vane_testing::error_text(listed), "") << vane_testing::describe(listed);
            continue;
        }
        int files = 0;
        for (const auto& e : listed.get_if<Reply::Entries>()->entries) {
            if (e.is_dir || e.is_symlink) continue;
            ++files;
            expect_every_read_fails(plugin, "/" + e.name, e.size, dir.sub("scratch"));
        }
        EXPECT_GT(files, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_TRUE(plugin.close().success()) << "the plugin did not end cleanly";
    }
}

// Offset and length of the data of the first file of a RAR 4 archive.
std::pair<std::size_t, std::size_t> first_data_rar4(const std::string& bytes) {
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                        (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    std::size_t pos = 7;          // the signature
    pos += u16(pos + 5);          // the main header
    const std::size_t head = u16(pos + 5);
    const std::size_t packed = u16(pos + 7) | (u16(pos + 9) << 16);
    return {pos + head, packed};
}

TEST(RarFixtures, FlippedDataByteFailsEveryRange) {
    require_bsdtar();
    test_support::TempFolder dir;
    const std::string archive = dir.sub("flipped.rar");
    std::string bytes = vane_testing::read_file(fixture("test_read_format_rar_compress_normal.rar"));
    const auto [data, packed] = first_data_rar4(bytes);
    ASSERT_GT(packed, 1000u);
    bytes[data + packed - 100] = static_cast<char>(bytes[data + packed - 100] ^ 0x10);
    vane_testing::write_file(archive, bytes);
    // bsdtar refuses the entry too, and still extracts the others.
    fs::create_directories(dir.sub("want"));
    EXPECT_NE(std::system(("bsdtar -xf " + q(archive) + " -C " + q(dir.sub("want")) + " 2>/dev/null").c_str()), 0);
    PluginClient plugin(rarvane_path(), archive);
    expect_every_read_fails(plugin, "/LibarchiveAddingTest.html", 20111, dir.sub("scratch"));
    expect_every_read(plugin, "/testdir/test.txt", vane_testing::read_file(dir.sub("want/testdir/test.txt")),
                      dir.sub("scratch"));
}

}  // namespace
}  // namespace zorvik::rarvane
