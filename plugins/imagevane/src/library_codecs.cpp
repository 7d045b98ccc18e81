// TIFF (libtiff, opened on first use), OpenEXR (the OpenEXR library, in a
// module of its own in lib/ beside the program) and QOI (the reference decoder) for
// the raster renderer.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include <tiffio.h>

#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#include <qoi.h>

#include <fmt/format.h>

#include "codecs.hpp"
#include "exr_module.hpp"

#include "zorvik/base/bytes.hpp"
#include "zorvik/base/lazy_library.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"

namespace zorvik::imagevane {

// ---- TIFF -----------------------------------------------------------------

namespace {

// The in-memory file that libtiff reads through the callbacks below. One pointer to it serves both
// as their handle and as the user data of the error handler. `bytes` is only a view, so the input
// has to outlive the open TIFF; `at` may lie past the end after a seek.
struct TiffSource {
    std::string_view bytes;
    std::uint64_t at = 0;
    std::string error;
};

// Copies no more than what is left, so a request for 10 bytes at offset 95 of 100 returns 5, and
// one at or past the end returns 0. The short count is how libtiff learns that the file has run
// out.
tmsize_t tiff_read(thandle_t h, void* out, tmsize_t n) {
    auto* s = static_cast<TiffSource*>(h);
    if (n <= 0 || s->at >= s->bytes.size()) return 0;
    auto take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), s->bytes.size() - s->at);
    std::memcpy(out, s->bytes.data() + s->at, take);
    s->at += take;
    return static_cast<tmsize_t>(take);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<TiffSource*>(h);
    std::uint64_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->bytes.size() : 0;
    // toff_t is unsigned, so a sum that wraps around comes out smaller than `base`; it is refused
    // and the position stays as it was. A target past the end is accepted, since tiff_read copes
    // with it.
    std::uint64_t to = base + off;
    if (to < base) return static_cast<toff_t>(-1);
    s->at = to;
    return to;
}
// Nothing to release: the bytes belong to the caller of decode_tiff.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->bytes.size(); }
// Returning 0 says that no mapping is offered, so libtiff fetches everything through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

// Keeps the first message only, since later ones tend to be consequences of it, and cuts it to 511
// characters. The return value 1 marks the message as handled, which keeps libtiff from passing it
// on to its global handler.
int tiff_error(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* s = static_cast<TiffSource*>(user);
    if (s->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        s->error = text;
    }
    return 1;
}
// Warnings are dropped but reported as handled, so they do not reach libtiff's global handler
// either.
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff is opened the first time a TIFF is rendered.
#define IMAGEVANE_TIFF_FUNCTIONS(X)         \
    X(TIFFOpenOptionsAlloc)                 \
    X(TIFFOpenOptionsFree)                  \
    X(TIFFOpenOptionsSetMaxSingleMemAlloc)  \
    X(TIFFOpenOptionsSetErrorHandlerExtR)   \
    X(TIFFOpenOptionsSetWarningHandlerExtR) \
    X(TIFFClientOpenExt)                    \
    X(TIFFClose)                            \
    X(TIFFGetField)                         \
    X(TIFFGetFieldDefaulted)                \
    X(TIFFRGBAImageOK)                      \
    X(TIFFReadRGBAImageOriented)

// One function pointer for each name in the list above. The list is expanded here to declare the
// members and again in kLibTiff to bind them, so a new function needs just one more line in the
// list.
struct LibTiff {
    IMAGEVANE_TIFF_FUNCTIONS(ZORVIK_FUNCTION_POINTER)
};

const base::LazyLibrary<LibTiff> kLibTiff("libtiff.so.6", [](void* library, LibTiff& table) -> const char* {
    IMAGEVANE_TIFF_FUNCTIONS(ZORVIK_BIND_FUNCTION)
    return nullptr;
});

}  // namespace

