// The ISO plugin program driven as the host drives it, on images made at test
// time by xorriso and genisoimage, with isoinfo as the listing oracle.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "iso_builder.hpp"
#include "fixtures.hpp"
#include "plugin_client.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::isovane {
namespace {

namespace pp = plugin_protocol;
using pp::Op;
using pp::PluginErrorKind;
using pp::Reply;
using testing::isovane_path;
using testing::kNoCap;
using vane_testing::PluginClient;
using vane_testing::q;
using vane_testing::sh;

// Drives the ISO plugin as a separate program and checks its replies over the protocol. One source
// tree feeds the listing test, which runs over many tool and flag combinations, and the fixture
// behind the tests of modes, times, links and error replies. Expected names come from the output
// of shell commands, split here into lines with the empty ones dropped, while the plugin's side
// comes from a walk through its folders. Further tests start the plugin on a missing image, read a
// file of 5 GiB, and cancel copies of a plain and of a compressed file.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

// The source tree every image is made from.
void make_tree(const test_support::TempFolder& dir) {
    // The text is 28 characters and a newline, 29 bytes in all. The fixture tests below count on
    // this for the size, for the caps 29 and 28 and for the range from offset 6, so changing the
    // text means changing them too.
    dir.write("src/README", "plain name without extension\n");
    dir.write("src/Mixed Case Name.txt", "mixed\n");
    dir.write("src/docs/Notes.md", "notes\n");
    dir.write("src/docs/za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87.txt", "unicode\n");
    // The only file in its folder, which is how the listing test finds it under whatever name a
    // variant gives it. Its 3,000,000 bytes do not fill a whole number of 2048-byte blocks and are
    // more than the 1,000,000 copied in the first of two steps.
    dir.write("src/data/big.bin", vane_testing::pattern(3'000'000, 7));
    // At 84 characters this name is past the 64 that plain Joliet allows, so a listing shows
    // whether the longer Rock Ridge name or a shortened one was used.
    dir.write("src/" + std::string(80, 'L') + ".txt", "long\n");
    std::string deep = "src/deep";
    // With the root and "deep" the tree becomes twelve folders deep, past the eight levels of
    // plain ISO 9660, which is why the images need deep folders allowed or relocated.
    for (int i = 1; i <= 10; ++i) deep += fmt::format("/level{}", i);
    dir.write(deep + "/bottom.txt", "bottom\n");
    dir.mkdir("src/empty");
}

// One row of the test table. The oracle decides where the expected names come from: "joliet" asks
// xorriso, "-R" ends up with the source tree itself, and an empty string runs isoinfo without a
// name flag.
struct Variant {
    const char* name;
    const char* tool;  // "xorriso -as mkisofs" or "genisoimage"
    const char* flags;
    const char* oracle;  // isoinfo flags for the same names, or "joliet"
};

class IsoVariants : public ::testing::TestWithParam<Variant> {};

// Each variant lists as isoinfo lists it, and reads back what went in.
TEST_P(IsoVariants, ListingMatchesTheOracle) {
    const Variant& v = GetParam();
    // A missing tool fails the test instead of skipping it, and GTEST_FAIL returns at once, so
    // none of the commands below run without their tools.
    if (!vane_testing::have_tools({"xorriso", "genisoimage", "isoinfo"})) GTEST_FAIL() << "xorriso/genisoimage missing";
    test_support::TempFolder dir;
    make_tree(dir);
    // The table holds only the short tool name. xorriso takes genisoimage's options when started
    // with "-as mkisofs", so one command line serves both.
    std::string tool = std::string(v.tool) == "xorriso" ? "xorriso -as mkisofs" : "genisoimage";
    // Plain images need deep folders allowed (-D) to keep the tree.
    sh(fmt::format("{} -quiet -D {} -o {} {} 2>&1", tool, v.flags, q(dir.sub("t.iso")), q(dir.sub("src"))));
    PluginClient plugin(isovane_path(), dir.sub("t.iso"));
    EXPECT_EQ(plugin.hello().plugin_id, "iso");
    std::vector<std::string> got;
    for (auto p : vane_testing::walk(plugin)) {
        // The expected lists have no slash after folder names. It is dropped before the comparison
        // below, so that the relocation folder is recognised whether or not its path ended in one.
        if (p.ends_with("/")) p.pop_back();
        if (p != "/rr_moved") got.push_back(p);
    }
    std::vector<std::string> want;
    if (std::string(v.oracle) == "joliet") {
        // isoinfo cannot print Joliet names as UTF-8; xorriso can.
        for (auto p : lines(sh(fmt::format("xorriso -rockridge off -joliet on -indev {} -find / 2>/dev/null",
                                           q(dir.sub("t.iso")))))) {
            // xorriso prints each path in quotes, so '/docs' becomes /docs by cutting one
            // character at both ends. The root is printed as '/' with three characters, and the
            // size test leaves it out.
            if (p.size() > 3) want.push_back(p.substr(1, p.size() - 2));
        }
    } else {
        // Plain names carry a version, which the inner loop strips as often as it occurs:
        // "/DATA/BIG.BIN;1" becomes "/DATA/BIG.BIN". The plugin shows names without it, so both
        // sides must drop it.
        for (auto p : lines(sh(fmt::format("isoinfo -f {} -i {}", v.oracle, q(dir.sub("t.iso")))))) {
            while (p.ends_with(";1")) p.resize(p.size() - 2);
            want.push_back(p);
        }
    }
    // Here the list read from isoinfo is replaced as a whole. find prints "./docs/Notes.md", cut
    // turns it into "/docs/Notes.md", and -mindepth 1 leaves out the root, which the other lists
    // do not hold either.
    if (std::string(v.oracle) == "-R") {
        // isoinfo shows relocated folders under rr_moved; the plugin puts them
        // back where they were, as the source tree has them.
        want = lines(sh(fmt::format("cd {} && find . -mindepth 1 | cut -c2-", q(dir.sub("src")))));
    }
    // The two sides walk the tree in different orders, so both are sorted. Comparing vectors
    // rather than sets also catches an entry that is listed twice.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << plugin.stderr_text();

    // The data of a file, whatever its name looks like in this variant.
    std::string big;
    for (const auto& e : vane_testing::entries_of(plugin.reply(Op::List{"/data"}))) big = "/data/" + e.name;
    if (big.empty()) {
        for (const auto& e : vane_testing::entries_of(plugin.reply(Op::List{"/DATA"}))) big = "/DATA/" + e.name;
    }
    const std::string expected = vane_testing::read_file(dir.sub("src/data/big.bin"));
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::Read{big, kNoCap})), expected);
    // Starts on the last byte of the first 2048-byte block and ends at byte 7046 in the fourth, so
    // the range crosses three block boundaries and is aligned at neither end.
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::ReadRange{big, 2047, 5000})), expected.substr(2047, 5000));
    auto copy = plugin.reply(Op::DownloadLocal{big, dir.sub("copy.bin"), 0, 1'000'000});
    ASSERT_NE(copy.get_if<Reply::Ok>(), nullptr) << vane_testing::describe(copy);
    // The second step continues at byte 1,000,000 of the same target. It must keep what the first
    // step wrote, since the whole file is compared afterwards.
    copy = plugin.reply(Op::DownloadLocal{big, dir.sub("copy.bin"), 1'000'000, kNoCap});
    ASSERT_NE(copy.get_if<Reply::Ok>(), nullptr) << vane_testing::describe(copy);
    EXPECT_TRUE(vane_testing::read_file(dir.sub("copy.bin")) == expected);
}

