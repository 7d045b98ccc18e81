// The archive index: names, directories, modes and times read from the
// central directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "fixtures.hpp"
#include "zip_index.hpp"
#include "zorvik/base/unique_fd.hpp"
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

// A Unicode path field (0x7075) naming `utf8` for the stored name `raw`.
std::string unicode_path_field(const std::string& raw, const std::string& utf8) {
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size())));
    std::string f;
    auto put16 = [&](std::size_t v) { f += static_cast<char>(v & 0xFF); f += static_cast<char>((v >> 8) & 0xFF); };
    put16(0x7075);
    put16(5 + utf8.size());
    f += '\x01';
    for (int k = 0; k < 4; ++k) f += static_cast<char>((crc >> (8 * k)) & 0xFF);
    return f + utf8;
}

// A pass over the central directory for one key finds the record the whole
// index has under it, whatever the names look like, and so does a lookup
// through what a pass without a key kept; the defects of the archive are the
// same errors.
TEST(ZipIndex, ScanForOneKeyFindsWhatTheWholeIndexFinds) {
    test_support::TempFolder tmp;
    RawEntry renamed = stored("old.txt", "u");
    renamed.extra = unicode_path_field("old.txt", "new.txt");
    RawEntry secret = stored("dir/secret.txt", "s");
    secret.flags = 1;
    const std::string path = tmp.sub("a.zip");
    write_raw_zip(path, {stored("dir/sub/file.txt"), stored("./a.txt", "1"), stored("/a.txt", "22"),
                         stored("x/../a.txt", "333"), stored("./"), stored("../"), stored("b/", ""), stored("b"),
                         stored("caf\xc3\xa9.txt", "utf8"), stored("caf\x82.txt", "cp437"), renamed,
                         stored("dir/.hidden"), stored("dir/..x"), stored("d//e.txt"), stored("dir/sub/"),
                         stored("dir/sub/file.txt", "again"), secret});
    IndexResult whole = build_zip_index(path);
    ASSERT_FALSE(whole.error) << *whole.error;
    auto expected = records_of(whole.index);
    ASSERT_TRUE(expected.contains("/caf\xc3\xa9 (2).txt"));
    std::set<std::string> keys = dirs_of(whole.index);
    for (const auto& [key, rec] : expected) keys.insert(key);
    keys.insert({"/nope", "/old.txt", "/dir/sub/file", "/e.txt", "/x", "/B"});
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    NameSieve sieve;
    EXPECT_TRUE(scan_zip_file(fd.get(), std::nullopt, &sieve).index.locked);
    ASSERT_EQ(sieve.slots.size(), 17u);
    for (const std::string& key : keys) {
        for (NameSieve* through : {static_cast<NameSieve*>(nullptr), &sieve}) {
            SCOPED_TRACE(key + (through ? " (through the sieve)" : ""));
            IndexResult scanned = scan_zip_file(fd.get(), key, through);
            ASSERT_FALSE(scanned.error) << *scanned.error;
            EXPECT_TRUE(scanned.index.locked);
            auto found = records_of(scanned.index);
            if (key.find(" (") != std::string::npos) continue;  // only the whole index numbers a second name
            ASSERT_EQ(found.contains(key), expected.contains(key));
            if (!expected.contains(key)) continue;
            EXPECT_EQ(found.at(key).local_offset, expected.at(key).local_offset);
            EXPECT_EQ(scanned.index.name(found.at(key)), whole.index.name(expected.at(key)));
        }
    }

    // Damage: the same errors as the whole index, wherever the bad record is.
    const std::string junk = tmp.write("junk.zip", std::string(100, 'j'));
    const std::string deep = tmp.sub("deep.zip");
    write_raw_zip(deep, {stored("ok.txt"), hostile::deep_entry(kMaxNameComponents + 1)});
    for (const std::string& bad : {junk, deep}) {
        SCOPED_TRACE(bad);
        IndexResult built = build_zip_index(bad);
        ASSERT_TRUE(built.error);
        base::UniqueFd bad_fd(::open(bad.c_str(), O_RDONLY | O_CLOEXEC));
        for (const auto& key : {std::optional<std::string_view>("/ok.txt"), std::optional<std::string_view>()}) {
            IndexResult scanned = scan_zip_file(bad_fd.get(), key);
            if (bad == deep && !key) continue;  // a pass without a key reads no names
            EXPECT_EQ(scanned.error, built.error);
        }
        NameSieve kept;
        const bool structure_ok = !scan_zip_file(bad_fd.get(), std::nullopt, &kept).error;
        EXPECT_EQ(structure_ok, bad == deep);
        if (structure_ok) {
            EXPECT_EQ(scan_zip_file(bad_fd.get(), "/ok.txt", &kept).error, built.error);
        }
    }
}

// The end record is found behind an archive comment of any length, and the
// ZIP64 locator in front of it too, wherever the two lie against the end of
// the file (Info-ZIP's ZIP64 end record is the only place that says where
// its central directory starts).
TEST(ZipIndex, EndRecordBehindCommentsOfEveryLength) {
    if (!test_support::have_tool("zip") || !test_support::have_tool("python3")) GTEST_FAIL() << "zip or python3 missing";
    test_support::TempFolder tmp;
    tmp.write("src/f.txt", "hi\n");
    for (const bool zip64 : {false, true}) {
        const std::string base = tmp.sub(zip64 ? "base64.zip" : "base.zip");
        std::vector<std::string> argv{"zip", "-q"};
        if (zip64) argv.push_back("-fz");
        argv.insert(argv.end(), {base, "f.txt"});
        ASSERT_EQ(testing::run_tool(argv, tmp.sub("src")), 0);
        // 4060 and 4074 put the end record at the start of the last 4 KiB,
        // with the ZIP64 locator before them.
        for (const int length : {0, 100, 4060, 4074, 5000, 65535}) {
            SCOPED_TRACE(fmt::format("comment of {} bytes, ZIP64 {}", length, zip64));
            const std::string path = tmp.sub(fmt::format("c{}-{}.zip", length, zip64));
            ASSERT_EQ(testing::run_tool({"python3", "-c",
                                         "import sys\n"
                                         "d = bytearray(open(sys.argv[1], 'rb').read())\n"
                                         "n = int(sys.argv[3])\n"
                                         "d[-2:] = n.to_bytes(2, 'little')\n"
                                         "d += bytes((65 + i % 26 for i in range(n)))\n"
                                         "open(sys.argv[2], 'wb').write(d)\n",
                                         base, path, std::to_string(length)}),
                      0);
            IndexResult r = build_zip_index(path);
            ASSERT_FALSE(r.error) << *r.error;
            EXPECT_EQ(r.index.comment.size(), static_cast<std::size_t>(length));
            EXPECT_TRUE(records_of(r.index).contains("/f.txt"));
        }
    }
}

TEST(ZipIndex, Cp437NamesBecomeUtf8) {
    EXPECT_EQ(decode_entry_name("caf\x82"), "caf\xc3\xa9");
    EXPECT_EQ(decode_entry_name("plain/\xc3\xa9"), "plain/\xc3\xa9");
}

}  // namespace
}  // namespace zorvik::zipvane
