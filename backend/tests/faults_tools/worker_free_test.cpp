// Commands that hand their printer work to the blocking pool leave their
// worker thread at once: with more of them held in a slow lp than the worker
// pool has threads, an unrelated worker task still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "../cups/capture.h"
#include "shell/commands.h"
#include "shell/registry.h"
#include "spooler.h"
#include "support/pools.h"

namespace mirevale::testing {
namespace {

using namespace std::chrono_literals;

struct CountingSink : shell::AnswerSink {
    explicit CountingSink(std::atomic<int>& n, std::mutex& m, std::vector<std::string>& r)
        : count(n), mutex(m), replies(r) {}
    void resolve(const std::string& payload) override { record(payload); }
    void reject(const std::string& error) override { record("rejected: " + error); }
    void record(const std::string& text) {
        std::lock_guard lock(mutex);
        replies.push_back(text);
        ++count;
    }
    std::atomic<int>& count;
    std::mutex& mutex;
    std::vector<std::string>& replies;
};

TEST(WorkerFree, DrawerAndCutCommandsDoNotHoldAWorkerWhileLpIsSlow) {
    set_lp_modes(LpMode::wait, LpMode::pass);
    CaptureWatch watch;
    std::atomic<int> answered{0};
    std::mutex mutex;
    std::vector<std::string> replies;
    shell::Executor executor{[](std::function<void()> t) { worker_pool().post(std::move(t)); },
                             [](std::function<void()> t) { t(); }};
    shell::CommandRegistry registry(shell::make_command_bodies(), executor, shell::make_deferred_command_bodies());

    const int commands = static_cast<int>(worker_pool().thread_count()) + 2;
    for (int i = 0; i < commands; ++i) {
        const char* name = i % 2 == 0 ? "open_drawer" : "cut_paper";
        ASSERT_TRUE(registry.handle(name, {{"printerName", "POS80"}, {"pinValue", true}},
                                    std::make_shared<CountingSink>(answered, mutex, replies)));
    }
    // Every command now waits in lp. Were each holding its worker thread, this
    // task would find none free.
    auto unrelated = worker_pool().submit([&answered] { return answered.load(); });
    ASSERT_EQ(unrelated.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(unrelated.get(), 0) << "no drawer or cut command can have ended before lp was let go";

    release_lp();
    for (int i = 0; i < 600 && answered.load() < commands; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(answered.load(), commands);
    std::lock_guard lock(mutex);
    int drawers = 0;
    for (const std::string& reply : replies) {
        if (reply == R"({"message":"Cash drawer opened successfully on printer POS80","success":true})") {
            ++drawers;
        } else {
            EXPECT_EQ(reply, R"({"message":"Paper cut successfully on printer POS80","success":true})");
        }
    }
    EXPECT_EQ(drawers, (commands + 1) / 2);
    EXPECT_EQ(watch.next("POS80", static_cast<std::size_t>(commands)).size(), static_cast<std::size_t>(commands));
    set_lp_modes(LpMode::pass, LpMode::pass);
}

}  // namespace
}  // namespace mirevale::testing
