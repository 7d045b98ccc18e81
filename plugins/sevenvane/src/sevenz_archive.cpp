/*
 * Turns the headers of a 7z file into an Archive. Both public readers wrap their input in a pack
 * source and hand it to read_from, which checks the fixed 32-byte start, loads the header it
 * points to and unwraps encoded layers until a plain header appears. The parsing helpers share one
 * forward-only Reader, so they must be called in the order the properties are stored. Stream
 * tables are built first, because the file list is then matched against them one substream at a
 * time. Parsing failures travel as exceptions and become SzResult errors in read_from. Folder
 * queries, method names and UTF-8/UTF-16 conversion complete the code.
 */
#include "sevenz_archive.hpp"

#include <lzma.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "sevenz_decode.hpp"
#include "zorvik/base/bytes.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::sevenvane {
namespace {

constexpr std::string_view kSignature{"7z\xbc\xaf\x27\x1c", 6};

// The enum is unscoped so that its values compare directly with both raw bytes and decoded 64-bit
// numbers. kEnd closes the property lists; ids without a case in the file list, such as kDummy,
// are stepped over there by their stored size.
enum Prop : std::uint8_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0a,
    kFolder = 0x0b,
    kCodersUnpackSize = 0x0c,
    kNumUnpackStream = 0x0d,
    kEmptyStream = 0x0e,
    kEmptyFile = 0x0f,
    kAnti = 0x10,
    kName = 0x11,
    kCTime = 0x12,
    kATime = 0x13,
    kMTime = 0x14,
    kWinAttributes = 0x15,
    kEncodedHeader = 0x17,
    kDummy = 0x19,
};

// A defect of the header; caught at the top of the reader.
struct HeaderError {
    std::string text;
};

// Never returns, so the code after a failed check may rely on the checked condition. read_from
// must be on the call stack, as it holds the handler for HeaderError.
[[noreturn]] void fail(std::string text) { throw HeaderError{std::move(text)}; }

using base::le32;
using base::le64;

// A bounds-checked cursor over bytes it does not own; the buffer must outlive the reader and any
// view taken from it. p_ never passes end_, because each read checks what is left before it moves.
class Reader {
public:
    explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    std::uint8_t byte() {
        if (p_ == end_) fail("header ends early");
        return static_cast<std::uint8_t>(*p_++);
    }
    // Reads a 7z variable-length integer of one to nine bytes. The leading one bits of the first
    // byte tell how many bytes follow, lowest byte first, and the bits below the first zero bit
    // become the top of the value.
    std::uint64_t number() {
        std::uint8_t first = byte();
        std::uint8_t mask = 0x80;
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) {
                // For 81 02, the first pass finds bit 0x80 set and takes 02 as the low byte. On
                // the second pass bit 0x40 is clear, so 0x81 & 0x3f = 1 is shifted up by 8, giving
                // 0x102, or 258.
                std::uint64_t high = first & (mask - 1u);
                value |= high << (8 * i);
                return value;
            }
            value |= static_cast<std::uint64_t>(byte()) << (8 * i);
            mask >>= 1;
        }
        // Reached only when the first byte is 0xff: it adds no value bits, and the eight bytes
        // after it are the whole number.
        return value;
    }
    // A count that needs at least `per_item` bytes (or bits, as a fraction)
    // of the header for each item.
    // Whatever the header's size, no count goes above kMaxRecords.
    std::uint64_t count(std::uint64_t max_items, const char* what) {
        std::uint64_t n = number();
        if (n > max_items) fail(fmt::format("{} count {} is more than the header can hold", what, n));
        if (n > kMaxRecords) fail(fmt::format("{} count {} is above the limit of {}", what, n, kMaxRecords));
        return n;
    }
    std::uint32_t u32() {
        if (left() < 4) fail("header ends early");
        auto v = le32(p_);
        p_ += 4;
        return v;
    }
    std::uint64_t u64() {
        if (left() < 8) fail("header ends early");
        auto v = le64(p_);
        p_ += 8;
        return v;
    }
    // Returns a view into the header buffer, not a copy. The length is compared as 64 bits before
    // it is narrowed, so a huge claimed size cannot be cut down to one that seems to fit.
    std::string_view bytes(std::uint64_t n) {
        if (n > left()) fail("property runs past the end of the header");
        std::string_view v(p_, static_cast<std::size_t>(n));
        p_ += n;
        return v;
    }
    void skip(std::uint64_t n) { (void)bytes(n); }
    std::vector<bool> bits(std::uint64_t n) {
        // Checked before the vector is allocated, so the allocation is bounded by the bytes really
        // present.
        if ((n + 7) / 8 > left()) fail("bit field runs past the end of the header");
        std::vector<bool> v(static_cast<std::size_t>(n));
        std::uint8_t b = 0;
        std::uint8_t mask = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            // Bits are taken from the highest down, and a new byte is fetched only when the mask
            // has run out. With n = 10, two bytes are read: items 0 to 7 come from the first,
            // items 8 and 9 from the top of the second, and its other six bits are ignored.
            if (mask == 0) {
                b = byte();
                mask = 0x80;
            }
            v[i] = (b & mask) != 0;
            mask >>= 1;
        }
        return v;
    }
    // A nonzero first byte means that every item is defined and no bit field follows. Only a zero
    // byte is followed by one bit per item.
    std::vector<bool> defined_bits(std::uint64_t n) {
        std::uint8_t all = byte();
        if (all != 0) return std::vector<bool>(static_cast<std::size_t>(n), true);
        return bits(n);
    }
    void expect(std::uint8_t id, const char* what) {
        if (byte() != id) fail(fmt::format("expected {} in header", what));
    }

