// The SFTP plugin's handler: one server, one SSH connection made by the
// first request that needs it (password authentication only, host key
// checked against known_hosts), file-system requests answered over SFTP.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/listing_memory.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"

namespace zorvik::sftpvane {

namespace pp = plugin_protocol;

struct SftpConnectionArgs {
    std::string host;
    std::uint16_t port = 22;
    std::string user;
    std::string password;
};


// "[Session(n)] message" for an SSH-level error, "[SFTP(n)] status text" for
// a status the server returned.
std::string sftp_status_text(unsigned long status);

// The TCP stream, the SSH session over it and the SFTP channel on it.
class SshConnection {
public:
    SshConnection() = default;
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    // Closed once the destructor has freed the session on it.
    base::UniqueFd socket;
    LIBSSH2_SESSION* session = nullptr;
    LIBSSH2_SFTP* sftp = nullptr;
    // Set when the transport failed: the next request connects again.
    bool broken = false;
};

class SftpPlugin : public pp::VfsPlugin {
public:
    explicit SftpPlugin(SftpConnectionArgs args, std::string known_hosts_path = {});
    ~SftpPlugin() override;

    pp::PluginResult<std::vector<pp::WireEntry>> list(const std::string& path) override;
    pp::PluginResult<void> mkdir(const std::string& path) override;
    pp::PluginResult<void> rename(const std::string& from, const std::string& to) override;
    pp::PluginResult<void> remove(const std::string& path, bool recursive) override;
    pp::PluginResult<std::string> read(const std::string& path, std::uint64_t cap) override;
    pp::PluginResult<void> write(const std::string& path, std::string data) override;
    pp::PluginResult<pp::Capabilities> capabilities() override;
    pp::PluginResult<std::string> read_range(const std::string& path, std::uint64_t offset,
                                             std::uint64_t length) override;
    // The connection's password, delivered by the host after the handshake.
    pp::PluginResult<void> unlock(const std::string& password) override;
    pp::PluginResult<pp::WireEntry> stat(const std::string& path) override;
    pp::PluginResult<void> upload_local(const std::string& local_source, const std::string& destination,
                                        std::uint64_t offset, std::uint64_t length) override;
    pp::PluginResult<void> download_local(const std::string& source, const std::string& local_destination,
                                          std::uint64_t offset, std::uint64_t length) override;

    const std::string& known_hosts_path() const { return known_hosts_; }

    // A download or an upload of at least `split_threshold` bytes goes as up
    // to `sessions` ranges side by side, each over an SSH connection of its
    // own, so that the cryptography runs on several cores.
    struct Parallel {
        std::uint64_t split_threshold = 8ull * 1024 * 1024;
        unsigned sessions = 4;
    };
    void set_parallel(Parallel p) { parallel_ = p; }

private:
    pp::PluginResult<SshConnection*> sftp_connect();
    // A new connection: host key checked, logged on, SFTP channel open.
    pp::PluginResult<std::unique_ptr<SshConnection>> open_connection() const;
    // The library's error for `rc` under a context word; NotFound for SFTP
    // status 2 unless `io` (then always Other).
    pp::PluginError fail(const char* context, int rc, bool io = false);
    pp::PluginError fail_on(SshConnection* c, const char* context, int rc, bool io) const;
    // The connections a transfer of `length` bytes is split over: the main
    // one first, then the helpers that could be opened.
    std::vector<SshConnection*> range_connections(std::uint64_t length);
    enum class Direction { Up, Down };
    // [offset, offset + length) as ranges side by side, one connection and
    // thread each; `first` is the main connection's handle, `local` the
    // local file named `local_name` (read with pread or written with pwrite).
    pp::PluginResult<void> transfer_ranges(Direction dir, const std::string& path, LIBSSH2_SFTP_HANDLE* first,
                                           int local, const std::string& local_name, std::uint64_t offset,
                                           std::uint64_t length);
    pp::PluginResult<void> remove_tree(const std::string& path, int depth);

    SftpConnectionArgs args_;
    std::string known_hosts_;
    std::unique_ptr<SshConnection> conn_;
    // The text of the connection attempt that failed, until unlock.
    std::optional<std::string> connect_error_;
    pp::ListingMemory memory_;
    Parallel parallel_;
    // The extra connections of parallel transfers, kept for the next ones.
    std::vector<std::unique_ptr<SshConnection>> helpers_;
};

}  // namespace zorvik::sftpvane
