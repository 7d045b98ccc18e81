// Decoded pictures of the raster renderer: 8-bit straight RGBA with what the
// source file held, the allocation limit every decoder checks first, and the
// linear-filter shrink.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace zorvik::imagevane {

// No decoder allocates a picture larger than this.
inline constexpr std::uint64_t kAllocationLimit = 512ull * 1024 * 1024;

struct Raster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string rgba;                  // width * height * 4 bytes, straight alpha, rows from the top
    std::uint8_t channels = 4;         // of the source: grey 1, grey+alpha 2, RGB 3, RGBA 4
    std::uint8_t bits_per_pixel = 32;  // of the source
    // The picture's own size when the decoder already made it smaller on
    // the way (width and height then name the decoded pixels); 0 when not.
    std::uint32_t full_width = 0;
    std::uint32_t full_height = 0;
};

// The size a picture of the given full size will be shown at; a decoder that
// can scale while it decodes stops at no less than it.
using ShownSize = std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t)>;

// Sizes a pixel buffer that the decoder then fills whole, without clearing
// it first; a large one is backed by huge pages where the system offers
// them, which saves most of the page faults of filling it.
void size_for_decode(std::string& buffer, std::size_t n);

// What a render holds besides the decoded picture: its shown copy and the
// container in the output segment, each at most the size of the segment.
inline constexpr std::uint64_t kOutputReserve = 64ull * 1024 * 1024;

// "image of W x H needs more than the limit of 536870912 bytes" when a
// picture of that size with `bytes_per_pixel`, and `reserve` bytes besides,
// would pass the limit. A decoder that holds the whole picture keeps the
// reserve; one that shrinks rows as they come holds only the shown copy
// and passes 0, which still bounds the work.
std::expected<void, std::string> check_allocation(std::uint64_t width, std::uint64_t height,
                                                  std::uint64_t bytes_per_pixel,
                                                  std::uint64_t reserve = kOutputReserve);

// A rectangle of pixels: columns [x0, x1), rows [y0, y1).
struct Region {
    std::uint32_t x0 = 0;
    std::uint32_t y0 = 0;
    std::uint32_t x1 = 0;
    std::uint32_t y1 = 0;
};

struct Taps;

// Resamples RGBA8 pixels of src_width x src_height to exactly width x height
// with a triangle (linear) filter whose support widens with the shrink
// factor, a region of the output at a time. It holds only the few filtered
// source rows one output row needs, so a source can be fed row by row as it
// is decoded.
class Shrinker {
public:
    Shrinker(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t width, std::uint32_t height);
    ~Shrinker();
    Shrinker(Shrinker&&) noexcept;

    // The output pixels whose value depends on the source pixels of `src`.
    Region affected(const Region& src) const;
    // Writes the output pixels of `region` into `out` (width x height x 4
    // bytes). `row(y)` gives source row y; it is asked for rows in rising
    // order, each at most once.
    void shrink(const std::function<const unsigned char*(std::uint32_t)>& row, unsigned char* out,
                const Region& region) const;

private:
    bool identity() const { return src_width_ == width_ && src_height_ == height_; }

    std::uint32_t src_width_, src_height_, width_, height_;
    std::unique_ptr<Taps> x_, y_;
};

// The whole picture through a Shrinker.
std::string resize_linear(const std::string& rgba, std::uint32_t src_width, std::uint32_t src_height,
                          std::uint32_t width, std::uint32_t height);

}  // namespace zorvik::imagevane
