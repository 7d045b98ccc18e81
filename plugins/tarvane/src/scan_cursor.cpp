#include "scan_cursor.hpp"

#include <thread>

#include <fmt/format.h>

#include "tar_index.hpp"
#include "zorvik/base/log.hpp"

namespace zorvik::tarvane {

namespace {

constexpr std::string_view kLog = "zorvik::tarvane::scan_cursor";
constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

void finish(CursorRequest& r) {
    r.done->store(true);
    r.reply = plugin_protocol::StreamSender();
}

// The terminal state: every request gets the same error until the plugin
// drops this cursor.
void cursor_fail_all(base::Receiver<CursorRequest>& requests, CursorRequest r, const std::string& text) {
    log::debug(kLog, "cursor failed", {{"error", text}});
    for (;;) {
        r.reply.send(std::unexpected(text));
        finish(r);
        auto next = requests.recv();
        if (!next) return;
        r = std::move(*next);
    }
}

}  // namespace

void tar_scan_cursor(base::Receiver<CursorRequest> requests, std::string archive_path, TarCompression compression) {
    auto first = requests.recv();
    if (!first) return;
    CursorRequest r = std::move(*first);
    log::debug(kLog, "new pass", {{"archive", archive_path}});
    auto pass = open_tar_pass(archive_path, compression);
    if (!pass) return cursor_fail_all(requests, std::move(r), pass.error());
    TarReader& reader = *(*pass)->reader;

    std::string buf(plugin_protocol::kStreamChunkSize, '\0');
    std::uint64_t n = 0;  // entries taken so far
    for (;;) {
        // A request whose receiver is gone, or one for an entry already passed,
        // is answered without reading on.
        if (r.reply.is_closed() || r.entry_number < n) {
            if (!r.reply.is_closed()) {
                r.reply.send(std::unexpected(fmt::format("cursor already past entry {}", r.entry_number)));
            }
            finish(r);
            auto next = requests.recv();
            if (!next) return;
            r = std::move(*next);
            continue;
        }
        auto entry = reader.next();
        std::uint64_t number = n++;
        if (!entry) return cursor_fail_all(requests, std::move(r), entry.error());
        if (!*entry) return cursor_fail_all(requests, std::move(r), "entry past end of archive");
        if (number < r.entry_number) continue;  // skipped; the reader passes its data by

        std::string found = tar_entry_key(**entry);
        if (found != r.expected) {
            return cursor_fail_all(requests, std::move(r),
                                   fmt::format("archive changed on disk: expected {}, found {}", r.expected, found));
        }
        for (;;) {
            auto got = reader.read_data(buf.data(), buf.size());
            if (!got) {
                r.reply.send(std::unexpected(got.error()));
                break;
            }
            if (*got == 0) break;
            if (!r.reply.send(std::string(buf.data(), *got))) break;
        }
        finish(r);
        auto next = requests.recv();
        if (!next) return;
        r = std::move(*next);
    }
}

std::uint64_t cursor_request(CursorHandle& cursor, const std::string& archive_path, TarCompression compression,
                             CursorRequest req, bool current_busy) {
    if (cursor.channel && req.entry_number >= cursor.next && !current_busy) {
        if (cursor.channel->send(req)) {
            cursor.next = req.entry_number + 1;
            return cursor.generation;
        }
    }
    auto [tx, rx] = base::make_channel<CursorRequest>(kUnbounded);
    try {
        std::thread(tar_scan_cursor, std::move(rx), archive_path, compression).detach();
    } catch (const std::system_error& e) {
        // No thread: the request cannot be served.
        req.reply.send(std::unexpected(std::string("scan cursor failed to start")));
        finish(req);
        cursor.channel.reset();
        return ++cursor.generation;
    }
    if (!tx.send(req)) {
        req.reply.send(std::unexpected(std::string("scan cursor failed to start")));
        finish(req);
    }
    cursor.channel = std::move(tx);  // the old cursor ends at its next wait
    cursor.next = req.entry_number + 1;
    return ++cursor.generation;
}

}  // namespace zorvik::tarvane
