// Reading entries: whole, by range, into a local file, and as read streams
// served by a thread each.
#include "zip_plugin.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "plugin_support.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/plugin_protocol/download_batch.hpp"

namespace zorvik::zipvane {

pp::PluginResult<std::string> ZipPlugin::zip_read_entry(const std::string& path, std::uint64_t cap,
                                                        std::optional<std::pair<std::uint64_t, std::uint64_t>> window) {
    prepare_lookup(pp::normalize_vfs_path(path));
    if (auto e = guards()) return std::unexpected(*e);
    ZORVIK_TRY_ASSIGN(auto found, file_record(path));
    const ZipRecord& rec = *found;
    // The size is checked before anything is allocated or read.
    std::uint64_t offset = 0, want = rec.size;
    if (window) {
        offset = window->first;
        want = offset >= rec.size ? 0 : std::min(rec.size - offset, window->second);
    }
    const std::uint64_t limit = std::min(cap, kMaxReplyBytes);
    if (want > limit) return fail(PluginErrorKind::TooLarge, pp::exceeds_cap_text(want, limit));
    if (window && want == 0) return std::string();
    // A part of an entry says nothing of the whole: the entry is checked
    // first (once), so a range of a damaged entry fails like a read of it.
    if (window) ZORVIK_TRY(verify_entry(rec));
    auto reader = EntryReader::open(file, rec, password.value_or(""));
    if (!reader) return std::unexpected(open_error_reply(reader.error()));
    auto read_error = [&](const CodecError& e) { return entry_read_error(rec, e); };
    std::uint64_t skipped = 0;
    while (skipped < offset) {
        const std::span<unsigned char> skip = copy_buffer(offset);
        auto n = (*reader)->read(skip.data(), static_cast<std::size_t>(std::min<std::uint64_t>(skip.size(), offset - skipped)));
        if (!n) return std::unexpected(read_error(n.error()));
        if (*n == 0) return std::string();
        skipped += *n;
    }
    std::string data(static_cast<std::size_t>(want), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        auto n = (*reader)->read(reinterpret_cast<unsigned char*>(data.data()) + got, data.size() - got);
        if (!n) return std::unexpected(read_error(n.error()));
        if (*n == 0) break;
        got += *n;
    }
    if (offset + got >= rec.size) {
        // At the end of the entry: let the size, CRC and authentication checks run.
        unsigned char extra[1];
        auto n = (*reader)->read(extra, 1);
        if (!n) return std::unexpected(read_error(n.error()));
        if (*n != 0) return fail(PluginErrorKind::Other, "entry data longer than its recorded size");
    }
    data.resize(got);
    return data;
}

pp::PluginResult<void> ZipPlugin::verify_entry(const ZipRecord& rec) {
    if (auto it = verdicts_.find(rec.local_offset); it != verdicts_.end()) {
        if (it->second) return std::unexpected(*it->second);
        return {};
    }
    auto reader = EntryReader::open(file, rec, password.value_or(""));
    if (!reader) return std::unexpected(open_error_reply(reader.error()));
    const std::span<unsigned char> buf = copy_buffer(rec.size);
    while (true) {
        auto n = (*reader)->read(buf.data(), buf.size());
        if (!n) {
            PluginError e = entry_read_error(rec, n.error());
            // A failed read of the file may pass next time; bad data never does.
            if (n.error().kind != CodecError::Kind::Io) verdicts_[rec.local_offset] = e;
            return std::unexpected(e);
        }
        if (*n == 0) break;
    }
    verdicts_[rec.local_offset] = std::nullopt;
    return {};
}

std::span<unsigned char> ZipPlugin::copy_buffer(std::uint64_t entry_size) {
    const auto want = static_cast<std::size_t>(std::clamp<std::uint64_t>(entry_size, kSmallCopyBuffer, kCopyBuffer));
    if (copy_capacity_ < want) {
        copy_buffer_.reset();
        copy_buffer_.reset(new unsigned char[want]);
        copy_capacity_ = want;
    }
    return {copy_buffer_.get(), copy_capacity_};
}

pp::PluginResult<std::string> ZipPlugin::read(const std::string& path, std::uint64_t cap) {
    return zip_read_entry(path, cap, std::nullopt);
}

pp::PluginResult<std::string> ZipPlugin::read_range(const std::string& path, std::uint64_t offset,
                                                    std::uint64_t length) {
    // Only the window is held in memory, never the whole entry.
    return zip_read_entry(path, UINT64_MAX, std::pair{offset, length});
}

pp::PluginResult<void> ZipPlugin::download_local(const std::string& source, const std::string& local_destination,
                                                 std::uint64_t offset, std::uint64_t length) {
    prepare_lookup(pp::normalize_vfs_path(source));
    if (auto e = guards()) return std::unexpected(*e);
    ZORVIK_TRY_ASSIGN(auto found, file_record(source));
    return copy_entry(*found, local_destination, offset, length, true);
}

pp::PluginResult<void> ZipPlugin::download_batch(pp::Op::DownloadBatch request, const pp::ProgressSink& progress) {
    ensure_index();
    if (auto e = guards()) return std::unexpected(*e);
    // In the order the entries are stored: the archive is read front to back.
    auto items = pp::find_batch_entries<const ZipRecord*>(
        request, progress, [&](const pp::DownloadItem& asked) -> pp::PluginResult<pp::BatchEntry<const ZipRecord*>> {
            ZORVIK_TRY_ASSIGN(auto rec, file_record(asked.source));
            pp::BatchEntry<const ZipRecord*> found;
            found.size = rec->size;
            found.order = rec->local_offset;
            found.entry = rec;
            return found;
        });
    pp::BatchCopy how;
    // The temporaries are the host's: one that is gone is not made again,
    // and one that failed is left to the host to remove.
    how.copy = [&](std::size_t at) {
        return copy_entry(*items[at].entry, request.items[items[at].index].local_destination, 0, UINT64_MAX, false);
    };
    return pp::copy_batch(request, items, progress, how);
}

pp::PluginResult<void> ZipPlugin::copy_entry(const ZipRecord& rec, const std::string& local_destination,
                                             std::uint64_t offset, std::uint64_t length, bool create) {
    auto reader = EntryReader::open(file, rec, password.value_or(""));
    if (!reader) return std::unexpected(open_error_reply(reader.error()));
    const std::span<unsigned char> buffer = copy_buffer(rec.size);
    unsigned char* buf = buffer.data();
    std::uint64_t skipped = 0;
    while (skipped < offset) {
        if (pp::request_cancelled()) return std::unexpected(pp::cancelled_error());
        auto n = (*reader)->read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), offset - skipped)));
        if (!n) return fail(PluginErrorKind::Other, n.error().text);
        if (*n == 0) return fail(PluginErrorKind::Other, fmt::format("member ends before window offset {}", offset));
        skipped += *n;
    }
    ZORVIK_TRY_ASSIGN(auto target, pp::open_local_target(local_destination, offset, create));
    // A copy that fails its checks was never a good copy: a file this
    // request made and wrote from its start is removed again.
    auto failed = [&](PluginError e) -> pp::PluginResult<void> {
        target.reset();
        if (create && offset == 0) ::unlink(local_destination.c_str());
        return std::unexpected(std::move(e));
    };
    std::uint64_t copied = 0;
    // A window that reaches the end of the entry reads on to the end, so
    // that the size, CRC and authentication checks run.
    const bool to_end = length >= rec.size || offset >= rec.size - length;
    while (true) {
        std::size_t want = buffer.size();
        if (!to_end) {
            if (copied >= length) break;
            want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - copied));
        }
        auto n = (*reader)->read(buf, want);
        if (!n) return failed(PluginError{PluginErrorKind::Other, n.error().text});
        if (*n == 0) break;
        std::size_t take = *n;
        if (to_end && copied + take > length) take = static_cast<std::size_t>(length - std::min(length, copied));
        if (auto w = base::write_all(target.get(), std::string_view(reinterpret_cast<const char*>(buf), take)); !w) {
            return failed(PluginError::from_errno(w.error()));
        }
        copied += *n;
        // Between pieces: a cancelled copy stops here (an entry that came
        // in one piece is done).
        if (copied < rec.size && pp::request_cancelled()) return failed(pp::cancelled_error());
    }
    if (const int err = target.close(); err != 0) return failed(PluginError::from_errno(err));
    return {};
}