// Rows with both Joliet and Rock Ridge expect the Rock Ridge names, which pins the order in which
// the plugin prefers them. The last argument makes the row's name part of the test name, so each
// must be unique and hold only characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(Tools, IsoVariants,
                         // xorriso writes Rock Ridge unless told not to.
                         ::testing::Values(Variant{"XorrisoDefault", "xorriso", "", "-R"},
                                           Variant{"XorrisoJoliet", "xorriso", "-J", "-R"},
                                           Variant{"XorrisoRockRidge", "xorriso", "-R", "-R"},
                                           Variant{"XorrisoJolietLong", "xorriso", "-J -joliet-long -R", "-R"},
                                           Variant{"XorrisoJolietOnly", "xorriso", "-J --norock", "joliet"},
                                           Variant{"GenisoimagePlain", "genisoimage", "", ""},
                                           Variant{"GenisoimageJoliet", "genisoimage", "-J", "joliet"},
                                           Variant{"GenisoimageJolietLong", "genisoimage", "-J -joliet-long", "joliet"},
                                           Variant{"GenisoimageRockRidge", "genisoimage", "-R", "-R"},
                                           Variant{"GenisoimageBoth", "genisoimage", "-J -R", "-R"}),
                         [](const auto& info) { return std::string(info.param.name); });

