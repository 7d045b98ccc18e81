// The ISO plugin over images xorriso makes at test time: Rock Ridge links,
// modes and times against xorriso's own extraction, and zisofs-compressed
// files (mkzftree, and xorriso's own filter) against the files packed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "plugin_client.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::isovane {
namespace {

namespace fs = std::filesystem;
namespace pp = plugin_protocol;
using pp::Op;
using pp::Reply;
using testing::isovane_path;
using testing::kNoCap;
using vane_testing::PluginClient;
using vane_testing::q;
using vane_testing::sh;

void expect_reads(PluginClient& plugin, const std::string& path, const std::string& want, const std::string& scratch) {
    vane_testing::expect_every_read(plugin, path, want, scratch, /*streams=*/false);
}

// The tree every image is made of: files with their own modes and times,
// links relative, absolute, to a folder and to nothing.
void make_tree(const test_support::TempFolder& dir) {
    dir.write("src/text.txt", std::string(300'000, 'x') + vane_testing::pattern(200'000, 1));
    dir.write("src/zeros.bin", std::string(400'000, '\0'));
    dir.write("src/sub/script.sh", "#!/bin/sh\necho hi\n");
    dir.write("src/sub/random.bin", vane_testing::pattern(150'000, 9));
    ::chmod(dir.sub("src/sub/script.sh").c_str(), 0750);
    ::chmod(dir.sub("src/zeros.bin").c_str(), 0600);
    ::symlink("text.txt", dir.sub("src/link").c_str());
    ::symlink("../text.txt", dir.sub("src/sub/up").c_str());
    ::symlink("/usr/share/doc", dir.sub("src/absolute").c_str());
    ::symlink("sub", dir.sub("src/folder-link").c_str());
    ::symlink("nowhere/at/all", dir.sub("src/dangling").c_str());
    sh("touch -h -d @1700000000 " + q(dir.sub("src/sub/script.sh")) + " " + q(dir.sub("src/link")));
}

void require(std::initializer_list<const char*> tools) {
    ASSERT_TRUE(vane_testing::have_tools(tools)) << "xorriso and mkzftree (genisoimage) make these images";
}

TEST(IsoRockRidge, LinksModesAndTimesAsXorrisoExtractsThem) {
    require({"xorriso"});
    test_support::TempFolder dir;
    make_tree(dir);
    const std::string image = dir.sub("links.iso");
    sh(fmt::format("xorriso -as mkisofs -quiet -R -J -o {} {} 2>&1", q(image), q(dir.sub("src"))));
    sh(fmt::format("xorriso -osirrox on -indev {} -extract / {} 2>&1", q(image), q(dir.sub("out"))));
    PluginClient plugin(isovane_path(), image);
    // xorriso gives an extracted link the time of the extraction.
    auto count = vane_testing::compare_extracted_tree(plugin, dir.sub("out"), dir.sub("scratch"), {.link_times = false});
    EXPECT_EQ(count.links, 5);
    EXPECT_EQ(count.files, 4);
    EXPECT_EQ(vane_testing::entry_of(plugin.reply(Op::Stat{"/link"})).mtime, 1700000000u);
    // The oracle's extraction is the tree packed.
    EXPECT_EQ(fs::read_symlink(dir.sub("out/sub/up")), "../text.txt");
}

TEST(IsoZisofs, CompressedFilesReadAsTheFilesPacked) {
    require({"xorriso", "mkzftree"});
    test_support::TempFolder dir;
    make_tree(dir);
    // mkzftree compresses the tree and -z marks it; xorriso's own filter
    // compresses while it writes.
    sh(fmt::format("mkzftree {} {}", q(dir.sub("src")), q(dir.sub("zsrc"))));
    ASSERT_LT(fs::file_size(dir.sub("zsrc/zeros.bin")), 1000u) << "mkzftree did not compress";
    const std::string made_by_mkzftree = dir.sub("mkzftree.iso");
    sh(fmt::format("xorriso -as mkisofs -quiet -R -J -z -o {} {} 2>&1", q(made_by_mkzftree), q(dir.sub("zsrc"))));
    const std::string made_by_xorriso = dir.sub("filter.iso");
    sh(fmt::format("xorriso -outdev {} -map {} / -set_filter_r --zisofs / -- -commit 2>&1", q(made_by_xorriso),
                   q(dir.sub("src"))));
    for (const auto& image : {made_by_mkzftree, made_by_xorriso}) {
        SCOPED_TRACE(image);
        PluginClient plugin(isovane_path(), image);
        for (const char* name : {"text.txt", "zeros.bin", "sub/random.bin", "sub/script.sh"}) {
            const std::string want = vane_testing::read_file(dir.sub(std::string("src/") + name));
            EXPECT_EQ(vane_testing::entry_of(plugin.reply(Op::Stat{name})).size, want.size()) << name;
            expect_reads(plugin, std::string("/") + name, want, dir.sub("scratch"));
        }
    }
}

TEST(IsoZisofs, DamagedBlockIsAnErrorNotCompressedBytes) {
    require({"xorriso", "mkzftree"});
    test_support::TempFolder dir;
    std::string text;
    for (int i = 0; text.size() < 200'000; ++i) text += fmt::format("line {} of the text\n", i);
    dir.write("src/text.txt", text);
    sh(fmt::format("mkzftree {} {}", q(dir.sub("src")), q(dir.sub("zsrc"))));
    ASSERT_LT(fs::file_size(dir.sub("zsrc/text.txt")), text.size() / 2) << "mkzftree did not compress";
    const std::string image = dir.sub("z.iso");
    sh(fmt::format("xorriso -as mkisofs -quiet -R -z -o {} {} 2>&1", q(image), q(dir.sub("zsrc"))));
    // The compressed file's bytes sit in the image as mkzftree wrote them:
    // damage the middle of its first block.
    std::string bytes = vane_testing::read_file(image);
    const std::string packed = vane_testing::read_file(dir.sub("zsrc/text.txt"));
    const std::size_t at = bytes.find(packed.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    for (std::size_t i = 200; i < 260; ++i) bytes[at + i] = static_cast<char>(bytes[at + i] ^ 0x5A);
    vane_testing::write_file(image, bytes);
    PluginClient plugin(isovane_path(), image);
    for (Op op : {Op{Op::Read{"/text.txt", kNoCap}}, Op{Op::ReadRange{"/text.txt", 0, 1000}},
                  Op{Op::DownloadLocal{"/text.txt", dir.sub("out"), 0, kNoCap}}}) {
        auto r = plugin.reply(std::move(op));
        EXPECT_NE(vane_testing::error_text(r).find("compressed data of text.txt is damaged"), std::string::npos)
            << vane_testing::describe(r);
    }
}

}  // namespace
}  // namespace zorvik::isovane
