// Byte readers and writers that the decoders and encoders are stacked on:
// over file descriptors, over memory, limited to a length, and a read-ahead
// thread that lets decompression overlap with the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zorvik/codec/error.hpp"

namespace zorvik::codec {

// A forward-only source of bytes.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Up to n bytes into buf; 0 only at the end of the data (or when n is 0).
    virtual CodecResult<std::size_t> read(char* buf, std::size_t n) = 0;
    // Skips n bytes; returns how many were skipped (fewer only at the end).
    // The default reads and discards them.
    virtual CodecResult<std::uint64_t> skip(std::uint64_t n);
};

// Reads a descriptor that it does not own, from its current position. With
// `seek_to_skip` a skip seeks, and never past the end of the file.
class FdReader final : public ByteReader {
public:
    FdReader(int fd, bool seek_to_skip) : fd_(fd), seek_(seek_to_skip) {}
    CodecResult<std::size_t> read(char* buf, std::size_t n) override;
    CodecResult<std::uint64_t> skip(std::uint64_t n) override;

private:
    int fd_;
    bool seek_;
};

// Reads a piece of memory that outlives it.
class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(std::string_view data) : data_(data) {}
    CodecResult<std::size_t> read(char* buf, std::size_t n) override;
    CodecResult<std::uint64_t> skip(std::uint64_t n) override;

private:
    std::string_view data_;
};

// At most `limit` bytes of another reader (a zip entry's compressed data).
class LimitReader final : public ByteReader {
public:
    LimitReader(std::unique_ptr<ByteReader> inner, std::uint64_t limit) : inner_(std::move(inner)), left_(limit) {}
    CodecResult<std::size_t> read(char* buf, std::size_t n) override;
    CodecResult<std::uint64_t> skip(std::uint64_t n) override;

private:
    std::unique_ptr<ByteReader> inner_;
    std::uint64_t left_;
};

// A reader that forwards to one it does not own.
std::unique_ptr<ByteReader> borrow(ByteReader& reader);

// Runs `inner` on a thread of its own, a few 256 KiB buffers ahead of the
// reader. The thread is joined when the result is dropped.
std::unique_ptr<ByteReader> read_ahead(std::unique_ptr<ByteReader> inner);

// Reads until n bytes are in buf or the data ends; returns how many.
CodecResult<std::size_t> read_full(ByteReader& reader, char* buf, std::size_t n);

// A sink of bytes; finish() writes any trailer and flushes.
class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    virtual CodecResult<void> write(const char* data, std::size_t n) = 0;
    virtual CodecResult<void> finish() = 0;
};

// Buffered writes to a descriptor that it does not own.
class FdWriter final : public ByteWriter {
public:
    explicit FdWriter(int fd);
    CodecResult<void> write(const char* data, std::size_t n) override;
    CodecResult<void> finish() override;

private:
    CodecResult<void> flush();
    int fd_;
    std::string buf_;
};

// Appends to a string that outlives it.
class StringWriter final : public ByteWriter {
public:
    explicit StringWriter(std::string& out) : out_(out) {}
    CodecResult<void> write(const char* data, std::size_t n) override {
        out_.append(data, n);
        return {};
    }
    CodecResult<void> finish() override { return {}; }

private:
    std::string& out_;
};

}  // namespace zorvik::codec
