/*
 * Turns PNG, JPEG, WebP and GIF bytes into 8-bit RGBA pixels, as a single raster for a still
 * picture or as a list of shrunk frames for an animation. A decoder loads its shared library where
 * it needs one, reads the header, checks the size against the allocation limit and only then sizes
 * the pixel buffer. Errors inside libpng and libjpeg come back by longjmp to a small function that
 * returns false, and its caller frees the library's state and builds the message. GIF decoding is
 * a state machine: open counts the frames, set_frame_size makes the canvases, and next then
 * composes one frame a call.
 */
#include "codecs.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <fmt/format.h>

#include "zorvik/base/bytes.hpp"
#include "zorvik/base/lazy_library.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::imagevane {

namespace pp = plugin_protocol;

// ---- The codec libraries ----------------------------------------------------

// libpng, libjpeg and libwebp are opened the first time a picture of theirs
// is rendered, so that a GIF (or an icon of bitmaps) maps none of them; the
// tables hold the libraries' own functions (for the inline ones of the
// headers, the functions they call).
namespace {

// The list is expanded twice, once into the fields of the table and once into the code that binds
// them, so the two cannot drift apart. A libpng function called through png_lib() has to be listed
// here first.
#define IMAGEVANE_PNG_FUNCTIONS(X) \
    X(png_create_read_struct)      \
    X(png_create_info_struct)      \
    X(png_destroy_read_struct)     \
    X(png_get_error_ptr)           \
    X(png_get_io_ptr)              \
    X(png_set_read_fn)             \
    X(png_set_user_limits)         \
    X(png_read_info)               \
    X(png_get_image_width)         \
    X(png_get_image_height)        \
    X(png_get_bit_depth)           \
    X(png_get_color_type)          \
    X(png_get_valid)               \
    X(png_get_interlace_type)      \
    X(png_get_rowbytes)            \
    X(png_set_expand)              \
    X(png_set_scale_16)            \
    X(png_set_gray_to_rgb)         \
    X(png_set_add_alpha)           \
    X(png_set_interlace_handling)  \
    X(png_read_update_info)        \
    X(png_read_image)              \
    X(png_read_row)                \
    X(png_read_end)                \
    X(png_error)

#define IMAGEVANE_JPEG_FUNCTIONS(X) \
    X(jpeg_std_error)               \
    X(jpeg_CreateDecompress)        \
    X(jpeg_mem_src)                 \
    X(jpeg_read_header)             \
    X(jpeg_calc_output_dimensions)  \
    X(jpeg_start_decompress)        \
    X(jpeg_read_scanlines)          \
    X(jpeg_finish_decompress)       \
    X(jpeg_destroy_decompress)

#define IMAGEVANE_WEBP_FUNCTIONS(X) \
    X(WebPGetFeaturesInternal)      \
    X(WebPDecodeRGBAInto)

// Kept apart from the plain WebP list because it is bound from a different shared object, which
// only the animation decoder loads.
#define IMAGEVANE_WEBP_DEMUX_FUNCTIONS(X) \
    X(WebPDemuxInternal)                  \
    X(WebPDemuxGetI)                      \
    X(WebPDemuxDelete)                    \
    X(WebPAnimDecoderOptionsInitInternal) \
    X(WebPAnimDecoderNewInternal)         \
    X(WebPAnimDecoderHasMoreFrames)       \
    X(WebPAnimDecoderGetNext)             \
    X(WebPAnimDecoderDelete)

struct LibPng {
    IMAGEVANE_PNG_FUNCTIONS(ZORVIK_FUNCTION_POINTER)
};
struct LibJpeg {
    IMAGEVANE_JPEG_FUNCTIONS(ZORVIK_FUNCTION_POINTER)
};
struct LibWebp {
    IMAGEVANE_WEBP_FUNCTIONS(ZORVIK_FUNCTION_POINTER)
};
struct LibWebpDemux {
    IMAGEVANE_WEBP_DEMUX_FUNCTIONS(ZORVIK_FUNCTION_POINTER)
};

const base::LazyLibrary<LibPng> kLibPng("libpng16.so.16", [](void* library, LibPng& table) -> const char* {
    IMAGEVANE_PNG_FUNCTIONS(ZORVIK_BIND_FUNCTION)
    return nullptr;
});
// The number in the file name is the library's ABI. It has to agree with the headers compiled in
// here, since jpeg_decompress_struct is laid out by those headers and filled in by the library;
// jpeg_CreateDecompress is passed the version and the struct size to compare.
const base::LazyLibrary<LibJpeg> kLibJpeg("libjpeg.so.62", [](void* library, LibJpeg& table) -> const char* {
    IMAGEVANE_JPEG_FUNCTIONS(ZORVIK_BIND_FUNCTION)
    return nullptr;
});
const base::LazyLibrary<LibWebp> kLibWebp("libwebp.so.7", [](void* library, LibWebp& table) -> const char* {
    IMAGEVANE_WEBP_FUNCTIONS(ZORVIK_BIND_FUNCTION)
    return nullptr;
});
const base::LazyLibrary<LibWebpDemux> kLibWebpDemux("libwebpdemux.so.2",
                                                    [](void* library, LibWebpDemux& table) -> const char* {
                                                        IMAGEVANE_WEBP_DEMUX_FUNCTIONS(ZORVIK_BIND_FUNCTION)
                                                        return nullptr;
                                                    });

// The tables of libraries whose load has succeeded: each decoder loads its
// library first and fails with the load's error.
const LibPng& png_lib() { return **kLibPng.load(); }
const LibJpeg& jpeg_lib() { return **kLibJpeg.load(); }
const LibWebp& webp_lib() { return **kLibWebp.load(); }

}  // namespace

// ---- PNG ------------------------------------------------------------------

