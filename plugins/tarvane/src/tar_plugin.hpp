// The tar plugin's request handling: a read-only file system over the index,
// entry data read in place (plain archives) or through the scan cursor, and
// new archives made by pack.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "scan_cursor.hpp"
#include "tar_index.hpp"
#include "zorvik/plugin_protocol/packer.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"

namespace zorvik::tarvane {

namespace pp = plugin_protocol;

inline constexpr std::string_view kReadOnlyText = "tar archives are read-only; use pack to create a new archive";

class TarPlugin final : public pp::VfsPlugin {
public:
    // Opens and indexes the archive; a failure is kept and answered later.
    // The index pass keeps up to `keep_limit` bytes of a decompressed stream
    // that has no restart points.
    explicit TarPlugin(std::string archive_path, std::uint64_t keep_limit = kIndexKeepLimit);
    ~TarPlugin() override;

    pp::PluginResult<std::vector<pp::WireEntry>> list(const std::string& path) override;
    pp::PluginResult<void> mkdir(const std::string& path) override;
    pp::PluginResult<void> rename(const std::string& from, const std::string& to) override;
    pp::PluginResult<void> remove(const std::string& path, bool recursive) override;
    pp::PluginResult<std::string> read(const std::string& path, std::uint64_t cap) override;
    pp::PluginResult<void> write(const std::string& path, std::string data) override;
    pp::PluginResult<pp::Capabilities> capabilities() override;
    pp::PluginResult<std::string> read_range(const std::string& path, std::uint64_t offset,
                                             std::uint64_t length) override;
    pp::PluginResult<void> pack(pp::Op::Pack request, const pp::ProgressSink& progress) override;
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

    const TarIndex& index() const { return index_; }
    const std::vector<codec::RestartPoint>& restart_points() const { return *points_; }

private:
    struct OpenStream {
        pp::StreamReceiver rx;
        // Streams served by a cursor: its generation and its done flag.
        std::shared_ptr<std::atomic<bool>> cursor_done;
        std::uint64_t generation = 0;
    };

    pp::PluginResult<void> check_open_error() const;
    pp::PluginResult<const TarNode*> lookup(const std::string& key) const;
    PassStart start_for(const TarNode& rec) const;
    // The kept stream, when it holds the whole of the entry's data.
    const Spill* spill_for(const TarNode& rec) const;
    bool cursor_busy() const;
    // Whether the entry's data comes from the cursor (not in place, not in memory).
    bool needs_cursor(const TarNode& rec) const;
    // Copies the entry's bytes [offset, offset + length) into the local file,
    // from `from_cursor` when the cursor was asked for them already; the
    // file is made when missing only with `create`. With `fresh` (a batch
    // item the host asked to be created) the file must not exist: it is made
    // exclusively with the item's mode, given its time before it is closed,
    // and removed again when the copy fails. Data in place in a plain
    // archive is read from `archive_fd` when one is open (else -1).
    pp::PluginResult<void> copy_out(const TarNode& rec, const std::string& local_destination, std::uint64_t offset,
                                    std::uint64_t length, pp::StreamReceiver* from_cursor, bool create,
                                    int archive_fd, const pp::DownloadItem* fresh = nullptr);
    // copy_out's work; `made` is set once it created the file.
    pp::PluginResult<void> copy_into(const TarNode& rec, const std::string& local_destination, std::uint64_t offset,
                                     std::uint64_t length, pp::StreamReceiver* from_cursor, bool create,
                                     int archive_fd, const pp::DownloadItem* fresh, bool& made);
    std::uint64_t send_to_cursor(const TarNode& rec, pp::StreamSender tx,
                                 const std::shared_ptr<std::atomic<bool>>& done);

    std::string archive_path_;
    TarCompression compression_;
    TarIndex index_;
    std::shared_ptr<const std::vector<codec::RestartPoint>> points_;
    // The decompressed stream of an archive without restart points: kept by
    // the index pass, or made with the first cursor.
    std::shared_ptr<Spill> spill_;
    bool spill_tried_ = false;
    // Set while a batch runs whose start found the kept stream to be of the
    // archive on disk.
    bool batch_archive_current_ = false;
    std::unordered_map<std::uint64_t, OpenStream> streams_;
    std::uint64_t next_stream_id_ = 1;
    CursorHandle cursor_;
};

}  // namespace zorvik::tarvane
