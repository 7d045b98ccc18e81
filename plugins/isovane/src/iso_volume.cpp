/*
 * Reads an ISO 9660 image: open picks the directory tree and the naming scheme (Rock Ridge, then
 * Joliet, then plain), and every later decoding follows that choice. A lookup walks down through
 * read_dir, which parses a directory with parse_dir and decode_record, settles duplicate names and
 * loops, and caches the listing. Records carry their extents, so read_data needs no directory; it
 * serves link targets from the record and file data from the stored or zisofs-compressed bytes.
 * Oddities inside a directory are mostly warned about and skipped, while failed reads are returned
 * as errors.
 */
#include "iso_volume.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/bytes.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/codec/decoders.hpp"

namespace zorvik::isovane {

namespace {

// Bytes of a directory record before its identifier; the last of them, byte 32, holds the
// identifier's length.
constexpr std::size_t kRecordFixed = 33;
constexpr std::uint8_t kFlagDir = 0x02;
// Set on each piece of a file except the last, which is how parse_dir knows when a file is
// complete.
constexpr std::uint8_t kFlagMultiExtent = 0x80;

using base::le32;

// Goes through an unsigned type so that bytes of 0x80 and above do not turn negative. The index is
// not checked: callers make sure of the length.
std::uint8_t byte_at(std::string_view b, std::size_t at) { return static_cast<std::uint8_t>(b[at]); }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is made to start in March, so the leap day falls at its end and the month lengths
    // follow one formula.
    y -= m <= 2;
    // A 400-year era always has 146097 days. The adjustment makes the division round down for
    // negative years too. For 2000-03-01 the era is 5 and the day within it 0, so the result is 5
    // * 146097 - 719468 = 11017.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::uint64_t> to_epoch(std::int64_t year, unsigned mon, unsigned day, unsigned h, unsigned mi,
                                      unsigned s, int gmt_quarters) {
    // A zeroed date has month 0 and so gives no time. Second 60 is let through for leap seconds.
    // The day is not compared with the month's length: 31 April counts as 1 May.
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::int64_t t = days_from_civil(year, mon, day) * 86400 + std::int64_t{h} * 3600 + std::int64_t{mi} * 60 + s;
    // The offset is in quarters of an hour ahead of UTC: with 4, a local 12:00 becomes 11:00 UTC.
    t -= static_cast<std::int64_t>(gmt_quarters) * 15 * 60;
    // The result is unsigned, so a time before 1970 is answered as no time.
    if (t < 0) return std::nullopt;
    return static_cast<std::uint64_t>(t);
}

// The 7-byte form: years since 1900, month, day, hour, minute, second, offset.
std::optional<std::uint64_t> short_time(std::string_view b) {
    // Needs at least 7 bytes; the one caller checks the width against its entry first.
    return to_epoch(1900 + byte_at(b, 0), byte_at(b, 1), byte_at(b, 2), byte_at(b, 3), byte_at(b, 4), byte_at(b, 5),
                    static_cast<std::int8_t>(b[6]));
}

// The 17-byte form: "YYYYMMDDHHMMSScc" digits and the offset byte.
std::optional<std::uint64_t> long_time(std::string_view b) {
    // The seventh number, the hundredths, must be digits too but is otherwise dropped. One
    // character that is not a digit makes the whole time absent.
    unsigned v[7];
    const std::size_t widths[7] = {4, 2, 2, 2, 2, 2, 2};
    std::size_t at = 0;
    for (int i = 0; i < 7; ++i) {
        v[i] = 0;
        for (std::size_t k = 0; k < widths[i]; ++k, ++at) {
            if (b[at] < '0' || b[at] > '9') return std::nullopt;
            v[i] = v[i] * 10 + static_cast<unsigned>(b[at] - '0');
        }
    }
    return to_epoch(v[0], v[1], v[2], v[3], v[4], v[5], static_cast<std::int8_t>(b[16]));
}

std::string lossy_utf8(std::string_view bytes) {
    return base::is_valid_utf8(bytes) ? std::string(bytes) : base::display_lossy(bytes);
}

// Folds only A to Z, whatever the locale, so the bytes of longer UTF-8 sequences pass through
// unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

}  // namespace

bool is_dot_entry(std::string_view name) { return name == "." || name == ".."; }

// Repeated suffixes all go, and other versions stay: "A.TXT;1" becomes "A.TXT", while "A.TXT;2" is
// kept.
std::string strip_version_suffix(std::string name) {
    while (name.ends_with(";1")) name.resize(name.size() - 2);
    return name;
}

// An odd last byte is ignored and zero units at the end are taken as padding. Pairs of surrogates
// are joined although UCS-2 has none, and a surrogate on its own becomes U+FFFD, so the result is
// always valid UTF-8.
std::string decode_ucs2be(std::string_view bytes) {
    std::vector<char16_t> units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>((byte_at(bytes, i) << 8) | byte_at(bytes, i + 1)));
    }
    while (!units.empty() && units.back() == 0) units.pop_back();
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of
            // `i` keeps the second half from being read again as a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        out += base::utf8_encode(c);
    }
    return out;
}

