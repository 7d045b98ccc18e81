// Compressing writers: gzip, zlib and raw deflate, bzip2, xz and zstd, and
// the count of processors a multi-threaded encoder may use.
#pragma once

#include <cstdint>
#include <memory>

#include "zorvik/codec/decoders.hpp"
#include "zorvik/codec/stream.hpp"

namespace zorvik::codec {

struct EncoderOptions {
    int level = 6;         // deflate level, bzip2 block size (1..9), xz preset, zstd level
    unsigned threads = 1;  // xz and zstd worker threads
};

// A compressor writing into `sink` (which must outlive it); finish() ends the
// compressed data and then finishes the sink. Lzma1 is not written.
CodecResult<std::unique_ptr<ByteWriter>> open_encoder(Format format, const EncoderOptions& options, ByteWriter& sink);

// A writer that passes the bytes through to `sink`.
std::unique_ptr<ByteWriter> pass_through(ByteWriter& sink);

// min(cap, processors this process may use: CPU affinity and a cgroup CPU
// quota counted); 1 when that cannot be determined.
unsigned available_threads(std::uint64_t cap);

}  // namespace zorvik::codec
