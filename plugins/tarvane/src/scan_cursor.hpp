// The scan cursor: a background pass over a compressed archive that serves
// entry data in archive order, so copies in order decompress it once.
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
    std::uint64_t next = 0;        // entry number after the last one asked
    std::uint64_t generation = 0;  // grows with every new cursor
};

// Hands `req` to the current cursor, or to a new one (a new pass from the
// start) when there is none, when the entry is at or before the last one
// asked, when the cursor has ended, or when `current_busy` says the cursor
// may be held up by an earlier stream nobody reads. Never fails: problems
// arrive on the reply channel. Returns the generation that took it.
// A new cursor starts at the restart point nearest before its first entry,
// and a cursor jumps ahead to one when an entry lies far ahead.
std::uint64_t cursor_request(CursorHandle& cursor, const std::string& archive_path, TarCompression compression,
                             const std::shared_ptr<const std::vector<codec::RestartPoint>>& points,
                             const std::shared_ptr<Spill>& spill, CursorRequest req, bool current_busy);

// The body of a cursor thread.
// Passes from the archive's start keep the stream in `spill` (when there is one).
void tar_scan_cursor(base::Receiver<CursorRequest> requests, std::string archive_path, TarCompression compression,
                     std::shared_ptr<const std::vector<codec::RestartPoint>> points, const std::shared_ptr<Spill>& spill);

}  // namespace zorvik::tarvane
