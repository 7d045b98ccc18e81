/*
 * Reads a zip file's central directory and builds a tree of its entries that can be searched by
 * path. One walk finds the end record, follows ZIP64 and streams the records through a bounded
 * window; each record is parsed and then added to a ZipIndex, whose child lists exist only after
 * finish(). A single key can also be looked up without indexing everything, and a full scan can
 * leave behind a sieve of name hashes, so that later lookups reread only the records that may
 * match. Errors travel as optional texts, where nullopt means success.
 */
#include "zip_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "zorvik/base/bytes.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::zipvane {
namespace {

namespace pp = plugin_protocol;

constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;

using base::le16;
using base::le32;
using base::le64;

// Reads exactly len bytes at offset; an error text on failure.
std::optional<std::string> pread_all(int fd, void* buf, std::size_t len, std::uint64_t offset) {
    auto* out = static_cast<char*>(buf);
    while (len > 0) {
        // pread() may return less than asked, hence the loop, and it leaves the descriptor's file
        // position alone.
        ssize_t n = ::pread(fd, out, len, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::last_os_error_text();
        }
        if (n == 0) return std::string("unexpected end of file");
        out += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

// Decides whether a stored name is taken as UTF-8 or decoded as CP437, so it has to be strict. The
// lone CP437 byte 0x82 is a continuation byte without a lead, fails here, and later becomes
// U+00E9.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    while (i < n) {
        unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past U+10FFFF. C0 AF, for example, decodes
        // to 0x2F in two bytes and is rejected, since 0x2F fits in one.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Code page 437, bytes 0x80 to 0xFF.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Covers code points up to 0xFFFF, which is enough for the char16_t table above. U+2591 becomes E2
// 96 91.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

struct ParsedExtra {
    std::optional<std::uint32_t> ext_mtime;
    std::optional<std::string> unicode_path;
};

// Walks the extra fields of a central record; fills the ZIP64 values that
// the fixed fields left at their maximum.
std::optional<std::string> parse_extra(const unsigned char* p, std::size_t len, CentralEntry& e,
                                       std::string_view raw_name, ParsedExtra& extra, bool need_usize,
                                       bool need_csize, bool need_offset) {
    std::size_t pos = 0;
    // Each field is a 2-byte id and a 2-byte size followed by its data, so fewer than 4 bytes left
    // cannot hold another field.
    while (pos + 4 <= len) {
        std::uint16_t id = le16(p + pos);
        std::uint16_t size = le16(p + pos + 2);
        if (pos + 4 + size > len) break;  // a torn trailing field is ignored
        const unsigned char* d = p + pos + 4;
        if (id == 0x0001) {
            std::size_t at = 0;
            // The ZIP64 field holds only the values whose fixed field is at its maximum, packed in
            // the order size, compressed size, offset. If only the offset is needed, it sits at
            // byte 0, so the three calls below must keep their order.
            auto take = [&](std::uint64_t& v) -> bool {
                if (at + 8 > size) return false;
                v = le64(d + at);
                at += 8;
                return true;
            };
            if (need_usize && !take(e.size)) return std::string("ZIP64 extra field too short");
            if (need_csize && !take(e.compressed_size)) return std::string("ZIP64 extra field too short");
            if (need_offset && !take(e.local_header_offset)) return std::string("ZIP64 extra field too short");
            // Cleared so that a second ZIP64 field changes nothing and the check after the loop
            // knows the values were found.
            need_usize = need_csize = need_offset = false;
        } else if (id == 0x5455) {
            // Bit 0 of the flag byte says that a modification time follows; flag and time together
            // take 5 bytes. The first such field wins.
            if (!extra.ext_mtime && size >= 5 && (d[0] & 1)) extra.ext_mtime = le32(d + 1);
        } else if (id == 0x9901) {
            // Seven bytes: version (2), the letters "AE", strength (1) and the real compression
            // method (2).
            if (size >= 7 && d[2] == 'A' && d[3] == 'E') {
                e.aes_version = le16(d);
                e.aes_strength = d[4];
                e.aes_method = le16(d + 5);
            }
        } else if (id == 0x7075) {
            // Holds a version byte, the CRC of the stored name, and the UTF-8 name. A CRC that
            // does not match means the stored name was changed after this field was written, so
            // the field is ignored.
            if (!extra.unicode_path && size >= 5 && d[0] == 1) {
                auto crc = static_cast<std::uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(raw_name.data()), static_cast<uInt>(raw_name.size())));
                std::string_view utf8(reinterpret_cast<const char*>(d + 5), size - 5u);
                if (crc == le32(d + 1) && valid_utf8(utf8)) extra.unicode_path = std::string(utf8);
            }
        }
        pos += 4u + size;
    }
    if (need_usize || need_csize || need_offset) return std::string("missing ZIP64 extra field");
    return std::nullopt;
}

// A window over the central directory: `at` makes [pos, pos + len) of it
// readable, or gives nullptr when that runs past its end.
class CentralWindow {
public:
    CentralWindow(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), size_(size) {}