namespace {

// Serves as both the error pointer and the read pointer of libpng, so one object carries the
// input, the failure text and the place to jump back to. It has to outlive the png_structp.
struct PngReader {
    std::string_view bytes;
    // Never passes bytes.size(), so the subtraction in png_read_fn cannot wrap.
    std::size_t at = 0;
    std::string error;
    // Good only while the function that last called setjmp on it is still running.
    std::jmp_buf jump;
};

// libpng requires that an error handler does not return. The text is copied into the reader before
// the jump, and decode_png turns it into its own error.
void png_error_fn(png_structp png, png_const_charp message) {
    auto* r = static_cast<PngReader*>(png_lib().png_get_error_ptr(png));
    r->error = message ? message : "broken PNG";
    std::longjmp(r->jump, 1);
}

// Warnings are dropped and decoding goes on; only errors fail a picture.
void png_warning_fn(png_structp, png_const_charp) {}

void png_read_fn(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<PngReader*>(png_lib().png_get_io_ptr(png));
    // png_error leaves by longjmp, so a short input never reaches the copy below. With 10 bytes
    // left and 12 asked for, nothing is copied and the picture fails.
    if (r->bytes.size() - r->at < n) png_lib().png_error(png, "unexpected end of file");
    std::memcpy(out, r->bytes.data() + r->at, n);
    r->at += n;
}

// The longjmp targets: nothing with a destructor lives in their frames (a
// longjmp out of libpng would skip it), so the row lists are the callers'.

// Reads the header and sets the transforms to 8-bit RGBA rows.
bool png_read_header(PngReader& reader, png_structp png, png_infop info, Raster& out) {
    // Each function here that calls into libpng after the set-up arms the jump anew, because
    // jumping into a function that has already returned is undefined. A second return from setjmp
    // means that libpng failed and that reader.error holds the reason.
    if (setjmp(reader.jump)) return false;
    png_lib().png_set_read_fn(png, &reader, png_read_fn);
    // Lifts libpng's own default cap on the sides, so that check_allocation below is what decides
    // which sizes are accepted.
    png_lib().png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_lib().png_read_info(png, info);
    png_uint_32 w = png_lib().png_get_image_width(png, info);
    png_uint_32 h = png_lib().png_get_image_height(png, info);
    int depth = png_lib().png_get_bit_depth(png, info);
    int type = png_lib().png_get_color_type(png, info);
    bool trns = png_lib().png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // The rows become 4 bytes a pixel here, whatever the file holds.
    if (auto ok = check_allocation(w, h, 4, 0); !ok) {
        // A refusal by the limit takes the same way out as a libpng error: the text goes into the
        // reader and false goes back.
        reader.error = ok.error();
        return false;
    }
    // The channels and bits describe the file before the transforms below change the rows. A
    // palette picture counts as colour, so with a tRNS chunk it is reported as 4 channels and 32
    // bits; a 1-bit grey one is 1 channel and 8 bits, and 16-bit RGB is 3 channels and 48 bits.
    bool color = (type & PNG_COLOR_MASK_COLOR) != 0;
    bool alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || trns;
    int channels = (color ? 3 : 1) + (alpha ? 1 : 0);
    int bits = depth == 16 ? 16 : 8;
    out.channels = static_cast<std::uint8_t>(channels);
    out.bits_per_pixel = static_cast<std::uint8_t>(channels * bits);

    // Expanding turns palettes into RGB, low-depth grey into 8 bits and tRNS into a real alpha
    // channel. The opaque filler asked for below then goes only to rows that still have no alpha.
    png_lib().png_set_expand(png);
    png_lib().png_set_scale_16(png);
    png_lib().png_set_gray_to_rgb(png);
    png_lib().png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_lib().png_set_interlace_handling(png);
    // Makes the transforms take effect in the info struct; before this call png_get_rowbytes would
    // still give the size of the file's own rows.
    png_lib().png_read_update_info(png, info);
    // The row buffers are sized as 4 bytes a pixel, so any other row length would make libpng
    // write past them. The error jumps back to the setjmp above and returns false.
    if (png_lib().png_get_rowbytes(png, info) != std::size_t{w} * 4) png_lib().png_error(png, "unexpected row layout");
    out.width = w;
    out.height = h;
    return true;
}

// The whole picture at once (an interlaced one comes in passes).
bool png_read_all(PngReader& reader, png_structp png, Raster& out, std::vector<png_bytep>& rows) {
    if (setjmp(reader.jump)) return false;
    // Checked a second time because now the whole picture is about to be held, whereas the header
    // check passed a different last argument.
    if (auto ok = check_allocation(out.width, out.height, 4); !ok) {
        reader.error = ok.error();
        return false;
    }
    size_for_decode(out.rgba, std::size_t{out.width} * out.height * 4);
    // The list belongs to decode_png, whose frame the longjmp does not cross, so its memory is
    // released normally after a failure.
    rows.resize(out.height);
    for (png_uint_32 y = 0; y < out.height; ++y)
        rows[y] = reinterpret_cast<png_bytep>(out.rgba.data()) + std::size_t{y} * out.width * 4;
    png_lib().png_read_image(png, rows.data());
    // Reads the chunks after the pixels, so a file cut off behind its last row still counts as
    // broken.
    png_lib().png_read_end(png, nullptr);
    return true;
}

// One row with its own setjmp, so that a libpng failure becomes a plain false before control goes
// back through C++ frames that own memory.
bool png_next_row(PngReader& reader, png_structp png, png_bytep row) {
    if (setjmp(reader.jump)) return false;
    png_lib().png_read_row(png, row, nullptr);
    return true;
}

bool png_read_rest(PngReader& reader, png_structp png) {
    if (setjmp(reader.jump)) return false;
    png_lib().png_read_end(png, nullptr);
    return true;
}

// Carries a failed row out through Shrinker by normal unwinding, which runs the destructors that a
// longjmp would skip.
struct PngFailed {};

// The rows shrunk to `shown` as they come, so that the whole picture is
// never held.
bool png_read_shrunk(PngReader& reader, png_structp png, Raster& out, std::pair<std::uint32_t, std::uint32_t> shown) {
    std::uint32_t w = out.width, h = out.height;
    // The one full-width row held at a time; the shrink reads from it and the next row overwrites
    // it.
    std::vector<unsigned char> line(std::size_t{w} * 4);
    out.full_width = w;
    out.full_height = h;
    out.width = shown.first;
    out.height = shown.second;
    size_for_decode(out.rgba, std::size_t{out.width} * out.height * 4);
    std::uint32_t read = 0;
    try {
        Shrinker(w, h, out.width, out.height)
            .shrink(
                [&](std::uint32_t y) {
                    // Reads forward until row y is in the buffer. With read at 3 and y at 5, rows
                    // 3, 4 and 5 are read and the last one stays; asking for 5 again reads
                    // nothing. Rows must therefore be asked for in ascending order, as an earlier
                    // one is already overwritten.
                    for (; read <= y; ++read) {
                        if (!png_next_row(reader, png, line.data())) throw PngFailed{};
                    }
                    return line.data();
                },
                reinterpret_cast<unsigned char*>(out.rgba.data()), {0, 0, out.width, out.height});
    } catch (const PngFailed&) {
        return false;
    }
    // Rows the shrink did not ask for are still read, because libpng has to get through all the
    // pixel data before png_read_end. An error in them fails the picture too.
    for (; read < h; ++read) {
        if (!png_next_row(reader, png, line.data())) return false;
    }
    return png_read_rest(reader, png);
}

}  // namespace

