#include "support/pools.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace mirevale {

struct ThreadPool::State {
    std::mutex mutex;
    std::condition_variable work;  // a task was queued, or the pool stops
    std::deque<std::function<void()>> queue;
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread::id> retired;  // ended on their own; joined by the next post or the destructor
    unsigned min_threads = 0;
    unsigned max_threads = 0;
    std::chrono::milliseconds idle_timeout{0};
    unsigned idle = 0;
    bool stopping = false;

    // Called with the lock held.
    void start_thread(const std::shared_ptr<State>& self) {
        std::thread t([self] { self->run(); });
        const auto id = t.get_id();
        threads.emplace(id, std::move(t));
    }

    // Called with the lock held: takes the threads that ended, to be joined outside it.
    std::vector<std::thread> take_retired() {
        std::vector<std::thread> out;
        for (const auto id : retired) {
            auto it = threads.find(id);
            if (it != threads.end()) {
                out.push_back(std::move(it->second));
                threads.erase(it);
            }
        }
        retired.clear();
        return out;
    }

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            if (!queue.empty()) {
                auto task = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                try {
                    task();
                } catch (...) {
                    // Nothing to report to: a posted task owns its errors.
                }
                task = nullptr;  // destroy captures outside the lock
                lock.lock();
                continue;
            }
            if (stopping) break;
            ++idle;
            const bool woke = work.wait_for(lock, idle_timeout, [this] { return !queue.empty() || stopping; });
            --idle;
            if (!woke && threads.size() - retired.size() > min_threads) {
                retired.push_back(std::this_thread::get_id());
                return;
            }
        }
    }
};

ThreadPool::ThreadPool(unsigned min_threads, unsigned max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
    state_->min_threads = min_threads;
    state_->max_threads = std::max({max_threads, min_threads, 1u});
    state_->idle_timeout = idle_timeout;
    std::lock_guard lock(state_->mutex);
    for (unsigned i = 0; i < min_threads; ++i) state_->start_thread(state_);
}

ThreadPool::~ThreadPool() {
    std::map<std::thread::id, std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->work.notify_all();
    }
    // Workers drain the queue before they end; none is started any more.
    while (true) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->threads.empty()) break;
            threads.swap(state_->threads);
            state_->retired.clear();
        }
        for (auto& [id, t] : threads) t.join();
        threads.clear();
    }
}

void ThreadPool::post(std::function<void()> task) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(state_->mutex);
        ended = state_->take_retired();
        state_->queue.push_back(std::move(task));
        // More queued tasks than idle threads to take them: grow while allowed.
        if (state_->queue.size() > state_->idle && state_->threads.size() < state_->max_threads) {
            state_->start_thread(state_);
        }
        state_->work.notify_one();
    }
    for (auto& t : ended) t.join();
}

unsigned ThreadPool::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<unsigned>(state_->threads.size() - state_->retired.size());
}

ThreadPool& worker_pool() {
    static ThreadPool* pool = [] {
        const unsigned n = std::max(4u, std::thread::hardware_concurrency());
        return new ThreadPool(n, n);
    }();
    return *pool;
}

ThreadPool& blocking_pool() {
    static ThreadPool* pool = new ThreadPool(0, 512, std::chrono::seconds(10));
    return *pool;
}

std::string describe_task_failure(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace mirevale
