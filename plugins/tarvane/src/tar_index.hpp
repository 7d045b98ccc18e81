// The archive index of the tar plugin: one record per entry, built once at
// start-up from a single pass over the archive; and the opening of a pass.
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
#include "tar_reader.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::tarvane {

// The compression named by the end of `path` (ASCII letters in any case):
// ".tar.gz" and ".tgz" gzip, ".tar.bz2", ".tar.xz", ".tar.zst"; else none.
TarCompression tar_detect_compression(std::string_view path);

struct TarIndexEntry {
    std::optional<std::uint64_t> mtime;        // seconds (pax time when given); none before the epoch
    std::optional<std::uint64_t> data_offset;  // plain archives, entries that are not sparse
    std::uint64_t size = 0;                    // bytes a read delivers
    std::uint64_t entry_number = 0;            // position among the entries of a pass
    std::uint32_t mode = 0;                    // permission bits
    bool is_dir = false;
    bool is_symlink = false;
    // The entry whose data is read: the entry itself, or for a hard link the
    // entry it names (its number and key, as a pass meets it).
    std::uint64_t data_entry = 0;
    std::string data_key;
};

struct TarIndex {
    std::unordered_map<std::string, TarIndexEntry> entries;  // '/'-rooted keys
    std::unordered_set<std::string> dirs{"/"};
    // The keys below each folder key, once each, in the order the archive
    // first named them (a key may be a folder and a file at once).
    std::unordered_map<std::string, std::vector<std::string>> children;
    bool has_sparse = false;
    std::optional<std::string> open_error;  // a start-up failure, answered later
};

// Builds the index of the archive at `path`. A path where nothing exists
// gives an empty index without error.
TarIndex tar_build_index(const std::string& path, TarCompression compression);

// One pass over an archive from its start: the file, its decoder, the reader.
struct TarPass {
    base::UniqueFd fd;
    std::unique_ptr<FdReader> file;
    std::unique_ptr<ByteReader> stream;
    std::unique_ptr<TarReader> reader;
};

// Opens a pass. Errors: the system's text for the open, the decoder's text.
// `seek` skips entry data by seeking (plain archives only).
std::expected<std::unique_ptr<TarPass>, std::string> open_tar_pass(const std::string& path, TarCompression compression,
                                                                   bool seek = false);
// The same over a file already open; the error is the decoder's text.
std::expected<std::unique_ptr<TarPass>, std::string> open_tar_pass(base::UniqueFd fd, TarCompression compression,
                                                                   bool seek);

// The key of an entry: its path as text (bad UTF-8 replaced), resolved.
std::string tar_entry_key(const TarEntry& entry);

}  // namespace zorvik::tarvane
