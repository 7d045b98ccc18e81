/*
 * Packs decoded image frames into one flat byte string, reads such a string back, and works out
 * how far an image must shrink to keep within a pixel budget. The string is a container header
 * followed, for each frame, by a frame header and its pixels at four bytes each, with integers in
 * little-endian order. frame_pixel_budget turns an output capacity into a pixel count per frame,
 * which the two fit functions can take as their budget. Encoder and decoder each spell out the
 * field order by hand, so a change to one must be made in the other and in the header size
 * constants.
 */
#include "zorvik/base/bytes.hpp"
#include "zorvik/plugin_protocol/image_container.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zorvik::plugin_protocol {

namespace {


}  // namespace

std::expected<ImageContainer, std::string> build_image_container(std::vector<ImageFrame> frames, std::uint8_t channels,
                                                                 std::uint8_t bits_per_pixel, ImageLayout layout) {
    if (frames.empty()) return std::unexpected(std::string("no frames decoded"));
    ImageContainer c;
    // Width and height are maximised separately, so the canvas may match no single frame: frames
    // of 10x40 and 30x20 give a canvas of 30x40.
    for (const auto& f : frames) {
        c.canvas_width = std::max(c.canvas_width, f.width);
        c.canvas_height = std::max(c.canvas_height, f.height);
    }
    // A lone frame is stored as Single whatever layout the caller passed.
    c.layout = frames.size() == 1 ? ImageLayout::Single : layout;
    c.channels = channels;
    c.bits_per_pixel = bits_per_pixel;
    c.frames = std::move(frames);
    return c;
}

// pixel_count is the total over all frames, counted at four bytes a pixel whatever the channel
// count.
std::uint64_t image_container_size(std::uint64_t frame_count, std::uint64_t pixel_count) {
    return kImageContainerHeaderSize + kImageFrameHeaderSize * frame_count + pixel_count * 4;
}

// Scales both sides by sqrt(budget / pixels), which keeps the aspect ratio: 4000x1000 with a
// budget of 1000000 has the factor 0.5 and gives 2000x500. An image within the budget comes back
// as it is and is not enlarged. Sides are cut to whole numbers but held at 1 or more, so a very
// thin image can still end above the budget.
PixelSize fit_pixel_budget(std::uint32_t w, std::uint32_t h, std::uint64_t budget) {
    std::uint64_t p = std::uint64_t{w} * h;
    if (p <= budget) return {w, h};
    double s = std::sqrt(static_cast<double>(budget) / static_cast<double>(p));
    auto side = [s](std::uint32_t v) {
        double scaled = std::clamp(static_cast<double>(v) * s, 0.0, 4294967295.0);
        return std::max<std::uint32_t>(static_cast<std::uint32_t>(scaled), 1);
    };
    return {side(w), side(h)};
}

// Also holds the budget where the minimum side of 1 pushed the area up, by shortening the longer
// side: 10000x1 with a budget of 100 first becomes 1000x1, then 100x1. A budget of 0 counts as 1.
PixelSize fit_pixel_budget_strict(std::uint32_t w, std::uint32_t h, std::uint64_t budget) {
    budget = std::max<std::uint64_t>(budget, 1);
    auto r = fit_pixel_budget(w, h, budget);
    if (std::uint64_t{r.width} * r.height > budget) {
        if (r.width <= r.height) {
            r.height = static_cast<std::uint32_t>(std::max<std::uint64_t>(budget / r.width, 1));
        } else {
            r.width = static_cast<std::uint32_t>(std::max<std::uint64_t>(budget / r.height, 1));
        }
    }
    return r;
}

// The headers come off the capacity first, then the rest is shared evenly, rounding down: 4000
// bytes left for 10 frames allow 100 pixels each. Zero means that there is no room for pixels.
std::uint64_t frame_pixel_budget(std::uint64_t capacity, std::uint64_t frame_count) {
    if (frame_count == 0) return 0;
    std::uint64_t fixed = kImageContainerHeaderSize + kImageFrameHeaderSize * frame_count;
    // Without this test the unsigned subtraction below would wrap to a huge budget.
    if (capacity <= fixed) return 0;
    return (capacity - fixed) / 4 / frame_count;
}

