#include "raster.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zorvik::imagevane {

std::expected<void, std::string> check_allocation(std::uint64_t width, std::uint64_t height,
                                                  std::uint64_t bytes_per_pixel) {
    // Each factor is at most 2^32, so the product of the first two fits; the
    // third is checked by division.
    std::uint64_t pixels = width * height;
    if (bytes_per_pixel != 0 && pixels > kAllocationLimit / bytes_per_pixel) {
        return std::unexpected(
            fmt::format("image of {} x {} needs more than the limit of {} bytes", width, height, kAllocationLimit));
    }
    return {};
}

void size_for_decode(std::string& buffer, std::size_t n) {
    constexpr std::size_t kHuge = 2u << 20;
    buffer.resize_and_overwrite(n, [](char* data, std::size_t size) {
        if (size >= 4 * kHuge) {
            // The whole huge pages inside the buffer; the kernel fills them
            // as they are first touched.
            auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
            auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
            // NOLINTNEXTLINE(performance-no-int-to-ptr): page-aligned addresses are computed as integers
            if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        }
        return size;
    });
}

namespace {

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
    double scale = std::max(ratio, 1.0);
    double support = scale;  // the triangle reaches one sample on each side
    for (std::uint32_t i = 0; i < dst; ++i) {
        double center = (i + 0.5) * ratio;
        auto left = static_cast<std::int64_t>(std::floor(center - support));
        auto right = static_cast<std::int64_t>(std::ceil(center + support));
        left = std::clamp<std::int64_t>(left, 0, src - 1);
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
            for (std::size_t k = first; k < t.weights.size(); ++k)
                t.weights[k] = static_cast<float>(t.weights[k] / sum);
        }
    }
    return t;
}

}  // namespace

std::string resize_linear(const std::string& rgba, std::uint32_t src_width, std::uint32_t src_height,
                          std::uint32_t width, std::uint32_t height) {
    if (src_width == width && src_height == height) return rgba;
    // Colours are weighted by their alpha so that transparent pixels lend
    // no colour to their neighbours.
    Taps hx = make_taps(src_width, width);
    Taps vy = make_taps(src_height, height);
    std::vector<float> mid(std::size_t{width} * src_height * 4);
    const auto* src = reinterpret_cast<const unsigned char*>(rgba.data());
    for (std::uint32_t y = 0; y < src_height; ++y) {
        const unsigned char* row = src + std::size_t{y} * src_width * 4;
        float* out = mid.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            float r = 0, g = 0, b = 0, a = 0;
            const float* w = hx.weights.data() + hx.offset[x];
            const unsigned char* p = row + std::size_t{hx.start[x]} * 4;
            for (std::uint32_t k = 0; k < hx.count[x]; ++k, p += 4) {
                float wa = w[k] * p[3];
                r += wa * p[0];
                g += wa * p[1];
                b += wa * p[2];
                a += wa;
            }
            out[x * 4 + 0] = r;
            out[x * 4 + 1] = g;
            out[x * 4 + 2] = b;
            out[x * 4 + 3] = a;
        }
    }
    std::string result(std::size_t{width} * height * 4, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(result.data());
    auto to_byte = [](float v) { return static_cast<unsigned char>(std::clamp(std::lround(v), 0l, 255l)); };
    for (std::uint32_t y = 0; y < height; ++y) {
        const float* w = vy.weights.data() + vy.offset[y];
        unsigned char* out = dst + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            float r = 0, g = 0, b = 0, a = 0;
            for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
                const float* p = mid.data() + (std::size_t{vy.start[y] + k} * width + x) * 4;
                r += w[k] * p[0];
                g += w[k] * p[1];
                b += w[k] * p[2];
                a += w[k] * p[3];
            }
            if (a > 0) {
                out[x * 4 + 0] = to_byte(r / a);
                out[x * 4 + 1] = to_byte(g / a);
                out[x * 4 + 2] = to_byte(b / a);
            }
            out[x * 4 + 3] = to_byte(a);
        }
    }
    return result;
}

}  // namespace zorvik::imagevane
