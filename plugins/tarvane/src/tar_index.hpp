// The archive index of the tar plugin, built once at start-up from a single
// pass over the archive: a folder tree in which every path component is
// stored once, one compact node per entry or folder; the restart points of a
// compressed archive; and the opening of a pass.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tar_codec.hpp"
#include "spill.hpp"
#include "tar_reader.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::tarvane {

// The compression named by the end of `path` (ASCII letters in any case):
// ".tar.gz" and ".tgz" gzip, ".tar.bz2", ".tar.xz", ".tar.zst"; else none.
TarCompression tar_detect_compression(std::string_view path);

// Entry names with more components than this are refused (and, by the
// reader, names longer than kMaxNameBytes).
inline constexpr std::size_t kMaxNameComponents = 4096;

inline constexpr std::uint32_t kNoNode = UINT32_MAX;
inline constexpr std::uint32_t kRootNode = 0;

// One path of the archive: an entry (a record), a folder, or both (a file a
// next to an entry a/b).
struct TarNode {
    enum Flag : std::uint8_t {
        Record = 1,     // an entry of this path exists (the last of its name)
        RecordDir = 2,  // that entry is a directory
        Folder = 4,     // listed as a folder: a directory entry or an ancestor
        Symlink = 8,    // the entry is a symbolic link; its target is in the names
        HasMtime = 16,
        HasOffset = 32,     // data_offset is the data's position in a plain archive
        StreamOffset = 64,  // offset is the data's position in the decompressed stream
    };
    std::uint64_t size = 0;           // bytes a read delivers (a link: its target's length)
    std::uint64_t offset = 0;         // data position (HasOffset) or a link target's place in the names
    std::uint64_t mtime = 0;          // seconds (HasMtime)
    std::uint64_t entry_number = 0;   // position among the entries of a pass
    std::uint64_t data_entry = 0;     // the entry whose data is read (a hard link's target)
    std::uint64_t header_offset = 0;  // where that entry's headers start in the tar stream
    std::uint32_t name = 0;           // the last component, in the names
    std::uint32_t name_len = 0;
    std::uint32_t parent = kNoNode;
    std::uint32_t first_child = kNoNode;
    std::uint32_t next_sibling = kNoNode;
    std::uint32_t data_node = kNoNode;  // the node of data_entry (its key is what a pass meets)
    std::uint32_t mode = 0;             // permission bits
    std::uint8_t flags = 0;

    bool has(Flag f) const { return (flags & f) != 0; }
    bool is_record() const { return has(Record); }
    bool is_dir() const { return has(RecordDir); }
    bool is_folder() const { return has(Folder); }
    bool is_symlink() const { return has(Symlink); }
    std::optional<std::uint64_t> mtime_value() const { return has(HasMtime) ? std::optional(mtime) : std::nullopt; }
    std::optional<std::uint64_t> data_offset() const {
        return has(HasOffset) ? std::optional(offset) : std::nullopt;
    }
    // Where the data lies in the decompressed tar stream (entries that are
    // neither sparse nor links).
    std::optional<std::uint64_t> stream_offset() const {
        return has(StreamOffset) ? std::optional(offset) : std::nullopt;
    }
};

class TarIndex {
public:
    TarIndex();

    // The node of a '/'-rooted key ("/" is the root); none when absent.
    // Components are matched as they are ("." and ".." find nothing).
    std::optional<std::uint32_t> find(std::string_view key) const;
    const TarNode& node(std::uint32_t id) const { return nodes_[id]; }
    // The record under a key, or null.
    const TarNode* record(std::string_view key) const;
    const TarNode& at(std::string_view key) const;  // a record that must exist (tests)
    bool is_folder(std::string_view key) const;
    std::string_view name(const TarNode& n) const { return names_.view(n.name, n.name_len); }
    std::string_view link_target(const TarNode& n) const {
        return names_.view(static_cast<std::uint32_t>(n.offset), static_cast<std::uint32_t>(n.size));
    }
    std::string key_of(std::uint32_t id) const;
    // The key a pass over the archive finds for the record: its key, or for a
    // record renamed apart from another whose name decoded the same, the
    // decoded name.
    std::string entry_key(std::uint32_t id) const;
    std::size_t node_count() const { return nodes_.size(); }
    std::size_t record_count() const { return records_; }
    std::unordered_set<std::string> folder_keys() const;  // every folder (tests)
    // Heap bytes the index holds (nodes, hash table, names).
    std::size_t memory_bytes() const;

    bool has_sparse = false;
    std::optional<std::string> open_error;  // a start-up failure, answered later
    // Compressed archives: where a pass may start again, by output offset.
    std::vector<codec::RestartPoint> restart_points;
    std::uint64_t stream_size = 0;  // bytes of the tar stream the index pass read
    ArchiveId archive_id;           // the file as it was indexed
    // The decompressed stream as the index pass read it (see tar_build_index).
    std::shared_ptr<Spill> kept_stream;

