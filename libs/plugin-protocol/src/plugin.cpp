/*
 * Turns one decoded request into one reply by calling the matching VfsPlugin method, and supplies
 * defaults for operations a plugin leaves out. dispatch_request visits the Op, and to_reply or
 * ok_or_error turns a failed PluginResult into Reply::Error. While a handler runs, ProgressSink
 * writes progress to the host's descriptor, and CancelWatch looks for a Cancel that carries the
 * running request's id. CurrentRequest publishes the sink in a thread-local pointer, so code that
 * was not handed the sink can still call request_cancelled() on the handling thread.
 */
#include "zorvik/plugin_protocol/plugin.hpp"

#include <poll.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace zorvik::plugin_protocol {

PluginError PluginError::from_errno(int err) { return {PluginErrorKind::Other, base::os_error_text(err)}; }

// Reads errno at the moment of the call, so call it before anything else that may overwrite errno.
PluginError PluginError::last_os_error() { return from_errno(errno); }

std::string exceeds_cap_text(std::uint64_t size, std::uint64_t cap) {
    return fmt::format("{} bytes exceeds cap {}", size, cap);
}

// The returned std::unexpected converts to a PluginResult of whatever value type, so one helper
// serves all the refusing defaults below.
std::unexpected<PluginError> not_supported(std::string text) {
    return std::unexpected(PluginError{PluginErrorKind::Unsupported, std::move(text)});
}

void ProgressSink::send(std::uint64_t items_done, const std::string& item_name) const {
    // A lost progress message is harmless; the Response still follows.
    (void)write_message(fd_, PluginMessage::Progress{request_id_, items_done, item_name});
}

PluginResult<Reply::Entries> VfsPlugin::list_entries(const std::string& path) {
    ZORVIK_TRY_ASSIGN(auto entries, list(path));
    return Reply::Entries{std::move(entries)};
}

// A failed item travels as data in the message and does not end the request. On success the kind
// stays Other and the text empty, so a reader must look at `failed` first.
void ProgressSink::item_done(std::uint64_t index, const PluginResult<void>& outcome) const {
    PluginMessage::ItemDone done{request_id_, index, false, PluginErrorKind::Other, {}};
    if (!outcome) {
        done.failed = true;
        done.kind = outcome.error().kind;
        done.message = outcome.error().message;
    }
    (void)write_message(fd_, done);
}

bool CancelWatch::cancelled() {
    // Handles what has already arrived: poll has a zero timeout, and no data or a poll error ends
    // the loop. The flag latches, so later calls return true without reading. Messages are
    // consumed from the reader that serve also uses.
    while (!cancelled_) {
        // Bytes the reader has already taken off the socket no longer show up in poll, so its
        // buffer is asked first.
        if (!reader_->has_buffered()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
        }
        auto message = reader_->next();
        if (!message || !*message) {
            // The host is gone: nobody waits for the rest of the work.
            cancelled_ = true;
            break;
        }
        // A Cancel with another id, such as one for a request already answered, is skipped and the
        // loop goes on.
        if (auto* c = (*message)->get_if<PluginMessage::Cancel>(); c && c->request_id == request_id_) cancelled_ = true;
    }
    return cancelled_;
}

namespace {

// Set per thread: a thread that a handler starts sees null here, so request_cancelled() is false
// there unless it makes its own CurrentRequest.
thread_local const ProgressSink* t_current = nullptr;

}  // namespace

// Keeps only the sink's address, so the sink must outlive this object. Saving the previous pointer
// lets nested scopes restore the outer request when they end in reverse order.
CurrentRequest::CurrentRequest(const ProgressSink& sink) : previous_(t_current) { t_current = &sink; }

CurrentRequest::~CurrentRequest() { t_current = previous_; }

bool request_cancelled() { return t_current && t_current->cancelled(); }

PluginError cancelled_error() { return PluginError::other("cancelled"); }

