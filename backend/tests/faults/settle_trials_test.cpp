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
#include "../cups/capture.h"
#include "common/temp_dir.h"
#include "faults.h"
#include "jobs/journal.h"
#include "support/time.h"
#include "jobs/service.h"
#include "jobs/settle.h"
#include "platform/cups/cups_tools.h"
#include "printing/drawer.h"
#include "printing/escpos.h"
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
std::string submit_held(const fs::path& folder, const std::string& bytes, const std::string& title,
                        const std::string& queue = kFaultsQueue) {
    static int n = 0;
    const fs::path file = folder / ("held-" + std::to_string(++n));
    write_file(file, bytes);
    process::Command lp;
    lp.program = "/usr/bin/lp";
    lp.args = {"-d", queue, "-o", "raw", "-t", title, "-H", "hold", file.string()};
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
        trial.settle_and_expect_all_printed_once();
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
    trial.settle_and_expect_all_printed_once();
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
    trial.count_and_expect_all_printed_once();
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

    trial.settle_and_expect_all_printed_once();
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
    trial.settle_and_expect_all_printed_once(through_client_conf);
}

// The trial's configuration folder on a real ext4 disk of its own, where the
// journal's commits take the time they take on a counter's machine.
std::unique_ptr<LoopExt4> on_ext4(Trial& trial, const std::string& config = kFaultsConfig) {
    auto disk = std::make_unique<LoopExt4>(trial.config_dir(), 8);
    EXPECT_TRUE(disk->mounted());
    write_file(trial.config_dir() / "config.json", config);
    return disk;
}

// The journal's entry of a numbered order, as a poller left it.
std::optional<jobs::JournalEntry> entry_of(Trial& trial, int order) {
    return jobs::JobJournal((trial.config_dir() / std::string(jobs::kJournalFileName)).string())
        .find(jobs::service_base(trial.service().base_url()), std::to_string(order));
}

bool stopped(pid_t pid) {
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return false;
    }
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

// cupsd is SIGKILLed right after it took an order's held job, and is up again
// (as Debian's socket-activated cups.service would be) before the release
// goes out: the release meets a spooler that never saved the job ("does not
// exist"), or one that gave its number to another program's held job. The
// release goes to neither; the order prints once, from a later poll.
TEST(SettleWithTheSpooler, CupsdKilledAndBackBetweenTheHoldAndTheRelease) {
    for (const bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "its number given to another claim's held job" : "the job no longer exists");
        Trial trial(std::string("cupsd SIGKILLed after the hold and up again before the release; ") +
                        (reused ? "its number reused" : "the job lost"),
                    2);
        const auto disk = on_ext4(trial);
        ASSERT_TRUE(restart_spooler());  // saved once, so that a crash keeps the queues
        PollerOptions patient;
        patient.print_limit = patient.print_tool_limit = 60s;
        // The poller's lp for order 1 returns only once the spooler is back.
        set_lp_modes(LpMode::kill_spooler_wait, LpMode::pass, "#1#", true);
        auto poller = trial.start_poller(patient);
        const bool held_back = wait_until([] { return spooler_killed_by_lp() && lp_waiting(); }, 120s);
        ASSERT_TRUE(restart_spooler());
        ASSERT_TRUE(held_back) << poller->output();
        const std::string id = printing::cups::request_id(held_back_submit_output());
        ASSERT_FALSE(id.empty()) << held_back_submit_output();
        const long lost = *printing::spooler_job_number(id);
        EXPECT_FALSE(listed(lost)) << "cupsd kept the held job it had not saved";
        if (reused) {
            long number = 0;
            for (int i = 0; i < 200 && number < lost; ++i) {
                number = *printing::spooler_job_number(submit_held(
                    trial.config_home(), "another claim's job", "mirevale-job another-claim-" + std::to_string(i)));
            }
            ASSERT_EQ(number, lost) << "cupsd did not give the lost job's number out again";
        }
        release_lp();
        EXPECT_TRUE(poller->wait_for_polls(1, 120s)) << poller->output();
        poller->stop();
        trial.settle_and_expect_all_printed_once();
    }
}

