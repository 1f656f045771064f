/*
 * Tests ThreadPool, built here as ThreadPool(minimum, maximum[, idle time]). submit returns a
 * future that carries the task's result or exception, and post returns nothing. Tasks share
 * atomics with the test body, and the eventually helper polls for states reached on pool threads.
 * Together the tests cover an abandoned future, a throwing task, the thread cap, growth on demand
 * and shrinking back after idle time, draining the queue on destruction, and the process-wide
 * worker_pool and blocking_pool.
 */
#include "support/pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace mirevale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until `done` holds, at most `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
    // Polling every 2 ms instead of blocking means a condition that never holds fails after the
    // limit (5 s by default) instead of hanging the test run.
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(ThreadPool, TimedOutTaskFinishesOnItsOwnWithoutBlockingAnyone) {
    // A minimum of 0 means the pool holds no standing thread, so this task runs only if the pool
    // starts a thread on demand.
    ThreadPool pool(0, 8);
    std::atomic<bool> finished{false};
    std::atomic<bool> release{false};
    const auto start = Clock::now();
    {
        // The task spins until release is set, so it is still running when the 50 ms wait times
        // out and when the future goes out of scope.
        auto future = pool.submit([&] {
            while (!release) std::this_thread::sleep_for(1ms);
            finished = true;
            return 42;
        });
        EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
        // The caller goes on; dropping the future does not wait for the task.
    }
    // Leaving the scope in under 1 s shows that the future's destruction did not wait for the
    // still-spinning task.
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(finished);

    // Other work still runs while the abandoned task holds its thread.
    auto quick = pool.submit([] { return std::string("quick"); });
    ASSERT_EQ(quick.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(quick.get(), "quick");

    // Setting release lets the abandoned task finish on its own, and eventually confirms that it
    // does even though no future is held for it.
    release = true;
    EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

TEST(ThreadPool, ResultsAndExceptionsReachTheFuture) {
    ThreadPool pool(2, 2);
    auto value = pool.submit([] { return 7; });
    // The explicit int return type makes this a future<int>, even though the body only throws.
    auto error = pool.submit([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(value.get(), 7);
    EXPECT_THROW(error.get(), std::runtime_error);
    // A posted task that throws does not take its thread down.
    pool.post([] { throw std::runtime_error("dropped"); });
    EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
    // The count stays at 2 after the throwing post, so the fixed pool still has both threads.
    EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(ThreadPool, FixedPoolRunsAtMostItsThreadsAtOnce) {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> done{0};
    {
        ThreadPool pool(3, 3);
        for (int i = 0; i < 30; ++i) {
            pool.post([&] {
                // The compare-exchange loop records the highest concurrency seen. It retries only
                // while this task's count is above the stored peak, so a larger peak written by
                // another task is never lowered.
                const int now = ++running;
                int seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(2ms);
                --running;
                ++done;
            });
        }
        EXPECT_EQ(pool.thread_count(), 3u);
    }
    // The pool was destroyed at the closing brace above, and all 30 posted tasks have run by the
    // time done is read.
    EXPECT_EQ(done.load(), 30);
    EXPECT_LE(peak.load(), 3);
}

TEST(ThreadPool, BlockingPoolGrowsOnDemandUpToItsCapAndShrinksWhenIdle) {
    // One standing thread, at most four, and threads above one end after 100 ms of idle time.
    ThreadPool pool(1, 4, 100ms);
    EXPECT_EQ(pool.thread_count(), 1u);
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    for (int i = 0; i < 6; ++i) {
        pool.post([&] {
            ++started;
            while (!release) std::this_thread::sleep_for(1ms);
        });
    }
    // Six tasks are posted, but each holds its thread until release, so only four can start.
    EXPECT_TRUE(eventually([&] { return started.load() == 4; }));
    // The extra 50 ms gives any queued task time to start, so a count still at 4 shows that the
    // other two are waiting.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started.load(), 4);  // the cap holds; two wait in the queue
    EXPECT_EQ(pool.thread_count(), 4u);
    release = true;
    EXPECT_TRUE(eventually([&] { return started.load() == 6; }));
    // Threads above the minimum end after the idle time.
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 1u; }));
    // After shrinking to one thread, the pool still runs new work.
    EXPECT_EQ(pool.submit([] { return 5; }).get(), 5);
}

TEST(ThreadPool, DestructorDrainsTheQueue) {
    std::atomic<int> count{0};
    {
        // A single thread gets 200 queued posts. The destructor at the scope's end must run every
        // one of them rather than drop them.
        ThreadPool pool(1, 1);
        for (int i = 0; i < 200; ++i) {
            pool.post([&] {
                std::this_thread::sleep_for(50us);
                ++count;
            });
        }
    }
    EXPECT_EQ(count.load(), 200);
}

TEST(ThreadPool, ProcessWidePools) {
    // The same address on repeated calls shows that each accessor returns one shared instance.
    EXPECT_EQ(&worker_pool(), &worker_pool());
    EXPECT_EQ(&blocking_pool(), &blocking_pool());
    EXPECT_GE(worker_pool().thread_count(), 4u);
    EXPECT_EQ(worker_pool().submit([] { return 1; }).get(), 1);
    EXPECT_EQ(blocking_pool().submit([] { return 2; }).get(), 2);
}

}  // namespace
}  // namespace mirevale