    // There are two ways to fail: an error text for a failed read, and nullopt with a null `out`
    // for a range past the end, so callers test both. The pointer holds only until the next call,
    // which may refill the buffer.
    std::optional<std::string> at(std::uint64_t pos, std::size_t len, const unsigned char*& out) {
        out = nullptr;
        // Written as a subtraction after the first test so that a large `pos` cannot wrap the sum.
        if (pos > size_ || len > size_ - pos) return std::nullopt;
        // A range not wholly inside the window starts a new one at `pos`, so a record that
        // straddles the old end is read again in full.
        if (pos < start_ || pos + len > start_ + filled_) {
            // At least `len` and normally 256 KiB, but cut at the directory's end: a 100 KiB
            // directory is read in one go.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(len, kWindow), size_ - pos));
            // Filled by the read, never cleared: a small window stays in
            // the cache while the directory streams through it.
            if (want > capacity_) {
                buf_.reset(new unsigned char[want]);
                capacity_ = want;
            }
            // Emptied before the read, so that a failure cannot leave old bounds over partly
            // overwritten bytes.
            filled_ = 0;
            if (auto err = pread_all(fd_, buf_.get(), want, offset_ + pos)) return err;
            start_ = pos;
            filled_ = want;
        }
        out = buf_.get() + (pos - start_);
        return std::nullopt;
    }

private:
    static constexpr std::size_t kWindow = 256uz * 1024;
    int fd_;
    std::uint64_t offset_, size_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0, capacity_ = 0;
    std::unique_ptr<unsigned char[]> buf_;
};

}  // namespace

// Goes by the bytes alone; the record's flags are not consulted. Pure ASCII comes out unchanged
// either way.
std::string decode_entry_name(std::string_view raw) {
    if (valid_utf8(raw)) return std::string(raw);
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else
            append_utf8(out, kCp437High[c - 0x80]);
    }
    return out;
}

namespace {

// Finds the central directory of the archive open on `fd` and hands each
// record's bytes to `visit(i, header, total, header_offset)` in order; the
// header is readable for `total` bytes (name, extra field and comment
// included) until the next call.
template <class Visit>
std::optional<std::string> walk_central_directory(int fd, CentralDirectory& out, Visit&& visit) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return base::last_os_error_text();
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    // 22 bytes is the end record without a comment, the smallest possible archive.
    if (file_size < 22) return std::string("invalid zip archive: file too short");
    // Find the end-of-central-directory record, last first: in the last
    // 4 KiB (where it is unless a long archive comment follows it), then in
    // all the bytes it may be in. The search from the end finds the same
    // record in both; the short one is taken only with room before the
    // record for a ZIP64 locator.
    const std::uint64_t most = std::min<std::uint64_t>(file_size, 22 + 65535 + 20);
    std::uint64_t tail_len = std::min<std::uint64_t>(most, 4096);
    // Filled by the read, never cleared.
    std::unique_ptr<unsigned char[]> tail;
    std::optional<std::size_t> eocd;
    while (true) {
        tail.reset(new unsigned char[tail_len]);
        if (auto e = pread_all(fd, tail.get(), tail_len, file_size - tail_len)) return e;
        // Starts at tail_len - 22, the last place a whole record fits, and counts down to 0
        // inclusive.
        for (std::size_t i = tail_len - 22 + 1; i-- > 0;) {
            // A signature match counts only if its comment fits in the tail, which weeds out many
            // chance matches. Bytes after the comment are tolerated.
            if (le32(&tail[i]) == kEocdSig && i + 22 + le16(&tail[i + 20]) <= tail_len) {
                eocd = i;
                break;
            }
        }
        if (tail_len == most || (eocd && *eocd >= 20)) break;
        eocd.reset();
        tail_len = most;
    }
    if (!eocd) return std::string("invalid zip archive: no end of central directory record");
    const unsigned char* e = &tail[*eocd];
    std::uint64_t count = le16(e + 10);
    std::uint64_t cd_size = le32(e + 12);
    std::uint64_t cd_offset = le32(e + 16);
    out.comment.assign(reinterpret_cast<const char*>(e + 22), le16(e + 20));
    // Turns the index in the tail into a file offset: with a 10000-byte file, a 4096-byte tail and
    // index 4074 it is 9978, which is 22 bytes before the end.
    const std::uint64_t eocd_offset = file_size - tail_len + *eocd;
    // The locator takes the 20 bytes right before the end record. When it is there, the ZIP64
    // values replace all three, whether or not the short fields are at their maximum.
    if (*eocd >= 20 && le32(&tail[*eocd - 20]) == kZip64LocatorSig) {
        std::uint64_t z64_offset = le64(&tail[*eocd - 20 + 8]);
        unsigned char z[56];
        if (z64_offset + 56 > file_size) return std::string("invalid zip archive: bad ZIP64 locator");
        if (auto err = pread_all(fd, z, sizeof z, z64_offset)) return err;
        if (le32(z) != kZip64EocdSig) return std::string("invalid zip archive: bad ZIP64 end of central directory");
        count = le64(z + 32);
        cd_size = le64(z + 40);
        cd_offset = le64(z + 48);
    }
    // The directory must end at or before the end record. Comparing with a difference avoids
    // adding two values from the file, whose sum could wrap.
    if (cd_offset > eocd_offset || cd_size > eocd_offset - cd_offset)
        return std::string("invalid zip archive: central directory outside the file");
    // A record takes at least 46 bytes, which bounds a believable count: a directory of 92 bytes
    // allows at most 3. The one spare record would fail in the loop below.
    if (count > cd_size / 46 + 1 && count != 0) return std::string("invalid zip archive: entry count too large");
    // Filled in before the first visit, because visitors read the count and size at record 0 to
    // size their storage.
    out.entry_count = count;
    out.offset = cd_offset;
    out.size = cd_size;
    // The directory is read through a window, never held whole.
    CentralWindow cd(fd, cd_offset, cd_size);
    std::uint64_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* h = nullptr;
        // Two steps: the fixed 46 bytes give the lengths of name, extra field and comment, then
        // the whole record is requested. The second call may move the window, so it sets `h`
        // again.
        if (auto err = cd.at(pos, 46, h)) return fmt::format("entry {}: {}", i, *err);
        if (h == nullptr || le32(h) != kCentralSig)
            return fmt::format("entry {}: invalid zip archive: bad central directory header", i);
        // At most 46 + 3 * 65535 = 196651 bytes, which fits in one 256 KiB window.
        const std::size_t total = 46uz + le16(h + 28) + le16(h + 30) + le16(h + 32);
        if (auto err = cd.at(pos, total, h)) return fmt::format("entry {}: {}", i, *err);
        if (h == nullptr)
            return fmt::format("entry {}: invalid zip archive: central directory header beyond its end", i);
        if (auto err = visit(i, h, total, cd_offset + pos)) return err;
        pos += total;
    }
    return std::nullopt;
}

