// The RAR plugin's request handling: a read-only file system over the index,
// entry data read in pieces through one open reader that moves forward.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rar_headers.hpp"
#include "rar_index.hpp"
#include "rar_reader.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace zorvik::rarvane {

namespace pp = plugin_protocol;

inline constexpr std::string_view kReadOnlyText = "RAR archives are read-only (browse + extract)";
using plugin_protocol::kMaxReplyBytes;

class RarPlugin final : public pp::VfsPlugin {
public:
    // Finds the volumes and indexes the archive; a failure is kept and answered later.
    explicit RarPlugin(std::string archive_path);

    pp::PluginResult<std::vector<pp::WireEntry>> list(const std::string& path) override;
    pp::PluginResult<void> mkdir(const std::string& path) override;
    pp::PluginResult<void> rename(const std::string& from, const std::string& to) override;
    pp::PluginResult<void> remove(const std::string& path, bool recursive) override;
    pp::PluginResult<std::string> read(const std::string& path, std::uint64_t cap) override;
    pp::PluginResult<void> write(const std::string& path, std::string data) override;
    pp::PluginResult<pp::Capabilities> capabilities() override;
    pp::PluginResult<std::string> read_range(const std::string& path, std::uint64_t offset,
                                             std::uint64_t length) override;
    pp::PluginResult<pp::WireEntry> stat(const std::string& path) override;
    pp::PluginResult<std::uint64_t> open_read_stream(const std::string& path) override;
    pp::PluginResult<std::string> read_stream_next(std::uint64_t stream_id) override;
    pp::PluginResult<void> close_read_stream(std::uint64_t stream_id) override;
    pp::PluginResult<void> upload_local(const std::string& local_source, const std::string& destination,
                                        std::uint64_t offset, std::uint64_t length) override;
    pp::PluginResult<void> download_local(const std::string& source, const std::string& local_destination,
                                          std::uint64_t offset, std::uint64_t length) override;
    pp::PluginResult<pp::TreeStats> stat_tree(const std::string& path) override;
    pp::PluginResult<void> download_batch(pp::Op::DownloadBatch request, const pp::ProgressSink& progress) override;

    const std::optional<std::string>& open_error() const { return open_error_; }
    const std::vector<std::string>& volumes() const { return volumes_; }
    const RarIndex& index() const { return index_; }

private:
    struct Cursor {
        std::unique_ptr<RarReader> reader;
        std::int64_t ordinal = -1;  // the header last read
        std::uint64_t pos = 0;      // bytes of its data read so far
        std::uint32_t crc = 0;      // of those bytes
        bool finished = false;      // its data was read to the end and checked
    };
    struct Stream {
        std::uint32_t node = 0;
        std::string key;
        std::uint64_t pos = 0;
    };

    pp::PluginResult<void> check_open_error() const;
    // The file node a read names, with the errors of read.
    pp::PluginResult<std::uint32_t> file_node(const std::string& key) const;
    // Moves the cursor to byte `offset` of the node's data.
    pp::PluginResult<void> seek(std::uint32_t node, const std::string& key, std::uint64_t offset);
    // Reads the next bytes of the cursor's entry; 0 once its end is reached
    // and checked.
    pp::PluginResult<std::size_t> read_piece(std::uint32_t node, char* buf, std::size_t len);
    // The node's data whole (a link's target for a link), checked.
    pp::PluginResult<std::string> read_whole(std::uint32_t node, const std::string& key);
    // Copies `want` bytes of the node's data from byte `start` into `out` (a
    // link's target for a link); a copy to the end checks the entry.
    pp::PluginResult<void> copy_entry(std::uint32_t node, const std::string& key, int out, std::uint64_t start,
                                      std::uint64_t want);
    std::unexpected<pp::PluginError> extract_failure(std::uint32_t node, const RarFailure& f);
    const RarFileFacts* facts(std::uint32_t ordinal) const;
    // Inode, size and change time of every volume; true when they moved
    // since the last look.
    std::vector<std::int64_t> volume_fingerprint() const;
    bool volumes_changed();
    // Reads the node's entry whole once and keeps the verdict, copying the
    // bytes at [offset, offset + out.size()) on the way.
    pp::PluginResult<void> verify(std::uint32_t node, const std::string& key, std::uint64_t offset, std::string& out);

    std::string archive_path_;
    std::vector<std::string> volumes_;
    std::optional<std::string> open_error_;
    RarIndex index_;
    RarHeaderScan scan_;
    bool set_mismatch_ = false;  // the header walk and the library disagree: nothing is served
    // Entries read to their end: nothing when they passed their checks, else
    // the error every later read of them gets.
    std::map<std::uint32_t, std::optional<pp::PluginError>> verdicts_;
    std::vector<std::int64_t> fingerprint_;
    // A hash of each file header's path, by header number: a read finds the
    // header it expects where it expects it.
    std::vector<std::uint64_t> header_paths_;
    Cursor cursor_;
    std::map<std::uint64_t, Stream> streams_;
    std::uint64_t next_stream_id_ = 1;
};

}  // namespace zorvik::rarvane