// Gives the picture at full size, or shrunk row by row when `shown` asks for another size and the
// file is not interlaced. An interlaced picture comes back at full size whatever `shown` says, and
// full_width and full_height are set only on the shrunk path.
std::expected<Raster, std::string> decode_png(std::string_view bytes, const ShownSize& shown) {
    ZORVIK_TRY(kLibPng.load());
    // The header chunk comes first: refuse an oversized picture before
    // libpng reads anything more.
    if (bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR") {
        // The signature takes 8 bytes and the chunk length 4, so the chunk type is at offset 12,
        // the big-endian width at 16 and the height at 20; 24 bytes hold all of it. A shorter or
        // different start is left for libpng to report.
        ZORVIK_TRY(check_allocation(base::be32(bytes, 16), base::be32(bytes, 20), 4, 0));
    }
    // The reader, the raster and the row list live in this frame, which calls no setjmp itself, so
    // they stay valid when one of the steps below jumps.
    PngReader reader{bytes, 0, {}, {}};
    png_structp png = png_lib().png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, png_error_fn, png_warning_fn);
    if (!png) return std::unexpected(std::string("out of memory"));
    png_infop info = png_lib().png_create_info_struct(png);
    Raster out;
    std::vector<png_bytep> rows;
    // A null info struct skips the header and ends as a failure without a text, which is reported
    // below as a broken PNG.
    bool ok = info && png_read_header(reader, png, info, out);
    if (ok) {
        auto size = shown ? shown(out.width, out.height) : std::pair{out.width, out.height};
        // The passes of an interlaced picture are spread over its whole height, so its final rows
        // are not known one after another and cannot feed the row-by-row shrink.
        bool interlaced = png_lib().png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
        if (interlaced || size == std::pair{out.width, out.height})
            ok = png_read_all(reader, png, out, rows);
        else
            ok = png_read_shrunk(reader, png, out, size);
    }
    // Reached on success and failure alike, since the steps return false instead of leaving this
    // function.
    png_lib().png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (!ok) return std::unexpected(reader.error.empty() ? std::string("broken PNG") : reader.error);
    return out;
}

// ---- JPEG -----------------------------------------------------------------

