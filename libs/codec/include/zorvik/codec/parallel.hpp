// Decoding on several threads where the compressed data is made of pieces
// that decode on their own: xz with several blocks (as multi-threaded xz and
// `xz --block-size` write it), zstd with several frames (as pzstd writes it).
// The pieces are found before decoding starts (the xz index at the end of
// each stream, the zstd frame and block headers), a few are decoded ahead of
// the reader, and the reader gets them in order, as one stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "zorvik/codec/decoders.hpp"
#include "zorvik/codec/stream.hpp"

namespace zorvik::codec {

// Compressed data that can be read at any offset, from several threads at once.
class RandomAccessSource {
public:
    virtual ~RandomAccessSource() = default;
    // Up to n bytes at `offset`; fewer only at the end of the data.
    virtual CodecResult<std::size_t> read_at(char* buf, std::size_t n, std::uint64_t offset) const = 0;
    virtual std::uint64_t size() const = 0;
};

// A descriptor it does not own (it must outlive the source), read with pread;
// its size is taken once. Errors: the system's text.
CodecResult<std::shared_ptr<RandomAccessSource>> fd_source(int fd);
// Memory that outlives the source.
std::shared_ptr<RandomAccessSource> memory_source(std::string_view data);

// Output a piece decoded ahead may hold at most (`piece_limit`); larger
// pieces (and zstd frames found to be larger while decoding) are decoded by
// the reader itself as it comes to them.
inline constexpr std::uint64_t kParallelPieceLimit = 32ull << 20;

// The whole of `source` decoded on up to `threads` threads, with the same
// bytes, errors and restart points as open_decoder gives (`options`' memory
// limit bounds the decoders' memory together). Null when the data is not
// made of at least two such pieces, when its layout cannot be read (a damaged
// index, data after the last stream), for other formats, and for xz when
// `options.concatenated` is off: open_decoder then reads it, and reports what
// is wrong with it.
std::unique_ptr<ByteReader> open_parallel_decoder(Format format, std::shared_ptr<const RandomAccessSource> source,
                                                  unsigned threads, const DecoderOptions& options = {},
                                                  std::uint64_t piece_limit = kParallelPieceLimit);

}  // namespace zorvik::codec
