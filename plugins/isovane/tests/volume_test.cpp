// The image reader on hand-built images: names, Rock Ridge entries, and the
// malformed cases no tool writes.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "iso_builder.hpp"
#include "iso_plugin.hpp"
#include "plugin_client.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::isovane {
namespace {

using pp::PluginErrorKind;
using testing::ImageBuilder;
using testing::Rec;

// Runs the image reader inside the test process on images put together record by record, then
// compares listings, lookups, reads and copies with what the records say. Where the builder is
// used, blocks are reserved first, because records refer to each other by block number; then
// contents are put, the root is set, and the finished image is saved and opened. The cases range
// from name decoding and Rock Ridge entries to folder loops, chained continuation areas, extents
// outside the image and images replaced while open.
const std::string kDot(1, '\0');
// A folder's records for itself and its parent are named by the single bytes 0 and 1. The
// constructor with a count is needed for the zero byte, since a string made from the literal "\0"
// would be empty.
const std::string kDotDot(1, '\1');

// Marks folders with "/" and links with "@", so one comparison covers names, kinds and the order
// of the listing. A failed listing is reported with its message and gives an empty vector, so
// there is no missing value to read.
std::vector<std::string> names(const pp::PluginResult<std::vector<pp::WireEntry>>& listing) {
    std::vector<std::string> out;
    EXPECT_TRUE(listing.has_value()) << (listing ? "" : listing.error().message);
    if (!listing) return out;
    for (const auto& e : *listing) out.push_back(e.name + (e.is_dir ? "/" : "") + (e.is_symlink ? "@" : ""));
    return out;
}

std::string save(const test_support::TempFolder& dir, const std::string& image) { return dir.write("t.iso", image); }

// Only ";1" at the very end is a suffix to drop, and it is dropped repeatedly, so "A;1;1" gives
// "A". Another version number stays, and so does the dot of "README.".
TEST(IsoNames, VersionSuffixAndJolietText) {
    const std::pair<const char*, const char*> cases[] = {{"A.TXT;1", "A.TXT"}, {"A;1;1", "A"},
                                                         {";1", ""},           {"A.TXT;2", "A.TXT;2"},
                                                         {"A;1B", "A;1B"},     {"README.;1", "README."}};
    for (auto [in, want] : cases) EXPECT_EQ(strip_version_suffix(in), want) << in;
    // The lengths are given because the text holds zero bytes, at which a plain literal would end.
    // The zero unit at the end is padding and does not show in the result.
    EXPECT_EQ(decode_ucs2be(std::string("\0a\0b\0\0", 6)), "ab");
    EXPECT_EQ(decode_ucs2be(std::string("\x00\xE9", 2)), "\xC3\xA9");
    // A surrogate pair is one character; a lone surrogate is U+FFFD.
    EXPECT_EQ(decode_ucs2be(std::string("\xD8\x3D\xDE\x00", 4)), "\xF0\x9F\x98\x80");
    // The pair D83D DE00 above joins to U+1F600. Here the second unit is an ordinary "x", so only
    // the first is replaced, and the "x" must not be swallowed with it.
    EXPECT_EQ(decode_ucs2be(std::string("\xD8\x3D\x00x", 4)), "\xEF\xBF\xBDx");
}

TEST(IsoSusp, WalkEndsAtShortOrOverlongEntries) {
    bool malformed = false;
    // The same flag is passed to each call without being cleared in between. The last check
    // expects false after two calls that gave true, so the function has to set it both ways.
    auto ok = susp_entries(testing::nm_entry("a") + testing::px_entry(0644), malformed);
    EXPECT_EQ(ok.size(), 2u);
    EXPECT_FALSE(malformed);
    // A length below 4 cannot move the walk forward.
    auto stuck =
        susp_entries(testing::nm_entry("a") + std::string("PX\x02\x01", 4) + testing::nm_entry("b"), malformed);
    // Entries before the bad one are kept and those behind it are lost, as there is no telling
    // where the next would start.
    EXPECT_EQ(stuck.size(), 1u);
    EXPECT_TRUE(malformed);
    // The entry claims 0x40, or 64, bytes while only 7 are there, so it is refused as a whole and
    // not read in part.
    auto cut = susp_entries(std::string("NM\x40\x01", 4) + "abc", malformed);
    EXPECT_TRUE(cut.empty());
    EXPECT_TRUE(malformed);
    // ST is the regular end mark: it stops the walk before "b" without counting as an entry or as
    // damage.
    auto terminated = susp_entries(testing::nm_entry("a") + testing::su("ST", "") + testing::nm_entry("b"), malformed);
    EXPECT_EQ(terminated.size(), 1u);
    EXPECT_FALSE(malformed);
}

// A Rock Ridge image: root at block 20, a file, a link, names to drop, a
// continued name, a name behind a continuation area and a broken area.
class RockRidgeImage : public ::testing::Test {
protected:
    void SetUp() override {
        ImageBuilder b;
        const std::uint32_t root = b.alloc(2048);
        const std::uint32_t sub = b.alloc(2048);
        const std::uint32_t data = b.alloc(2048);
        const std::uint32_t ce = b.alloc(2048);
        // The SP entry belongs in the root's record for itself; that is where a reader learns that
        // the system use fields follow the sharing protocol that Rock Ridge builds on.
        const std::string rr_dot = testing::sp_entry() + testing::su("RR", "\x81");
        b.put(data, "hello world");
        // The continuation area holds the rest of a name and the mode.
        b.put(ce, std::string(100, '\0') + testing::nm_entry("-continued") + testing::px_entry(0100600));
        // Flag 0x01 on a name or link part means it goes on in the next one, so "sh" and "are"
        // join without a slash, and after the root part 0x08 the target reads "/usr/share". FAR
        // names a continuation block outside the image and keeps the part it has. The entry of
        // length 2 in BROKEN ends the walk before "never" is reached.
        b.put(root,
              testing::dir_data({
                  {kDot, root, 2048, 0x02, rr_dot},
                  {kDotDot, root, 2048, 0x02, {}},
                  {"FILE.TXT;1", data, 11, 0,
                   testing::nm_entry("File.txt") + testing::px_entry(0100640) + testing::tf_entry(2021, 3, 4, 5, 6, 7)},
                  {"LINK.;1", 0, 0, 0,
                   testing::nm_entry("link") + testing::px_entry(0120777) +
                       testing::sl_entry({{0x08, ""}, {0, "usr"}, {0x01, "sh"}, {0, "are"}})},
                  {"LONG.;1", data, 11, 0, testing::nm_entry("a-long-", 0x01) + testing::nm_entry("name")},
                  {"CONT.;1", data, 11, 0, testing::nm_entry("name", 0x01) + testing::ce_entry(ce, 100, 64)},
                  {"SLASH.;1", data, 11, 0, testing::nm_entry("a/b")},
                  {"DOTS.;1", data, 11, 0, testing::nm_entry("..")},
                  {"EMPTY.;1", data, 11, 0, testing::nm_entry("")},
                  {"NUL.;1", data, 11, 0, testing::nm_entry(std::string("a\0b", 3))},
                  {"BROKEN.;1", data, 11, 0, std::string("NM\x02\x01", 4) + testing::nm_entry("never")},
                  {"FAR.;1", data, 11, 0, testing::nm_entry("far", 0x01) + testing::ce_entry(900000, 0, 64)},
                  {"SUB", sub, 2048, 0x02, testing::nm_entry("sub")},
              }));
        // A directory holding a record that points back at the root.
        b.put(sub, testing::dir_data({
                       {kDot, sub, 2048, 0x02, {}},
                       {kDotDot, root, 2048, 0x02, {}},
                       {"LOOP", root, 2048, 0x02, testing::nm_entry("loop")},
                       {"INNER.;1", data, 5, 0, testing::nm_entry("inner")},
                   }));
        b.primary_root(root, 2048);
        path = save(dir, b.finish());
    }
    test_support::TempFolder dir;
    std::string path;
};

TEST_F(RockRidgeImage, NamesModesTimesLinksAndDroppedNames) {
    IsoPlugin plugin(path);
    ASSERT_FALSE(plugin.open_error()) << *plugin.open_error();
    auto listing = plugin.list("/");
    // "a/b", "..", a name with NUL and the empty name are dropped; a name whose entries break off
    // keeps its identifier; names continued by NM and by CE are joined.
    EXPECT_EQ(names(listing), (std::vector<std::string>{"BROKEN.", "File.txt", "a-long-name", "far", "link@",
                                                        "name-continued", "sub/"}));
    for (const auto& e : *listing) {
        if (e.name == "File.txt") {
            EXPECT_EQ(e.mode, 0640u);
            // The stored time 2021-03-04 05:06:07 taken as UTC: 1614816000 seconds at midnight
            // plus 18367.
            EXPECT_EQ(e.mtime, 1614834367u);
            EXPECT_EQ(e.size, 11u);
        }
        if (e.name == "name-continued") {
            // The mode stands only in the continuation area, so this shows that entries other than
            // the name are taken from there as well.
            EXPECT_EQ(e.mode, 0600u);
        }
        if (e.name == "link") {
            EXPECT_EQ(e.mode, 0777u);
        }
    }
    // The image is opened a second time without the plugin, to check which kind of names was
    // chosen and the text of the link target; the listing above only shows that the entry is a
    // link.
    auto image = IsoImage::open_path(path);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->names(), IsoNames::RockRidge);
    auto link = image->find("/link");
    ASSERT_TRUE(link && *link);
    EXPECT_EQ((*link)->link_target, "/usr/share");
    EXPECT_EQ(vane_testing::bytes_of(pp::Reply::Bytes{*plugin.read("/file.txt", 100)}), "hello world");
}

