// libFuzzer target for one icon family element's picture without the family
// around it, so that the RLE, palette and mask decoding are reached at once.
// The input: one byte choosing the image type, two bytes (little-endian)
// giving the length of the mask data that follows (missing mask when the
// value is 0xFFFF), then the element's data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "frames.hpp"
#include "icon_decoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace iv = zorvik::iconvane;
    if (size < 3) return 0;
    const auto& types = iv::icns_image_types();
    const iv::IcnsType& type = types[data[0] % types.size()];
    std::size_t mask_length = data[1] | (std::size_t{data[2]} << 8);
    std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    std::optional<std::string_view> mask;
    if (mask_length != 0xFFFF) {
        mask_length = std::min(mask_length, rest.size());
        mask = rest.substr(0, mask_length);
        rest.remove_prefix(mask_length);
    }
    auto frame = iv::decode_icns_image(type, rest, mask);
    if (frame) iv::fuzz::check_frame(*frame);
    return 0;
}
