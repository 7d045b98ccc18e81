// The tar header reader and writer: numbers, names, GNU and pax extensions,
// sparse files, against archives made by GNU tar.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tar_reader.hpp"
#include "tar_writer.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::tarvane {
namespace {

using testing::q;
using testing::sh;

// A reader over bytes in memory.
class StringReader final : public ByteReader {
public:
    explicit StringReader(std::string data) : data_(std::move(data)) {}
    // At the end of the data `take` is 0, and that is what tells the caller the stream is over.
    CodecResult<std::size_t> read(char* buf, std::size_t n) override {
        std::size_t take = std::min(n, data_.size() - pos_);
        std::memcpy(buf, data_.data() + pos_, take);
        pos_ += take;
        return take;
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
};

struct Read {
    TarEntry entry;
    std::string data;
};

// Reads an archive to its end and keeps each entry with its whole data. next() yields an error, an
// empty value at the end, or an entry; read_data() then returns 0 when that entry is used up. The
// first error is returned in place of the entries gathered so far.
std::expected<std::vector<Read>, std::string> read_all(ByteReader& src) {
    TarReader reader(src, 1024);
    std::vector<Read> out;
    for (;;) {
        auto e = reader.next();
        if (!e) return std::unexpected(e.error());
        if (!*e) return out;
        Read r{std::move(**e), {}};
        // Not a multiple of 512, so the requests do not line up with tar blocks.
        char buf[3000];
        for (;;) {
            auto got = reader.read_data(buf, sizeof buf);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) break;
            r.data.append(buf, *got);
        }
        out.push_back(std::move(r));
    }
}

std::expected<std::vector<Read>, std::string> read_bytes(std::string bytes) {
    StringReader src(std::move(bytes));
    return read_all(src);
}

std::expected<std::vector<Read>, std::string> read_path(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    FdReader src(fd.get(), true);
    return read_all(src);
}

TEST(TarNumbers, OctalAndBase256) {
    struct Case {
        std::string field;
        std::optional<std::int64_t> value;
    };
    // Octal fields may have spaces around the digits; a field of zero bytes or with a foreign
    // character has no value. A first byte of 80 or ff marks a big-endian binary number: 01 00 at
    // the end is 256, and ff down to fe is -2 in two's complement. The lengths are passed because
    // the fields contain zero bytes.
    const Case cases[] = {
        {std::string("0000644\0", 8), 0644},
        {std::string("  755 \0\0", 8), 0755},
        {std::string("00000000012\0", 12), 10},
        {std::string(8, '\0'), std::nullopt},
        {std::string("0000x44\0", 8), std::nullopt},
        {std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x00", 12), 256},
        {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe", 12), -2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_tar_signed(c.field.data(), c.field.size()), c.value) << c.field;
    }
    // Eight ff bytes after the marker and three zeros fill 64 bits exactly, the largest value that
    // can be returned.
    std::string big("\x80\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 12);
    EXPECT_EQ(parse_tar_number(big.data(), big.size()), std::optional<std::uint64_t>(UINT64_MAX));
    // A negative number has no unsigned value, so this parser refuses what parse_tar_signed would
    // take as -2.
    EXPECT_EQ(parse_tar_number("\xff\xff\xff\xff\xff\xff\xff\xfe", 8), std::nullopt);
}

TEST(TarNames, WhatTheWriterAccepts) {
    const std::pair<const char*, const char*> ok[] = {
        {"a", "a"}, {"a/b", "a/b"}, {"a//b/./c", "a/b/c"}, {"./a", "a"}, {"d/", "d/"}, {"...", "..."}};
    for (auto [in, out] : ok) {
        auto r = tar_entry_name(in);
        ASSERT_TRUE(r.has_value()) << in;
        EXPECT_EQ(*r, out);
    }
    // These are std::string, unlike the accepted names, because one case holds a zero byte that
    // would end a C string early.
    const std::pair<std::string, std::string> bad[] = {
        {"/etc/passwd", "paths in archives must be relative when setting path for /etc/passwd"},
        {"a/../../b", "paths in archives must not have `..` when setting path for a/../../b"},
        {"", "paths in archives must have at least one component when setting path for "},
        {std::string("a\0b", 3), "provided value contains a nul byte when setting path for " + std::string("a\0b", 3)},
    };
    for (const auto& [in, text] : bad) {
        auto r = tar_entry_name(in);
        ASSERT_FALSE(r.has_value()) << in;
        EXPECT_EQ(r.error(), text);
    }
}

TEST(TarReaderTest, GnuTarArchives) {
    // A missing tool fails the test instead of skipping it, so the comparison cannot drop out
    // unnoticed.
    if (!testing::have_tools({"tar"})) GTEST_FAIL() << "GNU tar is missing";
    test_support::TempFolder dir;
    std::string long_dir = std::string(120, 'd');
    std::string long_file = std::string(150, 'f') + ".txt";
    // The folder name has 120 bytes and the file name 154, so neither fits the 100-byte name field
    // and each format has to use its own way of storing long names.
    dir.mkdir("src/" + long_dir);
    dir.write("src/" + long_dir + "/" + long_file, "long name data");
    dir.write("src/short.txt", "short");
    // A sparse file: data, a hole of 5 MiB, data at the end.
    sh(fmt::format("cd {} && printf 'head' > sparse && dd if=/dev/zero of=sparse bs=1 count=0 seek=5242880 2>/dev/null "
                   "&& printf 'tail' >> sparse",
                   q(dir.sub("src"))));
    // An ordinary read returns the hole as zeros, which is what the reader must reproduce: 5242880
    // bytes up to the end of the hole and 4 for "tail", 5242884 in all.
    std::string sparse = testing::read_file(dir.sub("src/sparse"));
    for (const char* format : {"gnu", "pax", "posix"}) {
        SCOPED_TRACE(format);
        std::string out = dir.sub(std::string("t-") + format + ".tar");
        sh(fmt::format("cd {} && tar --format={} -S -cf {} short.txt {} sparse", q(dir.sub("src")), format, q(out),
                       q(long_dir)));
        auto got = read_path(out);
        ASSERT_TRUE(got.has_value()) << got.error();
        std::map<std::string, Read> by_name;
        for (auto& r : *got) by_name[r.entry.path] = r;
        ASSERT_TRUE(by_name.contains(long_dir + "/" + long_file)) << format;
        EXPECT_EQ(by_name[long_dir + "/" + long_file].data, "long name data");
        EXPECT_EQ(by_name["short.txt"].data, "short");
        // Either spelling of the folder passes, with or without the final slash. Looking up the
        // absent one adds a default entry to the map, which does no harm here.
        EXPECT_TRUE(by_name[long_dir + "/"].entry.is_dir() || by_name[long_dir].entry.is_dir());
        // The contents of the sparse file are compared for the gnu format alone; the pax rounds
        // check the other entries.
        if (std::string(format) == "gnu") {
            ASSERT_TRUE(by_name.contains("sparse"));
            const auto& s = by_name["sparse"];
            EXPECT_TRUE(s.entry.sparse);
            EXPECT_EQ(s.entry.size, sparse.size());
            EXPECT_TRUE(s.data == sparse);
        }
    }
    // The ustar prefix field holds the folder part of a long path.
    std::string deep = std::string(60, 'a') + "/" + std::string(60, 'b');
    dir.mkdir("u/" + deep);
    dir.write("u/" + deep + "/file", "deep");
    // The path is 60 + 1 + 60 + 5 = 126 bytes, too long for the name field, and ustar has no
    // long-name record, so tar must split it at a slash.
    sh(fmt::format("cd {} && tar --format=ustar -cf {} {}", q(dir.sub("u")), q(dir.sub("u.tar")), q(deep + "/file")));
    auto got = read_path(dir.sub("u.tar"));
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].entry.path, deep + "/file");
    EXPECT_EQ((*got)[0].data, "deep");
}

TEST(TarReaderTest, PaxSizeAndTimeOverrideTheHeader) {
    // The pax records describe the entry after them and win over its header: name, size and time
    // all differ from what the header says.
    std::string tar = testing::TarBuilder()
                          .pax({{"size", "5"}, {"mtime", "1234567890.75"}, {"path", "real/name.txt"}})
                          .raw([] {
                              // The header states size 0; five bytes of data follow it all the same.
                              std::string h = testing::TarBuilder().entry("short", '0', "", 0644, 100).finish().substr(0, 512);
                              // Built by hand because entry() would declare the real size. The 5
                              // bytes and 507 zeros fill one block; a reader that believed the
                              // header's 0 would take this block for the next header.
                              return h + "hello" + std::string(507, '\0');
                          }())
                          .entry("after", '0', "next")
                          .finish();
    auto got = read_bytes(tar);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].entry.path, "real/name.txt");
    EXPECT_EQ((*got)[0].entry.size, 5u);
    // The fraction .75 is dropped.
    EXPECT_EQ((*got)[0].entry.mtime, 1234567890);
    EXPECT_EQ((*got)[0].data, "hello");
    // The second entry keeps its own name, which shows that the records held for one entry only.
    EXPECT_EQ((*got)[1].entry.path, "after");
    EXPECT_EQ((*got)[1].data, "next");
}

