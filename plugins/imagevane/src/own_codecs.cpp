/*
 * Decodes BMP, DDS, Radiance HDR, Netpbm and farbfeld pictures from memory into 8-bit RGBA
 * rasters. Each decoder parses its header first and then calls new_raster, which refuses empty,
 * oversized and clearly cut pictures before the pixel buffer is allocated; only then are pixels
 * written. The channel and bit counts passed along are for reporting, as the buffer has four bytes
 * a pixel whatever they say. Errors come back as text, and nothing is kept between calls.
 */
#include "own_codecs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "zorvik/base/bytes.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::imagevane {

namespace {

constexpr const char* kTruncated = "unexpected end of file";

using base::be16;
using base::be32;
using base::le16;
using base::le32;

// A picture of w x h in 8-bit RGBA, after the limit check and once the
// `have` bytes of pixel data left are at least the `need(w, h)` that such a
// picture takes at the least; its pixels are transparent black until the
// decoder writes them.
template <class Need>
std::expected<Raster, std::string> new_raster(std::uint64_t w, std::uint64_t h, int channels, int bits,
                                              std::size_t have, Need need) {
    if (w == 0 || h == 0) return std::unexpected(std::string("picture of zero size"));
    // Raster holds 32-bit sides, so larger ones would be cut by the casts below. Only the HDR
    // decoder, which scans its size as 64-bit numbers, can get here with such values.
    if (w > 0xffffffffu || h > 0xffffffffu)
        return std::unexpected(fmt::format("picture of {} x {} is too large", w, h));
    ZORVIK_TRY(check_allocation(w, h, 4));
    // Both sides are now small enough for the product of a few of them.
    if (have < need(w, h)) return std::unexpected(std::string(kTruncated));
    Raster r;
    r.width = static_cast<std::uint32_t>(w);
    r.height = static_cast<std::uint32_t>(h);
    r.channels = static_cast<std::uint8_t>(channels);
    r.bits_per_pixel = static_cast<std::uint8_t>(bits);
    // The zero fill matters to run-length coded BMP files, whose runs may leave pixels unwritten.
    r.rgba.assign(static_cast<std::size_t>(w * h * 4), '\0');
    return r;
}

// The address of pixel (x, y), four bytes a pixel: in a picture 10 wide, (3, 2) is at byte (2 * 10
// + 3) * 4 = 92. There is no range check, so callers keep x below the width and y below the
// height.
unsigned char* pixel_at(Raster& r, std::size_t x, std::size_t y) {
    return reinterpret_cast<unsigned char*>(r.rgba.data()) + (y * r.width + x) * 4;
}

// Stores the low eight bits of each value, so samples must be scaled to 0 ... 255 beforehand.
// Without a fourth value the pixel is opaque.
void put(unsigned char* p, unsigned r, unsigned g, unsigned b, unsigned a = 255) {
    p[0] = static_cast<unsigned char>(r);
    p[1] = static_cast<unsigned char>(g);
    p[2] = static_cast<unsigned char>(b);
    p[3] = static_cast<unsigned char>(a);
}

// A sample of 0 ... max as 0 ... 255, rounded.
unsigned scale_to_byte(std::uint64_t v, std::uint64_t max) {
    // The zero test guards the division, and a sample above max is held at 255. Adding half of max
    // rounds to nearest: 16 of 31 gives (4080 + 15) / 31 = 132.
    if (max == 0) return 0;
    if (v >= max) return 255;
    return static_cast<unsigned>((v * 255 + max / 2) / max);
}

// One channel of a packed pixel, as its bit mask selects it.
struct MaskChannel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint64_t max = 0;

    explicit MaskChannel(std::uint32_t m = 0) : mask(m) {
        if (m == 0) return;
        // The mask 0x03e0 has five trailing zeros, so shift is 5 and max is 31. An empty mask
        // returns earlier and leaves max at 0.
        shift = std::countr_zero(m);
        max = (std::uint64_t{m} >> shift);
    }
    unsigned get(std::uint32_t px, unsigned fallback) const {
        // The caller chooses what a missing channel means: the decoders below pass 0 for colours
        // and 255, opaque, for alpha.
        if (mask == 0) return fallback;
        return scale_to_byte((std::uint64_t{px} & mask) >> shift, max);
    }
};

}  // namespace

// ---- BMP / DIB -------------------------------------------------------------