private:
    const char* p_;
    const char* end_;
};

struct Digests {
    std::vector<bool> defined;
    std::vector<std::uint32_t> values;
};

// Values stay indexed by item, not by stored position: an undefined item keeps 0 and takes no
// bytes. With three items and bits 1, 0, 1, two CRCs are read and go to values[0] and values[2].
Digests read_digests(Reader& r, std::uint64_t n) {
    // Bounds n before defined_bits, whose all-defined form allocates n entries after reading just
    // one byte.
    if (n > r.left() * 8 + 8) fail("digest count is more than the header can hold");
    Digests d;
    d.defined = r.defined_bits(n);
    d.values.assign(static_cast<std::size_t>(n), 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (d.defined[i]) d.values[i] = r.u32();
    }
    return d;
}

// The pack vectors run in parallel, one entry per packed stream, and the sub vectors run in
// parallel, one entry per substream. The packed streams and folders end up in the Archive, while
// the sub vectors are only needed to fill in the file entries.
struct StreamsInfo {
    std::vector<std::uint64_t> pack_offsets;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
    std::vector<std::uint64_t> sub_sizes;   // per substream, all folders in order
    std::vector<bool> sub_crc_defined;
    std::vector<std::uint32_t> sub_crcs;
};

void read_pack_info(Reader& r, StreamsInfo& s, std::uint64_t file_size) {
    std::uint64_t pack_pos = r.number();
    // Each packed stream needs at least one byte for its size, so the bytes left are an upper
    // bound for the count.
    std::uint64_t n = r.count(r.left(), "packed stream");
    // Stored positions count from the end of the 32-byte signature header, while pack_offsets
    // holds absolute file offsets.
    std::uint64_t offset = 32;
    if (pack_pos > file_size - 32) fail("packed streams start past the end of the file");
    offset += pack_pos;
    for (;;) {
        std::uint8_t id = r.byte();
        if (id == kEnd) break;
        if (id == kSize) {
            s.pack_sizes.reserve(static_cast<std::size_t>(n));
            for (std::uint64_t i = 0; i < n; ++i) {
                std::uint64_t size = r.number();
                // The first test keeps file_size - size from wrapping, and the second compares
                // without forming offset + size, which could overflow. Packed streams lie back to
                // back, so each offset follows from the sizes before it.
                if (size > file_size || offset > file_size - size) fail("packed stream runs past the end of the file");
                s.pack_offsets.push_back(offset);
                s.pack_sizes.push_back(size);
                offset += size;
            }
        } else if (id == kCrc) {
            (void)read_digests(r, n);
        } else {
            fail("unexpected property in packed-stream info");
        }
    }
    // Also catches a repeated size list, which would leave more than n entries when n is not zero.
    // Later code relies on one size and one offset per packed stream.
    if (s.pack_sizes.size() != n) fail("packed stream sizes missing");
}

