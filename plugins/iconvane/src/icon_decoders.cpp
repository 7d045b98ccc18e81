#include "icon_decoders.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "codecs.hpp"
#include "jpeg2000.hpp"
#include "raster.hpp"

#include "zorvik/base/bytes.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/plugin_protocol/renderer.hpp"

namespace zorvik::iconvane {

namespace pp = plugin_protocol;
using imagevane::check_allocation;

namespace {

using base::be32;
using base::le16;
using base::le32;

bool is_png(std::string_view b) { return b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }

std::expected<pp::ImageFrame, std::string> to_frame(std::expected<imagevane::Raster, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return pp::ImageFrame{std::move(r->rgba), 0, r->width, r->height};
}

// A PNG element is shrunk while it is decoded to what the host's output
// segment can hold of one picture: the container is shrunk to fit it anyway.
std::expected<pp::ImageFrame, std::string> png_frame(std::string_view b) {
    return to_frame(imagevane::decode_png(b, [](std::uint32_t w, std::uint32_t h) {
        auto room = pp::frame_pixel_budget(pp::kDefaultRenderCapacity, 1);
        if (std::uint64_t{w} * h <= room) return std::pair{w, h};
        auto size = pp::fit_pixel_budget_strict(w, h, room);
        return std::pair{size.width, size.height};
    }));
}

// The pictures decoded so far and the next one must stay in the limit
// together with the output.
bool within_limit(const std::vector<pp::ImageFrame>& frames, const pp::ImageFrame& next) {
    std::uint64_t held = next.pixels.size();
    for (const auto& f : frames) held += f.pixels.size();
    return held + imagevane::kOutputReserve <= imagevane::kAllocationLimit;
}

std::expected<pp::ImageFrame, std::string> jpeg2000_frame(std::string_view b) { return to_frame(decode_jpeg2000(b)); }

// Bit i of a bitmap row, the first bit being the high one of its first byte.
bool bit_set(std::string_view bits, std::size_t i) {
    return (static_cast<unsigned char>(bits[i / 8]) >> (7 - i % 8)) & 1;
}

// A device-independent bitmap of an icon entry: header, palette, colour rows
// and the 1-bit transparency mask, rows from the bottom.
std::expected<pp::ImageFrame, std::string> dib_frame(std::string_view b) {
    if (b.size() < 40) return std::unexpected(std::string("bitmap header is cut short"));
    std::uint32_t header = le32(b, 0);
    auto width = static_cast<std::int32_t>(le32(b, 4));
    auto height2 = static_cast<std::int32_t>(le32(b, 8));
    std::uint32_t bpp = le16(b, 14);
    std::uint32_t compression = le32(b, 16);
    std::uint32_t used = le32(b, 32);
    if (header < 40 || header > b.size()) return std::unexpected(std::string("bad bitmap header size"));
    if (width <= 0 || height2 <= 0 || height2 % 2 != 0) return std::unexpected(std::string("bad bitmap size"));
    auto w = static_cast<std::uint32_t>(width);
    auto h = static_cast<std::uint32_t>(height2 / 2);
    if (compression != 0 && !(compression == 3 && bpp == 32)) {
        return std::unexpected(fmt::format("bitmap compression {} is not supported", compression));
    }
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) {
        return std::unexpected(fmt::format("bitmap of {} bits per pixel is not supported", bpp));
    }
    ZORVIK_TRY(check_allocation(w, h, 4));
    // A 40-byte header with bit fields is followed by the three colour masks.
    std::size_t at = header + (compression == 3 && header == 40 ? 12 : 0);
    if (at > b.size()) return std::unexpected(std::string("bitmap header is cut short"));
    std::size_t colours = bpp <= 8 ? (used ? used : (1u << bpp)) : 0;
    if (colours > 256) return std::unexpected(std::string("bad palette size"));
    if (b.size() - std::min(b.size(), at) < colours * 4) return std::unexpected(std::string("palette is cut short"));
    std::string_view palette = b.substr(at, colours * 4);
    at += colours * 4;
    std::size_t stride = ((std::size_t{w} * bpp + 31) / 32) * 4;
    std::size_t mask_stride = ((std::size_t{w} + 31) / 32) * 4;
    if ((b.size() - std::min(b.size(), at)) / h < stride)
        return std::unexpected(std::string("pixel data is cut short"));
    std::string_view rows = b.substr(at, stride * h);
    at += stride * h;
    // Some writers leave the mask out of 32-bit entries.
    std::string_view mask = b.size() - std::min(b.size(), at) >= mask_stride * h ? b.substr(at, mask_stride * h) : "";