std::expected<Raster, std::string> decode_bmp(std::string_view b) {
    // Reads the info header at byte 14, then the channel masks or the palette, and finally the
    // pixels, as runs or as plain rows. The 18 bytes asked for here cover the file header and the
    // length of the info header, which the next reads need.
    if (b.size() < 18 || b.substr(0, 2) != "BM") return std::unexpected(std::string("not a BMP file"));
    std::uint32_t data_at = le32(b, 10);
    std::uint32_t header = le32(b, 14);
    std::size_t info = 14;
    // The header's length tells which fields exist, so an unknown length is refused and later
    // reads are tied to it.
    if (header != 12 && header != 16 && header != 40 && header != 52 && header != 56 && header != 64 && header != 108 &&
        header != 124) {
        return std::unexpected(fmt::format("unknown BMP header of {} bytes", header));
    }
    if (b.size() < info + header) return std::unexpected(std::string(kTruncated));
    std::int64_t width = 0, height = 0;
    std::uint32_t bpp = 0, compression = 0, colours_used = 0;
    // The 12-byte header has 16-bit unsigned sides, no compression field, and palette entries of
    // three bytes where the others have four.
    bool core = header == 12;
    if (core) {
        width = le16(b, info + 4);
        height = le16(b, info + 6);
        bpp = le16(b, info + 10);
    } else {
        // The sides are signed: a negative height means that the top row comes first. In 64 bits
        // even the lowest 32-bit value can be negated.
        width = static_cast<std::int32_t>(le32(b, info + 4));
        height = static_cast<std::int32_t>(le32(b, info + 8));
        bpp = le16(b, info + 14);
        // The 16-byte header ends with the depth; compression and colour count then keep their
        // zeros, meaning plain pixels and a full palette.
        if (header >= 20) compression = le32(b, info + 16);
        if (header >= 36) colours_used = le32(b, info + 32);
    }
    bool top_down = height < 0;
    if (top_down) height = -height;
    if (width <= 0 || height <= 0) return std::unexpected(std::string("picture of zero size"));
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return std::unexpected(fmt::format("{} bits per pixel are not a BMP depth", bpp));
    enum : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6 };
    if (compression == kRle8 && bpp != 8) return std::unexpected(std::string("RLE8 needs 8 bits per pixel"));
    if (compression == kRle4 && bpp != 4) return std::unexpected(std::string("RLE4 needs 4 bits per pixel"));
    if ((compression == kBitfields || compression == kAlphaBitfields) && bpp != 16 && bpp != 32)
        return std::unexpected(std::string("bit fields need 16 or 32 bits per pixel"));
    if (compression != kRgb && compression != kRle8 && compression != kRle4 && compression != kBitfields &&
        compression != kAlphaBitfields) {
        return std::unexpected(fmt::format("BMP compression {} is not supported", compression));
    }

    // Channel masks: in the header from version 3 on, else right after it.
    std::size_t after = info + header;
    std::uint32_t rm = 0, gm = 0, bm = 0, am = 0;
    if (compression == kBitfields || compression == kAlphaBitfields) {
        // With a 40-byte header the masks follow it, red at 14 + 40 = 54, then green at 58 and
        // blue at 62. Headers of 52 bytes and more carry them at their own offset 40, which is the
        // same place in the file.
        std::size_t at = header >= 52 ? info + 40 : after;
        std::size_t n = compression == kAlphaBitfields || header >= 56 ? 4 : 3;
        if (b.size() < at + n * 4) return std::unexpected(std::string(kTruncated));
        rm = le32(b, at);
        gm = le32(b, at + 4);
        bm = le32(b, at + 8);
        if (n == 4) am = le32(b, at + 12);
        if (header < 52) after += n * 4;
    } else if (bpp == 16) {
        // Uncompressed 16-bit pixels have five bits for each colour and leave the top bit unused.
        rm = 0x7c00, gm = 0x03e0, bm = 0x001f;
    } else if (bpp == 32) {
        rm = 0x00ff0000, gm = 0x0000ff00, bm = 0x000000ff;
        // The fourth byte of a plain 32-bit pixel is alpha only when the header is long enough to
        // carry an alpha mask and that mask is not zero; otherwise it is ignored and the pixel is
        // opaque.
        if (header >= 56) am = le32(b, info + 52);
    }

    std::vector<std::array<unsigned char, 3>> palette;
    if (bpp <= 8) {
        // A count of 0 stands for the full palette, 16 entries at 4 bits. A count beyond what an
        // index can reach is cut, so 300 at 8 bits becomes 256.
        std::size_t entries = colours_used ? colours_used : (1u << bpp);
        entries = std::min<std::size_t>(entries, 1u << bpp);
        std::size_t entry = core ? 3 : 4;
        if (b.size() < after + entries * entry) return std::unexpected(std::string(kTruncated));
        palette.resize(entries);
        for (std::size_t i = 0; i < entries; ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(b.data() + after + i * entry);
            // The file stores blue, green, red; the palette here is red, green, blue.
            palette[i] = {p[2], p[1], p[0]};
        }
    }

    bool alpha = am != 0;
    // An offset past the end gives an empty view, which new_raster then reports as a cut file,
    // since at least one byte is needed in all cases.
    std::string_view data = data_at < b.size() ? b.substr(data_at) : std::string_view();
    // The length of run-length data says little about the picture size, so only one two-byte
    // record is demanded up front, and the loop below checks its own reads.
    bool rle = compression == kRle8 || compression == kRle4;
    auto raster = new_raster(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), alpha ? 4 : 3,
                             alpha ? 32 : 24, data.size(), [&](std::uint64_t w, std::uint64_t h) -> std::uint64_t {
                                 // The last row need not carry its padding.
                                 if (rle) return 2;
                                 // Rows are padded to four bytes. At 5 pixels of 24 bits and 2
                                 // rows, the first takes 16 bytes and the last only its 15 bytes
                                 // of pixels, 31 in all.
                                 return ((w * bpp + 31) / 32) * 4 * (h - 1) + (w * bpp + 7) / 8;
                             });
    if (!raster) return raster;
    Raster& r = *raster;
    auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    // Maps a row of the file to a row of the raster: in a bottom-up picture of 4 rows, file row 0
    // is raster row 3. y must be below h, or the subtraction wraps around, so the run decoder
    // tests it first.
    auto row_of = [&](std::size_t y) { return top_down ? y : h - 1 - y; };
    auto colour = [&](unsigned index, unsigned char* p) {
        // A palette may be shorter than the indices allow; an index past its end is drawn opaque
        // black.
        if (index < palette.size())
            put(p, palette[index][0], palette[index][1], palette[index][2]);
        else
            put(p, 0, 0, 0);
    };

    if (compression == kRle8 || compression == kRle4) {
        // Pixels the runs skip stay transparent.
        std::size_t x = 0, y = 0, at = 0;
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
        while (true) {
            // Every record begins with two bytes: a count and a value, or a zero and a code.
            if (at + 2 > data.size()) return std::unexpected(std::string(kTruncated));
            unsigned count = byte(at), value = byte(at + 1);
            at += 2;
            if (count > 0) {
                // With 4 bits the two halves of the value take turns: count 5 and value 0x12 give
                // 1, 2, 1, 2, 1. A run stops at the right edge and does not go on in the next row;
                // x stays at w until a record moves it.
                for (unsigned i = 0; i < count && x < w; ++i, ++x) {
                    unsigned index = compression == kRle8 ? value : (i % 2 == 0 ? value >> 4 : value & 15);
                    if (y < h) colour(index, pixel_at(r, x, row_of(y)));
                }
                continue;
            }
            if (value == 0) {  // end of line
                x = 0;
                ++y;
            } else if (value == 1) {  // end of picture
                break;
            } else if (value == 2) {  // move
                if (at + 2 > data.size()) return std::unexpected(std::string(kTruncated));
                // The move is relative to the current position and may leave the picture. That is
                // harmless to the buffer, as pixels are written only when both x and y are inside.
                x += byte(at);
                y += byte(at + 1);
                at += 2;
            } else {  // a literal run of `value` pixels, padded to 16 bits
                // Two 4-bit pixels share a byte, so 5 pixels take 3 bytes. Unlike in a run, x
                // counts on past the right edge here, and the pixels beyond it are read but not
                // drawn.
                std::size_t bytes = compression == kRle8 ? value : (value + 1) / 2;
                if (at + bytes > data.size()) return std::unexpected(std::string(kTruncated));
                for (unsigned i = 0; i < value; ++i, ++x) {
                    unsigned index = compression == kRle8
                                         ? byte(at + i)
                                         : (i % 2 == 0 ? byte(at + i / 2) >> 4 : byte(at + i / 2) & 15);
                    if (x < w && y < h) colour(index, pixel_at(r, x, row_of(y)));
                }
                // Rounds up to an even length: 3 bytes of pixels are followed by one of padding,
                // so the position moves by 4. If the padding is missing at the end of the data,
                // the next record's check notices.
                at += (bytes + 1) & ~std::size_t{1};
            }
            // Once the last row has been left, nothing more can be drawn, so the end-of-picture
            // code is not required.
            if (y >= h) break;
        }
        return raster;
    }

    // The row length rounded up to four bytes, as in the size check given to new_raster; the two
    // must agree for the reads below to stay inside the data.
    std::size_t stride = ((w * bpp + 31) / 32) * 4;
    MaskChannel mr(rm), mg(gm), mb(bm), ma(am);
    for (std::size_t y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const unsigned char*>(data.data() + y * stride);
        unsigned char* out = pixel_at(r, 0, row_of(y));
        for (std::size_t x = 0; x < w; ++x, out += 4) {
            switch (bpp) {
                case 1:
                    // The leftmost pixel is in the highest bit, so pixel 0 is shifted down by 7
                    // and pixel 7 by none.
                    colour((row[x / 8] >> (7 - x % 8)) & 1, out);
                    break;
                case 4:
                    // The left one of two pixels is in the high half of the byte.
                    colour(x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 15, out);
                    break;
                case 8:
                    colour(row[x], out);
                    break;
                case 24:
                    put(out, row[x * 3 + 2], row[x * 3 + 1], row[x * 3]);
                    break;
                default: {
                    // Pixels of 16 and 32 bits are little-endian numbers from which the masks pick
                    // the channels.
                    std::uint32_t px = bpp == 16 ? static_cast<std::uint32_t>(row[x * 2] | (row[x * 2 + 1] << 8))
                                                 : le32(data, y * stride + x * 4);
                    put(out, mr.get(px, 0), mg.get(px, 0), mb.get(px, 0), ma.get(px, 255));
                }
            }
        }
    }
    return raster;
}

