// The OpenEXR decoder, built as its own module (see exr_module.hpp).
#include "exr_module.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>

#include "own_codecs.hpp"

namespace {

// Serves the library's reads straight from the caller's bytes without copying them, so those bytes
// must outlive the stream. `at_` stays within `size_`: read() refuses to pass the end and seekg()
// clamps to it.
class MemoryStream final : public Imf::IStream {
public:
    MemoryStream(const char* data, std::size_t size) : Imf::IStream("picture"), data_(data), size_(size) {}
    bool read(char c[], int n) override {
        // Comparing with what is left, not with `at_ + n`, cannot wrap. With 10 bytes and `at_` 8,
        // asking for 3 throws and leaves the position alone.
        if (n < 0 || at_ > size_ || size_ - at_ < static_cast<std::size_t>(n))
            throw std::runtime_error("unexpected end of file");
        std::memcpy(c, data_ + at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        // False once the last byte has been handed out, though this read itself succeeded.
        return at_ < size_;
    }
    std::uint64_t tellg() override { return at_; }
    void seekg(std::uint64_t pos) override { at_ = static_cast<std::size_t>(std::min<std::uint64_t>(pos, size_)); }

private:
    const char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Cuts the text to leave room for the terminator: a buffer of 8 gets at most 7 characters.
void put_error(char* error, std::size_t error_size, const char* text) {
    if (error_size == 0) return;
    std::size_t n = std::min(std::strlen(text), error_size - 1);
    std::memcpy(error, text, n);
    error[n] = '\0';
}

}  // namespace

// Exceptions must not cross the C boundary, so each failure becomes text in `error` and -1.
extern "C" __attribute__((visibility("default"))) int zorvik_imagevane_decode_exr(
    const char* data, std::size_t size, std::uint64_t width, std::uint64_t height, std::uint64_t band_rows,
    ZorvikExrAllocate allocate, void* context, char* error, std::size_t error_size) {
    using zorvik::imagevane::linear_to_byte;
    try {
        const int max_width = static_cast<int>(std::min<std::uint64_t>(width, 0x7fffffff));
        const int max_height = static_cast<int>(std::min<std::uint64_t>(height, 0x7fffffff));
        // These limits are static in the library, and must be set before the file is opened for
        // its header to be held to them.
        Imf::Header::setMaxImageSize(max_width, max_height);
        // Tiles no larger than the picture either.
        Imf::Header::setMaxTileSize(max_width, max_height);
        MemoryStream stream(data, size);
        Imf::RgbaInputFile file(stream, 0);
        const Imath::Box2i dw = file.dataWindow();
        // The data window includes both its corners and may start below zero: -5 to 4 is 10
        // columns. Widening first keeps the subtraction from overflowing int.
        auto w = static_cast<std::uint64_t>(std::int64_t{dw.max.x} - dw.min.x + 1);
        auto h = static_cast<std::uint64_t>(std::int64_t{dw.max.y} - dw.min.y + 1);
        // `allocate` is not told a size, so the loops below may only write the dimensions the
        // caller already knows.
        if (w != width || h != height) {
            put_error(error, error_size, "broken OpenEXR header");
            return -1;
        }
        bool alpha = (file.channels() & Imf::WRITE_A) != 0;
        unsigned char* dst = allocate(context, alpha ? 1 : 0);
        if (dst == nullptr) {
            put_error(error, error_size, "out of memory");
            return -1;
        }
        // A band of rows at a time, so that the half-float copy stays small.
        const auto band_height = static_cast<std::int64_t>(std::clamp<std::uint64_t>(band_rows, 1, h));
        std::vector<Imf::Rgba> band(static_cast<std::size_t>(w) * static_cast<std::size_t>(band_height));
        // Rows count in data window coordinates: 10 to 19 in bands of 4 gives 10-13, 14-17 and
        // 18-19.
        for (std::int64_t y0 = dw.min.y; y0 <= dw.max.y; y0 += band_height) {
            std::int64_t y1 = std::min<std::int64_t>(y0 + band_height - 1, dw.max.y);
            // The library addresses pixel (x, y) as base + x + y * stride.
            auto origin = reinterpret_cast<std::uintptr_t>(band.data()) -
                          static_cast<std::uintptr_t>(dw.min.x + y0 * static_cast<std::int64_t>(w)) * sizeof(Imf::Rgba);
            // NOLINTNEXTLINE(performance-no-int-to-ptr): the library wants the origin, which lies outside the band
            file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(origin), 1, static_cast<std::size_t>(w));
            // With `dw.min.x` 2, `w` 10 and `y0` 5, the origin is 52 pixels before the band, so
            // pixel (2, 5) lands in `band[0]`.
            file.readPixels(static_cast<int>(y0), static_cast<int>(y1));
            std::size_t n = static_cast<std::size_t>((y1 - y0 + 1) * static_cast<std::int64_t>(w));
            // `dst` runs on across bands, packing the rows without gaps; `n` leaves out stale rows
            // after a short last band.
            for (std::size_t i = 0; i < n; ++i, dst += 4) {
                const Imf::Rgba& p = band[i];
                dst[0] = linear_to_byte(p.r);
                dst[1] = linear_to_byte(p.g);
                dst[2] = linear_to_byte(p.b);
                dst[3] = alpha ? linear_to_byte(p.a) : 255;
            }
        }
        return 0;
    } catch (const std::exception& e) {
        put_error(error, error_size, e.what());
    } catch (...) {
        put_error(error, error_size, "broken OpenEXR file");
    }
    // A failure while reading comes after `allocate`, so the buffer may be partly filled.
    return -1;
}
