// Writing a zip archive through libzip into a temporary file beside the
// destination, which replaces it by one rename once it is complete and
// flushed to disk. Unchanged entries of an existing archive are copied as
// stored bytes by libzip itself.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <zip.h>

#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"

namespace zorvik::zipvane {

using plugin_protocol::PluginError;
using plugin_protocol::PluginResult;

// How the finished archive takes its place.
enum class CommitMode {
    Replace,    // over the existing archive (the real file behind a symlink), keeping its mode and owner
    CreateNew,  // never over a file that exists by then
    ReplaceFresh,  // like Replace, but the new archive starts empty (see set_finish)
};

struct OutputFile;
struct LocalFile;

class ArchiveWriter {
public:
    // Opens libzip on `path`: an existing archive is read through (Replace
    // only), a missing one starts empty.
    static PluginResult<std::unique_ptr<ArchiveWriter>> open(const std::string& path, CommitMode mode);
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    zip_t* zip() const { return za_; }

    // Adds a file entry whose data is `data` (kept until the commit).
    PluginResult<zip_uint64_t> add_memory(const std::string& name, std::string data);
    // Adds a file entry streamed from a local file when the archive is written:
    // from `fd` when it is open (taken over), else opened by path then.
    // `on_open` runs when libzip starts reading it.
    PluginResult<zip_uint64_t> add_local(const std::string& name, const std::string& path, base::UniqueFd fd,
                                         std::uint64_t size, std::function<void()> on_open = {});
    // A directory entry (a '/' is appended when missing).
    PluginResult<zip_uint64_t> add_dir(const std::string& name);

    // Options of one added entry.
    PluginResult<void> set_times_and_mode(zip_uint64_t index, std::uint16_t dos_date, std::uint16_t dos_time,
                                          std::uint32_t unix_mode, bool is_dir);
    // The exact modification time beside the DOS one (an extended timestamp
    // field, which unzip and 7-Zip restore).
    PluginResult<void> set_unix_mtime(zip_uint64_t index, std::int64_t mtime);
    PluginResult<void> set_method(zip_uint64_t index, bool store, int level);
    PluginResult<void> set_aes256(zip_uint64_t index, const std::string& password);

    // The comment written into the archive.
    PluginResult<void> set_comment(const std::string& comment);

    // Runs on the finished temporary file (open read-write) before it is
    // flushed and moved into place; its error fails the commit.
    void set_finish(std::function<PluginResult<void>(int fd)> finish);

    // Writes the archive and moves it into place.
    PluginResult<void> commit();

    // The libzip error of the last failed call, as an error reply.
    PluginError last_error() const;

private:
    ArchiveWriter() = default;
    std::unique_ptr<OutputFile> out_;
    zip_t* za_ = nullptr;
    std::deque<std::string> buffers_;
    std::deque<std::unique_ptr<LocalFile>> locals_;
};

// The DOS date and time (date, time) of a Unix time read as UTC; none
// outside the years 1980 to 2107.
std::optional<std::pair<std::uint16_t, std::uint16_t>> unix_to_dos(std::int64_t secs);

// The current time as a DOS date and time in UTC.
std::pair<std::uint16_t, std::uint16_t> dos_now();

// The temporary file a new archive for `target` is written into, beside
// it: ".tmp" + 6 random letters and digits + "~" + the target's name +
// ".zipvane", created exclusively (mode 0600); the open descriptor and the path.
PluginResult<std::pair<base::UniqueFd, std::string>> create_temp_file(const std::string& target);

// Removes temporary files of `archive_path` that a killed write left: only
// names of that pattern, owned by us, unchanged for `min_age`. The first
// ArchiveWriter::open for a target in a process runs it.
void remove_stale_temp_files(const std::string& archive_path, std::chrono::seconds min_age = std::chrono::minutes(15));

}  // namespace zorvik::zipvane
