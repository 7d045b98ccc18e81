// The SMB plugin's handler: one server, one connection made by the first
// request that needs it, the shares it has reached, and at most one remote
// file open for reading and one for writing between requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "smb_client.hpp"
#include "zorvik/plugin_protocol/listing_memory.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"

namespace zorvik::smbvane {

namespace pp = plugin_protocol;

struct SmbConnectionArgs {
    std::string host;
    std::uint16_t port = 445;
    std::string user;
    std::string password;
    std::optional<std::string> share;
};

// The settings from the arguments after the socket name (host, port, user,
// password, share).
SmbConnectionArgs parse_connection_args(const std::vector<std::string>& after_socket);
// "CORP\alice" is domain CORP and user alice; without a backslash the whole
// text is the user.
void split_user(const std::string& arg, std::string& domain, std::string& user);

struct SmbPathTarget {
    enum class Form { ServerRoot, ShareRoot, InShare };
    Form form = Form::ServerRoot;
    std::string share;
    std::string path;  // inside the share, no leading or trailing '/'
    friend bool operator==(const SmbPathTarget&, const SmbPathTarget&) = default;
};

// Splits a request path into the server root, a share root or a path inside
// a share. Empty components and "." are dropped; ".." goes up one component
// but never above the share.
SmbPathTarget smb_split_path(const std::optional<std::string>& configured_share, std::string_view path);

// The errors of the client as the plugin's error kinds: the general mapping
// and the one for operations that change something.
pp::PluginError smb_error(const SmbFailure& f);
pp::PluginError smb_write_error(const SmbFailure& f);

// Whole seconds since 1970 of a Windows file time; none before 1970.
std::optional<std::uint64_t> filetime_to_unix(std::uint64_t filetime);

// "{word} {path}: {the system's text}", kind Other.
pp::PluginError local_io_error(const char* word, const std::string& path, int err);

// Reads `want` bytes at `at` of the local file into `out`, fewer (`got`)
// when the file ends first; false with `err` when a read fails.
bool pread_full(int fd, char* out, std::size_t want, std::uint64_t at, std::size_t& got, int& err);

// The bytes of one read or write of a transfer.
inline constexpr std::size_t kTransferPiece = 4uz * 1024 * 1024;

// How one range of a parallel transfer ended.
struct RangeOutcome {
    std::optional<pp::PluginError> local;
    std::optional<SmbFailure> remote;
    // Bytes of a download range that arrived: fewer than asked when the
    // file ended first.
    std::uint64_t done = 0;
    bool failed() const { return local || remote; }
};

class SmbPlugin : public pp::VfsPlugin {
public:
    SmbPlugin(SmbConnectionArgs args, std::unique_ptr<SmbConnector> connector);
    ~SmbPlugin() override;

    pp::PluginResult<std::vector<pp::WireEntry>> list(const std::string& path) override;
    pp::PluginResult<void> mkdir(const std::string& path) override;
    pp::PluginResult<void> rename(const std::string& from, const std::string& to) override;
    pp::PluginResult<void> remove(const std::string& path, bool recursive) override;
    pp::PluginResult<std::string> read(const std::string& path, std::uint64_t cap) override;
    pp::PluginResult<void> write(const std::string& path, std::string data) override;
    pp::PluginResult<pp::Capabilities> capabilities() override;
    // The connection's password, delivered by the host after the handshake.
    pp::PluginResult<void> unlock(const std::string& password) override;
    pp::PluginResult<pp::WireEntry> stat(const std::string& path) override;
    pp::PluginResult<std::string> read_range(const std::string& path, std::uint64_t offset,
                                             std::uint64_t length) override;
    pp::PluginResult<void> write_chunk(const std::string& path, std::uint64_t offset, std::string data) override;
    pp::PluginResult<void> upload_local(const std::string& local_source, const std::string& destination,
                                        std::uint64_t offset, std::uint64_t length) override;
    pp::PluginResult<void> download_local(const std::string& source, const std::string& local_destination,
                                          std::uint64_t offset, std::uint64_t length) override;

    // A download or an upload of at least `split_threshold` bytes goes as
    // up to `sessions` ranges side by side, each over a connection of its
    // own (the client keeps one read or write in flight per connection).
    struct Parallel {
        std::uint64_t split_threshold = 8ull * 1024 * 1024;
        unsigned sessions = 4;
    };
    void set_parallel(Parallel p) { parallel_ = p; }

