/*
 * Decodes a JPEG 2000 picture held in memory into RGBA8 with OpenJPEG. The library pulls its input
 * through three callbacks that share one read position, and its first error message is kept for
 * the returned text. The order of calls matters: the stream and handlers are set up first, then
 * the header is read and its size and component count checked, and the samples are decoded after
 * that. Finally the separate component planes are scaled to bytes and interleaved.
 */
#include "jpeg2000.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openjpeg.h>

#include "zorvik/base/try.hpp"

namespace zorvik::iconvane {

namespace {

// The length is given because the signature starts with zero bytes; without it the view would be
// empty, and every input starts with an empty prefix.
constexpr std::string_view kJp2Signature("\0\0\0\x0cjP  \r\n\x87\n", 12);
constexpr std::string_view kCodestreamStart("\xff\x4f\xff\x51", 4);

// The bytes OpenJPEG reads through its stream callbacks.
struct Source {
    // A view, not a copy: the caller's bytes must stay alive until decoding is done.
    std::string_view bytes;
    std::size_t at = 0;
};

// A short read is normal: with 10 bytes left and 64 asked for, it returns 10. The next call
// returns -1, OpenJPEG's sign for the end of the stream.
OPJ_SIZE_T read_source(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<Source*>(user);
    if (s->at >= s->bytes.size()) return static_cast<OPJ_SIZE_T>(-1);
    std::size_t k = std::min<std::size_t>(n, s->bytes.size() - s->at);
    std::memcpy(buffer, s->bytes.data() + s->at, k);
    s->at += k;
    return k;
}

// Moves are cut at either end of the data and the distance really moved is returned: from position
// 5, a skip of -8 goes to 0 and returns -5.
OPJ_OFF_T skip_source(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<Source*>(user);
    if (n < 0) {
        auto back = std::min<std::size_t>(static_cast<std::size_t>(-n), s->at);
        s->at -= back;
        return -static_cast<OPJ_OFF_T>(back);
    }
    auto ahead = std::min<std::size_t>(static_cast<std::size_t>(n), s->bytes.size() - std::min(s->at, s->bytes.size()));
    s->at += ahead;
    return static_cast<OPJ_OFF_T>(ahead);
}

// The position just past the last byte is accepted, and a read there reports the end. A refused
// seek leaves the position as it was.
OPJ_BOOL seek_source(OPJ_OFF_T to, void* user) {
    auto* s = static_cast<Source*>(user);
    if (to < 0 || static_cast<std::uint64_t>(to) > s->bytes.size()) return OPJ_FALSE;
    s->at = static_cast<std::size_t>(to);
    return OPJ_TRUE;
}

// The library's first error message, for the error text; its warnings and
// notes go nowhere.
void keep_error(const char* message, void* user) {
    auto* text = static_cast<std::string*>(user);
    // Trailing line ends are trimmed because the text is put into a one-line error.
    if (text->empty() && message) {
        *text = message;
        while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    }
}
void ignore_message(const char*, void*) {}

// These deleters let the early returns of the decoder release the library's objects.
struct CodecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};

// One component's sample scaled to 0 ... 255.
unsigned char to_byte(OPJ_INT32 v, const opj_image_comp_t& c) {
    // The limits keep the shifts below valid for whatever precision the file declares.
    std::uint32_t prec = std::clamp<std::uint32_t>(c.prec, 1, 31);
    std::int64_t value = v;
    // Signed samples are centred on zero, so half the range is added: at 8 bits, -128 becomes 0
    // and 127 becomes 255.
    if (c.sgnd) value += std::int64_t{1} << (prec - 1);
    std::int64_t top = (std::int64_t{1} << prec) - 1;
    value = std::clamp<std::int64_t>(value, 0, top);
    // High precisions drop their low bits, so 4095 at 12 bits gives 255. Lower ones are multiplied
    // so that their top value still reaches 255: at 4 bits, 7 gives 7 * 255 / 15 = 119.
    if (prec >= 8) return static_cast<unsigned char>(value >> (prec - 8));
    return static_cast<unsigned char>(value * 255 / top);
}

}  // namespace

bool is_jpeg2000(std::string_view bytes) {
    return bytes.starts_with(kJp2Signature) || bytes.starts_with(kCodestreamStart);
}

