// File type detection on tiny fixtures written by the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vfs/mime.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace {

using zorvik::test_support::TempFolder;
using zorvik::vfs::sniff_mime;
using zorvik::vfs::sniff_mime_bytes;

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

// Empty streams as gzip, bzip2, xz and zstd write them.
const std::string kGzip = bytes({0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0});
const std::string kBzip2 = bytes({0x42, 0x5a, 0x68, 0x39, 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0});
const std::string kXz = bytes({0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, 0x00, 0x04, 0xe6, 0xd6, 0xb4, 0x46, 0x00, 0x00,
                               0x00, 0x00, 0x1c, 0xdf, 0x44, 0x21, 0x1f, 0xb6, 0xf3, 0x7d, 0x01, 0x00, 0x00, 0x00,
                               0x00, 0x04, 0x59, 0x5a});
const std::string kZstd = bytes({0x28, 0xb5, 0x2f, 0xfd, 0x24, 0x00, 0x01, 0x00, 0x00, 0x99, 0xe9, 0xd8, 0x51});

// A 64-bit little-endian ELF header of the given type, without program
// headers, followed by some padding.
std::string elf(std::uint16_t type) {
    std::string h = bytes({0x7f, 'E', 'L', 'F', 2, 1, 1});
    h.resize(16, '\0');
    auto put16 = [&](std::uint16_t v) { h += static_cast<char>(v & 0xff), h += static_cast<char>(v >> 8); };
    auto put32 = [&](std::uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
    auto put64 = [&](std::uint64_t v) { put32(v & 0xffffffff), put32(static_cast<std::uint32_t>(v >> 32)); };
    put16(type);
    put16(62);  // x86-64
    put32(1);
    put64(0), put64(0), put64(0);
    put32(0);
    put16(64), put16(56), put16(0), put16(64), put16(0), put16(0);
    h.resize(128, '\0');
    return h;
}

TEST(SniffMime, CompressedStreamsAreRefinedByTheirExactName) {
    TempFolder tmp;
    struct Case {
        const char* name;
        const std::string* content;
        const char* want;
    };
    const Case cases[] = {
        {"backup.tar.gz", &kGzip, "application/x-compressed-tar"},
        {"backup.tgz", &kGzip, "application/x-compressed-tar"},
        {"BACKUP.TAR.GZ", &kGzip, "application/gzip"},
        {"backup.TGZ", &kGzip, "application/gzip"},  // names compare exactly
        {"drawing.svgz", &kGzip, "image/svg+xml"},
        {"Drawing.SVGZ", &kGzip, "application/gzip"},
        {"notes.gz", &kGzip, "application/gzip"},
        {"backup\xFF.tar.gz", &kGzip, "application/gzip"},  // not UTF-8: no name
        {"a.tar.bz2", &kBzip2, "application/x-bzip-compressed-tar"},
        {"A.TAR.BZ2", &kBzip2, "application/x-bzip2"},
        {"a.bz2", &kBzip2, "application/x-bzip2"},
        {"a.tar.xz", &kXz, "application/x-xz-compressed-tar"},
        {"a.Tar.Xz", &kXz, "application/x-xz"},
        {"a.xz", &kXz, "application/x-xz"},
        {"a.tar.zst", &kZstd, "application/x-zstd-compressed-tar"},
        {"A.TAR.ZST", &kZstd, "application/zstd"},
        {"a.zst", &kZstd, "application/zstd"},
        // A name alone makes nothing compressed.
        {"text.tar.gz", nullptr, "text/plain"},
    };
    const std::string text = "just words\n";
    for (const auto& c : cases) {
        const std::string path = tmp.write(c.name, c.content ? *c.content : text);
        EXPECT_EQ(sniff_mime(path), c.want) << c.name;
        EXPECT_EQ(sniff_mime_bytes(c.content ? *c.content : text, std::string_view(c.name)), c.want) << c.name;
    }
    EXPECT_EQ(sniff_mime_bytes(kGzip, std::nullopt), "application/gzip");
}

TEST(SniffMime, ExecutablesUseTheManifestNames) {
    struct Case {
        std::string content;
        const char* want;
    };
    const Case cases[] = {
        {elf(1), "application/x-object"},
        {elf(2), "application/x-executable"},
        {elf(3), "application/x-executable"},  // shared object / position-independent
        {bytes({0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 2}) + std::string(100, '\0'), "application/x-mach-binary"},
        {bytes({0xcf, 0xfa, 0xed, 0xfe, 7, 0, 0, 1}) + std::string(100, '\0'), "application/x-mach-binary"},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_mime_bytes(c.content, "bin"), c.want) << c.want;
    // A Java class shares the first four bytes with universal binaries.
    EXPECT_NE(sniff_mime_bytes(bytes({0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 0x34}) + std::string(100, '\0'), "C.class"),
              "application/x-mach-binary");

    // The test program itself is an ELF executable.
    EXPECT_EQ(sniff_mime("/proc/self/exe"), "application/x-executable");
}

TEST(SniffMime, TextTest) {
    TempFolder tmp;
    // 10 000 bytes of UTF-8 whose only flaw is a character cut by the window.
    std::string cut(8191, 'a');
    cut += "\xC3\xA9";  // "é" straddles byte 8192
    cut.resize(10000, 'b');
    EXPECT_EQ(sniff_mime(tmp.write("cut.txt", cut)), "text/plain");
    std::string zero = cut;
    zero[100] = '\0';
    EXPECT_EQ(sniff_mime(tmp.write("zero.txt", zero)), "application/octet-stream");

    // Control bytes: two in 200 are too many, one is not.
    std::string two(200, 'a');
    two[50] = two[150] = '\x01';
    std::string one(200, 'a');
    one[50] = '\x01';
    EXPECT_EQ(sniff_mime_bytes(two, std::nullopt), "application/octet-stream");
    EXPECT_EQ(sniff_mime_bytes(one, std::nullopt), "text/plain");
}

TEST(SniffMime, SvgBmpEmptyAndMissing) {
    TempFolder tmp;
    const std::string svg = "\xEF\xBB\xBF\n\r\n\t <SVG xmlns=\"http://www.w3.org/2000/svg\"></SVG>\n";
    EXPECT_EQ(sniff_mime(tmp.write("drawing", svg)), "image/svg+xml");
    // "BM" decides only what the signature library does not know.
    std::string odd_bmp = "BM";
    for (int i = 1; i <= 60; ++i) odd_bmp += static_cast<char>(i);
    EXPECT_EQ(sniff_mime_bytes(odd_bmp, std::nullopt), "image/bmp");
    EXPECT_EQ(sniff_mime(tmp.write("empty", "")), "application/x-empty");
    EXPECT_EQ(sniff_mime_bytes("", std::nullopt), "application/x-empty");
    EXPECT_EQ(sniff_mime(tmp.sub("missing")), "application/octet-stream");
    EXPECT_EQ(sniff_mime(tmp.mkdir("folder")), "application/octet-stream");
    EXPECT_EQ(sniff_mime_bytes(std::string(64, '\0'), std::nullopt), "application/octet-stream");
}

TEST(SniffMime, PortableExecutableAlias) {
    // A DOS header whose e_lfanew points at a PE signature.
    std::string pe(0x200, '\0');
    pe[0] = 'M', pe[1] = 'Z';
    pe[0x3c] = static_cast<char>(0x80);
    pe.replace(0x80, 4, std::string("PE\0\0", 4));
    pe[0x84] = static_cast<char>(0x4c), pe[0x85] = 0x01;  // i386
    EXPECT_EQ(sniff_mime_bytes(pe, "app.exe"), "application/vnd.microsoft.portable-executable");
}

}  // namespace
