// Shared pieces of the packing plugins: archive-name checks, the walk over a
// local source, throttled pack progress, read-stream channels and the chunk
// pump, and opening a local download target at an offset.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zorvik/base/channel.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"

namespace zorvik::plugin_protocol {

// Checks the name an item gets inside an archive: strips '/' at both ends and
// refuses an empty name ("pack entry has an empty archive name"), a NUL byte
// and "." or ".." components, so no written archive holds a name that climbs
// out of its extraction folder. Returns the trimmed name.
PluginResult<std::string> check_archive_name(std::string_view name);

// What the walk hands to the plugin's writer for each item.
struct PackItem {
    struct Dir {
        std::string archive_name;
        struct stat status;
    };
    struct File {
        std::string archive_name;
        std::string local_path;
        struct stat status;
    };
    std::variant<Dir, File> value;
};

// The progress counter of one request.
class PackProgress {
public:
    using Callback = std::function<void(std::uint64_t items_done, const std::string& item_name)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    PackProgress() = default;  // counts, never reports
    explicit PackProgress(Callback callback, Clock clock = {});

    // Counts one item; reports it when it is the first reported one or at
    // least 100 ms passed since the last report.
    void tick(const std::string& item_name);
    std::uint64_t count() const { return count_; }

    static constexpr std::chrono::nanoseconds kInterval = std::chrono::milliseconds(100);

private:
    Callback callback_;
    Clock clock_;
    std::uint64_t count_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_report_;
};

// A PackProgress that sends Progress messages through `sink` when `wanted`,
// else one that only counts.
PackProgress make_pack_progress(const ProgressSink& sink, bool wanted);

using PackWriter = std::function<PluginResult<void>(const PackItem& item)>;

// Walks `local_path` (not following a final symbolic link; links are left
// out) and calls `writer` for the item and, for a folder, every item below it
// in byte order of the names. Files count for progress, folders do not. The
// first error ends the walk. Special files (pipes, sockets, devices) are
// reported as File; the writer decides what to do with them.
PluginResult<void> walk_pack_source(const std::string& local_path, const std::string& archive_name,
                                    PackProgress& progress, const PackWriter& writer);

// Why a read stream ended early: the kind its error reply carries and the
// text. A plain text is kind Other, and a reader that knows no kinds may
// take the text out as it is.
struct StreamError {
    PluginErrorKind kind = PluginErrorKind::Other;
    std::string message;

    StreamError(std::string text) : message(std::move(text)) {}  // NOLINT(google-explicit-constructor)
    StreamError(PluginError error) : kind(error.kind), message(std::move(error.message)) {}  // NOLINT(google-explicit-constructor)
    operator std::string() const& { return message; }  // NOLINT(google-explicit-constructor)
    operator std::string() && { return std::move(message); }  // NOLINT(google-explicit-constructor)
    PluginError reply() && { return PluginError{kind, std::move(message)}; }
    friend bool operator==(const StreamError&, const StreamError&) = default;
};

// Read streams: a chunk of 1 to 256 KiB, or the error that ends the stream.
using StreamMessage = std::expected<std::string, StreamError>;
using StreamSender = base::Sender<StreamMessage>;
using StreamReceiver = base::Receiver<StreamMessage>;
inline constexpr std::size_t kStreamChannelCapacity = 4;
inline constexpr std::size_t kStreamChunkSize = 262'144;

// Reads up to `len` bytes into `buf`: the count (0 at the end) or the error.
using ChunkReader = std::function<std::expected<std::size_t, StreamError>(char* buf, std::size_t len)>;

// Copies the reader's data into the channel in chunks of at most 256 KiB;
// a read error is sent as an error message. Stops at the end of the data,
// after an error, or when the receiving end is gone.
void pump_chunks(const ChunkReader& reader, StreamSender& sender);

// The open read streams of a plugin, keyed by stream id (counted from 1).
class ReadStreamTable {
public:
    // A new channel; its receiver is kept under the returned id.
    std::pair<std::uint64_t, StreamSender> register_stream();
    // The receiver of an open stream, or nullptr.
    StreamReceiver* find(std::uint64_t id);
    // Drops a stream (its producer sees the receiver gone); false when unknown.
    bool close(std::uint64_t id);
    std::size_t size() const { return streams_.size(); }

private:
    std::map<std::uint64_t, StreamReceiver> streams_;
    std::uint64_t next_id_ = 1;
};

// Opens a local download target for writing at `offset`: offset 0 creates or
// truncates; a later offset creates without truncating and seeks there.
// Without `create` the file must exist (a batch writes into temporaries the
// host made, and never makes one again that the host removed meanwhile).
PluginResult<base::UniqueFd> open_local_target(const std::string& path, std::uint64_t offset, bool create = true);
// Makes the file of a batch item the host asked the plugin to make
// (`item.create`): exclusively, never through a link, with the item's
// permission bits. An item with a `publish_as` name that replaces nothing
// gets a file without a name in that name's folder where the file system
// has them (`unnamed`), so that it takes one change of the folder, not
// two, and a killed copy leaves nothing; else the file is made under
// `local_destination`.
PluginResult<base::UniqueFd> create_batch_target(const DownloadItem& item, bool& unnamed);
// Closes a local download target; a file made for a batch item (`made`)
// first takes the item's modification time, then its `publish_as` name
// (AlreadyExists when something is there and the item does not replace it).
// A failure leaves a named file under `local_destination`.
PluginResult<void> close_local_target(base::UniqueFd& fd, const DownloadItem* made = nullptr, bool unnamed = false);

}  // namespace zorvik::plugin_protocol