TEST_F(RockRidgeImage, DirectoryLoopsAreNotFollowed) {
    IsoPlugin plugin(path);
    // "loop" points to the extent of the root, which is already above this folder, so it is left
    // out of the listing. Asking for the path directly must fail too, or a client could still
    // descend without end.
    EXPECT_EQ(names(plugin.list("/sub")), (std::vector<std::string>{"inner"}));
    auto through = plugin.list("/sub/loop");
    ASSERT_FALSE(through.has_value());
    EXPECT_EQ(through.error().kind, PluginErrorKind::NotFound);
    EXPECT_FALSE(plugin.stat("/sub/loop/sub/inner").has_value());
}

// Lists a folder and everything below it; false once `budget` folders were
// listed (a walk that would not end).
bool walk(IsoPlugin& plugin, const std::string& path, int& folders, int budget) {
    // The counter is shared by the whole recursion, so the budget bounds all folders together and
    // not the depth of one branch.
    if (++folders > budget) return false;
    auto listing = plugin.list(path);
    EXPECT_TRUE(listing.has_value()) << path;
    // The failure has been reported already. True lets the walk go on, because false stands only
    // for a spent budget.
    if (!listing) return true;
    for (const auto& e : *listing) {
        if (e.is_dir && !walk(plugin, path + "/" + e.name, folders, budget)) return false;
    }
    return true;
}