// Splits a system use area into pairs of signature and entry. The views point into `area`, which
// must outlive them. Each entry keeps its 4-byte header, so its own data starts at byte 4. Entries
// found before a malformed one are still returned, and fewer than 4 bytes left over count as
// padding.
std::vector<std::pair<std::string_view, std::string_view>> susp_entries(std::string_view area, bool& malformed) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    malformed = false;
    std::size_t pos = 0;
    while (area.size() - pos >= 4) {
        std::string_view sig = area.substr(pos, 2);
        std::size_t len = byte_at(area, pos + 2);
        // The length includes the header, so anything below 4 is impossible, and 0 would keep the
        // loop in place for ever.
        if (len < 4 || len > area.size() - pos) {
            // An entry that cannot move the walk forward, or one cut off.
            malformed = true;
            break;
        }
        if (sig == "ST") break;
        out.emplace_back(sig, area.substr(pos, len));
        pos += len;
    }
    return out;
}

std::expected<IsoImage, std::string> IsoImage::open_path(const std::string& path, IsoWarn warn) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(base::last_os_error_text());
    return open(std::move(fd), std::move(warn));
}

// Takes over the descriptor, which is closed again on any failure. A primary volume with a usable
// root record is required; a fault in the search for Rock Ridge only means that the search finds
// nothing.
std::expected<IsoImage, std::string> IsoImage::open(base::UniqueFd fd, IsoWarn warn) {
    IsoImage img;
    img.fd_ = std::move(fd);
    img.warn_ = std::move(warn);
    off_t end = ::lseek(img.fd_.get(), 0, SEEK_END);
    if (end < 0) return std::unexpected(base::last_os_error_text());
    img.image_size_ = static_cast<std::uint64_t>(end);
    const std::string parse_error = "failed to parse ISO image";

    std::optional<std::string> primary_root;
    std::optional<std::string> joliet_root;
    std::string vd(kBlockSize, '\0');
    for (int i = 0; i < kMaxDescriptors; ++i) {
        const std::uint64_t at = kDescriptorStart + static_cast<std::uint64_t>(i) * kBlockSize;
        if (at + kBlockSize > img.image_size_) break;
        ZORVIK_TRY(img.read_at(at, vd.data(), vd.size()));
        // A block without the standard identifier, the set terminator (255) or an unknown type
        // ends the scan. What was found up to there is still used.
        if (std::string_view(vd).substr(1, 5) != "CD001") break;
        const std::uint8_t type = byte_at(vd, 0);
        if (type == 255 || type > 3) break;
        // The root's directory record is embedded in the descriptor. It is copied out because `vd`
        // is overwritten by the next round.
        const std::string_view root_rec = std::string_view(vd).substr(156, 34);
        if (type == 1 && !primary_root) primary_root = std::string(root_rec);
        // A supplementary volume is Joliet only with a Joliet escape sequence.
        const std::string_view esc = std::string_view(vd).substr(88, 3);
        // The three sequences stand for the UCS-2 levels 1, 2 and 3; they are decoded alike.
        if (type == 2 && !joliet_root && (esc == "%/@" || esc == "%/C" || esc == "%/E")) {
            joliet_root = std::string(root_rec);
        }
    }
    if (!primary_root) return std::unexpected(parse_error);

    auto root_of = [&](std::string_view raw) -> std::expected<IsoRecord, std::string> {
        // 34 is the shortest record possible: the fixed part and one byte of identifier.
        if (byte_at(raw, 0) < 34) return std::unexpected(parse_error);
        IsoRecord r;
        r.name = "/";
        // Numbers are stored in both byte orders, little-endian first, so reading at 2 and 10
        // gives the block and the length without swapping.
        r.extents.push_back({le32(raw, 2), le32(raw, 10)});
        r.size = r.extents[0].length;
        r.flags = byte_at(raw, 25);
        r.is_dir = true;
        return r;
    };
    ZORVIK_TRY_ASSIGN(auto primary, root_of(*primary_root));
    img.root_ = std::move(primary);

    // Rock Ridge: the SP entry (BE EF) opens the system use area of the
    // root's "." record.
    bool rock_ridge = false;
    if (img.check_extents(img.root_) && img.root_.size >= kBlockSize) {
        std::string block(kBlockSize, '\0');
        if (img.read_at(std::uint64_t{img.root_.block()} * kBlockSize, block.data(), block.size())) {
            std::size_t len = byte_at(block, 0);
            std::size_t fi = len >= 34 ? byte_at(block, 32) : 0;
            // An identifier of even length is followed by a pad byte, so that the system use area
            // starts at an even offset. The root's "." has a one-byte identifier, which gives 33 +
            // 1 + 0 = 34.
            std::size_t su = kRecordFixed + fi + (fi % 2 == 0 ? 1 : 0);
            if (len >= 34 && su <= len) {
                bool malformed = false;
                for (auto [sig, e] : susp_entries(std::string_view(block).substr(su, len - su), malformed)) {
                    if (sig == "SP" && e.size() >= 7 && byte_at(e, 4) == 0xBE && byte_at(e, 5) == 0xEF) {
                        rock_ridge = true;
                        // SP tells how many bytes to skip at the start of the system use area in
                        // the other records; decode_record adds them. This record itself is read
                        // without the skip.
                        img.susp_skip_ = byte_at(e, 6);
                    }
                    // These entries are enough on their own to choose Rock Ridge; susp_skip_ is
                    // then left as it was.
                    if (sig == "PX" || sig == "RR" || sig == "NM") rock_ridge = true;
                }
            }
        }
    }
    // Rock Ridge names are the full POSIX names with modes, times and links;
    // the Joliet tree is the next best.
    if (rock_ridge) {
        img.names_ = IsoNames::RockRidge;
    } else if (joliet_root) {
        // The Joliet tree has its own directories, so the root has to change together with the
        // naming scheme. An unusable Joliet root fails the opening, but it is looked at only when
        // Rock Ridge was not found.
        ZORVIK_TRY_ASSIGN(auto j, root_of(*joliet_root));
        img.root_ = std::move(j);
        img.names_ = IsoNames::Joliet;
    }
    return img;
}