// Reads one central record (`total` bytes at `h`, found at `header_offset`).
std::optional<std::string> parse_central_record(std::uint64_t i, const unsigned char* h, std::size_t total,
                                                std::uint64_t header_offset, CentralEntry& ce) {
    // The fixed fields go in first, since parse_extra() then overwrites those that were at their
    // maximum with the 64-bit values.
    ce.made_by = le16(h + 4);
    ce.flags = le16(h + 8);
    ce.method = le16(h + 10);
    ce.dos_time = le16(h + 12);
    ce.dos_date = le16(h + 14);
    ce.crc = le32(h + 16);
    ce.compressed_size = le32(h + 20);
    ce.size = le32(h + 24);
    const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30);
    ce.external_attributes = le32(h + 38);
    ce.local_header_offset = le32(h + 42);
    ce.raw_name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    ce.header_offset = header_offset;
    ce.header_size = static_cast<std::uint32_t>(total);
    ParsedExtra extra;
    if (auto err = parse_extra(h + 46 + name_len, extra_len, ce, ce.raw_name, extra, ce.size == 0xFFFFFFFFu,
                               ce.compressed_size == 0xFFFFFFFFu, ce.local_header_offset == 0xFFFFFFFFu))
        return fmt::format("entry {}: invalid zip archive: {}", i, *err);
    ce.ext_mtime = extra.ext_mtime;
    // A Unicode path whose CRC matched beats decoding the stored bytes; `raw_name` keeps the
    // stored form in both cases.
    if (extra.unicode_path)
        ce.name = std::move(*extra.unicode_path);
    else
        ce.name = decode_entry_name(ce.raw_name);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_central_directory(int fd, CentralDirectory& out, const CentralVisitor& visit) {
    return walk_central_directory(
        fd, out,
        [&](std::uint64_t i, const unsigned char* h, std::size_t total, std::uint64_t at) -> std::optional<std::string> {
            CentralEntry ce;
            if (auto err = parse_central_record(i, h, total, at, ce)) return err;
            return visit(i, std::move(ce));
        });
}

std::optional<std::uint32_t> entry_mode(std::uint32_t attrs, std::uint16_t made_by) {
    // Attributes of 0 mean that no mode was recorded, which differs from a recorded mode of 0.
    if (attrs == 0) return std::nullopt;
    // The high half is taken as a Unix mode whatever host is named: 0x81A40000 gives 0100644.
    if ((attrs >> 16) != 0) return attrs >> 16;
    switch (made_by >> 8) {
    case 3:
        return 0u;
    case 0: {
        // DOS attributes: 0x10 marks a directory and 0x01 read-only, which strips the write bits,
        // turning 0100664 into 0100444 and 040775 into 040555.
        std::uint32_t mode = (attrs & 0x10) ? 040775u : 0100664u;
        if (attrs & 0x01) mode &= 0140555u;
        return mode;
    }
    default:
        return std::nullopt;
    }
}

std::optional<std::uint64_t> dos_to_unix(std::uint16_t date, std::uint16_t time) {
    std::int64_t y = (date >> 9) & 0x7F;
    std::int64_t m = (date >> 5) & 0x0F;
    std::int64_t d = date & 0x1F;
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the end of the counted year.
    if (m < 3) {
        y -= 1;
        m += 12;
    }
    const std::int64_t a = (y + 1980) / 100;
    const auto t1 = static_cast<std::int64_t>(std::trunc(static_cast<double>(y + 6696) * 365.25));
    const auto t2 = static_cast<std::int64_t>(std::trunc(static_cast<double>(m + 1) * 30.6001));
    // 1980-01-01 has y = -1, m = 13 and a = 19 here: 2445348 + 428 + 1 - 19 + 4 - 2442110 = 3652,
    // the days from 1970 to 1980. Month and day are not range-checked.
    const std::int64_t days = t1 + t2 + d - a + a / 4 - 2442110;
    if (days < 0) return std::nullopt;
    const std::uint64_t hours = (time >> 11) & 0x1F, minutes = (time >> 5) & 0x3F, secs = time & 0x1F;
    // DOS time counts seconds in steps of two. No time zone is applied: the stored clock time is
    // read as if it were UTC.
    return static_cast<std::uint64_t>(days) * 86400 + hours * 3600 + minutes * 60 + 2 * secs;
}

