// libFuzzer target for one of the raster renderer's own decoders, chosen at
// build time by IMAGEVANE_FUZZ_DECODER (decode_bmp, decode_dds, ...).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "own_codecs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto raster = zorvik::imagevane::IMAGEVANE_FUZZ_DECODER(bytes);
    if (raster) {
        // A decoded picture is whole: every pixel of its size is there.
        if (raster->width == 0 || raster->height == 0 ||
            raster->rgba.size() != std::size_t{raster->width} * raster->height * 4) {
            std::abort();
        }
        // And the shrink takes it.
        auto small = zorvik::imagevane::resize_linear(raster->rgba, raster->width, raster->height,
                                                      (raster->width + 2) / 3, (raster->height + 2) / 3);
        if (small.size() != std::size_t{(raster->width + 2) / 3} * ((raster->height + 2) / 3) * 4) std::abort();
    }
    return 0;
}
