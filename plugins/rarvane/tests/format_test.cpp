// The RAR plugin's own pieces: volume names, entry paths, result texts, the
// index's memory bound and the header walk's checks.
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rar_headers.hpp"
#include "rar_index.hpp"
#include "rar_maker.hpp"
#include "rar_reader.hpp"
#include "rar_volumes.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::rarvane {
namespace {

// rar_volume_names gets the opened path and a predicate that says whether a sibling exists, so the
// table needs no real files. It builds candidate names in the scheme of the opened name and
// returns them in volume order.
TEST(RarVolumes, BothNamingSchemes) {
    struct Case {
        std::string path;
        // Siblings for which the predicate answers true. The opened name is not among them in
        // these cases, yet it is in each expected result: the function takes it as given and does
        // not ask for it to exist.
        std::set<std::string> present;
        std::vector<std::string> want;
    };
    // Digit width and letter case carry over from the opened name: part02 looks for part01, not
    // part1, and X.RAR looks for X.R00. When no earlier part exists, the set begins at the opened
    // one, as with part3 followed by part4.
    const std::vector<Case> cases = {
        {"/a/x.rar", {}, {"/a/x.rar"}},
        {"/a/x.rar", {"/a/x.r00", "/a/x.r01"}, {"/a/x.rar", "/a/x.r00", "/a/x.r01"}},
        {"/a/X.RAR", {"/a/X.R00"}, {"/a/X.RAR", "/a/X.R00"}},
        {"/a/x.part1.rar",
         {"/a/x.part2.rar", "/a/x.part3.rar"},
         {"/a/x.part1.rar", "/a/x.part2.rar", "/a/x.part3.rar"}},
        // Opened at a later part: the set still starts at part 1.
        {"/a/x.part2.rar",
         {"/a/x.part1.rar", "/a/x.part3.rar"},
         {"/a/x.part1.rar", "/a/x.part2.rar", "/a/x.part3.rar"}},
        {"/a/x.part02.rar", {"/a/x.part01.rar"}, {"/a/x.part01.rar", "/a/x.part02.rar"}},
        {"/a/x.part3.rar", {"/a/x.part4.rar"}, {"/a/x.part3.rar", "/a/x.part4.rar"}},
        {"/a/x.Part1.Rar", {"/a/x.Part2.Rar"}, {"/a/x.Part1.Rar", "/a/x.Part2.Rar"}},
        // A gap ends the set; a name that is all suffix is a set of its own.
        {"/a/x.part1.rar", {"/a/x.part3.rar"}, {"/a/x.part1.rar"}},
        {"/a/.rar", {"/a/.r00"}, {"/a/.rar"}},
        {"/a.part1/.rar", {}, {"/a.part1/.rar"}},
        {"/a/x.zip", {"/a/x.z00"}, {"/a/x.zip"}},
        {"/a/x.r00", {}, {"/a/x.r00"}},
    };
    for (const auto& c : cases) {
        auto got = rar_volume_names(c.path, [&](const std::string& p) { return c.present.contains(p); });
        EXPECT_EQ(got, c.want) << c.path;
    }
    // The old scheme goes on from .r99 to .s00; the count is bounded.
    std::set<std::string> many;
    // The 102 names are m.rar, the hundred from .r00 to .r99, and .s00. The predicate denies .s01,
    // so the walk ends there.
    for (int i = 0; i < 100; ++i) many.insert(fmt::format("/m.r{:02}", i));
    many.insert("/m.s00");
    EXPECT_EQ(rar_volume_names("/m.rar", [&](const std::string& p) { return many.contains(p); }).size(), 102u);
    // With a predicate that admits every name, only the third argument ends the walk. The limit of
    // 50 includes the opened volume itself.
    EXPECT_EQ(rar_volume_names(
                  "/m.rar", [](const std::string&) { return true; }, 50)
                  .size(),
              50u);
    EXPECT_EQ(rar_volume_names(
                  "/m.part1.rar", [](const std::string&) { return true; }, 50)
                  .size(),
              50u);
}

// Stored names become absolute paths, resolved part by part: backslashes count as separators,
// empty parts and "." vanish, and ".." drops the part before it. For dir/x/../sub//file.txt, x is
// dropped again and the doubled slash collapses, giving /dir/sub/file.txt. At the root ".." has
// nothing to drop, so a path can't climb out. Three dots are an ordinary name.
TEST(RarIndex, EntryPaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"dir\\sub\\file.txt", "/dir/sub/file.txt"},
        {"./dir/sub/file.txt", "/dir/sub/file.txt"},
        {"dir/x/../sub//file.txt", "/dir/sub/file.txt"},
        {"../../file.txt", "/file.txt"},
        {"..\\..\\..\\etc\\passwd", "/etc/passwd"},
        {"/abs/name", "/abs/name"},
        {"", "/"},
        {"./..", "/"},
        {"...", "/..."},
    };
    for (auto [in, want] : cases) EXPECT_EQ(rar_entry_path(in), want) << in;
}

