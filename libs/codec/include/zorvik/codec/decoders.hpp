// Decompressing readers: gzip, zlib and raw deflate, bzip2, xz, raw LZMA1
// and zstd. Every decoder refuses data that needs more memory than its limit,
// and can note restart points from which a later read resumes without
// decompressing from the start.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zorvik/codec/stream.hpp"

namespace zorvik::codec {

enum class Format : std::uint8_t {
    Deflate,  // raw deflate (zip method 8)
    Zlib,     // deflate in a zlib wrapper
    Gzip,     // gzip members
    Bzip2,    // bzip2 streams
    Xz,       // xz streams
    Lzma1,    // raw LZMA1 with its five property bytes given (zip method 14, 7z)
    Zstd,     // zstd frames
};

// Far above what real archives need (xz -9 and 7-Zip's largest presets use a
// 64 MiB dictionary, zstd's default window limit is 128 MiB), well below
// what a hostile file could make the process take.
inline constexpr std::uint64_t kDefaultMemoryLimit = 256ull << 20;

// A place in the compressed data where decoding can start again.
struct RestartPoint {
    std::uint64_t input_offset = 0;   // bytes of compressed data before the point
    std::uint64_t output_offset = 0;  // bytes of decompressed data before it
    std::uint8_t bits = 0;            // deflate: bits of the byte before input_offset still to be read
    bool fresh = true;                // a member, stream or frame starts here (no window needed)
    std::int8_t xz_check = -1;        // xz: a block starts here, in a stream with this check type
    std::string window;               // deflate: the last 32 KiB of output, deflated to save memory
};

struct DecoderOptions {
    // Memory the decoder may use (dictionary, window and tables).
    std::uint64_t memory_limit = kDefaultMemoryLimit;
    // Gzip, bzip2 and xz: read every member or stream that follows the first
    // (as the tools and parallel compressors write them); zstd always reads
    // every frame.
    bool concatenated = true;
    // Lzma1 only: the property bytes (lc/lp/pb and the dictionary size), the
    // decompressed size when known, and whether an end marker may end it.
    std::array<std::uint8_t, 5> lzma_properties{};
    std::optional<std::uint64_t> lzma_size;
    bool lzma_end_marker = true;
    // When set, gzip, bzip2, xz and zstd decoders report restart points:
    // every member, stream, xz block or frame start, and for deflate a checkpoint of
    // the window about every `restart_interval` bytes of input, as long as
    // the points kept stay below 1/`restart_budget` of the input read.
    std::function<void(RestartPoint)> on_restart_point;
    std::uint64_t restart_interval = 1ull << 20;
    std::uint64_t restart_budget = 120;
};

// A decoder over `source`, which must be positioned at the start of the data.
CodecResult<std::unique_ptr<ByteReader>> open_decoder(Format format, std::unique_ptr<ByteReader> source,
                                                      const DecoderOptions& options = {});

// A decoder that resumes at `point` (taken by an earlier decoder of the same
// format over the same data); `source` must be positioned at
// point.input_offset. The output starts at point.output_offset.
CodecResult<std::unique_ptr<ByteReader>> open_decoder_at(Format format, std::unique_ptr<ByteReader> source,
                                                         const RestartPoint& point,
                                                         const DecoderOptions& options = {});

// Memory a restart point holds.
inline std::size_t restart_point_bytes(const RestartPoint& p) { return sizeof p + p.window.capacity(); }

}  // namespace zorvik::codec
