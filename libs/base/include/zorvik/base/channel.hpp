// A bounded multi-producer channel. The channel closes when the last Sender is
// dropped (or close() is called); a Receiver then drains what is left and
// sees the end. Dropping the Receiver makes further sends fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zorvik::base {

// Full can pass once the receiver takes a value, while Closed is final: nothing here ever clears
// `closed` or sets `receiver_alive` back to true. Either way the value handed to try_send is gone,
// because it was taken by value.
enum class TrySend { Sent, Full, Closed };

namespace detail {
// The state both ends share through a shared_ptr, so it outlives whichever end goes first. Apart
// from `capacity`, which is not written after construction, its data is read and changed only with
// `mutex` held.
template <class T>
struct ChannelState {
    // A capacity of 0 becomes 1; with 0 the test `items.size() < capacity` could never hold and
    // send would wait until the channel closed.
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> items;
    std::size_t capacity;
    // Counts the Sender objects that hold this state, not threads; the channel closes when it
    // falls back to 0.
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool closed = false;

    // The caller holds `mutex`. Both sides are woken in full, since a waiting receiver and every
    // blocked sender must see the flag. Queued items stay for the receiver to drain.
    void close_locked() {
        closed = true;
        not_empty.notify_all();
        not_full.notify_all();
    }
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    // Goes through the counting constructor, so a copy keeps the channel open by itself.
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender& operator=(const Sender& other) {
        // Without this test, assigning the last sender to itself would drop it and close the
        // channel.
        if (this != &other) {
            drop();
            state_ = other.state_;
            if (state_) {
                std::lock_guard lock(state_->mutex);
                ++state_->senders;
            }
        }
        return *this;
    }
    // The count moves along with the pointer: it stays the same, and the emptied `other` has
    // nothing to drop.
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // Blocks while the channel is full. False when the channel is closed or
    // the receiver is gone; the value is then dropped.
    bool send(T value) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        state_->not_full.wait(lock, [&] {
            return state_->closed || !state_->receiver_alive ||
                   state_->items.size() < state_->capacity;
        });
        // The wait also ends on closing, so this is tested again; a closed channel refuses the
        // value even when there is room.
        if (state_->closed || !state_->receiver_alive) return false;
        state_->items.push_back(std::move(value));
        state_->not_empty.notify_one();
        return true;
    }

    TrySend try_send(T value) {
        if (!state_) return TrySend::Closed;
        std::lock_guard lock(state_->mutex);
        if (state_->closed || !state_->receiver_alive) return TrySend::Closed;
        if (state_->items.size() >= state_->capacity) return TrySend::Full;
        state_->items.push_back(std::move(value));
        state_->not_empty.notify_one();
        return TrySend::Sent;
    }

    // Closes the channel for every sender.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->close_locked();
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed || !state_->receiver_alive;
    }

private:
    void drop() {
        if (!state_) return;
        {
            // The inner scope releases the lock before reset(), which may free the state and the
            // mutex in it.
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->close_locked();
        }
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    // Written out because a defaulted move would let go of the old channel without clearing
    // `receiver_alive`, leaving its blocked senders waiting.
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    // Blocks until a value arrives; nothing once the channel is closed and empty.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        // Closing ends the wait but does not discard items: with 2 left, the next two calls return
        // them and the third returns nothing.
        state_->not_empty.wait(lock, [&] { return !state_->items.empty() || state_->closed; });
        return pop_locked();
    }

    // Like recv, waiting at most `timeout`. `timed_out` tells a time-out
    // apart from the end of the channel.
    std::optional<T> recv_for(std::chrono::milliseconds timeout, bool* timed_out = nullptr) {
        if (timed_out) *timed_out = false;
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        // wait_for answers with the predicate's last result, so a value that arrives just as the
        // time runs out is still returned.
        bool ready = state_->not_empty.wait_for(
            lock, timeout, [&] { return !state_->items.empty() || state_->closed; });
        if (!ready) {
            if (timed_out) *timed_out = true;
            return std::nullopt;
        }
        return pop_locked();
    }

    // Never waits for a value. An empty answer means either nothing yet or the end; finished()
    // tells which.
    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    // True once the channel is closed and every value has been taken.
    bool finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed && state_->items.empty();
    }

private:
    // The caller holds `mutex`. One removal frees one place, so one blocked sender is woken.
    std::optional<T> pop_locked() {
        if (state_->items.empty()) return std::nullopt;
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        state_->not_full.notify_one();
        return value;
    }
    void drop() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            // Unread values are destroyed here, not kept until the last sender lets go of the
            // state.
            state_->items.clear();
            state_->not_full.notify_all();
        }
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    // The Sender's constructor raises the count from 0 to 1, so the channel starts open with one
    // sender; further producers copy that one.
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zorvik::base
