#include "scan_cursor.hpp"

#include <thread>

#include <fmt/format.h>

#include "tar_index.hpp"
#include "zorvik/base/log.hpp"

namespace zorvik::tarvane {

namespace {

constexpr std::string_view kLog = "zorvik::tarvane::scan_cursor";
constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
// A pass jumps to a restart point when that saves decompressing this much.
constexpr std::uint64_t kJumpGain = 8u << 20;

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

void tar_scan_cursor(base::Receiver<CursorRequest> requests, std::string archive_path, TarCompression compression,
                     std::shared_ptr<const std::vector<codec::RestartPoint>> points, const std::shared_ptr<Spill>& spill) {
    auto first = requests.recv();
    if (!first) return;
    CursorRequest r = std::move(*first);
    // Where a pass for the request's entry starts: the nearest restart point
    // before its headers (a plain archive seeks straight to them).
    auto start_for = [&](const CursorRequest& req) {
        if (compression == TarCompression::None) return PassStart{nullptr, req.header_offset};
        return pass_start_for(*points, req.header_offset);
    };
    log::debug(kLog, "new pass", {{"archive", archive_path}});
    PassStart start = start_for(r);
    auto opened = open_tar_pass(archive_path, compression, false, start, spill.get());
    if (!opened) return cursor_fail_all(requests, std::move(r), opened.error());
    std::unique_ptr<TarPass> pass = std::move(*opened);
    std::uint64_t n = r.entry_number;  // the number of the next entry the reader yields

    std::string buf(plugin_protocol::kStreamChunkSize, '\0');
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
        if (r.entry_number > n) {
            // Far ahead: start again at a restart point past the entries in between.
            PassStart ahead = start_for(r);
            std::uint64_t here = pass->reader->position();
            if (ahead.point && ahead.point->output_offset > here + kJumpGain) {
                auto moved = open_tar_pass(archive_path, compression, false, ahead);
                if (!moved) return cursor_fail_all(requests, std::move(r), moved.error());
                pass = std::move(*moved);
                n = r.entry_number;
            }
        }
        TarReader& reader = *pass->reader;
        auto entry = reader.next();
        std::uint64_t number = n++;
        if (!entry) return cursor_fail_all(requests, std::move(r), entry.error());
        if (!*entry) return cursor_fail_all(requests, std::move(r), "entry past end of archive");
        if (number < r.entry_number) continue;  // skipped; the reader passes its data by

        std::string found = tar_entry_key(**entry);
        if (found != r.expected) {
            // Format before the request moves into the call: argument order is unspecified.
            std::string text = fmt::format("archive changed on disk: expected {}, found {}", r.expected, found);
            return cursor_fail_all(requests, std::move(r), text);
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
                             const std::shared_ptr<const std::vector<codec::RestartPoint>>& points,
                             const std::shared_ptr<Spill>& spill, CursorRequest req, bool current_busy) {
    if (cursor.channel && req.entry_number >= cursor.next && !current_busy) {
        if (cursor.channel->send(req)) {
            cursor.next = req.entry_number + 1;
            return cursor.generation;
        }
    }
    auto [tx, rx] = base::make_channel<CursorRequest>(kUnbounded);
    try {
        std::thread(tar_scan_cursor, std::move(rx), archive_path, compression, points, spill).detach();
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
