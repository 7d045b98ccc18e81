// The handler interface of file-system plugins (VfsPlugin): one operation per
// request kind, with the fixed default answers for the ones a plugin does not
// offer. serve() calls it once per request.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "zorvik/plugin_protocol/messages.hpp"

namespace zorvik::plugin_protocol {

// The failure of a handler operation; sent as the Error reply.
struct PluginError {
    PluginErrorKind kind = PluginErrorKind::Other;
    std::string message;

    // Kind Other with "msg (os error N)".
    static PluginError from_errno(int err);
    // Kind Other with errno as it is at the call.
    static PluginError last_os_error();
    static PluginError other(std::string message) { return {PluginErrorKind::Other, std::move(message)}; }
    friend bool operator==(const PluginError&, const PluginError&) = default;
};

template <class T>
using PluginResult = std::expected<T, PluginError>;

// The Unsupported error with a fixed text ("pack not supported").
std::unexpected<PluginError> not_supported(std::string text);

// The text of a TooLarge error: "<size> bytes exceeds cap <cap>".
std::string exceeds_cap_text(std::uint64_t size, std::uint64_t cap);

class MessageReader;

// The host's cancel of the request being served, seen on the connection
// between the pieces of its work: serve() makes one per request.
class CancelWatch {
public:
    CancelWatch(int fd, MessageReader* reader, std::uint64_t request_id)
        : fd_(fd), reader_(reader), request_id_(request_id) {}
    // True once the host cancelled the request (or closed the connection).
    // Looks at the connection without waiting; a message that is not the
    // cancel is dropped, as serve() drops what is not a request.
    bool cancelled();

private:
    int fd_;
    MessageReader* reader_;
    std::uint64_t request_id_;
    bool cancelled_ = false;
};

// Where pack, add_local and download_batch send their Progress and ItemDone
// messages: the connection and the id of the request being answered. A
// failed write is ignored.
class ProgressSink {
public:
    ProgressSink(int fd, std::uint64_t request_id, CancelWatch* watch = nullptr)
        : fd_(fd), request_id_(request_id), watch_(watch) {}
    void send(std::uint64_t items_done, const std::string& item_name) const;
    // The outcome of item `index` of a batch request.
    void item_done(std::uint64_t index, const PluginResult<void>& outcome) const;
    // Whether the host cancelled the request (never, without a watch).
    bool cancelled() const { return watch_ && watch_->cancelled(); }

private:
    int fd_;
    std::uint64_t request_id_;
    CancelWatch* watch_;
};

// Whether the host cancelled the request serve() is running on this thread,
// for the operations whose handler takes no sink (download_local). False
// outside of serve().
bool request_cancelled();

// The error a cancelled request answers.
PluginError cancelled_error();

// Sets the sink request_cancelled() looks at while `sink` lives.
class CurrentRequest {
public:
    explicit CurrentRequest(const ProgressSink& sink);
    ~CurrentRequest();
    CurrentRequest(const CurrentRequest&) = delete;
    CurrentRequest& operator=(const CurrentRequest&) = delete;

private:
    const ProgressSink* previous_;
};

class VfsPlugin {
public:
    virtual ~VfsPlugin() = default;

    // In request-kind order. Operations without a default body must be
    // implemented by every file-system plugin.
    virtual PluginResult<std::vector<WireEntry>> list(const std::string& path) = 0;
    // The Entries reply of a listing. Default: list(), nothing left out; a
    // plugin that leaves out records it cannot read says how many here.
    virtual PluginResult<Reply::Entries> list_entries(const std::string& path);
    virtual PluginResult<void> mkdir(const std::string& path) = 0;
    virtual PluginResult<void> rename(const std::string& from, const std::string& to) = 0;
    virtual PluginResult<void> remove(const std::string& path, bool recursive) = 0;
    // Default: Unsupported "trash not supported".
    virtual PluginResult<void> trash(const std::string& path);
    virtual PluginResult<std::string> read(const std::string& path, std::uint64_t cap) = 0;
    virtual PluginResult<void> write(const std::string& path, std::string data) = 0;
    // Default: every flag false.
    virtual PluginResult<Capabilities> capabilities();
    // Default: Unsupported "this is a VFS plugin and does not render".
    virtual PluginResult<std::uint64_t> render(const Op::Render& request);
    // Default: read() without a cap, then the slice [offset, offset + length).
    virtual PluginResult<std::string> read_range(const std::string& path, std::uint64_t offset, std::uint64_t length);
    // Default: Unsupported "write_chunk not supported".
    virtual PluginResult<void> write_chunk(const std::string& path, std::uint64_t offset, std::string data);
    // Default: Unsupported "pack not supported".
    virtual PluginResult<void> pack(Op::Pack request, const ProgressSink& progress);
    // Default: Unsupported "unlock not supported".
    virtual PluginResult<void> unlock(const std::string& password);
    virtual PluginResult<WireEntry> stat(const std::string& path) = 0;
    // Default: Unsupported "read stream not supported".
    virtual PluginResult<std::uint64_t> open_read_stream(const std::string& path);
    // Default: Unsupported "read stream not supported".
    virtual PluginResult<std::string> read_stream_next(std::uint64_t stream_id);
    // Default: succeeds and does nothing.
    virtual PluginResult<void> close_read_stream(std::uint64_t stream_id);
    // Default: Unsupported "local transfer not supported".
    virtual PluginResult<void> upload_local(const std::string& local_source, const std::string& destination,
                                            std::uint64_t offset, std::uint64_t length);
    // Default: Unsupported "local transfer not supported".
    virtual PluginResult<void> download_local(const std::string& source, const std::string& local_destination,
                                              std::uint64_t offset, std::uint64_t length);
    // Default: Unsupported "stat_tree not supported".
    virtual PluginResult<TreeStats> stat_tree(const std::string& path);
    // Default: Unsupported "add_local not supported".
    virtual PluginResult<void> add_local(Op::AddLocal request, const ProgressSink& progress);
    // Copies each item whole into its local file (which exists; it is
    // truncated and written from its start), sending one item_done per item.
    // An error ends the batch: items not reported by then were not copied.
    // Default: Unsupported "download_batch not supported".
    virtual PluginResult<void> download_batch(Op::DownloadBatch request, const ProgressSink& progress);
};

// Runs the handler operation of `op` and turns its result into the Reply
// (an error into Reply::Error). `progress` carries the request's id.
Reply dispatch_request(VfsPlugin& handler, Op op, const ProgressSink& progress);

}  // namespace zorvik::plugin_protocol
