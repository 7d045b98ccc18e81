// Decoding 7z blocks: the coder chain of one block (Copy, LZMA, LZMA2, the
// branch filters, Delta, BZip2, Deflate, AES-256; PPMd and BCJ2 through
// libarchive), and the block walk that hands each file's data to a visitor
// through a CRC-32 checker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sevenz_archive.hpp"

namespace zorvik::sevenvane {

// A source of bytes read front to back.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Up to `len` bytes; 0 only at the end.
    virtual SzResult<std::size_t> read(char* buf, std::size_t len) = 0;
};

// Where the packed streams lie: the archive file, or bytes in memory.
class PackSource {
public:
    virtual ~PackSource() = default;
    virtual SzResult<std::size_t> pread(char* buf, std::size_t len, std::uint64_t offset) const = 0;
};

class FdPackSource final : public PackSource {
public:
    explicit FdPackSource(int fd) : fd_(fd) {}
    SzResult<std::size_t> pread(char* buf, std::size_t len, std::uint64_t offset) const override;

private:
    int fd_;
};

class MemoryPackSource final : public PackSource {
public:
    explicit MemoryPackSource(std::string_view bytes) : bytes_(bytes) {}
    SzResult<std::size_t> pread(char* buf, std::size_t len, std::uint64_t offset) const override;

private:
    std::string_view bytes_;
};

// The unpacked data of block `folder` (its whole main output), checked
// against the block's CRC-32 when it has one.
SzResult<std::unique_ptr<ByteStream>> open_block(const PackSource& source, const Archive& archive,
                                                 std::uint32_t folder, const std::string& password,
                                                 const ReadLimits& limits = {});

// The CRC-32 of `len` more bytes after `crc` (zlib's, about twice as fast
// here as liblzma's on decoded data).
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len);

// The dictionary an LZMA or LZMA2 coder declares (0 for other coders).
std::uint64_t lzma_dictionary_size(const Coder& coder);

// A failure inside an encrypted block (`encrypted`): most likely the key,
// so it becomes WrongPassword.
SzError blame_key(SzError e, bool encrypted);

// A stretch of an LZMA2 block that decodes on its own: it begins at a chunk
// that resets the dictionary (7-Zip's encoder begins one per thread block).
struct Lzma2Part {
    std::uint64_t pack_offset = 0;  // in the archive file
    std::uint64_t pack_size = 0;
    std::uint64_t unpack_start = 0;  // in the block's data
    std::uint64_t unpack_size = 0;
};

// The parts of block `folder`, each at least `min_unpack` bytes but the
// last; empty when the block is not a lone LZMA2 coder that can be cut in two.
std::vector<Lzma2Part> lzma2_parts(const PackSource& source, const Archive& archive, std::uint32_t folder,
                                   std::uint64_t min_unpack);
// The unpacked data of one part.
SzResult<std::unique_ptr<ByteStream>> open_lzma2_part(const PackSource& source, const Archive& archive,
                                                      std::uint32_t folder, const Lzma2Part& part,
                                                      const ReadLimits& limits = {});

// The data of one file during a block walk. Reading past the end gives 0;
// the CRC-32 is compared when the last byte has been read.
class MemberReader {
public:
    SzResult<std::size_t> read(char* buf, std::size_t len);
    MemberReader(ByteStream& block, const Archive& archive, const FileEntry& file, bool encrypted);
    std::uint64_t remaining() const { return remaining_; }
    // Reads and drops the rest (decoded and checked all the same).
    SzResult<void> skip_rest();
    // Reads and drops the rest without comparing its CRC: a damaged file
    // fails only when it is asked for, not the files after it. A `stop`
    // that turns true (asked between pieces of 64 KiB) ends it as "cancelled".
    SzResult<void> pass_over(const std::function<bool()>& stop = {});

private:
    SzResult<void> finish();
    SzError blame(SzError e) const;

    ByteStream& block_;
    const Archive& archive_;
    const FileEntry& file_;
    std::uint64_t remaining_;
    std::uint32_t crc_ = 0;
    bool encrypted_;
    bool finished_ = false;
};

// Return true to go on with the next file of the block, false to stop. The
// data a visitor leaves unread is decoded and checked before the next file.
using MemberVisitor = std::function<SzResult<bool>(std::uint32_t file_index, MemberReader& data)>;

// Decodes block `folder` from its start and presents its files in stored
// order. With a password, failures inside an encrypted block are reported
// as WrongPassword.
SzResult<void> walk_block(const PackSource& source, const Archive& archive, std::uint32_t folder,
                          const std::string& password, const MemberVisitor& visit, const ReadLimits& limits = {});

// The 7z key of AES256_SHA256: SHA-256 over 2^cycles rounds of salt, the
// password as UTF-16LE and a 64-bit round counter (cycles 63: no hashing).
// Keys are remembered per salt and password for the life of the process.
std::string derive_aes_key(const std::string& utf16_password, std::string_view salt, unsigned cycles);

}  // namespace zorvik::sevenvane
