// Pull decoders for the compression methods of zip entries: each one reads
// compressed bytes from a ByteSource and yields the decompressed data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace zorvik::zipvane {

struct CodecError {
    enum class Kind { Io, InvalidData, Unsupported };
    Kind kind = Kind::InvalidData;
    std::string text;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

// A source of bytes: read() yields 1..n bytes, or 0 at the end.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual CodecResult<std::size_t> read(unsigned char* buf, std::size_t n) = 0;
};

// Zip method numbers that can be read.
inline constexpr std::uint16_t kMethodStore = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodDeflate64 = 9;
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kMethodLzma = 14;
inline constexpr std::uint16_t kMethodZstdOld = 20;
inline constexpr std::uint16_t kMethodZstd = 93;
inline constexpr std::uint16_t kMethodXz = 95;
inline constexpr std::uint16_t kMethodPpmd = 98;

// Memory the decoders may use, far above what real archives need: an LZMA
// dictionary (7-Zip's largest preset uses 64 MiB), liblzma's limit for XZ,
// and the largest Zstandard window.
inline constexpr std::uint32_t kMaxLzmaDictionary = 256u << 20;
inline constexpr std::uint64_t kMaxDecoderMemory = 320ull << 20;
inline constexpr int kMaxZstdWindowLog = 28;

struct DecodeParams {
    std::uint16_t method = 0;
    std::uint64_t size = 0;             // uncompressed size from the header
    std::uint64_t compressed_size = 0;  // bytes the input will deliver
    std::uint32_t crc = 0;
};

// A decoder for `params.method` over `input` (which it owns). Unsupported
// for methods that cannot be read.
CodecResult<std::unique_ptr<ByteSource>> make_decoder(const DecodeParams& params, std::unique_ptr<ByteSource> input);

// Checks the decoded data's length and, when `check_crc`, its CRC-32 at the end.
std::unique_ptr<ByteSource> make_checked(std::unique_ptr<ByteSource> inner, std::uint64_t size, std::uint32_t crc,
                                         bool check_crc);

// Deflate64 (and plain deflate when `deflate64` is false), our own inflater.
std::unique_ptr<ByteSource> make_inflate64(std::unique_ptr<ByteSource> input, bool deflate64 = true);

}  // namespace zorvik::zipvane
