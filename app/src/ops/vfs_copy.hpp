// Copy and move jobs whose source and destination are reached through the
// Vfs interface: counting, the walk of each item's tree, the copy of one
// file by the best method both sides offer, and the removal of a move's
// sources once everything was copied.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ops/job.hpp"
#include "ops/throttle.hpp"
#include "zorvik/base/guarded.hpp"

namespace zorvik::ops {

struct VfsJobContext {
    CancelFlags flags;
    EventSender events;
    // One throttle for every progress report of the job: at most one per 50 ms.
    std::shared_ptr<ProgressThrottle> throttle = std::make_shared<ProgressThrottle>();
};

inline constexpr std::uint64_t kVfsChunk = 4ull * 1024 * 1024;
inline constexpr std::uint64_t kTransferWindow = 16ull * 1024 * 1024;
// The whole-file method holds a file in memory: larger files are refused.
inline constexpr std::uint64_t kWholeFileCap = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kOverrunFloor = 4ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kOverrunSlack = 64ull * 1024 * 1024;
// Deeper trees are taken for a symbolic-link loop.
inline constexpr std::size_t kMaxWalkDepth = 256;

// The whole job after the engine's first Preparing event.
JobOutcome run_vfs_transfer(const std::vector<VfsTransferItem>& items, const VfsJobContext& ctx);

// True for an error that says the path does not exist: NotFound, or an OS
// error "no such file or directory". Every other error leaves it unknown.
bool is_not_found(const vfs::VfsError& error);

// Refuses an item that would copy onto or into its own source.
std::expected<void, std::string> check_vfs_target(const VfsTransferItem& item);

// A Vfs call raced with the stop flag (looked at every 50 ms, and first):
// nothing when the stop won; the abandoned call finishes on the pool, and a
// plugin doing its work is asked to stop it.
template <class F>
auto guarded_call(const CancelFlags& flags, F work) {
    return base::run_guarded(
        base::ThreadPool::shared(),
        [stop = flags.stop, work = std::move(work)]() mutable {
            const vfs::StopScope scope(stop);
            return work();
        },
        *flags.stop, std::chrono::milliseconds(50));
}

}  // namespace zorvik::ops
