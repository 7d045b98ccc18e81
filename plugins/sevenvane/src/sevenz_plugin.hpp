// The 7z plugin's state and request handler: one archive per process,
// indexed from its header at start-up, read by decoding blocks on demand,
// written anew on every change.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "sevenz_archive.hpp"
#include "sevenz_decode.hpp"
#include "sevenz_index.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/packer.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"

namespace zorvik::sevenvane {

namespace pp = plugin_protocol;

// Largest reply payload a request builds in memory: the host reads no
// message above 64 MiB.
inline constexpr std::uint64_t kMaxReplyBytes = 64ull * 1024 * 1024 - 64ull * 1024;

// An error reply for a reader failure (WrongPassword for password trouble).
pp::PluginError sevenz_error_reply(const SzError& e);

class SevenzPlugin final : public pp::VfsPlugin {
public:
    // Never fails: a failure to open is kept in open_error.
    static std::unique_ptr<SevenzPlugin> open(const std::string& archive_path);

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
    std::optional<std::string> password;
    std::optional<std::string> open_error;
    PathIndex index;
    std::shared_ptr<const Archive> archive;
    pp::ReadStreamTable streams;
    bool locked = false;
    // Set when the archive was rewritten but could not be read back: the
    // index no longer matches the file, so no further change is made.
    std::optional<std::string> stale_error;
    // How many blocks have been opened for decoding (the benchmark counts).
    std::uint64_t blocks_decoded = 0;
    // The block the last read left off in (files further on continue it).
    std::unique_ptr<BlockCursor> cursor;
    // Files a cursor passed in a block that is being decoded a second time
    // (a job taking a folder out in an order other than the stored one):
    // their data kept in unlinked temporary files, each served once.
    std::map<std::uint32_t, base::UniqueFd> kept_files;

private:
    struct Pending {
        std::string key;
        std::string data;  // Op::Write
        int fd = -1;       // Op::UploadLocal: the open local file
        std::uint64_t size = 0;
    };

    // kept_files, for the archive and password they were decoded with.
    std::shared_ptr<const Archive> kept_archive_;
    std::string kept_password_;
    std::uint64_t kept_bytes_ = 0;
    std::set<std::uint32_t> opened_blocks_;
    std::set<std::uint32_t> decoded_again_;
    // Keeps the data of `file` (passed by the cursor) when the budget allows.
    SzResult<bool> keep_passed(std::uint32_t file, MemberReader& data);

    std::optional<pp::PluginError> check_open_error() const;
    std::optional<pp::PluginError> check_unlocked() const;
    std::optional<pp::PluginError> guards() const;
    std::optional<pp::PluginError> change_guards() const;

    // The record node of a file path, or the reply for a missing one or a folder.
    pp::PluginResult<std::uint32_t> file_node(const std::string& key) const;
    // Decodes the block of `node` and hands its data to `use`.
    pp::PluginResult<void> with_member(std::uint32_t node,
                                       const std::function<SzResult<void>(MemberReader& data)>& use);
    pp::PluginResult<void> reload_index();
    pp::PluginResult<void> write_entry(const std::string& path, Pending pending);
    pp::PluginResult<void> rewrite(Pending* pending);
    int rewrite_level() const;
};

}  // namespace zorvik::sevenvane
