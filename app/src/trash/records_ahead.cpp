/*
 * Keeps a queue of paths and has one thread reserve trash records for its front entries while the
 * caller moves others. add() appends, the writer loop reserves at most kAhead entries, and trash()
 * takes its path out of the queue and finishes the reservation. mutex_ guards the queue, started_
 * and the entry flags; the folder work itself runs outside it.
 */
#include "trash/records_ahead.hpp"

#include <algorithm>

namespace zorvik::trash {

// writer_ is the last member, so the mutex and the queue exist before its thread starts.
RecordsAhead::RecordsAhead(TrashContext context)
    : context_(std::move(context)), writer_([this] { write_records(); }) {}

RecordsAhead::~RecordsAhead() {
    // Declared outside the lock so that the reservations are destroyed after the join, with the
    // mutex free.
    std::deque<std::shared_ptr<Entry>> gone;
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        for (auto& e : entries_) e->dropped = true;
        gone.swap(entries_);
    }
    changed_.notify_all();
    writer_.join();
    // `gone` drops the records written and not used.
}

void RecordsAhead::add(std::vector<std::string> paths) {
    {
        std::lock_guard lock(mutex_);
        for (auto& p : paths) {
            auto e = std::make_shared<Entry>();
            e->path = std::move(p);
            entries_.push_back(std::move(e));
        }
    }
    changed_.notify_all();
}

std::size_t RecordsAhead::pending() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void RecordsAhead::write_records() {
    for (;;) {
        std::shared_ptr<Entry> e;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return quit_ || (started_ < entries_.size() && started_ < kAhead); });
            if (quit_) break;
            e = entries_[started_++];
            e->started = true;
        }
        // Runs unlocked, so add() and trash() need not wait for the disk; the shared pointer keeps
        // the entry alive if it leaves the queue.
        auto reserved = reserve_trash(e->path, context_);
        {
            std::lock_guard lock(mutex_);
            if (!e->dropped) {
                e->result.emplace(std::move(reserved));
                e->done = true;
            }
        }
        // A reservation passed over meanwhile drops its record here.
        changed_.notify_all();
    }
    // Nothing of this thread's stays open.
    forget_open_folders();
}

std::expected<TrashedItem, TrashError> RecordsAhead::trash(const std::string& path) {
    std::vector<std::shared_ptr<Entry>> passed;
    std::shared_ptr<Entry> mine;
    {
        std::unique_lock lock(mutex_);
        const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->path == path; });
        if (it != entries_.end()) {
            for (auto k = entries_.begin(); k != it; ++k) {
                (*k)->dropped = true;
                passed.push_back(*k);
            }
            const std::size_t n = static_cast<std::size_t>(it - entries_.begin());
            entries_.erase(entries_.begin(), it);
            // With 5 started and the path at index 2, 3 stay started, and taking the path itself
            // leaves 2; at index 7 the count stops at 0.
            started_ -= std::min(started_, n);
            mine = entries_.front();
            if (!mine->started) {
                // Not reached yet: this path is trashed the one-step way.
                mine.reset();
            } else {
                // The wait releases the mutex: add() may append meanwhile, but the front must stay
                // this entry for the pop below.
                changed_.wait(lock, [&] { return mine->done || quit_; });
            }
            entries_.pop_front();
            if (started_ > 0) --started_;
            if (mine && !mine->done) mine.reset();
        }
    }
    changed_.notify_all();
    passed.clear();  // their records go
    if (!mine) return trash_path(path, context_);
    auto& reserved = *mine->result;
    // A failed reservation is the answer; the one-step way is not tried after it.
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    return finish_trash(std::move(*reserved), context_);
}

}  // namespace zorvik::trash
