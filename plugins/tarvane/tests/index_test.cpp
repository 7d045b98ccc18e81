// The archive index: keys, folders, duplicates, links, pax records, sparse
// entries and the start-up failures that are kept for later requests.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tar_index.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::tarvane {
namespace {

using testing::q;
using testing::sh;

// The type is taken from the end of the whole name, in any letter case: `ARCHIVE.TAR.GZ` and
// `x.tgz` are gzip, but in `/d.tar.gz/plain` the ending belongs to a folder and does not count.
// The neighbours that must stay None are listed too: `.TBZ2`, `.tar.zstd`, a bare `.gz`, and
// `.tar.gz` with something after it.
TEST(DetectCompression, ByTheEndOfTheName) {
    const std::pair<const char*, TarCompression> cases[] = {
        {"a.tar", TarCompression::None},         {"ARCHIVE.TAR.GZ", TarCompression::Gzip},
        {"x.tgz", TarCompression::Gzip},         {"x.TBZ2", TarCompression::None},
        {"x.tar.bz2", TarCompression::Bzip2},    {"x.tar.xz", TarCompression::Xz},
        {"x.Tar.Zst", TarCompression::Zstd},     {"x.tar.zstd", TarCompression::None},
        {"x.tar.gz.bak", TarCompression::None},  {"x.gz", TarCompression::None},
        {"/d.tar.gz/plain", TarCompression::None},
    };
    for (auto [name, c] : cases) EXPECT_EQ(tar_detect_compression(name), c) << name;
}

// Writes the built bytes to `i.tar` in the test's folder and indexes them as an uncompressed
// archive. The name is fixed, so a second call with the same folder overwrites the first archive.
TarIndex index_of(const test_support::TempFolder& dir, const std::string& bytes) {
    std::string path = dir.sub("i.tar");
    testing::write_file(path, bytes);
    return tar_build_index(path, TarCompression::None);
}

// Entry names are turned into absolute keys: `./x` becomes `/x` and `y/../z` becomes `/z`, without
// leaving a folder `/y` behind. Folders come from entries of their own, such as `d/`, and from the
// parents of files, such as `/a` and `/a/b`.
TEST(Index, KeysFoldersAndDuplicates) {
    test_support::TempFolder dir;
    auto idx = index_of(dir, testing::TarBuilder()
                                 .entry("a/b/c.txt", '0', "abc")
                                 .entry("./x", '0', "x")
                                 .entry("y/../z", '0', "zz")
                                 .entry("./", '5')
                                 .entry("d/", '5', "", 0700, 77)
                                 .entry("m", '0', "", 0104755)
                                 .entry("dup", '0', "first")
                                 .entry("dup", '0', "second!")
                                 .finish());
    // The message is dereferenced only when the assertion fails, that is, when there is an error
    // to show.
    ASSERT_FALSE(idx.open_error) << *idx.open_error;
    EXPECT_EQ(idx.folder_keys(), (std::unordered_set<std::string>{"/", "/a", "/a/b", "/d"}));
    EXPECT_TRUE((idx.record("/a/b/c.txt") != nullptr));
    // A folder known only as the parent of a file is among the folder keys but has no record. The
    // root has none either, although the archive holds an entry `./` for it.
    EXPECT_FALSE((idx.record("/a") != nullptr));
    EXPECT_TRUE((idx.record("/x") != nullptr));
    EXPECT_TRUE((idx.record("/z") != nullptr));
    EXPECT_FALSE((idx.record("/") != nullptr));
    EXPECT_EQ(idx.at("/d").mode, 0700u);
    EXPECT_EQ(idx.at("/d").mtime_value(), 77u);
    // Only the permission bits are kept: 0104755 loses the regular-file bit and the set-user-ID
    // bit and becomes 0755.
    EXPECT_EQ(idx.at("/m").mode, 0755u);
    const auto& dup = idx.at("/dup");
    EXPECT_EQ(dup.size, 7u);
    // Entries are numbered from 0 in archive order, and the later of two equal names wins: the
    // first `dup` is entry 6 and the second is entry 7, with the 7 bytes of `second!`.
    EXPECT_EQ(dup.entry_number, 7u);
    ASSERT_TRUE(dup.data_offset());
    // The files with data take two blocks each (`c.txt`, `x`, `z` and the first `dup`), the
    // entries without data one each (`./`, `d/` and `m`): 8 + 3 = 11.
    EXPECT_EQ(*dup.data_offset(), 512u * 12);  // eleven blocks of earlier entries, then its header
}

// Covers records whose size, time or data come from somewhere other than their own header: a hard
// link from its target, a symbolic link from its target's name, and a pax entry from the extended
// record before it.
TEST(Index, LinksAndPaxRecords) {
    test_support::TempFolder dir;
    auto idx = index_of(dir, testing::TarBuilder()
                                 .pax({{"comment", "global"}}, 'g')
                                 .entry("target", '0', "target data")
                                 .entry("hard", '1', "", 0644, 1000, "target")
                                 .entry("soft", '2', "", 0777, 1000, "target")
                                 .pax({{"size", "3"}, {"mtime", "2000000000.5"}})
                                 .entry("paxed", '0', "abc", 0644, 5, "", 0)
                                 .finish());
    ASSERT_FALSE(idx.open_error) << *idx.open_error;
    // The global record is numbered but not listed.
    EXPECT_EQ(idx.record_count(), 4u);
    // The global pax record took number 0. The pax record before `paxed` takes no number, which is
    // why that entry is 4 and not 5.
    EXPECT_EQ(idx.at("/target").entry_number, 1u);
    const auto& hard = idx.at("/hard");
    // The hard link's own header holds no data. Its size is that of `target data`, 11 bytes, and
    // its data offset, data entry and data node all lead to the target's record.
    EXPECT_EQ(hard.size, 11u);
    EXPECT_EQ(hard.data_offset(), idx.at("/target").data_offset());
    EXPECT_EQ(hard.data_entry, 1u);
    EXPECT_EQ(idx.key_of(hard.data_node), "/target");
    // A symbolic link reads as its target.
    EXPECT_TRUE(idx.at("/soft").is_symlink());
    EXPECT_EQ(idx.at("/soft").size, 6u);
    EXPECT_EQ(idx.link_target(idx.at("/soft")), "target");
    // The header says size 0 and time 5, and the pax record overrides both. With the header's
    // size, the block holding `abc` would be read as the next header. The fraction of the time is
    // cut off, so 2000000000.5 becomes 2000000000.
    EXPECT_EQ(idx.at("/paxed").size, 3u);
    EXPECT_EQ(idx.at("/paxed").mtime_value(), 2000000000u);
    EXPECT_EQ(idx.at("/paxed").entry_number, 4u);
}

// A data offset exists only where an entry's bytes lie in one piece in the archive file. A sparse
// entry in a plain tar has none, and neither has an entry of a compressed archive, while their
// sizes are known all the same.
TEST(Index, GnuTarSparseAndCompressedArchives) {
    // GTEST_FAIL returns from the test at once, so a machine without the tools shows a failure and
    // not a skipped test.
    if (!testing::have_tools({"tar", "gzip", "zstd"})) GTEST_FAIL() << "GNU tar, gzip or zstd is missing";
    test_support::TempFolder dir;
    dir.write("src/f.txt", "hello");
    // dd copies nothing but extends `sp` to 1,048,576 bytes of hole, and the appended `x` makes it
    // 1,048,577. With -S, GNU tar then stores it as a sparse entry.
    sh(fmt::format("cd {} && dd if=/dev/zero of=sp bs=1 count=0 seek=1048576 2>/dev/null && printf x >> sp",
                   q(dir.sub("src"))));
    sh(fmt::format("cd {} && tar --format=gnu -S -cf ../s.tar f.txt sp && tar -czf ../s.tar.gz f.txt sp && "
                   "tar --zstd -cf ../s.tar.zst f.txt sp",
                   q(dir.sub("src"))));
    auto plain = tar_build_index(dir.sub("s.tar"), TarCompression::None);
    ASSERT_FALSE(plain.open_error);
    EXPECT_TRUE(plain.has_sparse);
    EXPECT_FALSE(plain.at("/sp").data_offset());
    EXPECT_EQ(plain.at("/sp").size, 1048577u);
    EXPECT_TRUE(plain.at("/f.txt").data_offset());
    for (auto [name, c] : {std::pair{"s.tar.gz", TarCompression::Gzip}, std::pair{"s.tar.zst", TarCompression::Zstd}}) {
        auto idx = tar_build_index(dir.sub(name), c);
        ASSERT_FALSE(idx.open_error) << *idx.open_error;
        EXPECT_EQ(idx.at("/f.txt").size, 5u);
        EXPECT_FALSE(idx.at("/f.txt").data_offset());
    }
}

// Both names are longer than the 100 bytes a tar header has for a name or a link target, so GNU
// tar writes them in records of their own. The link must still find its target under the full
// 130-character name.
TEST(Index, GnuTarHardLinksWithLongNames) {
    if (!testing::have_tools({"tar"})) GTEST_FAIL() << "GNU tar is missing";
    test_support::TempFolder dir;
    std::string target = std::string(130, 't');
    dir.write("src/" + target, "linked data");
    // The target is named first on the command line, so tar stores the data under it and makes the
    // second name the hard link.
    sh(fmt::format("cd {} && ln {} {} && tar --format=gnu -cf ../h.tar {} {}", q(dir.sub("src")), q(target),
                   q(std::string(120, 'h')), q(target), q(std::string(120, 'h'))));
    auto idx = tar_build_index(dir.sub("h.tar"), TarCompression::None);
    ASSERT_FALSE(idx.open_error) << *idx.open_error;
    const auto& link = idx.at("/" + std::string(120, 'h'));
    EXPECT_EQ(link.size, 11u);
    EXPECT_EQ(idx.key_of(link.data_node), "/" + target);
    EXPECT_EQ(link.data_offset(), idx.at("/" + target).data_offset());
}

// The index pass over xz of several blocks and zstd of several frames decodes
// them on several threads: the index is the one of the plain tar, headers and
// long names that straddle a block or frame included.
TEST(Index, MultiBlockXzAndMultiFrameZstdOnSeveralThreads) {
    if (!testing::have_tools({"tar", "xz", "zstd", "pzstd"})) GTEST_FAIL() << "tar, xz, zstd or pzstd is missing";
    test_support::TempFolder dir;
    // Long names (GNU long-name records) and sizes that are not whole blocks,
    // so that piece boundaries fall inside headers, names and data.
    for (int i = 0; i < 60; ++i) {
        // File i has 9,000 + 1,777 * i bytes and lies in a folder with a name of 150 + i
        // characters, so each entry needs a long-name record and the sizes are all different.
        dir.write(fmt::format("src/{}/f{:03}.txt", std::string(150 + i, 'n'), i), testing::pattern(9'000 + i * 1'777, i));
    }
    sh(fmt::format("cd {} && tar --format=gnu -cf ../t.tar . && cd .. && "
                   "xz -T0 -0 --block-size=70001 -c t.tar > t-t0.tar.xz && "
                   "xz -0 --block-size=33333 -c t.tar > t-bs.tar.xz && "
                   "xz -0 -c t.tar > t-one.tar.xz && "
                   "split -b 41111 t.tar part. && for f in part.*; do zstd -q -1 -c $f; done > t-frames.tar.zst && "
                   "zstd -q -T0 -1 -c t.tar > t-one.tar.zst",
                   q(dir.sub("src"))));
    auto plain = tar_build_index(dir.sub("t.tar"), TarCompression::None);
    ASSERT_FALSE(plain.open_error) << *plain.open_error;
    // Sixty files and their sixty folders. The entry `./` that tar writes for the packed folder
    // itself gets no record.
    ASSERT_EQ(plain.record_count(), 120u);
    const std::pair<const char*, TarCompression> cases[] = {
        {"t-t0.tar.xz", TarCompression::Xz},       {"t-bs.tar.xz", TarCompression::Xz},
        {"t-one.tar.xz", TarCompression::Xz},      {"t-frames.tar.zst", TarCompression::Zstd},
        {"t-one.tar.zst", TarCompression::Zstd},
    };
    for (auto [name, c] : cases) {
        SCOPED_TRACE(name);
        auto idx = tar_build_index(dir.sub(name), c);
        ASSERT_FALSE(idx.open_error) << *idx.open_error;
        EXPECT_EQ(idx.record_count(), plain.record_count());
        EXPECT_EQ(idx.stream_size, plain.stream_size);
        for (int i = 0; i < 60; ++i) {
            std::string key = fmt::format("/{}/f{:03}.txt", std::string(150 + i, 'n'), i);
            const TarNode* a = plain.record(key);
            const TarNode* b = idx.record(key);
            ASSERT_TRUE(a && b) << key;
            EXPECT_EQ(b->size, a->size);
            // The position in the decoded stream must equal the position in the plain tar file,
            // because decoding yields that same file. `data_offset` stays reserved for bytes that
            // can be read straight from the archive.
            EXPECT_EQ(b->stream_offset(), a->data_offset());
            EXPECT_EQ(b->header_offset, a->header_offset);
            EXPECT_EQ(b->entry_number, a->entry_number);
        }
        // Every restart point resumes where the plain tar has the same bytes.
        std::string tar = testing::read_file(dir.sub("t.tar"));
        // Archives without restart points run this loop zero times.
        for (const auto& p : idx.restart_points) {
            auto pass = open_tar_pass(dir.sub(name), c, false, PassStart{&p, 0});
            ASSERT_TRUE(pass.has_value()) << pass.error();
            std::string got(4096, '\0');
            auto n = codec::read_full(*(*pass)->stream, got.data(), got.size());
            ASSERT_TRUE(n.has_value());
            // Near the end of the stream fewer than 4,096 bytes are left, so the comparison uses
            // the length actually read.
            got.resize(*n);
            EXPECT_TRUE(got == tar.substr(p.output_offset, got.size())) << p.output_offset;
        }
    }
    // A damaged block in the middle: the index pass fails as the serial one does.
    std::string xz = testing::read_file(dir.sub("t-bs.tar.xz"));
    // XOR with a nonzero value changes each of the 16 bytes, whatever they were.
    for (std::size_t i = xz.size() / 2; i < xz.size() / 2 + 16; ++i) xz[i] = static_cast<char>(xz[i] ^ 0x33);
    testing::write_file(dir.sub("bad.tar.xz"), xz);
    auto bad = tar_build_index(dir.sub("bad.tar.xz"), TarCompression::Xz);
    ASSERT_TRUE(bad.open_error);
    EXPECT_TRUE(bad.open_error->starts_with("error reading header: corrupt xz data")) << *bad.open_error;
}

// Building an index returns an index even when the archive cannot be read: the failure is stored
// in `open_error`. An archive that does not exist is not a failure but an empty index whose one
// folder is the root.
TEST(Index, StartUpFailuresAreKept) {
    test_support::TempFolder dir;
    auto missing = tar_build_index(dir.sub("none.tar"), TarCompression::None);
    EXPECT_FALSE(missing.open_error);
    EXPECT_EQ(missing.record_count(), 0u);
    EXPECT_EQ(missing.folder_keys().size(), 1u);

    // 2,000 bytes are more than one 512-byte header, so the failure comes from the checksum and
    // not from a file that is too short.
    testing::write_file(dir.sub("text.tar"), std::string(2000, 'x'));
    auto text = tar_build_index(dir.sub("text.tar"), TarCompression::None);
    ASSERT_TRUE(text.open_error);
    EXPECT_EQ(*text.open_error, "error reading header: archive header checksum mismatch");

    testing::write_file(dir.sub("text.tar.gz"), std::string(2000, 'x'));
    auto gz = tar_build_index(dir.sub("text.tar.gz"), TarCompression::Gzip);
    ASSERT_TRUE(gz.open_error);
    EXPECT_TRUE(gz.open_error->starts_with("error reading header: ")) << *gz.open_error;

    testing::write_file(dir.sub("locked.tar"), "");
    ::chmod(dir.sub("locked.tar").c_str(), 0);
    // Root may open a file of mode 0, so the expected error can occur only for other users.
    if (::geteuid() != 0) {
        auto locked = tar_build_index(dir.sub("locked.tar"), TarCompression::None);
        ASSERT_TRUE(locked.open_error);
        EXPECT_EQ(*locked.open_error, fmt::format("cannot open {}: Permission denied (os error 13)", dir.sub("locked.tar")));
    }
}

}  // namespace
}  // namespace zorvik::tarvane
