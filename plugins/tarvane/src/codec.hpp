// Byte streams of the tar plugin: a file reader and writer, and the
// decompressing readers and compressing writers for gzip, bzip2, xz and zstd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace zorvik::tarvane {

// The compression of a whole tar archive, decided by its file name.
enum class TarCompression : std::uint8_t { None = 0, Gzip = 1, Bzip2 = 2, Xz = 3, Zstd = 4 };

// A forward-only source of bytes. Errors are texts for the user.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Up to n bytes into buf; 0 only at the end of the data.
    virtual std::expected<std::size_t, std::string> read(char* buf, std::size_t n) = 0;
    // Skips n bytes; returns how many were skipped (fewer only at the end).
    // The default reads and discards them.
    virtual std::expected<std::uint64_t, std::string> skip(std::uint64_t n);
};

// Reads a file descriptor that it does not own; skips by seeking when asked to.
class FdReader final : public ByteReader {
public:
    FdReader(int fd, bool seek_to_skip) : fd_(fd), seek_(seek_to_skip) {}
    std::expected<std::size_t, std::string> read(char* buf, std::size_t n) override;
    std::expected<std::uint64_t, std::string> skip(std::uint64_t n) override;

private:
    int fd_;
    bool seek_;
};

// The decompressed tar stream of `source` (which must outlive the result).
// Every gzip member, bzip2 stream, xz stream and zstd frame is read, so files
// written by parallel compressors are read whole.
std::expected<std::unique_ptr<ByteReader>, std::string> open_decoder(TarCompression compression,
                                                                     ByteReader& source);

// Runs `inner` on a thread of its own, a few buffers ahead of the reader, so
// that decompressing and reading the tar stream overlap. The thread is joined
// when the result is dropped.
std::unique_ptr<ByteReader> read_ahead(std::unique_ptr<ByteReader> inner);

// A sink of bytes; finish() writes any trailer and flushes.
class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    virtual std::expected<void, std::string> write(const char* data, std::size_t n) = 0;
    virtual std::expected<void, std::string> finish() = 0;
};

// Buffered writes to a descriptor that it does not own.
class FdWriter final : public ByteWriter {
public:
    explicit FdWriter(int fd);
    std::expected<void, std::string> write(const char* data, std::size_t n) override;
    std::expected<void, std::string> finish() override;

private:
    std::expected<void, std::string> flush();
    int fd_;
    std::string buf_;
};

// Settings of a compressor for one pack level.
struct EncoderSettings {
    int level = 6;        // deflate level, bzip2 block size (1..9), xz preset, zstd level
    unsigned threads = 1; // xz and zstd worker threads
};

// The settings for a level index: 0 "Fast", 2 "Best", anything else "Normal".
EncoderSettings encoder_settings(TarCompression compression, std::int32_t level_index);

// A compressor writing into `sink` (which must outlive it). None gives a
// writer that passes the bytes through.
std::expected<std::unique_ptr<ByteWriter>, std::string> open_encoder(TarCompression compression,
                                                                     const EncoderSettings& settings,
                                                                     ByteWriter& sink);

// min(cap, processors this process may use: CPU affinity and a cgroup CPU
// quota counted); 1 when that cannot be determined.
unsigned available_threads(std::uint64_t cap);

}  // namespace zorvik::tarvane