namespace {

struct JpegError {
    // Must stay the first member: libjpeg knows only the jpeg_error_mgr, and jpeg_exit casts that
    // pointer back to the whole JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The message is formatted first, while cinfo
// still describes the error, into a buffer in decode_jpeg's frame that outlives the jump.
void jpeg_exit(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

// Takes the place of the default handler, which would print to stderr. Damage that libjpeg treats
// as a warning therefore does not fail the picture.
void jpeg_quiet(j_common_ptr, int) {}

// Holds the setjmp, so the objects that must survive a jump are passed in by reference and belong
// to decode_jpeg. On false the reason is in limit_error when a size was refused, otherwise in
// err.message.
bool jpeg_decode_into(jpeg_decompress_struct& cinfo, JpegError& err, std::string_view bytes, Raster& out,
                      std::string& limit_error, const ShownSize& shown) {
    // Armed before the decompressor is created, as creation can itself fail, for instance on a
    // library version that does not match.
    if (setjmp(err.jump)) return false;
    jpeg_lib().jpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
    jpeg_lib().jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<unsigned long>(bytes.size()));
    jpeg_lib().jpeg_read_header(&cinfo, TRUE);
    // The picture is held at the scale it is decoded at, checked below.
    if (auto ok = check_allocation(cinfo.image_width, cinfo.image_height, 4, 0); !ok) {
        limit_error = ok.error();
        return false;
    }
    // libjpeg does not convert CMYK to RGB, so such a picture is read as CMYK and converted in
    // place at the end. Both layouts take 4 bytes a pixel, so one buffer does for either.
    bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    bool grey = cinfo.num_components == 1;
    out.channels = grey ? 1 : 3;
    out.bits_per_pixel = grey ? 8 : 24;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    // Bounds the working memory of libjpeg itself, such as the coefficients of a progressive
    // picture, which the checks on the output size do not cover.
    cinfo.mem->max_memory_to_use = static_cast<long>(kAllocationLimit);
    if (shown) {
        auto want = shown(cinfo.image_width, cinfo.image_height);
        std::uint32_t w = want.first, h = want.second;
        // The scaled sides are the full ones times n / 8, rounded up.
        auto covers = [&](unsigned n) {
            // Worked out in 64 bits, since a 32-bit side times n could overflow on other
            // platforms' wider limits and the sum is rounded up as well.
            return (std::uint64_t{cinfo.image_width} * n + 7) / 8 >= w &&
                   (std::uint64_t{cinfo.image_height} * n + 7) / 8 >= h;
        };
        // Takes the smallest scale whose sides are both at least the wanted ones. For 4000 x 3000
        // shown at 900 x 675, n = 1 gives 500 x 375, too small, and n = 2 gives 1000 x 750, so the
        // decode runs at 2/8. The result can thus be larger than what was asked for.
        unsigned n = 1;
        while (n < 8 && !covers(n)) ++n;
        // At n = 8 the picture is decoded at full size, and the scale and the full_ sides are left
        // as they were.
        if (n < 8) {
            cinfo.scale_num = n;
            cinfo.scale_denom = 8;
            out.full_width = cinfo.image_width;
            out.full_height = cinfo.image_height;
        }
    }
    // Works out the scaled sides without starting the decode, so that the limit is checked before
    // any pixel memory is taken.
    jpeg_lib().jpeg_calc_output_dimensions(&cinfo);
    if (auto ok = check_allocation(cinfo.output_width, cinfo.output_height, 4); !ok) {
        limit_error = ok.error();
        return false;
    }
    jpeg_lib().jpeg_start_decompress(&cinfo);
    out.width = cinfo.output_width;
    out.height = cinfo.output_height;
    size_for_decode(out.rgba, std::size_t{out.width} * out.height * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[16];
        JDIMENSION first = cinfo.output_scanline;
        // At most 16 rows are asked for, the length of the pointer array, and fewer at the end: a
        // picture of 20 rows asks for up to 16 and then for what is left. libjpeg may return fewer
        // than asked, so the start is taken afresh from output_scanline on each round.
        JDIMENSION n = std::min<JDIMENSION>(16, cinfo.output_height - first);
        for (JDIMENSION i = 0; i < n; ++i) {
            rows[i] = reinterpret_cast<JSAMPROW>(out.rgba.data()) + std::size_t{first + i} * out.width * 4;
        }
        if (jpeg_lib().jpeg_read_scanlines(&cinfo, rows, n) == 0) {
            // Not for a source in memory; the rows left are shown blank.
            std::memset(rows[0], 0, std::size_t{cinfo.output_height - first} * out.width * 4);
            break;
        }
    }
    if (cmyk) {
        // Adobe writes inverted CMYK, which is what such files nearly always are.
        bool inverted = cinfo.saw_Adobe_marker;
        auto* p = reinterpret_cast<unsigned char*>(out.rgba.data());
        for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
            int c = p[i], m = p[i + 1], y = p[i + 2], k = p[i + 3];
            // Brings both conventions to the inverted one, where 255 means no ink and 0 full ink.
            if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
            // Light left by the ink times light left by the black, scaled back to a byte: c = 200
            // and k = 128 give 200 * 128 / 255 = 100. All four values were read first, because the
            // results overwrite them.
            p[i] = static_cast<unsigned char>(c * k / 255);
            p[i + 1] = static_cast<unsigned char>(m * k / 255);
            p[i + 2] = static_cast<unsigned char>(y * k / 255);
            p[i + 3] = 255;
        }
    }
    jpeg_lib().jpeg_finish_decompress(&cinfo);
    return true;
}

}  // namespace

std::expected<Raster, std::string> decode_jpeg(std::string_view bytes, const ShownSize& shown) {
    ZORVIK_TRY(kLibJpeg.load());
    // Zeroed so that jpeg_destroy_decompress finds a null memory manager, and has nothing to free,
    // if creation failed early.
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_lib().jpeg_std_error(&err.mgr);
    // Set after jpeg_std_error, which fills the whole table with its defaults and would overwrite
    // these two.
    err.mgr.error_exit = jpeg_exit;
    err.mgr.emit_message = jpeg_quiet;
    Raster out;
    std::string limit_error;
    bool ok = jpeg_decode_into(cinfo, err, bytes, out, limit_error, shown);
    jpeg_lib().jpeg_destroy_decompress(&cinfo);
    if (!ok) return std::unexpected(limit_error.empty() ? std::string(err.message) : limit_error);
    return out;
}

// ---- WebP -----------------------------------------------------------------

namespace {

// Called only for a status other than OK; a status without a case of its own gets the general
// text.
const char* webp_status_text(VP8StatusCode s) {
    switch (s) {
        case VP8_STATUS_OUT_OF_MEMORY:
            return "out of memory";
        case VP8_STATUS_INVALID_PARAM:
            return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR:
            return "broken WebP bitstream";
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return "unsupported WebP feature";
        case VP8_STATUS_SUSPENDED:
            return "decoding suspended";
        case VP8_STATUS_USER_ABORT:
            return "decoding aborted";
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return "unexpected end of file";
        default:
            return "broken WebP file";
    }
}

}  // namespace

// Also false when the header cannot be read, so a broken file takes the still-picture path and
// gets its error text there.
bool webp_is_animated(std::string_view bytes) {
    if (!kLibWebp.load()) return false;  // decode_webp says why
    WebPBitstreamFeatures f;
    return webp_lib().WebPGetFeaturesInternal(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &f,
                                              WEBP_DECODER_ABI_VERSION) == VP8_STATUS_OK &&
           f.has_animation;
}

