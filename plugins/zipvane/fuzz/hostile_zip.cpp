/*
 * Builds zip archives in memory byte by byte, so that a header can disagree with the data behind
 * it. The entry makers fill a RawEntry with a name, its plain bytes and its compressed bytes, and
 * build_zip lays a list of them out as an archive. It checks none of these against each other: the
 * CRC and size come from the plain bytes unless the entry declares its own, while the compressed
 * size is measured from the compressed bytes.
 */
#include "hostile_zip.hpp"

#include <lzma.h>
#include <zlib.h>

#include <cstring>

namespace zorvik::zipvane::hostile {
namespace {

// Low byte first, as zip stores numbers; bits above the lowest 16 are dropped. Through put32,
// 0x04034b50 comes out as 50 4b 03 04.
void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

}  // namespace

std::string build_zip(const std::vector<RawEntry>& entries, const std::string& comment) {
    std::string out, central;
    for (const auto& e : entries) {
        // A declared value goes into both the local and the central header, so the two agree with
        // each other even when the data fits neither.
        const auto crc = e.declared_crc.value_or(static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.plain.data()), static_cast<uInt>(e.plain.size()))));
        const auto size = e.declared_size.value_or(static_cast<std::uint32_t>(e.plain.size()));
        // Taken before the signature is written, since the central record must point at the start
        // of the local header; the first entry gets 0.
        const auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 63);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, e.dos_time);
        put16(out, e.dos_date);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(e.compressed.size()));
        put32(out, size);
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, static_cast<std::uint32_t>(e.extra.size()));
        out += e.name;
        out += e.extra;
        out += e.compressed;
        put32(central, 0x02014b50);
        put16(central, e.made_by);
        put16(central, 63);
        put16(central, e.flags);
        put16(central, e.method);
        put16(central, e.dos_time);
        put16(central, e.dos_date);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(e.compressed.size()));
        put32(central, size);
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, static_cast<std::uint32_t>(e.extra.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, e.external_attributes);
        put32(central, offset);
        central += e.name;
        central += e.extra;
    }
    // Must be read before the central records are appended, while the end of the entries is still
    // the end of out.
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, static_cast<std::uint32_t>(comment.size()));
    out += comment;
    return out;
}

// The final "f" counts as a component: 3 and 'a' give "a/a/f". Writing i + 1 on the left keeps a
// count of 0 from wrapping, so 0 and 1 both give "f".
RawEntry deep_entry(std::size_t components, char letter) {
    RawEntry e;
    e.name.reserve(components * 2);
    for (std::size_t i = 0; i + 1 < components; ++i) {
        e.name.push_back(letter);
        e.name.push_back('/');
    }
    e.name.push_back('f');
    e.plain = e.compressed = "deep";
    return e;
}

std::string deflate_raw(const std::string& plain) {
    z_stream z{};
    // Negative window bits give a bare deflate stream without the zlib header and trailer, which
    // is the form a zip entry holds.
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Sized for the worst case, so that one deflate call with Z_FINISH can take all the input.
    std::string out(deflateBound(&z, static_cast<uLong>(plain.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The dictionary argument reaches only the header; the encoder works with 64 KiB whatever it says,
// so the two can differ.
RawEntry lzma_entry(const std::string& name, const std::string& plain, std::uint32_t dictionary) {
    lzma_options_lzma opts;
    lzma_lzma_preset(&opts, 1);
    opts.dict_size = 1u << 16;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    std::string body(plain.size() + plain.size() / 2 + 1024, '\0');
    if (lzma_raw_encoder(&s, filters) == LZMA_OK) {
        s.next_in = reinterpret_cast<const std::uint8_t*>(plain.data());
        s.avail_in = plain.size();
        s.next_out = reinterpret_cast<std::uint8_t*>(body.data());
        s.avail_out = body.size();
        while (lzma_code(&s, LZMA_FINISH) == LZMA_OK) {
        }
        body.resize(s.total_out);
    }
    lzma_end(&s);
    RawEntry e;
    e.name = name;
    e.method = 14;
    e.plain = plain;
    // Version 9.20, properties size 5, then lc/lp/pb and the dictionary size.
    e.compressed = std::string("\x09\x14\x05\x00", 4);
    // Packs three settings in one byte: lc 3, lp 0 and pb 2 give (2 * 5 + 0) * 9 + 3 = 93.
    e.compressed.push_back(static_cast<char>((opts.pb * 5 + opts.lp) * 9 + opts.lc));
    put32(e.compressed, dictionary);
    e.compressed += body;
    e.flags = 2;  // an end marker ends the data
    return e;
}

RawEntry bad_crc_entry(const std::string& name, const std::string& plain) {
    RawEntry e;
    e.name = name;
    e.method = 8;
    e.plain = plain;
    e.compressed = deflate_raw(plain);
    // XOR with a nonzero constant changes the CRC for any input, while the data itself still
    // inflates to plain.
    e.declared_crc = static_cast<std::uint32_t>(
                         crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size()))) ^
                     0x5A5A5A5Au;
    return e;
}

// No size is declared, so build_zip records that of plain: "abc" is listed as 3 bytes with 4 bytes
// of data behind it.
RawEntry longer_than_recorded_entry(const std::string& name, const std::string& plain) {
    RawEntry e;
    e.name = name;
    e.plain = plain;
    e.compressed = plain + "!";
    return e;
}

}  // namespace zorvik::zipvane::hostile
