// Runs one blocking task on the shared pool and waits for it. An
// exception escaping the work ends it abnormally; the caller then gets the
// description of that failure instead of a result.
#pragma once

#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "zorvik/base/thread_pool.hpp"

namespace zorvik::ops {

template <class F>
auto run_blocking(F work) -> std::expected<std::invoke_result_t<F&>, std::string> {
    using R = std::invoke_result_t<F&>;
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<R> value;
        std::string failure;
    };
    auto slot = std::make_shared<Slot>();
    auto body = [slot, work = std::move(work)]() mutable {
        std::optional<R> result;
        std::string failure;
        try {
            result.emplace(work());
        } catch (const std::bad_alloc&) {
            failure = "task failed: out of memory";
        } catch (const std::exception& e) {
            failure = std::string("task failed: ") + e.what();
        } catch (...) {
            failure = "task failed: unknown error";
        }
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(result);
        slot->failure = std::move(failure);
        slot->finished = true;
        slot->done.notify_all();
    };
    try {
        base::ThreadPool::shared().spawn(std::move(body));
    } catch (const std::exception& e) {
        return std::unexpected(std::string("task failed: ") + e.what());
    }
    std::unique_lock lock(slot->mutex);
    slot->done.wait(lock, [&] { return slot->finished; });
    if (!slot->value) return std::unexpected(slot->failure);
    return std::move(*slot->value);
}

}  // namespace zorvik::ops
