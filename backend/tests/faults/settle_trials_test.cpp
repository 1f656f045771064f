// Settling with the spooler the program prints to, whatever became of a held
// job while nobody watched: the print service in a poller process of its own
// against a service that keeps each order pending until its report is taken,
// and the suite's own CUPS server, which keeps no job history (a finished or
// cancelled job leaves its list at once). Each trial ends with the world made
// whole and one last poller run, then counts prints per order (the exact
// ticket bytes), reports per order and held jobs left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "../faults_tools/spooler.h"
#include "common/temp_dir.h"
#include "faults.h"
#include "jobs/journal.h"
#include "support/time.h"
#include "jobs/service.h"
#include "jobs/settle.h"
#include "platform/cups/cups_tools.h"
#include "printing/drawer.h"
#include "printing/spooler.h"
#include "trial.h"

namespace mirevale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process that no longer runs.
const ProcessIdentity kGone{999'999'999, "gone"};

bool ended(Poller& poller) {
    return wait_until([&] { return !poller.running(); }, 30s);
}

// Hands `bytes` to the trial queue raw with the real lp, held, under `title`;
// the request id.
std::string submit_held(const fs::path& folder, const std::string& bytes, const std::string& title) {
    static int n = 0;
    const fs::path file = folder / ("held-" + std::to_string(++n));
    write_file(file, bytes);
    process::Command lp;
    lp.program = "/usr/bin/lp";
    lp.args = {"-d", kFaultsQueue, "-o", "raw", "-t", title, "-H", "hold", file.string()};
    lp.timeout = 20s;
    const process::Outcome out = process::run(lp);
    EXPECT_TRUE(out.success()) << out.stderr_bytes;
    return printing::cups::request_id(out.stdout_bytes);
}

bool listed(long number) {
    const auto jobs = printing::list_spooler_jobs();
    return jobs && std::any_of(jobs.value().begin(), jobs.value().end(),
                               [&](const printing::SpoolerJob& job) { return job.number == number; });
}

// What a program killed between the held submit and the release leaves: the
// order claimed by a process that is gone, submitted as a held job that bears
// its claim's title, no release recorded or sent.
std::string leave_held_unreleased(Trial& trial, int order) {
    jobs::JobJournal journal((trial.config_dir() / std::string(jobs::kJournalFileName)).string(), kGone);
    const auto now = mirevale::unix_seconds_now();
    const jobs::ClaimOutcome claimed = journal.claim(jobs::service_base(trial.service().base_url()),
                                                     std::to_string(order), kFaultsQueue, 120s, now, now);
    EXPECT_EQ(claimed.kind, jobs::ClaimOutcome::Kind::claimed);
    const std::string id = submit_held(trial.config_home(), order_ticket_bytes(order), jobs::spooler_title(claimed.entry));
    EXPECT_TRUE(journal.submitted(claimed.entry, id));
    return id;
}

// The held job then leaves CUPS unreleased, and never printed; the order is
// not lost, and nothing is reported of it until it printed.
TEST(SettleWithTheSpooler, AHeldJobCancelledWhileTheProgramIsDown) {
    struct Case {
        const char* name;
        bool max_hold_time;  // else the program's own "clear jobs"
    };
    for (const Case& c : {Case{"held job cleared by the program's own 'clear jobs' while it is down", false},
                          Case{"held job cancelled by cupsd's MaxHoldTime while the program is down", true}}) {
        SCOPED_TRACE(c.name);
        Trial trial(c.name, 3);
        const std::string id = leave_held_unreleased(trial, 2);
        const long number = *printing::spooler_job_number(id);
        if (c.max_hold_time) {
            ASSERT_TRUE(restart_spooler("PreserveJobHistory No|MaxHoldTime 1"));
            EXPECT_TRUE(wait_until([&] { return !listed(number); }, 60s)) << "cupsd kept held job " << id;
            ASSERT_TRUE(restart_spooler());
        } else {
            ASSERT_TRUE(printing::clear_stuck_print_jobs(kFaultsQueue).ok());
            EXPECT_FALSE(listed(number));
        }
        trial.settle();
        const TrialCounts counts = trial.count();
        trial.expect_exactly_once(counts);
        EXPECT_EQ(counts.never_printed, 0);
    }
}

// The service hands each order out once: the held job its killed program
// left is the order's only print, and the next run releases it although the
// service no longer hands the order out.
TEST(SettleWithTheSpooler, KilledBetweenHoldAndReleaseWithAServiceThatHandsEachOrderOutOnce) {
    Trial trial("kill -9 between hold and release, the service hands each order out once", 2);
    trial.service().hand_out_once();
    set_lp_modes(LpMode::kill_caller, LpMode::pass, "#2#", true);
    auto killed = trial.start_poller();
    EXPECT_TRUE(ended(*killed)) << "the stand-in lp did not end the poller";
    trial.settle();
    const TrialCounts counts = trial.count();
    trial.expect_exactly_once(counts);
    EXPECT_EQ(counts.never_printed, 0);
}