PluginResult<void> VfsPlugin::trash(const std::string&) { return not_supported("trash not supported"); }

// Succeeds with default values, so a plugin that does not override it still answers QueryCaps with
// Caps and not with an error.
PluginResult<Capabilities> VfsPlugin::capabilities() { return Capabilities{}; }

PluginResult<std::uint64_t> VfsPlugin::render(const Op::Render&) {
    return not_supported("this is a VFS plugin and does not render");
}

// Falls back on read() with no effective cap and cuts the range out, so every call costs a whole
// read. With 10 bytes, offset 8 and length 5, the end 13 is clamped to 10 and 2 bytes come back.
// Offset 20 gives an empty string, not an error.
PluginResult<std::string> VfsPlugin::read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    ZORVIK_TRY_ASSIGN(auto whole, read(path, std::numeric_limits<std::uint64_t>::max()));
    std::uint64_t n = whole.size();
    // Compares by subtraction because offset + length can wrap. Offset 10 with the maximum length
    // would wrap to 9, an end before the start; here it saturates and is then clamped to the size.
    std::uint64_t end_unclamped =
        length > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                    : offset + length;
    std::uint64_t start = std::min(offset, n);
    std::uint64_t end = std::min(end_unclamped, n);
    return whole.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the signature is the override's, which moves from it