// ---- DDS -------------------------------------------------------------------

namespace {

// Fills `c` with the four RGBA colours that the two-bit indices of a block choose from: its two
// stored end colours and two derived from them. Only BC1 blocks may use the form with a
// transparent entry, so the caller passes true for those alone.
void bc1_colours(const unsigned char* block, std::array<std::array<unsigned, 4>, 4>& c, bool three_colour_alpha) {
    auto expand = [](std::uint32_t v, std::array<unsigned, 4>& out) {
        unsigned r = (v >> 11) & 31, g = (v >> 5) & 63, bl = v & 31;
        // Repeats the top bits in the freed low ones, so that both ends of the range are met: 0
        // stays 0, 31 becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132.
        out = {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (bl << 3) | (bl >> 2), 255};
    };
    std::uint32_t c0 = block[0] | (block[1] << 8), c1 = block[2] | (block[3] << 8);
    expand(c0, c[0]);
    expand(c1, c[1]);
    // The order of the two end colours is itself a flag. With the first one larger, the two other
    // entries lie at one and two thirds between them: from 0 to 255 they are 256 / 3 = 85 and 511
    // / 3 = 170.
    if (c0 > c1 || !three_colour_alpha) {
        for (int i = 0; i < 3; ++i) {
            c[2][i] = (2 * c[0][i] + c[1][i] + 1) / 3;
            c[3][i] = (c[0][i] + 2 * c[1][i] + 1) / 3;
        }
        c[2][3] = c[3][3] = 255;
    } else {
        // Here entry 2 is the midpoint and entry 3 is transparent black.
        for (int i = 0; i < 3; ++i) c[2][i] = (c[0][i] + c[1][i]) / 2;
        c[2][3] = 255;
        c[3] = {0, 0, 0, 0};
    }
}

}  // namespace