// add returns nothing on success and a text on refusal, hence the EXPECT_FALSE on each accepted
// entry.
TEST(RarIndex, AncestorsStoredOnceAndLimits) {
    RarIndex index;
    EXPECT_FALSE(index.add("dir/sub/file.txt", RarEntryMeta{5, false}, 0));
    // By now /dir exists as the implied parent of the first file. Its own header has to land on
    // that node and not make a second one.
    EXPECT_FALSE(index.add("dir", RarEntryMeta{0, true}, 1));
    EXPECT_FALSE(index.add("../x.txt", RarEntryMeta{3, false}, 2));
    auto dir = index.find("/dir");
    ASSERT_TRUE(dir);
    EXPECT_TRUE(index.node(*dir).in_dirs);
    EXPECT_TRUE(index.node(*index.find("/dir/sub")).in_dirs);
    // /dir/sub is known only through the file below it, so it is a folder without an entry of its
    // own.
    EXPECT_FALSE(index.node(*index.find("/dir/sub")).has_entry);
    EXPECT_EQ(index.node(*index.find("/x.txt")).size, 3u);
    // find expects a path already in the form rar_entry_path gives. It doesn't tidy its argument,
    // so a doubled slash finds nothing.
    EXPECT_FALSE(index.find("/dir//sub"));

    // A deep name costs one node per component, not one string per ancestor.
    RarIndex deep;
    std::string name;
    for (int i = 0; i < 4000; ++i) name += "abcdefgh/";
    name += "leaf";
    EXPECT_FALSE(deep.add(name, RarEntryMeta{1, false}, 0));
    // The name is 36,004 bytes long and has 4001 components, which puts the bound at about 552 KB.
    // Storing the full path of each ancestor would take about 72 MB, so that layout would fail
    // here by a wide margin.
    EXPECT_LT(deep.memory_bytes(), 4001uz * 120 + name.size() * 2);
    // Past the limits: refused with the entry named.
    std::string deeper;
    // 10,000 bytes in 5000 components: over the depth limit but well under the length limit. The
    // 70,000-byte name below is a single component, so each case trips just one of the two checks.
    for (int i = 0; i < 5000; ++i) deeper += "a/";
    auto refused = deep.add(deeper, RarEntryMeta{1, false}, 1);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("deeper than 4096"), std::string::npos);
    auto too_long = deep.add(std::string(70000, 'n'), RarEntryMeta{1, false}, 2);
    ASSERT_TRUE(too_long);
    EXPECT_NE(too_long->find("longer than 65536"), std::string::npos);

    // A flat archive of many entries stays within the per-entry bound.
    RarIndex flat;
    for (int i = 0; i < 100000; ++i)
        flat.add(fmt::format("d{}/f{}.txt", i % 100, i), RarEntryMeta{1, false}, static_cast<std::uint32_t>(i));
    // 100 folders and 100,000 files share the bound of 132 bytes per node. The longest leaf,
    // f99999.txt, takes 10 bytes, so name storage fits in the 12 added to the 120.
    EXPECT_LT(flat.memory_bytes(), flat.node_count() * (120 + 12));
}

// The bytes as stored decide identity, not the decoded text. Entries 0 and 3 share the raw name
// with \xFF, so the later size 4 replaces 1. Entry 1 differs in its raw byte and gets the suffix
// (2).
TEST(RarIndex, NamesAlikeOnlyAfterDecodingStayApart) {
    // Two stored names with different bad bytes both decode to "a\uFFFD.txt";
    // a name stored twice is one entry, its later header in force.
    const std::string shown = "a\xEF\xBF\xBD.txt";
    RarIndex index;
    EXPECT_FALSE(index.add(shown, RarEntryMeta{.size = 1, .raw_name = "a\xFF.txt"}, 0));
    EXPECT_FALSE(index.add(shown, RarEntryMeta{.size = 2, .raw_name = "a\xFE.txt"}, 1));
    // With no raw_name the shown text is itself the stored name. That makes it a third distinct
    // name, listed with (3).
    EXPECT_FALSE(index.add(shown, RarEntryMeta{.size = 3}, 2));
    EXPECT_FALSE(index.add(shown, RarEntryMeta{.size = 4, .raw_name = "a\xFF.txt"}, 3));
    EXPECT_FALSE(index.add("b.txt", RarEntryMeta{.size = 5}, 4));
    EXPECT_FALSE(index.add("b.txt", RarEntryMeta{.size = 6}, 5));
    std::vector<std::pair<std::string, std::uint64_t>> listed;
    // Node 0 is the root. Nodes without an entry are passed over, so just the four stored names
    // are compared.
    index.for_each_child(0, [&](std::uint32_t, const RarNode& n) {
        if (n.has_entry) listed.emplace_back(std::string(index.name(n)), n.size);
    });
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::uint64_t>>{
                          {shown, 4}, {shown + " (2)", 2}, {shown + " (3)", 3}, {"b.txt", 6}}));
}