    // Building.
    // The node of `parent`'s child `component`, made (as a folder) when new.
    std::expected<std::uint32_t, std::string> child(std::uint32_t parent, std::string_view component, bool& made);
    TarNode& mutable_node(std::uint32_t id) { return nodes_[id]; }
    std::expected<std::uint32_t, std::string> store_text(std::string_view text) { return names_.add(text); }
    void count_record() { ++records_; }
    // The key a pass finds for a record renamed apart from another whose
    // name decoded the same.
    std::unordered_map<std::uint32_t, std::string> renamed;

private:
    // Nodes in blocks, so that growing never copies them or doubles the peak.
    class NodeStore {
    public:
        static constexpr std::size_t kBlock = 8192;
        TarNode& operator[](std::uint32_t i) { return blocks_[i / kBlock][i % kBlock]; }
        const TarNode& operator[](std::uint32_t i) const { return blocks_[i / kBlock][i % kBlock]; }
        std::uint32_t push(const TarNode& n);
        std::size_t size() const { return size_; }
        std::size_t bytes() const { return blocks_.size() * kBlock * sizeof(TarNode); }

    private:
        std::vector<std::unique_ptr<TarNode[]>> blocks_;
        std::size_t size_ = 0;
    };
    // Every name component (and link target) once, in 1 MiB pieces.
    class NameStore {
    public:
        static constexpr std::size_t kPiece = 1u << 20;
        std::expected<std::uint32_t, std::string> add(std::string_view text);
        std::string_view view(std::uint32_t at, std::uint32_t len) const {
            return len == 0 ? std::string_view() : std::string_view(pieces_[at / kPiece].get() + at % kPiece, len);
        }
        std::size_t bytes() const { return pieces_.size() * kPiece; }

    private:
        std::vector<std::unique_ptr<char[]>> pieces_;
        std::size_t used_ = kPiece;  // in the last piece
    };

    std::uint64_t hash(std::uint32_t parent, std::string_view component) const;
    std::optional<std::uint32_t> lookup(std::uint32_t parent, std::string_view component) const;
    void grow_table();

    NodeStore nodes_;
    NameStore names_;
    std::vector<std::uint32_t> table_;  // open addressing over node ids (kNoNode: empty)
    std::size_t records_ = 0;
};

// The most of the decompressed stream an index pass keeps. Above that,
// listing a big archive would write too much to the disk; such archives keep
// the stream only when copies start reading it.
inline constexpr std::uint64_t kIndexKeepLimit = 4ull << 30;

// Builds the index of the archive at `path`. A path where nothing exists
// gives an empty index without error.
// With `keep_limit` above 0, a compressed archive keeps up to that many
// bytes of its decompressed stream in `kept_stream`, so that entries are read
// from there instead of decoding the archive again.
TarIndex tar_build_index(const std::string& path, TarCompression compression, std::uint64_t keep_limit = 0);

// One pass over an archive: the file, its decoder, the reader.
struct TarPass {
    base::UniqueFd fd;
    std::unique_ptr<FdReader> file;
    std::unique_ptr<ByteReader> stream;
    std::unique_ptr<TarReader> reader;
};

// Where a pass starts: the archive's start, or a restart point and the bytes
// of the tar stream to skip after it to reach an entry's headers.
struct PassStart {
    const codec::RestartPoint* point = nullptr;
    std::uint64_t skip = 0;
};

// The start nearest before the headers at `header_offset` of the tar stream.
PassStart pass_start_for(const std::vector<codec::RestartPoint>& points, std::uint64_t header_offset);

// Opens a pass. Errors: the system's text for the open, the decoder's text.
// `seek` skips entry data by seeking (plain archives only).
// A pass of a compressed archive from its start keeps
// what it reads in `spill`.
std::expected<std::unique_ptr<TarPass>, std::string> open_tar_pass(const std::string& path, TarCompression compression,
                                                                   bool seek = false, PassStart start = {},
                                                                   Spill* spill = nullptr);
// The same over a file already open; the error is the decoder's text.
// With `threads` above 1, a pass from the start of an xz archive of several
// blocks or a zstd one of several frames decodes them on that many threads.
std::expected<std::unique_ptr<TarPass>, std::string> open_tar_pass(base::UniqueFd fd, TarCompression compression,
                                                                   bool seek, PassStart start = {},
                                                                   const codec::DecoderOptions& options = {},
                                                                   Spill* spill = nullptr, unsigned threads = 1);

// Threads the index pass decodes on.
inline constexpr unsigned kIndexThreads = 4;

// The key of an entry: its path as text (bad UTF-8 replaced), resolved.
std::string tar_entry_key(const TarEntry& entry);

}  // namespace zorvik::tarvane