std::optional<std::uint64_t> entry_mtime_secs(const ZipRecord& record) {
    // The extended timestamp wins over the DOS fields, being finer than two seconds.
    if (record.bits & ZipRecord::kHasMtime) return record.ext_mtime;
    return dos_to_unix(record.dos_date, record.dos_time);
}

// ---- the index ----

namespace {

// The parent's id is mixed in so that one name used in many directories does not pile up in a
// single run of slots.
std::size_t slot_hash(std::uint32_t parent, std::string_view name) {
    return std::hash<std::string_view>{}(name) ^ (static_cast<std::size_t>(parent) * 0x9E3779B97F4A7C15ull);
}

// The components of a stored name as resolve_vfs_path takes them: empty
// and "." pieces skipped, ".." climbing (never above the root).
bool split_components(std::string_view name, std::vector<std::string_view>& out) {
    // "a/./b//../c" gives a and c: the ".." removes b. The pieces are views into `name`, which
    // must outlive them.
    out.clear();
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        std::string_view part = name.substr(start, slash - start);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!out.empty()) out.pop_back();
        } else {
            // The limit applies to the components held at this point, not to the pieces seen so
            // far.
            if (out.size() == kMaxNameComponents) return false;
            out.push_back(part);
        }
        start = slash + 1;
    }
    return true;
}

// The first bytes of a name, for an error text.
std::string name_excerpt(std::string_view name) {
    if (name.size() <= 64) return std::string(name);
    // Steps back over continuation bytes so that no character is split: if a 3-byte character
    // starts at byte 63, the cut moves from 64 to 63. The suffix is an ellipsis in UTF-8.
    std::size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut)) + "\xe2\x80\xa6";
}

// The components of an entry's key, or why its name is refused.
std::optional<std::string> entry_parts(const CentralEntry& ce, std::vector<std::string_view>& parts) {
    // Both forms are measured because decoding can lengthen a name: ten CP437 bytes may become
    // thirty in UTF-8.
    if (ce.name.size() > kMaxNameBytes || ce.raw_name.size() > kMaxNameBytes)
        return fmt::format("name longer than {} bytes: {}", kMaxNameBytes, name_excerpt(ce.name));
    if (!split_components(ce.name, parts))
        return fmt::format("name has more than {} components: {}", kMaxNameComponents, name_excerpt(ce.name));
    return std::nullopt;
}

}  // namespace

void ZipIndex::reserve(std::uint64_t entries, std::uint64_t name_bytes) {
    // The counts come from the archive, so they are capped before memory is set aside; beyond the
    // caps the containers simply grow. The extra eighth of nodes allows for directories that have
    // no record of their own.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(entries, 1u << 26));
    records_.reserve(n);
    nodes_.reserve(n + n / 8 + 1);
    names_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(name_bytes, 1ull << 32)));
}

ZipIndex::ZipIndex() {
    // The root is the first node, id 0. It has no name and is never hashed, which is why loops
    // over named nodes start at 1.
    nodes_.emplace_back();
    nodes_[kRoot].in_dirs = true;
}

void ZipIndex::grow_slots() {
    // The size stays a power of two so that `mask` works, and at least twice the node count, so
    // that a probe soon meets an empty slot and ends.
    std::size_t size = slots_.empty() ? 64 : slots_.size() * 2;
    while (size < 2 * (nodes_.size() + 1)) size *= 2;
    std::vector<std::uint32_t> fresh(size, 0);
    const std::size_t mask = size - 1;
    for (std::uint32_t id = 1; id < nodes_.size(); ++id) {
        std::size_t i = slot_hash(nodes_[id].parent, node_name(id)) & mask;
        while (fresh[i] != 0) i = (i + 1) & mask;
        // Slots hold id + 1, leaving 0 to mean empty.
        fresh[i] = id + 1;
    }
    slots_ = std::move(fresh);
}

std::uint32_t ZipIndex::child(std::uint32_t parent, std::string_view name, bool create) {
    // Growing has to come before the probe, because it moves every slot and would make `i`
    // meaningless.
    if (create && slots_.size() < 2 * (nodes_.size() + 1)) grow_slots();
    if (slots_.empty()) return kNoNode;
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot_hash(parent, name) & mask;
    while (slots_[i] != 0) {
        const std::uint32_t id = slots_[i] - 1;
        // Both must match: different directories may hold the same name, and unequal names may
        // share a slot.
        if (nodes_[id].parent == parent && node_name(id) == name) return id;
        i = (i + 1) & mask;
    }
    if (!create) return kNoNode;
    ZipNode n;
    n.parent = parent;
    n.name_off = static_cast<std::uint32_t>(names_.size());
    n.name_len = static_cast<std::uint16_t>(name.size());
    names_.append(name);
    const auto id = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(n);
    slots_[i] = id + 1;
    return id;
}