// cupsd is SIGKILLed right as order 2's release starts, after its held job's
// title was checked, and is up again at once; before the release reaches it,
// another program hands it held jobs of its own (on its own queue, stopped,
// so that its job stays listed) until one gets order 2's lost job number. The
// release reaches that job: it is not order 2's print. Order 2 prints once,
// is never reported "done" before it printed, and the other program's job is
// left as CUPS has it: never cancelled. The release is the print step's, or
// the next run's settling of a held job its killed program left.
TEST(SettleWithTheSpooler, CupsdKilledAsTheReleaseStartsAndItsNumberGivenToAnotherProgramsJob) {
    for (const bool settling : {false, true}) {
        SCOPED_TRACE(settling ? "the release of settling" : "the release of the print step");
        Trial trial(std::string("cupsd SIGKILLed as order 2's release starts; its number given to another program's "
                                "job; the release of ") +
                        (settling ? "settling" : "the print step"),
                    2);
        const std::string other_queue = "Bar";
        ASSERT_TRUE(restart_spooler());  // saved once, so that a crash keeps the queues
        PollerOptions patient;
        patient.print_limit = patient.print_tool_limit = patient.tool_limit = 60s;
        if (settling) {
            set_lp_modes(LpMode::kill_caller, LpMode::pass, "#2#", true);
            auto killed = trial.start_poller(patient);
            ASSERT_TRUE(ended(*killed)) << "the stand-in lp did not end the poller";
        }
        // Order 1's release passes in the print step; the next release kills
        // cupsd and waits for its cue.
        set_lp_modes(LpMode::pass, LpMode::kill_spooler_first_wait, {}, true, settling ? 0 : 1);
        auto poller = trial.start_poller(patient);
        const bool held_back = wait_until([] { return spooler_killed_by_lp() && lp_waiting(); }, 120s);
        ASSERT_TRUE(restart_spooler());
        ASSERT_TRUE(held_back) << poller->output();
        const std::optional<jobs::JournalEntry> left = entry_of(trial, 2);
        ASSERT_TRUE(left && !left->request_id.empty()) << poller->output();
        const long lost = *printing::spooler_job_number(left->request_id);
        EXPECT_FALSE(listed(lost)) << "cupsd kept the held job it had not saved";

        ASSERT_TRUE(cups_tool("cupsdisable", {other_queue}).success());
        long number = 0;
        for (int i = 0; i < 200 && number < lost; ++i) {
            number = *printing::spooler_job_number(
                submit_held(trial.config_home(), "another program's job", "another program", other_queue));
        }
        ASSERT_EQ(number, lost) << "cupsd did not give the lost job's number out again";
        release_lp();
        EXPECT_TRUE(wait_until([] { return held_lp_finished(); }, 60s));
        EXPECT_TRUE(poller->wait_for_polls(poller->polls_ended() + 2, 120s)) << poller->output();
        poller->stop();
        EXPECT_NE(poller->output().find(" " + left->request_id +
                                        " was lost by the spooler, and its number taken by another program's job"),
                  std::string::npos)
            << poller->output();
        trial.settle_and_expect_all_printed_once();

        // Released by the program's lp (CUPS knows no job by anything but its
        // number), and left so: waiting in its stopped queue, not cancelled.
        const Result<std::optional<printing::SpoolerJob>> other = printing::spooler_job_record(lost);
        ASSERT_TRUE(other && other.value()) << (other ? "gone" : other.error());
        EXPECT_EQ(other.value()->title, "another program");
        EXPECT_EQ(other.value()->state, printing::SpoolerJob::State::pending);
        EXPECT_TRUE(printing::clear_stuck_print_jobs(other_queue).ok());
        EXPECT_TRUE(cups_tool("cupsenable", {other_queue}).success());
    }
}

// Killed after the held job's title was checked and before its release went
// out; the held job is cleared while the program is down, on a CUPS that
// keeps no history. Nothing was released, so nothing may be taken for
// printed: the order prints once, from the next run.
TEST(SettleWithTheSpooler, KilledJustBeforeTheReleaseAndTheHeldJobClearedWhileDown) {
    Trial trial("kill -9 right before the release; the held job cleared while the program is down", 2);
    const auto disk = on_ext4(trial);
    set_lp_modes(LpMode::pass, LpMode::kill_caller_first, {}, true);
    auto killed = trial.start_poller();
    EXPECT_TRUE(ended(*killed)) << "the stand-in lp did not end the poller";
    const std::optional<jobs::JournalEntry> left = entry_of(trial, 1);
    ASSERT_TRUE(left && !left->request_id.empty());
    ASSERT_TRUE(printing::clear_stuck_print_jobs(kFaultsQueue).ok());
    EXPECT_FALSE(listed(*printing::spooler_job_number(left->request_id)));
    trial.settle_and_expect_all_printed_once();
}

