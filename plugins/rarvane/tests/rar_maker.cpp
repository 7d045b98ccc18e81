/*
 * Builds small RAR 4 and RAR 5 archives in memory and writes them to disk for the tests. make_rar
 * first cuts the items into pieces, one list per volume, then turns each piece into a file header
 * followed by its bytes; block4 and block5 add the size and checksum that frame a header. Data is
 * stored without compression, and encryption is only marked in the headers while the bytes stay as
 * given. The options can also spoil checksums. write_volumes takes the finished volumes in order
 * and gives them the names a reader looks for.
 */
#include "rar_maker.hpp"

#include <zlib.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "zorvik/base/bytes.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::rarvane::testing {

namespace {

std::uint32_t crc(std::string_view data) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}


// Writes seven bits per byte, lowest first, with the top bit set while more follow. 300 becomes AC
// 02: the low bits 2C with the top bit, then the remaining 2. The loop runs at least once, so zero
// is written as one zero byte.
void vint(std::string& out, std::uint64_t v) {
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out += static_cast<char>(b);
    } while (v);
}

// Expects well-formed UTF-8 and doesn't check it. C5 BC is a two-byte form: 5 shifted by six bits
// plus 3C gives 17C. A sequence cut off at the end of the text is decoded from the bytes that are
// there.
std::u32string utf32(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < n && i + k < s.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += v;
        i += static_cast<std::size_t>(n);
    }
    return out;
}

// One part of an item in one volume.
struct Piece {
    // Points into the caller's item list, which has to outlive the pieces.
    const RarItem* item;
    std::size_t offset;
    std::size_t length;
    // A file over three volumes has false/true, true/true and true/false in these two flags; an
    // uncut file has neither set.
    bool continued_before;
    bool continued_after;
};

// RAR 4: blocks of CRC16 (low half of CRC32), type, flags, size.
std::string block4(std::uint8_t type, std::uint16_t flags, const std::string& body, bool bad_crc = false) {
    std::string h;
    h += static_cast<char>(type);
    base::put_le16(h, flags);
    // The size counts the whole header: 2 bytes of checksum, 1 of type, 2 of flags and 2 for the
    // size itself, plus the body. File data that follows is not included.
    base::put_le16(h, static_cast<std::uint32_t>(7 + body.size()));
    h += body;
    // Adding one is enough to make the checksum wrong. The mask on writing keeps FFFF plus one
    // within 16 bits, as 0.
    std::uint32_t c = (crc(h) & 0xFFFF) + (bad_crc ? 1 : 0);
    std::string out;
    base::put_le16(out, c & 0xFFFF);
    return out + h;
}

std::string rar4_file(const Piece& p, const RarOptions& o, bool bad_header) {
    const RarItem& it = *p.item;
    std::uint16_t flags = 0x8000;
    if (p.continued_before) flags |= 0x01;
    if (p.continued_after) flags |= 0x02;
    // The second bit announces a salt, so the eight bytes appended after the name must be there
    // whenever it is set.
    if (it.encrypted) flags |= 0x04 | 0x400;
    if (o.solid) flags |= 0x10;
    if (it.dir) flags |= 0xE0;
    // Names outside ASCII: the ASCII form, a zero, then the 16-bit form.
    std::string name = it.name;
    bool unicode = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    std::string stored = name;
    if (unicode) {
        flags |= 0x200;
        std::u32string wide = utf32(name);
        std::string ascii;
        // Each character outside ASCII turns into one underscore, for readers that use only the
        // plain form.
        for (char32_t c : wide) ascii += c < 0x80 ? static_cast<char>(c) : '_';
        stored = ascii;
        stored += '\0';
        stored += '\0';  // high byte for the run form, unused
        // Characters go in groups of four behind a flag byte with two bits for each, highest
        // first. The value 2 says that a low and a high byte follow. A full group has AA, and a
        // last group of two has A0. Names must stay within 16-bit code points.
        for (std::size_t i = 0; i < wide.size(); i += 4) {
            std::size_t n = std::min<std::size_t>(4, wide.size() - i);
            std::uint8_t f = 0;
            for (std::size_t k = 0; k < n; ++k) f |= static_cast<std::uint8_t>(2u << (6 - 2 * k));
            stored += static_cast<char>(f);
            for (std::size_t k = 0; k < n; ++k) {
                stored += static_cast<char>(wide[i + k] & 0xFF);
                stored += static_cast<char>((wide[i + k] >> 8) & 0xFF);
            }
        }
    }
    const std::string_view data = std::string_view(it.data).substr(p.offset, p.length);
    // A part that continues carries the checksum of its own bytes; the last or only part carries
    // that of the whole file.
    std::uint32_t c = p.continued_after ? crc(data) : crc(it.data);
    if (o.corrupt_crc) c += 1;
    std::string body;
    // The packed size covers just this piece, while the unpacked size is that of the whole file in
    // each part. A reader steps over the data by the first.
    base::put_le32(body, static_cast<std::uint32_t>(p.length));        // packed size
    base::put_le32(body, static_cast<std::uint32_t>(it.data.size()));  // unpacked size
    body += '\3';                                             // Unix
    base::put_le32(body, c);
    base::put_le32(body, 0x5A210000);  // DOS time
    body += static_cast<char>(29);
    body += '\x30';  // stored
    base::put_le16(body, static_cast<std::uint32_t>(stored.size()));
    base::put_le32(body, it.dir ? 040755 : 0100644);
    body += stored;
    if (it.encrypted) body += std::string(8, 'S');
    return block4(0x74, flags, body, bad_header) + std::string(data);
}

