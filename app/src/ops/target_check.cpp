/*
 * Asks each item's target file system whether the destination exists and pairs the answer with the
 * item.
 */
#include "ops/target_check.hpp"

#include <utility>

namespace zorvik::ops {

TargetsChecked target_check_task(std::vector<VfsTransferItem> items, std::uint8_t refresh_first,
                                 std::uint8_t refresh_second) {
    TargetsChecked out;
    out.refresh_first = refresh_first;
    out.refresh_second = refresh_second;
    out.items.reserve(items.size());
    for (auto& item : items) {
        // A null file system counts as absent. The answer is taken before the item is moved from.
        bool exists = item.destination_vfs && item.destination_vfs->stat(item.destination).has_value();
        out.items.push_back({std::move(item), exists});
    }
    return out;
}

}  // namespace zorvik::ops