// kill -9 leaves the poller's lp running: it hands its held job in only after
// the next run printed the order itself and more than a claim's stale period
// (the limits made short here) has passed since.
TEST(SettleWithTheSpooler, AnLpThatOutlivesItsKilledPollerByMoreThanAStalePeriod) {
    Trial trial("kill -9 while lp submits; lp submits more than a stale period after the next run printed the order",
                3);
    PollerOptions quick;
    quick.print_limit = quick.print_tool_limit = 2s;
    quick.tool_limit = 1s;
    quick.withdrawal_grace = 1s;
    quick.claim_margin = 1s;
    // As the poller reckons it with these limits (jobs::claim_stale_after).
    const auto stale = quick.print_limit + quick.withdrawal_grace + 2 * quick.tool_limit + quick.claim_margin;
    set_lp_modes(LpMode::wait, LpMode::pass, "#2#");
    auto killed = trial.start_poller(quick);
    ASSERT_TRUE(wait_until([&] { return lp_waiting() || !killed->running(); }, 120s)) << killed->output();
    killed->end_with(SIGKILL);

    set_lp_modes(LpMode::pass, LpMode::pass);  // the held-back lp still waits for its cue
    auto next = trial.start_poller(quick);
    EXPECT_TRUE(wait_until([&] { return trial.service().pending_ids().empty(); }, 120s)) << next->output();
    // Polls go on past the stale period; then the late job comes.
    const auto late = std::chrono::steady_clock::now() + stale + 2s;
    EXPECT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() > late; }, stale + 10s));
    EXPECT_TRUE(next->running()) << next->output();
    release_lp();
    EXPECT_TRUE(wait_until([&] { return held_lp_finished(); }, 60s));
    EXPECT_TRUE(next->wait_for_polls(next->polls_ended() + 2, 120s)) << next->output();
    next->stop();
    const TrialCounts counts = trial.count();
    trial.expect_exactly_once(counts);
    EXPECT_EQ(counts.never_printed, 0);
}

// cupsd is SIGKILLed right after it took an order's held job: it loses the
// job (never saved) and gives its number to the next job it takes, here a job
// of another claim. The order is printed again, once; the other claim's job
// is never taken for it.
TEST(SettleWithTheSpooler, CupsdKilledMidBatchReusesTheNumberOfTheHeldJobItLost) {
    Trial trial("cupsd SIGKILLed right after an order's held submit; its number reused by another claim's job", 5);
    // Saved once, so that a crash keeps the queues.
    ASSERT_TRUE(restart_spooler());
    set_lp_modes(LpMode::kill_spooler, LpMode::pass, "#3#", true);
    auto poller = trial.start_poller();
    ASSERT_TRUE(wait_until([] { return spooler_killed_by_lp(); }, 120s)) << poller->output();
    // Mid-batch: the poll goes on against a dead spooler, then its run is killed.
    EXPECT_TRUE(poller->wait_for_polls(1, 120s)) << poller->output();
    poller->end_with(SIGKILL);
    const std::optional<jobs::JournalEntry> left =
        jobs::JobJournal((trial.config_dir() / std::string(jobs::kJournalFileName)).string())
            .find(jobs::service_base(trial.service().base_url()), "3");
    ASSERT_TRUE(left);
    ASSERT_FALSE(left->request_id.empty()) << "order 3's held job was not recorded";
    const long lost = *printing::spooler_job_number(left->request_id);

    ASSERT_TRUE(restart_spooler());
    EXPECT_FALSE(listed(lost)) << "cupsd kept the held job it had not saved";
    // Jobs of other claims until one gets the lost job's number.
    long number = 0;
    for (int i = 0; i < 200 && number < lost; ++i) {
        number = *printing::spooler_job_number(
            submit_held(trial.config_home(), "another claim's job", "mirevale-job another-claim-" + std::to_string(i)));
    }
    ASSERT_EQ(number, lost) << "cupsd did not give the lost job's number out again";

    trial.settle();
    const TrialCounts counts = trial.count();
    trial.expect_exactly_once(counts);
    EXPECT_EQ(counts.never_printed, 0);
}

// A counter whose CUPS server is named only in ~/.cups/client.conf: lp prints
// there, and settling asks the same server.
TEST(SettleWithTheSpooler, ASpoolerNamedOnlyInClientConf) {
    Trial trial("spooler named only in client.conf; kill -9 between hold and release", 3);
    TempDir home;
    fs::create_directories(home / ".cups");
    write_file(home / ".cups" / "client.conf", "ServerName " + std::string(std::getenv("CUPS_SERVER")) + "\n");
    PollerOptions through_client_conf;
    through_client_conf.client_home = home.path();
    set_lp_modes(LpMode::kill_caller, LpMode::pass, "#2#", true);
    auto killed = trial.start_poller(through_client_conf);
    EXPECT_TRUE(ended(*killed)) << "the stand-in lp did not end the poller";
    trial.settle(through_client_conf);
    const TrialCounts counts = trial.count();
    trial.expect_exactly_once(counts);
    EXPECT_EQ(counts.never_printed, 0);
}

}  // namespace
}  // namespace mirevale::testing
