/*
 * Tests that a ThreadPool grows, shrinks and outlives a throwing job, and that run_guarded gives
 * up when its stop flag is set. Latches hold jobs at a known point.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "zorvik/base/guarded.hpp"
#include "zorvik/base/thread_pool.hpp"

using namespace zorvik::base;
using namespace std::chrono_literals;

TEST(ThreadPool, GrowsForBlockingJobsUpToTheLimit) {
    ThreadPool pool({3, 1000ms, "test"});
    std::latch started(3);
    std::latch release(1);
    std::atomic<int> done = 0;
    // Four blocking jobs meet a limit of three, so the fourth can run only after release lets
    // another one end.
    for (int i = 0; i < 4; ++i)
        pool.spawn([&] {
            started.count_down();
            release.wait();
            ++done;
        });
    started.wait();  // three run at once although each blocks
    EXPECT_EQ(pool.thread_count(), 3u);
    release.count_down();
    while (done < 4) std::this_thread::sleep_for(1ms);
}

TEST(ThreadPool, IdleThreadsEndAndAThrowingJobDoesNotKillThePool) {
    ThreadPool pool({2, 20ms, "test"});
    std::atomic<int> ran = 0;
    pool.spawn([] { throw std::runtime_error("boom"); });
    pool.spawn([&] { ++ran; });
    // Polls for at most 200 times 5 ms, so a pool that keeps its threads fails the checks below
    // instead of hanging.
    for (int i = 0; i < 200 && (ran == 0 || pool.thread_count() > 0); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(RunGuarded, ReturnsTheResultOrStopsEarly) {
    ThreadPool pool;
    std::atomic<bool> stop = false;
    EXPECT_EQ(run_guarded(pool, [] { return 42; }, stop), 42);

    std::latch release(1);
    std::thread setter([&] {
        std::this_thread::sleep_for(30ms);
        stop = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    // The job cannot end by itself, so only the flag can end this call.
    auto r = run_guarded(pool, [&release] { release.wait(); return 1; }, stop, 10ms);
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    setter.join();
    release.count_down();
}