// Expects a key in normal form, starting with '/'. Nothing is resolved here: "/a/" ends in an
// empty part and finds nothing, as does "/a//b".
std::optional<std::uint32_t> ZipIndex::find(std::string_view key) const {
    std::uint32_t id = kRoot;
    std::size_t start = 1;
    if (key.empty() || key[0] != '/') return std::nullopt;
    if (key.size() == 1) return id;
    auto* self = const_cast<ZipIndex*>(this);  // child() does not change anything without `create`
    while (start <= key.size()) {
        std::size_t slash = key.find('/', start);
        if (slash == std::string_view::npos) slash = key.size();
        std::string_view part = key.substr(start, slash - start);
        if (part.empty()) return std::nullopt;
        id = self->child(id, part, false);
        if (id == kNoNode) return std::nullopt;
        start = slash + 1;
    }
    return id;
}

std::string ZipIndex::key_of(std::uint32_t id) const {
    if (id == kRoot) return "/";
    std::vector<std::uint32_t> chain;
    // The parent links lead upwards, so the ids are gathered first and the key is written from the
    // back of the chain.
    for (std::uint32_t at = id; at != kRoot; at = nodes_[at].parent) chain.push_back(at);
    std::string key;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        key.push_back('/');
        key.append(node_name(*it));
    }
    return key;
}

std::string ZipIndex::raw_name(const ZipRecord& r) const {
    // Most names are not stored a second time: a directory record on node "/a/b" gives back
    // "a/b/". Only names the tree cannot reproduce carry kOwnName.
    if (r.bits & ZipRecord::kOwnName) return names_.substr(r.name_off, r.name_len);
    std::string name(key_of(r.node).substr(1));
    if (r.is_dir()) name.push_back('/');
    return name;
}

std::string ZipIndex::name(const ZipRecord& r) const {
    // This test must come first, because a renamed record also carries kOwnName and would
    // otherwise be listed under its stored name.
    if (r.bits & ZipRecord::kRenamed) return key_of(r.node).substr(1);
    if (r.bits & ZipRecord::kUnicodeName) return names_.substr(r.name_off + r.name_len, r.utf8_len);
    if (r.bits & ZipRecord::kOwnName) return decode_entry_name(std::string_view(names_).substr(r.name_off, r.name_len));
    return raw_name(r);
}