// Decodes the first page to 8-bit RGBA with straight alpha. The size is read and checked before
// libtiff converts anything. `src` is declared ahead of `tif` so that it is destroyed after it:
// closing the TIFF still calls back with a pointer to `src`.
std::expected<Raster, std::string> decode_tiff(std::string_view bytes) {
    ZORVIK_TRY_ASSIGN(auto library, kLibTiff.load());
    const LibTiff& tiff = *library;
    TiffSource src{bytes, 0, {}};
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(tiff.TIFFOpenOptionsAlloc(),
                                                                         tiff.TIFFOpenOptionsFree);
    if (!options) return std::unexpected(std::string("out of memory"));
    // The tags of a file can ask for buffers of nearly any size; this caps every single allocation
    // libtiff makes for itself, which check_allocation below does not see.
    tiff.TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kAllocationLimit));
    tiff.TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error, &src);
    tiff.TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning, &src);
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
        tiff.TIFFClientOpenExt("picture", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                               tiff_unmap, options.get()),
        tiff.TIFFClose);
    // Prefers the message caught by tiff_error; the fallback serves when libtiff failed without
    // reporting one.
    auto failed = [&](const char* fallback) {
        return std::unexpected(src.error.empty() ? std::string(fallback) : src.error);
    };
    if (!tif) return failed("broken TIFF file");
    // The first page.
    std::uint32_t w = 0, h = 0;
    // TIFFGetField leaves its variable alone when the tag is missing, so these starting values
    // count: a file without a photometric tag is taken as grey with black at zero, and one without
    // a size keeps 0 and is refused below.
    std::uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISBLACK, format = SAMPLEFORMAT_UINT;
    tiff.TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    tiff.TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    tiff.TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    tiff.TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    tiff.TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    tiff.TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    if (w == 0 || h == 0) return std::unexpected(std::string("picture of zero size"));
    ZORVIK_TRY(check_allocation(w, h, 4));
    char reason[1024] = {};
    if (!tiff.TIFFRGBAImageOK(tif.get(), reason)) return std::unexpected(std::string(reason));

    Raster out;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    tiff.TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    int colours = grey ? 1 : 3;
    // Extra samples count as alpha only if the pixel has more samples than its colour needs. RGB
    // with 4 samples passes (4 > 3), CMYK needs a fifth, as four of them are ink.
    bool alpha = extra_count > 0 && samples > (photometric == PHOTOMETRIC_SEPARATED ? 4 : colours);
    // A palette pixel is a single index into RGB colours, so it is reported as three channels
    // without alpha.
    if (photometric == PHOTOMETRIC_PALETTE) alpha = false;
    out.channels = static_cast<std::uint8_t>(colours + (alpha ? 1 : 0));
    // Channels and depth describe the source, not the buffer, which has four bytes a pixel in any
    // case. RGB with 16-bit samples gives 3 * 16 = 48 bits, a bilevel page 1 * 8, and a palette
    // counts 8 bits for each colour it stands for.
    int per_channel = photometric == PHOTOMETRIC_PALETTE ? 8 : bits > 8 ? 16 : 8;
    out.bits_per_pixel = static_cast<std::uint8_t>(out.channels * per_channel);
    out.width = w;
    out.height = h;
    size_for_decode(out.rgba, std::size_t{w} * h * 4);
    auto* px = reinterpret_cast<std::uint32_t*>(out.rgba.data());
    // Asks for the top row first, as Raster users get it from the other decoders. The final 1
    // makes libtiff stop at the first error, so damaged data fails here and does not yield a
    // half-filled picture.
    if (!tiff.TIFFReadRGBAImageOriented(tif.get(), w, h, px, ORIENTATION_TOPLEFT, 1)) return failed("broken TIFF data");
    // The library hands out associated (premultiplied) alpha, in memory as
    // R, G, B, A bytes.
    if (alpha) {
        // Divides the colours by alpha, rounding to nearest: a stored 64 at alpha 128 becomes (64
        // * 255 + 64) / 128 = 128. A colour larger than its alpha would exceed a byte, for
        // instance 210 at alpha 200, hence the cap at 255.
        auto* p = reinterpret_cast<unsigned char*>(out.rgba.data());
        for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
            unsigned a = p[i + 3];
            if (a == 255) continue;
            if (a == 0) {
                // A fully transparent pixel has no colour to recover, and dividing by its alpha
                // would be a division by zero.
                p[i] = p[i + 1] = p[i + 2] = 0;
                continue;
            }
            for (int c = 0; c < 3; ++c)
                p[i + c] = static_cast<unsigned char>(std::min<unsigned>(255, (p[i + c] * 255u + a / 2) / a));
        }
    }
    return out;
}