// Reads one block's coder graph. Inputs and outputs are numbered across all coders in order, and
// the bind pairs and packed_in use these global indexes. Two plain coders with a bind from output
// 1 to input 0 leave input 1 for the packed stream and output 0 as the block's data.
Folder read_folder(Reader& r) {
    Folder f;
    std::uint64_t num_coders = r.number();
    if (num_coders == 0 || num_coders > 64) fail("bad number of coders");
    std::uint64_t total_in = 0;
    std::uint64_t total_out = 0;
    for (std::uint64_t i = 0; i < num_coders; ++i) {
        std::uint8_t flags = r.byte();
        if ((flags & 0xc0) != 0) fail("unsupported coder flags");
        Coder c;
        // The low four bits of the flags give the length of the method id, so an id has at most 15
        // bytes.
        c.method = std::string(r.bytes(flags & 0x0f));
        // Without this flag the coder keeps the defaults of one input and one output.
        if ((flags & 0x10) != 0) {
            std::uint64_t in = r.number();
            std::uint64_t out = r.number();
            if (in == 0 || in > 64 || out == 0 || out > 64) fail("bad coder stream counts");
            c.num_in = static_cast<std::uint32_t>(in);
            c.num_out = static_cast<std::uint32_t>(out);
        }
        if ((flags & 0x20) != 0) {
            std::uint64_t size = r.number();
            c.props = std::string(r.bytes(size));
        }
        total_in += c.num_in;
        total_out += c.num_out;
        f.coders.push_back(std::move(c));
    }
    if (total_out == 0 || total_in > 256 || total_out > 256) fail("bad coder stream counts");
    // All outputs but one feed another coder, so the number of pairs is not stored but follows
    // from the outputs. The loop is bounded because total_out is at most 256 here.
    for (std::uint64_t i = 0; i + 1 < total_out; ++i) {
        BindPair b;
        std::uint64_t in = r.number();
        std::uint64_t out = r.number();
        if (in >= total_in || out >= total_out) fail("bad bind pair");
        b.in_index = static_cast<std::uint32_t>(in);
        b.out_index = static_cast<std::uint32_t>(out);
        f.binds.push_back(b);
    }
    if (total_in < f.binds.size()) fail("bad bind pairs");
    // Inputs that no pair feeds must come from the file. Seven inputs with three bind pairs, for
    // example, leave four packed streams.
    std::uint64_t packed = total_in - f.binds.size();
    // A single packed stream has no stored index, so it is found as the first input without a bind
    // pair. Reading a number here would take a byte that belongs to the next block.
    if (packed == 1) {
        for (std::uint32_t i = 0; i < total_in; ++i) {
            bool bound = std::any_of(f.binds.begin(), f.binds.end(), [&](const BindPair& b) { return b.in_index == i; });
            if (!bound) {
                f.packed_in.push_back(i);
                break;
            }
        }
        if (f.packed_in.empty()) fail("block has no packed stream");
    } else {
        for (std::uint64_t i = 0; i < packed; ++i) {
            std::uint64_t in = r.number();
            if (in >= total_in) fail("bad packed stream index");
            f.packed_in.push_back(static_cast<std::uint32_t>(in));
        }
    }
    // Only makes room, one size per output; read_unpack_info fills the sizes in once all folders
    // have been read, since they are stored after the whole folder list.
    f.unpack_sizes.resize(static_cast<std::size_t>(total_out));
    return f;
}

void read_unpack_info(Reader& r, StreamsInfo& s) {
    r.expect(kFolder, "folder list");
    // A block takes at least two bytes, its coder count and one flags byte, hence half of what is
    // left.
    std::uint64_t n = r.count(r.left() / 2, "block");
    if (r.byte() != 0) fail("external folder lists are not supported");
    s.folders.reserve(static_cast<std::size_t>(n));
    std::uint64_t pack = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        Folder f = read_folder(r);
        // Blocks use the packed streams in order without gaps, so a running total gives each one's
        // first. Blocks with 1, 4 and 1 packed streams start at 0, 1 and 5.
        f.first_pack = pack;
        pack += f.packed_in.size();
        s.folders.push_back(std::move(f));
    }
    // Needs the packed-stream info to have been read before. After this check, first_pack plus any
    // position in a folder's packed_in is a valid index into pack_sizes and pack_offsets.
    if (pack > s.pack_sizes.size()) fail("blocks use more packed streams than there are");
    r.expect(kCodersUnpackSize, "coder sizes");
    for (auto& f : s.folders) {
        for (auto& size : f.unpack_sizes) size = r.number();
        if (!f.main_out()) fail("block has no main output");
    }
    for (;;) {
        std::uint8_t id = r.byte();
        if (id == kEnd) break;
        if (id == kCrc) {
            Digests d = read_digests(r, n);
            for (std::uint64_t i = 0; i < n; ++i) {
                if (d.defined[i]) s.folders[i].crc = d.values[i];
            }
        } else {
            fail("unexpected property in block info");
        }
    }
}

