#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/log.h"
#include "platform/windows/print_step.h"
#include "printing/cancel.h"
#include "support/pools.h"

namespace mirevale::windows::test {
namespace {

using namespace std::chrono_literals;
using printing::PrintStepOutcome;

std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (const std::string& line : get_latest_logs()) out.push_back(line.substr(line.find("] ") + 2));
    return out;
}

// A gate the test opens; every wait on it is bounded.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 10s, [this] { return open; });
    }
};

struct Call {
    std::string route;
    std::string printer;
    std::string payload;
    std::thread::id thread;
};

class PrintStepTest : public ::testing::Test {
protected:
    void SetUp() override { clear_logs_for_testing(); }

    PrintRoutes routes(Status answer = ok_status()) {
        PrintRoutes r;
        auto record = [this, answer](std::string route) {
            return [this, answer, route](const std::string& printer, const std::string& payload) -> Status {
                const std::lock_guard<std::mutex> lock(mutex_);
                calls_.push_back({route, printer, payload, std::this_thread::get_id()});
                return answer;
            };
        };
        r.pdf = record("pdf");
        r.image = record("image");
        r.text = record("text");
        r.submit = [this](std::function<Status()> task) { return pool_.submit(std::move(task)); };
        return r;
    }

    std::vector<Call> calls() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    ThreadPool pool_{1, 4};
    std::mutex mutex_;
    std::vector<Call> calls_;
};

TEST_F(PrintStepTest, KindChoosesRouteLineAndThread) {
    struct Case {
        std::string kind;
        std::string payload;
        std::string route;
        std::string line;
        bool on_caller_thread;
    };
    const std::vector<Case> cases = {
        {"pdf", "https://x.test/a.pdf", "pdf", "🖨️ Printing PDF from URL: https://x.test/a.pdf", false},
        {"image", "https://x.test/a.png", "image", "🖨️ Printing image from URL: https://x.test/a.png", false},
        {"text", "https://x.test/looks-like-a-url", "text", "🖨️ Printing regular text content", true},
    };
    for (const Case& c : cases) {
        calls_.clear();
        clear_logs_for_testing();
        const printing::PrintStepResult r = run_print_step_limited(c.kind, c.payload, "Bar Printer", routes(), 10s);
        EXPECT_EQ(r.outcome, PrintStepOutcome::printed) << c.kind;
        ASSERT_EQ(calls().size(), 1u);
        EXPECT_EQ(calls()[0].route, c.route);
        EXPECT_EQ(calls()[0].printer, "Bar Printer");
        EXPECT_EQ(calls()[0].payload, c.payload);
        EXPECT_EQ(calls()[0].thread == std::this_thread::get_id(), c.on_caller_thread) << c.kind;
        EXPECT_EQ(logs(), std::vector<std::string>{c.line});
    }
}

TEST_F(PrintStepTest, UnknownKindsAreRefusedSilently) {
    for (const std::string kind : {"PDF", "Text", "", "raw"}) {
        EXPECT_EQ(run_print_step(kind, "x", "P", routes()).error(), "No valid content found to print");
        const printing::PrintStepResult r = run_print_step_limited(kind, "x", "P", routes(), 10s);
        EXPECT_EQ(r.outcome, PrintStepOutcome::failed);
        EXPECT_EQ(r.error, "No valid content found to print");
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(logs().empty());
}

TEST_F(PrintStepTest, RouteErrorsPassUnchanged) {
    const std::string error = "SHARING_ERROR:PRINTER SHARING ERROR: The network name cannot be found.\n...";
    for (const std::string kind : {"pdf", "image", "text"}) {
        const printing::PrintStepResult r = run_print_step_limited(kind, "x", "P", routes(make_error(error)), 10s);
        EXPECT_EQ(r.outcome, PrintStepOutcome::failed);
        EXPECT_EQ(r.error, error);
        EXPECT_EQ(run_print_step(kind, "x", "P", routes(make_error(error))).error(), error);
    }
}

// However long the copy takes, a text job ends with its own outcome.
TEST_F(PrintStepTest, TextIsNeverCutOffByTheLimit) {
    PrintRoutes r = routes();
    r.text = [](const std::string&, const std::string&) -> Status {
        std::this_thread::sleep_for(50ms);
        return make_error("Print failed. Stderr: slow, Stdout: ");
    };
    const printing::PrintStepResult result = run_print_step_limited("text", "hello", "P", r, 1ms);
    EXPECT_EQ(result.outcome, PrintStepOutcome::failed);
    EXPECT_EQ(result.error, "Print failed. Stderr: slow, Stdout: ");
}

TEST_F(PrintStepTest, BlockingTaskPastTheLimitIsGivenUpAndFlaggedCancelled) {
    Gate gate;
    Gate finished;
    bool cancelled_seen = false;
    PrintRoutes r = routes();
    r.image = [&](const std::string&, const std::string&) -> Status {
        gate.wait();
        cancelled_seen = printing::print_step_cancelled();
        finished.release();
        return ok_status();
    };
    const printing::PrintStepResult result = run_print_step_limited("image", "https://x.test/i.png", "P", r, 20ms);
    EXPECT_EQ(result.outcome, PrintStepOutcome::timed_out);
    EXPECT_EQ(result.error, "Print operation timed out after 30 seconds");
    gate.release();
    ASSERT_TRUE(finished.wait());
    EXPECT_TRUE(cancelled_seen);
    EXPECT_EQ(logs(), std::vector<std::string>{"🖨️ Printing image from URL: https://x.test/i.png"});
}

TEST_F(PrintStepTest, FaultInsideATaskNamesItsKind) {
    PrintRoutes r = routes();
    r.pdf = [](const std::string&, const std::string&) -> Status { throw std::runtime_error("boom"); };
    r.image = r.pdf;
    EXPECT_EQ(run_print_step("pdf", "u", "P", r).error(), "PDF printing task failed: boom");
    const printing::PrintStepResult result = run_print_step_limited("image", "u", "P", r, 10s);
    EXPECT_EQ(result.outcome, PrintStepOutcome::failed);
    EXPECT_EQ(result.error, "Image printing task failed: boom");
    // Only the two route lines: the failures themselves are returned, not printed.
    EXPECT_EQ(logs().size(), 2u);
}

}  // namespace
}  // namespace mirevale::windows::test