// RAR 5: CRC32, size, then the header fields.
std::string block5(const std::string& fields, bool bad_crc = false) {
    // The size counts the fields alone, but the checksum covers the size as well, so the size has
    // to be encoded first.
    std::string sized;
    vint(sized, fields.size());
    sized += fields;
    std::string out;
    base::put_le32(out, crc(sized) + (bad_crc ? 1 : 0));
    return out + sized;
}

std::string rar5_file(const Piece& p, const RarOptions& o, bool bad_header) {
    const RarItem& it = *p.item;
    // The extra area goes last in the header, but its length is written near the start, so it is
    // built before the other fields.
    std::string extra;
    if (it.encrypted) {
        std::string rec;
        vint(rec, 0x01);  // encryption record
        vint(rec, 0);     // version: AES-256
        vint(rec, 0);     // no password check value
        rec += static_cast<char>(15);
        rec += std::string(16, 'S');
        rec += std::string(16, 'I');
        vint(extra, rec.size());
        extra += rec;
    }
    const std::string_view data = std::string_view(it.data).substr(p.offset, p.length);
    std::uint64_t hflags = 0x0002;
    if (!extra.empty()) hflags |= 0x0001;
    if (p.continued_before) hflags |= 0x0008;
    if (p.continued_after) hflags |= 0x0010;
    std::string f;
    vint(f, 2);
    vint(f, hflags);
    if (!extra.empty()) vint(f, extra.size());
    vint(f, p.length);
    // The last part announces a checksum, and only then is one written below. If the bit and the
    // field disagreed, a reader would take the later fields from the wrong place.
    std::uint64_t fflags = 0x0002 | (p.continued_after ? 0 : 0x0004);
    if (it.dir) fflags |= 0x0001;
    vint(f, fflags);
    vint(f, it.data.size());
    vint(f, it.dir ? 040755 : 0100644);
    base::put_le32(f, it.mtime);
    if (!p.continued_after) base::put_le32(f, crc(it.data) + (o.corrupt_crc ? 1 : 0));
    vint(f, o.solid ? 0x40 : 0);  // version 0, stored, solid bit
    vint(f, 1);                   // Unix
    // The length is in bytes and the name goes in unchanged, so tests can store names that are not
    // valid UTF-8.
    vint(f, it.name.size());
    f += it.name;
    f += extra;
    return block5(f, bad_header) + std::string(data);
}

}  // namespace