// Splits each block's data into substreams, one for each file with data. Sizes and CRCs are stored
// only where they cannot be derived, so both have to be rebuilt in block order.
void read_substreams_info(Reader& r, StreamsInfo& s) {
    for (auto& f : s.folders) f.num_substreams = 1;
    std::uint8_t id = r.byte();
    if (id == kNumUnpackStream) {
        for (auto& f : s.folders) {
            // Every substream past the first needs a size below.
            f.num_substreams = r.count(r.left() + 1, "substream");
        }
        id = r.byte();
    }
    std::uint64_t total = 0;
    for (const auto& f : s.folders) total += f.num_substreams;
    // Each substream past a block's first needs at least one byte for its size, so the total
    // cannot exceed the blocks plus the bytes left. The per-block limit alone would let many
    // blocks add up to far more.
    if (total > s.folders.size() + r.left()) fail("substream count is more than the header can hold");
    if (total > kMaxRecords) fail(fmt::format("substream count {} is above the limit of {}", total, kMaxRecords));
    s.sub_sizes.reserve(static_cast<std::size_t>(total));
    const bool have_sizes = id == kSize;
    for (const auto& f : s.folders) {
        if (f.num_substreams == 0) continue;
        std::uint64_t sum = 0;
        std::uint64_t whole = f.unpack_size();
        // Starts at 1 because one size per block is not stored. A block of 100 bytes with three
        // substreams stores, say, 30 and 50, and the last one gets the remaining 20.
        for (std::uint64_t j = 1; j < f.num_substreams; ++j) {
            if (!have_sizes) fail("substream sizes missing");
            std::uint64_t size = r.number();
            // Keeps sum at or below whole, so that neither this subtraction nor the one for the
            // last substream can wrap.
            if (size > whole - sum) fail("substreams are larger than their block");
            s.sub_sizes.push_back(size);
            sum += size;
        }
        s.sub_sizes.push_back(whole - sum);
    }
    // When sizes are present, id still holds kSize and the next property has yet to be read.
    // Otherwise id already is the next property.
    if (have_sizes) id = r.byte();
    // CRCs: known for a block of one substream with a block CRC; the rest here.
    std::uint64_t unknown = 0;
    for (const auto& f : s.folders) {
        // This condition must match the one in the loop that hands the digests out, or u would no
        // longer point at the right digest.
        if (!(f.num_substreams == 1 && f.crc)) unknown += f.num_substreams;
    }
    s.sub_crc_defined.assign(static_cast<std::size_t>(total), false);
    s.sub_crcs.assign(static_cast<std::size_t>(total), 0);
    std::optional<Digests> digests;
    while (id != kEnd) {
        if (id == kCrc) {
            digests = read_digests(r, unknown);
        } else {
            fail("unexpected property in substream info");
        }
        id = r.byte();
    }
    // k counts all substreams and u only those whose CRC is stored here. If a block with one
    // substream and its own CRC is followed by a block of three, the second block uses k = 1 to 3
    // but u = 0 to 2.
    std::size_t k = 0;
    std::size_t u = 0;
    for (const auto& f : s.folders) {
        if (f.num_substreams == 1 && f.crc) {
            s.sub_crc_defined[k] = true;
            s.sub_crcs[k] = *f.crc;
            ++k;
            continue;
        }
        for (std::uint64_t j = 0; j < f.num_substreams; ++j, ++k, ++u) {
            if (digests && digests->defined[u]) {
                s.sub_crc_defined[k] = true;
                s.sub_crcs[k] = digests->values[u];
            }
        }
    }
}

// Reads the three optional sections in their fixed order. After each one it reads the next id, so
// a section out of order ends up at the final kEnd check and fails.
StreamsInfo read_streams_info(Reader& r, std::uint64_t file_size) {
    StreamsInfo s;
    std::uint8_t id = r.byte();
    if (id == kPackInfo) {
        read_pack_info(r, s, file_size);
        id = r.byte();
    }
    if (id == kUnpackInfo) {
        read_unpack_info(r, s);
        id = r.byte();
    }
    bool have_sub = false;
    if (id == kSubStreamsInfo) {
        read_substreams_info(r, s);
        have_sub = true;
        id = r.byte();
    }
    // Without substream info each block is one substream that takes the block's size and CRC. This
    // keeps the sub vectors filled for read_files_info in both cases.
    if (!have_sub) {
        for (auto& f : s.folders) {
            f.num_substreams = 1;
            s.sub_sizes.push_back(f.unpack_size());
            s.sub_crc_defined.push_back(f.crc.has_value());
            s.sub_crcs.push_back(f.crc.value_or(0));
        }
    }
    if (id != kEnd) fail("unexpected property in stream info");
    return s;
}

std::string utf16_name(std::string_view bytes) { return utf16le_to_utf8(bytes); }

// Reads one time property, with which telling the field to set. Its own reader stops it at the end
// of the property, and files without a defined time take up no bytes in the list.
void read_times(Reader& r, std::uint64_t size, std::vector<FileEntry>& files, int which) {
    Reader pr(r.bytes(size));
    auto defined = pr.defined_bits(files.size());
    if (pr.byte() != 0) fail("external time lists are not supported");
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!defined[i]) continue;
        std::uint64_t t = pr.u64();
        if (which == kMTime) {
            files[i].mtime = t;
            files[i].has_mtime = true;
        } else if (which == kCTime) {
            files[i].ctime = t;
            files[i].has_ctime = true;
        } else {
            files[i].atime = t;
            files[i].has_atime = true;
        }
    }
}

