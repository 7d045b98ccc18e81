// Runs tasks deterministically for tests: blocking work runs inline when the
// test asks for it, timers fire when the fake clock is advanced, window
// operations are recorded; the clipboard and the file chooser answer with
// what the test put in them. Messages go to `deliver` one at a time.
// Keyed subscriptions are started and stopped by key like the window's
// runtime does: timer sources fire on the fake clock; source functions run
// on their own threads, and what they send waits in an inbox until the test
// calls take_source_messages() (or wait_for_source_message()).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zorvik/runtime/task.hpp"

namespace zorvik::runtime {

template <class M>
class TestRuntime {
public:
    using Deliver = std::function<Task<M>(M)>;

    explicit TestRuntime(Deliver deliver) : deliver_(std::move(deliver)) {}
    TestRuntime(const TestRuntime&) = delete;
    TestRuntime& operator=(const TestRuntime&) = delete;
    ~TestRuntime() {
        for (auto& [key, sub] : subscriptions_) stop(sub);
    }

    // Starts the sources whose key is new and stops those no longer listed.
    void set_subscriptions(std::vector<Subscription<M>> list) {
        apply_subscriptions<M>(
            subscriptions_, std::move(list), [this](const std::string& key, Subscription<M> sub) { start(key, std::move(sub)); },
            [](Running& r) { stop(r); });
    }

    std::vector<std::string> subscription_keys() const {
        std::vector<std::string> keys;
        for (const auto& [key, sub] : subscriptions_) keys.push_back(key);
        return keys;
    }

    // Delivers what the running sources sent so far; returns how many.
    std::size_t take_source_messages() {
        std::deque<M> got;
        {
            std::lock_guard lock(inbox_->mutex);
            got.swap(inbox_->messages);
        }
        const std::size_t n = got.size();
        for (auto& m : got) queue_.push_back(std::move(m));
        drain();
        return n;
    }

    // Waits until a source sent something (at most `timeout`), then
    // delivers it. False when nothing came in time.
    bool wait_for_source_message(std::chrono::milliseconds timeout) {
        {
            std::unique_lock lock(inbox_->mutex);
            if (!inbox_->cv.wait_for(lock, timeout, [&] { return !inbox_->messages.empty(); })) return false;
        }
        take_source_messages();
        return true;
    }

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
                    } else if constexpr (std::is_same_v<T, typename Task<M>::ChooseFile>) {
                        file_choosers.push_back(it.title);
                        queue_.push_back(it.answer(chosen_file));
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

    // Moves the fake clock and fires the timers that fall due, in order
    // (one-shot timers of tasks and the interval timers of subscriptions).
    void advance(std::chrono::milliseconds by) {
        const auto until = now_ + by;
        for (;;) {
            auto it = timers_.begin();
            Running* tick = nullptr;
            for (auto& [key, sub] : subscriptions_) {
                if (sub.interval && sub.next_due <= until && (!tick || sub.next_due < tick->next_due)) tick = &sub;
            }
            const bool timer_due = it != timers_.end() && it->first <= until;
            if (!timer_due && !tick) break;
            if (timer_due && (!tick || it->first <= tick->next_due)) {
                now_ = it->first;
                M m = std::move(it->second);
                timers_.erase(it);
                queue_.push_back(std::move(m));
            } else {
                now_ = tick->next_due;
                tick->next_due += *tick->interval;
                queue_.push_back(tick->message());
            }
            drain();
        }
        now_ = until;
    }

    std::chrono::milliseconds now() const { return now_; }
    std::size_t pending_work() const { return work_.size() + streams_.size(); }
    std::size_t pending_timers() const { return timers_.size(); }

    std::vector<WindowOp> window_ops;
    std::optional<std::string> clipboard;
    // What the file chooser answers (nothing: cancelled), and the titles of
    // the choosers shown.
    std::optional<std::string> chosen_file;
    std::vector<std::string> file_choosers;

private:
    struct Inbox {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<M> messages;
    };

    struct Running {
        std::optional<std::chrono::milliseconds> interval;
        std::chrono::milliseconds next_due{0};
        std::function<M()> message;
        std::shared_ptr<std::atomic<bool>> stop_flag;
        std::thread thread;
    };

    void start(const std::string& key, Subscription<M> sub) {
        Running r;
        if (sub.interval) {
            r.interval = sub.interval;
            r.next_due = now_ + *sub.interval;
            r.message = std::move(sub.message);
        } else if (sub.source) {
            r.stop_flag = std::make_shared<std::atomic<bool>>(false);
            r.thread = std::thread([inbox = inbox_, stop = r.stop_flag, source = std::move(sub.source)] {
                auto sink = [&](M m) {
                    if (stop->load()) return false;
                    std::lock_guard lock(inbox->mutex);
                    inbox->messages.push_back(std::move(m));
                    inbox->cv.notify_all();
                    return true;
                };
                run_guarded_stream<M>([&] { source(sink, [&] { return stop->load(); }); }, sink);
            });
        }
        subscriptions_.emplace(key, std::move(r));
    }

    static void stop(Running& r) {
        if (r.stop_flag) r.stop_flag->store(true);
        if (r.thread.joinable()) r.thread.join();
    }

    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::map<std::string, Running> subscriptions_;
    Deliver deliver_;
    std::deque<M> queue_;
    std::deque<std::function<M()>> work_;
    std::deque<std::function<void(const std::function<bool(M)>&)>> streams_;
    std::multimap<std::chrono::milliseconds, M> timers_;
    std::chrono::milliseconds now_{0};
};

}  // namespace zorvik::runtime
