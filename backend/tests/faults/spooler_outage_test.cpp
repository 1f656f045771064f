// The spooler stops in the middle of a batch and comes back before the next
// poll: the orders it could not take stay unreported and print on the next
// poll; none is reported "failed", none prints twice, none is lost.
#include <gtest/gtest.h>

#include <atomic>

#include "config/log.h"
#include "fake_service.h"
#include "faults.h"
#include "jobs/poll.h"
#include "order_service.h"

namespace mirevale::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Brings the spooler back even when the test fails half-way.
struct SpoolerGuard {
    bool stopped = false;
    ~SpoolerGuard() {
        if (stopped) start_spooler();
    }
};

TEST(SpoolerOutageTest, JobsTheSpoolerCouldNotTakePrintOnTheNextPoll) {
    ASSERT_TRUE(cups_server_ready());
    clear_logs_for_testing();
    constexpr int kOrders = 24;
    constexpr int kBeforeOutage = 8;
    ConfigHome home;
    home.write_config(kFaultsConfig);
    OrderService service(numbered_orders(1, kOrders));
    CaptureWatch watch;
    SpoolerGuard guard;

    // The outage starts just before the ninth print step of the first poll.
    std::atomic<int> steps{0};
    jobs::PollOptions options{jobs::real_print_engine(), 2s, jobs::kPrintStepLimit};
    auto print = options.engine.run_print_step;
    options.engine.run_print_step = [&](auto kind, const auto& payload, const auto& printer, auto limit, const auto& hooks) {
        if (++steps == kBeforeOutage + 1) guard.stopped = stop_spooler();
        return print(kind, payload, printer, limit, hooks);
    };

    Result<json> first = jobs::poll_print_jobs(service.base_url(), "venue-key", options);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(guard.stopped);
    EXPECT_EQ(first.value()["message"], "Processed 24 jobs: 8 successful, 16 failed, 0 skipped");
    const std::vector<std::string> pending = service.pending_ids();
    ASSERT_EQ(pending.size(), 16u);
    EXPECT_EQ(pending.front(), "9");
    const auto logged = log_messages();
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "⚠️ Printer 'E2E' is not available: job not reported, the next poll tries it again"),
              logged.end());

    ASSERT_TRUE(start_spooler());
    guard.stopped = false;
    Result<json> second = jobs::poll_print_jobs(service.base_url(), "venue-key", options);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second.value()["message"], "Processed 16 jobs: 16 successful, 0 failed, 0 skipped");

    Result<json> third = jobs::poll_print_jobs(service.base_url(), "venue-key", options);
    ASSERT_TRUE(third.ok()) << third.error();
    EXPECT_EQ(third.value()["message"], "No jobs pending");

    std::map<int, int> once;
    std::map<std::string, std::vector<std::string>> done;
    for (int n = 1; n <= kOrders; ++n) {
        once[n] = 1;
        done[std::to_string(n)] = {"done"};
    }
    EXPECT_EQ(tickets_per_order(watch, kOrders), once);
    EXPECT_EQ(service.accepted(), done);
}

}  // namespace
}  // namespace mirevale::testing