// Fills all `len` bytes or fails; a short pread is continued. The descriptor's position is neither
// used nor moved, so calls do not disturb each other.
std::expected<void, std::string> IsoImage::read_at(std::uint64_t offset, char* buf, std::size_t len) const {
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd_.get(), buf + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::last_os_error_text());
        }
        if (n == 0) return std::unexpected(fmt::format("the image ends at byte {} (short read)", offset + got));
        got += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> IsoImage::check_extents(const IsoRecord& rec) const {
    if (rec.is_symlink) return {};  // its target is in its record
    for (const auto& e : rec.extents) {
        // Widened to 64 bits before multiplying, since a 32-bit block number times the block size
        // does not fit in 32 bits.
        const std::uint64_t end = std::uint64_t{e.block} * kBlockSize + e.length;
        if (end > image_size_) {
            return std::unexpected(fmt::format("extent of {} ({} bytes at block {}) lies beyond the end of the image",
                                               rec.name, e.length, e.block));
        }
    }
    return {};
}

// Applies the Rock Ridge entries of one record to `rec`, following CE entries from area to area.
// The number of hops, the list of areas visited and the directory's budget each bound the walk.
// Whatever was gathered before a limit or a fault is kept.
void IsoImage::parse_system_use(std::string_view first_area, IsoRecord& rec, ContinuationBudget& budget) const {
    std::string name;
    // These live outside the loop because a name or a link target can be split over several
    // entries, also across a continuation.
    bool have_name = false, name_done = false;
    bool link_done = false, need_sep = false;
    std::string storage;
    std::string_view area = first_area;
    std::vector<std::uint64_t> visited;  // the areas this record went to
    for (int hop = 0;; ++hop) {
        bool malformed = false;
        // Noted now and followed after the area is finished, so entries behind a CE still count.
        // With two CE entries in an area the last one wins.
        std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> next;
        for (auto [sig, e] : susp_entries(area, malformed)) {
            if (sig == "CE" && e.size() >= 28) {
                next = std::tuple{le32(e, 4), le32(e, 12), le32(e, 20)};
            } else if (sig == "NM" && e.size() >= 5 && !name_done) {
                const std::uint8_t f = byte_at(e, 4);
                have_name = true;
                if (f & 0x02) {
                    name = ".";
                    name_done = true;
                } else if (f & 0x04) {
                    name = "..";
                    name_done = true;
                } else {
                    // The piece that would go over the limit is left out whole, and later NM
                    // entries are ignored.
                    if (name.size() + (e.size() - 5) > kMaxNameBytes) {
                        warn(fmt::format("Rock Ridge name over {} bytes cut short", kMaxNameBytes));
                        name_done = true;
                    } else {
                        name.append(e.substr(5));
                        // Bit 0 says that the name goes on in the next NM entry. Without it later
                        // NM entries are ignored.
                        name_done = !(f & 0x01);
                    }
                }
            } else if (sig == "PX" && e.size() >= 12) {
                // Keeps the permission bits and drops the file type: 0100644 becomes 0644.
                rec.mode = le32(e, 4) & 07777;
            } else if (sig == "TF" && e.size() >= 5) {
                const std::uint8_t f = byte_at(e, 4);
                const std::size_t width = (f & 0x80) ? 17 : 7;
                std::size_t pos = 5;
                // Only times whose bit is set are stored, one after another, so the position
                // depends on the lower bits. With flags 0x03 in the short form, creation is at
                // byte 5 and modification (bit 1) at byte 12.
                for (int bit = 0; bit < 7; ++bit) {
                    if (!(f & (1u << bit))) continue;
                    if (pos + width > e.size()) break;
                    if (bit == 1) rec.mtime = width == 17 ? long_time(e.substr(pos, 17)) : short_time(e.substr(pos, 7));
                    pos += width;
                }
            } else if (sig == "SL" && e.size() >= 5 && !link_done) {
                rec.is_symlink = true;
                std::size_t pos = 5;
                // The target is a row of components, each with a flag byte, a length and its text.
                // The root, "usr" and "lib" make "/usr/lib".
                while (pos + 2 <= e.size()) {
                    const std::uint8_t cf = byte_at(e, pos);
                    const std::size_t cl = byte_at(e, pos + 1);
                    if (pos + 2 + cl > e.size()) break;
                    std::string_view content = e.substr(pos + 2, cl);
                    pos += 2 + cl;
                    if (rec.link_target.size() + cl + 1 > kMaxNameBytes) break;
                    if (cf & 0x08) {
                        rec.link_target += '/';
                        // The root component already wrote the slash; a second one must not follow
                        // it.
                        need_sep = false;
                        continue;
                    }
                    if (need_sep) rec.link_target += '/';
                    if (cf & 0x02) {
                        rec.link_target += '.';
                    } else if (cf & 0x04) {
                        rec.link_target += "..";
                    } else {
                        rec.link_target.append(content);
                    }
                    // A component marked as continued is joined to the next without a slash: "li"
                    // and "b" make "lib".
                    need_sep = !(cf & 0x01);
                }
                // The entry's own flag, unlike the component's, tells whether another SL entry
                // carries on the target.
                link_done = !(byte_at(e, 4) & 0x01);
            } else if (sig == "RE") {
                rec.relocated = true;
            } else if (sig == "CL" && e.size() >= 12) {
                rec.child_link = le32(e, 4);
            } else if (sig == "ZF" && e.size() >= 16) {
                rec.zisofs = IsoZisofs{std::string(e.substr(4, 2)), byte_at(e, 6), byte_at(e, 7), le32(e, 8)};
            }
        }
        if (malformed) warn(fmt::format("malformed system use entry in the record of {}", lossy_utf8(rec.name)));
        if (!next) break;
        if (hop + 1 >= kMaxContinuations) {
            warn(fmt::format("more than {} continuation areas in the record of {}", kMaxContinuations,
                             lossy_utf8(rec.name)));
            break;
        }
        const auto [blk, off, len] = *next;
        const std::uint64_t at = std::uint64_t{blk} * kBlockSize + off;
        // The area has to lie inside a single block, so the one cached block always holds all of
        // it.
        if (off >= kBlockSize || len > kBlockSize - off || at + len > image_size_) {
            warn(fmt::format("continuation area of {} lies outside the image", lossy_utf8(rec.name)));
            break;
        }
        // An area met again would only repeat itself.
        if (std::find(visited.begin(), visited.end(), at) != visited.end()) {
            warn(fmt::format("continuation areas of {} chain back to themselves", lossy_utf8(rec.name)));
            break;
        }
        visited.push_back(at);
        // The first area of each record is free; the directory pays for the rest.
        if (hop > 0) {
            if (budget.left == 0) {
                warn(fmt::format("continuation areas of {} left out: the directory used up its {}",
                                 lossy_utf8(rec.name), kMaxDirContinuations));
                break;
            }
            --budget.left;
        }
        if (budget.cached_block != blk) {
            // The cache is marked empty while the block is being read. After a failed read a later
            // record would otherwise take the half-filled buffer for the block it wants.
            budget.block.assign(kBlockSize, '\0');
            budget.cached_block = UINT64_MAX;
            if (!read_at(std::uint64_t{blk} * kBlockSize, budget.block.data(), budget.block.size())) break;
            budget.cached_block = blk;
        }
        // This ends the views into the previous area. The name and the link were copied out of it,
        // and `next` holds plain numbers.
        storage.assign(budget.block, off, len);
        area = storage;
    }
    // Without an NM entry the plain identifier stays, and with rock_ridge_name unset its version
    // suffix is still dropped when shown.
    if (have_name) {
        rec.name = std::move(name);
        rec.rock_ridge_name = true;
    }
    rec.link_target = lossy_utf8(rec.link_target);
}