class XorrisoImage : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests need no tool
    // check of their own.
    void SetUp() override {
        if (!vane_testing::have_tools({"xorriso"})) GTEST_FAIL() << "xorriso missing";
        make_tree(dir);
        ::symlink("docs/Notes.md", dir.sub("src/link").c_str());
        ::chmod(dir.sub("src/README").c_str(), 0600);
        // The time is set after the file is written, because writing would move it, and before the
        // image is made, because the image records it.
        sh(fmt::format("touch -d @1700000000 {}", q(dir.sub("src/README"))));
        sh(fmt::format("xorriso -as mkisofs -quiet -J -R -o {} {} 2>&1", q(dir.sub("t.iso")), q(dir.sub("src"))));
        image = dir.sub("t.iso");
    }
    test_support::TempFolder dir;
    std::string image;
};

TEST_F(XorrisoImage, EntriesCarryModesTimesAndLinks) {
    PluginClient plugin(isovane_path(), image);
    auto root = vane_testing::entries_of(plugin.reply(Op::List{"/"}));
    std::vector<std::string> names;
    for (const auto& e : root) names.push_back(e.name);
    // Order is by byte value, so capitals come before small letters: "README" stands before
    // "data".
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    bool seen_link = false, seen_readme = false;
    for (const auto& e : root) {
        if (e.name == "link") {
            seen_link = true;
            EXPECT_TRUE(e.is_symlink);
        }
        if (e.name == "README") {
            seen_readme = true;
            // Only the permission bits are served as the mode; the kind of entry is told by
            // separate flags.
            EXPECT_EQ(e.mode, 0600u);
            EXPECT_EQ(e.mtime, 1700000000u);
            EXPECT_EQ(e.size, 29u);
        }
        if (e.name == "docs") {
            EXPECT_EQ(e.size % 2048, 0u) << "a folder has its extent's size";
        }
    }
    // The checks above sit inside conditions and would pass unnoticed if an entry were missing
    // from the listing. These flags make sure they ran.
    EXPECT_TRUE(seen_link && seen_readme);
    // The oracle's view of modes and links.
    auto lsl = sh(fmt::format("xorriso -indev {} -lsl / 2>/dev/null", q(image)));
    EXPECT_NE(lsl.find("'link' -> 'docs/Notes.md'"), std::string::npos) << lsl;
    EXPECT_NE(lsl.find("-rw-------"), std::string::npos) << lsl;
}