std::optional<std::string> ZipIndex::add(std::uint64_t cd_index, CentralEntry&& ce) {
    // Offsets into `names_` and record numbers are 32 bits wide. The limit is tested ahead of any
    // change, with room left for the names this entry may append.
    if (names_.size() + 3 * kMaxNameBytes > 0xFFFFFFFFu || records_.size() >= 0xFFFFFFF0u || cd_index > 0xFFFFFFFFu)
        return std::string("archive too large for the index");
    // A member is reused to save an allocation per entry. Its views point into `ce.name`, which
    // must stay untouched until the end of this method.
    std::vector<std::string_view>& parts = parts_;
    if (auto refused = entry_parts(ce, parts)) return refused;
    if (parts.empty()) return std::nullopt;  // resolves to the root: skipped
    // A trailing backslash marks a directory too, although only '/' separates components, so the
    // backslash stays in the last one.
    const bool is_dir = !ce.name.empty() && (ce.name.back() == '/' || ce.name.back() == '\\');
    std::uint32_t id = kRoot;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        // Creates directories that have no record of their own. child() may reallocate `nodes_`,
        // so the node is looked up by id afterwards instead of being held by reference.
        id = child(id, parts[k], true);
        nodes_[id].in_dirs = true;
    }
    const std::uint32_t parent = id;
    id = child(parent, parts.back(), true);
    if (is_dir) nodes_[id].in_dirs = true;
    // Two different stored names that decode to one (invalid UTF-8 read as
    // CP437 beside the same name in UTF-8) are two files: the later one is
    // listed under the name with " (2)" (or the next free number) before
    // its extension; a rewrite keeps its stored name.
    bool renamed = false;
    if (!is_dir && nodes_[id].record != kNoRecord) {
        const ZipRecord& old = records_[nodes_[id].record];
        const std::string old_raw = raw_name(old);
        // The same stored name twice is a plain duplicate, and the later record takes over the
        // node. So it is when both names were stored as they are listed, such as "a//b" and "a/b";
        // only a decoded name leads to a renaming.
        if (!old.is_dir() && old_raw != ce.raw_name && (ce.name != ce.raw_name || name(old) != old_raw)) {
            const std::string last(parts.back());
            std::size_t dot = last.rfind('.');
            // "report.txt" becomes "report (2).txt", while ".profile", whose only dot comes first,
            // becomes ".profile (2)".
            if (dot == 0 || dot == std::string::npos) dot = last.size();
            std::string distinct;
            for (std::uint64_t n = 2;; ++n) {
                distinct = fmt::format("{} ({}){}", last.substr(0, dot), n, last.substr(dot));
                const std::uint32_t other = child(parent, distinct, false);
                // A node with neither a record nor children counts as free; a directory of that
                // name does not.
                if (other == kNoNode || (nodes_[other].record == kNoRecord && !nodes_[other].in_dirs)) break;
            }
            id = child(parent, distinct, true);
            renamed = true;
        }
    }

    ZipRecord r;
    r.local_offset = ce.local_header_offset;
    r.compressed_size = ce.compressed_size;
    r.size = ce.size;
    r.crc = ce.crc;
    r.node = id;
    r.cd_index = static_cast<std::uint32_t>(cd_index);
    r.dos_date = ce.dos_date;
    r.dos_time = ce.dos_time;
    r.method = ce.method;
    r.flags = ce.flags;
    r.aes_method = ce.aes_method;
    r.aes_strength = ce.aes_strength;
    if (ce.ext_mtime) {
        r.bits |= ZipRecord::kHasMtime;
        r.ext_mtime = *ce.ext_mtime;
    }
    if (auto mode = entry_mode(ce.external_attributes, ce.made_by)) {
        r.bits |= ZipRecord::kHasMode;
        r.mode = *mode;
    }
    if (is_dir) r.bits |= ZipRecord::kIsDir;
    // Bit 0 of the flags marks an encrypted entry; a single one sets `locked` for the whole index.
    if (ce.flags & 1) {
        r.bits |= ZipRecord::kEncrypted;
        locked = true;
    }
    if (ce.aes_version == 2) r.bits |= ZipRecord::kAesV2;
    // The stored name is kept only when the key does not give it back.
    bool canonical = ce.raw_name == ce.name && ce.name.size() == [&] {
        // The length the key would give back: separators, a directory's final '/', and the
        // components. For "a/b/" that is 1 + 1 + 2 = 4.
        std::size_t n = parts.size() - 1 + (is_dir ? 1 : 0);
        for (auto p : parts) n += p.size();
        return n;
    }();
    // Equal length is not proof: "/a\" has three bytes, as does its component "a\" plus a final
    // '/'. So each component and separator is compared in place.
    if (canonical) {
        std::size_t at = 0;
        for (auto p : parts) {
            if (ce.name.compare(at, p.size(), p) != 0) {
                canonical = false;
                break;
            }
            at += p.size();
            if (at < ce.name.size() && ce.name[at] != '/') {
                canonical = false;
                break;
            }
            ++at;
        }
        if (canonical && is_dir && ce.name.back() != '/') canonical = false;
    }
    if (renamed) r.bits |= ZipRecord::kRenamed;
    if (!canonical || renamed) {
        r.bits |= ZipRecord::kOwnName;
        // The stored name goes first and the UTF-8 name directly behind it; name() finds the
        // second at name_off + name_len.
        r.name_off = static_cast<std::uint32_t>(names_.size());
        r.name_len = static_cast<std::uint16_t>(ce.raw_name.size());
        names_.append(ce.raw_name);
        // True when the name came from a Unicode path field; any other name can be decoded again
        // on demand.
        if (ce.name != decode_entry_name(ce.raw_name)) {
            r.bits |= ZipRecord::kUnicodeName;
            r.utf8_len = static_cast<std::uint16_t>(ce.name.size());
            names_.append(ce.name);
        }
    }
    // Overwrites an earlier duplicate, so a lookup finds the last record. The earlier one stays in
    // `records_`.
    nodes_[id].record = static_cast<std::uint32_t>(records_.size());
    records_.push_back(r);
    return std::nullopt;
}

// Groups the children by parent in one array: count, turn the counts into start positions, then
// place. If the root has 2 children and node 1 has 3, their runs start at 0 and 2. As it starts
// over from the parent links, it can run again after more entries are added.
void ZipIndex::finish() {
    for (auto& n : nodes_) n.child_count = 0;
    for (std::uint32_t id = 1; id < nodes_.size(); ++id) nodes_[nodes_[id].parent].child_count++;
    std::uint32_t begin = 0;
    for (auto& n : nodes_) {
        n.child_begin = begin;
        begin += n.child_count;
        // Reset to serve as the fill position in the next loop, which brings it back to the full
        // count.
        n.child_count = 0;
    }
    children_.assign(nodes_.size() - 1, 0);
    for (std::uint32_t id = 1; id < nodes_.size(); ++id) {
        ZipNode& p = nodes_[nodes_[id].parent];
        children_[p.child_begin + p.child_count++] = id;
    }
    for (std::uint32_t id = 0; id < nodes_.size(); ++id) {
        const ZipNode& n = nodes_[id];
        if (n.child_count < 2) continue;
        auto first = children_.begin() + n.child_begin;
        auto less = [this](std::uint32_t a, std::uint32_t b) { return node_name(a) < node_name(b); };
        // Archives are often written in name order already, and the check is cheaper than sorting
        // again.
        if (!std::is_sorted(first, first + n.child_count, less)) std::sort(first, first + n.child_count, less);
    }
}

std::size_t ZipIndex::memory_bytes() const {
    // Counts reserved capacity rather than used size, since that is what the index occupies.
    return names_.capacity() + nodes_.capacity() * sizeof(ZipNode) + records_.capacity() * sizeof(ZipRecord) +
           children_.capacity() * 4 + slots_.capacity() * 4;
}