std::expected<Raster, std::string> decode_webp(std::string_view bytes) {
    ZORVIK_TRY(kLibWebp.load());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures f;
    if (auto s = webp_lib().WebPGetFeaturesInternal(data, bytes.size(), &f, WEBP_DECODER_ABI_VERSION);
        s != VP8_STATUS_OK)
        return std::unexpected(webp_status_text(s));
    if (f.width <= 0 || f.height <= 0) return std::unexpected(std::string("broken WebP file"));
    ZORVIK_TRY(check_allocation(static_cast<std::uint64_t>(f.width), static_cast<std::uint64_t>(f.height), 4));
    Raster out;
    out.width = static_cast<std::uint32_t>(f.width);
    out.height = static_cast<std::uint32_t>(f.height);
    // Describes the file, not the buffer: the pixels are decoded as 4-byte RGBA either way, with
    // opaque alpha where the file has none.
    out.channels = f.has_alpha ? 4 : 3;
    out.bits_per_pixel = f.has_alpha ? 32 : 24;
    size_for_decode(out.rgba, std::size_t{out.width} * out.height * 4);
    if (!webp_lib().WebPDecodeRGBAInto(data, bytes.size(), reinterpret_cast<std::uint8_t*>(out.rgba.data()),
                                       out.rgba.size(), static_cast<int>(out.width * 4))) {
        return std::unexpected(std::string("broken WebP bitstream"));
    }
    return out;
}

// ---- Animations ------------------------------------------------------------

std::uint32_t frame_delay(std::uint64_t delay_ms) {
    // A delay of zero, common in GIF files, becomes kMinFrameDelayMs, and a huge one is cut to
    // kMaxFrameDelayMs. The clamp runs in 64 bits, so the cast cannot lose anything the caller
    // passed.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(delay_ms, kMinFrameDelayMs, kMaxFrameDelayMs));
}

namespace {

// The size every frame of a screen of w x h is shrunk to for `count` frames,
// or an error when they cannot fit.
std::expected<pp::PixelSize, std::string> animation_frame_size(std::uint32_t w, std::uint32_t h, std::uint64_t count,
                                                               std::uint64_t capacity, std::uint64_t frame_budget) {
    // The tighter of two limits: what one frame may take by itself, and its share of the output
    // capacity when `count` frames divide it.
    std::uint64_t budget = std::min(frame_budget, pp::frame_pixel_budget(capacity, count));
    if (budget == 0) return std::unexpected(fmt::format("{} frames do not fit the output", count));
    auto size = pp::fit_pixel_budget(w, h, frame_budget);
    // The first fit looks only at the limit for a single frame. The strict fit replaces it only
    // when the result is over the tighter budget.
    if (std::uint64_t{size.width} * size.height > budget) size = pp::fit_pixel_budget_strict(w, h, budget);
    // Every kept frame and the working screen together stay in the limit.
    std::uint64_t kept = std::uint64_t{size.width} * size.height * 4 * count;
    // The working screen is counted at full size, as frames are composed there before the shrink.
    // For example, 100 frames of 500 x 400 take 80,000,000 bytes, and a screen of 1000 x 800 adds
    // 3,200,000.
    std::uint64_t screen = std::uint64_t{w} * h * 4;
    if (kept + screen > kAllocationLimit) {
        return std::unexpected(
            fmt::format("{} frames of {} x {} need more than the limit of {} bytes", count, w, h, kAllocationLimit));
    }
    return size;
}

// Input callback of giflib. UserData points at a string_view whose front moves forward as bytes
// are taken, so the view itself is the read position. At the end of the input fewer bytes than
// asked are returned, which giflib reports as a read error.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
    auto* src = static_cast<std::string_view*>(gif->UserData);
    auto take = std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), src->size());
    std::memcpy(out, src->data(), take);
    src->remove_prefix(take);
    return static_cast<int>(take);
}

struct GifCloser {
    void operator()(GifFileType* g) const {
        int err = 0;
        // The result is ignored, as closing a reader only releases memory.
        DGifCloseFile(g, &err);
    }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

std::string gif_error(const GifFileType* g) {
    const char* t = GifErrorString(g->Error);
    return t ? t : "broken GIF file";
}

// giflib keeps the address of `src`, so the view has to stay where it is until the returned GifPtr
// is gone. Opening already reads the header and the screen size from it.
std::expected<GifPtr, std::string> gif_open(std::string_view& src) {
    int err = 0;
    GifPtr g(DGifOpen(&src, gif_read, &err));
    if (!g) {
        const char* t = GifErrorString(err);
        return std::unexpected(fmt::format("gif: {}", t ? t : "cannot open"));
    }
    return g;
}

// The graphic control of the next frame.
struct GifControl {
    int disposal = 0;
    // -1 means no transparent colour; it can never equal a pixel, whose index is 0 to 255.
    int transparent = -1;
    std::uint64_t delay_ms = 0;
};

// Counts the frames of a GIF without decoding them: at most `frame_limit`
// (0: every one), and only those within `work_limit` of pixel work.
struct GifCount {
    std::uint64_t count = 0;
    bool more_frames = false;
};
// Walks the records and skips over the compressed pixels. Damage after the first counted frame
// just ends the count, and a file without a frame is an error.
std::expected<GifCount, std::string> count_gif_frames(std::string_view bytes, std::uint32_t frame_limit,
                                                      std::uint64_t work_limit) {
    GifCount out;
    std::uint64_t work = 0;
    std::uint64_t previous_area = 0;
    int disposal = 0;
    std::string_view src = bytes;
    ZORVIK_TRY_ASSIGN(auto g, gif_open(src));
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(g.get(), &type) == GIF_ERROR) break;  // decoding reports it
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == IMAGE_DESC_RECORD_TYPE) {
            // Tested when another image record turns up, so more_frames is set only if there
            // really is one more: with a limit of 3, a file of exactly 3 frames leaves it false.
            if (frame_limit != 0 && out.count == frame_limit) {
                out.more_frames = true;
                break;
            }
            if (DGifGetImageDesc(g.get()) == GIF_ERROR) break;
            std::uint64_t area =
                std::uint64_t(std::max(g->Image.Width, 0)) * std::uint64_t(std::max(g->Image.Height, 0));
            // A frame costs twice its area, plus the area of the frame before if that one has to
            // be disposed of. Two frames of 100 x 100, the first with disposal 2, cost 20,000 and
            // then 30,000.
            std::uint64_t frame_work = 2 * area + previous_area;
            // The first frame is counted whatever it costs, so a large picture still shows
            // something. Stopping here does not set more_frames, which speaks only of the frame
            // limit.
            if (out.count > 0 && work + frame_work > work_limit) break;
            work += frame_work;
            previous_area = disposal == 2 || disposal == 3 ? area : 0;
            // A graphic control applies to the one image after it, so it must not carry over to
            // the next.
            disposal = 0;
            if (++out.count > kMaxFrames) return std::unexpected(fmt::format("gif: more than {} frames", kMaxFrames));
            int code_size = 0;
            GifByteType* block = nullptr;
            // Fetches the raw data blocks without decompressing them. They have to be read
            // through, because the next record begins right after them.
            if (DGifGetCode(g.get(), &code_size, &block) == GIF_ERROR) break;
            while (block) {
                if (DGifGetCodeNext(g.get(), &block) == GIF_ERROR) break;
            }
            // giflib keeps a record per image; it is small, and bounded above.
        } else if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(g.get(), &code, &ext) == GIF_ERROR) break;
            // ext[0] is the length of the block and ext[1] its flags, with the disposal in bits 2
            // to 4: flags of 9 give (9 >> 2) & 7 = 2.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) disposal = (ext[1] >> 2) & 7;
            while (ext) {
                if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) break;
            }
        }
    }
    if (out.count == 0) return std::unexpected(std::string("gif: no frames decoded"));
    return out;
}

}  // namespace