// Fills the file list in two passes. The properties are read first, then the entries are matched
// with substreams, which has to wait because the empty-stream bits decide which files take one.
void read_files_info(Reader& r, Archive& a, const StreamsInfo& s, const ReadLimits& limits) {
    // A file either uses a substream or needs at least one bit in the empty-stream field, which
    // bounds the count before the entries are allocated.
    std::uint64_t num_files = r.count(s.sub_sizes.size() + r.left() * 8, "file");
    a.files.resize(static_cast<std::size_t>(num_files));
    std::vector<bool> empty_stream(static_cast<std::size_t>(num_files), false);
    std::vector<bool> empty_file;
    std::vector<bool> anti;
    std::uint64_t num_empty = 0;
    bool have_names = false;
    for (;;) {
        std::uint64_t type = r.number();
        if (type == kEnd) break;
        std::uint64_t size = r.number();
        // Each property is read within its own size, so bytes left unused inside one do not shift
        // the start of the next.
        if (size > r.left()) fail("file property runs past the end of the header");
        switch (type) {
            case kEmptyStream: {
                Reader pr(r.bytes(size));
                empty_stream = pr.bits(num_files);
                // The empty-file and anti bits have one entry per empty stream, not per file, so
                // this count must be known before those two properties are read.
                num_empty = static_cast<std::uint64_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
                break;
            }
            case kEmptyFile: {
                Reader pr(r.bytes(size));
                empty_file = pr.bits(num_empty);
                break;
            }
            case kAnti: {
                Reader pr(r.bytes(size));
                anti = pr.bits(num_empty);
                break;
            }
            case kName: {
                Reader pr(r.bytes(size));
                if (pr.byte() != 0) fail("external name lists are not supported");
                std::string_view rest = pr.bytes(pr.left());
                std::size_t pos = 0;
                // Names are UTF-16 and end with a zero unit. The search moves two bytes at a time,
                // so a zero high byte next to a zero low byte of the following unit is not
                // mistaken for the end.
                for (std::size_t i = 0; i < a.files.size(); ++i) {
                    std::size_t end = pos;
                    while (end + 1 < rest.size() && !(rest[end] == 0 && rest[end + 1] == 0)) end += 2;
                    if (end + 1 >= rest.size()) fail("file names end early");
                    std::string name = utf16_name(rest.substr(pos, end - pos));
                    if (name.size() > 65536) fail(fmt::format("name of file {} is longer than 64 KiB", i));
                    // Offsets into the shared name buffer are stored as 32-bit values, so the
                    // buffer must not grow beyond what they can address.
                    if (a.names.size() + name.size() > 0xffffffffu) fail("names are too long");
                    a.files[i].name_off = static_cast<std::uint32_t>(a.names.size());
                    a.files[i].name_len = static_cast<std::uint32_t>(name.size());
                    a.names += name;
                    pos = end + 2;
                }
                have_names = true;
                break;
            }
            case kCTime:
            case kATime:
            case kMTime:
                read_times(r, size, a.files, static_cast<int>(type));
                break;
            case kWinAttributes: {
                Reader pr(r.bytes(size));
                auto defined = pr.defined_bits(num_files);
                if (pr.byte() != 0) fail("external attribute lists are not supported");
                for (std::size_t i = 0; i < a.files.size(); ++i) {
                    if (!defined[i]) continue;
                    a.files[i].attrib = pr.u32();
                    a.files[i].has_attrib = true;
                }
                break;
            }
            default:
                // Unknown properties, padding among them, carry their size and can be skipped
                // without being understood.
                r.skip(size);
                break;
        }
    }
    (void)limits;
    if (!have_names && num_files > 0) fail("files have no names");
    // Streams to files, in order.
    std::size_t empty_index = 0;
    // sub runs over all substreams, while folder and in_folder give the same position as a block
    // and a place in it. They must advance together, or sizes would be taken from the wrong block.
    std::size_t sub = 0;
    std::uint32_t folder = 0;
    std::uint64_t in_folder = 0;
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        FileEntry& f = a.files[i];
        if (empty_stream[i]) {
            // The bits are indexed by empty_index, the entry's place among those without data. If
            // files 1 and 3 have none, file 3 uses bit 1. An entry without data and without the
            // empty-file bit is a directory.
            bool is_empty_file = empty_index < empty_file.size() && empty_file[empty_index];
            f.is_anti = empty_index < anti.size() && anti[empty_index];
            f.is_dir = !is_empty_file;
            ++empty_index;
            continue;
        }
        // A loop and not a single step, because blocks with no substreams have to be passed over
        // as well.
        while (folder < a.folders.size() && in_folder >= a.folders[folder].num_substreams) {
            ++folder;
            in_folder = 0;
        }
        if (folder >= a.folders.size() || sub >= s.sub_sizes.size()) fail("more files with data than streams");
        Folder& fo = a.folders[folder];
        // first_file is set once, by the block's first file with data. Entries without data may
        // lie in between, so the block's files need not be the file_count entries that follow
        // first_file.
        if (fo.file_count == 0) fo.first_file = static_cast<std::uint32_t>(i);
        ++fo.file_count;
        f.has_stream = true;
        f.folder = folder;
        f.size = s.sub_sizes[sub];
        f.has_crc = s.sub_crc_defined[sub];
        f.crc = s.sub_crcs[sub];
        ++sub;
        ++in_folder;
    }
}