// Turns one raw record, at least 34 bytes long, into an IsoRecord. Nothing is returned when the
// identifier would run past the record.
std::optional<IsoRecord> IsoImage::decode_record(std::string_view raw, ContinuationBudget& budget) const {
    const std::size_t len = raw.size();
    const std::size_t fi = byte_at(raw, 32);
    if (kRecordFixed + fi > len) return std::nullopt;
    std::string_view id = raw.substr(kRecordFixed, fi);
    IsoRecord rec;
    rec.extents.push_back({le32(raw, 2), le32(raw, 10)});
    rec.size = rec.extents[0].length;
    rec.flags = byte_at(raw, 25);
    rec.is_dir = (rec.flags & kFlagDir) != 0;
    // The directory itself and its parent are stored as a single byte 0 or 1. They return early,
    // so their system use entries are not parsed.
    const bool dot = fi == 1 && (id[0] == '\0' || id[0] == '\1');
    if (dot) {
        rec.name = id[0] == '\0' ? "." : "..";
        return rec;
    }
    if (names_ == IsoNames::Joliet) {
        if (fi % 2 != 0) warn("Joliet name of odd length");
        rec.name = decode_ucs2be(id);
        return rec;
    }
    rec.name = std::string(id);
    if (names_ == IsoNames::RockRidge) {
        // With a skip of 0, "A.TXT;1" (7 bytes) gives 40 and "AB.TXT;1" (8 bytes, so padded) gives
        // 42. An offset past the record just means no entries.
        std::size_t su = kRecordFixed + fi + (fi % 2 == 0 ? 1 : 0) + susp_skip_;
        if (su < len) parse_system_use(raw.substr(su), rec, budget);
    }
    rec.name = lossy_utf8(rec.name);
    // The directory flag outranks a link or compression entry, so the tree can still be walked.
    if (rec.is_dir) {
        rec.is_symlink = false;
        rec.zisofs.reset();
    } else if (rec.is_symlink) {
        // A link has no data of its own: reading it gives its target.
        rec.size = rec.link_target.size();
        rec.zisofs.reset();
    } else if (rec.zisofs) {
        // The size becomes the unpacked one, while the extents keep the stored length. read_zisofs
        // relies on this difference.
        rec.size = rec.zisofs->size;
    }
    return rec;
}

