/*
 * Limits how much memory a decoded picture may take, sizes pixel buffers, and resamples RGBA8
 * pictures with a triangle filter. The filter is separable: a Shrinker builds one table of weights
 * for columns and one for rows when constructed, and only reads them afterwards. Shrinking pulls
 * source rows through a callback, filters each across its columns into a ring of float rows, then
 * mixes those rows into output bytes. A caller that has only part of a source can first ask which
 * output pixels it touches and shrink just that region.
 */
#include "raster.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zorvik::imagevane {

std::expected<void, std::string> check_allocation(std::uint64_t width, std::uint64_t height,
                                                  std::uint64_t bytes_per_pixel, std::uint64_t reserve) {
    // Each factor is at most 2^32, so the product of the first two fits; the
    // third is checked by division.
    std::uint64_t pixels = width * height;
    // The min keeps the unsigned subtraction from wrapping when the reserve exceeds the limit. The
    // default reserve of 64 MiB leaves 448 MiB, which is 117,440,512 pixels of four bytes.
    std::uint64_t room = kAllocationLimit - std::min(reserve, kAllocationLimit);
    if (bytes_per_pixel != 0 && pixels > room / bytes_per_pixel) {
        return std::unexpected(
            fmt::format("image of {} x {} needs more than the limit of {} bytes", width, height, kAllocationLimit));
    }
    return {};
}

void size_for_decode(std::string& buffer, std::size_t n) {
    constexpr std::size_t kHuge = 2u << 20;
    // The bytes are left unset, so the caller has to write all n of them before reading any.
    buffer.resize_and_overwrite(n, [](char* data, std::size_t size) {
        if (size >= 4 * kHuge) {
            // The whole huge pages inside the buffer; the kernel fills them
            // as they are first touched.
            auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
            // The start is rounded up and the end down, so the advice never covers memory outside
            // the buffer.
            auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
            // NOLINTNEXTLINE(performance-no-int-to-ptr): page-aligned addresses are computed as integers
            if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        }
        return size;
    });
}

// The weights of all outputs share one array: output i uses count[i] values from offset[i] on, for
// source samples start[i], start[i] + 1 and so on.
struct Taps {
    std::vector<std::uint32_t> start;  // first source index per output index
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // count[i] weights per output, packed
    std::vector<std::size_t> offset;
};

// The filter taps mapping `src` samples onto `dst` samples.
Taps make_taps(std::uint32_t src, std::uint32_t dst) {
    Taps t;
    t.start.resize(dst);
    t.count.resize(dst);
    t.offset.resize(dst);
    double ratio = static_cast<double>(src) / dst;
    // Enlarging keeps a scale of 1; shrinking 4 samples to 2 widens the triangle to 2, so that no
    // source sample is skipped.
    double scale = std::max(ratio, 1.0);
    double support = scale;  // the triangle reaches one sample on each side
    for (std::uint32_t i = 0; i < dst; ++i) {
        // Pixel centres lie at half steps. For 4 samples onto 2, output 0 is centred at 1 with the
        // window [-1, 3), cut to [0, 3); its weights 0.75, 0.75 and 0.25 are normalised to about
        // 0.43, 0.43 and 0.14.
        double center = (i + 0.5) * ratio;
        auto left = static_cast<std::int64_t>(std::floor(center - support));
        auto right = static_cast<std::int64_t>(std::ceil(center + support));
        left = std::clamp<std::int64_t>(left, 0, src - 1);
        // At least one sample stays in the window, so weights[first] exists below. This needs src
        // to be 1 or more.
        right = std::clamp<std::int64_t>(right, left + 1, src);
        t.start[i] = static_cast<std::uint32_t>(left);
        t.offset[i] = t.weights.size();
        double sum = 0;
        std::size_t first = t.weights.size();
        for (std::int64_t j = left; j < right; ++j) {
            double x = (static_cast<double>(j) + 0.5 - center) / scale;
            double w = std::max(0.0, 1.0 - std::abs(x));
            t.weights.push_back(static_cast<float>(w));
            sum += w;
        }
        t.count[i] = static_cast<std::uint32_t>(right - left);
        if (sum <= 0) {
            // Only when the nearest sample lies outside the window: take it.
            std::fill(t.weights.begin() + static_cast<std::ptrdiff_t>(first), t.weights.end(), 0.0f);
            t.weights[first] = 1.0f;
        } else {
            // Weights that sum to 1 keep the brightness even at the edges, where the window is cut
            // short.
            for (std::size_t k = first; k < t.weights.size(); ++k)
                t.weights[k] = static_cast<float>(t.weights[k] / sum);
        }
    }
    return t;
}

Shrinker::Shrinker(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t width, std::uint32_t height)
    : src_width_(src_width), src_height_(src_height), width_(width), height_(height) {
    // At equal sizes both tables stay null, so the methods test identity() before they use them.
    if (!identity()) {
        x_ = std::make_unique<Taps>(make_taps(src_width, width));
        y_ = std::make_unique<Taps>(make_taps(src_height, height));
    }
}

// Taps is incomplete in the header, so the members that may destroy it are defined here.
Shrinker::~Shrinker() = default;
Shrinker::Shrinker(Shrinker&&) noexcept = default;