TEST(IsoHostile, FoldersSharingExtentsAreWalkedOnce) {
    // Thirty folders in a chain, each naming the next twice: 2^30 paths, one
    // walk over each extent. A third record names the root again.
    test_support::TempFolder dir;
    ImageBuilder b;
    constexpr int kDepth = 30;
    std::vector<std::uint32_t> blocks;
    for (int i = 0; i <= kDepth; ++i) blocks.push_back(b.alloc(2048));
    // Each folder has its own block, and the first is its own parent. "A" and "B" both name the
    // next block, and "UP" names the first one from every level, including the root itself.
    for (int i = 0; i <= kDepth; ++i) {
        std::vector<Rec> recs{{kDot, blocks[i], 2048, 0x02, {}}, {kDotDot, blocks[i > 0 ? i - 1 : 0], 2048, 0x02, {}}};
        if (i < kDepth) {
            recs.push_back({"A", blocks[i + 1], 2048, 0x02, {}});
            recs.push_back({"B", blocks[i + 1], 2048, 0x02, {}});
        }
        recs.push_back({"UP", blocks[0], 2048, 0x02, {}});
        b.put(blocks[i], testing::dir_data(recs));
    }
    b.primary_root(blocks[0], 2048);
    const std::string path = save(dir, b.finish());
    IsoPlugin plugin(path);
    int folders = 0;
    EXPECT_TRUE(walk(plugin, "", folders, 10'000)) << "the walk did not end";
    // Only the "A" names are followed: the root and thirty folders below it, 31 in all.
    EXPECT_EQ(folders, kDepth + 1);
    EXPECT_EQ(names(plugin.list("/A/A")), (std::vector<std::string>{"A/"}));
    EXPECT_FALSE(plugin.stat("/B").has_value()) << "the second name of an extent is left out";
}

TEST(IsoHostile, ContinuationAreasThatChainAreBudgeted) {
    // 3000 Rock Ridge records whose continuation areas chain to themselves,
    // or run through 64 different areas; the names stay readable.
    test_support::TempFolder dir;
    ImageBuilder b;
    constexpr int kRecords = 3000;
    const std::uint32_t root = b.alloc(kRecords * 100);
    const std::uint32_t self = b.alloc(2048);
    // A CE entry is 28 bytes long, so an area of length 28 holds just this one, and it points back
    // to itself.
    b.put(self, testing::ce_entry(self, 0, 28));
    std::vector<std::uint32_t> chain;
    for (int i = 0; i < 64; ++i) chain.push_back(b.alloc(2048));
    // The modulo closes the 64 areas into a ring, so a check that an area does not point to itself
    // would not end the walk.
    for (int i = 0; i < 64; ++i) b.put(chain[i], testing::ce_entry(chain[(i + 1) % 64], 0, 28));
    const std::uint32_t data = b.alloc(2048);
    b.put(data, "x");
    std::vector<Rec> recs{{kDot, root, 0, 0x02, testing::sp_entry() + testing::su("RR", "\x81")}, {kDotDot, root, 0, 0x02, {}}};
    for (int i = 0; i < kRecords; ++i) {
        // Odd records start at the area that points to itself, even ones at the ring, so both
        // kinds are met throughout the folder.
        recs.push_back({fmt::format("F{};1", i), data, 1, 0,
                        testing::nm_entry(fmt::format("file{}", i)) + testing::ce_entry(i % 2 ? self : chain[0], 0, 28)});
    }
    std::string records = testing::dir_data(recs);
    const auto length = static_cast<std::uint32_t>(records.size());
    // The length of the folder is known only once its records are built, yet its first two records
    // must state it. The field has a fixed width, so building again with the real value gives the
    // same size.
    recs[0].length = recs[1].length = length;
    records = testing::dir_data(recs);
    b.put(root, records);
    b.primary_root(root, length);
    const std::string path = save(dir, b.finish());
    IsoPlugin plugin(path);
    const auto start = std::chrono::steady_clock::now();
    auto listing = plugin.list("/");
    ASSERT_TRUE(listing.has_value()) << listing.error().message;
    EXPECT_EQ(listing->size(), std::size_t{kRecords});
    // Every seventh record makes 429 lookups, a mix of odd and even numbers and so of both chains.
    // They count towards the time limit together with the listing and the last read.
    for (int i = 0; i < kRecords; i += 7) {
        auto st = plugin.stat(fmt::format("/file{}", i));
        ASSERT_TRUE(st.has_value()) << i;
        EXPECT_EQ(st->size, 1u);
    }
    EXPECT_EQ(vane_testing::bytes_of(pp::Reply::Bytes{*plugin.read("/file2999", 10)}), "x");
    // Without the budget and the parsed directory kept, each stat re-reads
    // every record's chain: minutes for these few hundred.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(IsoNames, NamesAlikeOnceDecodedStayApart) {
    // Two Rock Ridge names with different bad bytes both show as "a\uFFFD".
    test_support::TempFolder dir;
    ImageBuilder b;
    const std::uint32_t root = b.alloc(2048);
    const std::uint32_t one = b.alloc(2048), two = b.alloc(2048);
    b.put(one, "first");
    b.put(two, "second");
    b.put(root, testing::dir_data({
                    {kDot, root, 2048, 0x02, testing::sp_entry() + testing::su("RR", "\x81")},
                    {kDotDot, root, 2048, 0x02, {}},
                    {"A1.;1", one, 5, 0, testing::nm_entry("a\xFF")},
                    {"A2.;1", two, 6, 0, testing::nm_entry("a\xFE")},
                }));
    b.primary_root(root, 2048);
    IsoPlugin plugin(save(dir, b.finish()));
    // Both names decode to this text. The first in the folder keeps it and the next gets " (2)",
    // and the different contents prove that each shown name leads to its own file.
    const std::string shown = "a\xEF\xBF\xBD";
    EXPECT_EQ(names(plugin.list("/")), (std::vector<std::string>{shown, shown + " (2)"}));
    EXPECT_EQ(vane_testing::bytes_of(pp::Reply::Bytes{*plugin.read("/" + shown, 100)}), "first");
    EXPECT_EQ(vane_testing::bytes_of(pp::Reply::Bytes{*plugin.read("/" + shown + " (2)", 100)}), "second");
}

TEST(IsoImageChecks, AnImageChangedOnDiskIsReadAgain) {
    test_support::TempFolder dir;
    // The file's content is its own name, so a read shows which image the bytes came from as well
    // as which directory was used.
    auto image_with = [](const std::string& name) {
        ImageBuilder b;
        const std::uint32_t root = b.alloc(2048), data = b.alloc(2048);
        b.put(data, name);
        b.put(root, testing::dir_data({{kDot, root, 2048, 0x02, {}},
                                       {kDotDot, root, 2048, 0x02, {}},
                                       {name + ";1", data, static_cast<std::uint32_t>(name.size()), 0, {}}}));
        b.primary_root(root, 2048);
        return b.finish();
    };
    const std::string path = save(dir, image_with("FIRST.TXT"));
    IsoPlugin plugin(path);
    EXPECT_EQ(names(plugin.list("/")), (std::vector<std::string>{"FIRST.TXT"}));
    // A new file in its place (another inode), and the same file rewritten.
    const std::string next = dir.write("next.iso", image_with("SECOND.TXT"));
    // The plugin object stays the same throughout, so it has to notice by itself that the path now
    // leads to another file.
    ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
    EXPECT_EQ(names(plugin.list("/")), (std::vector<std::string>{"SECOND.TXT"}));
    vane_testing::write_file(path, image_with("THIRD.TXT"));
    EXPECT_EQ(names(plugin.list("/")), (std::vector<std::string>{"THIRD.TXT"}));
    // Reading as well as listing shows that the data comes from the new image and not just the
    // names.
    EXPECT_EQ(vane_testing::bytes_of(pp::Reply::Bytes{*plugin.read("/THIRD.TXT", 100)}), "THIRD.TXT");
}

TEST(IsoImageChecks, JolietNeedsItsEscapeSequence) {
    for (bool escape : {false, true}) {
        ImageBuilder b;
        const std::uint32_t root = b.alloc(2048), jroot = b.alloc(2048), data = b.alloc(2048);
        b.put(data, "x");
        b.put(root,
              testing::dir_data(
                  {{kDot, root, 2048, 0x02, {}}, {kDotDot, root, 2048, 0x02, {}}, {"PLAIN.TXT;1", data, 1, 0, {}}}));
        // Eleven characters of two bytes each give the length 22. The literal is split before the
        // last "1" because "\01" would be read as a single escape.
        const std::string joliet_name(
            "\0M\0i\0x\0e\0d\0.\0t\0x\0t\0;\0"
            "1",
            22);
        b.put(jroot,
              testing::dir_data(
                  {{kDot, jroot, 2048, 0x02, {}}, {kDotDot, jroot, 2048, 0x02, {}}, {joliet_name, data, 1, 0, {}}}));
        b.primary_root(root, 2048);
        b.supplementary_root(jroot, 2048, escape ? "%/E" : "");
        test_support::TempFolder dir;
        IsoPlugin plugin(save(dir, b.finish()));
        // The Joliet tree replaces the primary one only when its descriptor is recognised;
        // otherwise the plain name from the primary tree shows.
        EXPECT_EQ(names(plugin.list("/")), (std::vector<std::string>{escape ? "Mixed.txt" : "PLAIN.TXT"}));
    }
}

TEST(IsoImageChecks, ExtentsAreCheckedAgainstTheImage) {
    ImageBuilder b;
    const std::uint32_t root = b.alloc(2048), data = b.alloc(4096);
    b.put(data, std::string(4096, 'd'));
    // BIG.BIN claims almost 4 GiB from a block inside the image. Its end lies past 32 bits, so a
    // sum kept in 32 bits would wrap and make the extent seem to fit.
    b.put(root, testing::dir_data({
                    {kDot, root, 2048, 0x02, {}},
                    {kDotDot, root, 2048, 0x02, {}},
                    {"BIG.BIN;1", data, 0xFFFFFF00u, 0, {}},
                    {"FAR", 4000000, 2048, 0x02, {}},
                    {"OK.BIN;1", data, 4096, 0, {}},
                }));
    b.primary_root(root, 2048);
    test_support::TempFolder dir;
    const std::string path = save(dir, b.finish());
    IsoPlugin plugin(path);
    // Bad extents do not spoil the listing of the folder that names them; the error comes when
    // such an entry is opened.
    EXPECT_EQ(names(plugin.list("/")), (std::vector<std::string>{"BIG.BIN", "FAR/", "OK.BIN"}));
    auto far = plugin.list("/far");
    ASSERT_FALSE(far.has_value());
    EXPECT_NE(far.error().message.find("beyond the end of the image"), std::string::npos) << far.error().message;
    // The 1024 bytes asked for do exist in the image. The read still fails, because the file's
    // whole extent is checked and not just the range wanted.
    auto big = plugin.read_range("/big.bin", 0, 1024);
    ASSERT_FALSE(big.has_value());
    EXPECT_NE(big.error().message.find("beyond the end of the image"), std::string::npos) << big.error().message;
    auto big_copy = plugin.download_local("/big.bin", dir.sub("out"), 0, 1024);
    EXPECT_FALSE(big_copy.has_value());

    // An image cut short: the data is an error, never zeros.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(data) * 2048 + 1000), 0);
    // Of the file's 4096 bytes 1000 are left. The directory lies in an earlier block, so the file
    // is still found and it is the data that fails.
    IsoPlugin cut(path);
    auto r = cut.read("/ok.bin", 1 << 20);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, PluginErrorKind::Other);
    EXPECT_FALSE(cut.download_local("/ok.bin", dir.sub("out"), 0, 4096).has_value());
}

TEST(IsoImageChecks, MultiExtentFilesAreJoined) {
    ImageBuilder b;
    const std::uint32_t root = b.alloc(2048), a = b.alloc(2048), c = b.alloc(2048);
    b.put(a, std::string(2048, 'a'));
    b.put(c, "ccc");
    // Flag 0x80 says that more of the file follows in the next record of the same name, so the
    // first two records become one file of 2048 + 3 bytes. Z.BIN shares the second extent but
    // stays a file of its own: unlike folders, files may share data.
    b.put(root, testing::dir_data({
                    {kDot, root, 2048, 0x02, {}},
                    {kDotDot, root, 2048, 0x02, {}},
                    {"PARTS.BIN;1", a, 2048, 0x80, {}},
                    {"PARTS.BIN;1", c, 3, 0, {}},
                    {"Z.BIN;1", c, 3, 0, {}},
                }));
    b.primary_root(root, 2048);
    test_support::TempFolder dir;
    IsoPlugin plugin(save(dir, b.finish()));
    auto listing = plugin.list("/");
    ASSERT_EQ(names(listing), (std::vector<std::string>{"PARTS.BIN", "Z.BIN"}));
    EXPECT_EQ((*listing)[0].size, 2051u);
    EXPECT_EQ(*plugin.read("/parts.bin", 1 << 20), std::string(2048, 'a') + "ccc");
    // Two bytes come from the end of the first extent and two from the start of the second.
    EXPECT_EQ(*plugin.read_range("/parts.bin", 2046, 4), "aacc");
    // The length asked for is larger than the file; the copy ends at the file's end without an
    // error.
    ASSERT_TRUE(plugin.download_local("/parts.bin", dir.sub("out"), 0, 1 << 20).has_value());
    EXPECT_EQ(vane_testing::read_file(dir.sub("out")), std::string(2048, 'a') + "ccc");
}

TEST(IsoImageChecks, NotAnImage) {
    test_support::TempFolder dir;
    // The volume descriptors start at byte 32768. The empty file ends before that, while the two
    // of 40,000 bytes hold a full descriptor block there with contents that are not one.
    for (std::string content : {std::string(), std::string(40000, 'x'), std::string(40000, '\0')}) {
        IsoPlugin plugin(dir.write("bad.iso", content));
        // Opening a bad image does not throw: the plugin keeps the error and gives the same text
        // to a later listing, while a change is still refused as read-only.
        ASSERT_TRUE(plugin.open_error());
        EXPECT_EQ(*plugin.open_error(), "failed to parse ISO image");
        auto r = plugin.list("/");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "failed to parse ISO image");
        EXPECT_EQ(plugin.mkdir("/x").error().kind, PluginErrorKind::ReadOnly);
    }
}

}  // namespace
}  // namespace zorvik::isovane