// Returns a shared listing that is already freed of duplicate names and loops. Failures are not
// cached, so the next call reads again.
std::expected<IsoImage::Dir, std::string> IsoImage::read_dir(const IsoRecord& dir) const {
    if (dir.extents.size() != 1) return std::unexpected(fmt::format("directory {} has several extents", dir.name));
    // The length is part of the key because two records can name the same block with different
    // lengths, which gives different listings.
    const std::uint64_t key = (std::uint64_t{dir.block()} << 32) | dir.extents[0].length;
    if (auto it = dirs_.find(key); it != dirs_.end()) return it->second;
    ZORVIK_TRY_ASSIGN(auto records, parse_dir(dir));
    // Names alike once decoded (bad bytes made U+FFFD, versions dropped)
    // stay apart: the later ones are shown as "name (2)", "name (3)", ...
    std::unordered_set<std::string> shown;
    for (auto& r : records) {
        if (is_dot_entry(r.name) || r.relocated) continue;
        std::string name = shown_name(r);
        // Three records shown as "A" become "A", "A (2)" and "A (3)". The counter goes on past
        // names already taken, and a later record really called "A (2)" becomes "A (2) (2)".
        if (!shown.insert(name).second) {
            std::string free_name;
            for (int k = 2; free_name.empty() || !shown.insert(free_name).second; ++k) {
                free_name = fmt::format("{} ({})", name, k);
            }
            r.name = std::move(free_name);
            r.rock_ridge_name = true;  // shown as it stands
        }
    }
    // Each directory extent belongs to the first record met that names it;
    // the root belongs to none.
    std::erase_if(records, [&](const IsoRecord& r) {
        if (!r.is_dir || is_dot_entry(r.name) || r.relocated) return false;
        if (r.block() == root_.block()) {
            warn(fmt::format("directory {} in {} loops back to the root; left out", lossy_utf8(r.name),
                             lossy_utf8(dir.name)));
            return true;
        }
        // The holder is remembered as the parent's block and the name. When the cache was emptied
        // and the same directory is parsed again, its children match their own entries here and
        // are kept rather than taken for second parents.
        auto [it, fresh] = holders_.try_emplace(r.block(), dir.block(), r.name);
        if (fresh || (it->second.first == dir.block() && it->second.second == r.name)) return false;
        warn(fmt::format("directory {} in {} shares its extent with another directory (a loop or a second parent); "
                         "left out",
                         lossy_utf8(r.name), lossy_utf8(dir.name)));
        return true;
    });
    // The whole cache is dropped at once when it would grow past the limit. Listings in use by
    // callers live on through their shared pointers. A single listing above the limit is still
    // stored.
    if (cached_records_ + records.size() > kMaxCachedRecords) {
        dirs_.clear();
        cached_records_ = 0;
    }
    cached_records_ += records.size();
    auto listing = std::make_shared<IsoDirListing>();
    listing->records = std::move(records);
    dirs_.emplace(key, listing);
    return listing;
}