// Lives on the heap behind GifDecoder, so that moving a decoder leaves `src` at the address giflib
// holds.
struct GifDecoder::State {
    std::string_view src;  // giflib reads from here
    GifPtr gif;
    GifCount counted;
    std::uint32_t sw = 0, sh = 0;
    pp::PixelSize size;
    // Empty until set_frame_size has run; next dereferences it without a test.
    std::optional<Shrinker> shrinker;
    std::string screen;  // the logical screen, transparent before the first frame
    std::string shown;   // the screen as shown, updated only where the screen changed
    Region disposed;     // what the last frame's disposal changed
    // The screen under the current frame, saved for disposal 3 and put back within the same call
    // of next.
    std::string previous;
    // This buffer and the row order below are refilled for each frame and kept here only to reuse
    // their memory.
    std::vector<GifByteType> line;
    std::vector<int> order;
    std::uint64_t next = 0;
    bool ended = false;
};

// Defaulted here and not in the class, since destroying or moving the decoder can need the full
// definition of State.
GifDecoder::GifDecoder() = default;
GifDecoder::GifDecoder(GifDecoder&&) noexcept = default;
GifDecoder& GifDecoder::operator=(GifDecoder&&) noexcept = default;
GifDecoder::~GifDecoder() = default;

// Reads the input twice: the count uses up a view of its own, then a second reader starts again
// from the first byte. No pixel memory is taken yet. The bytes are not copied, so they have to
// outlive the decoder.
std::expected<GifDecoder, std::string> GifDecoder::open(std::string_view bytes, std::uint32_t frame_limit,
                                                        std::uint64_t work_limit) {
    ZORVIK_TRY_ASSIGN(auto counted, count_gif_frames(bytes, frame_limit, work_limit));
    GifDecoder d;
    d.s_ = std::make_unique<State>();
    State& s = *d.s_;
    s.counted = counted;
    s.src = bytes;
    ZORVIK_TRY_ASSIGN(s.gif, gif_open(s.src));
    s.sw = static_cast<std::uint32_t>(std::max(s.gif->SWidth, 0));
    s.sh = static_cast<std::uint32_t>(std::max(s.gif->SHeight, 0));
    if (s.sw == 0 || s.sh == 0) return std::unexpected(std::string("gif: logical screen of zero size"));
    return d;
}

std::uint32_t GifDecoder::screen_width() const { return s_->sw; }
std::uint32_t GifDecoder::screen_height() const { return s_->sh; }
std::uint64_t GifDecoder::frame_count() const { return s_->counted.count; }
bool GifDecoder::more_frames() const { return s_->counted.more_frames; }
std::uint64_t GifDecoder::next_index() const { return s_->next; }
// Stops at the counted frames even if the file goes on, because the frame size was chosen for that
// many.
bool GifDecoder::done() const { return s_->ended || s_->next >= s_->counted.count; }

// Has to be called after open and before the first next. It clears both canvases to transparent
// but does not rewind the file, so calling it midway would lose what earlier frames had drawn.
std::expected<void, std::string> GifDecoder::set_frame_size(pp::PixelSize size) {
    State& s = *s_;
    if (auto ok = check_allocation(s.sw, s.sh, 4, 0); !ok) return std::unexpected(fmt::format("gif: {}", ok.error()));
    s.size = size;
    s.shrinker.emplace(s.sw, s.sh, size.width, size.height);
    s.screen.assign(std::size_t{s.sw} * s.sh * 4, '\0');
    s.shown.assign(std::size_t{size.width} * size.height * 4, '\0');
    return {};
}

