// Runs blocking work on the pool while the caller watches a stop flag: the
// caller returns as soon as the work is done or the flag is seen set. Work
// that is abandoned keeps running on the pool and its result is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "zorvik/base/thread_pool.hpp"

namespace zorvik::base {

// The result of `work()`, or nothing when `stop` was seen set first. `stop`
// is looked at every `poll` while the work runs. The work must own
// everything it touches (capture by value or shared pointer).
template <class F>
auto run_guarded(ThreadPool& pool, F work, const std::atomic<bool>& stop,
                 std::chrono::milliseconds poll = std::chrono::milliseconds(50))
    -> std::optional<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<R> value;
    };
    if (stop.load(std::memory_order_acquire)) return std::nullopt;
    auto slot = std::make_shared<Slot>();
    pool.spawn([slot, work = std::move(work)]() mutable {
        R result = work();
        std::lock_guard lock(slot->mutex);
        slot->value.emplace(std::move(result));
        slot->done.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    while (!slot->value) {
        if (stop.load(std::memory_order_acquire)) return std::nullopt;
        slot->done.wait_for(lock, poll);
    }
    return std::move(slot->value);
}

}  // namespace zorvik::base