    pp::ImageFrame f{std::string(std::size_t{w} * h * 4, '\0'), 0, w, h};
    auto* out = reinterpret_cast<unsigned char*>(f.pixels.data());
    bool any_alpha = false;
    for (std::uint32_t y = 0; y < h; ++y) {
        std::string_view row = rows.substr(std::size_t{h - 1 - y} * stride, stride);
        for (std::uint32_t x = 0; x < w; ++x) {
            unsigned char* p = out + (std::size_t{y} * w + x) * 4;
            auto byte = [&](std::size_t i) { return static_cast<unsigned char>(row[i]); };
            if (bpp <= 8) {
                std::size_t bit = std::size_t{x} * bpp;
                unsigned index = (byte(bit / 8) >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                if (index < colours) {
                    p[0] = static_cast<unsigned char>(palette[index * 4 + 2]);
                    p[1] = static_cast<unsigned char>(palette[index * 4 + 1]);
                    p[2] = static_cast<unsigned char>(palette[index * 4 + 0]);
                }
                p[3] = 255;
            } else {
                std::size_t i = std::size_t{x} * (bpp / 8);
                p[0] = byte(i + 2);
                p[1] = byte(i + 1);
                p[2] = byte(i);
                p[3] = bpp == 32 ? byte(i + 3) : 255;
                any_alpha = any_alpha || (bpp == 32 && p[3] != 0);
            }
        }
    }
    // The mask makes pixels transparent, unless a 32-bit picture carries
    // its own alpha.
    if (!mask.empty() && !(bpp == 32 && any_alpha)) {
        for (std::uint32_t y = 0; y < h; ++y) {
            std::string_view row = mask.substr(std::size_t{h - 1 - y} * mask_stride, mask_stride);
            for (std::uint32_t x = 0; x < w; ++x) {
                bool clear = bit_set(row, x);
                out[(std::size_t{y} * w + x) * 4 + 3] = clear ? 0 : 255;
            }
        }
    } else if (bpp == 32 && !any_alpha) {
        for (std::size_t i = 3; i < f.pixels.size(); i += 4) out[i] = 255;
    }
    return f;
}

}  // namespace

std::expected<std::vector<pp::ImageFrame>, std::string> decode_ico(std::string_view b) {
    auto read_error = [](std::string text) { return std::unexpected(fmt::format("read ico: {}", text)); };
    if (b.size() < 6) return read_error("icon directory is cut short");
    if (le16(b, 0) != 0 || le16(b, 2) != 1) return read_error("not an icon directory");
    std::uint32_t count = le16(b, 4);
    if (b.size() - 6 < std::size_t{count} * 16) return read_error("icon directory is cut short");
    std::vector<pp::ImageFrame> frames;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t e = 6 + std::size_t{i} * 16;
        std::uint32_t size = le32(b, e + 8);
        std::uint32_t offset = le32(b, e + 12);
        auto entry_error = [](std::string text) { return std::unexpected(fmt::format("decode ico entry: {}", text)); };
        if (offset > b.size() || size > b.size() - offset) return entry_error("image data lies outside the file");
        std::string_view data = b.substr(offset, size);
        auto frame = is_png(data) ? png_frame(data) : dib_frame(data);
        if (!frame) return entry_error(frame.error());
        if (!within_limit(frames, *frame)) {
            return entry_error(
                fmt::format("the pictures need more than the limit of {} bytes", imagevane::kAllocationLimit));
        }
        frames.push_back(std::move(*frame));
    }
    return frames;
}

