/*
 * Turns entry metadata and data into a tar stream of 512-byte blocks, pushed to the ByteWriter as
 * they are made. An entry takes write_header, then write_data in pieces of whatever length, then
 * end_data; finish comes once, after the last entry. These calls share data_written_: the header
 * resets it, the data raises it and the padding is worked out from it. A name is checked before
 * its header goes out.
 */
#include "tar_writer.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "zorvik/base/try.hpp"

namespace zorvik::tarvane {

namespace {
std::expected<void, std::string> text_of(codec::CodecResult<void> r) {
    if (!r) return std::unexpected(std::move(r.error().text));
    return {};
}
}  // namespace

namespace {

constexpr std::size_t kBlock = 512;

// Octal with a terminating zero byte when it fits, else GNU base-256.
void put_number(char* field, std::size_t len, std::uint64_t value) {
    // The field keeps len - 1 octal digits of three bits each: 8 bytes hold up to 2097151, 12
    // bytes up to one less than 8 GiB.
    std::uint64_t octal_max = (std::uint64_t{1} << (3 * (len - 1))) - 1;
    if (len - 1 >= 22 || value <= octal_max) {
        std::string digits = fmt::format("{:0{}o}", value, len - 1);
        std::memcpy(field, digits.data(), len - 1);
        field[len - 1] = '\0';
        return;
    }
    std::memset(field, 0, len);
    // Big-endian from the last byte, stopping short of byte 0, which takes the marker: 5000000 in
    // 8 bytes becomes 80 00 00 00 00 4c 4b 40.
    for (std::size_t i = len; i-- > 1;) {
        field[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    field[0] = static_cast<char>(0x80);
}

void put_signed(char* field, std::size_t len, std::int64_t value) {
    if (value >= 0) {
        put_number(field, len, static_cast<std::uint64_t>(value));
        return;
    }
    auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = len; i-- > 0;) {
        field[i] = static_cast<char>(v & 0xff);
        // Shifting in ones keeps the sign once the eight bytes of the value are used up: -5 in 12
        // bytes is eleven ff and a final fb.
        v = (v >> 8) | (std::uint64_t{0xff} << 56);
    }
}

void fill_header(char* h, std::string_view name, char type, const TarHeaderFields& f) {
    std::memset(h, 0, kBlock);
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    put_number(h + 100, 8, f.mode);
    put_number(h + 108, 8, f.uid);
    put_number(h + 116, 8, f.gid);
    put_number(h + 124, 12, f.size);
    put_signed(h + 136, 12, f.mtime);
    h[156] = type;
    std::memcpy(h + 257, "ustar  ", 8);  // GNU magic and version: "ustar" ' ' ' ' '\0'
    if (type == '3' || type == '4') {
        put_number(h + 329, 8, f.dev_major);
        put_number(h + 337, 8, f.dev_minor);
    }
    // The checksum counts its own field as eight spaces and must come after the other fields are
    // set. The largest sum, 512 * 255 = 130560, is 377000 in octal, so six digits are enough.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(h[i]);
    std::string cks = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, cks.data(), 6);
    h[154] = '\0';
    h[155] = ' ';
}

}  // namespace

std::expected<std::string, std::string> tar_entry_name(std::string_view name) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("{} when setting path for {}", why, name));
    };
    if (name.find('\0') != std::string_view::npos) return fail("provided value contains a nul byte");
    if (!name.empty() && name.front() == '/') return fail("paths in archives must be relative");
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto slash = name.find('/', start);
        std::string_view piece = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece == "..") return fail("paths in archives must not have `..`");
        if (!piece.empty() && piece != ".") parts.push_back(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string out;
    if (parts.empty()) {
        // Only "." pieces: the archive's own folder, as "."; nothing at all is refused.
        if (name.empty()) return fail("paths in archives must have at least one component");
        out = ".";
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    // The pieces carry no slashes, so the final one is put back here: "d//" gives "d/" and "./"
    // stays "./".
    if (name.size() > 1 && name.back() == '/') out += '/';
    return out;
}

std::expected<void, std::string> TarWriter::write_header(const TarHeaderFields& fields) {
    ZORVIK_TRY_ASSIGN(auto name, tar_entry_name(fields.name));
    char h[kBlock];
    if (name.size() > 100) {
        TarHeaderFields ln;
        // The terminating zero byte counts: a 152-byte name declares 153 and is padded to 512.
        ln.size = name.size() + 1;
        fill_header(h, "././@LongLink", 'L', ln);
        if (auto r = out_.write(h, kBlock); !r) return std::unexpected(r.error().text);
        std::string data = name;
        data.push_back('\0');
        data.resize((data.size() + kBlock - 1) / kBlock * kBlock, '\0');
        if (auto r = out_.write(data.data(), data.size()); !r) return std::unexpected(r.error().text);
    }
    fill_header(h, name, fields.type, fields);
    data_written_ = 0;
    return text_of(out_.write(h, kBlock));
}

std::expected<void, std::string> TarWriter::write_data(const char* data, std::size_t n) {
    data_written_ += n;
    return text_of(out_.write(data, n));
}

std::expected<void, std::string> TarWriter::end_data() {
    // After 1000 bytes, 488 lie in the last block and 24 are missing; the outer % turns 512 into 0
    // when the data ends on a boundary.
    std::size_t pad = (kBlock - data_written_ % kBlock) % kBlock;
    data_written_ = 0;
    if (pad == 0) return {};
    static const char zeros[kBlock] = {};
    return text_of(out_.write(zeros, pad));
}

std::expected<void, std::string> TarWriter::finish() {
    static const char zeros[2 * kBlock] = {};
    return text_of(out_.write(zeros, sizeof zeros));
}

}  // namespace zorvik::tarvane
