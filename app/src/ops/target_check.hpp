// The existence check of transfer targets on a file system other than the
// local disk, run before a copy or move is queued so that conflicts can be
// settled first. The window wraps the answer in its own message.
#pragma once

#include <cstdint>
#include <vector>

#include "ops/job.hpp"

namespace zorvik::ops {

struct CheckedTransferItem {
    VfsTransferItem item;
    bool exists = false;
};

// What the check answers: the items in request order with their flags and
// the two panel sides to reload when a job ends, passed through unchanged.
struct TargetsChecked {
    std::vector<CheckedTransferItem> items;
    std::uint8_t refresh_first = 2;
    std::uint8_t refresh_second = 2;
};

// Blocking: one Vfs::stat per item, in order, on the item's own target file
// system. A target exists when the stat answers; every failure counts as
// absent (the job itself refuses anything but a missing target later).
TargetsChecked target_check_task(std::vector<VfsTransferItem> items, std::uint8_t refresh_first,
                                 std::uint8_t refresh_second);

}  // namespace zorvik::ops