std::vector<std::string> make_rar(const std::vector<RarItem>& items, const RarOptions& o) {
    // Cut the items into volumes.
    std::vector<std::vector<Piece>> volumes(1);
    // Counts data bytes only, so a finished volume is larger than volume_size by its headers. A
    // volume_size of 0 means a single volume without limit.
    std::size_t budget = o.volume_size;
    for (const auto& it : items) {
        std::size_t off = 0;
        bool before = false;
        // The body runs once even for a folder or an empty file, which gives each of them a piece
        // of length 0 and so a header.
        do {
            std::size_t n = it.data.size() - off;
            if (o.volume_size && n > budget) n = budget;
            bool after = off + n < it.data.size();
            volumes.back().push_back({&it, off, n, before, after});
            off += n;
            if (o.volume_size) budget -= n;
            // A new volume starts when the file was cut, or when this one is exactly full and more
            // items follow. In the second case the next item would otherwise begin with no budget.
            // The address comparison works because it is a reference into items.
            if (after || (o.volume_size && budget == 0 && &it != &items.back())) {
                volumes.emplace_back();
                budget = o.volume_size;
            }
            before = true;
        } while (off < it.data.size());
    }
    if (volumes.size() > 1 && volumes.back().empty()) volumes.pop_back();

    std::vector<std::string> out;
    // Cleared after the first file header, so exactly one header in the set is spoiled.
    bool bad_header = o.corrupt_header_crc;
    for (std::size_t v = 0; v < volumes.size(); ++v) {
        const bool multi = volumes.size() > 1;
        const bool last = v + 1 == volumes.size();
        std::string vol;
        if (o.version == 4) {
            // The length is given because the signature ends in a zero byte, which would otherwise
            // be lost as the end of the literal.
            vol = std::string("Rar!\x1A\x07\x00", 7);
            std::uint16_t mflags = 0;
            if (multi) mflags |= 0x0001 | 0x0010 | (v == 0 ? 0x0100 : 0);
            if (o.solid) mflags |= 0x0008;
            if (o.encrypted_headers) mflags |= 0x0080;
            vol += block4(0x73, mflags, std::string(6, '\0'));
            if (o.encrypted_headers) {
                // With encrypted headers nothing readable may follow, so filler takes the place of
                // the file headers and the end block.
                vol += std::string(64, '\x5A');
                out.push_back(vol);
                continue;
            }
            for (const auto& p : volumes[v]) {
                vol += rar4_file(p, o, bad_header);
                bad_header = false;
            }
            vol += block4(0x7B, static_cast<std::uint16_t>(last ? 0x0000 : 0x0001), "");
        } else {
            vol = std::string("Rar!\x1A\x07\x01\x00", 8);
            if (o.encrypted_headers) {
                std::string f;
                vint(f, 4);  // archive encryption header
                vint(f, 0);
                vint(f, 0);  // version
                vint(f, 0);  // flags
                f += static_cast<char>(15);
                f += std::string(16, 'S');
                vol += block5(f);
                vol += std::string(64, '\x5A');
                out.push_back(vol);
                continue;
            }
            std::string m;
            vint(m, 1);
            vint(m, 0);
            std::uint64_t aflags = 0;
            if (multi) aflags |= 0x0001 | (v > 0 ? 0x0002 : 0);
            if (o.solid) aflags |= 0x0004;
            vint(m, aflags);
            // The volume number is written only where the flag above announces it, from the second
            // volume on, which has number 1.
            if (multi && v > 0) vint(m, v);
            vol += block5(m);
            for (const auto& p : volumes[v]) {
                vol += rar5_file(p, o, bad_header);
                bad_header = false;
            }
            std::string e;
            vint(e, 5);
            vint(e, 0);
            // The flag tells a reader that another volume follows, so it is set in each volume but
            // the last.
            vint(e, last ? 0 : 1);
            vol += block5(e);
        }
        out.push_back(vol);
    }
    return out;
}

// Returns the paths in volume order, so the first one is the start of the set. The folder of stem
// must already exist, since opening a stream doesn't create it.
std::vector<std::string> write_volumes(const std::string& stem, const std::vector<std::string>& volumes,
                                       bool old_naming) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        std::string path;
        if (volumes.size() == 1) {
            path = stem + ".rar";
        } else if (old_naming) {
            // The second volume is .r00, hence i - 1. Part numbers in the other scheme start at 1
            // and are not padded.
            path = i == 0 ? stem + ".rar" : fmt::format("{}.r{:02}", stem, i - 1);
        } else {
            path = fmt::format("{}.part{}.rar", stem, i + 1);
        }
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(volumes[i].data(), static_cast<std::streamsize>(volumes[i].size()));
        paths.push_back(path);
    }
    return paths;
}

}  // namespace zorvik::rarvane::testing
