// libFuzzer target for the picture container reader: arbitrary bytes through
// decode_image_container. A container that decodes must encode to the bytes
// it was read from (the reader ignores only what follows the last frame).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zorvik/plugin_protocol/image_container.hpp"

namespace pp = zorvik::plugin_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto decoded = pp::decode_image_container(bytes);
    if (!decoded) return 0;
    if (decoded->frames.empty() || decoded->frames.size() > pp::kImageMaxFrames) __builtin_trap();
    for (const auto& f : decoded->frames) {
        if (f.pixels.size() != std::size_t{f.width} * f.height * 4) __builtin_trap();
    }
    std::string encoded = pp::encode_image_container(*decoded);
    if (encoded.size() > bytes.size() || bytes.substr(0, encoded.size()) != encoded) __builtin_trap();
    return 0;
}
