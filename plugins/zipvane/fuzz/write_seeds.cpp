// Writes the hostile archives of hostile_zip.hpp into a folder, as seeds of
// the zip index fuzz target.
#include <cstdio>
#include <fstream>
#include <string>

#include "hostile_zip.hpp"

namespace hz = zorvik::zipvane::hostile;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // One repeated byte, so the 5000 bytes deflate to a small seed.
    const std::string text(5000, 'z');
    hz::RawEntry plain;
    plain.name = "dir/a.txt";
    // Method 0 stores data as it is, so both strings must hold the same bytes.
    plain.plain = plain.compressed = "hello";
    hz::RawEntry deflated;
    deflated.name = "dir/sub/b.txt";
    deflated.method = 8;
    deflated.plain = text;
    deflated.compressed = hz::deflate_raw(text);
    // The two LZMA seeds hold the same text and differ only in the dictionary they announce: 65536
    // bytes against 4294967280.
    const std::pair<const char*, std::string> seeds[] = {
        {"plain.zip", hz::build_zip({plain, deflated}, "comment")},
        {"deep.zip", hz::build_zip({hz::deep_entry(5000)})},
        {"lzma.zip", hz::build_zip({hz::lzma_entry("l.txt", text, 1u << 16)})},
        {"lzma-huge.zip", hz::build_zip({hz::lzma_entry("l.txt", text, 0xFFFFFFF0u)})},
        {"bad-crc.zip", hz::build_zip({hz::bad_crc_entry("c.txt", text)})},
        {"long.zip", hz::build_zip({hz::longer_than_recorded_entry("l.txt", text)})},
    };
    // Each stream is a temporary, closed before the next file starts; the folder has to exist
    // already, since ofstream creates none.
    for (const auto& [name, bytes] : seeds) std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return 0;
}
