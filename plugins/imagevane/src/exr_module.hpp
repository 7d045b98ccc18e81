// The OpenEXR decoder's module: a shared object in lib/ beside the imagevane
// program,
// opened the first time an OpenEXR file is rendered, so that the
// program does not map the OpenEXR libraries for every other picture.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Gives the picture's RGBA8 buffer, or null when it cannot be had; `alpha`
// tells whether the file has an alpha channel.
using ZorvikExrAllocate = unsigned char* (*)(void* context, int alpha);

// Decodes the first part of the OpenEXR file `data`, whose data window the
// caller read as `width` x `height` (the library is held to that size),
// `band_rows` rows at a time, into the buffer `allocate` gives. Returns 0
// when done; otherwise writes why into `error` (`error_size` bytes,
// terminated) and returns -1.
int zorvik_imagevane_decode_exr(const char* data, std::size_t size, std::uint64_t width, std::uint64_t height,
                                std::uint64_t band_rows, ZorvikExrAllocate allocate, void* context, char* error,
                                std::size_t error_size);
}

namespace zorvik::imagevane {

// The module's path from the folder of the imagevane program (a folder of
// its own, so that it is not taken for a plugin program).
inline constexpr const char* kExrModuleName = "lib/imagevane-exr.so";

}  // namespace zorvik::imagevane