// ---- read streams ----

namespace {

// Pumps one entry into its stream. A failure ends the stream with the
// error reply a read of the entry would have given, kind and all.
void read_stream_worker(const ArchiveHandle& file, ZipRecord record, const std::string& password,
                        pp::StreamSender sender) {
    auto reader = EntryReader::open(file, record, password);
    if (!reader) {
        sender.send(std::unexpected(open_error_reply(reader.error())));
        return;
    }
    EntryReader& r = **reader;
    pp::pump_chunks(
        [&r, &record](char* buf, std::size_t len) -> std::expected<std::size_t, pp::StreamError> {
            auto n = r.read(reinterpret_cast<unsigned char*>(buf), len);
            if (!n) return std::unexpected(entry_read_error(record, n.error()));
            return *n;
        },
        sender);
}

}  // namespace

pp::PluginResult<std::uint64_t> ZipPlugin::open_read_stream(const std::string& path) {
    prepare_lookup(pp::normalize_vfs_path(path));
    if (auto e = guards()) return std::unexpected(*e);
    ZORVIK_TRY_ASSIGN(auto found, file_record(path));
    auto [id, sender] = streams.register_stream();
    try {
        std::thread(read_stream_worker, file, *found, password.value_or(""), std::move(sender)).detach();
    } catch (const std::exception& e) {
        streams.close(id);
        return fail(PluginErrorKind::Other, fmt::format("cannot start a read stream: {}", e.what()));
    }
    return id;
}

pp::PluginResult<std::string> ZipPlugin::read_stream_next(std::uint64_t stream_id) {
    pp::StreamReceiver* rx = streams.find(stream_id);
    if (rx == nullptr) return fail(PluginErrorKind::Other, fmt::format("unknown stream {}", stream_id));
    auto msg = rx->recv();
    if (!msg) {
        streams.close(stream_id);
        return std::string();
    }
    if (msg->has_value()) return std::move(**msg);
    streams.close(stream_id);
    return std::unexpected(std::move(msg->error()).reply());
}

pp::PluginResult<void> ZipPlugin::close_read_stream(std::uint64_t stream_id) {
    streams.close(stream_id);
    return {};
}
}  // namespace zorvik::zipvane
