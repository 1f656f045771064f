// The two thread pools: the worker pool that runs asynchronous commands and the
// poll, and the blocking pool for print steps, image and PDF work. A task given
// a time limit is awaited with wait_for; when the limit passes the caller goes
// on and the task finishes on its own (its result is dropped).
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace mirevale {

class ThreadPool {
public:
    // min_threads run from the start; more are started on demand up to max_threads
    // (max_threads == min_threads gives a fixed pool). A thread above min_threads
    // that found no work for idle_timeout ends.
    ThreadPool(unsigned min_threads, unsigned max_threads,
               std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
    ~ThreadPool();  // finishes queued tasks, then joins
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a task. An exception that escapes a posted task is dropped (submit()
    // keeps it in the future instead).
    void post(std::function<void()> task);

    // Threads alive right now (for tests and diagnostics).
    unsigned thread_count() const;

    template <typename F>
    auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Process-wide pools, created on first use and never destroyed (an abandoned
// task may still be running when the program ends; exit must not wait for it).
// Worker pool: fixed, max(4, hardware threads). Blocking pool: 0 to 512 threads,
// idle ones ending after 10 s.
ThreadPool& worker_pool();
ThreadPool& blocking_pool();

// The text of a task that ended with an exception: its what(), or "unknown failure".
std::string describe_task_failure(std::exception_ptr error);

}  // namespace mirevale