    // For the tests: whether a reader or writer is cached, and for which file.
    std::optional<std::string> cached_reader_path() const;
    std::optional<std::string> cached_writer_path() const;

private:
    struct Reader {
        std::string share, path;
        SmbHandle handle = 0;
    };
    struct Writer {
        std::string share, path;
        SmbHandle handle = 0;
        std::uint64_t next_offset = 0;
    };
    enum class Class { Read, Write };

    pp::PluginResult<SmbConnection*> open_client();
    pp::PluginResult<SmbConnection*> connect_share(const std::string& share);
    // A failure of the client, classed; a lost connection is dropped so the
    // next request opens a new one.
    pp::PluginError failed(const SmbFailure& f, Class c);
    // After an access-denied answer: whether the share list is refused too,
    // which means the login was.
    static bool login_refused(SmbConnection& c);
    void drop_connection();

    pp::PluginResult<std::pair<std::string, std::string>> file_path(const std::string& path, pp::PluginErrorKind kind,
                                                                    const char* text) const;

    void close_cached_reader();
    pp::PluginResult<void> close_cached_writer();
    void close_cached_reader_for(const std::string& share, const std::string& path);
    pp::PluginResult<void> close_cached_writer_for(const std::string& share, const std::string& path);
    pp::PluginResult<Reader*> get_reader(const std::string& share, const std::string& path);
    pp::PluginResult<Writer*> get_writer(const std::string& share, const std::string& path, std::uint64_t offset);

    pp::PluginResult<std::vector<pp::WireEntry>> list_once(const std::string& path);
    pp::PluginResult<std::vector<pp::WireEntry>> list_dir(const std::string& share, const std::string& path);
    pp::PluginResult<pp::WireEntry> stat_once(const std::string& path);
    pp::PluginResult<std::string> read_once(const std::string& path, std::uint64_t cap);
    pp::PluginResult<void> remove_tree(const std::string& share, const std::string& path);

    // Runs a request that only reads: when it fails because a connection
    // that was already open has gone, it runs once more on a new one.
    template <class F>
    auto reading(F&& body) -> decltype(body());

    // The extra connections of a parallel transfer, made on first need and
    // kept for the next pieces: in this process when the client allows
    // threads, else each in a child process of its own.
    class RangeProcess;
    struct Helper {
        Helper();
        ~Helper();
        Helper(Helper&&) noexcept;
        Helper& operator=(Helper&&) noexcept;
        std::unique_ptr<SmbConnection> conn;
        std::set<std::string> trees;
        std::unique_ptr<RangeProcess> process;
    };
    // Makes the first `wanted` helpers ready for `share`; how many of them,
    // from the first, are.
    std::size_t helpers_ready(std::size_t wanted, const std::string& share);
    // [offset, offset + length) as ranges side by side: the first over the
    // main connection's handle, the others over the helpers'; `fd` is the
    // local file, read for an upload, written for a download.
    struct Range {
        std::uint64_t from = 0, to = 0;
        RangeOutcome out;
    };
    std::vector<Range> run_ranges(bool download, SmbHandle main_handle, int fd, const std::string& local,
                                  const std::string& share, const std::string& path, std::uint64_t offset,
                                  std::uint64_t length);
    pp::PluginResult<void> download_ranges(SmbHandle main_handle, int dst, const std::string& local_destination,
                                           const std::string& source, const std::string& share, const std::string& path,
                                           std::uint64_t offset, std::uint64_t length);
    pp::PluginResult<void> upload_ranges(int src, const std::string& local_source, const std::string& share,
                                         const std::string& path, std::uint64_t offset, std::uint64_t length,
                                         std::uint64_t size);

    SmbCredentials creds_;
    std::optional<std::string> share_;
    std::unique_ptr<SmbConnector> connector_;
    std::unique_ptr<SmbConnection> client_;
    std::set<std::string> trees_;
    std::optional<Reader> reader_;
    std::optional<Writer> writer_;
    bool lost_ = false;
    Parallel parallel_;
    pp::ListingMemory memory_;
    std::vector<Helper> helpers_;
};

}  // namespace zorvik::smbvane
