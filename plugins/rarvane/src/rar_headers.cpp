/*
 * Walks the block headers of a RAR 4 or RAR 5 volume set and gathers the size, checksum and flags
 * of each file, or the reason the walk had to stop. One position runs through all volumes as a
 * single stream; a buffered reader supplies exact byte runs at it, and a small field decoder takes
 * RAR 5 headers apart. File data is stepped over, with each block's end worked out from sizes
 * first checked against the end of its volume. A flag carried from block to block joins the pieces
 * of a file that spans volumes into one record.
 */
#include "zorvik/base/bytes.hpp"
#include "rar_headers.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace zorvik::rarvane {

namespace {

// The lengths are spelled out because both signatures end in a zero byte, which construction from
// a plain C string would take for the terminator.
constexpr std::string_view kSig4("Rar!\x1A\x07\x00", 7);
constexpr std::string_view kSig5("Rar!\x1A\x07\x01\x00", 8);
// The longest header taken (RAR 5 allows up to 2 MiB).
constexpr std::uint64_t kMaxHeader = 2u << 20;

using base::le16;
using base::le32;

// A reader of vints and fixed fields over one header.
struct Fields {
    std::string_view b;
    std::size_t pos = 0;
    // Turns false at the first field that does not fit and stays so: a caller may decode a run of
    // fields and test once.
    bool ok = true;