namespace {

// The output samples [first, last) whose window meets source samples [from, to).
std::pair<std::uint32_t, std::uint32_t> samples_for(const Taps& t, std::uint32_t from, std::uint32_t to) {
    // Window starts and ends never fall as the index rises, so two forward scans suffice. With
    // windows [0, 3) and [1, 4), source sample 3 gives outputs [1, 2).
    std::uint32_t n = static_cast<std::uint32_t>(t.start.size());
    std::uint32_t first = 0;
    while (first < n && t.start[first] + t.count[first] <= from) ++first;
    std::uint32_t last = first;
    while (last < n && t.start[last] < to) ++last;
    return {first, last};
}

}  // namespace

Region Shrinker::affected(const Region& src) const {
    if (identity()) return src;
    auto [x0, x1] = samples_for(*x_, src.x0, src.x1);
    auto [y0, y1] = samples_for(*y_, src.y0, src.y1);
    return {x0, y0, x1, y1};
}

void Shrinker::shrink(const std::function<const unsigned char*(std::uint32_t)>& row, unsigned char* out,
                      const Region& region) const {
    // An empty region must leave here, since its y0 may equal the height and have no entry in the
    // tables.
    if (region.x0 >= region.x1 || region.y0 >= region.y1) return;
    std::size_t cols = region.x1 - region.x0;
    if (identity()) {
        for (std::uint32_t y = region.y0; y < region.y1; ++y) {
            std::memcpy(out + (std::size_t{y} * width_ + region.x0) * 4, row(y) + std::size_t{region.x0} * 4, cols * 4);
        }
        return;
    }
    const Taps& hx = *x_;
    const Taps& vy = *y_;
    // A ring of the horizontally filtered source rows the current output
    // row needs; the windows only move down, so each source row is read and
    // filtered once. Colours are weighted by their alpha so that
    // transparent pixels lend no colour to their neighbours.
    std::uint32_t ring_rows = 1;
    // With as many slots as the tallest window, the rows of one window never share a slot. For
    // windows [0, 3) and [1, 4), row 3 overwrites row 0, which is no longer needed.
    for (std::uint32_t y = region.y0; y < region.y1; ++y) ring_rows = std::max(ring_rows, vy.count[y]);
    std::vector<float> ring(std::size_t{ring_rows} * cols * 4);
    std::uint32_t next = vy.start[region.y0];
    auto to_byte = [](float v) { return static_cast<unsigned char>(std::clamp(std::lround(v), 0l, 255l)); };
    for (std::uint32_t oy = region.y0; oy < region.y1; ++oy) {
        std::uint32_t end = vy.start[oy] + vy.count[oy];
        for (std::uint32_t sy = std::max(next, vy.start[oy]); sy < end; ++sy) {
            const unsigned char* src = row(sy);
            float* mid = ring.data() + std::size_t{sy % ring_rows} * cols * 4;
            for (std::uint32_t x = region.x0; x < region.x1; ++x, mid += 4) {
                float r = 0, g = 0, b = 0, a = 0;
                const float* w = hx.weights.data() + hx.offset[x];
                const unsigned char* p = src + std::size_t{hx.start[x]} * 4;
                for (std::uint32_t k = 0; k < hx.count[x]; ++k, p += 4) {
                    // An opaque red and a fully transparent blue pixel at weight 0.5 each give r =
                    // 32512.5 and a = 127.5; r / a is 255 again, so no blue shows and the alpha is
                    // rounded to 128.
                    float wa = w[k] * p[3];
                    r += wa * p[0];
                    g += wa * p[1];
                    b += wa * p[2];
                    a += wa;
                }
                mid[0] = r;
                mid[1] = g;
                mid[2] = b;
                mid[3] = a;
            }
        }
        next = std::max(next, end);
        const float* w = vy.weights.data() + vy.offset[oy];
        // The offset counts from the whole output's origin, so pixels outside the region stay
        // untouched.
        unsigned char* dst = out + (std::size_t{oy} * width_ + region.x0) * 4;
        for (std::size_t x = 0; x < cols; ++x, dst += 4) {
            float r = 0, g = 0, b = 0, a = 0;
            for (std::uint32_t k = 0; k < vy.count[oy]; ++k) {
                const float* p = ring.data() + (std::size_t{(vy.start[oy] + k) % ring_rows} * cols + x) * 4;
                r += w[k] * p[0];
                g += w[k] * p[1];
                b += w[k] * p[2];
                a += w[k] * p[3];
            }
            // Dividing by the alpha undoes the weighting; at zero alpha there is no colour to
            // recover and the division is skipped.
            if (a > 0) {
                dst[0] = to_byte(r / a);
                dst[1] = to_byte(g / a);
                dst[2] = to_byte(b / a);
            } else {
                dst[0] = dst[1] = dst[2] = 0;
            }
            dst[3] = to_byte(a);
        }
    }
}

std::string resize_linear(const std::string& rgba, std::uint32_t src_width, std::uint32_t src_height,
                          std::uint32_t width, std::uint32_t height) {
    if (src_width == width && src_height == height) return rgba;
    std::string result(std::size_t{width} * height * 4, '\0');
    const auto* src = reinterpret_cast<const unsigned char*>(rgba.data());
    Shrinker(src_width, src_height, width, height)
        .shrink([&](std::uint32_t y) { return src + std::size_t{y} * src_width * 4; },
                reinterpret_cast<unsigned char*>(result.data()), {0, 0, width, height});
    return result;
}

}  // namespace zorvik::imagevane
