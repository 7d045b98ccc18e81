// Runs tasks deterministically for tests: blocking work runs inline when the
// test asks for it, timers fire when the fake clock is advanced, window
// operations are recorded. Messages go to `deliver` one at a time.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "app/task.hpp"

namespace zorvik::app {

template <class M>
class TestRuntime {
public:
    using Deliver = std::function<Task<M>(M)>;

    explicit TestRuntime(Deliver deliver) : deliver_(std::move(deliver)) {}

    // Takes a task's items: Now messages are queued, timers scheduled, work
    // and streams kept until run_pending(), window operations recorded.
    void submit(Task<M> task) {
        for (auto& item : task.take()) {
            std::visit(
                [&](auto& it) {
                    using T = std::decay_t<decltype(it)>;
                    if constexpr (std::is_same_v<T, typename Task<M>::Now>) {
                        queue_.push_back(std::move(it.message));
                    } else if constexpr (std::is_same_v<T, typename Task<M>::After>) {
                        timers_.emplace(now_ + it.delay, std::move(it.message));
                    } else if constexpr (std::is_same_v<T, typename Task<M>::Run>) {
                        work_.push_back(std::move(it.work));
                    } else if constexpr (std::is_same_v<T, typename Task<M>::Stream>) {
                        streams_.push_back(std::move(it.work));
                    } else if constexpr (std::is_same_v<T, typename Task<M>::ReadClipboard>) {
                        queue_.push_back(it.answer(clipboard));
                    } else {
                        if (it.kind == WindowOpKind::WriteClipboard) clipboard = it.text;
                        window_ops.push_back(it);
                    }
                },
                item);
        }
    }

    // Hands one message to the state and takes the task it returns.
    void send(M message) {
        queue_.push_back(std::move(message));
        drain();
    }

    // Delivers every queued message, and those their tasks queue at once.
    void drain() {
        while (!queue_.empty()) {
            M m = std::move(queue_.front());
            queue_.pop_front();
            submit(deliver_(std::move(m)));
        }
    }

    // Runs the blocking work and streams started so far (and those their
    // answers start), delivering every answer. Returns how many ran.
    std::size_t run_pending() {
        std::size_t ran = 0;
        drain();
        while (!work_.empty() || !streams_.empty()) {
            if (!work_.empty()) {
                auto w = std::move(work_.front());
                work_.pop_front();
                queue_.push_back(run_guarded<M>(w));
            } else {
                auto s = std::move(streams_.front());
                streams_.pop_front();
                auto sink = [&](M m) {
                    queue_.push_back(std::move(m));
                    return true;
                };
                run_guarded_stream<M>([&] { s(sink); }, sink);
            }
            ++ran;
            drain();
        }
        return ran;
    }

    // Moves the fake clock and fires the timers that fall due, in order.
    void advance(std::chrono::milliseconds by) {
        const auto until = now_ + by;
        for (;;) {
            auto it = timers_.begin();
            if (it == timers_.end() || it->first > until) break;
            now_ = it->first;
            M m = std::move(it->second);
            timers_.erase(it);
            queue_.push_back(std::move(m));
            drain();
        }
        now_ = until;
    }

    std::chrono::milliseconds now() const { return now_; }
    std::size_t pending_work() const { return work_.size() + streams_.size(); }
    std::size_t pending_timers() const { return timers_.size(); }

    std::vector<WindowOp> window_ops;
    std::optional<std::string> clipboard;

private:
    Deliver deliver_;
    std::deque<M> queue_;
    std::deque<std::function<M()>> work_;
    std::deque<std::function<void(const std::function<bool(M)>&)>> streams_;
    std::multimap<std::chrono::milliseconds, M> timers_;
    std::chrono::milliseconds now_{0};
};

}  // namespace zorvik::app
