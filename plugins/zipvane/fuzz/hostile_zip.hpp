// Small generators of zip archives, hand-made byte by byte: the hostile
// inputs the tests build at run time (names too deep, lying sizes and CRCs,
// LZMA headers that ask for huge dictionaries), and the seeds of the zip
// index fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::zipvane::hostile {

// One entry: its bytes as stored (already compressed) and its plain data
// (for the CRC and the size unless they are declared otherwise).
struct RawEntry {
    std::string name;
    std::uint16_t method = 0;
    std::string compressed;
    std::string plain;
    std::uint32_t external_attributes = 0;
    std::uint16_t made_by = 0x031E;  // Unix
    std::uint16_t flags = 0;
    std::uint16_t dos_date = 0x21;   // 1980-01-01
    std::uint16_t dos_time = 0;
    std::string extra;                           // central and local extra fields
    std::optional<std::uint32_t> declared_size;  // a size other than the data's
    std::optional<std::uint32_t> declared_crc;   // a CRC other than the data's
};

// The bytes of a zip archive holding `entries`.
std::string build_zip(const std::vector<RawEntry>& entries, const std::string& comment = {});

// A stored entry whose name has `components` components ("d/d/.../f").
RawEntry deep_entry(std::size_t components, char letter = 'd');

// An LZMA entry (method 14) of `plain` whose header announces a dictionary
// of `dictionary` bytes, whatever the data was compressed with.
RawEntry lzma_entry(const std::string& name, const std::string& plain, std::uint32_t dictionary);

// A deflated entry whose recorded CRC is wrong.
RawEntry bad_crc_entry(const std::string& name, const std::string& plain);

// A stored entry whose data is one byte longer than its recorded size.
RawEntry longer_than_recorded_entry(const std::string& name, const std::string& plain);

// The raw deflate stream of `plain`.
std::string deflate_raw(const std::string& plain);

}  // namespace zorvik::zipvane::hostile
