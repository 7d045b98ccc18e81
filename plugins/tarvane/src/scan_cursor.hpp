// The scan cursor: background passes over a compressed archive that serve
// entry data, so that a copy of many entries decompresses it about once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spill.hpp"
#include "tar_codec.hpp"
#include "zorvik/base/channel.hpp"
#include "zorvik/plugin_protocol/packer.hpp"

namespace zorvik::tarvane {

struct CursorRequest {
    plugin_protocol::StreamSender reply;
    std::string expected;       // the key the index recorded for the entry
    std::uint64_t entry_number = 0;
    std::uint64_t header_offset = 0;  // where the entry's headers start in the tar stream
    // Set by the cursor once it is done with this request (the reply's
    // sending end is dropped, or about to be): it will not wait on it again.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// The request loop's handle on the current cursor.
struct CursorHandle {
    std::optional<base::Sender<CursorRequest>> channel;
    std::uint64_t next = 0;  // entry number after the last one asked
    // Set by the cursor when it failed for good: it answers every request
    // with its error, until a request for an earlier entry replaces it.
    std::shared_ptr<std::atomic<bool>> failed;
    std::uint64_t generation = 0;  // grows with every new cursor
};

// Hands `req` to the current cursor, or to a new one when there is none,
// when the cursor has ended, when it failed and the entry is at or before
// the last one asked, or when `current_busy` says the cursor may be held up
// by an earlier stream nobody reads. Never fails: problems arrive on
// the reply channel. Returns the generation that took it.
// A cursor serves a request from the pass it has open nearest before the
// entry; it opens a new pass, at the restart point nearest before the entry,
// when none is before it or a restart point lies far past them. Entries a
// pass goes by keep their data in the spill, when there is one.
std::uint64_t cursor_request(CursorHandle& cursor, const std::string& archive_path, TarCompression compression,
                             const std::shared_ptr<const std::vector<codec::RestartPoint>>& points,
                             const std::shared_ptr<Spill>& spill, CursorRequest req, bool current_busy);

// The body of a cursor thread.
// Passes from the archive's start keep the stream in `spill` (when there is one).
// `failed` is set when it fails for good.
void tar_scan_cursor(base::Receiver<CursorRequest> requests, std::string archive_path, TarCompression compression,
                     std::shared_ptr<const std::vector<codec::RestartPoint>> points, const std::shared_ptr<Spill>& spill,
                     std::shared_ptr<std::atomic<bool>> failed);

}  // namespace zorvik::tarvane
