// The archive index: names, directories, modes and times read from the
// central directory.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fixtures.hpp"
#include "zip_index.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::zipvane {
namespace {

using testing::RawEntry;
using testing::write_raw_zip;

// The directories and the live records of an index, by key.
std::set<std::string> dirs_of(const ZipIndex& index) {
    std::set<std::string> out;
    std::vector<std::uint32_t> todo{ZipIndex::kRoot};
    while (!todo.empty()) {
        const std::uint32_t id = todo.back();
        todo.pop_back();
        if (index.node(id).in_dirs) out.insert(index.key_of(id));
        for (std::uint32_t c : index.children(id)) todo.push_back(c);
    }
    return out;
}

std::map<std::string, ZipRecord> records_of(const ZipIndex& index) {
    std::map<std::string, ZipRecord> out;
    for (std::uint32_t i = 0; i < index.records().size(); ++i)
        if (index.live(i)) out[index.key_of(index.records()[i].node)] = index.records()[i];
    return out;
}

RawEntry stored(std::string name, std::string data = "x") {
    RawEntry e;
    e.name = std::move(name);
    e.compressed = data;
    e.plain = data;
    return e;
}

TEST(ZipIndex, BuildsKeysAndImpliedDirectories) {
    test_support::TempFolder tmp;
    const std::string path = tmp.sub("a.zip");
    write_raw_zip(path, {stored("dir/sub/file.txt"), stored("./a.txt", "1"), stored("/a.txt", "22"),
                         stored("x/../a.txt", "333"), stored("./"), stored("../")});
    IndexResult r = build_zip_index(path);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(dirs_of(r.index), (std::set<std::string>{"/", "/dir", "/dir/sub"}));
    auto records = records_of(r.index);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(r.index.name(records.at("/a.txt")), "x/../a.txt");  // the last one wins
    EXPECT_EQ(records.at("/a.txt").size, 3u);
    EXPECT_TRUE(records.contains("/dir/sub/file.txt"));
    EXPECT_EQ(r.index.name(records.at("/dir/sub/file.txt")), "dir/sub/file.txt");
    EXPECT_FALSE(r.index.locked);
}

TEST(ZipIndex, FileAndDirectorySharingAKey) {
    test_support::TempFolder tmp;
    const std::string path = tmp.sub("a.zip");
    write_raw_zip(path, {stored("a/", ""), stored("a")});
    IndexResult r = build_zip_index(path);
    ASSERT_FALSE(r.error);
    EXPECT_FALSE(records_of(r.index).at("/a").is_dir());
    EXPECT_TRUE(dirs_of(r.index).contains("/a"));
}

TEST(ZipIndex, MissingArchiveIsEmptyAndGarbageIsAnError) {
    test_support::TempFolder tmp;
    IndexResult missing = build_zip_index(tmp.sub("none.zip"));
    EXPECT_FALSE(missing.error);
    EXPECT_EQ(dirs_of(missing.index), std::set<std::string>{"/"});
    const std::string junk = tmp.write("junk.zip", std::string(100, 'j'));
    IndexResult bad = build_zip_index(junk);
    ASSERT_TRUE(bad.error);
    EXPECT_TRUE(bad.error->starts_with("read zip: ")) << *bad.error;
}

TEST(ZipIndex, ModesFromExternalAttributes) {
    struct Case {
        std::uint32_t attrs;
        std::uint16_t made_by;
        std::optional<std::uint32_t> mode;
    };
    const Case cases[] = {
        {0, 0x0314, std::nullopt},           {0x81A40000u, 0x0314, 0100644u}, {0x10, 0x0314, 0u},
        {0x10, 0x0014, 040775u},             {0x11, 0x0014, 040555u},         {0x20, 0x0014, 0100664u},
        {0x21, 0x0014, 0100444u},            {0x20, 0x0A14, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_mode(c.attrs, c.made_by), c.mode) << std::hex << c.attrs;
}

TEST(ZipIndex, DosTimes) {
    EXPECT_EQ(dos_to_unix(0x21, 0), 315532800u);  // 1980-01-01 00:00:00
    // 2024-02-29 13:45:58
    const std::uint16_t date = ((2024 - 1980) << 9) | (2 << 5) | 29;
    const std::uint16_t time = (13 << 11) | (45 << 5) | 29;
    EXPECT_EQ(dos_to_unix(date, time), 1709214358u);
    ZipRecord e;
    e.dos_date = 0x21;
    e.ext_mtime = 1234;
    e.bits = ZipRecord::kHasMtime;
    EXPECT_EQ(entry_mtime_secs(e), 1234u);
    e.bits = 0;
    EXPECT_EQ(entry_mtime_secs(e), 315532800u);
}

// Names past the depth limit are refused with the entry named; names
// within it store each folder once, so memory stays linear in the names.
TEST(ZipIndex, DeepNames) {
    test_support::TempFolder tmp;
    const std::string refused = tmp.sub("deep.zip");
    write_raw_zip(refused, {stored("ok.txt"), hostile::deep_entry(kMaxNameComponents + 1)});
    IndexResult r = build_zip_index(refused);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with("entry 1: name has more than 4096 components: d/d/d/")) << *r.error;
    EXPECT_LT(r.error->size(), 200u);

    // 32,000 components of one letter fit a zip name; the longest name a
    // zip can hold, refused as cleanly.
    const std::string longest = tmp.sub("longest.zip");
    write_raw_zip(longest, {hostile::deep_entry(32000)});
    EXPECT_TRUE(build_zip_index(longest).error);

    std::vector<RawEntry> many;
    for (int i = 0; i < 64; ++i) {
        RawEntry e = hostile::deep_entry(kMaxNameComponents, static_cast<char>('a' + i % 2));
        e.name += std::to_string(i);
        many.push_back(e);
    }
    const std::string within = tmp.sub("within.zip");
    write_raw_zip(within, many);
    IndexResult ok = build_zip_index(within);
    ASSERT_FALSE(ok.error) << *ok.error;
    EXPECT_EQ(records_of(ok.index).size(), 64u);
    // Two chains of 4,095 folders and 64 files: a few hundred KiB, not the
    // ancestors' texts (which alone would take 16 MiB per chain).
    EXPECT_LT(ok.index.memory_bytes(), 1u << 20);
    auto leaf = ok.index.find("/" + many[0].name.substr(0, many[0].name.rfind('/')));
    ASSERT_TRUE(leaf);
    EXPECT_EQ(ok.index.children(*leaf).size(), 32u);
}

TEST(ZipIndex, Cp437NamesBecomeUtf8) {
    EXPECT_EQ(decode_entry_name("caf\x82"), "caf\xc3\xa9");
    EXPECT_EQ(decode_entry_name("plain/\xc3\xa9"), "plain/\xc3\xa9");
}

}  // namespace
}  // namespace zorvik::zipvane
