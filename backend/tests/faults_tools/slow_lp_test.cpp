// An lp slower than the print step's limit: the step never says "not printed"
// about a job that prints, nor "printed" about one that does not, and a poll
// neither loses nor doubles a job.
#include <gtest/gtest.h>

#include <map>

#include "../cups/capture.h"
#include "../jobs/fake_service.h"
#include "config/log.h"
#include "jobs/poll.h"
#include "printing/print_step.h"
#include "printing/step_journal_hooks.h"
#include "printing/text_print.h"
#include "spooler.h"

namespace mirevale::testing {
namespace {

using namespace std::chrono_literals;
using printing::PrintStepOutcome;
using nlohmann::json;

std::string text_job_bytes(const std::string& text) {
    const auto job = printing::build_text_job(text);
    return std::string(job.begin(), job.end());
}

TEST(SlowLp, AStepEndedAtItsLimitPrintsExactlyWhenItSaysSo) {
    struct Case {
        const char* name;
        LpMode submit;
        LpMode release;
        PrintStepOutcome outcome;
    };
    const std::vector<Case> cases = {
        // lp still submitting: whatever it made is held and never released.
        {"lp ended while submitting", LpMode::wait, LpMode::pass, PrintStepOutcome::timed_out},
        // lp told its request id, then hung: the job is cancelled by that id.
        {"lp ended after telling its id", LpMode::linger, LpMode::pass, PrintStepOutcome::timed_out},
        // The release went through and the spooler finished the job before the
        // limit: the job printed, so the step says so.
        {"lp ended after the job printed", LpMode::pass, LpMode::linger, PrintStepOutcome::printed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ticket = std::string("Table 9: ") + c.name;
        set_lp_modes(c.submit, c.release);
        CaptureWatch watch;
        // A journalled step, as the poll runs one: its job is submitted held
        // under its claim's title.
        printing::StepJournalHooks hooks;
        hooks.title = std::string("mirevale-job slow-lp-") + std::to_string(&c - cases.data());
        hooks.held = [](const std::string&) { return printing::JournalAnswer::applied; };
        hooks.released = [](const std::string&) { return printing::JournalAnswer::applied; };
        const auto result = printing::process_print_job_limited("text", ticket, "Kitchen", 2s, hooks);
        EXPECT_EQ(result.outcome, c.outcome) << result.error;
        if (c.outcome == PrintStepOutcome::timed_out) {
            EXPECT_EQ(result.error, printing::kPrintStepTimedOutText);
        }

        // A held lp let go now could still submit: it must not, it was ended.
        release_lp();
        set_lp_modes(LpMode::pass, LpMode::pass);
        ASSERT_TRUE(print_marker("Kitchen", "marker after " + std::string(c.name)));
        std::vector<std::string> printed;
        for (const auto& job : watch.now("Kitchen")) printed.push_back(job.data);
        printed.pop_back();  // the marker
        const std::vector<std::string> expected =
            c.outcome == PrintStepOutcome::printed ? std::vector<std::string>{text_job_bytes(ticket)}
                                                   : std::vector<std::string>{};
        EXPECT_EQ(printed, expected);
    }
    EXPECT_TRUE(temp_files().empty());
}

// Counts, per job id, the status reports the service received.
std::map<int, std::vector<std::string>> reports_by_job(const FakeService& service) {
    std::map<int, std::vector<std::string>> out;
    for (const Recorded& r : service.reports()) {
        const std::string id = r.target.substr(r.target.rfind('/') + 1);
        out[std::stoi(id)].push_back(json::parse(r.body).at("status").get<std::string>());
    }
    return out;
}

TEST(SlowLp, APollNeverReportsFailedAJobThatPrintsNorLosesOne) {
    ConfigHome home;
    home.write_config(R"({"domainUrl": "", "key": "", "printerName": null,
        "printerMappings": {"Kitchen": "Kitchen"}, "openDrawerAfterPrint": false, "drawerPin": false})");
    FakeService service;
    const std::map<int, std::string> tickets = {{1, "Order 1: soup"}, {2, "Order 2: SLOW stew"}, {3, "Order 3: bread"}};
    json queue = json::array();
    for (const auto& [id, text] : tickets) {
        queue.push_back({{"id", id}, {"image_path", text}, {"printer", {{"name", "Kitchen"}}}});
    }
    service.set_queue({200, queue.dump()});

    // Only the second order's lp is slower than the step's limit.
    set_lp_modes(LpMode::wait, LpMode::pass, "SLOW");
    CaptureWatch watch;
    clear_logs_for_testing();
    const auto summary = jobs::poll_print_jobs(service.base_url(), "k", {jobs::real_print_engine(), 10s, 2s});
    ASSERT_TRUE(summary.ok()) << summary.error();
    release_lp();
    set_lp_modes(LpMode::pass, LpMode::pass);
    ASSERT_TRUE(print_marker("Kitchen", "marker after the poll"));

    std::map<std::string, int> printed;
    for (const auto& job : watch.now("Kitchen")) ++printed[job.data];
    const auto reports = reports_by_job(service);
    for (const auto& [id, text] : tickets) {
        SCOPED_TRACE(text);
        const int copies = printed[text_job_bytes(text)];
        EXPECT_LE(copies, 1) << "printed twice";
        const auto it = reports.find(id);
        const std::vector<std::string> sent = it == reports.end() ? std::vector<std::string>{} : it->second;
        for (const std::string& status : sent) {
            const int expected = status == "done" ? 1 : 0;
            EXPECT_EQ(copies, expected) << "reported " << status;
        }
    }
    // The two quick orders printed; the slow one did not.
    EXPECT_EQ(printed[text_job_bytes(tickets.at(1))], 1);
    EXPECT_EQ(printed[text_job_bytes(tickets.at(2))], 0);
    EXPECT_EQ(printed[text_job_bytes(tickets.at(3))], 1);
}

// The release lp is ended at the step's limit before its request reached the
// spooler: the job is still held, but a release that did reach the spooler
// could still take effect, so the job is not cancelled (a job cancelled while
// it prints may be on paper all the same) and not reported. The next poll
// finds it held, releases it, and reports it done: one ticket, one report.
TEST(SlowLp, AJobWhoseReleaseWasEndedPrintsOnceAtTheNextPoll) {
    ConfigHome home;
    home.write_config(R"({"domainUrl": "", "key": "", "printerName": null,
        "printerMappings": {"Kitchen": "Kitchen"}, "openDrawerAfterPrint": false, "drawerPin": false})");
    FakeService service;
    const std::string ticket = "Order 4: released late";
    service.set_queue({200, json::array({{{"id", 4}, {"image_path", ticket}, {"printer", {{"name", "Kitchen"}}}}}).dump()});
    const jobs::PollOptions options{jobs::real_print_engine(), 10s, 2s};
    CaptureWatch watch;