// ---- OpenEXR --------------------------------------------------------------

namespace {

// The data window of the first header, read here so that an oversized
// picture is refused before the library sizes anything from it.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> exr_data_window(std::string_view b) {
    // Skips the magic number and the version field, four bytes each. Then come attributes of name,
    // NUL, type, NUL, a four-byte size and the value; an empty name ends the header.
    std::size_t at = 8;
    while (at < b.size() && b[at] != '\0') {
        std::size_t name_end = b.find('\0', at);
        if (name_end == std::string_view::npos) break;
        std::size_t type_end = b.find('\0', name_end + 1);
        // The NUL after the type and the four size bytes must all be there before le32 reads them.
        if (type_end == std::string_view::npos || type_end + 5 > b.size()) break;
        std::string_view name = b.substr(at, name_end - at);
        std::string_view type = b.substr(name_end + 1, type_end - name_end - 1);
        std::uint32_t size = base::le32(b, type_end + 1);
        std::size_t value = type_end + 5;
        // Compared with the bytes left, not added to `value`, so a huge size cannot wrap around.
        // The check above guarantees that `value` is within the file.
        if (size > b.size() - value) break;
        if (name == "dataWindow" && type == "box2i" && size == 16) {
            auto x0 = static_cast<std::int32_t>(base::le32(b, value)),
                 y0 = static_cast<std::int32_t>(base::le32(b, value + 4));
            auto x1 = static_cast<std::int32_t>(base::le32(b, value + 8)),
                 y1 = static_cast<std::int32_t>(base::le32(b, value + 12));
            // Both corners belong to the window, so 0 to 1919 is 1920 wide. The corners are signed
            // and may be negative; the subtraction is done in 64 bits because the widest window,
            // 2^32 pixels, does not fit in 32.
            if (x1 < x0 || y1 < y0) return std::unexpected(std::string("broken OpenEXR data window"));
            return std::pair{static_cast<std::uint64_t>(std::int64_t{x1} - x0 + 1),
                             static_cast<std::uint64_t>(std::int64_t{y1} - y0 + 1)};
        }
        at = value + size;
    }
    return std::unexpected(std::string("OpenEXR header without a data window"));
}

struct ExrModule {
    ZORVIK_FUNCTION_POINTER(zorvik_imagevane_decode_exr)
};

// The module in lib/ beside the running program, opened on the first OpenEXR file.
std::expected<const ExrModule*, std::string> exr_module() {
    // Being a local static, the path is worked out on the first call and kept. If the program's
    // own path is unknown, the module's bare name is used.
    static const base::LazyLibrary<ExrModule> module(
        [] {
            auto exe = plugin_protocol::current_exe_path();
            if (!exe) return std::string(kExrModuleName);
            return (std::filesystem::path(*exe).parent_path() / kExrModuleName).string();
        }(),
        [](void* library, ExrModule& table) -> const char* {
            ZORVIK_BIND_FUNCTION(zorvik_imagevane_decode_exr)
            return nullptr;
        });
    return module.load();
}

}  // namespace