namespace {

// The error of a failed walk as the index reports it: errors of a single
// record already carry "entry {}: ".
std::string index_error(std::string err) {
    if (err.rfind("entry ", 0) == 0) return err;
    return fmt::format("read zip: {}", err);
}

// A stored name that is its own key: ASCII, without empty, "." or ".."
// components, at most one '/' at its end. Run on every name of a scan, so
// it looks at eight bytes at a time and only at what follows each '/'.
bool plain_name(const unsigned char* p, std::size_t n) {
    std::size_t end = n;
    // Only one '/' is dropped: "a//" leaves "a/", whose slash has nothing behind it and is refused
    // by bad_start().
    if (end > 0 && p[end - 1] == '/') --end;
    if (end == 0) return false;
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= end; i += 8) {
        // The bytes are only ORed together, so one test at the end covers the whole name; memcpy
        // allows any alignment.
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        high |= word;
    }
    for (; i < end; ++i) high |= p[i];
    if ((high & 0x8080808080808080ull) != 0) return false;
    // Each component starts at 0 or after a '/': none is empty, "." or "..".
    auto bad_start = [&](std::size_t at) {
        if (at >= end || p[at] == '/') return true;
        if (p[at] != '.') return false;
        const std::size_t rest = end - at;
        // Refuses ".", "./", ".." and "../" but lets ".a" and "..a" through. The tests on `rest`
        // come first and keep the reads inside the name.
        return rest == 1 || p[at + 1] == '/' || (p[at + 1] == '.' && (rest == 2 || p[at + 2] == '/'));
    };
    if (bad_start(0)) return false;
    for (const unsigned char* slash = static_cast<const unsigned char*>(std::memchr(p, '/', end)); slash != nullptr;
         slash = static_cast<const unsigned char*>(std::memchr(slash + 1, '/', end - (slash + 1 - p)))) {
        if (bad_start(static_cast<std::size_t>(slash + 1 - p))) return false;
    }
    return true;
}

bool has_extra_field(const unsigned char* p, std::size_t len, std::uint16_t wanted) {
    for (std::size_t pos = 0; pos + 4 <= len; pos += 4u + le16(p + pos + 2)) {
        // Stops at a torn field just as parse_extra() does, so both see the same fields.
        if (pos + 4 + le16(p + pos + 2) > len) break;
        if (le16(p + pos) == wanted) return true;
    }
    return false;
}

bool is_key_of(const std::vector<std::string_view>& parts, std::string_view key) {
    std::size_t at = 0;
    for (std::string_view part : parts) {
        // Compares without building a string: a and b match "/a/b". An empty list never matches,
        // as the root has no record.
        if (at >= key.size() || key[at] != '/' || key.compare(at + 1, part.size(), part) != 0) return false;
        at += 1 + part.size();
    }
    return !parts.empty() && at == key.size();
}

}  // namespace

IndexResult index_zip_file(int fd) {
    IndexResult result;
    ZipIndex& index = result.index;
    CentralDirectory cd;
    auto err = read_central_directory(fd, cd, [&](std::uint64_t i, CentralEntry&& ce) -> std::optional<std::string> {
        // `cd` is filled only when the walk is under way, so this waits for record 0. What exceeds
        // 46 bytes per record bounds the stored names: 1000 bytes for 10 entries leave 540. The
        // min() keeps the subtraction from wrapping.
        if (i == 0) index.reserve(cd.entry_count, cd.size - std::min(cd.size, 46 * cd.entry_count));
        if (auto e = index.add(i, std::move(ce))) return fmt::format("entry {}: {}", i, *e);
        return std::nullopt;
    });
    if (err) {
        // On an error the index holds whatever was added so far and has not been through finish(),
        // so test `error` before using it.
        result.error = index_error(std::move(*err));
        return result;
    }
    index.comment = std::move(cd.comment);
    index.finish();
    return result;
}

namespace {

// Whether a stored name (`name_len` bytes at `name`, the record's extra
// field after it) is its own key, compared as it is stored.
bool compared_as_stored(const unsigned char* h) {
    const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30);
    const unsigned char* name = h + 46;
    // Records with a ZIP64 value go through the full parser, so that a missing or short ZIP64
    // field is still reported.
    const bool wide = le32(h + 20) == 0xFFFFFFFFu || le32(h + 24) == 0xFFFFFFFFu || le32(h + 42) == 0xFFFFFFFFu;
    // Each component but the last takes at least two bytes with its '/', so a name this short
    // cannot exceed the component limit that the quick path does not test. A Unicode path field
    // could change the name, which rules the quick path out.
    return !wide && name_len <= 2 * kMaxNameComponents && plain_name(name, name_len) &&
           !has_extra_field(name + name_len, extra_len, 0x7075);
}

// The stored form of a plain name: without its trailing '/'.
std::string_view stored_key(const unsigned char* h) {
    // Call it only once compared_as_stored() has agreed: that rules out an empty name, for which
    // name_len - 1 would wrap.
    const std::size_t name_len = le16(h + 28);
    const char* name = reinterpret_cast<const char*>(h + 46);
    return {name, name[name_len - 1] == '/' ? name_len - 1 : name_len};
}

// Never 0, the mark of a name that is not plain.
std::uint32_t name_hash(std::string_view name) {
    // Setting the low bit makes some hashes equal, which costs one more record read and no wrong
    // answer, since the name itself is compared afterwards.
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name)) | 1u;
}