    set_lp_modes(LpMode::pass, LpMode::wait);
    clear_logs_for_testing();
    const auto first = jobs::poll_print_jobs(service.base_url(), "k", options);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(service.reports().empty()) << "reported before the spooler said what became of the job";
    set_lp_modes(LpMode::pass, LpMode::pass);
    ASSERT_TRUE(print_marker("Kitchen", "marker after the first poll"));
    EXPECT_EQ(watch.now("Kitchen").size(), 1u) << "printed while its release was in doubt";

    const auto second = jobs::poll_print_jobs(service.base_url(), "k", options);
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_TRUE(print_marker("Kitchen", "marker after the second poll"));
    // In the order of the spooler's job numbers: the ticket's job is older
    // than both markers, though it printed after the first.
    std::vector<std::string> printed;
    for (const auto& job : watch.now("Kitchen")) printed.push_back(job.data);
    const std::vector<std::string> expected = {text_job_bytes(ticket), "marker after the first poll",
                                               "marker after the second poll"};
    EXPECT_EQ(printed, expected);
    const std::map<int, std::vector<std::string>> sent = reports_by_job(service);
    EXPECT_EQ(sent, (std::map<int, std::vector<std::string>>{{4, {"done"}}}));
}

}  // namespace
}  // namespace mirevale::testing
