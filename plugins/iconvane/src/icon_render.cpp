/*
 * Turns the bytes of an icon file into one picture container that fits a given number of bytes.
 * The first four bytes choose the decoder, the decoded pictures are sorted by area, and shrinking
 * takes place before the container is built. Both public functions share this path and differ in
 * the last step: one encodes into a new string, the other into the caller's span, whose size is
 * then the capacity.
 */
#include "icon_render.hpp"

#include <algorithm>
#include <cmath>

#include "raster.hpp"

#include "zorvik/base/try.hpp"

namespace zorvik::iconvane {

namespace pp = plugin_protocol;

namespace {

// The container of every picture of an icon file, fitted to `capacity` bytes.
std::expected<pp::ImageContainer, std::string> icon_container(std::string_view input, std::uint64_t capacity) {
    std::string_view b = input;
    std::expected<std::vector<pp::ImageFrame>, std::string> frames;
    const char* empty_text = nullptr;
    // The explicit length keeps the zero bytes, at which a plain C string would end.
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
    // The sort is stable, so pictures of equal area keep their order in the file.
    std::stable_sort(frames->begin(), frames->end(), [](const pp::ImageFrame& a, const pp::ImageFrame& b) {
        return static_cast<std::uint32_t>(a.width * a.height) < static_cast<std::uint32_t>(b.width * b.height);
    });
    // Pictures the output could not hold together are all shrunk by one
    // factor until they fit, never cut.
    std::uint64_t total = 0;
    for (const auto& f : *frames) total += std::uint64_t{f.width} * f.height;
    // The budget is pooled, so what small pictures leave over goes to larger ones. A zero room
    // must stop here: the loop below gives each picture a budget of at least one pixel and could
    // not reach it.
    std::uint64_t room = pp::frame_pixel_budget(capacity, frames->size()) * frames->size();
    if (room == 0) return std::unexpected(std::string("the icons do not fit the output"));
    // The factor scales sides, so its square scales areas. Squares of 16, 32 and 48 make 3584
    // pixels; with room for 900 their budgets become 64, 257 and 578. Another pass, with a factor
    // a tenth smaller, starts from the sizes already shrunk.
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
    return c;
}

}  // namespace

std::expected<std::string, std::string> render_icons(std::string_view input, std::uint64_t capacity) {
    ZORVIK_TRY_ASSIGN(auto c, icon_container(input, capacity));
    return pp::encode_image_container(c);
}

std::expected<std::size_t, std::string> render_icons_into(std::string_view input, std::span<char> output) {
    ZORVIK_TRY_ASSIGN(auto c, icon_container(input, output.size()));
    return pp::encode_image_container_into(c, output);
}

}  // namespace zorvik::iconvane