std::expected<imagevane::Raster, std::string> decode_jpeg2000(std::string_view bytes) {
    auto fail = [](std::string text) { return std::unexpected(fmt::format("jpeg 2000: {}", text)); };
    OPJ_CODEC_FORMAT format = OPJ_CODEC_UNKNOWN;
    if (bytes.starts_with(kJp2Signature)) {
        format = OPJ_CODEC_JP2;
    } else if (bytes.starts_with(kCodestreamStart)) {
        format = OPJ_CODEC_J2K;
    } else {
        return fail("not a JPEG 2000 file");
    }

    Source source{bytes};
    std::unique_ptr<opj_stream_t, StreamDeleter> stream(opj_stream_create(OPJ_SIZE_T{64} * 1024, OPJ_TRUE));
    if (!stream) return fail("out of memory");
    // No free function is passed, since the source is a local variable declared before the stream
    // and so outlives it.
    opj_stream_set_user_data(stream.get(), &source, nullptr);
    opj_stream_set_user_data_length(stream.get(), bytes.size());
    opj_stream_set_read_function(stream.get(), read_source);
    opj_stream_set_skip_function(stream.get(), skip_source);
    opj_stream_set_seek_function(stream.get(), seek_source);

    std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_decompress(format));
    if (!codec) return fail("out of memory");
    std::string error;
    opj_set_error_handler(codec.get(), keep_error, &error);
    opj_set_warning_handler(codec.get(), ignore_message, nullptr);
    opj_set_info_handler(codec.get(), ignore_message, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters)) return fail(error.empty() ? "bad decoder set-up" : error);

    opj_image_t* header = nullptr;
    bool read = opj_read_header(stream.get(), codec.get(), &header);
    // Ownership is taken before the result is checked, so an image left by a failed header read is
    // freed too.
    std::unique_ptr<opj_image_t, ImageDeleter> image(header);
    if (!read || !image) return fail(error.empty() ? "cannot read the header" : error);
    // The bounds are unsigned; without this test the subtractions below could wrap to a huge size.
    if (image->x1 <= image->x0 || image->y1 <= image->y0) return fail("empty picture");
    std::uint32_t count = image->numcomps;
    if (count < 1 || count > 4) return fail(fmt::format("{} colour components are not supported", count));
    std::uint64_t width = image->x1 - image->x0;
    std::uint64_t height = image->y1 - image->y0;
    // The decoder holds a 32-bit sample for every component of every pixel.
    ZORVIK_TRY(imagevane::check_allocation(width, height, std::uint64_t{4} * count));
    if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get())) {
        return fail(error.empty() ? "cannot decode the picture" : error);
    }

    const opj_image_comp_t* comps = image->comps;
    // The sampling below reads the component planes without further checks, so each must have data
    // and a size.
    for (std::uint32_t c = 0; c < count; ++c) {
        if (!comps[c].data || comps[c].w == 0 || comps[c].h == 0) return fail("a colour component is missing");
    }
    // The picture has the size of its first component; the others, which may
    // be subsampled, are stretched over it.
    imagevane::Raster r;
    r.width = comps[0].w;
    r.height = comps[0].h;
    // A second check, for the output buffer: it takes four bytes a pixel whatever the component
    // count, and its size comes from the first component, not from the picture's bounds.
    ZORVIK_TRY(imagevane::check_allocation(r.width, r.height, 4));
    r.channels = static_cast<std::uint8_t>(count);
    std::uint32_t bits = 0;
    // This is the depth of the source, not of the RGBA buffer: three components of 8 bits give 24.
    for (std::uint32_t c = 0; c < count; ++c) bits += std::clamp<std::uint32_t>(comps[c].prec, 1, 32);
    r.bits_per_pixel = static_cast<std::uint8_t>(std::min<std::uint32_t>(bits, 255));
    r.rgba.assign(std::size_t{r.width} * r.height * 4, '\0');
    auto* out = reinterpret_cast<unsigned char*>(r.rgba.data());
    auto sample = [&](std::uint32_t c, std::uint32_t x, std::uint32_t y) {
        const auto& comp = comps[c];
        // Picks the nearest sample at or before the position: for a plane 128 wide under a picture
        // 256 wide, x = 201 reads column 100. As x is below the picture's width, the column stays
        // inside the plane; the product is 64-bit so that it cannot overflow.
        std::uint64_t cx = comp.w == r.width ? x : std::uint64_t{x} * comp.w / r.width;
        std::uint64_t cy = comp.h == r.height ? y : std::uint64_t{y} * comp.h / r.height;
        return to_byte(comp.data[cy * comp.w + cx], comp);
    };
    for (std::uint32_t y = 0; y < r.height; ++y) {
        for (std::uint32_t x = 0; x < r.width; ++x) {
            unsigned char* p = out + (std::size_t{y} * r.width + x) * 4;
            // With one or two components the first is grey and is copied to all three colours, and
            // a second is alpha. Pictures without alpha become opaque.
            if (count <= 2) {
                p[0] = p[1] = p[2] = sample(0, x, y);
                p[3] = count == 2 ? sample(1, x, y) : 255;
            } else {
                p[0] = sample(0, x, y);
                p[1] = sample(1, x, y);
                p[2] = sample(2, x, y);
                p[3] = count == 4 ? sample(3, x, y) : 255;
            }
        }
    }
    return r;
}

}  // namespace zorvik::iconvane
