// The file system of an archive or a network connection served by a plugin
// process: every operation is one plugin request, its reply checked and
// turned into the Vfs result.
#pragma once

#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zorvik/plugin_host/manifest.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/vfs/vfs.hpp"

namespace zorvik::plugin_host {

// The file-system error of a plugin's Error reply (message cut to 1024 bytes).
vfs::VfsError vfs_error_from_plugin(proto::PluginErrorKind kind, std::string message);

// A listing entry's name that may not reach a panel: empty, longer than 4096
// bytes, "." or "..", or holding '/', '\' or NUL.
bool is_unsafe_entry_name(std::string_view name);

vfs::VfsEntry vfs_entry_from_wire(proto::WireEntry entry);

// Which of a connection's field values are secrets (kind "secret"), in
// command-line order.
std::vector<bool> secret_field_mask(const ConnectionSpec& section);

class RemoteVfs : public vfs::Vfs {
public:
    RemoteVfs(PluginProcessPtr process, std::string base_url, bool is_connection);

    // A network connection: a new record registered with `host`. The values
    // marked in `secret_fields` never reach the command line: the plugin gets
    // an empty argument in their place and the secret (the last non-empty
    // one) with Unlock right after the capability query of every start.
    static std::shared_ptr<RemoteVfs> connect(PluginHost& host, std::string exe, std::vector<std::string> args,
                                              std::string base_url, const std::vector<bool>& secret_fields = {});
    // An archive: a new record whose only argument is the archive path.
    static std::shared_ptr<RemoteVfs> open_archive(PluginHost& host, std::string exe, std::string archive_path);

    const PluginProcessPtr& process() const { return process_; }
    bool is_connection() const { return is_connection_; }

    std::string scheme() const override { return "plugin"; }
    std::string base_url() const override { return base_url_; }
    vfs::VfsResult<std::vector<vfs::VfsEntry>> list(const std::string& path) override;
    vfs::VfsResult<vfs::CheckedListing> list_checked(const std::string& path) override;
    vfs::VfsResult<void> mkdir(const std::string& path) override;
    vfs::VfsResult<void> rename(const std::string& from, const std::string& to) override;
    vfs::VfsResult<void> remove(const std::string& path, bool recursive) override;
    vfs::VfsResult<void> trash(const std::string& path) override;
    vfs::VfsResult<std::string> read(const std::string& path, std::uint64_t cap) override;
    vfs::VfsResult<void> write(const std::string& path, std::string data) override;
    vfs::Capabilities capabilities() const override;
    vfs::VfsResult<std::string> read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) override;
    vfs::VfsResult<void> write_chunk(const std::string& path, std::uint64_t offset, std::string data) override;
    vfs::VfsResult<std::uint64_t> open_read_stream(const std::string& path) override;
    vfs::VfsResult<std::string> read_stream_next(std::uint64_t stream_id) override;
    vfs::VfsResult<void> close_read_stream(std::uint64_t stream_id) override;
    vfs::VfsResult<void> pack(const std::string& dest, const std::vector<vfs::PackSource>& sources, std::int32_t level,
                         const std::string& password, std::uint64_t volume_size, bool encrypt_names,
                         vfs::ProgressCallback progress) override;
    vfs::VfsResult<vfs::VfsEntry> stat(const std::string& path) override;
    vfs::VfsResult<vfs::TreeStats> stat_tree(const std::string& path) override;
    vfs::VfsResult<void> add_local(const std::vector<vfs::PackSource>& sources, vfs::ProgressCallback progress) override;
    vfs::VfsResult<void> unlock(std::string password) override;
    std::optional<vfs::PluginSpawnInfo> plugin_spawn_info() const override;
    std::shared_ptr<vfs::Vfs> fork_connection() const override;
    vfs::VfsResult<void> upload_local(const std::string& local_src, const std::string& dest, std::uint64_t offset,
                                 std::uint64_t length) override;
    vfs::VfsResult<void> download_local(const std::string& src, const std::string& local_dest, std::uint64_t offset,
                                   std::uint64_t length) override;
    vfs::VfsResult<void> download_batch(const std::vector<vfs::LocalDownload>& items,
                                        const vfs::DownloadOutcome& done) override;

private:
    // Sends one request and checks that the reply is of `expected` kind (an
    // Error reply becomes its VfsError).
    vfs::VfsResult<proto::Reply> send(const proto::Op& op, proto::ReplyKind expected,
                                      const vfs::ProgressCallback& progress = nullptr,
                                      const ItemDoneCallback* item_done = nullptr) const;

    PluginProcessPtr process_;
    std::string base_url_;
    bool is_connection_;

    // The open read streams, by the id handed out: a stream whose plugin
    // process was replaced (it died or was killed) is opened again in the new
    // one once and continued after the bytes already delivered.
    struct OpenStream {
        std::string path;
        std::uint64_t plugin_id = 0;
        std::uint64_t starts = 0;  // the process's start count at its opening
        std::uint64_t delivered = 0;
        bool reopened = false;
    };
    std::mutex streams_mutex_;
    std::map<std::uint64_t, OpenStream> streams_;
};

// The application's plugin state: the manifest list in discovery order, the
// folder of the main program (fallback for plugin programs) and the host.
struct PluginRegistry {
    std::vector<PluginManifest> manifests;
    std::string base_dir;
    PluginHostPtr host;
};

}  // namespace zorvik::plugin_host