namespace {

using Palette4 = std::array<std::array<unsigned char, 3>, 16>;
using Palette8 = std::array<std::array<unsigned char, 3>, 256>;

// The 16 colours of the classic 4-bit system palette, white first.
constexpr Palette4 kPalette4 = {{{0xFF, 0xFF, 0xFF},
                                 {0xFC, 0xF3, 0x05},
                                 {0xFF, 0x64, 0x02},
                                 {0xDD, 0x08, 0x06},
                                 {0xF2, 0x08, 0x84},
                                 {0x46, 0x00, 0xA5},
                                 {0x00, 0x00, 0xD4},
                                 {0x02, 0xAB, 0xEA},
                                 {0x1F, 0xB7, 0x14},
                                 {0x00, 0x64, 0x11},
                                 {0x56, 0x2C, 0x05},
                                 {0x90, 0x71, 0x3A},
                                 {0xC0, 0xC0, 0xC0},
                                 {0x80, 0x80, 0x80},
                                 {0x40, 0x40, 0x40},
                                 {0x00, 0x00, 0x00}}};

// The classic 8-bit system palette: the 6 x 6 x 6 colour cube of the steps
// FF, CC, 99, 66, 33, 00 from white down (red slowest, blue fastest) without
// its black, then ramps of the ten other multiples of 0x11 from EE down to
// 11 in red, green, blue and grey, then black.
constexpr Palette8 make_palette8() {
    Palette8 p{};
    std::size_t i = 0;
    for (int r = 5; r >= 0; --r) {
        for (int g = 5; g >= 0; --g) {
            for (int b = 5; b >= 0; --b) {
                if (r == 0 && g == 0 && b == 0) continue;
                p[i++] = {static_cast<unsigned char>(r * 0x33), static_cast<unsigned char>(g * 0x33),
                          static_cast<unsigned char>(b * 0x33)};
            }
        }
    }
    for (int channel = 0; channel < 4; ++channel) {
        for (int step = 0xEE; step > 0; step -= 0x11) {
            if (step % 0x33 == 0) continue;  // already in the cube
            auto v = static_cast<unsigned char>(step);
            p[i++] = channel == 3   ? std::array<unsigned char, 3>{v, v, v}
                     : channel == 0 ? std::array<unsigned char, 3>{v, 0, 0}
                     : channel == 1 ? std::array<unsigned char, 3>{0, v, 0}
                                    : std::array<unsigned char, 3>{0, 0, v};
        }
    }
    p[i] = {0, 0, 0};
    return p;
}
constexpr Palette8 kPalette8 = make_palette8();
static_assert(kPalette8[214][2] == 0x33 && kPalette8[215][0] == 0xEE && kPalette8[254][0] == 0x11);

const std::vector<IcnsType> kIcnsTypes = {
    {"ICON", IcnsStorage::Mono, "", 32, 32},         {"icm4", IcnsStorage::Palette4, "icm#", 16, 12},
    {"icm8", IcnsStorage::Palette8, "icm#", 16, 12}, {"ics4", IcnsStorage::Palette4, "ics#", 16, 16},
    {"ics8", IcnsStorage::Palette8, "ics#", 16, 16}, {"icl4", IcnsStorage::Palette4, "ICN#", 32, 32},
    {"icl8", IcnsStorage::Palette8, "ICN#", 32, 32}, {"ich4", IcnsStorage::Palette4, "ich#", 48, 48},
    {"ich8", IcnsStorage::Palette8, "ich#", 48, 48}, {"is32", IcnsStorage::Rgb, "s8mk", 16, 16},
    {"il32", IcnsStorage::Rgb, "l8mk", 32, 32},      {"ih32", IcnsStorage::Rgb, "h8mk", 48, 48},
    {"it32", IcnsStorage::Rgb, "t8mk", 128, 128},    {"icp4", IcnsStorage::Encoded, "", 0, 0},
    {"icp5", IcnsStorage::Encoded, "", 0, 0},        {"icp6", IcnsStorage::Encoded, "", 0, 0},
    {"ic07", IcnsStorage::Encoded, "", 0, 0},        {"ic08", IcnsStorage::Encoded, "", 0, 0},
    {"ic09", IcnsStorage::Encoded, "", 0, 0},        {"ic10", IcnsStorage::Encoded, "", 0, 0},
    {"ic11", IcnsStorage::Encoded, "", 0, 0},        {"ic12", IcnsStorage::Encoded, "", 0, 0},
    {"ic13", IcnsStorage::Encoded, "", 0, 0},        {"ic14", IcnsStorage::Encoded, "", 0, 0},
};

// The 24-bit RGB icon: per channel, runs of literal bytes or of one
// repeated byte; or the raw channels when the data is exactly their size.
std::optional<std::string> unpack_rgb(std::string_view data, std::uint32_t side) {
    std::size_t n = std::size_t{side} * side;
    std::string planes(n * 3, '\0');
    if (data.size() == n * 4) {  // uncompressed ARGB words
        for (std::size_t i = 0; i < n; ++i) {
            for (int c = 0; c < 3; ++c) planes[c * n + i] = data[i * 4 + 1 + c];
        }
        return planes;
    }
    std::size_t at = 0, put = 0;
    while (put < planes.size()) {
        if (at >= data.size()) return std::nullopt;
        auto code = static_cast<unsigned char>(data[at++]);
        if (code < 0x80) {
            std::size_t len = code + 1u;
            if (data.size() - at < len || planes.size() - put < len) return std::nullopt;
            std::memcpy(planes.data() + put, data.data() + at, len);
            at += len;
            put += len;
        } else {
            std::size_t len = code - 0x80u + 3u;
            if (at >= data.size() || planes.size() - put < len) return std::nullopt;
            std::memset(planes.data() + put, data[at++], len);
            put += len;
        }
    }
    return planes;
}

}  // namespace

const std::vector<IcnsType>& icns_image_types() { return kIcnsTypes; }

const IcnsType* find_icns_type(std::string_view type) {
    for (const auto& t : kIcnsTypes) {
        if (t.type == type) return &t;
    }
    return nullptr;
}

const Palette4& icns_palette4() { return kPalette4; }
const Palette8& icns_palette8() { return kPalette8; }