// Decodes block 0 of the streams of an encoded header.
std::string decode_header_block(const PackSource& source, const StreamsInfo& si, const std::string& password,
                                const ReadLimits& limits, bool& encrypted) {
    if (si.folders.empty()) fail("encoded header has no block");
    // A temporary archive with only the stream tables is enough for open_block. It is declared
    // before the stream and so is destroyed after it.
    Archive tmp;
    tmp.pack_offsets = si.pack_offsets;
    tmp.pack_sizes = si.pack_sizes;
    tmp.folders = si.folders;
    const Folder& f = tmp.folders[0];
    encrypted = f.uses(method::kAes);
    std::uint64_t size = f.unpack_size();
    if (size > limits.max_header_bytes) fail(fmt::format("header of {} bytes is above the limit", size));
    auto stream = open_block(source, tmp, 0, password, limits);
    // Thrown as SzError and not through fail, so that its kind, such as PasswordRequired, reaches
    // the caller unchanged.
    if (!stream) throw stream.error();
    std::string out;
    // Grown as it is decoded: the claimed size is not allocated up front.
    std::size_t chunk = 1 << 16;
    while (out.size() < size) {
        std::size_t at = out.size();
        // Chunks start at 64 KiB and double up to 16 MiB. A false size therefore costs memory only
        // in step with the data that is really decoded.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - at));
        out.resize(at + want);
        auto n = (*stream)->read(out.data() + at, want);
        if (!n) {
            SzError e = n.error();
            // A wrong AES key yields garbage that typically makes the next coder fail, so a
            // general error on encrypted data is reported as a wrong password. Other kinds pass
            // unchanged.
            if (encrypted && e.kind == SzErrorKind::Other) e = {SzErrorKind::WrongPassword, "wrong password"};
            throw e;
        }
        if (*n == 0) {
            if (encrypted) throw SzError{SzErrorKind::WrongPassword, "wrong password"};
            fail("header block ends early");
        }
        // A read may return less than was asked for. Cutting the string back to what arrived makes
        // the next round continue right behind it.
        out.resize(at + *n);
        chunk = std::min<std::size_t>(chunk * 2, 1 << 24);
    }
    return out;
}

void read_header(Reader& r, Archive& a, const ReadLimits& limits) {
    std::uint8_t id = r.byte();
    if (id == kArchiveProperties) {
        for (;;) {
            // Archive properties are not used, but each one's size must be read to reach the
            // section after them.
            std::uint64_t type = r.number();
            if (type == 0) break;
            r.skip(r.number());
        }
        id = r.byte();
    }
    if (id == kAdditionalStreamsInfo) {
        (void)read_streams_info(r, a.file_size);
        id = r.byte();
    }
    StreamsInfo si;
    if (id == kMainStreamsInfo) {
        si = read_streams_info(r, a.file_size);
        id = r.byte();
    }
    // The folders must be in the archive before the file list is read, because read_files_info
    // looks them up there and sets their first_file and file_count. The sub vectors stay in si for
    // the same call.
    a.pack_offsets = std::move(si.pack_offsets);
    a.pack_sizes = std::move(si.pack_sizes);
    a.folders = std::move(si.folders);
    if (id == kFilesInfo) {
        read_files_info(r, a, si, limits);
        id = r.byte();
    } else if (!si.sub_sizes.empty()) {
        fail("archive has data but no files");
    }
    if (id != kEnd) fail("unexpected property in header");
}