TEST(TarReaderTest, BadArchivesAreErrors) {
    std::string good = testing::TarBuilder().entry("a", '0', "data").finish();
    std::string bad_sum = good;
    // Changes the first byte of the name without redoing the checksum, so the sum is off by one.
    bad_sum[0] = 'b';
    EXPECT_EQ(read_bytes(bad_sum).error(), "archive header checksum mismatch");
    std::string two_names =
        testing::TarBuilder().entry("././@LongLink", 'L', "one").entry("././@LongLink", 'L', "two").entry("x", '0').finish();
    EXPECT_EQ(read_bytes(two_names).error(), "two long name entries describing the same member");
    // 300 bytes end inside the first header; 514 hold the header and 2 of the 4 data bytes.
    EXPECT_EQ(read_bytes(good.substr(0, 300)).error(), "unexpected end of archive");
    EXPECT_FALSE(read_bytes(good.substr(0, 514)).has_value());
    // An empty stream and one that ends after a whole entry are fine.
    EXPECT_TRUE(read_bytes("").has_value());
    // 1024 bytes are the header and its padded data block, so just the two zero blocks at the end
    // are gone.
    EXPECT_EQ(read_bytes(good.substr(0, 1024))->size(), 1u);
}

TEST(TarWriterTest, GnuTarListsAndExtractsWhatItWrites) {
    test_support::TempFolder dir;
    std::string path = dir.sub("w.tar");
    {
        // The inner scope closes the file before tar and the reader open it.
        base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        FdWriter file(fd.get());
        TarWriter tar(file);
        std::string long_name = "d/" + std::string(150, 'n');
        TarHeaderFields d{"d/", '5', 0755, 0, 0, 0, 1700000000};
        ASSERT_TRUE(tar.write_header(d).has_value());
        std::string data = testing::pattern(1000, 9);
        // The name has 152 bytes and so needs a long-name record, and the 1000 data bytes need 24
        // bytes of padding. The mode also carries the file type bits.
        TarHeaderFields f{long_name, '0', 0100640, 1000, 1000, data.size(), 1700000001};
        ASSERT_TRUE(tar.write_header(f).has_value());
        ASSERT_TRUE(tar.write_data(data.data(), data.size()).has_value());
        ASSERT_TRUE(tar.end_data().has_value());
        // Covers both binary forms: the uid is above 2097151, the most that 7 octal digits hold,
        // and the time is negative. With size 0 the entry needs neither write_data nor end_data.
        TarHeaderFields big_uid{"d/u", '0', 0644, 5'000'000, 7, 0, -5};
        ASSERT_TRUE(tar.write_header(big_uid).has_value());
        ASSERT_TRUE(tar.finish().has_value());
        // Separate from tar.finish(), which writes the closing blocks but leaves the sink open.
        ASSERT_TRUE(file.finish().has_value());
    }
    if (!testing::have_tools({"tar"})) GTEST_FAIL() << "GNU tar is missing";
    // Numeric owners make the listing independent of the user names known on the machine.
    std::string listing = sh("tar --numeric-owner -tvf " + q(path));
    EXPECT_NE(listing.find("d/" + std::string(150, 'n')), std::string::npos) << listing;
    EXPECT_NE(listing.find("5000000/7"), std::string::npos) << listing;
    sh(fmt::format("mkdir {} && tar -xf {} -C {}", q(dir.sub("x")), q(path), q(dir.sub("x"))));
    EXPECT_TRUE(testing::read_file(dir.sub("x/d/" + std::string(150, 'n'))) == testing::pattern(1000, 9));
    auto back = read_path(path);
    ASSERT_TRUE(back.has_value()) << back.error();
    // The long-name record is folded into the entry it belongs to and does not count as a fourth.
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ((*back)[1].entry.path, "d/" + std::string(150, 'n'));
    EXPECT_EQ((*back)[2].entry.mtime, -5);
}

}  // namespace
}  // namespace zorvik::tarvane
