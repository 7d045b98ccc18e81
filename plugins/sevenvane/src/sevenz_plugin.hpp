// The 7z plugin's state and request handler: one archive per process,
// indexed from its header at start-up, read by decoding blocks on demand,
// written anew on every change.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "sevenz_archive.hpp"
#include "sevenz_decode.hpp"
#include "sevenz_index.hpp"
#include "sevenz_store.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/archive_operations.hpp"
#include "zorvik/plugin_protocol/packer.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace zorvik::sevenvane {

namespace pp = plugin_protocol;

using plugin_protocol::kMaxReplyBytes;

// An error reply for a reader failure (WrongPassword for password trouble).
pp::PluginError sevenz_error_reply(const SzError& e);

class SevenzPlugin final : public pp::VfsPlugin {
public:
    // Never fails: a failure to open is kept in open_error.
    static std::unique_ptr<SevenzPlugin> open(const std::string& archive_path);

    ZORVIK_WRITABLE_ARCHIVE_OPERATIONS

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
    // How many blocks (or parts of one) have been decoded (the tests count).
    std::uint64_t blocks_decoded() const;
    // Bytes decoded ahead and not yet asked for.
    std::uint64_t kept_bytes() const;

private:
    struct Pending {
        std::string key;
        std::string data;  // Op::Write
        int fd = -1;       // Op::UploadLocal: the open local file
        std::uint64_t size = 0;
    };

    // Decodes for the reads of a job, for the archive and password it was made with.
    std::unique_ptr<DecodeStore> store_;
    std::uint64_t decodes_before_ = 0;  // of the stores replaced
    std::uint64_t other_decodes_ = 0;   // by streams and Unlock
    // The job the reads belong to: reads that follow each other closely,
    // and the folder that holds all of them, whose blocks are decoded ahead.
    std::chrono::steady_clock::time_point last_read_{};
    std::string job_folder_;
    std::size_t job_reads_ = 0;
    std::string ahead_folder_;
    void note_read(const std::string& key);

    std::optional<pp::PluginError> check_open_error() const;
    std::optional<pp::PluginError> check_unlocked() const;
    std::optional<pp::PluginError> guards() const;
    std::optional<pp::PluginError> change_guards() const;

    // The record node of a file path, or the reply for a missing one or a folder.
    pp::PluginResult<std::uint32_t> file_node(const std::string& key) const;
    // The store of this job: made anew for another archive or password, or
    // after a long pause in the reads.
    DecodeStore& job_store();
    // Stops the job's decoding (a cancel): what it kept and what it decodes
    // ahead is dropped with its workers.
    void drop_store();
    // The data of the file at `node` as this job decoded it; a cancel of the
    // request ends the wait.
    pp::PluginResult<KeptData> take(std::uint32_t node);
    // Decodes the block of `node` and hands its data to `use`.
    pp::PluginResult<void> with_member(std::uint32_t node,
                                       const std::function<SzResult<void>(MemberReader& data)>& use);
    // Makes the file that a batch item asks for (DownloadItem::create) from
    // what `store` keeps of the data of `node`; waiting for the data ends
    // once `cancelled` says so. Touches nothing else of the plugin's, so a
    // writer thread of the batch can run it.
    pp::PluginResult<void> make_file(std::uint32_t node, const pp::DownloadItem& asked, DecodeStore* store,
                                     const std::function<bool()>& cancelled) const;
    // Writes the window [offset, offset + length) of the file at `node` into
    // a local file (made when `create`, else one that exists).
    pp::PluginResult<void> copy_out(std::uint32_t node, const std::string& local_destination, std::uint64_t offset,
                                    std::uint64_t length, bool create);
    pp::PluginResult<void> reload_index();
    pp::PluginResult<void> write_entry(const std::string& path, Pending pending);
    pp::PluginResult<void> rewrite(Pending* pending);
    int rewrite_level() const;
};

}  // namespace zorvik::sevenvane