// Does the reading for both public entry points. Errors thrown further down are turned into
// results here, and a failed read returns early through the try macro.
SzResult<std::shared_ptr<const Archive>> read_from(const PackSource& source, std::uint64_t file_size,
                                                   const std::string& password, const ReadLimits& limits) {
    auto archive = std::make_shared<Archive>();
    archive->file_size = file_size;
    try {
        char sig[32];
        std::size_t got = 0;
        // A read may come back short, so it is repeated until all 32 bytes are there or the file
        // ends. A shorter file then fails the signature check.
        while (got < sizeof sig) {
            ZORVIK_TRY_ASSIGN(auto n, source.pread(sig + got, sizeof sig - got, got));
            if (n == 0) break;
            got += n;
        }
        if (got < sizeof sig || std::string_view(sig, 6) != kSignature) fail("not a 7z archive");
        if (sig[6] != 0) fail(fmt::format("unsupported 7z version {}.{}", int(sig[6]), int(sig[7])));
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
        // The CRC at offset 8 covers the 20 bytes from offset 12: the header's offset, size and
        // CRC. Fuzzing builds leave the check out, since changed input would almost never get past
        // it to the parser.
        if (lzma_crc32(reinterpret_cast<const std::uint8_t*>(sig + 12), 20, 0) != le32(sig + 8)) {
            fail("signature header CRC mismatch");
        }
#endif
        std::uint64_t next_offset = le64(sig + 12);
        std::uint64_t next_size = le64(sig + 20);
        std::uint32_t next_crc = le32(sig + 28);
        if (next_size == 0) return std::shared_ptr<const Archive>(std::move(archive));  // an empty archive
        // Written with subtractions because next_offset + next_size could overflow. The second one
        // cannot wrap, as it is evaluated only when next_offset is within the limit.
        if (next_offset > file_size - 32 || next_size > file_size - 32 - next_offset) {
            fail("header lies past the end of the file (truncated archive?)");
        }
        // Tested before the buffer is allocated. Decoded header layers are held to the same limit
        // in decode_header_block.
        if (next_size > limits.max_header_bytes) fail("header is above the size limit");
        std::string header(static_cast<std::size_t>(next_size), '\0');
        std::size_t have = 0;
        while (have < header.size()) {
            ZORVIK_TRY_ASSIGN(auto n, source.pread(header.data() + have, header.size() - have, 32 + next_offset + have));
            if (n == 0) fail("header ends early");
            have += n;
        }
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
        if (lzma_crc32(reinterpret_cast<const std::uint8_t*>(header.data()), header.size(), 0) != next_crc) {
            fail("header CRC mismatch");
        }
#else
        (void)next_crc;
#endif
        // Each round either parses a plain header or unwraps one encoded layer. Three layers
        // around a plain header still work, with the plain one read in the fourth round; a fourth
        // layer ends in the error below. This bounds the work for headers nested in themselves.
        for (int round = 0; round < 4; ++round) {
            Reader r(header);
            std::uint8_t id = r.byte();
            if (id == kHeader) {
                read_header(r, *archive, limits);
                return std::shared_ptr<const Archive>(std::move(archive));
            }
            if (id != kEncodedHeader) fail("bad header");
            StreamsInfo si = read_streams_info(r, file_size);
            bool encrypted = false;
            // Replaces the buffer that r points into, so r must not be used after this. si stays
            // valid because it holds its own copies.
            header = decode_header_block(source, si, password, limits, encrypted);
            if (encrypted) {
                archive->header_encrypted = true;
                // Decrypted data that matched its CRC: the password is right.
                if (si.folders[0].crc) archive->password_proven = true;
            }
        }
        fail("header is encoded too many times");
    } catch (const HeaderError& e) {
        // Once an encrypted layer has been decoded, header content that cannot be parsed is put
        // down to the password.
        if (archive->header_encrypted) return std::unexpected(SzError{SzErrorKind::WrongPassword, "wrong password"});
        return std::unexpected(SzError::other(e.text));
    } catch (const SzError& e) {
        return std::unexpected(e);
    } catch (const std::bad_alloc&) {
        return std::unexpected(SzError::other("header needs more memory than there is"));
    }
}

}  // namespace

// Returns the lowest output that no bind pair uses. With two outputs and a pair that uses output
// 1, the result is 0; if all outputs are bound there is none.
std::optional<std::uint32_t> Folder::main_out() const {
    std::uint32_t total = 0;
    for (const auto& c : coders) total += c.num_out;
    for (std::uint32_t o = 0; o < total; ++o) {
        bool bound = std::any_of(binds.begin(), binds.end(), [&](const BindPair& b) { return b.out_index == o; });
        if (!bound) return o;
    }
    return std::nullopt;
}

// Gives 0 when there is no main output or its size has not been filled in yet, so it is meaningful
// only after read_unpack_info has stored the sizes.
std::uint64_t Folder::unpack_size() const {
    auto m = main_out();
    if (!m || *m >= unpack_sizes.size()) return 0;
    return unpack_sizes[*m];
}

bool Folder::uses(std::string_view method_id) const {
    return std::any_of(coders.begin(), coders.end(), [&](const Coder& c) { return c.method == method_id; });
}

// An archive can have a readable header and still hold encrypted blocks, so the coders are
// searched too.
bool Archive::encrypted() const {
    if (header_encrypted) return true;
    return std::any_of(folders.begin(), folders.end(), [](const Folder& f) { return f.uses(method::kAes); });
}