std::expected<Raster, std::string> decode_exr(std::string_view bytes) {
    ZORVIK_TRY_ASSIGN(auto window, exr_data_window(bytes));
    // The picture takes four bytes a pixel, and the rows read at a time
    // eight (four half-float channels), about 16 MiB of them.
    ZORVIK_TRY(check_allocation(window.first, window.second, 4));
    // 16 MiB divided by the bytes of a row: a width of 1920 gives 16777216 / 15360 = 1092 rows,
    // cut to 1080 for a picture of that height. The lower bound of 1 keeps very wide rows going;
    // the window has at least one row, so the bounds are in order.
    std::uint64_t band_rows = std::clamp<std::uint64_t>((16u << 20) / (window.first * 8), 1, window.second);
    // The picture and the row buffer exist at the same time, so their sum has to stay within the
    // limit, although the picture alone has passed already.
    if (window.first * window.second * 4 + window.first * band_rows * 8 > kAllocationLimit) {
        return std::unexpected(fmt::format("image of {} x {} needs more than the limit of {} bytes", window.first,
                                           window.second, kAllocationLimit));
    }
    auto module = exr_module();
    if (!module) return std::unexpected("no OpenEXR support: " + module.error());
    Raster out;
    out.width = static_cast<std::uint32_t>(window.first);
    out.height = static_cast<std::uint32_t>(window.second);
    // Called back by the module, which tells whether there is alpha; the size comes from the
    // window checked above. The lambda captures nothing, so it can serve as a plain function
    // pointer, and reaches `out` through `context`.
    auto allocate = [](void* context, int alpha) -> unsigned char* {
        auto* raster = static_cast<Raster*>(context);
        raster->channels = alpha != 0 ? 4 : 3;
        raster->bits_per_pixel = alpha != 0 ? 128 : 96;
        // Turns a failed allocation into a null return, so that no exception travels through the
        // module's code.
        try {
            size_for_decode(raster->rgba, std::size_t{raster->width} * raster->height * 4);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        return reinterpret_cast<unsigned char*>(raster->rgba.data());
    };
    // Zeroed so that it is a valid, empty string even if the module fails without writing a
    // message.
    char error[512] = {};
    if ((*module)->zorvik_imagevane_decode_exr(bytes.data(), bytes.size(), window.first, window.second, band_rows,
                                               allocate, &out, error, sizeof error) != 0)
        return std::unexpected(std::string(error));
    return out;
}

// ---- QOI ------------------------------------------------------------------

std::expected<Raster, std::string> decode_qoi(std::string_view bytes) {
    // Magic number, width, height, channels and colour space take 14 bytes; with the end marker no
    // file is shorter than 22.
    constexpr std::size_t kHeader = 14;
    static constexpr char kEnd[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    if (bytes.size() < kHeader + sizeof kEnd) return std::unexpected(std::string("unexpected end of file"));
    std::uint32_t w = base::be32(bytes, 4), h = base::be32(bytes, 8);
    unsigned channels = static_cast<unsigned char>(bytes[12]);
    if (channels != 3 && channels != 4) return std::unexpected(fmt::format("QOI with {} channels", channels));
    if (w == 0 || h == 0) return std::unexpected(std::string("picture of zero size"));
    // The size is taken from the header here because qoi_decode allocates the whole picture by
    // itself, without knowing this limit.
    ZORVIK_TRY(check_allocation(w, h, 4));
    // The decoder fills a cut stream with its last pixel: the end marker
    // tells a whole file.
    if (bytes.substr(bytes.size() - sizeof kEnd) != std::string_view(kEnd, sizeof kEnd))
        return std::unexpected(std::string("unexpected end of file"));
    // qoi_decode takes the length as an int, so a longer file would be converted to a wrong value.
    if (bytes.size() > 0x7fffffff) return std::unexpected(std::string("QOI file too large"));
    qoi_desc desc{};
    // The 4 asks for RGBA output whatever the file holds; `channels` only goes into the reported
    // format. The decoder allocates with malloc, hence std::free.
    std::unique_ptr<void, void (*)(void*)> px(qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, 4),
                                              std::free);
    if (!px) return std::unexpected(std::string("broken QOI file"));
    Raster out;
    out.width = desc.width;
    out.height = desc.height;
    out.channels = static_cast<std::uint8_t>(channels);
    out.bits_per_pixel = static_cast<std::uint8_t>(channels * 8);
    out.rgba.assign(static_cast<const char*>(px.get()), std::size_t{w} * h * 4);
    return out;
}

}  // namespace zorvik::imagevane