// Reads records up to and including one image, draws it on the screen and returns the shrunk
// result. An empty optional means that the frames are over; broken data gives an error instead.
std::expected<std::optional<pp::ImageFrame>, std::string> GifDecoder::next() {
    State& s = *s_;
    auto frames_error = [](std::string text) { return std::unexpected(fmt::format("gif frames: {}", text)); };
    GifFileType* g = s.gif.get();
    const std::uint32_t sw = s.sw, sh = s.sh;
    auto* px = reinterpret_cast<unsigned char*>(s.screen.data());
    auto screen_row = [&](std::uint32_t y) { return px + std::size_t{y} * sw * 4; };
    // Local to the call, and a call ends with one image, so the settings of one frame cannot reach
    // the next.
    GifControl control;
    while (!done()) {
        GifRecordType type;
        if (DGifGetRecordType(g, &type) == GIF_ERROR) return frames_error(gif_error(g));
        if (type == TERMINATE_RECORD_TYPE) {
            s.ended = true;
            break;
        }
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return frames_error(gif_error(g));
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
                control.disposal = (ext[1] >> 2) & 7;
                control.transparent = (ext[1] & 1) ? ext[4] : -1;
                // The delay is little-endian in hundredths of a second: bytes 44 and 1 make 300,
                // which is 3000 ms.
                control.delay_ms = std::uint64_t{static_cast<std::uint32_t>(ext[2] | (ext[3] << 8))} * 10;
            }
            while (ext) {
                // All the blocks of an extension must be taken before the next record can be read.
                // The values above are copied out first because ext moves on here.
                if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return frames_error(gif_error(g));
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(g) == GIF_ERROR) return frames_error(gif_error(g));
        const GifImageDesc& d = g->Image;
        // The frame's own colour table goes before the one shared by the file, and a file may have
        // neither.
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
        if (!map) return frames_error("frame without a colour table");
        if (d.Width <= 0 || d.Height <= 0) return frames_error("frame of zero size");
        if (auto ok = check_allocation(static_cast<std::uint64_t>(d.Width), static_cast<std::uint64_t>(d.Height), 1);
            !ok) {
            return frames_error(ok.error());
        }
        // The frame's rectangle inside the screen.
        auto clip = [](std::int64_t v, std::uint32_t side) {
            return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, side));
        };
        // The edges are summed in 64 bits and cut to the screen. On a screen 100 wide, a frame at
        // 90 of width 20 covers 90 to 100, and one at 120 becomes 100 to 100, which is empty.
        Region rect{clip(d.Left, sw), clip(d.Top, sh), clip(std::int64_t{d.Left} + d.Width, sw),
                    clip(std::int64_t{d.Top} + d.Height, sh)};
        std::size_t rect_row = std::size_t{rect.x1 - rect.x0} * 4;
        // Saved before any pixel is drawn, since drawing overwrites what disposal 3 has to bring
        // back.
        if (control.disposal == 3) {
            s.previous.clear();
            for (std::uint32_t y = rect.y0; y < rect.y1; ++y)
                s.previous.append(reinterpret_cast<const char*>(screen_row(y) + std::size_t{rect.x0} * 4), rect_row);
        }
        // Sized by the frame and not by its visible part, as giflib decodes full rows.
        s.line.resize(static_cast<std::size_t>(d.Width));
        // Interlaced frames arrive in four passes of rows.
        s.order.clear();
        if (d.Interlace) {
            // For a height of 10 the rows arrive as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
            const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
            for (int p = 0; p < 4; ++p) {
                for (int y = starts[p]; y < d.Height; y += steps[p]) s.order.push_back(y);
            }
        } else {
            for (int y = 0; y < d.Height; ++y) s.order.push_back(y);
        }
        for (int y : s.order) {
            // Decoded even for a row outside the screen, because the compressed data is one
            // continuous stream; only after that may the row be skipped.
            if (DGifGetLine(g, s.line.data(), d.Width) == GIF_ERROR) return frames_error(gif_error(g));
            std::int64_t sy = std::int64_t{d.Top} + y;
            if (sy < 0 || sy >= sh) continue;
            for (int x = 0; x < d.Width; ++x) {
                std::int64_t sx = std::int64_t{d.Left} + x;
                if (sx < 0 || sx >= sw) continue;
                int index = s.line[static_cast<std::size_t>(x)];
                // A transparent pixel leaves what earlier frames drew there.
                if (index == control.transparent) continue;
                unsigned char* p = px + (static_cast<std::size_t>(sy) * sw + static_cast<std::size_t>(sx)) * 4;
                // An index past the end of the colour table is drawn as opaque black instead of
                // reading beyond the table.
                if (index < map->ColorCount) {
                    p[0] = map->Colors[index].Red;
                    p[1] = map->Colors[index].Green;
                    p[2] = map->Colors[index].Blue;
                } else {
                    p[0] = p[1] = p[2] = 0;
                }
                p[3] = 255;
            }
        }
        // Only the shown pixels that the changed part of the screen reaches
        // are worked out again.
        Region changed = rect;
        const Region& disposed = s.disposed;
        // `shown` still holds the last frame as it was before its disposal, so that area must be
        // redone as well. A disposed area of 0,0 to 10,10 and a frame at 20,5 to 30,15 join into
        // 0,0 to 30,15. An empty rectangle is left out, as its position would only stretch the
        // result.
        if (disposed.x0 < disposed.x1 && disposed.y0 < disposed.y1) {
            changed = rect.x0 < rect.x1 && rect.y0 < rect.y1
                          ? Region{std::min(rect.x0, disposed.x0), std::min(rect.y0, disposed.y0),
                                   std::max(rect.x1, disposed.x1), std::max(rect.y1, disposed.y1)}
                          : disposed;
        }
        // Pixels outside the affected part keep their values from earlier calls, which is why
        // `shown` lasts as long as the decoder.
        s.shrinker->shrink(screen_row, reinterpret_cast<unsigned char*>(s.shown.data()), s.shrinker->affected(changed));
        pp::ImageFrame frame;
        frame.delay_ms = frame_delay(control.delay_ms);
        frame.width = s.size.width;
        frame.height = s.size.height;
        // Copied and not moved, since the next frame is built on these pixels.
        frame.pixels = s.shown;
        // Disposal of this frame before the next one is drawn.
        s.disposed = {};
        // Runs after the shrink, so the returned frame still shows its own pixels. The change
        // stays on the full-size screen and is noted in `disposed` for the next call.
        if (control.disposal == 2) {
            for (std::uint32_t y = rect.y0; y < rect.y1; ++y)
                std::memset(screen_row(y) + std::size_t{rect.x0} * 4, 0, rect_row);
            s.disposed = rect;
        } else if (control.disposal == 3) {
            for (std::uint32_t y = rect.y0; y < rect.y1; ++y) {
                // `previous` holds only the rows of the rectangle, packed together, so its first
                // row is rect.y0 of the screen.
                std::memcpy(screen_row(y) + std::size_t{rect.x0} * 4, s.previous.data() + (y - rect.y0) * rect_row,
                            rect_row);
            }
            s.disposed = rect;
        }
        ++s.next;
        return frame;
    }
    return std::nullopt;
}

