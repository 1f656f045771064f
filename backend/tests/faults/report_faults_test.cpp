// The service's report endpoint fails (an error status, a reset connection, a
// stall longer than the request limit) while printing goes on, then recovers:
// every order is printed once, reported "done" once the service answers, and
// never reported "failed".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "config/log.h"
#include "fake_service.h"
#include "faults.h"
#include "jobs/journal.h"
#include "jobs/poll.h"
#include "order_service.h"

namespace mirevale::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct FaultCase {
    std::string name;
    ReportFault fault;
    std::chrono::milliseconds stall{0};
};

std::vector<std::string> skip_reasons(const json& summary) {
    std::vector<std::string> reasons;
    for (const json& result : summary["processed_jobs"]) reasons.push_back(result.value("reason", "-"));
    return reasons;
}

TEST(ReportFaultsTest, OrdersPrintOnceAndAreReportedDoneWhenTheServiceRecovers) {
    ASSERT_TRUE(cups_server_ready());
    const std::vector<FaultCase> cases = {
        {"error status", ReportFault::error_500},
        {"reset", ReportFault::reset},
        {"stall", ReportFault::stall, 1500ms},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        clear_logs_for_testing();
        ConfigHome home;
        home.write_config(kFaultsConfig);
        OrderService service(numbered_orders(1, 3));
        service.set_report_fault(c.fault, c.stall);
        CaptureWatch watch;

        std::atomic<int> steps{0};
        jobs::PollOptions options{jobs::real_print_engine(), 500ms, jobs::kPrintStepLimit};
        auto print = options.engine.run_print_step;
        options.engine.run_print_step = [&](auto kind, const auto& payload, const auto& printer, auto limit, const auto& hooks) {
            ++steps;
            return print(kind, payload, printer, limit, hooks);
        };
        auto poll = [&] { return jobs::poll_print_jobs(service.base_url(), "venue-key", options); };

        // Printed, but the service never took the reports: the orders stay pending.
        Result<json> first = poll();
        ASSERT_TRUE(first.ok()) << first.error();
        EXPECT_EQ(first.value()["message"], "Processed 3 jobs: 3 successful, 0 failed, 0 skipped");
        EXPECT_EQ(service.pending_ids(), (std::vector<std::string>{"1", "2", "3"}));
        const std::string file = (home.config_dir() / std::string(jobs::kJournalFileName)).string();
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // What a restarted program would find in the file.
        EXPECT_EQ(jobs::JobJournal(file).owed(service.base_url()).value().size(), 3u);
        const auto logged = log_messages();
        EXPECT_NE(std::find(logged.begin(), logged.end(),
                            "📝 Job 2 was printed; its 'done' report is sent again at the next polls"),
                  logged.end());

        // Handed out again while the endpoint still fails: not printed again.
        Result<json> second = poll();
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_EQ(second.value()["message"], "Processed 3 jobs: 0 successful, 0 failed, 3 skipped");
        EXPECT_EQ(skip_reasons(second.value()),
                  std::vector<std::string>(3, "Printed before; 'done' report not delivered yet"));

        // The service recovers: "done" goes through and nothing prints.
        service.set_report_fault(ReportFault::none);
        clear_logs_for_testing();
        Result<json> third = poll();
        ASSERT_TRUE(third.ok()) << third.error();
        EXPECT_EQ(skip_reasons(third.value()), std::vector<std::string>(3, "Printed before; 'done' report sent again"));
        const std::string url = service.base_url() + "/api/print-jobs/1";
        const auto resent = log_messages();
        // Owed reports go out after the poll's new jobs, never between them.
        const std::vector<std::string> expected_lines = {
            "Validating job 1 of 3",
            "🔁 Job 1 was printed before; sending its 'done' report again instead of printing it",
            "Validating job 2 of 3", "Validating job 3 of 3", "Updating job status to 'done' at: " + url,
            "✅ Job status updated to 'done'"};
        auto at = resent.begin();
        for (const std::string& line : expected_lines) {
            at = std::find(at, resent.end(), line);
            ASSERT_NE(at, resent.end()) << line;
        }
        EXPECT_TRUE(jobs::JobJournal(file).owed(service.base_url()).value().empty());

        Result<json> fourth = poll();
        ASSERT_TRUE(fourth.ok()) << fourth.error();
        EXPECT_EQ(fourth.value()["message"], "No jobs pending");

        EXPECT_EQ(steps.load(), 3);
        EXPECT_EQ(tickets_per_order(watch, 3), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
        using Accepted = std::map<std::string, std::vector<std::string>>;
        EXPECT_EQ(service.accepted(), (Accepted{{"1", {"done"}}, {"2", {"done"}}, {"3", {"done"}}}));
    }
}

}  // namespace
}  // namespace mirevale::testing
