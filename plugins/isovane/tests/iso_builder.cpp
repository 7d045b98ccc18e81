/*
 * Builds ISO 9660 images in memory from parts the caller places by hand. record() and dir_data()
 * turn entries into directory blocks, with system use entries joined beforehand as plain strings,
 * and ImageBuilder holds the bytes put at each block until finish() lays them over the
 * descriptors. Nothing here checks that lengths and block numbers agree, so a test can describe a
 * broken image.
 */
#include "iso_builder.hpp"

#include <algorithm>

namespace zorvik::isovane::testing {

namespace {

// ISO 9660 stores such a number twice, low byte first and then high byte first: 2048 becomes 00 08
// 00 00 00 00 08 00. The eight bytes must already exist in the string.
void both32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<char>(v >> (8 * i));
        out[at + 7 - i] = static_cast<char>(v >> (8 * i));
    }
}

void both16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v);
    out[at + 1] = static_cast<char>(v >> 8);
    out[at + 2] = static_cast<char>(v >> 8);
    out[at + 3] = static_cast<char>(v);
}

// Despite the name this gives eight bytes, the number in both byte orders, as the Rock Ridge
// fields need it.
std::string le32(std::uint32_t v) {
    std::string s(8, '\0');
    both32(s, 0, v);
    return s;
}

}  // namespace

std::string record(const Rec& rec) {
    std::size_t fi = rec.id.size();
    // An identifier of even length gets a zero byte after it, so that the system use area starts
    // at an even offset; an 11-byte name needs none and gives 33 + 11 = 44. The total is stored in
    // one byte, so it has to stay below 256.
    std::size_t len = 33 + fi + (fi % 2 == 0 ? 1 : 0) + rec.system_use.size();
    if (len % 2) ++len;
    std::string out(len, '\0');
    out[0] = static_cast<char>(len);
    both32(out, 2, rec.block);
    both32(out, 10, rec.length);
    out[18] = 120;  // 2020
    out[19] = 1;
    out[20] = 1;
    out[25] = static_cast<char>(rec.flags);
    both16(out, 28, 1);
    out[32] = static_cast<char>(fi);
    out.replace(33, fi, rec.id);
    out.replace(33 + fi + (fi % 2 == 0 ? 1 : 0), rec.system_use.size(), rec.system_use);
    return out;
}

std::string dir_data(const std::vector<Rec>& records) {
    std::string out;
    std::size_t in_block = 0;
    for (const auto& r : records) {
        std::string raw = record(r);
        // A block filled exactly leaves in_block at 2048; the next record then adds no padding and
        // only resets the count.
        if (in_block + raw.size() > 2048) {
            out.append(2048 - in_block, '\0');
            in_block = 0;
        }
        out += raw;
        in_block += raw.size();
    }
    out.append((2048 - out.size() % 2048) % 2048, '\0');
    if (out.empty()) out.assign(2048, '\0');
    return out;
}

std::string su(const std::string& sig, const std::string& data) {
    std::string out = sig;
    out += static_cast<char>(4 + data.size());
    out += '\1';
    return out + data;
}

std::string sp_entry(std::uint8_t skip) { return su("SP", std::string("\xBE\xEF", 2) + static_cast<char>(skip)); }

std::string nm_entry(const std::string& name, std::uint8_t flags) {
    return su("NM", std::string(1, static_cast<char>(flags)) + name);
}

std::string px_entry(std::uint32_t mode) { return su("PX", le32(mode) + le32(1) + le32(0) + le32(0) + le32(0)); }

std::string ce_entry(std::uint32_t block, std::uint32_t offset, std::uint32_t length) {
    return su("CE", le32(block) + le32(offset) + le32(length));
}

std::string tf_entry(int year, int month, int day, int hour, int minute, int second) {
    std::string t;
    t += '\x02';
    t += static_cast<char>(year - 1900);
    t += static_cast<char>(month);
    t += static_cast<char>(day);
    t += static_cast<char>(hour);
    t += static_cast<char>(minute);
    t += static_cast<char>(second);
    t += '\0';
    return su("TF", t);
}

std::string sl_entry(const std::vector<std::pair<std::uint8_t, std::string>>& components, std::uint8_t flags) {
    std::string d(1, static_cast<char>(flags));
    for (const auto& [f, c] : components) {
        d += static_cast<char>(f);
        d += static_cast<char>(c.size());
        d += c;
    }
    return su("SL", d);
}

std::uint32_t ImageBuilder::alloc(std::size_t bytes) {
    std::uint32_t b = next_;
    // Rounds up to whole blocks and gives even an empty request one: 1000 bytes take one block,
    // 2049 take two.
    next_ += static_cast<std::uint32_t>(std::max<std::size_t>(1, (bytes + 2047) / 2048));
    return b;
}

void ImageBuilder::put(std::uint32_t block, const std::string& data) { blocks_[block] = data; }

std::string ImageBuilder::finish() const {
    std::uint64_t end = 20;
    for (const auto& [b, d] : blocks_) end = std::max<std::uint64_t>(end, b + (d.size() + 2047) / 2048);
    std::string img(end * 2048, '\0');
    auto descriptor = [&](std::uint32_t block, char type, std::pair<std::uint32_t, std::uint32_t> root) {
        std::string vd(2048, '\0');
        vd[0] = type;
        vd.replace(1, 5, "CD001");
        vd[6] = 1;
        if (type == 1 || type == 2) {
            both32(vd, 80, static_cast<std::uint32_t>(end));
            both16(vd, 128, 2048);
            // The one-byte identifier makes this record exactly 33 + 1 = 34 bytes, the width of
            // the field, so the descriptor keeps its 2048 bytes.
            vd.replace(156, 34, record({std::string(1, '\0'), root.first, root.second, 0x02, {}}));
        }
        if (type == 2) vd.replace(88, escape_.size(), escape_);
        img.replace(std::size_t{block} * 2048, 2048, vd);
    };
    descriptor(16, 1, primary_);
    if (has_supplementary_) {
        descriptor(17, 2, supplementary_);
        descriptor(18, static_cast<char>(255), {});
    } else {
        descriptor(17, static_cast<char>(255), {});
    }
    // Written after the descriptors, so data put at blocks 16 to 18 replaces them. Where two
    // pieces overlap, the one at the higher block wins, since the map is walked in order.
    for (const auto& [b, d] : blocks_) img.replace(std::size_t{b} * 2048, d.size(), d);
    return img;
}

}  // namespace zorvik::isovane::testing