namespace {

// The pixel bytes each frame holds (width * height * 4 from every producer).
std::uint64_t encoded_size(const ImageContainer& container) {
    std::uint64_t bytes = kImageContainerHeaderSize;
    for (const auto& f : container.frames) bytes += kImageFrameHeaderSize + f.pixels.size();
    return bytes;
}

}  // namespace

// Writes nothing unless the whole container fits. The result is the number of bytes used, which
// can be less than out.size().
std::expected<std::size_t, std::string> encode_image_container_into(const ImageContainer& container,
                                                                    std::span<char> out) {
    std::uint64_t size = encoded_size(container);
    if (size > out.size()) {
        return std::unexpected(output_does_not_fit(size, out.size()));
    }
    // The decoder reads these fields at fixed offsets: magic at 0, layout at 4, canvas at 5 and 9,
    // channels at 13, bits at 14 and the frame count at 15.
    std::string header(reinterpret_cast<const char*>(kImageContainerMagic), 4);
    header.push_back(static_cast<char>(container.layout));
    base::put_le32(header, container.canvas_width);
    base::put_le32(header, container.canvas_height);
    header.push_back(static_cast<char>(container.channels));
    header.push_back(static_cast<char>(container.bits_per_pixel));
    base::put_le32(header, static_cast<std::uint32_t>(container.frames.size()));
    char* at = out.data();
    at = std::copy(header.begin(), header.end(), at);
    for (const auto& f : container.frames) {
        header.clear();
        base::put_le32(header, f.delay_ms);
        base::put_le32(header, f.width);
        base::put_le32(header, f.height);
        at = std::copy(header.begin(), header.end(), at);
        at = std::copy(f.pixels.begin(), f.pixels.end(), at);
    }
    return static_cast<std::size_t>(size);
}

std::string encode_image_container(const ImageContainer& container) {
    std::string out;
    // The buffer has exactly the encoded size, so the fit check inside cannot fail and its result
    // is dropped.
    out.resize_and_overwrite(static_cast<std::size_t>(encoded_size(container)), [&](char* p, std::size_t n) {
        (void)encode_image_container_into(container, std::span<char>(p, n));
        return n;
    });
    return out;
}

std::optional<ImageContainer> decode_image_container(std::string_view bytes) {
    if (bytes.size() < kImageContainerHeaderSize) return std::nullopt;
    if (std::memcmp(bytes.data(), kImageContainerMagic, 4) != 0) return std::nullopt;
    ImageContainer c;
    c.layout = static_cast<ImageLayout>(static_cast<unsigned char>(bytes[4]));
    c.canvas_width = base::le32(bytes, 5);
    c.canvas_height = base::le32(bytes, 9);
    c.channels = static_cast<std::uint8_t>(bytes[13]);
    c.bits_per_pixel = static_cast<std::uint8_t>(bytes[14]);
    std::uint32_t count = base::le32(bytes, 15);
    if (c.canvas_width > kImageMaxSide || c.canvas_height > kImageMaxSide) return std::nullopt;
    if (c.channels < 1 || c.channels > 4) return std::nullopt;
    // Bounded before the reserve below, so that a damaged count cannot ask for a huge allocation.
    if (count < 1 || count > kImageMaxFrames) return std::nullopt;
    c.frames.reserve(count);
    std::size_t at = kImageContainerHeaderSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        // `at` never passes the end of bytes, so comparing with what is left cannot wrap, here or
        // in the pixel check below.
        if (bytes.size() - at < kImageFrameHeaderSize) return std::nullopt;
        ImageFrame f;
        f.delay_ms = base::le32(bytes, at);
        f.width = base::le32(bytes, at + 4);
        f.height = base::le32(bytes, at + 8);
        at += kImageFrameHeaderSize;
        if (f.width < 1 || f.width > kImageMaxSide || f.height < 1 || f.height > kImageMaxSide) return std::nullopt;
        // At most 32768 * 32768 * 4 = 2^32: no overflow in 64 bits.
        std::uint64_t n = std::uint64_t{f.width} * f.height * 4;
        if (bytes.size() - at < n) return std::nullopt;
        f.pixels.assign(bytes.data() + at, static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
        c.frames.push_back(std::move(f));
    }
    return c;
}

std::string output_does_not_fit(std::uint64_t size, std::uint64_t room) {
    return "rendered output of " + std::to_string(size) + " bytes does not fit the output segment of " +
           std::to_string(room) + " bytes";
}

}  // namespace zorvik::plugin_protocol
