#include "icon_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "codecs.hpp"
#include "raster.hpp"

#include "zorvik/base/try.hpp"

namespace zorvik::iconvane {

namespace pp = plugin_protocol;
using imagevane::check_allocation;

namespace {

std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }
std::uint32_t be32(std::string_view b, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

bool is_png(std::string_view b) { return b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }

std::expected<pp::ImageFrame, std::string> png_frame(std::string_view b) {
    auto r = imagevane::decode_png(b);
    if (!r) return std::unexpected(r.error());
    return pp::ImageFrame{std::move(r->rgba), 0, r->width, r->height};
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
    std::size_t at = header + (compression == 3 && header == 40 ? 12 : 0);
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
                bool clear = (static_cast<unsigned char>(row[x / 8]) >> (7 - x % 8)) & 1;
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
        frames.push_back(std::move(*frame));
    }
    return frames;
}

namespace {

struct RgbType {
    const char* type;
    const char* mask;
    std::uint32_t side;
};
constexpr RgbType kRgbTypes[] = {
    {"is32", "s8mk", 16}, {"il32", "l8mk", 32}, {"ih32", "h8mk", 48}, {"it32", "t8mk", 128}};
constexpr const char* kPngTypes[] = {"icp4", "icp5", "icp6", "ic07", "ic08", "ic09",
                                     "ic10", "ic11", "ic12", "ic13", "ic14"};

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
    auto find = [&](std::string_view type) -> const Element* {
        for (const auto& e : elements) {
            if (e.type == type) return &e;
        }
        return nullptr;
    };
    std::vector<pp::ImageFrame> frames;
    for (const auto& e : elements) {
        if (std::find(std::begin(kPngTypes), std::end(kPngTypes), e.type) != std::end(kPngTypes)) {
            // JPEG 2000 payloads have no decoder here and are skipped.
            if (!is_png(e.data)) continue;
            if (auto f = png_frame(e.data)) frames.push_back(std::move(*f));
            continue;
        }
        if (e.type == "ICON" && e.data.size() == 128) {
            pp::ImageFrame f{std::string(32uz * 32 * 4, '\0'), 0, 32, 32};
            for (std::size_t i = 0; i < 32uz * 32; ++i) {
                bool black = (static_cast<unsigned char>(e.data[i / 8]) >> (7 - i % 8)) & 1;
                unsigned char v = black ? 0 : 255;
                f.pixels[i * 4] = f.pixels[i * 4 + 1] = f.pixels[i * 4 + 2] = static_cast<char>(v);
                f.pixels[i * 4 + 3] = static_cast<char>(255);
            }
            frames.push_back(std::move(f));
            continue;
        }
        for (const auto& t : kRgbTypes) {
            if (e.type != t.type) continue;
            const Element* mask = find(t.mask);
            std::size_t n = std::size_t{t.side} * t.side;
            if (!mask || mask->data.size() != n) break;
            // it32 data begins with four zero bytes.
            std::string_view data = e.type == "it32" && e.data.size() >= 4 ? e.data.substr(4) : e.data;
            auto planes = unpack_rgb(data, t.side);
            if (!planes) break;
            pp::ImageFrame f{std::string(n * 4, '\0'), 0, t.side, t.side};
            for (std::size_t i = 0; i < n; ++i) {
                f.pixels[i * 4] = (*planes)[i];
                f.pixels[i * 4 + 1] = (*planes)[n + i];
                f.pixels[i * 4 + 2] = (*planes)[2 * n + i];
                f.pixels[i * 4 + 3] = mask->data[i];
            }
            frames.push_back(std::move(f));
            break;
        }
    }
    return frames;
}

std::expected<std::string, std::string> render_icons(const std::string& input, std::uint64_t capacity) {
    std::string_view b = input;
    std::expected<std::vector<pp::ImageFrame>, std::string> frames;
    const char* empty_text = nullptr;
    if (b.size() >= 4 && b.substr(0, 4) == std::string_view("\0\0\1\0", 4)) {
        frames = decode_ico(b);
        empty_text = "ico file has no entries";
    } else if (b.size() >= 4 && b.substr(0, 4) == "icns") {
        frames = decode_icns(b);
        empty_text = "icns file has no icons";
    } else {
        return std::unexpected(std::string("unknown icon format"));
    }
    if (!frames) return std::unexpected(frames.error());
    if (frames->empty()) return std::unexpected(std::string(empty_text));
    std::stable_sort(frames->begin(), frames->end(), [](const pp::ImageFrame& a, const pp::ImageFrame& b) {
        return static_cast<std::uint32_t>(a.width * a.height) < static_cast<std::uint32_t>(b.width * b.height);
    });
    // Pictures the output could not hold together are all shrunk by one
    // factor until they fit, never cut.
    std::uint64_t total = 0;
    for (const auto& f : *frames) total += std::uint64_t{f.width} * f.height;
    std::uint64_t room = pp::frame_pixel_budget(capacity, frames->size()) * frames->size();
    if (room == 0) return std::unexpected(std::string("the icons do not fit the output"));
    for (double factor = std::sqrt(static_cast<double>(room) / static_cast<double>(total)); total > room;
         factor *= 0.9) {
        total = 0;
        for (auto& f : *frames) {
            auto budget = static_cast<std::uint64_t>(static_cast<double>(f.width) * f.height * factor * factor);
            auto size = pp::fit_pixel_budget_strict(f.width, f.height, std::max<std::uint64_t>(budget, 1));
            if (size.width != f.width || size.height != f.height) {
                f.pixels = imagevane::resize_linear(f.pixels, f.width, f.height, size.width, size.height);
                f.width = size.width;
                f.height = size.height;
            }
            total += std::uint64_t{f.width} * f.height;
        }
    }
    auto c = pp::build_image_container(std::move(*frames), 4, 32, pp::ImageLayout::Variants);
    if (!c) return std::unexpected(std::string(empty_text));
    return pp::encode_image_container(*c);
}

}  // namespace zorvik::iconvane