// Settles the pixel form from the header, then decodes either packed pixels through masks or
// blocks of 4 x 4 pixels. The signature and the 124-byte header make up the 128 bytes asked for,
// which cover all the header reads that follow.
std::expected<Raster, std::string> decode_dds(std::string_view b) {
    if (b.size() < 128 || b.substr(0, 4) != "DDS ") return std::unexpected(std::string(kTruncated));
    if (le32(b, 4) != 124) return std::unexpected(std::string("broken DDS header"));
    std::uint32_t height = le32(b, 12), width = le32(b, 16);
    std::uint32_t pf_flags = le32(b, 80);
    std::string_view four_cc = b.substr(84, 4);
    std::uint32_t bit_count = le32(b, 88);
    std::uint32_t rm = le32(b, 92), gm = le32(b, 96), bm = le32(b, 100), am = le32(b, 104);
    std::size_t data_at = 128;
    enum { kAlphaPixels = 0x1, kAlphaOnly = 0x2, kFourCc = 0x4, kRgb = 0x40, kLuminance = 0x20000 };
    enum class Form { Bc1, Bc2, Bc3, Masks } form = Form::Masks;
    if (pf_flags & kFourCc) {
        // BC1 blocks have 8 bytes and the other two forms 16, a difference the size check and the
        // block loop both rely on.
        if (four_cc == "DXT1") {
            form = Form::Bc1;
        } else if (four_cc == "DXT2" || four_cc == "DXT3") {
            form = Form::Bc2;
        } else if (four_cc == "DXT4" || four_cc == "DXT5") {
            form = Form::Bc3;
        } else if (four_cc == "DX10") {
            // This code announces a second header of 20 bytes, which starts with the format
            // number; the pixels then begin at 148.
            if (b.size() < 148) return std::unexpected(std::string(kTruncated));
            std::uint32_t dxgi = le32(b, 128);
            data_at = 148;
            switch (dxgi) {
                case 71:  // BC1
                case 72:
                    form = Form::Bc1;
                    break;
                case 74:  // BC2
                case 75:
                    form = Form::Bc2;
                    break;
                case 77:  // BC3
                case 78:
                    form = Form::Bc3;
                    break;
                case 28:  // R8G8B8A8
                case 29:
                    // Writes the masks as if the header had named them, so these formats share the
                    // path for packed pixels. In this one red is the lowest byte.
                    bit_count = 32, rm = 0xff, gm = 0xff00, bm = 0xff0000, am = 0xff000000;
                    break;
                case 87:  // B8G8R8A8
                case 91:
                    bit_count = 32, rm = 0xff0000, gm = 0xff00, bm = 0xff, am = 0xff000000;
                    break;
                default:
                    return std::unexpected(fmt::format("DDS pixel format {} is not supported", dxgi));
            }
        } else {
            std::string shown;
            // Replaces unprintable bytes, since the code comes straight from the file and goes
            // into the error text.
            for (char c : four_cc) shown += (c >= 32 && c < 127) ? c : '?';
            return std::unexpected(fmt::format("DDS compression {} is not supported", shown));
        }
    } else if (pf_flags & (kRgb | kLuminance | kAlphaOnly)) {
        // Only whole bytes are accepted, which also keeps the pixel size used below from being 0
        // and within the 32 bits a pixel is gathered in.
        if (bit_count != 8 && bit_count != 16 && bit_count != 24 && bit_count != 32)
            return std::unexpected(fmt::format("{} bits per pixel are not a DDS depth", bit_count));
        // Without one of the alpha flags the alpha mask field has no meaning, so it is cleared and
        // the picture is opaque.
        if (!(pf_flags & (kAlphaPixels | kAlphaOnly))) am = 0;
        // Luminance is described by the red mask alone; using it for all three colours gives grey.
        if (pf_flags & kLuminance) gm = bm = rm;
    } else {
        return std::unexpected(std::string("DDS pixel format is not supported"));
    }

    // Block forms are reported with alpha without looking at the blocks, as even BC1 can hold
    // transparent pixels.
    bool alpha = form != Form::Masks || am != 0;
    std::string_view data = b.substr(data_at);
    auto raster = new_raster(width, height, alpha ? 4 : 3, alpha ? 32 : 24, data.size(),
                             [&](std::uint64_t w, std::uint64_t h) -> std::uint64_t {
                                 if (form == Form::Masks) return w * h * (bit_count / 8);
                                 // Sides are rounded up to whole blocks: 5 x 5 pixels need 2 x 2
                                 // blocks, 32 bytes in BC1. Surplus data is fine, because smaller
                                 // versions of the picture may follow.
                                 return ((w + 3) / 4) * ((h + 3) / 4) * (form == Form::Bc1 ? 8 : 16);
                             });
    if (!raster) return raster;
    Raster& r = *raster;
    if (form == Form::Masks) {
        // The first (largest) picture of the file; mipmaps and faces follow it.
        std::size_t bpp = bit_count / 8;

        MaskChannel mr(rm), mg(gm), mb(bm), ma(am);
        // Such a pixel has no colour of its own, so it is drawn white with the stored alpha.
        bool alpha_only = (pf_flags & kAlphaOnly) && !(pf_flags & (kRgb | kLuminance));
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        unsigned char* out = pixel_at(r, 0, 0);
        for (std::size_t i = 0; i < std::size_t{width} * height; ++i, p += bpp, out += 4) {
            std::uint32_t px = 0;
            // Gathers the bytes lowest first, 0x34 and 0x12 giving 0x1234. Going byte by byte
            // suits pixels of one to four bytes and never reads past the last of them.
            for (std::size_t k = 0; k < bpp; ++k) px |= std::uint32_t{p[k]} << (8 * k);
            if (alpha_only)
                put(out, 255, 255, 255, ma.get(px, 255));
            else
                put(out, mr.get(px, 0), mg.get(px, 0), mb.get(px, 0), ma.get(px, 255));
        }
        return raster;
    }

    std::size_t bw = (std::size_t{width} + 3) / 4, bh = (std::size_t{height} + 3) / 4;
    std::size_t block_size = form == Form::Bc1 ? 8 : 16;

    const auto* blocks = reinterpret_cast<const unsigned char*>(data.data());
    std::array<std::array<unsigned, 4>, 4> colours{};
    for (std::size_t by = 0; by < bh; ++by) {
        for (std::size_t bx = 0; bx < bw; ++bx) {
            const unsigned char* block = blocks + (by * bw + bx) * block_size;
            // In the 16-byte forms alpha takes the first half of the block and colour the second.
            const unsigned char* colour_block = form == Form::Bc1 ? block : block + 8;
            bc1_colours(colour_block, colours, form == Form::Bc1);
            std::array<unsigned, 8> alphas{};
            if (form == Form::Bc3) {
                unsigned a0 = block[0], a1 = block[1];
                // BC3 stores two end values of alpha and derives six more, chosen by three-bit
                // indices. As with the colours, the order of the end values selects the table.
                alphas[0] = a0, alphas[1] = a1;
                if (a0 > a1) {
                    // Six steps between the ends: for 255 and 0 the first is (6 * 255 + 3) / 7 =
                    // 219 and the last (255 + 3) / 7 = 36.
                    for (unsigned i = 1; i < 7; ++i) alphas[i + 1] = ((7 - i) * a0 + i * a1 + 3) / 7;
                } else {
                    // Four steps between the ends, for 0 and 255 the first being (255 + 2) / 5 =
                    // 51; the two entries left are fixed at fully transparent and opaque.
                    for (unsigned i = 1; i < 5; ++i) alphas[i + 1] = ((5 - i) * a0 + i * a1 + 2) / 5;
                    alphas[6] = 0, alphas[7] = 255;
                }
            }
            std::uint64_t alpha_bits = 0;
            // Bytes 2 to 7 as one 48-bit number, three bits a pixel. It is built for all three
            // forms but read only for BC3; an 8-byte BC1 block is just long enough for it.
            for (int k = 0; k < 6; ++k) alpha_bits |= std::uint64_t{block[2 + k]} << (8 * k);
            // Two bits a pixel, the top left one lowest. The last byte is widened first, because
            // shifting an int by 24 could reach its sign bit.
            std::uint32_t indices = colour_block[4] | (colour_block[5] << 8) | (colour_block[6] << 16) |
                                    (std::uint32_t{colour_block[7]} << 24);
            for (unsigned py = 0; py < 4; ++py) {
                std::size_t y = by * 4 + py;
                // Blocks at the lower and right edges may stick out of the picture; their surplus
                // rows and columns are dropped here and below.
                if (y >= height) break;
                for (unsigned px = 0; px < 4; ++px) {
                    std::size_t x = bx * 4 + px;
                    if (x >= width) break;
                    unsigned k = py * 4 + px;
                    const auto& c = colours[(indices >> (2 * k)) & 3];
                    unsigned a = c[3];
                    if (form == Form::Bc2) {
                        // BC2 stores four bits of alpha a pixel, the even pixel in the low half of
                        // the byte. Multiplying by 17 spreads 0 ... 15 over 0 ... 255, so 8
                        // becomes 136.
                        unsigned nibble = (block[k / 2] >> (4 * (k % 2))) & 15;
                        a = nibble * 17;
                    } else if (form == Form::Bc3) {
                        a = alphas[(alpha_bits >> (3 * k)) & 7];
                    }
                    put(pixel_at(r, x, y), c[0], c[1], c[2], a);
                }
            }
        }
    }
    return raster;
}