TEST_F(XorrisoImage, RequestsAndTheirErrors) {
    PluginClient plugin(isovane_path(), image);
    EXPECT_EQ(vane_testing::entry_of(plugin.reply(Op::Stat{"/"})),
              (pp::WireEntry{"/", std::nullopt, 0, 0755, true, false}));
    EXPECT_EQ(vane_testing::names_of(plugin.reply(Op::List{""})),
              vane_testing::names_of(plugin.reply(Op::List{"///"})));
    EXPECT_EQ(vane_testing::entry_of(plugin.reply(Op::Stat{"docs/notes.md"})).name, "notes.md")
        << "lookups ignore ASCII case, the answer carries the name asked for";
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Stat{"/nope/"}), PluginErrorKind::NotFound, "stat: not found: /nope/");
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::List{"/README"}), PluginErrorKind::NotADirectory, "not a directory: /README");
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::List{"/nope"}), PluginErrorKind::NotFound, "not found: /nope");
    // The root and a folder below it fail with different kinds when read as files: NotFound here,
    // NotADirectory for "/docs".
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Read{"/", kNoCap}), PluginErrorKind::NotFound, "no such file: /");
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Read{"/docs", kNoCap}), PluginErrorKind::NotADirectory,
                        "is a directory: /docs");
    // The cap is inclusive: 29 bytes pass a cap of 29, while a cap of 28 is an error and not a
    // shortened answer. Ranges are more lenient: one that starts past the end is empty, and an
    // open one from offset 6 gives the last 23 bytes.
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::Read{"/README", 29})), "plain name without extension\n");
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Read{"/README", 28}), PluginErrorKind::TooLarge, "29 bytes exceeds cap 28");
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::ReadRange{"/README", 100, 10})), "");
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::ReadRange{"/README", 6, kNoCap})), "name without extension\n");
    // The loop variable is a copy because elements of an initializer list are const and could not
    // be moved from in the call.
    for (Op op : {Op{Op::Mkdir{"/x"}}, Op{Op::Rename{"/README", "/y"}}, Op{Op::Remove{"/README", true}},
                  Op{Op::Write{"/README", "z"}}, Op{Op::UploadLocal{dir.sub("src/README"), "/z", 0, 1}}}) {
        EXPECT_PLUGIN_ERROR(plugin.reply(std::move(op)), PluginErrorKind::ReadOnly, "ISO images are read-only");
    }
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Trash{"/README"}), PluginErrorKind::Unsupported, "trash not supported");
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::StatTree{"/"}), PluginErrorKind::Unsupported, "stat_tree not supported");
    auto caps = plugin.reply(Op::QueryCaps{});
    ASSERT_NE(caps.get_if<Reply::Caps>(), nullptr);
    // The whole capability set is compared, so a flag the plugin newly turns on fails here until
    // it is added to the expected set.
    pp::Capabilities want;
    want.can_read_range = true;
    want.can_local_transfer = true;
    want.can_download_batch = want.can_create_batch_files = true;
    EXPECT_EQ(caps.get_if<Reply::Caps>()->caps, want);
    EXPECT_TRUE(plugin.close().success()) << plugin.stderr_text();
}

// The program starts and answers even without its image; the open error arrives as the reply to a
// request. Changes are refused as read-only all the same, so that refusal does not depend on an
// image being readable.
TEST(IsoProgram, MissingImage) {
    test_support::TempFolder dir;
    PluginClient plugin(isovane_path(), dir.sub("missing.iso"));
    auto r = plugin.reply(Op::List{"/"});
    EXPECT_TRUE(vane_testing::error_text(r).starts_with("open: ")) << vane_testing::describe(r);
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Mkdir{"/a"}), PluginErrorKind::ReadOnly, "ISO images are read-only");
}

