// The FTP plugin's handler: one server, one control connection made by the
// first request that needs it, file-system requests answered with FTP
// commands on full paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ftp_client.hpp"
#include "ftp_listing.hpp"
#include "zorvik/plugin_protocol/listing_memory.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"

namespace zorvik::ftpvane {

struct FtpConnectionArgs {
    std::string host;
    std::uint16_t port = 21;
    std::string user = "anonymous";
    std::string password;
};


namespace pp = plugin_protocol;

// The socket time-outs by request: a server may take as long as the host
// waits for the request's answer (listings and single entries, everything
// else), never less.
struct FtpTimeouts {
    std::chrono::milliseconds listing{std::chrono::seconds(120)};
    std::chrono::milliseconds transfer{std::chrono::seconds(3600)};
};

// What FEAT said the server offers beyond the commands every server has.
struct FtpFeatures {
    bool mlst = false;
    bool size = false;
    bool mdtm = false;
};

class FtpPlugin : public pp::VfsPlugin {
public:
    explicit FtpPlugin(FtpConnectionArgs args, FtpTimeouts timeouts = {}) : args_(std::move(args)), timeouts_(timeouts) {}

    pp::PluginResult<std::vector<pp::WireEntry>> list(const std::string& path) override;
    // The listing and the count of its lines no form could read.
    pp::PluginResult<pp::Reply::Entries> list_entries(const std::string& path) override;
    pp::PluginResult<void> mkdir(const std::string& path) override;
    pp::PluginResult<void> rename(const std::string& from, const std::string& to) override;
    pp::PluginResult<void> remove(const std::string& path, bool recursive) override;
    pp::PluginResult<std::string> read(const std::string& path, std::uint64_t cap) override;
    pp::PluginResult<void> write(const std::string& path, std::string data) override;
    pp::PluginResult<pp::Capabilities> capabilities() override;
    // The connection's password, delivered by the host after the handshake.
    pp::PluginResult<void> unlock(const std::string& password) override;
    pp::PluginResult<pp::WireEntry> stat(const std::string& path) override;
    pp::PluginResult<void> upload_local(const std::string& local_source, const std::string& destination,
                                        std::uint64_t offset, std::uint64_t length) override;
    pp::PluginResult<void> download_local(const std::string& source, const std::string& local_destination,
                                          std::uint64_t offset, std::uint64_t length) override;

private:
    pp::PluginResult<FtpControl*> ftp_connect(std::chrono::milliseconds timeout);
    pp::PluginResult<std::string> ftp_read_file(const std::string& path, std::uint64_t cap);
    // Reads a "LIST" answer for a normalised directory path.
    pp::PluginResult<ParsedListing> read_listing(const std::string& dir, const char* word);
    // The listing of `dir`, from memory while it is fresh.
    pp::PluginResult<pp::ListingMemory::Folder*> cached_listing(const std::string& dir, const char* word);
    // One entry by MLST, or by SIZE and MDTM; nothing when the server offers
    // neither or its answer says nothing.
    std::optional<pp::PluginResult<ParsedLine>> ask_entry(const std::string& path);
    pp::PluginResult<void> remove_tree(const std::string& dir, int depth);

    FtpConnectionArgs args_;
    FtpTimeouts timeouts_;
    std::optional<FtpControl> connection_;
    FtpFeatures features_;
    std::optional<std::string> remembered_failure_;
    pp::ListingMemory memory_;
};

// The operation word before the failure's text; the kind from what the
// server said (NotFound only when it said the file is not there).
pp::PluginError ftp_error_with_context(const char* word, const FtpFailure& failure);

}  // namespace zorvik::ftpvane
