// The two thread pools: the worker pool that runs asynchronous commands and the
// poll, and the blocking pool for print steps, image and PDF work. A task given
// a time limit is awaited with wait_for; when the limit passes the caller goes
// on and the task finishes on its own (its result is dropped).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace mirevale {

class ThreadPool {
public:
    // min_threads run from the start; more are started on demand up to max_threads
    // (max_threads == min_threads gives a fixed pool).
    ThreadPool(unsigned min_threads, unsigned max_threads);
    ~ThreadPool();  // finishes queued tasks, then joins
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> task);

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

// Process-wide pools, created on first use.
ThreadPool& worker_pool();
ThreadPool& blocking_pool();

}  // namespace mirevale