std::string method_name(std::string_view id) {
    struct Named {
        std::string_view id;
        const char* name;
    };
    static const Named kNames[] = {
        {method::kCopy, "Copy"},       {method::kLzma, "LZMA"},       {method::kLzma2, "LZMA2"},
        {method::kPpmd, "PPMD"},       {method::kBcj, "BCJ"},         {method::kBcj2, "BCJ2"},
        {method::kPpc, "PPC"},         {method::kIa64, "IA64"},       {method::kArm, "ARM"},
        {method::kArmThumb, "ARMT"},   {method::kSparc, "SPARC"},     {method::kArm64, "ARM64"},
        {method::kRiscv, "RISCV"},
        {method::kDelta, "Delta"},     {method::kDeflate, "Deflate"}, {method::kBzip2, "BZip2"},
        {method::kAes, "AES256_SHA256"},
    };
    for (const auto& n : kNames) {
        // Compares length and bytes, which matters because the id of Copy is a single zero byte
        // that a C string comparison would take for empty.
        if (n.id == id) return n.name;
    }
    std::string hex;
    // The loop variable is unsigned so that bytes from 0x80 up are not formatted as negative
    // numbers. The id bytes 04 F1 become "04F1".
    for (unsigned char c : id) hex += fmt::format("{:02X}", c);
    return hex.empty() ? "(empty)" : hex;
}

std::string utf16le_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() / 2);
    // Counts whole units, so an odd last byte is dropped.
    std::size_t n = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> char16_t {
        return static_cast<char16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                     static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
    };
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = unit(i);
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < n && unit(i + 1) >= 0xdc00 && unit(i + 1) < 0xe000) {
            // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600, and the extra step of i skips the second half.
            c = 0x10000 + ((c - 0xd800) << 10) + (unit(i + 1) - 0xdc00);
            ++i;
        } else if (c >= 0xd800 && c < 0xe000) {
            // Only the one unit is replaced. The unit after it is looked at on its own in the next
            // round, so valid text behind a stray surrogate is kept.
            c = 0xfffd;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += base::utf8_encode(c);
        }
    }
    return out;
}

std::string utf8_to_utf16le(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    auto put = [&](char16_t u) {
        out += static_cast<char>(u & 0xff);
        out += static_cast<char>(u >> 8);
    };
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<std::uint8_t>(text[i]);
        // The default covers bytes that cannot start a character, such as a stray continuation
        // byte: each becomes one U+FFFD and moves the input on by one.
        char32_t c = 0xfffd;
        std::size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xe0) == 0xc0) {
            len = 2;
        } else if ((b & 0xf0) == 0xe0) {
            len = 3;
        } else if ((b & 0xf8) == 0xf0) {
            len = 4;
        }
        if (len > 1) {
            bool ok = i + len <= text.size();
            // The shift leaves just the data bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths
            // 2, 3 and 4. E2 82 AC starts with 2, goes to 0x82 and ends as 0x20AC.
            char32_t v = b & (0x7f >> len);
            // ok is tested before each byte is read, so a sequence cut off by the end of the text
            // is not read past it.
            for (std::size_t k = 1; ok && k < len; ++k) {
                auto cb = static_cast<std::uint8_t>(text[i + k]);
                if ((cb & 0xc0) != 0x80) ok = false;
                v = (v << 6) | (cb & 0x3f);
            }
            if (ok && v <= 0x10ffff && !(v >= 0xd800 && v < 0xe000)) {
                c = v;
            } else {
                // Steps over the lead byte alone, so that a valid character right after it is not
                // swallowed. A text ending in E2 82 yields two U+FFFD.
                len = 1;
            }
        }
        if (c >= 0x10000) {
            // Splits the 20 bits above 0x10000 into two halves of ten. 0x1F600 leaves 0xF600,
            // which gives D83D and DE00.
            c -= 0x10000;
            put(static_cast<char16_t>(0xd800 + (c >> 10)));
            put(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
        } else {
            put(static_cast<char16_t>(c));
        }
        i += len;
    }
    return out;
}

SzResult<std::shared_ptr<const Archive>> read_archive(int fd, const std::string& password, const ReadLimits& limits) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(SzError::other("cannot read the archive's size"));
    // The bounds checks compare against the file size, and fstat gives a size that can be relied
    // on for this only with regular files, not with pipes or devices.
    if (!S_ISREG(st.st_mode)) return std::unexpected(SzError::other("not a regular file"));
    FdPackSource source(fd);
    return read_from(source, static_cast<std::uint64_t>(st.st_size), password, limits);
}

// The bytes are needed only during the call, since the Archive keeps offsets and its own copy of
// the names and no view into the input.
SzResult<std::shared_ptr<const Archive>> read_archive_bytes(std::string_view bytes, const std::string& password,
                                                            const ReadLimits& limits) {
    MemoryPackSource source(bytes);
    return read_from(source, bytes.size(), password, limits);
}

}  // namespace zorvik::sevenvane
