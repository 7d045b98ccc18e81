/*
 * Runs blocking jobs on detached threads that start on demand and leave after waiting idle for
 * options_.keep_alive. spawn queues a job, then wakes a waiting thread or starts another, up to
 * max_threads; worker_loop takes jobs in order. The queue, both counters and stopping_ are guarded
 * by mutex_. Detached threads cannot be joined, so the destructor waits for threads_ to reach
 * zero.
 */
#include "zorvik/base/thread_pool.hpp"

#include <pthread.h>

#include <exception>
#include <thread>

#include "zorvik/base/log.hpp"

namespace zorvik::base {

ThreadPool::ThreadPool() : ThreadPool(Options{}) {}

ThreadPool::ThreadPool(Options options) : options_(std::move(options)) {
    if (options_.max_threads == 0) options_.max_threads = 1;
}

ThreadPool::~ThreadPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_done_.wait(lock, [&] { return threads_ == 0; });
}

void ThreadPool::spawn(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // The queue already holds the new job, and a woken thread counts as idle until it gets the
    // lock. So idle threads are compared with all queued jobs: one idle thread and two jobs start
    // a second thread.
    if (idle_ >= queue_.size() || threads_ >= options_.max_threads) {
        wake_.notify_one();
        return;
    }
    ++threads_;
    try {
        std::thread([this] { worker_loop(); }).detach();
    } catch (const std::system_error&) {
        --threads_;
        if (threads_ == 0) {
            // No thread can run it: run nothing silently would lose work, so
            // keep it queued for the next thread that starts.
            log::error("zorvik::base", "failed to start a pool thread");
        }
    }
}

std::size_t ThreadPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void ThreadPool::worker_loop() {
    {
        // Linux allows 15 bytes and a terminator in a thread name; a longer one would be refused
        // whole.
        std::string name = options_.name.substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            // Looked at only when the queue is empty, so a worker finishes the queued jobs before
            // it stops.
            if (stopping_) break;
            ++idle_;
            bool woke = wake_.wait_for(lock, options_.keep_alive, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;  // idle too long
            continue;
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            log::error("zorvik::base", "blocking task failed", {{"error", e.what()}});
        } catch (...) {
            log::error("zorvik::base", "blocking task failed", {{"error", "unknown exception"}});
        }
        // Destroys what the job captured while the lock is free, so a destructor that calls spawn
        // cannot deadlock.
        job = nullptr;
        lock.lock();
    }
    --threads_;
    if (threads_ == 0) all_done_.notify_all();
}

ThreadPool& ThreadPool::shared() {
    // Never destroyed: tasks may still run while the process exits.
    static ThreadPool* pool = new ThreadPool(Options{512, std::chrono::milliseconds(10'000), "blocking"});
    return *pool;
}

}  // namespace zorvik::base
