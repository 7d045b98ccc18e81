/*
 * Ties each tar compression to its codec, its encoder settings and a decoder or encoder over a
 * stream. Both open functions look up the codec first: plain tar has none, so its bytes go through
 * unchanged, and otherwise the stream is wrapped in the codec found.
 */
#include "tar_codec.hpp"

namespace zorvik::tarvane {

std::optional<codec::Format> tar_codec_format(TarCompression compression) {
    switch (compression) {
        case TarCompression::None: return std::nullopt;
        case TarCompression::Gzip: return codec::Format::Gzip;
        case TarCompression::Bzip2: return codec::Format::Bzip2;
        case TarCompression::Xz: return codec::Format::Xz;
        case TarCompression::Zstd: return codec::Format::Zstd;
    }
    // Reached only by a value outside the enum, which is then treated like plain tar.
    return std::nullopt;
}

codec::EncoderOptions encoder_settings(TarCompression compression, std::int32_t level_index) {
    // An index out of range falls back to the middle choice, so -1 or 7 gives gzip level 6 and
    // zstd level 9, as 1 does.
    int pick = level_index == 0 ? 0 : level_index == 2 ? 2 : 1;
    codec::EncoderOptions s;
    switch (compression) {
        case TarCompression::None: break;
        case TarCompression::Gzip: s.level = pick == 0 ? 1 : pick == 2 ? 9 : 6; break;
        case TarCompression::Bzip2: s.level = pick == 0 ? 1 : pick == 2 ? 9 : 6; break;
        case TarCompression::Xz:
            s.level = pick == 0 ? 1 : pick == 2 ? 9 : 6;
            s.threads = codec::available_threads(pick == 2 ? 2 : 8);
            break;
        case TarCompression::Zstd:
            s.level = pick == 0 ? 1 : pick == 2 ? 19 : 9;
            s.threads = codec::available_threads(0xffffffffULL);
            break;
    }
    return s;
}

CodecResult<std::unique_ptr<ByteReader>> open_tar_decoder(TarCompression compression,
                                                          std::unique_ptr<ByteReader> source,
                                                          const codec::DecoderOptions& options,
                                                          const codec::RestartPoint* point) {
    auto format = tar_codec_format(compression);
    // Plain tar ignores `point` and `options`: the caller gets its own source back and must have
    // positioned it itself.
    if (!format) return source;
    if (point) return codec::open_decoder_at(*format, std::move(source), *point, options);
    return codec::open_decoder(*format, std::move(source), options);
}

CodecResult<std::unique_ptr<ByteWriter>> open_tar_encoder(TarCompression compression,
                                                          const codec::EncoderOptions& settings, ByteWriter& sink) {
    auto format = tar_codec_format(compression);
    if (!format) return codec::pass_through(sink);
    return codec::open_encoder(*format, settings, sink);
}

}  // namespace zorvik::tarvane
