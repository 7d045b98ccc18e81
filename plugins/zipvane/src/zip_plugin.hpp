// The zip plugin's state and request handler: one archive per process,
// indexed at start-up, read on demand, rewritten whole on every change.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer.hpp"
#include "zip_index.hpp"
#include "zorvik/plugin_protocol/packer.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"

namespace zorvik::zipvane {

namespace pp = plugin_protocol;

// Largest reply payload a request builds in memory: the host reads no
// message above 64 MiB.
inline constexpr std::uint64_t kMaxReplyBytes = 64ull * 1024 * 1024 - 64 * 1024;

// The error text a stream's reader thread sends for a refused password.
inline const std::string kWrongPasswordMarker = std::string("\0wrong-password", 15);

class ZipPlugin final : public pp::VfsPlugin {
public:
    // zip_open_archive: never fails; a failure is kept in open_error.
    static std::unique_ptr<ZipPlugin> open(const std::string& archive_path);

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
    pp::PluginResult<void> unlock(const std::string& password) override;
    pp::PluginResult<pp::WireEntry> stat(const std::string& path) override;
    pp::PluginResult<std::uint64_t> open_read_stream(const std::string& path) override;
    pp::PluginResult<std::string> read_stream_next(std::uint64_t stream_id) override;
    pp::PluginResult<void> close_read_stream(std::uint64_t stream_id) override;
    pp::PluginResult<void> upload_local(const std::string& local_source, const std::string& destination,
                                        std::uint64_t offset, std::uint64_t length) override;
    pp::PluginResult<void> download_local(const std::string& source, const std::string& local_destination,
                                          std::uint64_t offset, std::uint64_t length) override;
    pp::PluginResult<pp::TreeStats> stat_tree(const std::string& path) override;
    pp::PluginResult<void> add_local(pp::Op::AddLocal request, const pp::ProgressSink& progress) override;

    // The state (public for the tests).
    std::string archive_path;
    std::string comment;
    std::optional<std::string> open_error;
    std::optional<std::string> password;
    EntryMap entries;
    std::vector<const EntryMap::value_type*> order;  // `entries` in archive order
    DirSet dirs{"/"};
    pp::ReadStreamTable streams;
    bool locked = false;

private:
    // The file a change puts into the archive.
    struct PendingWrite {
        std::string key;
        std::string data;  // Op::Write
        int fd = -1;       // Op::UploadLocal: the open local file (taken over)
        std::uint64_t size = 0;
    };

    std::optional<pp::PluginError> check_open_error() const;
    std::optional<pp::PluginError> check_unlocked() const;
    std::optional<pp::PluginError> guards() const;

    // The whole entry (no window) or the bytes [offset, offset + length).
    pp::PluginResult<std::string> zip_read_entry(const std::string& path, std::uint64_t cap,
                                                 std::optional<std::pair<std::uint64_t, std::uint64_t>> window);
    pp::PluginResult<void> zip_write_entry(const std::string& path, PendingWrite pending);
    // Writes the archive anew from `new_entries`; adopts the new archive's
    // index once it is in place.
    pp::PluginResult<void> zip_rewrite(const EntryMap& new_entries, const DirSet& new_dirs, PendingWrite* pending);
    // Carries every record of `records` not skipped into `writer`: files as
    // stored bytes, directories as fresh entries; deletes the rest.
    pp::PluginResult<void> carry_records(ArchiveWriter& writer, const EntryMap& records,
                                         const std::function<bool(const std::string& key)>& skip,
                                         pp::PackProgress* progress);
    void adopt_index(EntryMap fallback_entries, DirSet fallback_dirs);
    // The password new file entries are encrypted with, when the archive is.
    const std::string* write_password() const;
};

}  // namespace zorvik::zipvane
