// A growable pool of threads for blocking work: a thread is started when no
// idle one is free (up to a maximum), and idle threads end after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace zorvik::base {

class ThreadPool {
public:
    struct Options {
        std::size_t max_threads = 512;
        std::chrono::milliseconds keep_alive{10'000};
        std::string name = "blocking";
    };

    ThreadPool();
    explicit ThreadPool(Options options);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Runs every queued job, then waits for all threads to end.
    ~ThreadPool();

    // Queues `job`; it runs on a pool thread. Exceptions thrown by a job are
    // caught and logged, never propagated.
    void spawn(std::function<void()> job);

    // Threads alive right now (for tests).
    std::size_t thread_count() const;

    // The process-wide pool used for blocking work.
    static ThreadPool& shared();

private:
    void worker_loop();

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_done_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace zorvik::base