// Reads the directory block by block, as a record may not cross a block boundary. It returns the
// records in image order, with the pieces of multi-extent files merged into one record.
std::expected<std::vector<IsoRecord>, std::string> IsoImage::parse_dir(const IsoRecord& dir) const {
    ZORVIK_TRY(check_extents(dir));
    ContinuationBudget budget;
    std::vector<IsoRecord> out;
    std::optional<IsoRecord> pending;  // a multi-extent file still collecting pieces
    auto finish_pending = [&] {
        if (pending) out.push_back(std::move(*pending));
        pending.reset();
    };
    std::string block(kBlockSize, '\0');
    const std::uint64_t base = std::uint64_t{dir.block()} * kBlockSize;
    const std::uint64_t length = dir.extents[0].length;
    for (std::uint64_t boff = 0; boff < length; boff += kBlockSize) {
        const std::size_t in_block = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, length - boff));
        ZORVIK_TRY(read_at(base + boff, block.data(), in_block));
        // Tested once per block, so the list can end somewhat above the limit.
        if (out.size() >= kMaxRecords) {
            warn(fmt::format("directory {} holds more than {} records; the rest is left out", lossy_utf8(dir.name),
                             kMaxRecords));
            break;
        }
        std::size_t pos = 0;
        while (pos < in_block) {
            const std::size_t len = byte_at(block, pos);
            // A zero length means that the rest of the block is padding; the records go on in the
            // next block.
            if (len == 0) break;
            // With a wrong length the start of the next record is unknown, so the rest of this
            // block is given up, but later blocks are still read.
            if (len < 34 || pos + len > in_block) {
                warn(fmt::format("malformed directory record in {} at byte {}", lossy_utf8(dir.name),
                                 base + boff + pos));
                break;
            }
            auto rec = decode_record(std::string_view(block).substr(pos, len), budget);
            // Moved on before any of the `continue` statements below, so a dropped record cannot
            // be met again.
            pos += len;
            if (!rec) {
                warn(fmt::format("malformed directory record in {}", lossy_utf8(dir.name)));
                continue;
            }
            if (rec->child_link) {
                // A relocated directory: its records are where CL points; its
                // length is that of the "." record found there.
                std::string head(kBlockSize, '\0');
                const std::uint64_t at = std::uint64_t{*rec->child_link} * kBlockSize;
                if (at + kBlockSize > image_size_ || !read_at(at, head.data(), head.size()) || byte_at(head, 0) < 34) {
                    warn(fmt::format("child link of {} lies outside the image", rec->name));
                    continue;
                }
                // Only the first extent is replaced with the new place and length; name and mode
                // stay those of the record holding the link.
                rec->extents = {{*rec->child_link, le32(head, 10)}};
                rec->size = rec->extents[0].length;
                rec->is_dir = true;
                rec->flags |= kFlagDir;
            }
            // Pieces of a file follow each other under the same name. With flags 0x80, 0x80 and 0,
            // the first is held back, the second is added, and the third is added and finishes the
            // file.
            if (pending) {
                if (pending->name == rec->name && !rec->is_dir) {
                    pending->extents.push_back(rec->extents[0]);
                    pending->size += rec->extents[0].length;
                    pending->flags = rec->flags;
                    if (!(rec->flags & kFlagMultiExtent)) finish_pending();
                    continue;
                }
                // Another name came before the last piece. The file is kept with the pieces it
                // has, and the current record is handled as usual below.
                warn(fmt::format("multi-extent file {} ends without its last piece", pending->name));
                finish_pending();
            }
            if (rec->name != "." && rec->name != "..") {
                // find splits paths at slashes, so a name containing one could not be reached.
                const bool bad = rec->name.empty() || rec->name.find('/') != std::string::npos ||
                                 rec->name.find('\0') != std::string::npos;
                // "." and ".." only as the directory's own first records.
                const bool dots = is_dot_entry(rec->name);
                if (bad || dots) {
                    warn(fmt::format("entry with an unusable name dropped from {}: \"{}\"", lossy_utf8(dir.name),
                                     base::display_lossy(rec->name)));
                    continue;
                }
            }
            if ((rec->flags & kFlagMultiExtent) && !rec->is_dir) {
                pending = std::move(*rec);
                continue;
            }
            out.push_back(std::move(*rec));
        }
    }
    // The directory ended while a file was still collecting; it is kept rather than lost.
    if (pending) {
        warn(fmt::format("multi-extent file {} ends without its last piece", pending->name));
        finish_pending();
    }
    return out;
}

// A Rock Ridge name is shown as it is, even if it ends in ";1". So are the names read_dir made up
// for duplicates.
std::string IsoImage::shown_name(const IsoRecord& rec) const {
    return rec.rock_ridge_name ? rec.name : strip_version_suffix(rec.name);
}

