// Writing 7z archives: one block per file with data (LZMA2 or Copy,
// optionally AES-256 encrypted with a fresh IV per block), folders and empty
// files without data, the header (optionally compressed and encrypted) and
// the signature header. Plus the temporary file every writing request
// writes into and the atomic replacement of the target.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sevenz_archive.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::sevenvane {

struct WriterOptions {
    int level = 2;             // 0 Store, 1 Fast, 2 Normal, 3 Best; any other value Normal
    std::string password;      // used when `encrypt`
    bool encrypt = false;
    bool encrypt_names = false;
    std::uint32_t threads = 1; // encoder threads for the higher levels
};

// What the writer stores of an item besides its data.
struct ItemProps {
    std::string name;
    bool is_dir = false;
    std::optional<std::uint64_t> mtime;  // 7z times
    std::optional<std::uint64_t> ctime;
    std::optional<std::uint64_t> atime;
    std::optional<std::uint32_t> attrib;
};

// Pulls up to `len` bytes of an item's data; 0 at its end.
using DataSource = std::function<SzResult<std::size_t>(char* buf, std::size_t len)>;

// The LZMA2 preset of a level (none for Store).
std::optional<std::uint32_t> level_preset(int level);

class SevenzWriter {
public:
    // Starts writing at byte 32 of `fd` (the signature header goes first at
    // the end). Draws the salt of the archive's key when encrypting.
    static SzResult<std::unique_ptr<SevenzWriter>> create(int fd, const WriterOptions& options);
    ~SevenzWriter();

    SzResult<void> add_dir(const ItemProps& item);
    // Streams the data into a block of its own; an item that turns out to
    // have no data joins the empty files. `size_hint` (the expected size, 0
    // when unknown) lets a large file be compressed on several threads.
    SzResult<void> add_file(const ItemProps& item, const DataSource& data, std::uint64_t size_hint = 0);
    // A file without data: kept for the end of the archive.
    void add_empty(const ItemProps& item);
    // Writes the empty files, the header and the signature header.
    SzResult<void> finish();

    std::uint64_t bytes_written() const { return offset_; }

private:
    struct FolderOut;
    struct Item {
        ItemProps props;
        bool has_stream = false;
        bool empty_file = false;
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
    };

    SevenzWriter(int fd, WriterOptions options);
    SzResult<void> write(std::string_view bytes);
    // Encodes `data` into a new block; the unpacked size and CRC come back.
    SzResult<void> encode_block(const DataSource& data, std::uint64_t size_hint, bool compress,
                                std::uint64_t& unpacked, std::uint32_t& crc, bool& any);
    std::string header_bytes() const;

    int fd_;
    WriterOptions options_;
    std::uint64_t offset_ = 32;
    std::string key_;   // AES key (encrypting)
    std::string salt_;
    std::vector<Item> items_;
    std::vector<Item> empties_;
    std::vector<std::unique_ptr<FolderOut>> folders_;
    std::vector<std::uint64_t> pack_sizes_;
};

// A temporary file beside the target, named ".tmp", six random letters
// and digits, "~", the target's file name and ".sevenvane", created
// exclusively with mode 0600; removed unless committed.
class TempArchive {
public:
    static SzResult<TempArchive> create_beside(const std::string& target);
    TempArchive(TempArchive&& other) noexcept;
    TempArchive& operator=(TempArchive&&) = delete;
    ~TempArchive();

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // fsync, then rename over `target` (keeping the old file's mode and
    // owner) or, with `no_replace`, only when nothing is there yet; then
    // fsync of the folder. The error text is the system's.
    std::expected<void, std::string> commit(const std::string& target, bool no_replace);

private:
    TempArchive(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    base::UniqueFd fd_;
    std::string path_;
};

// Removes the temporaries of the archive at `archive_path` that a killed
// plugin left: ours by name and owner, untouched for `min_age`.
void remove_stale_temporaries(const std::string& archive_path,
                              std::chrono::seconds min_age = std::chrono::minutes(15));

// The file behind `path` when it is a symbolic link (the one a rewrite
// replaces), else `path` itself.
std::string real_target(const std::string& path);

}  // namespace zorvik::sevenvane
