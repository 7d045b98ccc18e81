// The zip plugin's path index: reading an archive's central directory (with
// ZIP64) into one record per entry, keyed by canonical '/'-rooted path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zorvik::zipvane {

// Where a record's data lies in the archive file on disk.
struct SourceRef {
    std::uint64_t index = 0;    // position in the central directory
    std::string raw_name;       // the name bytes as stored
};

struct ZipIndexEntry {
    std::optional<std::uint32_t> ext_mtime;  // extended timestamp (0x5455), Unix seconds
    std::string name;                        // the name to write into the archive
    std::optional<SourceRef> source_name;    // the entry on disk this record's data comes from
    std::optional<std::uint32_t> mode;       // Unix mode
    std::uint64_t size = 0;                  // uncompressed size
    std::optional<std::pair<std::uint16_t, std::uint16_t>> dos_time;  // (date, time)
    bool is_dir = false;
    bool encrypted = false;
};

using EntryMap = std::unordered_map<std::string, ZipIndexEntry>;
using DirSet = std::unordered_set<std::string>;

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
};

struct CentralDirectory {
    std::string comment;
    std::uint64_t entry_count = 0;
};

// Reads the central directory of the archive open on `fd`, calling `visit`
// for every record in order. The error is a description of the defect.
// The visitor may stop the walk by returning an error text ("entry {}: {}").
using CentralVisitor = std::function<std::optional<std::string>(std::uint64_t index, CentralEntry&& entry)>;
std::optional<std::string> read_central_directory(int fd, CentralDirectory& out, const CentralVisitor& visit);

// The Unix mode derived from external attributes and the made-by system.
std::optional<std::uint32_t> entry_mode(std::uint32_t external_attributes, std::uint16_t made_by);

// Modification time in Unix seconds: the extended timestamp, else the DOS
// date and time read as UTC.
std::optional<std::uint64_t> entry_mtime_secs(const ZipIndexEntry& entry);

// Seconds since the epoch of a DOS date and time read as UTC, or none.
std::optional<std::uint64_t> dos_to_unix(std::uint16_t date, std::uint16_t time);

// A stored name as UTF-8: UTF-8 as it is, anything else as code page 437.
std::string decode_entry_name(std::string_view raw);

// The result of reading an archive into an index.
struct ZipIndex {
    std::string comment;
    EntryMap entries;
    // The records in central-directory order (nodes of `entries`, which stay
    // put when the map is moved).
    std::vector<const EntryMap::value_type*> order;
    DirSet dirs{"/"};
    bool locked = false;
};

// Builds the index of the archive at `path`. Nothing when the path does not
// exist (an empty archive); the error text is "open: {}", "read zip: {}" or
// "entry {}: {}".
struct IndexResult {
    ZipIndex index;
    std::optional<std::string> error;
};
IndexResult build_zip_index(const std::string& path);

}  // namespace zorvik::zipvane
