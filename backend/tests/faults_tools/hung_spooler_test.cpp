// A hung spooler (the private cupsd stopped with SIGSTOP): every CUPS tool run
// ends at its limit with a text naming the tool, the main thread's commands
// neither block the caller nor lose their order, and nothing sent meanwhile
// prints once the spooler resumes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "../cups/capture.h"
#include "../jobs/fake_service.h"
#include "config/log.h"
#include "jobs/poll.h"
#include "printing/drawer.h"
#include "printing/print_step.h"
#include "printing/step_journal_hooks.h"
#include "printing/printers.h"
#include "printing/text_print.h"
#include "printing/tool_limits.h"
#include "shell/commands.h"
#include "shell/registry.h"
#include "spooler.h"
#include "support/pools.h"

namespace mirevale::testing {
namespace {

using namespace std::chrono_literals;
using shell::AnswerSink;

// The test thread plays the main thread: answers are posted to this queue and
// run when the test pumps it.
class MainQueue {
public:
    void post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        cv_.notify_all();
    }
    // Runs posted tasks until `done` holds or `limit` passes.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_until(lock, deadline, [this] { return !tasks_.empty(); })) return false;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
};

// Records answers in the order they arrive, on the (test's) main thread.
struct Answers {
    std::vector<std::pair<std::string, std::string>> got;  // command, "ok: payload" or "error: text"
    struct Sink : AnswerSink {
        Sink(Answers& a, std::string c) : answers(a), command(std::move(c)) {}
        void resolve(const std::string& payload) override { answers.got.emplace_back(command, "ok: " + payload); }
        void reject(const std::string& error) override { answers.got.emplace_back(command, "error: " + error); }
        Answers& answers;
        std::string command;
    };
    std::shared_ptr<AnswerSink> sink(const std::string& command) { return std::make_shared<Sink>(*this, command); }
};

// The spooler's tools end at a shorter limit than the program's 10 seconds
// (whose texts cups_tools_test checks), so that each hang costs 2 seconds.
class HungSpooler : public ::testing::Test {
protected:
    void SetUp() override {
        printing::ToolLimits shorter = saved_;
        shorter.tool = 2s;
        printing::set_tool_limits(shorter);
    }
    void TearDown() override { printing::set_tool_limits(saved_); }

private:
    const printing::ToolLimits saved_ = printing::tool_limits();
};

bool log_has(const std::string& message) {
    for (const std::string& line : get_latest_logs()) {
        if (line.substr(line.find("] ") + 2) == message) return true;
    }
    return false;
}

TEST_F(HungSpooler, ToolsEndAtTheirLimitsAndTheMainThreadStaysFree) {
    set_lp_modes(LpMode::pass, LpMode::pass);
    clear_logs_for_testing();
    CaptureWatch watch;
    freeze_spooler();

    // Printer work on threads of its own, as the worker pool would run it.
    auto step = std::async(std::launch::async,
                           [] { return printing::process_print_job_limited("text", "Hung order", "Kitchen", 3s); });
    auto availability = std::async(std::launch::async, [] { return printing::check_printer_availability("POS80"); });
    auto drawer = std::async(std::launch::async, [] { return printing::open_drawer_sync("Kitchen", true); });
    auto clearing = std::async(std::launch::async, [] { return printing::clear_stuck_print_jobs("Bar"); });

    // Main-thread commands through the registry: the tool runs on the ordered
    // lane, the commands behind it wait for their turn.
    MainQueue main;
    ThreadPool lane(0, 1);
    shell::Executor executor{[](std::function<void()> t) { worker_pool().post(std::move(t)); },
                             [&main](std::function<void()> t) { main.post(std::move(t)); },
                             [&lane](std::function<void()> t) { lane.post(std::move(t)); }};
    shell::CommandRegistry registry(shell::make_command_bodies(), executor);
    Answers answers;
    for (const char* command : {"list_printers", "get_polling_status", "check_printer_sharing"}) {
        const nlohmann::json args = {{"printerName", "POS80"}};
        ASSERT_TRUE(registry.handle(command, args, answers.sink(command)));
    }
    // The caller got its thread back at once, while lpstat still hangs.
    EXPECT_TRUE(answers.got.empty());
    ASSERT_TRUE(main.pump_until([&] { return answers.got.size() == 3; }, 30s));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"list_printers", "error: lpstat timed out after 2 seconds"},
        {"get_polling_status", "ok: false"},
        {"check_printer_sharing",
         R"(ok: {"is_shared":false,"message":"Sharing check not implemented for this platform","printer_name":"POS80"})"},
    };
    EXPECT_EQ(answers.got, expected);

    // The queue's state is asked before lp starts: a spooler that does not
    // answer fails the step at the query's limit, before its own.
    const auto stepped = step.get();
    EXPECT_EQ(stepped.outcome, printing::PrintStepOutcome::failed) << stepped.error;
    EXPECT_EQ(stepped.error, "ipptool timed out after 2 seconds");
    const auto available = availability.get();
    ASSERT_FALSE(available.ok());
    EXPECT_EQ(available.error(), "ipptool timed out after 2 seconds");
    const auto pulsed = drawer.get();
    ASSERT_FALSE(pulsed.ok());
    EXPECT_EQ(pulsed.error(), "ipptool timed out after 2 seconds");
    EXPECT_TRUE(clearing.get().ok());
    EXPECT_TRUE(log_has("⚠️ Could not clear jobs: cancel timed out after 2 seconds"));

    // Once the spooler resumes, nothing sent while it hung prints.
    thaw_spooler();
    ASSERT_TRUE(print_marker("Kitchen", "marker after the hang"));
    EXPECT_EQ(watch.now("Kitchen").size(), 1u);
    EXPECT_TRUE(temp_files().empty());
}