std::expected<Animation, std::string> decode_gif(std::string_view bytes, std::uint64_t capacity,
                                                 std::uint64_t frame_budget, std::uint32_t frame_limit) {
    // The frames are counted first, so that every frame can be shrunk to its
    // share of the output at once, and only those within the work budget.
    ZORVIK_TRY_ASSIGN(auto gif, GifDecoder::open(bytes, frame_limit, kAnimationWork));
    auto size =
        animation_frame_size(gif.screen_width(), gif.screen_height(), gif.frame_count(), capacity, frame_budget);
    // The count went into the size, so a long animation gets smaller frames, or an error when even
    // those do not fit.
    if (!size) return std::unexpected(fmt::format("gif: {}", size.error()));
    ZORVIK_TRY(gif.set_frame_size(*size));
    Animation anim;
    anim.more_frames = gif.more_frames();
    anim.frames.reserve(gif.frame_count());
    for (;;) {
        // An error in any counted frame fails the whole animation, and the frames decoded so far
        // are dropped.
        ZORVIK_TRY_ASSIGN(auto frame, gif.next());
        if (!frame) break;
        anim.frames.push_back(std::move(*frame));
    }
    if (anim.frames.empty()) return std::unexpected(std::string("gif: no frames decoded"));
    return anim;
}

std::expected<Animation, std::string> decode_webp_animation(std::string_view bytes, std::uint64_t capacity,
                                                            std::uint64_t frame_budget, std::uint32_t frame_limit) {
    auto loaded = kLibWebpDemux.load();
    if (!loaded) return std::unexpected(fmt::format("webp: {}", loaded.error()));
    const LibWebpDemux& demux_lib = **loaded;
    WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    WebPAnimDecoderOptions options;
    // The init function is told the ABI version of the headers and refuses one it does not
    // support, which would mean a different layout of the options.
    if (!demux_lib.WebPAnimDecoderOptionsInitInternal(&options, WEBP_DEMUX_ABI_VERSION))
        return std::unexpected(std::string("webp: library version mismatch"));
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    // The demuxer checks the canvas first; the decoder then holds two canvases.
    WebPDemuxer* demux = demux_lib.WebPDemuxInternal(&data, 0, nullptr, WEBP_DEMUX_ABI_VERSION);
    if (!demux) return std::unexpected(std::string("webp: broken animation"));
    // The three numbers are copied out so that the demuxer can be deleted at once, before any of
    // the early returns below.
    std::uint32_t w = demux_lib.WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    std::uint32_t h = demux_lib.WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    std::uint32_t count = demux_lib.WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
    demux_lib.WebPDemuxDelete(demux);
    if (count == 0) return std::unexpected(std::string("webp: no frames decoded"));
    if (count > kMaxFrames) return std::unexpected(fmt::format("webp: more than {} frames", kMaxFrames));
    if (auto ok = check_allocation(w, h, 8); !ok) return std::unexpected(fmt::format("webp: {}", ok.error()));
    const bool more_frames = frame_limit != 0 && count > frame_limit;
    // frame_limit is not zero here, so count stays at least 1, which the clamp below needs to have
    // its bounds in order.
    if (more_frames) count = frame_limit;
    // Every frame is composed and shrunk whole.
    count = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(kAnimationWork / std::max<std::uint64_t>(2ull * w * h, 1), 1, count));
    // count has by now been cut to the work budget at twice the canvas a frame: a canvas of 1000 x
    // 500 costs 1,000,000, so a budget of 50,000,000 would keep 50 frames. At least one is kept.
    auto size = animation_frame_size(w, h, count, capacity, frame_budget);
    if (!size) return std::unexpected(fmt::format("webp: {}", size.error()));

    // Owned together with the library's own delete function, so that the early returns in the loop
    // release it too.
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(
        demux_lib.WebPAnimDecoderNewInternal(&data, &options, WEBP_DEMUX_ABI_VERSION), demux_lib.WebPAnimDecoderDelete);
    if (!dec) return std::unexpected(std::string("webp: broken animation"));
    Animation anim;
    anim.more_frames = more_frames;
    anim.frames.reserve(count);
    int last = 0;
    while (demux_lib.WebPAnimDecoderHasMoreFrames(dec.get())) {
        std::uint8_t* buf = nullptr;
        int timestamp = 0;
        if (!demux_lib.WebPAnimDecoderGetNext(dec.get(), &buf, &timestamp)) {
            return std::unexpected(fmt::format("webp frames: broken frame {}", anim.frames.size() + 1));
        }
        if (anim.frames.size() >= count) break;
        // The buffer belongs to the decoder, which reuses it for the next frame, so the canvas is
        // copied before it is shrunk.
        std::string screen(reinterpret_cast<const char*>(buf), std::size_t{w} * h * 4);
        pp::ImageFrame frame;
        // A WebP timestamp is the time at which the frame ends, so the delay is the difference
        // from the one before: 100 and then 250 give 100 ms and 150 ms. A timestamp that runs
        // backwards counts as zero and is raised to the minimum.
        frame.delay_ms = frame_delay(static_cast<std::uint64_t>(std::max(timestamp - last, 0)));
        last = timestamp;
        frame.width = size->width;
        frame.height = size->height;
        frame.pixels = resize_linear(screen, w, h, size->width, size->height);
        anim.frames.push_back(std::move(frame));
    }
    if (anim.frames.empty()) return std::unexpected(std::string("webp: no frames decoded"));
    return anim;
}

}  // namespace zorvik::imagevane