    // Seven bits a byte, lowest group first; a set high bit means another byte follows. 0x96 0x01
    // gives 0x16 + (1 << 7) = 150. Running out of bytes, or a tenth byte that still asks for more,
    // clears ok and returns 0.
    std::uint64_t vint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos >= b.size()) break;
            const auto c = static_cast<unsigned char>(b[pos++]);
            v |= static_cast<std::uint64_t>(c & 0x7F) << shift;
            if (!(c & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    std::uint32_t u32() {
        if (b.size() - pos < 4 || pos > b.size()) {
            ok = false;
            return 0;
        }
        pos += 4;
        return le32(b, pos - 4);
    }
    void skip(std::uint64_t n) {
        // Compared with what is left, not as pos + n, which a huge n would wrap. A failed skip
        // parks at the end, so loops over the rest stop.
        if (n > b.size() - pos) {
            ok = false;
            pos = b.size();
        } else {
            pos += static_cast<std::size_t>(n);
        }
    }
};

// Reads of the stream through a window of 1 MiB: headers are small and
// mostly close together.
class WindowReader {
public:
    explicit WindowReader(VolumeSet& v) : v_(v) {}

    // Exactly n bytes at `at`, or false.
    bool read(std::uint64_t at, std::size_t n, std::string& out) {
        if (at < start_ || at + n > start_ + data_.size()) {
            // The new window starts at the missed position, so headers that follow closely are
            // served from memory. A header longer than the window size gets a window of its own
            // length.
            if (!fill(at, std::max(n, kWindow))) return false;
            if (at + n > start_ + data_.size()) return false;
        }
        out.assign(data_, static_cast<std::size_t>(at - start_), n);
        return true;
    }

private:
    static constexpr std::size_t kWindow = 1 << 20;

    bool fill(std::uint64_t at, std::size_t n) {
        data_.resize(n);
        std::size_t got = 0;
        while (got < n) {
            auto r = v_.read_at(at + got, data_.data() + got, n - got);
            if (!r) return false;
            if (*r == 0) break;
            got += *r;
        }
        // Near the end of the stream less arrives than was asked for; cutting the buffer lets the
        // bounds tests in read count only bytes that exist.
        data_.resize(got);
        start_ = at;
        return true;
    }

    VolumeSet& v_;
    std::string data_;
    std::uint64_t start_ = 0;
};

}  // namespace

RarHeaderScan scan_rar_headers(VolumeSet& volumes) {
    RarHeaderScan scan;
    WindowReader window(volumes);
    auto read = [&](std::uint64_t at, std::uint64_t n, std::string& out) {
        return window.read(at, static_cast<std::size_t>(n), out);
    };
    std::string buf;
    std::uint64_t pos = 0;
    bool open_piece = false;  // the last file goes on in the next volume
    auto damaged = [&](std::string text) {
        scan.damaged = std::move(text);
        return scan;
    };
    for (std::size_t vol = 0; vol < volumes.count(); ++vol) {
        const std::uint64_t vol_end = volumes.volume_end(vol);
        if (!read(pos, 8, buf)) {
            if (vol == 0) scan.unknown = true;
            return scan;
        }
        int version = 0;
        // The signatures differ in their seventh byte, so the order of the tests is free. The RAR
        // 4 one is a byte shorter: the eighth byte read already belongs to the first block.
        if (std::string_view(buf).substr(0, 7) == kSig4) {
            version = 4;
            pos += 7;
        } else if (buf == kSig5) {
            version = 5;
            pos += 8;
        } else {
            // A self-extracting stub or something the library may still read.
            scan.unknown = true;
            return scan;
        }
        while (pos < vol_end) {
            std::uint64_t block_end = 0;
            if (version == 4) {
                if (vol_end - pos < 7 || !read(pos, 7, buf)) return damaged("block header cut off");
                const std::uint32_t type = static_cast<unsigned char>(buf[2]);
                const std::uint32_t flags = le16(buf, 3);
                const std::uint32_t size = le16(buf, 5);
                // Also what keeps the walk moving: a size of 0 with no data would leave pos where
                // it is and loop forever.
                if (size < 7) return damaged("block header shorter than 7 bytes");
                if (pos + size > vol_end) return damaged("block header runs past the end of its volume");
                if (!read(pos, size, buf)) return damaged("block header cut off");
                std::uint64_t add = 0;
                if ((flags & 0x8000) || type == 0x74 || type == 0x7A) {
                    if (size < 11) return damaged("block header shorter than its fields");
                    add = le32(buf, 7);
                }
                if (type == 0x73) {
                    if (flags & 0x0080) {
                        scan.unknown = true;  // encrypted headers
                        return scan;
                    }
                } else if (type == 0x74) {
                    if (size < 32) return damaged("file header shorter than its fields");
                    std::uint64_t unp = le32(buf, 11);
                    // Sizes past 32 bits keep their upper halves in two more fields: an upper half
                    // of 1 over a lower half of 0 is 4 GiB.
                    if (flags & 0x100) {
                        if (size < 40) return damaged("file header shorter than its fields");
                        add |= static_cast<std::uint64_t>(le32(buf, 32)) << 32;
                        unp |= static_cast<std::uint64_t>(le32(buf, 36)) << 32;
                    }
                    const bool before = flags & 0x01, after = flags & 0x02;
                    // This piece and the one before it must agree. A continuation with no open
                    // piece, or a fresh file while one is open, means the volumes do not follow
                    // each other.
                    if (before != open_piece) scan.broken_set = true;
                    // A continuation of nothing still gets a record, so that back() below names
                    // this file and not the one before it.
                    if (!(before && open_piece) || scan.files.empty()) {
                        RarFileFacts f;
                        f.unpacked_size = unp;
                        f.is_dir = (flags & 0xE0) == 0xE0;
                        scan.files.push_back(f);
                    }
                    RarFileFacts& f = scan.files.back();
                    f.encrypted = f.encrypted || (flags & 0x04);
                    // The last piece carries the checksum of the whole file.
                    f.crc = le32(buf, 16);
                    f.has_crc = !after && !f.is_dir;
                    open_piece = after;
                } else if (type == 0x7B) {
                    block_end = vol_end;  // the rest of the volume is not archive data
                }
                if (!block_end) {
                    // The header is known to fit, so this subtraction cannot wrap, whereas pos +
                    // size + add could for a 64-bit length.
                    if (add > vol_end - pos - size) return damaged("file data runs past the end of its volume");
                    block_end = pos + size + add;
                }
            } else {
                // Four bytes that are passed over, then one to three bytes of size. Three bytes
                // hold 21 bits, at most 2,097,151, just under kMaxHeader; a longer size field runs
                // out of bytes and is refused.
                if (vol_end - pos < 5 || !read(pos, std::min<std::uint64_t>(vol_end - pos, 7), buf)) {
                    return damaged("block header cut off");
                }
                Fields head{std::string_view(buf), 4};
                const std::uint64_t size = head.vint();
                if (!head.ok || size == 0 || size > kMaxHeader) return damaged("block header size out of range");
                // The size counts from behind its own field: at pos 100 with a one-byte size of
                // 20, the header covers 105 to 125.
                const std::uint64_t header_start = pos + head.pos;
                if (size > vol_end - header_start) return damaged("block header runs past the end of its volume");
                if (!read(header_start, static_cast<std::size_t>(size), buf)) return damaged("block header cut off");
                Fields f{std::string_view(buf)};
                const std::uint64_t type = f.vint();
                const std::uint64_t hflags = f.vint();
                const std::uint64_t extra_size = (hflags & 0x0001) ? f.vint() : 0;
                const std::uint64_t data_size = (hflags & 0x0002) ? f.vint() : 0;
                // The bound on extra_size keeps the start of the extra area, size - extra_size,
                // from wrapping below zero.
                if (!f.ok || extra_size > size) return damaged("block header fields out of range");
                if (type == 4) {
                    scan.unknown = true;  // encrypted headers
                    return scan;
                }
                if (type == 2) {
                    const std::uint64_t fflags = f.vint();
                    const std::uint64_t unp = f.vint();
                    // Fields vary in length, so the unused ones must be decoded too, or those
                    // behind them would be read from the wrong place.
                    f.vint();  // attributes
                    if (fflags & 0x0002) f.u32();
                    const std::uint32_t crc = (fflags & 0x0004) ? f.u32() : 0;
                    f.vint();  // compression
                    f.vint();  // host
                    const std::uint64_t name_len = f.vint();
                    f.skip(name_len);
                    if (!f.ok) return damaged("file header fields out of range");
                    // The extra area: records of size, type, data.
                    bool encrypted = false;
                    Fields extra{std::string_view(buf).substr(static_cast<std::size_t>(size - extra_size))};
                    while (extra.ok && extra.pos < extra.b.size()) {
                        const std::uint64_t rec_size = extra.vint();
                        const std::size_t rec_start = extra.pos;
                        const std::uint64_t rec_type = extra.vint();
                        if (!extra.ok || rec_size == 0) break;
                        if (rec_type == 0x01) encrypted = true;
                        // A record's size includes its type field, so the skip counts from before
                        // the type. With rec_size 5 and a one-byte type, four more bytes are
                        // passed.
                        extra.pos = rec_start;
                        extra.skip(rec_size);
                    }
                    const bool before = hflags & 0x0008, after = hflags & 0x0010;
                    if (before != open_piece) scan.broken_set = true;
                    if (!(before && open_piece) || scan.files.empty()) {
                        RarFileFacts ff;
                        ff.unpacked_size = unp;
                        ff.is_dir = fflags & 0x0001;
                        scan.files.push_back(ff);
                    }
                    RarFileFacts& ff = scan.files.back();
                    ff.encrypted = ff.encrypted || encrypted;
                    ff.crc = crc;
                    // A checksum in an earlier piece is not taken as the file's: has_crc is
                    // decided anew by each piece, and the last one stands.
                    ff.has_crc = !after && (fflags & 0x0004) && !ff.is_dir;
                    open_piece = after;
                }
                if (data_size > vol_end - header_start - size)
                    return damaged("file data runs past the end of its volume");
                block_end = type == 5 ? vol_end : header_start + size + data_size;
            }
            pos = block_end;
        }
        pos = vol_end;
    }
    // Set only after the last volume, when no later piece can close the file any more.
    if (open_piece && !scan.files.empty()) scan.files.back().continues_past_end = true;
    return scan;
}

}  // namespace zorvik::rarvane