// A file past 4 GiB is recorded in several extents; it reads as one file.
TEST(IsoLargeFile, MultiExtentFileOfFiveGiB) {
    if (!vane_testing::have_tools({"xorriso"})) GTEST_FAIL() << "xorriso missing";
    test_support::TempFolder dir;
    dir.mkdir("src");
    const std::string big = dir.sub("src/huge.bin");
    const std::uint64_t size = 5ull << 30;
    const std::uint64_t four = 4ull << 30;
    // truncate makes a 5 GiB file that is one hole, and conv=notrunc keeps that size while the
    // markers go in. With bs=1 the seek counts bytes, so "MID" lies just below 4 GiB and "DLE"
    // from it on, where an offset kept in 32 bits would wrap.
    sh(
        fmt::format("truncate -s {} {} && printf START | dd of={} conv=notrunc status=none && "
                    "printf MIDDLE | dd of={} bs=1 seek={} conv=notrunc status=none && "
                    "printf END | dd of={} bs=1 seek={} conv=notrunc status=none",
                    size, q(big), q(big), q(big), four - 3, q(big), size - 3));
    sh(fmt::format("xorriso -as mkisofs -quiet -iso-level 3 -R -o {} {} 2>&1", q(dir.sub("t.iso")), q(dir.sub("src"))));
    std::filesystem::remove(big);
    PluginClient plugin(isovane_path(), dir.sub("t.iso"));
    auto root = vane_testing::entries_of(plugin.reply(Op::List{"/"}));
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].size, size);
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::ReadRange{"/huge.bin", 0, 5})), "START");
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::ReadRange{"/huge.bin", four - 3, 6})), "MIDDLE");
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::ReadRange{"/huge.bin", size - 3, 100})), "END");
    // The copied window lands at the same offset in the target as in the source. w.bin therefore
    // ends at 4 GiB + 3, and its last six bytes are the marker.
    auto window = plugin.reply(Op::DownloadLocal{"/huge.bin", dir.sub("w.bin"), four - 3, 6});
    ASSERT_NE(window.get_if<Reply::Ok>(), nullptr) << vane_testing::describe(window);
    EXPECT_EQ(vane_testing::read_file(dir.sub("w.bin")).substr(four - 3), "MIDDLE");
    std::filesystem::remove(dir.sub("w.bin"));
    // kNoCap does not lift the limit on a whole read: the plugin still holds to 64 MiB less 64
    // KiB, 67,043,328 bytes, and larger files have to be read by range or copied.
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Read{"/huge.bin", kNoCap}), PluginErrorKind::TooLarge,
                        fmt::format("{} bytes exceeds cap {}", size, 64ull * 1024 * 1024 - 64ull * 1024));
}

// A cancel stops a copy out in the middle of a large file: an image whose
// one file of 200 MiB lies in a hole of the image file (no disk used).
TEST(IsoCancel, ACancelStopsTheCopyOutOfALargeFile) {
    test_support::TempFolder dir;
    const std::uint64_t size = 200ull << 20;
    testing::ImageBuilder b;
    const std::uint32_t root = b.alloc(2048);
    const std::uint32_t data = b.alloc(2048);
    b.put(data, "start of a large file");
    // The first two records, named by the single bytes 0 and 1, stand for the folder itself and
    // its parent; in the root both point to the root. 200 MiB fits the 32-bit length, so one
    // extent is enough.
    b.put(root, testing::dir_data({{std::string(1, '\0'), root, 2048, 0x02, {}},
                                   {std::string(1, '\1'), root, 2048, 0x02, {}},
                                   {"BIG.BIN;1", data, static_cast<std::uint32_t>(size), 0, {}}}));
    b.primary_root(root, 2048);
    const std::string image = dir.write("big.iso", b.finish());
    // The data block was reserved last, so the file can grow behind it. Without this the recorded
    // extent would run past the end of the image and be refused before any copy began.
    std::filesystem::resize_file(image, std::uint64_t{data} * 2048 + size);
    vane_testing::expect_copy_out_cancelled_mid_file(isovane_path(), image, "/BIG.BIN", size, dir.path());
}

// The same for a zisofs file, which is decoded block by block.
TEST(IsoCancel, ACancelStopsTheCopyOutOfALargeCompressedFile) {
    if (!vane_testing::have_tools({"xorriso", "mkzftree", "truncate"})) GTEST_FAIL() << "xorriso or mkzftree missing";
    test_support::TempFolder dir;
    const std::uint64_t size = 200ull << 20;
    dir.mkdir("src");
    sh(fmt::format("truncate -s {} {} && mkzftree {} {} && xorriso -as mkisofs -quiet -R -z -o {} {} 2>&1", size,
                   q(dir.sub("src/big.bin")), q(dir.sub("src")), q(dir.sub("z")), q(dir.sub("z.iso")), q(dir.sub("z"))));
    std::filesystem::remove_all(dir.sub("src"));
    std::filesystem::remove_all(dir.sub("z"));
    // Zeros shrink to almost nothing, so an image of 20 MiB or more means the file was stored
    // plain and the test would not reach the decoding path.
    ASSERT_LT(std::filesystem::file_size(dir.sub("z.iso")), size / 10) << "the file was not compressed";
    vane_testing::expect_copy_out_cancelled_mid_file(isovane_path(), dir.sub("z.iso"), "/big.bin", size, dir.path());
}

}  // namespace
}  // namespace zorvik::isovane