std::expected<pp::ImageFrame, std::string> decode_icns_image(const IcnsType& t, std::string_view data,
                                                             std::optional<std::string_view> mask) {
    if (t.storage == IcnsStorage::Encoded) {
        if (is_png(data)) return png_frame(data);
        if (is_jpeg2000(data)) return jpeg2000_frame(data);
        return std::unexpected(std::string("neither PNG nor JPEG 2000"));
    }
    std::size_t n = std::size_t{t.width} * t.height;
    if (!t.mask.empty() && !mask) return std::unexpected(fmt::format("the {} mask is missing", t.mask));
    pp::ImageFrame f{std::string(n * 4, '\0'), 0, t.width, t.height};
    auto* out = reinterpret_cast<unsigned char*>(f.pixels.data());
    switch (t.storage) {
        case IcnsStorage::Mono: {
            if (data.size() != n / 8) return std::unexpected(std::string("1-bit icon of the wrong size"));
            for (std::size_t i = 0; i < n; ++i) {
                unsigned char v = bit_set(data, i) ? 0 : 255;
                out[i * 4] = out[i * 4 + 1] = out[i * 4 + 2] = v;
                out[i * 4 + 3] = 255;
            }
            return f;
        }
        case IcnsStorage::Palette4:
        case IcnsStorage::Palette8: {
            bool four = t.storage == IcnsStorage::Palette4;
            if (data.size() != (four ? n / 2 : n))
                return std::unexpected(std::string("palette icon of the wrong size"));
            // The mask element holds a 1-bit picture and then the mask itself.
            if (mask->size() != n / 4) return std::unexpected(std::string("1-bit mask of the wrong size"));
            std::string_view bits = mask->substr(n / 8);
            for (std::size_t i = 0; i < n; ++i) {
                auto byte = static_cast<unsigned char>(data[four ? i / 2 : i]);
                const auto& colour = four ? kPalette4[i % 2 == 0 ? byte >> 4 : byte & 0x0F] : kPalette8[byte];
                out[i * 4] = colour[0];
                out[i * 4 + 1] = colour[1];
                out[i * 4 + 2] = colour[2];
                out[i * 4 + 3] = bit_set(bits, i) ? 255 : 0;
            }
            return f;
        }
        case IcnsStorage::Rgb: {
            if (mask->size() != n) return std::unexpected(std::string("8-bit mask of the wrong size"));
            // it32 data begins with four zero bytes.
            std::string_view rgb = t.type == "it32" && data.size() >= 4 ? data.substr(4) : data;
            auto planes = unpack_rgb(rgb, t.width);
            if (!planes) return std::unexpected(std::string("RGB data is damaged"));
            for (std::size_t i = 0; i < n; ++i) {
                out[i * 4] = static_cast<unsigned char>((*planes)[i]);
                out[i * 4 + 1] = static_cast<unsigned char>((*planes)[n + i]);
                out[i * 4 + 2] = static_cast<unsigned char>((*planes)[2 * n + i]);
                out[i * 4 + 3] = static_cast<unsigned char>((*mask)[i]);
            }
            return f;
        }
        case IcnsStorage::Encoded:
            break;
    }
    return std::unexpected(std::string("unknown image type"));
}

std::expected<std::vector<pp::ImageFrame>, std::string> decode_icns(std::string_view b) {
    auto read_error = [](std::string text) { return std::unexpected(fmt::format("read icns: {}", text)); };
    if (b.size() < 8 || b.substr(0, 4) != "icns") return read_error("not an icon family");
    std::uint32_t total = be32(b, 4);
    if (total < 8 || total > b.size()) return read_error("family length does not match the file");
    struct Element {
        std::string_view type;
        std::string_view data;
    };
    std::vector<Element> elements;
    for (std::size_t at = 8; at < total;) {
        if (total - at < 8) return read_error("element header is cut short");
        std::uint32_t len = be32(b, at + 4);
        if (len < 8) return read_error(fmt::format("element length {} is below 8", len));
        if (len > total - at) return read_error("element runs past the family");
        elements.push_back({b.substr(at, 4), b.substr(at + 8, len - 8)});
        at += len;
    }
    auto find = [&](std::string_view type) -> std::optional<std::string_view> {
        for (const auto& e : elements) {
            if (e.type == type) return e.data;
        }
        return std::nullopt;
    };
    std::vector<pp::ImageFrame> frames;
    for (const auto& e : elements) {
        const IcnsType* t = find_icns_type(e.type);
        if (!t) continue;
        std::optional<std::string_view> mask;
        if (!t->mask.empty()) {
            mask = find(t->mask);
            if (!mask) continue;  // offered only with its mask
        }
        auto f = decode_icns_image(*t, e.data, mask);
        if (f && within_limit(frames, *f)) frames.push_back(std::move(*f));
    }
    return frames;
}

}  // namespace zorvik::iconvane
