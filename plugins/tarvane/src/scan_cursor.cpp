#include "scan_cursor.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "tar_index.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/log.hpp"

namespace zorvik::tarvane {

namespace {

constexpr std::string_view kLog = "zorvik::tarvane::scan_cursor";
constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
// A pass jumps to a restart point when that saves decompressing this much.
constexpr std::uint64_t kJumpGain = 32u << 20;
// Passes a cursor keeps open at once (each holds a decoder and its thread).
constexpr std::size_t kMaxPasses = 4;

void finish(CursorRequest& r) {
    r.done->store(true);
    r.reply = plugin_protocol::StreamSender();
}

// The terminal state: every request gets the same error until the plugin
// drops this cursor.
void cursor_fail_all(base::Receiver<CursorRequest>& requests, CursorRequest r, const std::string& text,
                     std::atomic<bool>& failed) {
    log::debug(kLog, "cursor failed", {{"error", text}});
    failed.store(true);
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
                     std::shared_ptr<const std::vector<codec::RestartPoint>> points, const std::shared_ptr<Spill>& spill,
                     std::shared_ptr<std::atomic<bool>> failed) {
    auto first = requests.recv();
    if (!first) return;
    CursorRequest r = std::move(*first);
    // Where a pass for the request's entry starts: the nearest restart point
    // before its headers (a plain archive seeks straight to them).
    auto start_for = [&](const CursorRequest& req) {
        if (compression == TarCompression::None) return PassStart{nullptr, req.header_offset};
        return pass_start_for(*points, req.header_offset);
    };
    // Without restart points a pass from the start keeps the whole stream;
    // with them a pass keeps the entries it goes by (below).
    Spill* tee = points->empty() ? spill.get() : nullptr;

    // The passes open: each stays where it stopped, so that a request for an
    // entry between two of them continues the one before it instead of
    // decoding again (a copy of a folder asks for its files folder by folder,
    // the archive holds them depth first).
    struct Parked {
        std::unique_ptr<TarPass> pass;
        std::uint64_t n = 0;        // the number of the next entry its reader yields
        std::uint64_t used = 0;     // when it last served a request
        bool keeping = false;       // it keeps the entries it goes by
    };
    std::vector<Parked> passes;
    std::uint64_t clock = 0;
    auto open_for = [&](const CursorRequest& req) -> std::expected<Parked*, std::string> {
        log::debug(kLog, "new pass", {{"archive", archive_path}});
        ZORVIK_TRY_ASSIGN(auto opened, open_tar_pass(archive_path, compression, false, start_for(req), tee));
        if (passes.size() >= kMaxPasses) {
            auto oldest = std::min_element(passes.begin(), passes.end(),
                                           [](const Parked& x, const Parked& y) { return x.used < y.used; });
            passes.erase(oldest);
        }
        Parked p;
        p.pass = std::move(opened);
        p.n = req.entry_number;
        // The data of an entry a pass goes by on its way to a request is kept
        // in the spill: a request for it later is served from there. (A pass
        // that keeps the whole stream keeps them already.)
        p.keeping = !tee && spill && compression != TarCompression::None && spill->keeps_entries_of(p.pass->fd.get());
        passes.push_back(std::move(p));
        return &passes.back();
    };
    // The pass for a request: the one stopped nearest before its entry,
    // unless a restart point lies far past it; else a new one.
    auto pass_for = [&](const CursorRequest& req) -> std::expected<Parked*, std::string> {
        Parked* best = nullptr;
        for (auto& p : passes) {
            if (p.n <= req.entry_number && (!best || p.n > best->n)) best = &p;
        }
        if (best && best->n < req.entry_number) {
            PassStart ahead = start_for(req);
            if (ahead.point && ahead.point->output_offset > best->pass->reader->position() + kJumpGain) best = nullptr;
        }
        if (best) return best;
        return open_for(req);
    };

    std::string buf(plugin_protocol::kStreamChunkSize, '\0');
    auto keep_passed = [&](Parked& p, const TarEntry& e) -> std::expected<void, std::string> {
        if (!p.keeping || e.sparse || e.stored_size == 0 || spill->holds(e.data_offset, e.stored_size)) return {};
        std::uint64_t at = e.data_offset;
        bool written = true;
        for (;;) {
            ZORVIK_TRY_ASSIGN(auto got, p.pass->reader->read_data(buf.data(), buf.size()));
            if (got == 0) break;
            written = written && spill->write_entry_data(at, buf.data(), got);
            at += got;
        }
        if (written && at == e.data_offset + e.stored_size) {
            spill->entry_kept(e.data_offset, e.stored_size);
        } else {
            p.keeping = spill->keeps_entries_of(p.pass->fd.get());
        }
        return {};
    };
    for (;;) {
        // A request whose receiver is gone is answered without reading on.
        if (r.reply.is_closed()) {
            finish(r);
            auto next = requests.recv();
            if (!next) return;
            r = std::move(*next);
            continue;
        }
        auto chosen = pass_for(r);
        if (!chosen) return cursor_fail_all(requests, std::move(r), chosen.error(), *failed);
        Parked& p = **chosen;
        p.used = ++clock;
        TarReader& reader = *p.pass->reader;
        auto entry = reader.next();
        std::uint64_t number = p.n++;
        if (!entry) return cursor_fail_all(requests, std::move(r), entry.error(), *failed);
        if (!*entry) return cursor_fail_all(requests, std::move(r), "entry past end of archive", *failed);
        if (number < r.entry_number) {
            // Passed by: kept, or its data skipped by the reader.
            if (auto kept = keep_passed(p, **entry); !kept) {
                return cursor_fail_all(requests, std::move(r), kept.error(), *failed);
            }
            continue;
        }

        std::string found = tar_entry_key(**entry);
        if (found != r.expected) {
            // Format before the request moves into the call: argument order is unspecified.
            std::string text = fmt::format("archive changed on disk: expected {}, found {}", r.expected, found);
            return cursor_fail_all(requests, std::move(r), text, *failed);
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
    bool failed = cursor.failed && cursor.failed->load();
    if (cursor.channel && !current_busy && (!failed || req.entry_number >= cursor.next)) {
        if (cursor.channel->send(req)) {
            cursor.next = req.entry_number + 1;
            return cursor.generation;
        }
    }
    auto [tx, rx] = base::make_channel<CursorRequest>(kUnbounded);
    auto now_failed = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread(tar_scan_cursor, std::move(rx), archive_path, compression, points, spill, now_failed).detach();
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
    cursor.failed = std::move(now_failed);
    cursor.next = req.entry_number + 1;
    return ++cursor.generation;
}

}  // namespace zorvik::tarvane
