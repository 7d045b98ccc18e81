// The SMB2/3 client as the plugin sees it: a connection to one server with
// the share-relative file operations the requests need. Failures carry the
// errno the client reported and its description, so that the plugin can
// class them; the real client is libsmbclient, the tests also use a
// recording fake.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::smbvane {

struct SmbFailure {
    int err = 0;       // errno as the client reported it
    std::string text;  // the client's description
    friend bool operator==(const SmbFailure&, const SmbFailure&) = default;
};

template <class T>
using SmbResult = std::expected<T, SmbFailure>;

// DOS attribute bits of a directory entry.
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;

struct SmbDirEntry {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t write_time = 0;  // Windows file time of the last write
    std::uint32_t attributes = 0;
    bool is_dir() const { return (attributes & kAttrDirectory) != 0; }
    friend bool operator==(const SmbDirEntry&, const SmbDirEntry&) = default;
};

enum class SmbShareType { Disk, Printer, Ipc, Other };

struct SmbShareInfo {
    std::string name;
    SmbShareType type = SmbShareType::Disk;
};

// What the connection needs to log on.
struct SmbCredentials {
    std::string host;
    std::uint16_t port = 445;
    std::string user;
    std::string domain;
    std::string password;
};

using SmbHandle = std::uint64_t;

// One server connection. Paths are inside a share, '/'-separated, already
// normalised; the empty path is the share's root. A connection is used by one
// thread at a time; different connections may be used side by side.
class SmbConnection {
public:
    virtual ~SmbConnection() = default;

    virtual SmbResult<void> list_shares(const std::function<void(const SmbShareInfo&)>& sink) = 0;
    // Makes sure the share can be reached (tree connect).
    virtual SmbResult<void> connect_share(const std::string& share) = 0;
    // Hands every entry to `sink` as it arrives ("." and ".." included when
    // the server sends them).
    virtual SmbResult<void> list_dir(const std::string& share, const std::string& path,
                                     const std::function<void(const SmbDirEntry&)>& sink) = 0;
    virtual SmbResult<SmbDirEntry> stat(const std::string& share, const std::string& path) = 0;
    virtual SmbResult<void> mkdir(const std::string& share, const std::string& path) = 0;
    virtual SmbResult<void> unlink(const std::string& share, const std::string& path) = 0;
    virtual SmbResult<void> rmdir(const std::string& share, const std::string& path) = 0;
    // May replace an existing target file: callers check first.
    virtual SmbResult<void> rename(const std::string& share, const std::string& from, const std::string& to) = 0;

    virtual SmbResult<SmbHandle> open_read(const std::string& share, const std::string& path) = 0;
    // Reads up to `length` bytes at `offset` into `out` (which it resizes);
    // fewer at the end of the file.
    virtual SmbResult<void> read_at(SmbHandle h, std::uint64_t offset, std::size_t length, std::string& out) = 0;
    virtual SmbResult<void> close(SmbHandle h) = 0;
    // truncate: create or truncate to empty; else open or create and keep
    // the content, positioned at `offset`.
    virtual SmbResult<SmbHandle> open_write(const std::string& share, const std::string& path, std::uint64_t offset,
                                            bool truncate) = 0;
    // Writes all of `data` at the handle's position.
    virtual SmbResult<void> write(SmbHandle h, std::string_view data) = 0;
    // Moves the position of a handle open for writing.
    virtual SmbResult<void> seek(SmbHandle h, std::uint64_t offset) = 0;
    // Sets the size of the file open for writing at `h` (its position stays).
    virtual SmbResult<void> truncate(SmbHandle h, std::uint64_t size) = 0;
    // Every byte written reaches the server, then the file is closed.
    virtual SmbResult<void> finish(SmbHandle h) = 0;
    // Forgets a handle without another request (after a failure).
    virtual void discard(SmbHandle h) = 0;
};

// Opens connections; the plugin asks it again after a dropped connection.
class SmbConnector {
public:
    virtual ~SmbConnector() = default;
    virtual SmbResult<std::unique_ptr<SmbConnection>> connect(const SmbCredentials& credentials) = 0;
    // Whether connections it made may be used side by side from threads.
    virtual bool threads_allowed() const { return false; }
};

// The libsmbclient connector: SMB2 to SMB3, signing when the server offers
// it, no anonymous fall-back when a user name is given, nothing logged.
std::unique_ptr<SmbConnector> make_libsmb_connector();

// errno values that mean the connection to the server is gone.
bool connection_lost(int err);

// "smb://host:port/share/a/b" with every component percent-encoded.
std::string smb_url(const std::string& host, std::uint16_t port, std::string_view share, std::string_view path);
// Percent-encodes everything but unreserved characters.
std::string percent_encode(std::string_view component);

}  // namespace zorvik::smbvane
