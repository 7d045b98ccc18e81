// The zip plugin's path index: an archive's central directory (with ZIP64)
// read into a folder tree whose nodes store each path component once, and
// one compact record per entry that tells where its data lies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/base/unique_fd.hpp"

namespace zorvik::zipvane {

// Limits on a stored name, past which an archive is refused.
inline constexpr std::size_t kMaxNameComponents = 4096;
inline constexpr std::size_t kMaxNameBytes = 64uz * 1024;

inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
inline constexpr std::uint32_t kNoRecord = 0xFFFFFFFFu;

// One central-directory record as the parser reads it.
struct CentralEntry {
    std::string raw_name;
    std::string name;  // UTF-8
    std::uint16_t made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t local_header_offset = 0;
    std::optional<std::uint32_t> ext_mtime;
    // WinZip AES (extra field 0x9901): vendor version, key strength, real method.
    std::uint16_t aes_version = 0;
    std::uint8_t aes_strength = 0;
    std::uint16_t aes_method = 0;
    // Where the central header itself lies in the file, and its length.
    std::uint64_t header_offset = 0;
    std::uint32_t header_size = 0;
};

struct CentralDirectory {
    std::string comment;
    std::uint64_t entry_count = 0;
    std::uint64_t offset = 0;  // where the central directory starts
    std::uint64_t size = 0;    // bytes of the central directory
};

// Reads the central directory of the archive open on `fd`, calling `visit`
// for every record in order. The error is a description of the defect.
// The visitor may stop the walk by returning an error text ("entry {}: {}").
using CentralVisitor = std::function<std::optional<std::string>(std::uint64_t index, CentralEntry&& entry)>;
std::optional<std::string> read_central_directory(int fd, CentralDirectory& out, const CentralVisitor& visit);

// The Unix mode derived from external attributes and the made-by system.
std::optional<std::uint32_t> entry_mode(std::uint32_t external_attributes, std::uint16_t made_by);

// Seconds since the epoch of a DOS date and time read as UTC, or none.
std::optional<std::uint64_t> dos_to_unix(std::uint16_t date, std::uint16_t time);

// A stored name as UTF-8: UTF-8 as it is, anything else as code page 437.
std::string decode_entry_name(std::string_view raw);

// One entry of the archive: what the index and the reader need of it.
struct ZipRecord {
    enum Bits : std::uint8_t {
        kHasMtime = 1,    // ext_mtime is set
        kHasMode = 2,     // mode is set
        kIsDir = 4,
        kEncrypted = 8,
        kOwnName = 16,    // the stored name lies in the name buffer (it is not the key's)
        kUnicodeName = 32,  // and is followed there by its UTF-8 form (a 0x7075 field)
        kAesV2 = 64,      // WinZip AES vendor version AE-2 (no CRC)
        kRenamed = 128,   // its decoded name was taken: listed under a distinct key
    };
    std::uint64_t local_offset = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint32_t ext_mtime = 0;
    std::uint32_t mode = 0;
    std::uint32_t node = kNoNode;   // the tree node of its key
    std::uint32_t cd_index = 0;     // position in the central directory
    std::uint32_t name_off = 0;     // kOwnName: the stored bytes in the name buffer
    std::uint16_t name_len = 0;
    std::uint16_t utf8_len = 0;     // kUnicodeName: the UTF-8 name after the stored bytes
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t method = 0;       // as stored (99 for WinZip AES)
    std::uint16_t flags = 0;        // general-purpose flags
    std::uint16_t aes_method = 0;   // the real method of a WinZip AES entry
    std::uint8_t aes_strength = 0;  // 1, 2, 3; 0 when not WinZip AES
    std::uint8_t bits = 0;

    bool is_dir() const { return (bits & kIsDir) != 0; }
    bool encrypted() const { return (bits & kEncrypted) != 0; }
    std::optional<std::uint32_t> unix_mode() const { return (bits & kHasMode) ? std::optional(mode) : std::nullopt; }
};

// A node of the folder tree: one path component under its parent.
struct ZipNode {
    std::uint32_t parent = kNoNode;
    std::uint32_t name_off = 0;
    std::uint32_t record = kNoRecord;  // the record under this key, if any
    std::uint32_t child_begin = 0;     // its children: children()[child_begin, +child_count), sorted by name
    std::uint32_t child_count = 0;
    std::uint16_t name_len = 0;
    bool in_dirs = false;  // a directory: an explicit directory entry or an ancestor of an entry
};

class ZipIndex {
public:
    ZipIndex();

