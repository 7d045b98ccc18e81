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

// A block being decoded, kept between requests: a file further on in the
// same block is reached without decoding the block from its start again.
class BlockCursor {
public:
    // Owns `fd` (the archive file, open for reading).
    static SzResult<std::unique_ptr<BlockCursor>> open(int fd, std::shared_ptr<const Archive> archive,
                                                       std::uint32_t block, const std::string& password,
                                                       const ReadLimits& limits = {});
    ~BlockCursor();

    // True when `file` of `block` can still be reached by reading on.
    bool can_reach(const Archive* archive, std::uint32_t block, std::uint32_t file,
                   const std::string& password) const;
    // A file the cursor passes on its way: `keep` may take its data (true)
    // or leave it to be passed over (false).
    using Keeper = std::function<SzResult<bool>(std::uint32_t file, MemberReader& data)>;
    // Reads past the files before `file`; its data comes next.
    SzResult<MemberReader*> seek(std::uint32_t file, const Keeper& keep = {});

private:
    BlockCursor(int fd, std::shared_ptr<const Archive> archive, std::uint32_t block, std::string password);

    int fd_;
    FdPackSource source_;
    std::shared_ptr<const Archive> archive_;
    std::uint32_t block_;
    std::string password_;
    std::unique_ptr<ByteStream> stream_;
    std::unique_ptr<MemberReader> current_;
    std::uint32_t next_ = 0;  // next file index to look at
    std::uint32_t seen_ = 0;  // files of the block presented so far
};

// The 7z key of AES256_SHA256: SHA-256 over 2^cycles rounds of salt, the
// password as UTF-16LE and a 64-bit round counter (cycles 63: no hashing).
// Keys are remembered per salt and password for the life of the process.
std::string derive_aes_key(const std::string& utf16_password, std::string_view salt, unsigned cycles);

}  // namespace zorvik::sevenvane