// ---- Radiance HDR ----------------------------------------------------------

std::expected<Raster, std::string> decode_hdr(std::string_view b) {
    // Header lines up to an empty one, then the resolution line.
    std::size_t at = 0;
    // Returns the text up to the next newline as a view into the input and moves `at` behind that
    // newline. A missing newline counts as a cut file, so the header loop cannot run past the end.
    auto line = [&]() -> std::expected<std::string_view, std::string> {
        std::size_t end = b.find('\n', at);
        if (end == std::string_view::npos) return std::unexpected(std::string(kTruncated));
        std::string_view l = b.substr(at, end - at);
        at = end + 1;
        return l;
    };
    ZORVIK_TRY_ASSIGN(auto first, line());
    if (!first.starts_with("#?")) return std::unexpected(std::string("not a Radiance HDR file"));
    for (;;) {
        ZORVIK_TRY_ASSIGN(auto l, line());
        // The empty line ends the header. Of the lines before it only FORMAT is looked at, and a
        // file without one is accepted.
        if (l.empty()) break;
        if (l.starts_with("FORMAT=") && l != "FORMAT=32-bit_rle_rgbe")
            return std::unexpected(fmt::format("HDR pixel format {} is not supported", l.substr(7)));
    }
    ZORVIK_TRY_ASSIGN(auto res, line());
    char ysign = 0, xsign = 0;
    unsigned long long h = 0, w = 0;
    {
        // sscanf needs a terminating NUL, which a view into the file does not have.
        std::string text(res);
        char yaxis = 0, xaxis = 0;
        int used = 0;
        // Expects a line such as "-Y 512 +X 768", height first. Six conversions must succeed; the
        // %n at the end is not counted among them. Zero or huge sides are left for new_raster to
        // refuse.
        if (std::sscanf(text.c_str(), " %c%c %llu %c%c %llu%n", &ysign, &yaxis, &h, &xsign, &xaxis, &w, &used) != 6 ||
            yaxis != 'Y' || xaxis != 'X' || (ysign != '-' && ysign != '+') || xsign != '+') {
            return std::unexpected(std::string("HDR picture orientation is not supported"));
        }
    }
    // Every scanline takes four bytes at the least.
    auto raster = new_raster(w, h, 3, 96, b.size() - at, [](std::uint64_t, std::uint64_t rows) { return rows * 4; });
    if (!raster) return raster;
    Raster& r = *raster;
    // One scanline, four bytes a pixel: three mantissas and a shared exponent. Both codings below
    // fill it completely before it is converted, and it is reused for the next row.
    std::vector<unsigned char> scan(std::size_t{r.width} * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    std::size_t n = b.size();
    for (std::size_t y = 0; y < r.height; ++y) {
        std::size_t width = r.width;
        // A coded scanline starts with 2, 2 and its width, high byte first: 2, 2, 3, 0 for 768. If
        // the marker or the width does not fit, the same bytes are read as flat pixels.
        bool rle = width >= 8 && width < 32768 && at + 4 <= n && p[at] == 2 && p[at + 1] == 2 &&
                   ((p[at + 2] << 8) | p[at + 3]) == static_cast<int>(width);
        if (rle) {
            at += 4;
            // Each of the four components run-length coded in turn.
            for (std::size_t c = 0; c < 4; ++c) {
                std::size_t x = 0;
                while (x < width) {
                    if (at >= n) return std::unexpected(std::string(kTruncated));
                    unsigned count = p[at++];
                    // Counts above 128 repeat one byte, so 131 means three copies of it; smaller
                    // counts announce that many separate bytes.
                    if (count > 128) {
                        count -= 128;
                        if (at >= n) return std::unexpected(std::string(kTruncated));
                        // A run has to end within its component's part of the scanline, which also
                        // keeps the writes inside `scan`.
                        if (x + count > width) return std::unexpected(std::string("broken HDR run"));
                        for (unsigned i = 0; i < count; ++i) scan[(x++) * 4 + c] = p[at];
                        ++at;
                    } else {
                        // A count of 0 would make no progress in the row, so it is treated as
                        // damage.
                        if (count == 0 || x + count > width) return std::unexpected(std::string("broken HDR run"));
                        if (at + count > n) return std::unexpected(std::string(kTruncated));
                        for (unsigned i = 0; i < count; ++i) scan[(x++) * 4 + c] = p[at++];
                    }
                }
            }
        } else {
            // Flat pixels, with the old form's repeat records.
            std::size_t x = 0;
            int shift = 0;
            while (x < width) {
                if (at + 4 > n) return std::unexpected(std::string(kTruncated));
                const unsigned char* q = p + at;
                at += 4;
                // A pixel of 1, 1, 1, n is no colour but repeats the previous pixel n times.
                // Records in direct succession supply higher digits: n = 44 followed by n = 1
                // gives 44 + 256 = 300 copies.
                if (q[0] == 1 && q[1] == 1 && q[2] == 1) {
                    // The pixel to be repeated must be in this scanline; at its start there is
                    // none.
                    if (x == 0) return std::unexpected(std::string("broken HDR run"));
                    std::size_t count = std::size_t{q[3]} << shift;
                    if (x + count > width) return std::unexpected(std::string("broken HDR run"));
                    for (std::size_t i = 0; i < count; ++i, ++x) std::memcpy(&scan[x * 4], &scan[(x - 1) * 4], 4);
                    shift += 8;
                    // Allows two repeat records in a row and refuses a third. An ordinary pixel
                    // sets the shift back to 0.
                    if (shift > 16) return std::unexpected(std::string("broken HDR run"));
                } else {
                    std::memcpy(&scan[x * 4], q, 4);
                    ++x;
                    shift = 0;
                }
            }
        }
        // With -Y the top row comes first, with +Y the bottom row.
        std::size_t row = ysign == '-' ? y : r.height - 1 - y;
        unsigned char* out = pixel_at(r, 0, row);
        for (std::size_t x = 0; x < width; ++x, out += 4) {
            const unsigned char* e = &scan[x * 4];
            // An exponent of 0 marks black. It needs its own case because the half added to the
            // mantissas below would leave a trace of light.
            if (e[3] == 0) {
                put(out, 0, 0, 0);
                continue;
            }
            // The exponent is stored with 128 added, and the further 8 turns the mantissa byte
            // into a fraction of 256. At exponent 128 the factor is 2^-8, so a mantissa of 128
            // gives 128.5 / 256, about 0.502; the half takes the middle of the step.
            float f = std::ldexp(1.0f, static_cast<int>(e[3]) - (128 + 8));
            put(out, linear_to_byte((e[0] + 0.5f) * f), linear_to_byte((e[1] + 0.5f) * f),
                linear_to_byte((e[2] + 0.5f) * f));
        }
    }
    return raster;
}

// ---- Netpbm ----------------------------------------------------------------

namespace {

// A reading position in the file for the header and for the samples of the text forms. decode_pnm
// also moves `at` directly, where a single byte or a whole line has to be passed over.
struct PnmReader {
    std::string_view b;
    std::size_t at = 0;

    void skip_space() {
        while (at < b.size()) {
            char c = b[at];
            // A comment runs to the end of its line; the newline itself is then taken as white
            // space on the next turn.
            if (c == '#') {
                while (at < b.size() && b[at] != '\n') ++at;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++at;
            } else {
                break;
            }
        }
    }
    // A decimal number after optional white space and comments.
    std::expected<std::uint64_t, std::string> number() {
        skip_space();
        if (at >= b.size()) return std::unexpected(std::string(kTruncated));
        if (b[at] < '0' || b[at] > '9') return std::unexpected(std::string("broken PNM header"));
        std::uint64_t v = 0;
        while (at < b.size() && b[at] >= '0' && b[at] <= '9') {
            v = v * 10 + static_cast<std::uint64_t>(b[at] - '0');
            // Checked after every digit, so v stays far from overflowing 64 bits however long the
            // number is. The first character that is not a digit is left unread for the caller.
            if (v > 0xffffffffu) return std::unexpected(std::string("number too large in PNM file"));
            ++at;
        }
        return v;
    }
};

}  // namespace

// Kinds 1 to 3 are the text forms and 4 to 6 the binary forms of bitmap, grey map and colour map;
// 7 has a header of named fields. All of them end up with a size, a maximum value and a depth, and
// then share the size check and `store`.
std::expected<Raster, std::string> decode_pnm(std::string_view b) {
    if (b.size() < 2 || b[0] != 'P' || b[1] < '1' || b[1] > '7') return std::unexpected(std::string("not a PNM file"));
    int kind = b[1] - '0';
    PnmReader rd{b, 2};
    std::uint64_t w = 0, h = 0, maxval = 1, depth = 1;
    if (kind == 7) {
        // The arbitrary map: KEY value lines up to ENDHDR.
        bool seen_w = false, seen_h = false, seen_d = false, seen_m = false;
        for (;;) {
            // Passes over blank lines and comment lines before the next key.
            rd.skip_space();
            std::size_t end = b.find('\n', rd.at);
            if (end == std::string_view::npos) return std::unexpected(std::string(kTruncated));
            std::string_view l = b.substr(rd.at, end - rd.at);
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            std::size_t key_end = l.find_first_of(" \t");
            std::string_view key = l.substr(0, key_end);
            if (key == "ENDHDR") {
                // The samples start directly behind this newline. White space must not be skipped
                // here, because a sample may have the same byte value.
                rd.at = end + 1;
                break;
            }
            // Steps over the key so that number() finds its value; whatever follows the value on
            // the line is passed over at the end of the turn.
            rd.at += key.size();
            if (key == "TUPLTYPE") {
                // The tuple type is ignored; the depth alone decides how the samples are
                // understood.
                rd.at = end + 1;
                continue;
            }
            ZORVIK_TRY_ASSIGN(auto v, rd.number());
            if (key == "WIDTH") {
                w = v, seen_w = true;
            } else if (key == "HEIGHT") {
                h = v, seen_h = true;
            } else if (key == "DEPTH") {
                depth = v, seen_d = true;
            } else if (key == "MAXVAL") {
                maxval = v, seen_m = true;
            } else {
                return std::unexpected(fmt::format("unknown PAM header line"));
            }
            rd.at = end + 1;
        }
        // These fields may come in any order, but none may be left out, so the starting values are
        // not used for this kind.
        if (!seen_w || !seen_h || !seen_d || !seen_m) return std::unexpected(std::string("incomplete PAM header"));
        if (depth < 1 || depth > 4) return std::unexpected(fmt::format("PAM depth {} is not supported", depth));
    } else {
        ZORVIK_TRY_ASSIGN(auto wv, rd.number());
        ZORVIK_TRY_ASSIGN(auto hv, rd.number());
        w = wv, h = hv;
        // Bitmaps have no maximum value in their header and keep the 1 set above.
        if (kind != 1 && kind != 4) {
            ZORVIK_TRY_ASSIGN(auto mv, rd.number());
            maxval = mv;
        }
        depth = (kind == 3 || kind == 6) ? 3 : 1;
        // One white-space byte ends the header of the binary forms.
        if (kind >= 4) {
            if (rd.at >= b.size()) return std::unexpected(std::string(kTruncated));
            // Exactly one byte is passed, whatever comes next, since the samples themselves may
            // look like white space.
            ++rd.at;
        }
    }
    if (maxval == 0 || maxval > 65535)
        return std::unexpected(fmt::format("PNM maximum value {} is out of range", maxval));
    // Samples above 255 take two bytes in the binary forms, and this also sets the reported depth.
    int bits = maxval > 255 ? 16 : 8;
    auto raster = new_raster(w, h, static_cast<int>(depth), static_cast<int>(depth) * bits, b.size() - rd.at,
                             [&](std::uint64_t pw, std::uint64_t ph) -> std::uint64_t {
                                 // Bitmap rows are padded to whole bytes, so a row of 10 pixels
                                 // takes 2.
                                 if (kind == 4) return (pw + 7) / 8 * ph;
                                 // A digit for each sample of the text forms.
                                 if (kind <= 3) return pw * ph * depth;
                                 return pw * ph * depth * static_cast<std::uint64_t>(bits / 8);
                             });
    if (!raster) return raster;
    Raster& r = *raster;
    std::size_t count = std::size_t{r.width} * r.height;
    unsigned char* out = pixel_at(r, 0, 0);
    // Writes pixel i from `depth` samples that are already scaled to 0 ... 255: grey, grey with
    // alpha, RGB, or RGBA. Pixels are numbered row by row from the top left.
    auto store = [&](std::size_t i, const unsigned* s) {
        unsigned char* p = out + i * 4;
        switch (depth) {
            case 1:
                put(p, s[0], s[0], s[0]);
                break;
            case 2:
                put(p, s[0], s[0], s[0], s[1]);
                break;
            case 3:
                put(p, s[0], s[1], s[2]);
                break;
            default:
                put(p, s[0], s[1], s[2], s[3]);
        }
    };
    // Four are enough, as the depth is at most 4 for the named-field form and 1 or 3 for the
    // others.
    unsigned s[4] = {};
    if (kind == 1) {
        // Bits as the digits 0 and 1, white space between them optional; 1 is black.
        for (std::size_t i = 0; i < count; ++i) {
            rd.skip_space();
            if (rd.at >= b.size()) return std::unexpected(std::string(kTruncated));
            // Takes a single character and not a number, because digits may stand side by side:
            // 0110 is four pixels.
            char c = b[rd.at++];
            if (c != '0' && c != '1') return std::unexpected(std::string("broken PBM data"));
            s[0] = c == '1' ? 0 : 255;
            store(i, s);
        }
    } else if (kind == 4) {
        std::size_t stride = (std::size_t{r.width} + 7) / 8;
        if ((b.size() - rd.at) / stride < r.height) return std::unexpected(std::string(kTruncated));
        for (std::size_t y = 0; y < r.height; ++y) {
            const auto* row = reinterpret_cast<const unsigned char*>(b.data() + rd.at + y * stride);
            for (std::size_t x = 0; x < r.width; ++x) {
                // The leftmost pixel is in the highest bit, and a set bit is black.
                s[0] = ((row[x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
                store(y * r.width + x, s);
            }
        }
    } else if (kind == 2 || kind == 3) {
        for (std::size_t i = 0; i < count; ++i) {
            for (std::uint64_t c = 0; c < depth; ++c) {
                // Goes through the same reader as the header, so comments between samples are
                // accepted too; a value above the maximum becomes 255.
                ZORVIK_TRY_ASSIGN(auto v, rd.number());
                s[c] = scale_to_byte(v, maxval);
            }
            store(i, s);
        }
    } else {
        std::size_t sample = bits / 8;
        std::size_t per_pixel = sample * depth;
        // Divides the bytes left by the size of a pixel, which cannot overflow as a product might.
        // The loop below reads without further checks and relies on this.
        if ((b.size() - rd.at) / per_pixel < count) return std::unexpected(std::string(kTruncated));
        const auto* p = reinterpret_cast<const unsigned char*>(b.data() + rd.at);
        for (std::size_t i = 0; i < count; ++i) {
            for (std::uint64_t c = 0; c < depth; ++c, p += sample) {
                // Two-byte samples have the high byte first. With a maximum of 1023, the bytes 1
                // and 0 are 256, which scales to (65280 + 511) / 1023 = 64.
                unsigned v = sample == 1 ? p[0] : (unsigned{p[0]} << 8) | p[1];
                s[c] = scale_to_byte(v, maxval);
            }
            store(i, s);
        }
    }
    return raster;
}

// ---- Farbfeld --------------------------------------------------------------

std::expected<Raster, std::string> decode_farbfeld(std::string_view b) {
    // The signature and the two big-endian sides fill 16 bytes. Pixels follow as four 16-bit
    // samples, 8 bytes each, with no padding between rows.
    if (b.size() < 16 || b.substr(0, 8) != "farbfeld") return std::unexpected(std::string(kTruncated));
    auto raster = new_raster(be32(b, 8), be32(b, 12), 4, 64, b.size() - 16,
                             [](std::uint64_t w, std::uint64_t h) { return w * h * 8; });
    if (!raster) return raster;
    Raster& r = *raster;
    std::size_t count = std::size_t{r.width} * r.height;
    unsigned char* out = pixel_at(r, 0, 0);
    // The samples already come in the order red, green, blue, alpha, so one loop over all of them
    // is enough. 65535 / 255 is 257, and adding 128 rounds to nearest: 65535 becomes 255 and 32768
    // becomes 32896 / 257 = 128.
    for (std::size_t i = 0; i < count * 4; ++i) out[i] = static_cast<unsigned char>((be16(b, 16 + i * 2) + 128) / 257);
    return raster;
}

}  // namespace zorvik::imagevane