PluginResult<void> VfsPlugin::write_chunk(const std::string&, std::uint64_t, std::string) {
    return not_supported("write_chunk not supported");
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the signature is the override's, which moves from it
PluginResult<void> VfsPlugin::pack(Op::Pack, const ProgressSink&) { return not_supported("pack not supported"); }

PluginResult<void> VfsPlugin::unlock(const std::string&) { return not_supported("unlock not supported"); }

PluginResult<std::uint64_t> VfsPlugin::open_read_stream(const std::string&) {
    return not_supported("read stream not supported");
}

PluginResult<std::string> VfsPlugin::read_stream_next(std::uint64_t) {
    return not_supported("read stream not supported");
}

// Succeeds where its neighbours refuse: the default open_read_stream hands out no stream, so there
// is nothing to release.
PluginResult<void> VfsPlugin::close_read_stream(std::uint64_t) { return {}; }

PluginResult<void> VfsPlugin::upload_local(const std::string&, const std::string&, std::uint64_t, std::uint64_t) {
    return not_supported("local transfer not supported");
}

PluginResult<void> VfsPlugin::download_local(const std::string&, const std::string&, std::uint64_t, std::uint64_t) {
    return not_supported("local transfer not supported");
}

PluginResult<TreeStats> VfsPlugin::stat_tree(const std::string&) { return not_supported("stat_tree not supported"); }

// NOLINTNEXTLINE(performance-unnecessary-value-param): the signature is the override's, which moves from it
PluginResult<void> VfsPlugin::add_local(Op::AddLocal, const ProgressSink&) {
    return not_supported("add_local not supported");
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the signature is the override's, which moves from it
PluginResult<void> VfsPlugin::download_batch(Op::DownloadBatch, const ProgressSink&) {
    return not_supported("download_batch not supported");
}

namespace {

Reply error_reply(PluginError e) { return Reply::Error{e.kind, std::move(e.message)}; }

// `wrap` runs only on success and receives the moved value; an error keeps its kind and text and
// skips it.
template <class T, class Wrap>
Reply to_reply(PluginResult<T> r, Wrap wrap) {
    if (!r) return error_reply(std::move(r.error()));
    return wrap(std::move(*r));
}

Reply ok_or_error(PluginResult<void> r) {
    if (!r) return error_reply(std::move(r.error()));
    return Reply::Ok{};
}

}  // namespace

// Takes the Op by value so the visitor can move large payloads, such as Write data, into the
// handler. Only pack, add_local and download_batch are handed the sink; other handlers can reach
// cancellation through request_cancelled().
Reply dispatch_request(VfsPlugin& h, Op op, const ProgressSink& progress) {
    auto bytes = [](std::string d) -> Reply { return Reply::Bytes{std::move(d)}; };
    return std::visit(
        [&](auto& m) -> Reply {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Op::List>) {
                return to_reply(h.list_entries(m.path), [](Reply::Entries e) -> Reply { return e; });
            } else if constexpr (std::is_same_v<T, Op::Mkdir>) {
                return ok_or_error(h.mkdir(m.path));
            } else if constexpr (std::is_same_v<T, Op::Rename>) {
                return ok_or_error(h.rename(m.from, m.to));
            } else if constexpr (std::is_same_v<T, Op::Remove>) {
                return ok_or_error(h.remove(m.path, m.recursive));
            } else if constexpr (std::is_same_v<T, Op::Trash>) {
                return ok_or_error(h.trash(m.path));
            } else if constexpr (std::is_same_v<T, Op::Read>) {
                return to_reply(h.read(m.path, m.cap), bytes);
            } else if constexpr (std::is_same_v<T, Op::Write>) {
                return ok_or_error(h.write(m.path, std::move(m.data)));
            } else if constexpr (std::is_same_v<T, Op::QueryCaps>) {
                return to_reply(h.capabilities(), [](Capabilities c) -> Reply { return Reply::Caps{c}; });
            } else if constexpr (std::is_same_v<T, Op::Render>) {
                return to_reply(h.render(m), [](std::uint64_t n) -> Reply { return Reply::Rendered{n}; });
            } else if constexpr (std::is_same_v<T, Op::ReadRange>) {
                return to_reply(h.read_range(m.path, m.offset, m.length), bytes);
            } else if constexpr (std::is_same_v<T, Op::WriteChunk>) {
                return ok_or_error(h.write_chunk(m.path, m.offset, std::move(m.data)));
            } else if constexpr (std::is_same_v<T, Op::Pack>) {
                return ok_or_error(h.pack(std::move(m), progress));
            } else if constexpr (std::is_same_v<T, Op::Unlock>) {
                return ok_or_error(h.unlock(m.password));
            } else if constexpr (std::is_same_v<T, Op::Stat>) {
                return to_reply(h.stat(m.path), [](WireEntry e) -> Reply { return Reply::Entry{std::move(e)}; });
            } else if constexpr (std::is_same_v<T, Op::OpenReadStream>) {
                return to_reply(h.open_read_stream(m.path), [](std::uint64_t id) -> Reply { return Reply::StreamId{id}; });
            } else if constexpr (std::is_same_v<T, Op::ReadStreamNext>) {
                return to_reply(h.read_stream_next(m.stream_id), bytes);
            } else if constexpr (std::is_same_v<T, Op::CloseReadStream>) {
                return ok_or_error(h.close_read_stream(m.stream_id));
            } else if constexpr (std::is_same_v<T, Op::UploadLocal>) {
                return ok_or_error(h.upload_local(m.local_source, m.destination, m.offset, m.length));
            } else if constexpr (std::is_same_v<T, Op::DownloadLocal>) {
                return ok_or_error(h.download_local(m.source, m.local_destination, m.offset, m.length));
            } else if constexpr (std::is_same_v<T, Op::StatTree>) {
                return to_reply(h.stat_tree(m.path), [](TreeStats t) -> Reply { return Reply::TreeStats{t}; });
            } else if constexpr (std::is_same_v<T, Op::AddLocal>) {
                return ok_or_error(h.add_local(std::move(m), progress));
            } else if constexpr (std::is_same_v<T, Op::DownloadBatch>) {
                return ok_or_error(h.download_batch(std::move(m), progress));
            } else {
                // The condition depends on T, so it fails only when a type reaches this branch. A
                // new Op alternative therefore stops the build until it is dispatched above.
                static_assert(sizeof(T) == 0, "every Op kind is dispatched");
            }
        },
        op.value);
}

}  // namespace zorvik::plugin_protocol
