/*
 * Turns a tar byte stream into entries and their data. next() reads 512-byte headers, collects the
 * extension records in front of a member, folds them into one TarEntry and sets the state from
 * which read_data() serves that member's bytes. Both take their bytes through one read-ahead
 * buffer, and pos_ counts what has been consumed from it, not what the source has delivered, so
 * the offsets put in an entry are true stream positions. stored_left_ and padding_ hold the
 * distance to the next header; next() skips that much first, so a caller may read all, part or
 * none of an entry. Failures come back as text.
 */
#include "tar_reader.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "zorvik/base/try.hpp"

namespace zorvik::tarvane {

namespace {

constexpr std::size_t kBlock = 512;
// Extension records (pax headers) larger than this are refused; long names
// and link targets beyond the name limit.
constexpr std::uint64_t kMaxRecord = 16u << 20;
// Larger than any file system holds, small enough that padding never wraps.
constexpr std::uint64_t kMaxEntrySize = std::uint64_t{1} << 62;

// A field is closed by a NUL only when the text is shorter than it: a name of exactly 100 bytes
// fills its field, so the length has to bound the scan.
std::string field_text(const char* f, std::size_t len) {
    std::size_t n = 0;
    while (n < len && f[n] != '\0') ++n;
    return std::string(f, n);
}

bool all_zero(const char* block) {
    for (std::size_t i = 0; i < kBlock; ++i) {
        if (block[i] != 0) return false;
    }
    return true;
}

// The sum covers the whole header with the checksum field itself counted as eight spaces, as it
// was when the writer computed it. Both sums are accepted because some old tar programs added the
// bytes as signed chars: a byte 0xE9 counts as 233 in one and -23 in the other. Pure ASCII headers
// give the same result either way.
bool checksum_ok(const char* block) {
    auto stored = parse_tar_number(block + 148, 8);
    if (!stored) return false;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        unsigned char u = static_cast<unsigned char>(i >= 148 && i < 156 ? ' ' : block[i]);
        unsigned_sum += u;
        signed_sum += static_cast<signed char>(u);
    }
    return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// Strict digits only: no sign, no spaces, and an empty text has no value.
std::optional<std::uint64_t> parse_decimal(std::string_view v) {
    if (v.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tests for overflow before multiplying. With 1844674407370955161 so far, a next digit 5
        // gives exactly UINT64_MAX and passes; for a 6 the bound drops to ...160 and the number is
        // refused.
        if (out > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return out;
}

// "1700000000.25" -> 1700000000; "-5.5" -> -5 (whole seconds toward zero).
std::optional<std::int64_t> parse_pax_time(std::string_view v) {
    // The sign comes off first since parse_decimal takes digits only. Capping the whole part at
    // INT64_MAX keeps the negation from overflowing. The fraction is checked and then dropped;
    // "5." passes, while ".5" has no whole part and gives nothing.
    bool neg = !v.empty() && v.front() == '-';
    if (neg) v.remove_prefix(1);
    auto dot = v.find('.');
    auto whole = parse_decimal(v.substr(0, dot));
    if (!whole || *whole > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    if (dot != std::string_view::npos) {
        for (char c : v.substr(dot + 1)) {
            if (c < '0' || c > '9') return std::nullopt;
        }
    }
    auto s = static_cast<std::int64_t>(*whole);
    return neg ? -s : s;
}

// What one pax header says about the next member. A value left unset makes next() fall back to the
// tar header's own field.
struct PaxValues {
    std::optional<std::string> path;
    std::optional<std::string> link;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> mtime;
    // GNU sparse files in pax form (versions 0.0, 0.1 and 1.0).
    std::optional<std::string> sparse_name;
    std::optional<std::uint64_t> sparse_size;   // the real, expanded size
    std::optional<std::uint64_t> sparse_major;  // 1: the map is at the start of the data
    std::vector<std::uint64_t> sparse_map;      // offset, length, offset, length, ...
    // Kept apart from sparse_map because a map record with an empty value adds no numbers yet
    // still marks the file as sparse, one that is all hole.
    bool sparse_map_given = false;
    bool sparse() const { return sparse_size || sparse_major || sparse_map_given; }
};

// The numbers of a sparse map record, appended to `out`.
std::expected<void, std::string> add_map_numbers(std::string_view list, std::vector<std::uint64_t>& out) {
    // "0,512,4096,100" appends four numbers. An empty value appends none, and an empty item
    // between commas is an error. Whether the numbers pair up is checked later, in next(), since
    // version 0.0 delivers them one record at a time.
    while (!list.empty()) {
        auto comma = list.find(',');
        auto v = parse_decimal(list.substr(0, comma));
        // The limit looks at `out`, which is shared by all records of the header, so many short
        // records cannot exceed it together.
        if (!v || out.size() >= 2 * kMaxSparseChunks) return std::unexpected(std::string("corrupt sparse map"));
        out.push_back(*v);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return {};
}

// Each record is "length key=value\n", where the length counts the entire record, its own digits
// included. "11 path=ab\n" is 2 + 1 + 7 + 1 = 11 bytes: the space is at 2, so the record text
// starts at 3 and has 11 - 2 - 2 = 7 bytes.
std::expected<PaxValues, std::string> parse_pax(std::string_view data) {
    PaxValues out;
    while (!data.empty()) {
        auto space = data.find(' ');
        if (space == std::string_view::npos) return std::unexpected(std::string("malformed pax extension"));
        auto len = parse_decimal(data.substr(0, space));
        // These tests guard the arithmetic after them: a length not beyond the space would make
        // the subtraction wrap, and one beyond the data would index past its end. The newline is
        // looked at last, once the length is known to fit.
        if (!len || *len <= space + 1 || *len > data.size() || data[*len - 1] != '\n') {
            return std::unexpected(std::string("malformed pax extension"));
        }
        std::string_view record = data.substr(space + 1, *len - space - 2);
        data.remove_prefix(*len);
        // Splitting at the first '=' leaves later ones in the value, so a path may contain them.
        auto eq = record.find('=');
        if (eq == std::string_view::npos) return std::unexpected(std::string("malformed pax extension"));
        std::string_view key = record.substr(0, eq);
        std::string_view value = record.substr(eq + 1);
        // A repeated key keeps its last value, except for the sparse map, whose numbers add up.
        // Keys not named here are passed over.
        if (key == "path") {
            out.path = std::string(value);
        } else if (key == "linkpath") {
            out.link = std::string(value);
        } else if (key == "size") {
            auto v = parse_decimal(value);
            if (!v) return std::unexpected(std::string("malformed pax size"));
            out.size = v;
        } else if (key == "mtime") {
            // A bad time leaves mtime unset and the header's time is used. A bad size is an error
            // instead, because it decides where the next header is looked for.
            out.mtime = parse_pax_time(value);
        } else if (key == "GNU.sparse.name") {
            out.sparse_name = std::string(value);
        } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
            auto v = parse_decimal(value);
            if (!v) return std::unexpected(std::string("corrupt sparse map"));
            out.sparse_size = v;
        } else if (key == "GNU.sparse.major") {
            out.sparse_major = parse_decimal(value);
            if (!out.sparse_major) return std::unexpected(std::string("corrupt sparse map"));
        } else if (key == "GNU.sparse.map" || key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") {
            // 0.1 gives the whole map in one record, 0.0 one number per record, in order.
            out.sparse_map_given = true;
            ZORVIK_TRY(add_map_numbers(value, out.sparse_map));
        }
    }
    return out;
}

}  // namespace

// Lets parse_tar_signed do the work and retries only base-256 values from 2^63 up, which do not
// fit a signed result. A first byte of 0xff marks a negative number, which has no unsigned value.
std::optional<std::uint64_t> parse_tar_number(const char* field, std::size_t len) {
    auto v = parse_tar_signed(field, len);
    if (!v || *v < 0) {
        // A base-256 value above INT64_MAX is still a valid unsigned number.
        if (len > 0 && (static_cast<unsigned char>(field[0]) & 0x80) && static_cast<unsigned char>(field[0]) != 0xff) {
            std::uint64_t out = static_cast<unsigned char>(field[0]) & 0x7f;
            for (std::size_t i = 1; i < len; ++i) {
                // A bit set in the top byte would be lost by the next shift.
                if (out >> 56) return std::nullopt;
                out = (out << 8) | static_cast<unsigned char>(field[i]);
            }
            return out;
        }
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(*v);
}

// The first byte picks the form: 0xff is a negative base-256 number, another byte with the high
// bit set a positive one, and anything else octal text. "0000644" followed by a NUL gives 420.
std::optional<std::int64_t> parse_tar_signed(const char* field, std::size_t len) {
    if (len == 0) return std::nullopt;
    auto b0 = static_cast<unsigned char>(field[0]);
    if (b0 & 0x80) {
        if (b0 == 0xff) {
            // Negative, two's complement over the whole field.
            std::uint64_t v = ~std::uint64_t{0};
            // Only the last eight bytes fit the result, so in a 12-byte field the first four must
            // be plain sign bytes. Eleven 0xff bytes and a 0xfe give -2. In a field shorter than
            // eight bytes the ones `v` starts with supply the sign.
            for (std::size_t i = 0; i < len; ++i) {
                if (i + 8 < len) {
                    if (static_cast<unsigned char>(field[i]) != 0xff) return std::nullopt;
                    continue;
                }
                v = (v << 8) | static_cast<unsigned char>(field[i]);
            }
            return static_cast<std::int64_t>(v);
        }
        std::uint64_t out = b0 & 0x7f;
        for (std::size_t i = 1; i < len; ++i) {
            // Below 2^55 before the shift means below 2^63 after it, so the cast cannot turn the
            // number negative.
            if (out >> 55) return std::nullopt;
            out = (out << 8) | static_cast<unsigned char>(field[i]);
        }
        return static_cast<std::int64_t>(out);
    }
    // As GNU tar reads it: one NUL left by an overflowing field before, then
    // spaces, octal digits, and a NUL or a space (or the field's end) after
    // them. A field that holds no digits there (NULs before the digits) has
    // no value.
    std::size_t i = field[0] == '\0' ? 1 : 0;
    while (i < len && field[i] == ' ') ++i;
    // Remembered to tell a field without digits from one that holds zero.
    std::size_t start = i;
    std::uint64_t out = 0;
    for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
        // Below 2^60, eight times the value plus 7 is at most INT64_MAX, so the step cannot wrap.
        if (out >> 60) return std::nullopt;
        out = out * 8 + static_cast<std::uint64_t>(field[i] - '0');
    }
    if (i == start) return std::nullopt;
    // Digits followed by anything else are refused, not cut short: "12x" is no number.
    if (i < len && field[i] != '\0' && field[i] != ' ') return std::nullopt;
    if (out > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(out);
}

// Gives up to `n` bytes, often fewer, and 0 at the end of the source; read_exact is for callers
// that need them all. Buffered bytes go out first, as the source is already past them.
std::expected<std::size_t, std::string> TarReader::raw_read(char* buf, std::size_t n) {
    if (bpos_ < blen_) {
        std::size_t take = std::min(n, blen_ - bpos_);
        std::memcpy(buf, buf_.data() + bpos_, take);
        bpos_ += take;
        pos_ += take;
        return take;
    }
    // The buffer is empty at this point, so a large read can go straight into the caller's memory
    // without a copy and without getting out of order.
    if (n >= buf_.size()) {
        auto got = src_.read(buf, n);
        if (!got) return std::unexpected(got.error().text);
        pos_ += *got;
        return *got;
    }
    auto got = src_.read(buf_.data(), buf_.size());
    if (!got) return std::unexpected(got.error().text);
    bpos_ = 0;
    blen_ = *got;
    if (blen_ == 0) return 0;
    // Goes one level deep at most: the buffer now holds at least one byte, so the first branch
    // answers.
    return raw_read(buf, n);
}

// Joins short reads. Running out here means the archive stops inside something already begun,
// hence an error where raw_read only reports 0.
std::expected<void, std::string> TarReader::read_exact(char* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ZORVIK_TRY_ASSIGN(auto got, raw_read(buf + done, n - done));
        if (got == 0) return std::unexpected(std::string("unexpected end of archive"));
        done += got;
    }
    return {};
}

// False at a clean end (no byte left before the block).
std::expected<bool, std::string> TarReader::read_block(char* block) {
    // Only an end before the first byte is clean, which lets an archive without closing zero
    // blocks finish normally. After even one byte, read_exact makes it an error.
    ZORVIK_TRY_ASSIGN(auto got, raw_read(block, kBlock));
    if (got == 0) return false;
    if (got < kBlock) {
        ZORVIK_TRY(read_exact(block + got, kBlock - got));
    }
    return true;
}

// Uses up the read-ahead before moving the source: with 700 bytes buffered, a skip of 1000 takes
// those 700 and asks the source for 300. Going to the source first would skip too far.
std::expected<void, std::string> TarReader::skip_bytes(std::uint64_t n) {
    std::size_t in_buf = std::min<std::uint64_t>(n, blen_ - bpos_);
    bpos_ += in_buf;
    pos_ += in_buf;
    n -= in_buf;
    if (n == 0) return {};
    auto skipped = src_.skip(n);
    if (!skipped) return std::unexpected(skipped.error().text);
    pos_ += *skipped;
    // A skip that falls short is an archive that ends inside an entry.
    if (*skipped < n) return std::unexpected(std::string("unexpected end of archive"));
    return {};
}

std::expected<std::string, std::string> TarReader::read_record_data(std::uint64_t size) {
    // Checked before the allocation, since the size comes straight from the header.
    if (size > kMaxRecord) return std::unexpected(std::string("extension record too large"));
    std::string data(static_cast<std::size_t>(size), '\0');
    ZORVIK_TRY(read_exact(data.data(), data.size()));
    // 1000 bytes need 24 of padding. The outer remainder turns the 512 that a full last block
    // would give into 0. Skipping it leaves the stream at the next header.
    std::uint64_t pad = (kBlock - size % kBlock) % kBlock;
    ZORVIK_TRY(skip_bytes(pad));
    return data;
}

// The map of a pax sparse file of version 1.0: decimal numbers, one a line
// (the count of pieces, then each piece's offset and length), in whole
// blocks at the start of the entry's `stored` bytes. Returns the bytes the
// map took.
std::expected<std::uint64_t, std::string> TarReader::read_data_map(std::uint64_t stored,
                                                                  std::vector<std::uint64_t>& numbers) {
    // `numbers` must come in empty, as its size is compared with the count. "1\n0\n512\n" sets the
    // count to 1, collects 0 and 512, and returns 512: the rest of that block is filler and is not
    // looked at. value and digits live outside the loop because a number may run across two
    // blocks.
    std::optional<std::uint64_t> count;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    std::uint64_t used = 0;
    char block[kBlock];
    for (;;) {
        // Tested before each read, so a map without an end cannot run on into the next member's
        // header.
        if (used + kBlock > stored) return std::unexpected(std::string("corrupt sparse map"));
        ZORVIK_TRY(read_exact(block, kBlock));
        used += kBlock;
        for (char c : block) {
            if (c == '\n' && digits > 0) {
                if (!count) {
                    if (value > kMaxSparseChunks) {
                        return std::unexpected(fmt::format("sparse map of more than {} pieces", kMaxSparseChunks));
                    }
                    count = value;
                } else {
                    numbers.push_back(value);
                }
                value = 0;
                digits = 0;
                // Also ends a map of zero pieces, right after its count.
                if (numbers.size() == 2 * *count) return used;
                continue;
            }
            // Nineteen digits always fit 64 bits, so stopping at the twentieth saves an overflow
            // test. A newline with no digits before it ends up here too.
            if (c < '0' || c > '9' || digits >= 19) return std::unexpected(std::string("corrupt sparse map"));
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            ++digits;
        }
    }
}

// With 300 of 1000 stored bytes read, 700 + 24 bytes are skipped. Holes do not count, as they take
// nothing from the stream.
std::expected<void, std::string> TarReader::finish_entry() {
    if (!in_entry_) return {};
    in_entry_ = false;
    return skip_bytes(stored_left_ + padding_);
}

// Loops over headers until one is not a long name, long link or pax record; that one takes up what
// was gathered and is returned. Other special types, such as 'g', go out as entries of their own.
// Once the end is seen, later calls return nothing without touching the source.
std::expected<std::optional<TarEntry>, std::string> TarReader::next() {
    if (ended_) return std::optional<TarEntry>{};
    ZORVIK_TRY(finish_entry());

    std::optional<std::string> long_name;
    std::optional<std::string> long_link;
    std::optional<PaxValues> pax;
    char block[kBlock];
    // Taken before any extension record is read, so a reader started at this offset meets the long
    // names and pax records again.
    std::uint64_t header_offset = pos_;
    for (;;) {
        ZORVIK_TRY_ASSIGN(auto got, read_block(block));
        // One zero block is enough to end the archive. The test must precede the checksum, which a
        // zero block fails because its checksum field holds no digits.
        if (!got || all_zero(block)) {
            ended_ = true;
            return std::optional<TarEntry>{};
        }
        if (!checksum_ok(block)) return std::unexpected(std::string("archive header checksum mismatch"));
        char type = block[156] == '\0' ? '0' : block[156];
        // A size field without a number, such as a blank one, counts as 0; a pax size can still
        // replace it.
        std::uint64_t header_size = parse_tar_number(block + 124, 12).value_or(0);

        if (type == 'L' || type == 'K' || type == 'x') {
            // The extra byte allows for the NUL that GNU tar stores and counts after the name.
            if ((type == 'L' || type == 'K') && header_size > kMaxNameBytes + 1) {
                // Named by where it starts and what it begins with.
                char first[kBlock];
                std::string start;
                if (read_exact(first, kBlock)) start = field_text(first, 60);
                return std::unexpected(fmt::format("entry at byte {}: {} of {} bytes is longer than {}: {}…", header_offset,
                                                   type == 'L' ? "long name" : "long link", header_size,
                                                   kMaxNameBytes, start));
            }
            ZORVIK_TRY_ASSIGN(auto data, read_record_data(header_size));
            if (type == 'L') {
                if (long_name) return std::unexpected(std::string("two long name entries describing the same member"));
                long_name = field_text(data.data(), data.size());
            } else if (type == 'K') {
                if (long_link) return std::unexpected(std::string("two long link entries describing the same member"));
                long_link = field_text(data.data(), data.size());
            } else {
                if (pax) return std::unexpected(std::string("two pax extensions entries describing the same member"));
                ZORVIK_TRY_ASSIGN(auto values, parse_pax(data));
                pax = std::move(values);
            }
            continue;
        }

        TarEntry e;
        e.type = type;
        e.header_offset = header_offset;
        // The comparison includes the NUL of the POSIX magic. GNU headers have a space there and
        // use the bytes from 345 on for other things, the sparse map at 386 among them, so reading
        // a prefix from them would spoil the path.
        bool ustar = std::memcmp(block + 257, "ustar\0", 6) == 0;
        // The sparse name goes before the pax path because GNU tar puts a made-up path in sparse
        // members for programs that do not know the format.
        if (long_name) {
            e.path = *long_name;
        } else if (pax && pax->sparse_name) {
            e.path = *pax->sparse_name;
        } else if (pax && pax->path) {
            e.path = *pax->path;
        } else {
            e.path = field_text(block, 100);
            if (ustar) {
                std::string prefix = field_text(block + 345, 155);
                if (!prefix.empty()) e.path = prefix + "/" + e.path;
            }
        }
        if (long_link) {
            e.link = *long_link;
        } else if (pax && pax->link) {
            e.link = *pax->link;
        } else {
            e.link = field_text(block + 157, 100);
        }
        e.mode = [&]() -> std::optional<std::uint32_t> {
            auto m = parse_tar_number(block + 100, 8);
            if (!m) return std::nullopt;
            return static_cast<std::uint32_t>(*m);
        }();
        if (pax && pax->mtime) {
            e.mtime = pax->mtime;
        } else {
            e.mtime = parse_tar_signed(block + 136, 12);
        }
        // The pax size wins because eleven octal digits in the header end just below 8 GiB.
        e.stored_size = pax && pax->size ? *pax->size : header_size;
        if (e.type == '0' && e.path.ends_with('/')) {
            // An old-style folder: a regular file entry whose name ends in '/'.
            // Its size field does not count: what follows is the next header.
            e.type = '5';
            e.stored_size = 0;
        }
        if (e.is_hard_link() || e.is_symlink()) e.stored_size = 0;  // a link has no data, whatever its size says
        e.size = e.stored_size;

        // Sizes that would wrap when padded, or reach past any real file, are refused.
        if (e.stored_size > kMaxEntrySize) {
            return std::unexpected(fmt::format("entry size {} is out of range", e.stored_size));
        }
        // read_data only moves chunk_ forward, so both must start afresh for each entry.
        map_.clear();
        chunk_ = 0;
        // Each piece is checked as it is taken: in order, inside the real
        // size, no more stored bytes than the entry holds, a bounded count.
        std::uint64_t last_end = 0;
        // add_piece reads e.size and e.stored_size at the time of the call, so both must be final
        // before the first piece. With a real size of 10000 and 1000 stored bytes, (4096, 600)
        // passes; (8192, 500) is then refused, as only 400 stored bytes remain. Comparing against
        // differences avoids sums that could wrap.
        std::uint64_t stored = 0;
        auto add_piece = [&](std::uint64_t o, std::uint64_t l) -> std::expected<void, std::string> {
            if (o < last_end || o > e.size || l > e.size - o || l > e.stored_size - stored) {
                return std::unexpected(std::string("corrupt sparse map"));
            }
            // An empty piece is checked but not kept. GNU tar writes one at the end of a file that
            // closes with a hole; read_data fills that hole from the real size.
            if (l == 0) return {};
            if (map_.size() >= kMaxSparseChunks) {
                return std::unexpected(fmt::format("sparse map of more than {} pieces", kMaxSparseChunks));
            }
            map_.push_back({o, l});
            last_end = o + l;
            stored += l;
            return {};
        };
        if (type == 'S') {
            e.sparse = true;
            auto real = parse_tar_number(block + 483, 12);
            if (!real || *real > kMaxEntrySize) return std::unexpected(std::string("corrupt sparse map"));
            e.size = *real;
            auto add_chunks = [&](const char* area, int count) -> std::expected<void, std::string> {
                // Each slot is 24 bytes, offset then length. One with neither number ends this
                // area only; whether another block follows is up to the flag byte behind the
                // slots, at 482 in the header and 504 in an extension block.
                for (std::ptrdiff_t i = 0; i < count; ++i) {
                    auto off = parse_tar_number(area + i * 24, 12);
                    auto len = parse_tar_number(area + i * 24 + 12, 12);
                    if (!off && !len) return {};
                    ZORVIK_TRY(add_piece(off.value_or(0), len.value_or(0)));
                }
                return {};
            };
            ZORVIK_TRY(add_chunks(block + 386, 4));
            bool extended = block[482] != 0;
            for (std::size_t blocks = 0; extended; ++blocks) {
                // Counts blocks as well as pieces, because blocks of empty slots add nothing to
                // map_ and would get round its limit.
                if (blocks > kMaxSparseChunks / 21) {
                    return std::unexpected(fmt::format("sparse map of more than {} pieces", kMaxSparseChunks));
                }
                char ext[kBlock];
                ZORVIK_TRY(read_exact(ext, kBlock));
                ZORVIK_TRY(add_chunks(ext, 21));
                extended = ext[504] != 0;
            }
            e.sparse_map = map_;
        } else if (pax && pax->sparse() && (e.type == '0' || e.type == '7')) {
            // GNU sparse in pax form: the real name and size in the records,
            // the map in them (0.0, 0.1) or at the start of the data (1.0).
            e.sparse = true;
            if (!pax->sparse_size || *pax->sparse_size > kMaxEntrySize) {
                return std::unexpected(std::string("corrupt sparse map"));
            }
            e.size = *pax->sparse_size;
            std::vector<std::uint64_t> numbers;
            const std::vector<std::uint64_t>* list = &pax->sparse_map;
            if (pax->sparse_major == 1) {
                ZORVIK_TRY_ASSIGN(auto map_bytes, read_data_map(e.stored_size, numbers));
                // The map's blocks are part of the entry's stored size, so they come off: 1536
                // bytes with a one-block map leave 1024 of file data. This must happen before the
                // pieces are checked against it.
                e.stored_size -= map_bytes;
                list = &numbers;
            }
            if (list->size() % 2 != 0) return std::unexpected(std::string("corrupt sparse map"));
            for (std::size_t i = 0; i < list->size(); i += 2) ZORVIK_TRY(add_piece((*list)[i], (*list)[i + 1]));
            e.sparse_map = map_;
        }
        // Taken only now, after the sparse extension blocks or the map in the data have been read,
        // so it points at the first byte of file data.
        e.data_offset = pos_;

        // Set only once the entry is accepted. After an error in next(), in_entry_ is still false
        // and read_data gives 0.
        in_entry_ = true;
        stored_left_ = e.stored_size;
        padding_ = (kBlock - e.stored_size % kBlock) % kBlock;
        logical_pos_ = 0;
        logical_size_ = e.sparse ? e.size : e.stored_size;
        sparse_ = e.sparse;
        return std::optional<TarEntry>{std::move(e)};
    }
}

// May return less than asked, so callers loop until 0. A request for 0 bytes also returns 0 and
// says nothing about the end.
std::expected<std::size_t, std::string> TarReader::read_data(char* buf, std::size_t n) {
    if (!in_entry_ || n == 0) return 0;
    if (!sparse_) {
        if (stored_left_ == 0) return 0;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, stored_left_));
        ZORVIK_TRY_ASSIGN(auto got, raw_read(buf, want));
        if (got == 0) return std::unexpected(std::string("unexpected end of archive"));
        stored_left_ -= got;
        return got;
    }
    // A file of 5000 bytes with the one piece (1000, 500) comes out as 1000 zeros, 500 bytes from
    // the archive and 3500 zeros. Each call stops at such a border at the latest.
    if (logical_pos_ >= logical_size_) return 0;
    while (chunk_ < map_.size() && map_[chunk_].offset + map_[chunk_].length <= logical_pos_) ++chunk_;
    if (chunk_ >= map_.size() || logical_pos_ < map_[chunk_].offset) {
        // A hole: zeros up to the next piece of data or the end.
        std::uint64_t until = chunk_ < map_.size() ? map_[chunk_].offset : logical_size_;
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, until - logical_pos_));
        std::memset(buf, 0, take);
        logical_pos_ += take;
        return take;
    }
    const auto& c = map_[chunk_];
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, c.offset + c.length - logical_pos_));
    ZORVIK_TRY_ASSIGN(auto got, raw_read(buf, take));
    if (got == 0) return std::unexpected(std::string("unexpected end of archive"));
    // The clamp keeps the count from wrapping, which would send finish_entry far past the next
    // header.
    stored_left_ -= std::min<std::uint64_t>(stored_left_, got);
    logical_pos_ += got;
    return got;
}

}  // namespace zorvik::tarvane
