// The one file-system interface of the program: every panel location, job and
// viewer source goes through a Vfs. Operations are blocking calls made from
// the blocking pool (never from the GUI thread); every implementation is safe
// for concurrent calls on one shared object.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvik/plugin_protocol/messages.hpp"

namespace zorvik::vfs {

// A point in time as whole seconds and nanoseconds since the Unix epoch.
struct FileTime {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(const FileTime&, const FileTime&) = default;
    friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

struct VfsEntry {
    std::string name;  // raw bytes of the name inside its directory
    std::optional<FileTime> mtime;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // full Unix mode word
    bool is_dir = false;
    bool is_symlink = false;
    friend bool operator==(const VfsEntry&, const VfsEntry&) = default;
};

enum class VfsErrorKind : std::uint8_t {
    Io = 0,
    Join = 1,
    NotADirectory = 2,
    Trash = 3,
    AlreadyExists = 4,
    TooLarge = 5,
    ReadOnly = 6,
    NotFound = 7,
    Plugin = 8,
    SchemeNotImplemented = 9,
    PasswordRequired = 10,
    WrongPassword = 11,
    PermissionDenied = 12,
};

class VfsError {
public:
    VfsError() = default;
    VfsError(VfsErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    // Io from an errno value: the detail is "msg (os error N)".
    static VfsError from_errno(int err);
    // Io with a detail text that is already an OS error's text.
    static VfsError io(std::string text) { return {VfsErrorKind::Io, std::move(text)}; }
    static VfsError too_large(std::uint64_t size, std::uint64_t cap);
    static VfsError not_implemented(std::string what) {
        return {VfsErrorKind::SchemeNotImplemented, std::move(what)};
    }
    // An error a plugin answered to a request: the plugin and its connection
    // were working, unlike the host's own failures to reach it.
    static VfsError plugin_answer(VfsErrorKind kind, std::string detail) {
        VfsError e(kind, std::move(detail));
        e.answered_ = true;
        return e;
    }

    VfsErrorKind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // errno for Io errors made from one, else 0.
    int os_error() const { return os_error_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t cap() const { return cap_; }
    // True for an error the plugin itself answered (see plugin_answer).
    bool answered_by_plugin() const { return answered_; }

    // The fixed text of the kind with the detail filled in ("not found: /x").
    std::string text() const;

    friend bool operator==(const VfsError&, const VfsError&) = default;

private:
    VfsErrorKind kind_ = VfsErrorKind::Io;
    std::string detail_;
    int os_error_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t cap_ = 0;
    bool answered_ = false;
};

template <class T>
using VfsResult = std::expected<T, VfsError>;

// The thirteen flags a file system reports about itself, and the answer of
// stat_tree: the same records the plugin protocol carries.
using plugin_protocol::Capabilities;
using plugin_protocol::TreeStats;

struct PluginSpawnInfo {
    std::string exe;
    std::vector<std::string> args;
    std::optional<std::string> password;
};

// (local path, name inside the archive)
using PackSource = std::pair<std::string, std::string>;
// (items done, name of the current item)
using ProgressCallback = std::shared_ptr<std::function<void(std::uint64_t, const std::string&)>>;

// A listing together with what it left out: names the file system could
// list but not hand on (unsafe names), whether the listing stopped at the
// protocol's entry limit, and how many records the file system could not
// read at all. A copy names the first two in its final report.
struct CheckedListing {
    std::vector<VfsEntry> entries;
    std::vector<std::string> dropped;  // the names left out, as display text
    bool cut = false;                  // more entries may exist than were listed
    std::uint32_t unreadable = 0;      // records the file system could not read
};

// One file of a download_batch: a file of the file system and the existing
// local file it is written into; or, with `create` (where the capability
// can_create_batch_files is set), the new file the file system makes there
// with the permission bits `mode` less the umask and the time `mtime`, which
// fails when the source's size is not `size`.
struct LocalDownload {
    std::string source;
    std::string local_destination;
    bool create = false;
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    std::optional<FileTime> mtime;
    // With `create`: the name the file system gives the whole file (empty:
    // the caller names it), replacing a file there only with `replace`; a
    // file in the way without it fails the item with AlreadyExists.
    std::string publish_as;
    bool replace = false;
};
// Told of each item of a download_batch as it is done (its index, and the
// item's error or success), on the thread that made the call.
using DownloadOutcome = std::function<void(std::size_t, const VfsResult<void>&)>;

// The stop flag of the job the calls on this thread are made for, while the
// scope lives: a file system whose work runs elsewhere (a plugin's) asks for
// that work to stop when the flag turns true, instead of running it to its end.
class StopScope {
public:
    explicit StopScope(std::shared_ptr<const std::atomic<bool>> stop);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;
    // The flag of the innermost scope on this thread, or null.
    static const std::atomic<bool>* current();

private:
    std::shared_ptr<const std::atomic<bool>> stop_;
    const std::atomic<bool>* previous_;
};

class Vfs {
public:
    virtual ~Vfs() = default;

    virtual std::string scheme() const = 0;
    virtual std::string base_url() const { return {}; }
    virtual VfsResult<std::vector<VfsEntry>> list(const std::string& path) = 0;
    // list, reporting what it left out; by default it leaves out nothing.
    virtual VfsResult<CheckedListing> list_checked(const std::string& path);
    virtual VfsResult<void> mkdir(const std::string& path) = 0;
    virtual VfsResult<void> rename(const std::string& from, const std::string& to) = 0;
    virtual VfsResult<void> remove(const std::string& path, bool recursive) = 0;
    virtual VfsResult<void> trash(const std::string& path) = 0;
    virtual VfsResult<std::string> read(const std::string& path, std::uint64_t cap) = 0;
    virtual VfsResult<void> write(const std::string& path, std::string data) = 0;
    virtual Capabilities capabilities() const = 0;
    // Default: read the whole file, then cut.
    virtual VfsResult<std::string> read_range(const std::string& path, std::uint64_t offset, std::uint64_t length);
    virtual VfsResult<void> write_chunk(const std::string& path, std::uint64_t offset, std::string data);
    virtual VfsResult<std::uint64_t> open_read_stream(const std::string& path);
    virtual VfsResult<std::string> read_stream_next(std::uint64_t stream_id);
    virtual VfsResult<void> close_read_stream(std::uint64_t stream_id);
    virtual VfsResult<void> pack(const std::string& dest, const std::vector<PackSource>& sources, std::int32_t level,
                                 const std::string& password, std::uint64_t volume_size, bool encrypt_names,
                                 ProgressCallback progress);
    virtual VfsResult<VfsEntry> stat(const std::string& path) = 0;
    virtual VfsResult<TreeStats> stat_tree(const std::string& path);
    virtual VfsResult<void> add_local(const std::vector<PackSource>& sources, ProgressCallback progress);
    virtual VfsResult<void> unlock(std::string password);
    virtual std::optional<PluginSpawnInfo> plugin_spawn_info() const { return std::nullopt; }
    virtual std::shared_ptr<Vfs> fork_connection() const { return nullptr; }
    virtual VfsResult<void> set_perms(const std::string& path, std::uint32_t mode);
    virtual VfsResult<void> upload_local(const std::string& local_src, const std::string& dest, std::uint64_t offset,
                                         std::uint64_t length);
    virtual VfsResult<void> download_local(const std::string& src, const std::string& local_dest,
                                           std::uint64_t offset, std::uint64_t length);
    // Whole files into their local files in one call, in the order the file
    // system reads them best; `done` hears of every item before the call
    // returns, unless the call fails as a whole (the items not heard of were
    // not copied). Where the capability can_download_batch is set.
    virtual VfsResult<void> download_batch(const std::vector<LocalDownload>& items, const DownloadOutcome& done);
};

using VfsPtr = std::shared_ptr<Vfs>;

}  // namespace zorvik::vfs
