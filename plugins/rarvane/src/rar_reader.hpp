// Reading RAR and RAR 5 archives through libarchive, over the volume set as
// one stream; failures carry the archive result codes and their texts.
#pragma once

#include <archive.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rar_volumes.hpp"

namespace zorvik::rarvane {

// Where a failure happened: opening the archive, reading a header, or
// reading (skipping, testing) an entry's data.
enum class RarStage { Open, Header, Process };

// Result codes of archive operations (0 success, 10 end of archive, 11 to 24
// failures).
enum RarCode : int {
    kRarSuccess = 0,
    kRarEndArchive = 10,
    kRarNoMemory = 11,
    kRarBadData = 12,
    kRarBadArchive = 13,
    kRarUnknownFormat = 14,
    kRarOpen = 15,
    kRarCreate = 16,
    kRarClose = 17,
    kRarRead = 18,
    kRarWrite = 19,
    kRarSmallBuffer = 20,
    kRarUnknown = 21,
    kRarMissingPassword = 22,
    kRarReference = 23,
    kRarBadPassword = 24,
};

// The text of a result code at a stage ("Not a RAR archive").
std::string rar_code_text(int code, RarStage stage);

struct RarFailure {
    int code = kRarUnknown;
    std::string detail;  // the library's own words, for the log
};

struct RarHeader {
    std::string name;  // UTF-8 as stored
    std::string raw_name;  // the bytes the name was decoded from, when that changed them
    std::uint64_t size = 0;
    bool is_dir = false;
    bool data_encrypted = false;
    bool is_symlink = false;
    std::string link_target;               // of a symbolic link
    std::string hardlink;                  // the stored name of the entry a hard link shares data with
    std::uint32_t mode = 0;                // permission bits (no set-id bits)
    std::optional<std::int64_t> mtime;     // seconds since the epoch
};

class RarReader {
public:
    // Opens the volumes as one stream; only RAR and RAR 5 are taken.
    static std::expected<std::unique_ptr<RarReader>, RarFailure> open(const std::vector<std::string>& volumes);
    ~RarReader();
    RarReader(const RarReader&) = delete;
    RarReader& operator=(const RarReader&) = delete;

    // The next file header, or nothing at the end of the archive.
    std::expected<std::optional<RarHeader>, RarFailure> next();
    // Up to `len` bytes of the current entry's data: 0 at its end.
    std::expected<std::size_t, RarFailure> read(char* buf, std::size_t len);
    // Steps over the current entry's data.
    std::expected<void, RarFailure> skip();

private:
    RarReader() = default;
    RarFailure failure(RarStage stage) const;
    static la_ssize_t read_callback(::archive* a, void* self, const void** buf);
    static la_int64_t skip_callback(::archive* a, void* self, la_int64_t request);
    static la_int64_t seek_callback(::archive* a, void* self, la_int64_t offset, int whence);

    ::archive* a_ = nullptr;
    VolumeSet volumes_;
    std::uint64_t pos_ = 0;
    std::string buffer_;
    std::optional<std::string> stream_error_;
    bool first_ = true;
};

}  // namespace zorvik::rarvane
