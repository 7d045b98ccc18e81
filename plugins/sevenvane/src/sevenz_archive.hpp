// The 7z archive description as read from a file: the signature header, the
// (possibly compressed and encrypted) header, the packed streams, the blocks
// (folders) with their coders and bind pairs, the substreams and the file
// list. Every count and size taken from the file is checked against what the
// file can hold before anything is allocated for it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::sevenvane {

enum class SzErrorKind : std::uint8_t {
    PasswordRequired,  // encrypted data or header and no password given
    WrongPassword,     // decryption gave data that does not check out
    Other,
};

struct SzError {
    SzErrorKind kind = SzErrorKind::Other;
    std::string text;

    static SzError other(std::string text) { return {SzErrorKind::Other, std::move(text)}; }
};

template <class T>
using SzResult = std::expected<T, SzError>;

// Method ids as their bytes.
namespace method {
inline constexpr std::string_view kCopy{"\x00", 1};
inline constexpr std::string_view kLzma{"\x03\x01\x01", 3};
inline constexpr std::string_view kLzma2{"\x21", 1};
inline constexpr std::string_view kPpmd{"\x03\x04\x01", 3};
inline constexpr std::string_view kBcj{"\x03\x03\x01\x03", 4};
inline constexpr std::string_view kBcj2{"\x03\x03\x01\x1b", 4};
inline constexpr std::string_view kPpc{"\x03\x03\x02\x05", 4};
inline constexpr std::string_view kIa64{"\x03\x03\x04\x01", 4};
inline constexpr std::string_view kArm{"\x03\x03\x05\x01", 4};
inline constexpr std::string_view kArmThumb{"\x03\x03\x07\x01", 4};
inline constexpr std::string_view kSparc{"\x03\x03\x08\x05", 4};
inline constexpr std::string_view kArm64{"\x0a", 1};
inline constexpr std::string_view kRiscv{"\x0b", 1};
inline constexpr std::string_view kDelta{"\x03", 1};
inline constexpr std::string_view kDeflate{"\x04\x01\x08", 3};
inline constexpr std::string_view kBzip2{"\x04\x02\x02", 3};
inline constexpr std::string_view kAes{"\x06\xf1\x07\x01", 4};
}  // namespace method

// "LZMA2", "AES256_SHA256", or the id in hex for one we do not name.
std::string method_name(std::string_view id);

struct Coder {
    std::string method;
    std::string props;
    std::uint32_t num_in = 1;   // packed side
    std::uint32_t num_out = 1;  // unpacked side
};

struct BindPair {
    std::uint32_t in_index = 0;   // a coder input fed by ...
    std::uint32_t out_index = 0;  // ... this coder output
};

struct Folder {
    std::vector<Coder> coders;
    std::vector<BindPair> binds;
    std::vector<std::uint32_t> packed_in;      // coder-input index of each packed stream
    std::vector<std::uint64_t> unpack_sizes;   // one per coder output
    std::optional<std::uint32_t> crc;          // of the whole unpacked stream
    std::uint64_t first_pack = 0;              // index of its first packed stream
    std::uint64_t num_substreams = 1;
    std::uint32_t first_file = 0;              // first file it holds
    std::uint32_t file_count = 0;              // files with data it holds

    // The coder output not bound to any input: the block's data.
    std::optional<std::uint32_t> main_out() const;
    std::uint64_t unpack_size() const;
    bool uses(std::string_view method_id) const;
};

inline constexpr std::uint32_t kNoFolder = 0xffffffffu;

struct FileEntry {
    std::uint32_t name_off = 0;
    std::uint32_t name_len = 0;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // 7z times: 100 ns ticks since 1601
    std::uint64_t ctime = 0;
    std::uint64_t atime = 0;
    std::uint32_t crc = 0;
    std::uint32_t attrib = 0;
    std::uint32_t folder = kNoFolder;  // block holding the data
    bool has_crc : 1 = false;
    bool has_mtime : 1 = false;
    bool has_ctime : 1 = false;
    bool has_atime : 1 = false;
    bool has_attrib : 1 = false;
    bool is_dir : 1 = false;
    bool has_stream : 1 = false;
    bool is_anti : 1 = false;
};

struct Archive {
    std::uint64_t file_size = 0;
    std::vector<std::uint64_t> pack_offsets;  // absolute file offsets
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
    std::vector<FileEntry> files;
    std::string names;  // UTF-8 names, one after the other
    bool header_encrypted = false;
    // The header was decrypted and passed its CRC-32 check.
    bool password_proven = false;

    std::string_view name(const FileEntry& f) const { return std::string_view(names).substr(f.name_off, f.name_len); }
    bool encrypted() const;
};

// The most files, blocks, packed streams or substreams one archive may
// declare: a decoded header can claim tens of millions of records in a few
// kilobytes, and each costs memory before its data is ever read.
inline constexpr std::uint64_t kMaxRecords = 1ull << 21;

// Limits the reader keeps whatever a file claims.
struct ReadLimits {
    std::uint64_t max_header_bytes = 256ull << 20;
    std::uint64_t max_decoder_memory = 400ull << 20;
};

// Reads the description of the archive open on `fd`. An encrypted header
// with an empty password is PasswordRequired; one that does not decode with
// the password given is WrongPassword.
SzResult<std::shared_ptr<const Archive>> read_archive(int fd, const std::string& password,
                                                      const ReadLimits& limits = {});

// The same over bytes in memory (the fuzz target's entry).
SzResult<std::shared_ptr<const Archive>> read_archive_bytes(std::string_view bytes, const std::string& password,
                                                            const ReadLimits& limits = {});

// UTF-16LE (no terminator) to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);
// UTF-8 to UTF-16LE; invalid sequences become U+FFFD.
std::string utf8_to_utf16le(std::string_view text);

}  // namespace zorvik::sevenvane
