// A test-side writer of stored (method 0) RAR 4 and RAR 5 archives: nothing
// in Debian writes RAR, so the fixtures are made here, byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorvik::rarvane::testing {

struct RarItem {
    std::string name;  // as stored: '/' or '\' separated, UTF-8
    std::string data;
    bool dir = false;
    bool encrypted = false;  // the encryption flag and fields, data left as is
    std::uint32_t mtime = 1600000000;
};

struct RarOptions {
    int version = 5;                  // 4 or 5
    bool solid = false;               // the archive's and the entries' solid flags
    bool encrypted_headers = false;   // header encryption: nothing after the flag can be read
    std::size_t volume_size = 0;      // data bytes per volume; 0 = one volume
    bool corrupt_crc = false;         // every data CRC off by one
    bool corrupt_header_crc = false;  // the first file header's CRC off by one
};

// The archive's volumes, first volume first.
std::vector<std::string> make_rar(const std::vector<RarItem>& items, const RarOptions& options = {});

// Writes the volumes beside each other: "<stem>.rar" for one volume, else
// "<stem>.partN.rar" (or, with `old_naming`, "<stem>.rar", "<stem>.r00", ...).
std::vector<std::string> write_volumes(const std::string& stem, const std::vector<std::string>& volumes,
                                       bool old_naming = false);

}  // namespace zorvik::rarvane::testing