// An error means that a directory could not be read; an empty optional means that nothing has this
// path. Links on the way are not followed. `chain` is written only when the match is a directory,
// and holds the blocks from the root to its parent.
std::expected<std::optional<IsoRecord>, std::string> IsoImage::find(std::string_view path,
                                                                    std::vector<std::uint32_t>* chain) const {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        // Empty parts are skipped, so "//a/" is the same as "/a". A path deeper than kMaxDepth is
        // answered as not found.
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        if (parts.size() > kMaxDepth) return std::optional<IsoRecord>{};
        start = slash + 1;
    }
    if (parts.empty()) return std::optional<IsoRecord>{};
    std::vector<std::uint32_t> ancestors{root_.block()};
    IsoRecord current = root_;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        ZORVIK_TRY_ASSIGN(auto records, read_dir(current));
        const IsoDirListing& listing = *records;
        // The index is built at the first lookup and stays with the cached listing, so listing a
        // directory alone does not pay for it. try_emplace lets the first record win when folded
        // names coincide. The folded name is made first because the next line moves `name` away.
        if (!listing.indexed) {
            for (std::uint32_t k = 0; k < listing.records.size(); ++k) {
                const IsoRecord& r = listing.records[k];
                if (is_dot_entry(r.name) || r.relocated) continue;
                std::string name = shown_name(r);
                listing.by_folded_name.try_emplace(ascii_lower(name), k);
                listing.by_name.try_emplace(std::move(name), k);
            }
            listing.indexed = true;
        }
        // An exact name first, else the first that matches ignoring ASCII case.
        auto at = listing.by_name.find(std::string(parts[i]));
        if (at == listing.by_name.end()) {
            at = listing.by_folded_name.find(ascii_lower(parts[i]));
            if (at == listing.by_folded_name.end()) return std::optional<IsoRecord>{};
        }
        const IsoRecord* match = &listing.records[at->second];
        const bool last = i + 1 == parts.size();
        // A file ends the walk: it is the answer as the last part, but "/file/x" is not found.
        if (!match->is_dir) return last ? std::optional<IsoRecord>{*match} : std::optional<IsoRecord>{};
        if (std::find(ancestors.begin(), ancestors.end(), match->block()) != ancestors.end()) {
            warn(fmt::format("directory {} loops back to one of its ancestors", match->name));
            return std::optional<IsoRecord>{};
        }
        if (last) {
            if (chain) *chain = std::move(ancestors);
            return std::optional<IsoRecord>{*match};
        }
        ancestors.push_back(match->block());
        // A copy, because `match` points into a listing that may be freed once this round's shared
        // pointer is gone.
        current = *match;
    }
    return std::optional<IsoRecord>{};
}

// Delivers exactly `len` bytes or an error, never a short read; callers cut the range to the size
// beforehand. For links the size is that of the target, for compressed files the unpacked one.
std::expected<void, std::string> IsoImage::read_data(const IsoRecord& file, std::uint64_t offset, char* buf,
                                                     std::size_t len) const {
    // The first test keeps the subtraction in the second from wrapping, and the form avoids adding
    // offset and length.
    if (offset > file.size || len > file.size - offset)
        return std::unexpected(fmt::format("{} ends before byte {}", file.name, offset + len));
    if (file.is_symlink) {
        std::copy_n(file.link_target.data() + offset, len, buf);
        return {};
    }
    if (file.zisofs) return read_zisofs(file, offset, buf, len);
    return read_stored(file, offset, buf, len);
}