// The spooler hangs after lp submitted a journalled job held and before it
// released it: the spooler cannot be asked what became of the job either, so
// the step claims neither a time-out nor a print; the job stays held and never
// prints.
TEST_F(HungSpooler, AJobWhoseReleaseHungIsNotClaimedTimedOutAndNeverPrints) {
    set_lp_modes(LpMode::pass, LpMode::freeze);
    CaptureWatch watch;
    printing::StepJournalHooks hooks;
    hooks.title = "mirevale-job hung-release-claim";
    hooks.held = [](const std::string&) { return printing::JournalAnswer::applied; };
    hooks.released = [](const std::string&) { return printing::JournalAnswer::applied; };
    const auto result = printing::process_print_job_limited("text", "Held order", "Bar", 2s, hooks);
    thaw_spooler();
    set_lp_modes(LpMode::pass, LpMode::pass);
    EXPECT_EQ(result.outcome, printing::PrintStepOutcome::unsettled);
    EXPECT_NE(result.error.find("lp timed out after 2 seconds; the spooler did not say what became of job Bar-"),
              std::string::npos)
        << result.error;
    EXPECT_NE(result.error.find(": ipptool timed out after 2 seconds"), std::string::npos) << result.error;
    EXPECT_TRUE(result.request_id.starts_with("Bar-")) << result.request_id;
    ASSERT_TRUE(print_marker("Bar", "marker after the held order"));
    EXPECT_EQ(watch.now("Bar").size(), 1u);
}

// A poll against a hung spooler ends within the tools' limits, reports nothing
// that it did not print, and once the spooler is back the next poll prints
// every order once.
TEST_F(HungSpooler, APollEndsAndTheNextOnePrintsEveryOrderOnce) {
    set_lp_modes(LpMode::pass, LpMode::pass);
    ConfigHome home;
    home.write_config(R"({"domainUrl": "", "key": "", "printerName": null,
        "printerMappings": {"Kitchen": "Kitchen", "Bar": "Bar"}, "openDrawerAfterPrint": false, "drawerPin": false})");
    FakeService service;
    const std::vector<std::pair<int, std::string>> orders = {{11, "Kitchen"}, {12, "Bar"}, {13, "Kitchen"}};
    nlohmann::json queue = nlohmann::json::array();
    for (const auto& [id, printer] : orders) {
        queue.push_back({{"id", id}, {"image_path", "Order " + std::to_string(id)}, {"printer", {{"name", printer}}}});
    }
    service.set_queue({200, queue.dump()});
    const jobs::PollOptions options{jobs::real_print_engine(), 10s, 3s};
    CaptureWatch watch;

    freeze_spooler();
    auto hung = std::async(std::launch::async, [&] { return jobs::poll_print_jobs(service.base_url(), "k", options); });
    ASSERT_EQ(hung.wait_for(60s), std::future_status::ready) << "the poll waited on the hung spooler";
    (void)hung.get();
    thaw_spooler();
    for (const Recorded& report : service.reports()) {
        EXPECT_EQ(nlohmann::json::parse(report.body).at("status"), "done") << report.target;
    }

    // The service hands out again what was not reported done.
    nlohmann::json pending = nlohmann::json::array();
    for (const auto& job : queue) {
        bool done = false;
        for (const Recorded& report : service.reports()) {
            done = done || report.target.ends_with("/" + job.at("id").dump());
        }
        if (!done) pending.push_back(job);
    }
    service.set_queue({200, pending.dump()});
    const auto again = jobs::poll_print_jobs(service.base_url(), "k", options);
    ASSERT_TRUE(again.ok()) << again.error();

    ASSERT_TRUE(print_marker("Kitchen", "marker after the polls"));
    ASSERT_TRUE(print_marker("Bar", "marker after the polls"));
    std::map<std::string, int> printed;
    for (const char* q : {"Kitchen", "Bar"}) {
        for (const auto& job : watch.now(q)) ++printed[q + std::string(": ") + job.data];
    }
    std::map<int, int> done_reports;
    for (const Recorded& report : service.reports()) {
        EXPECT_EQ(nlohmann::json::parse(report.body).at("status"), "done") << report.target;
        ++done_reports[std::stoi(report.target.substr(report.target.rfind('/') + 1))];
    }
    for (const auto& [id, printer] : orders) {
        const auto ticket = printing::build_text_job("Order " + std::to_string(id));
        EXPECT_EQ((printed[printer + ": " + std::string(ticket.begin(), ticket.end())]), 1) << id;
        EXPECT_EQ(done_reports[id], 1) << id;
    }
}

}  // namespace
}  // namespace mirevale::testing
