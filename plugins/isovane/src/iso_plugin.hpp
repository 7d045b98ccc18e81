// The ISO 9660 plugin's request handling: a read-only file system over an
// image, kept open (with the directories it parsed) while the file on disk
// stays the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "iso_volume.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace zorvik::isovane {

namespace pp = plugin_protocol;

inline constexpr std::string_view kReadOnlyText = "ISO images are read-only";
using plugin_protocol::kMaxReplyBytes;

class IsoPlugin final : public pp::VfsPlugin {
public:
    // Checks the image; a failure is kept and answered by every request that reads it.
    explicit IsoPlugin(std::string image_path);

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
    pp::PluginResult<void> upload_local(const std::string& local_source, const std::string& destination,
                                        std::uint64_t offset, std::uint64_t length) override;
    pp::PluginResult<void> download_local(const std::string& source, const std::string& local_destination,
                                          std::uint64_t offset, std::uint64_t length) override;
    pp::PluginResult<void> download_batch(pp::Op::DownloadBatch request, const pp::ProgressSink& progress) override;

    const std::optional<std::string>& open_error() const { return open_error_; }

private:
    // The open image, opened again when the file changed on disk.
    pp::PluginResult<IsoImage*> open_image();
    // The file record a read names, with the errors of read.
    pp::PluginResult<IsoRecord> find_file(const IsoImage& image, const std::string& key) const;
    // Copies bytes [pos, end) of a file's data (a link's target for a link) into `out`.
    static pp::PluginResult<void> copy_data(const IsoImage& image, const IsoRecord& rec, int out, std::uint64_t pos,
                                            std::uint64_t end);

    std::string image_path_;
    std::optional<std::string> open_error_;
    std::optional<IsoImage> image_;
    std::vector<std::int64_t> image_id_;  // device, inode, size and change time of the file opened
};

// The entry a record answers.
pp::WireEntry iso_wire_entry(const IsoImage& image, const IsoRecord& rec);

}  // namespace zorvik::isovane