// Adds the record (`total` bytes at `h`) to `index` when it is stored
// under `key`.
std::optional<std::string> add_if_key(ZipIndex& index, std::vector<std::string_view>& parts, std::string_view key,
                                      std::uint64_t i, const unsigned char* h, std::size_t total, std::uint64_t at) {
    // Most names are their own key: compared as they are stored. The
    // others are read whole, as the index reads them.
    if (compared_as_stored(h) && stored_key(h) != key.substr(1)) return std::nullopt;
    // Reached by names that match and by those that need decoding first. Errors carry the same
    // "entry" prefix as in a full index.
    CentralEntry ce;
    if (auto e = parse_central_record(i, h, total, at, ce)) return e;
    if (auto e = entry_parts(ce, parts)) return fmt::format("entry {}: {}", i, *e);
    if (!is_key_of(parts, key)) return std::nullopt;
    // Several records may share the key; each is added in directory order, so the last one wins as
    // it does in the full index.
    if (auto e = index.add(i, std::move(ce))) return fmt::format("entry {}: {}", i, *e);
    return std::nullopt;
}

// The records of `key` among those `sieve` points to.
std::optional<std::string> sift(int fd, const NameSieve& sieve, std::string_view key, ZipIndex& index) {
    const std::uint32_t want = name_hash(key.substr(1));
    std::vector<std::string_view> parts;
    std::vector<unsigned char> record;
    for (const NameSieve::Slot& slot : sieve.slots) {
        // A hash of 0 marks a name that could not be compared as stored, so its record is read
        // whatever the key.
        if (slot.hash != 0 && slot.hash != want) continue;
        record.resize(46);
        // The fixed part gives the full length; growing the vector keeps these 46 bytes, and only
        // the rest is read.
        if (auto e = pread_all(fd, record.data(), 46, slot.at)) return fmt::format("entry {}: {}", slot.entry, *e);
        const std::size_t total = 46uz + le16(&record[28]) + le16(&record[30]) + le16(&record[32]);
        record.resize(total);
        if (auto e = pread_all(fd, record.data() + 46, total - 46, slot.at + 46))
            return fmt::format("entry {}: {}", slot.entry, *e);
        if (le32(record.data()) != kCentralSig)
            return fmt::format("entry {}: invalid zip archive: bad central directory header", slot.entry);
        if (auto e = add_if_key(index, parts, key, slot.entry, record.data(), total, slot.at)) return e;
    }
    return std::nullopt;
}

}  // namespace

IndexResult scan_zip_file(int fd, std::optional<std::string_view> key, NameSieve* sieve) {
    IndexResult result;
    ZipIndex& index = result.index;
    // An empty sieve means that none was made, or that the archive has no entries, and leads to
    // the ordinary walk.
    if (key && sieve != nullptr && !sieve->slots.empty()) {
        if (auto err = sift(fd, *sieve, *key, index)) {
            result.error = index_error(std::move(*err));
            return result;
        }
        // Taken from the sieve because sift() reads only some of the records and could miss an
        // encrypted one.
        index.locked = sieve->locked;
        index.comment = sieve->comment;
        index.finish();
        return result;
    }
    CentralDirectory cd;
    std::vector<std::string_view> parts;
    bool sifting = false;
    auto err = walk_central_directory(
        fd, cd,
        [&](std::uint64_t i, const unsigned char* h, std::size_t total,
            std::uint64_t at) -> std::optional<std::string> {
            // Set for every record, before any test of the key, so that `locked` speaks for the
            // archive and not just for the matches.
            if (le16(h + 8) & 1) index.locked = true;
            if (key) return add_if_key(index, parts, *key, i, h, total, at);
            if (i == 0) {
                // Archives above the limit get no sieve, to bound its memory; later lookups then
                // walk the directory again.
                sifting = sieve != nullptr && cd.entry_count <= NameSieve::kMaxEntries;
                if (sifting) sieve->slots.reserve(cd.entry_count);
            }
            if (sifting)
                sieve->slots.push_back({at, static_cast<std::uint32_t>(i),
                                        compared_as_stored(h) ? name_hash(stored_key(h)) : 0u});
            return std::nullopt;
        });
    if (err) {
        result.error = index_error(std::move(*err));
        // A partly filled sieve would make later lookups miss the records it lacks.
        if (sieve != nullptr) sieve->slots.clear();
        return result;
    }
    index.comment = std::move(cd.comment);
    index.finish();
    if (sifting) {
        sieve->locked = index.locked;
        sieve->comment = index.comment;
    }
    return result;
}

IndexResult build_zip_index(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {  // served as an empty archive
        IndexResult result;
        result.index.finish();
        return result;
    }
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A file that stat() found but that cannot be opened is an error, unlike one that stat() could
    // not find.
    if (!fd) {
        IndexResult result;
        result.error = fmt::format("open: {}", base::last_os_error_text());
        return result;
    }
    IndexResult result = index_zip_file(fd.get());
    // The descriptor is handed over only with a usable index; otherwise it closes on return.
    if (!result.error) result.fd = std::move(fd);
    return result;
}

}  // namespace zorvik::zipvane
