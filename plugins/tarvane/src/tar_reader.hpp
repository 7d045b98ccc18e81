// Reading tar archives (ustar, GNU and pax): one entry after another, with
// GNU long names, pax records and GNU sparse files folded in.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tar_codec.hpp"

namespace zorvik::tarvane {

// Entry names (and link targets) longer than this are refused.
inline constexpr std::size_t kMaxNameBytes = 64uz * 1024;
// Pieces a GNU sparse map may have.
inline constexpr std::size_t kMaxSparseChunks = 1u << 20;

// One piece of stored data of a GNU sparse file.
struct SparseChunk {
    std::uint64_t offset = 0;  // position in the expanded file
    std::uint64_t length = 0;
};

struct TarEntry {
    std::string path;                   // raw bytes: GNU long name, else pax path, else the header's
    std::string link;                   // link target, same precedence
    char type = '0';                    // the header's entry type ('\0' is read as '0')
    std::uint64_t size = 0;             // bytes the entry expands to (pax size, GNU real size)
    std::optional<std::int64_t> mtime;  // seconds; pax mtime when given, else the header's
    std::optional<std::uint32_t> mode;  // the header's mode field
    std::uint64_t header_offset = 0;    // position of its first header block (long names and pax records included)
    std::uint64_t data_offset = 0;      // position of the stored data in the tar stream
    std::uint64_t stored_size = 0;      // bytes of data stored in the archive
    bool sparse = false;                // GNU sparse ('S', or pax GNU.sparse records)
    std::vector<SparseChunk> sparse_map;

    bool is_dir() const { return type == '5'; }
    bool is_hard_link() const { return type == '1'; }
    bool is_symlink() const { return type == '2'; }
    bool is_global_pax() const { return type == 'g'; }
    bool is_volume_label() const { return type == 'V'; }
};

// Walks the entries of a tar stream. When the source skips by seeking, the
// data of entries that are not read is never touched.
class TarReader {
public:
    // `buffer` bytes are read ahead; a seeking source does well with little.
    // `start` is the position in the tar stream where the source begins.
    explicit TarReader(ByteReader& source, std::size_t buffer = 256uz * 1024, std::uint64_t start = 0)
        : src_(source), buf_(buffer < 512 ? 512 : buffer), pos_(start) {}

    // The next entry; nothing at the end of the archive. The rest of the
    // previous entry's data is skipped first.
    std::expected<std::optional<TarEntry>, std::string> next();

    // Reads the current entry's data (a sparse file expanded with its holes).
    // 0 at the end of the entry.
    std::expected<std::size_t, std::string> read_data(char* buf, std::size_t n);

    // Bytes of the tar stream consumed so far.
    std::uint64_t position() const { return pos_; }

private:
    std::expected<bool, std::string> read_block(char* block);
    std::expected<void, std::string> read_exact(char* buf, std::size_t n);
    std::expected<void, std::string> skip_bytes(std::uint64_t n);
    std::expected<std::string, std::string> read_record_data(std::uint64_t size);
    std::expected<void, std::string> finish_entry();
    std::expected<std::uint64_t, std::string> read_data_map(std::uint64_t stored, std::vector<std::uint64_t>& numbers);

    std::expected<std::size_t, std::string> raw_read(char* buf, std::size_t n);

    ByteReader& src_;
    std::vector<char> buf_;
    std::size_t bpos_ = 0;
    std::size_t blen_ = 0;
    std::uint64_t pos_ = 0;          // bytes of the tar stream consumed
    bool ended_ = false;
    // The entry being read.
    bool in_entry_ = false;
    std::uint64_t stored_left_ = 0;   // stored bytes not yet consumed
    std::uint64_t padding_ = 0;       // zero bytes after the stored data
    std::uint64_t logical_pos_ = 0;   // position in the expanded data
    std::uint64_t logical_size_ = 0;
    bool sparse_ = false;
    std::vector<SparseChunk> map_;
    std::size_t chunk_ = 0;
};

// Numbers of tar header fields: octal text (spaces and zero bytes around it)
// or GNU base-256. Nothing when the field cannot be parsed.
std::optional<std::uint64_t> parse_tar_number(const char* field, std::size_t len);
std::optional<std::int64_t> parse_tar_signed(const char* field, std::size_t len);

}  // namespace zorvik::tarvane