// Copy A is stopped right after its held submit, before it records the job;
// the queue is stopped. Copy B takes the stale claim over, releases A's held
// job for it (it waits in the stopped queue) and reports "done". A, thawed,
// finds its claim settled: it must leave that job alone.
TEST(SettleWithTheSpooler, AThawedCopyLeavesTheJobAnotherCopyReleasedForItsClaim) {
    Trial trial("copy A stopped after its hold; copy B releases A's job into a stopped queue; A thawed", 1);
    const auto disk = on_ext4(trial);
    PollerOptions quick;
    quick.print_limit = quick.print_tool_limit = 2s;
    quick.tool_limit = 1s;
    quick.withdrawal_grace = 1s;
    quick.claim_margin = 1s;
    set_lp_modes(LpMode::stop_caller, LpMode::pass, "#1#", true);
    auto a = trial.start_poller(quick);
    ASSERT_TRUE(wait_until([&] { return stopped(a->pid()); }, 120s)) << a->output();
    ASSERT_TRUE(cups_tool("cupsdisable", {kFaultsQueue}).success());
    auto b = trial.start_poller(quick);
    EXPECT_TRUE(wait_until([&] { return trial.service().pending_ids().empty(); }, 120s)) << b->output();
    EXPECT_TRUE(b->stop()) << b->output();
    ::kill(a->pid(), SIGCONT);
    // A's step ends within its limits once thawed; a whole poll after that.
    EXPECT_TRUE(a->wait_for_polls(2, 120s)) << a->output();
    EXPECT_TRUE(a->stop()) << a->output();
    ASSERT_TRUE(cups_tool("cupsenable", {kFaultsQueue}).success());
    trial.settle_and_expect_all_printed_once();
}

// The drawer pulse after a print is killed with its program right after it
// was handed to CUPS. Untitled, no entry answers for it: it must not stay
// held to open the drawer whenever someone releases the queue's jobs.
TEST(SettleWithTheSpooler, ADrawerPulseKilledWithItsProgramIsNotLeftHeld) {
    Trial trial("kill -9 right after the drawer pulse was handed to CUPS", 2);
    const auto disk = on_ext4(
        trial, R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "E2E"}, "openDrawerAfterPrint": true})");
    const auto pulse = escpos::drawer_pulse(0x00);
    set_lp_modes(LpMode::kill_caller, LpMode::pass, std::string(pulse.begin(), pulse.begin() + 2), true);
    auto killed = trial.start_poller();
    EXPECT_TRUE(ended(*killed)) << "the stand-in lp did not end the poller";
    const TrialCounts counts = trial.settle_and_expect_all_printed_once();
    EXPECT_EQ(counts.drawer_pulses, 2);
}

// Killed between the hold and the release; the next run is given the
// service's address written another way, and the service hands each order
// out once: the held job is still settled, and the order prints once.
TEST(SettleWithTheSpooler, AnEntryMadeUnderAnEarlierServiceAddressIsSettled) {
    Trial trial("kill -9 between hold and release; the next run has the address written another way", 2);
    const auto disk = on_ext4(trial);
    trial.service().hand_out_once();
    set_lp_modes(LpMode::kill_caller, LpMode::pass, "#2#", true);
    auto killed = trial.start_poller();
    EXPECT_TRUE(ended(*killed)) << "the stand-in lp did not end the poller";
    PollerOptions other_spelling;
    const std::string base = trial.service().base_url();
    ASSERT_TRUE(base.starts_with("http://127.0.0.1:"));
    other_spelling.service_url = "http://127.1:" + base.substr(std::string("http://127.0.0.1:").size());
    auto next = trial.start_poller(other_spelling);
    EXPECT_TRUE(next->wait_for_polls(3, 120s)) << next->output();
    EXPECT_TRUE(next->stop()) << next->output();
    trial.count_and_expect_all_printed_once();
}

// A held job whose title names a claim in no journal, made by a process whose
// pid now belongs to another process (here pid 1, which started long before):
// its maker is gone, so the job is cleared, not left held for ever.
TEST(SettleWithTheSpooler, AHeldJobWhoseMakersPidWasReusedIsCleared) {
    Trial trial("a held job titled by a claim whose maker's pid now names another process", 1);
    const auto disk = on_ext4(trial);
    ASSERT_FALSE(process_start_of(1).empty()) << "no process 1 to borrow a pid from";
    const std::string id = submit_held(trial.config_home(), "a reused pid's job", "mirevale-job 1-s00000000-1-0123456789abcdef");
    ASSERT_TRUE(listed(*printing::spooler_job_number(id)));
    trial.settle_and_expect_all_printed_once();
}

}  // namespace
}  // namespace mirevale::testing
