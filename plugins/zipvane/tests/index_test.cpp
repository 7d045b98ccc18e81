// The archive index: names, directories, modes and times read from the
// central directory.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "zip_index.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::zipvane {
namespace {

using testing::RawEntry;
using testing::write_raw_zip;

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
    EXPECT_EQ(r.index.dirs, (DirSet{"/", "/dir", "/dir/sub"}));
    ASSERT_EQ(r.index.entries.size(), 2u);
    EXPECT_EQ(r.index.entries.at("/a.txt").name, "x/../a.txt");  // the last one wins
    EXPECT_EQ(r.index.entries.at("/a.txt").size, 3u);
    EXPECT_TRUE(r.index.entries.contains("/dir/sub/file.txt"));
    EXPECT_FALSE(r.index.locked);
}

TEST(ZipIndex, FileAndDirectorySharingAKey) {
    test_support::TempFolder tmp;
    const std::string path = tmp.sub("a.zip");
    write_raw_zip(path, {stored("a/", ""), stored("a")});
    IndexResult r = build_zip_index(path);
    ASSERT_FALSE(r.error);
    EXPECT_FALSE(r.index.entries.at("/a").is_dir);
    EXPECT_TRUE(r.index.dirs.contains("/a"));
}

TEST(ZipIndex, MissingArchiveIsEmptyAndGarbageIsAnError) {
    test_support::TempFolder tmp;
    IndexResult missing = build_zip_index(tmp.sub("none.zip"));
    EXPECT_FALSE(missing.error);
    EXPECT_EQ(missing.index.dirs, DirSet{"/"});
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
    ZipIndexEntry e;
    e.dos_time = std::pair<std::uint16_t, std::uint16_t>{0x21, 0};
    e.ext_mtime = 1234;
    EXPECT_EQ(entry_mtime_secs(e), 1234u);
    e.ext_mtime.reset();
    EXPECT_EQ(entry_mtime_secs(e), 315532800u);
}

TEST(ZipIndex, Cp437NamesBecomeUtf8) {
    EXPECT_EQ(decode_entry_name("caf\x82"), "caf\xc3\xa9");
    EXPECT_EQ(decode_entry_name("plain/\xc3\xa9"), "plain/\xc3\xa9");
}

}  // namespace
}  // namespace zorvik::zipvane