// Unpacks only the blocks that overlap the range. The range must lie within the unpacked size,
// which read_data has checked.
std::expected<void, std::string> IsoImage::read_zisofs(const IsoRecord& file, std::uint64_t offset, char* buf,
                                                       std::size_t len) const {
    static constexpr std::string_view kMagic("\x37\xE4\x53\x96\xC9\xDB\xD6\x07", 8);
    const IsoZisofs& z = *file.zisofs;
    const std::string name = lossy_utf8(file.name);
    if (z.algorithm != "pz") {
        return std::unexpected(fmt::format("{} is compressed with a method this program does not read (\"{}\")", name,
                                           base::display_lossy(z.algorithm)));
    }
    auto damaged = [&](std::string_view what) {
        return std::unexpected(fmt::format("the compressed data of {} is damaged: {}", name, what));
    };
    std::uint64_t stored = 0;
    for (const auto& e : file.extents) stored += e.length;
    std::string head(16, '\0');
    if (stored < head.size()) return damaged("no header");
    ZORVIK_TRY(read_stored(file, 0, head.data(), head.size()));
    // The header repeats what the ZF entry says; size and block size must agree in both before
    // either is used. Byte 12 is the header's length in 4-byte units, so 4 is the 16 bytes just
    // read.
    const unsigned log2 = byte_at(head, 13);
    if (std::string_view(head).substr(0, 8) != kMagic || le32(head, 8) != z.size || log2 != z.block_log2 ||
        byte_at(head, 12) < 4) {
        return damaged("the header does not match the file's entry");
    }
    // Allows blocks of 32, 64 and 128 KiB, which also bounds the buffers below.
    if (log2 < 15 || log2 > 17) return damaged(fmt::format("block size 2^{}", log2));
    // Has to come before the next division: with offset 0 and length 0, offset + len - 1 would
    // wrap.
    if (len == 0) return {};
    const std::uint64_t block_size = 1ull << log2;
    // With 32768-byte blocks, offset 40000 and length 30000 give first = 1 and last = 69999 /
    // 32768 = 2.
    const std::uint64_t first = offset / block_size, last = (offset + len - 1) / block_size;
    // The offsets of the blocks asked for, and of the end of the last.
    const std::uint64_t table = std::uint64_t{byte_at(head, 12)} * 4;
    // One pointer more than there are blocks, since a block ends where the next begins. Blocks 1
    // and 2 need the three pointers 1 to 3.
    const std::uint64_t count = last - first + 2;
    if (table + (last + 2) * 4 > stored) return damaged("the block table is cut off");
    std::string pointers(static_cast<std::size_t>(count * 4), '\0');
    ZORVIK_TRY(read_stored(file, table + first * 4, pointers.data(), pointers.size()));
    std::string packed;
    std::string plain(static_cast<std::size_t>(block_size) + 1, '\0');
    std::size_t done = 0;
    for (std::uint64_t b = first; b <= last; ++b) {
        const std::uint64_t from = le32(pointers, static_cast<std::size_t>((b - first) * 4));
        const std::uint64_t to = le32(pointers, static_cast<std::size_t>((b - first + 1) * 4));
        const std::uint64_t block_start = b * block_size;
        // The last block of a file is shorter: with a size of 70000, block 2 starts at 65536 and
        // holds 4464 bytes.
        const auto want = static_cast<std::size_t>(std::min(block_size, z.size - block_start));
        // Pointers come from the image, so they must rise and stay within the stored data; the
        // last test limits how much is allocated for one block.
        if (to < from || to > stored || to - from > 2 * block_size + 1024) return damaged("a block lies out of place");
        if (to == from) {
            std::fill_n(plain.data(), want, '\0');  // a block of zeros is not stored
        } else {
            packed.resize(static_cast<std::size_t>(to - from));
            ZORVIK_TRY(read_stored(file, from, packed.data(), packed.size()));
            auto dec = codec::open_decoder(codec::Format::Zlib, std::make_unique<codec::MemoryReader>(packed));
            if (!dec) return damaged(dec.error().text);
            // Read to the end of the stream, so that its checksum is checked;
            // the byte of room past the block shows a block that is too long.
            std::size_t got = 0;
            for (;;) {
                auto n = (*dec)->read(plain.data() + got, want + 1 - got);
                if (!n) return damaged(n.error().text);
                if (*n == 0) break;
                got += *n;
                if (got > want) break;
            }
            if (got != want) return damaged(fmt::format("block {} holds {} bytes, not {}", b, got, want));
        }
        // Cuts the block to the part asked for. In the example above, block 1 gives 40000 to 65536
        // (25536 bytes from 7232 on) and block 2 gives 65536 to 70000 (4464), together 30000.
        const std::uint64_t lo = std::max(offset, block_start);
        const std::uint64_t hi = std::min<std::uint64_t>(offset + len, block_start + want);
        std::copy_n(plain.data() + (lo - block_start), hi - lo, buf + done);
        done += static_cast<std::size_t>(hi - lo);
    }
    if (done != len) return damaged("it ends early");
    return {};
}

// Reads the bytes as they lie on the image, with offsets counted over all extents joined together.
// read_zisofs uses it for the header, the table and the packed blocks.
std::expected<void, std::string> IsoImage::read_stored(const IsoRecord& file, std::uint64_t offset, char* buf,
                                                       std::size_t len) const {
    if (auto r = check_extents(file); !r) return r;
    std::uint64_t skip = offset;
    std::size_t done = 0;
    for (const auto& e : file.extents) {
        if (done == len) break;
        // Passes over whole extents before the offset: with lengths 4096 and 1000, offset 5000
        // skips the first and leaves 904 to skip in the second.
        if (skip >= e.length) {
            skip -= e.length;
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(e.length - skip, len - done));
        if (auto r = read_at(std::uint64_t{e.block} * kBlockSize + skip, buf + done, n); !r) return r;
        done += n;
        // Only the first extent read from starts partway in; the following ones are read from
        // their beginning.
        skip = 0;
    }
    if (done != len) return std::unexpected(fmt::format("{} ends before byte {}", file.name, offset + len));
    return {};
}

}  // namespace zorvik::isovane
