// The compressions of tar archives over the codec library: which codec a
// compression is, the encoder settings of the pack levels, and the decoder
// of a whole archive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "zorvik/codec/decoders.hpp"
#include "zorvik/codec/encoders.hpp"
#include "zorvik/codec/stream.hpp"

namespace zorvik::tarvane {

using codec::ByteReader;
using codec::ByteWriter;
using codec::CodecError;
using codec::CodecResult;
using codec::FdReader;
using codec::FdWriter;

// The compression of a whole tar archive, decided by its file name.
enum class TarCompression : std::uint8_t { None = 0, Gzip = 1, Bzip2 = 2, Xz = 3, Zstd = 4 };

// The codec of a compression; none for plain tar.
std::optional<codec::Format> tar_codec_format(TarCompression compression);

// The settings for a level index: 0 "Fast", 2 "Best", anything else "Normal".
codec::EncoderOptions encoder_settings(TarCompression compression, std::int32_t level_index);

// The decompressed tar stream of `source` (every gzip member, bzip2 stream,
// xz stream and zstd frame), or `source` itself for plain tar. With `point`
// it resumes there (source positioned at the point's input offset).
CodecResult<std::unique_ptr<ByteReader>> open_tar_decoder(TarCompression compression,
                                                          std::unique_ptr<ByteReader> source,
                                                          const codec::DecoderOptions& options = {},
                                                          const codec::RestartPoint* point = nullptr);

// A compressor for a pack destination writing into `sink`.
CodecResult<std::unique_ptr<ByteWriter>> open_tar_encoder(TarCompression compression,
                                                          const codec::EncoderOptions& settings, ByteWriter& sink);

}  // namespace zorvik::tarvane
