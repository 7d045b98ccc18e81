// libFuzzer target for the ICO directory and its PNG and bitmap entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frames.hpp"
#include "icon_decoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto frames = zorvik::iconvane::decode_ico(std::string_view(reinterpret_cast<const char*>(data), size));
    if (frames) zorvik::iconvane::fuzz::check_frames(*frames);
    return 0;
}
