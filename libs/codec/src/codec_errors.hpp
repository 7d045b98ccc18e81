// Error texts the serial and the parallel decoders share.
#pragma once

#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>

#include <fmt/format.h>

#include "zorvik/codec/error.hpp"

namespace zorvik::codec::detail {

// The need is rounded up and the limit down, so a need just over the limit also reads as larger:
// 256 MiB and one byte is told as 257 against 256.
inline CodecError memory_limit_error(const char* what, std::uint64_t needed, std::uint64_t limit) {
    return {CodecError::Kind::MemoryLimit,
            fmt::format("{} data needs {} MiB of memory to decompress, more than the limit of {} MiB", what,
                        (needed + (1u << 20) - 1) >> 20, limit >> 20)};
}

// Expects an rc for which ZSTD_isError holds. Codes other than the two picked out here count as
// corrupt data, told with zstd's own name for them.
inline CodecError zstd_error(std::size_t rc, std::uint64_t limit) {
    if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge) {
        return {CodecError::Kind::MemoryLimit,
                fmt::format("zstd data needs a window larger than the memory limit of {} MiB", limit >> 20)};
    }
    if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation)
        return {CodecError::Kind::NoMemory, "zstd: out of memory"};
    return CodecError::invalid(fmt::format("corrupt zstd data: {}", ZSTD_getErrorName(rc)));
}

}  // namespace zorvik::codec::detail