    std::string comment;
    bool locked = false;

    static constexpr std::uint32_t kRoot = 0;

    // The node of a canonical '/'-rooted key, or none.
    std::optional<std::uint32_t> find(std::string_view key) const;
    const ZipNode& node(std::uint32_t id) const { return nodes_[id]; }
    std::string_view node_name(std::uint32_t id) const {
        return {names_.data() + nodes_[id].name_off, nodes_[id].name_len};
    }
    std::span<const std::uint32_t> children(std::uint32_t id) const {
        return {children_.data() + nodes_[id].child_begin, nodes_[id].child_count};
    }
    // The '/'-rooted key of a node.
    std::string key_of(std::uint32_t id) const;

    const std::vector<ZipRecord>& records() const { return records_; }
    const ZipRecord* record_at(std::uint32_t id) const {
        const std::uint32_t r = nodes_[id].record;
        return r == kNoRecord ? nullptr : &records_[r];
    }
    // A record that is still in the index (a later entry of the same key replaces an earlier one).
    bool live(std::uint32_t record) const { return nodes_[records_[record].node].record == record; }
    // The name as stored, in bytes, and as UTF-8 text (the `name` to write back).
    std::string raw_name(const ZipRecord& r) const;
    std::string name(const ZipRecord& r) const;

    // Adds one central-directory entry; an error text when its name is refused.
    std::optional<std::string> add(std::uint64_t cd_index, CentralEntry&& entry);
    // Room for `entries` records and `name_bytes` of names (reserved room
    // that is never used costs no memory).
    void reserve(std::uint64_t entries, std::uint64_t name_bytes);
    // Sorts the children of every folder; run once after the last add.
    void finish();

    // Bytes held, for the memory figure of the benchmark.
    std::size_t memory_bytes() const;

private:
    std::uint32_t child(std::uint32_t parent, std::string_view name, bool create);
    void grow_slots();

    std::string names_;
    std::vector<ZipNode> nodes_;
    std::vector<ZipRecord> records_;
    std::vector<std::uint32_t> children_;
    std::vector<std::string_view> parts_;  // scratch of add()
    std::vector<std::uint32_t> slots_;  // open addressing over (parent, name): node id + 1, 0 = empty
};

// Modification time of a record in Unix seconds: the extended timestamp,
// else the DOS date and time read as UTC.
std::optional<std::uint64_t> entry_mtime_secs(const ZipRecord& record);

// Builds the index of the archive at `path`. Nothing when the path does not
// exist (an empty archive); the error text is "open: {}", "read zip: {}" or
// "entry {}: {}".
struct IndexResult {
    ZipIndex index;
    std::optional<std::string> error;
    base::UniqueFd fd;  // the indexed file, still open (none when it does not exist)
};
IndexResult build_zip_index(const std::string& path);

// The index of the archive open on `fd` (the result's fd stays empty).
IndexResult index_zip_file(int fd);

// What a pass over the central directory keeps so that the names asked for
// next are found without another pass: where each record lies and, for a
// stored name that is its own key, a hash of it (a record whose name is not
// is read again for every name).
struct NameSieve {
    struct Slot {
        std::uint64_t at = 0;  // the record's offset in the file
        std::uint32_t entry = 0;
        std::uint32_t hash = 0;  // the name's hash with the lowest bit set; 0 for a name that is not plain
    };
    std::vector<Slot> slots;  // in archive order
    bool locked = false;
    std::string comment;
    // Archives with more entries are passed over again instead.
    static constexpr std::uint64_t kMaxEntries = 4uz << 20;
};

// One pass over the central directory of the archive open on `fd` that
// builds no folder tree: an index holding only the records stored under
// `key` (a canonical '/'-rooted key; in archive order, so that the record
// the whole index would give it is the one found), with `locked` and the
// comment of the whole archive. Without a key, only those two, and `sieve`
// (when given) is filled for the keys asked for later; with a key and a
// filled `sieve`, only the records it points to are read. Defects of the
// archive's structure and of the records read are the errors the whole
// index gives.
IndexResult scan_zip_file(int fd, std::optional<std::string_view> key, NameSieve* sieve = nullptr);

}  // namespace zorvik::zipvane
