/*
 * Keeps the submitted files in one queue of slots and hands their outcomes back in queue order,
 * whatever order the tests end in. The walking thread appends gathered files and pops finished
 * ones off the front; workers claim runs just behind those already taken and mark them ready. The
 * mutex guards the queue, its counters and the stop flag, while the gathered and due lists belong
 * to the walking thread alone. `finish` must run before destruction, or outcomes still queued are
 * never released.
 */
#include "scan_pool.hpp"

#include <sched.h>

#include <algorithm>

namespace zorvik::search {

unsigned scan_worker_count() {
    unsigned n = 0;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    // May also give 0 when the count is unknown; the clamp below turns that into one worker.
    if (n == 0) n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, kMaxScanWorkers);
}

ScanPool::ScanPool(std::vector<ContentMatcher> matchers, Scan scan, Release release, std::size_t max_waiting)
    : matchers_(std::move(matchers)), scan_(std::move(scan)), release_(std::move(release)),
      max_waiting_(std::max<std::size_t>(max_waiting, 1)) {
    threads_.reserve(matchers_.size());
    // Each thread keeps a reference into `matchers_`, so that vector must not grow or shrink while
    // threads run.
    for (auto& m : matchers_) threads_.emplace_back([this, &m] { work(m); });
}

ScanPool::~ScanPool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_cv_.notify_all();
    // A worker completes the run it holds before it sees `stop_`; slots nobody took are dropped
    // untested.
    for (auto& t : threads_) t.join();
}

void ScanPool::submit(ScanJob job) {
    if (gathered_.empty()) first_gathered_ = std::chrono::steady_clock::now();
    gathered_.push_back(std::move(job));
    if (gathered_.size() >= kGather) {
        flush();
        release_front(max_waiting_);
    } else {
        flush_if_waited();
    }
}

void ScanPool::flush_if_waited() {
    if (gathered_.empty() || std::chrono::steady_clock::now() - first_gathered_ < kGatherWait) return;
    flush();
    release_front(max_waiting_);
}

void ScanPool::flush() {
    if (gathered_.empty()) return;
    bool wake;
    {
        std::lock_guard lock(mutex_);
        for (ScanJob& job : gathered_) slots_.push_back(Slot{ScanResult{std::move(job), {}}, false});
        untaken_.store(slots_.size() - taken_, std::memory_order_relaxed);
        // Workers still looking are not counted in `idle_`; they notice the new files through
        // `untaken_` or when they recheck under the lock.
        wake = idle_ > 0;
    }
    gathered_.clear();
    // One wake-up; a worker that leaves files behind wakes the next.
    if (wake) work_cv_.notify_one();
}

void ScanPool::finish() { release_front(1); }

void ScanPool::release_front(std::size_t keep) {
    std::unique_lock lock(mutex_);
    while (true) {
        due_.clear();
        while (!slots_.empty() && slots_.front().ready) {
            due_.push_back(std::move(slots_.front().result));
            slots_.pop_front();
            // `taken_` counts from the front, so it shrinks with each pop; a ready slot was always
            // taken first.
            --taken_;
        }
        if (!due_.empty()) {
            // Workers can take and finish files while the callback runs.
            lock.unlock();
            release_(due_);
            lock.lock();
            continue;  // more may have become ready meanwhile
        }
        if (slots_.size() + gathered_.size() < keep) return;
        if (!gathered_.empty()) {
            // Nothing may wait for files still in the walker's hands.
            lock.unlock();
            flush();
            lock.lock();
            continue;
        }
        // The front exists here: nothing is gathered and at least `keep` slots remain, so `keep`
        // must not be 0.
        done_cv_.wait(lock, [&] { return slots_.front().ready; });
    }
}

void ScanPool::work(ContentMatcher& matcher) {
    // How often a worker that found nothing looks again before it sleeps
    // (some tens of microseconds: about what a few small files take).
    constexpr int kLooks = 200;
    std::vector<Slot*> mine;
    std::unique_lock lock(mutex_);
    while (true) {
        if (!stop_ && taken_ == slots_.size()) {
            lock.unlock();
            for (int i = 0; i < kLooks && untaken_.load(std::memory_order_relaxed) == 0; ++i) std::this_thread::yield();
            lock.lock();
        }
        ++idle_;
        work_cv_.wait(lock, [&] { return stop_ || taken_ < slots_.size(); });
        --idle_;
        if (stop_) return;
        // A share of what waits, so that the others get theirs too.
        const std::size_t waiting = slots_.size() - taken_;
        // With 8 workers, 100 waiting files give a share of 12, 3 give 1, and 400 give 50, cut to
        // 16.
        const std::size_t take = std::clamp<std::size_t>(waiting / matchers_.size(), 1, kMaxTake);
        mine.clear();
        for (std::size_t i = 0; i < take; ++i) mine.push_back(&slots_[taken_ + i]);
        taken_ += take;
        untaken_.store(slots_.size() - taken_, std::memory_order_relaxed);
        if (taken_ < slots_.size() && idle_ > 0) work_cv_.notify_one();
        lock.unlock();
        // No lock is needed: a slot that is not ready is never popped, and no other worker has it.
        for (Slot* slot : mine) {
            ScanDone& done = slot->result.done;
            try {
                done.outcome = scan_(matcher, slot->result.job);
            } catch (...) {
                // The hook filled this thread's slot before the unwinding began.
                done.panicked = true;
                done.snapshot = take_panic_snapshot();
            }
        }
        lock.lock();
        for (Slot* slot : mine) slot->ready = true;
        // A run is contiguous, so only its first slot can be the front the walking thread waits
        // for.
        if (mine.front() == &slots_.front()) done_cv_.notify_one();
    }
}

}  // namespace zorvik::search