// The same code can mean different things at different stages: 12 is a damaged archive header on
// open, a damaged file header while walking, and a checksum error during extraction. The number
// alone therefore can't pick the text. A code outside the known range, such as 5, is reported by
// its number.
TEST(RarReader, ResultTexts) {
    struct Case {
        int code;
        RarStage stage;
        const char* text;
    };
    const Case cases[] = {
        {0, RarStage::Open, "Success"},
        {10, RarStage::Header, "Archive end"},
        {11, RarStage::Process, "Not enough memory"},
        {12, RarStage::Open, "Archive header damaged"},
        {12, RarStage::Header, "File header damaged"},
        {12, RarStage::Process, "File CRC error"},
        {13, RarStage::Open, "Not a RAR archive"},
        {14, RarStage::Open, "Unknown encryption"},
        {14, RarStage::Header, "Unknown archive format"},
        {14, RarStage::Process, "Unknown archive format"},
        {15, RarStage::Open, "Could not open archive"},
        {15, RarStage::Header, "Could not open archive"},
        {15, RarStage::Process, "Could not open next volume"},
        {16, RarStage::Process, "Could not create file"},
        {17, RarStage::Process, "Could not close file"},
        {18, RarStage::Process, "Read error"},
        {19, RarStage::Process, "Write error"},
        {20, RarStage::Open, "Archive comment was truncated to fit to buffer"},
        {21, RarStage::Process, "Unknown error"},
        {22, RarStage::Header, "Password for encrypted archive not specified"},
        {23, RarStage::Process, "Cannot open file source for reference record"},
        {24, RarStage::Process, "Wrong password was specified"},
        {5, RarStage::Process, "Unknown result code 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(rar_code_text(c.code, c.stage), c.text) << c.code;
}

TEST(RarHeaders, FactsAndDamage) {
    test_support::TempFolder dir;
    using testing::RarItem;
    // Volume one holds the 5 bytes of d/a and 1995 bytes of b; volume two holds the other 1005.
    // The scan must join the two headers of b into one file, which is why three files are expected
    // and not four.
    const std::vector<RarItem> items = {{"d", "", true}, {"d/a", "alpha"}, {"b", std::string(3000, 'b'), false, true}};
    for (int version : {4, 5}) {
        testing::RarOptions o;
        o.version = version;
        o.volume_size = 2000;
        auto paths = testing::write_volumes(dir.sub(fmt::format("v{}", version)), testing::make_rar(items, o));
        ASSERT_EQ(paths.size(), 2u);
        auto set = VolumeSet::open_paths(paths);
        ASSERT_TRUE(set);
        auto scan = scan_rar_headers(*set);
        // The streamed text is evaluated only when the check fails, that is when damaged is set,
        // so the dereference has a value to read.
        EXPECT_FALSE(scan.damaged) << *scan.damaged;
        EXPECT_FALSE(scan.unknown);
        ASSERT_EQ(scan.files.size(), 3u) << version;
        EXPECT_TRUE(scan.files[0].is_dir);
        EXPECT_TRUE(scan.files[1].has_crc);
        EXPECT_EQ(scan.files[2].unpacked_size, 3000u);
        EXPECT_TRUE(scan.files[2].encrypted);
        EXPECT_FALSE(scan.files[2].continues_past_end);
        // Without its last volume the split file continues past the end.
        auto first = VolumeSet::open_paths({paths[0]});
        auto cut = scan_rar_headers(*first);
        // A missing volume is not damage: the headers that remain are sound, and the flag on the
        // split file carries the news.
        EXPECT_FALSE(cut.damaged);
        ASSERT_EQ(cut.files.size(), 3u);
        EXPECT_TRUE(cut.files[2].continues_past_end);

        // A block claiming more data than its volume holds.
        std::string whole = testing::make_rar({{"big", std::string(100, 'x')}}, {version})[0];
        // The end block is 7 bytes in RAR 4 and 8 in RAR 5. Removing it and 60 bytes more leaves
        // 40 of the 100 data bytes that the file header claims.
        whole.resize(whole.size() - (version == 4 ? 7 : 8) - 60);
        auto bad = VolumeSet::open_paths({dir.write(fmt::format("bad{}.rar", version), whole)});
        EXPECT_TRUE(scan_rar_headers(*bad).damaged) << version;
    }
}

}  // namespace
}  // namespace zorvik::rarvane
