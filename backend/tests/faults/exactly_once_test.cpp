// Exactly once, whatever happens to the program, the spooler or the disk: the
// print service runs in a poller process of its own against a service that
// keeps each order pending until its report is taken, and the suite's own
// CUPS server. Each trial ends with the world made whole and one last poller
// run, then counts prints per order (the exact ticket bytes), reports per
// order and held jobs left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "../faults_tools/spooler.h"
#include "faults.h"
#include "printing/spooler.h"
#include "trial.h"

namespace mirevale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool ended(Poller& poller) {
    return wait_until([&] { return !poller.running(); }, 30s);
}

// A seed from MIREVALE_TRIAL_SEED, else a fresh one; printed, so that a failed
// run can be repeated.
unsigned trial_seed() {
    const char* given = std::getenv("MIREVALE_TRIAL_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
    std::cout << "MIREVALE_TRIAL_SEED=" << seed << std::endl;
    return seed;
}

// MIREVALE_TRIAL_KILLS makes a longer soak of the trial below.
int trial_kills() {
    const char* given = std::getenv("MIREVALE_TRIAL_KILLS");
    return given != nullptr ? std::stoi(given) : 24;
}

TEST(ExactlyOnce, KillsAtRandomMomentsWithStalledReports) {
    const int kKills = trial_kills();
    const unsigned seed = trial_seed();
    std::mt19937 draw(seed);
    auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(draw); };
    Trial trial("kill -9 at " + std::to_string(kKills) + " random moments, 15 % of reports stalled", 4);
    trial.service().set_report_fault(ReportFault::stall, 1500ms, 0.15, seed);
    for (int k = 0; k < kKills; ++k) {
        SCOPED_TRACE("kill " + std::to_string(k + 1));
        trial.add_orders(3);
        const int reports = trial.service().report_attempts();
        auto poller = trial.start_poller();
        // A moment after the start, or after the first, second or third report
        // of this run began, so that the kills fall on every step of a print.
        const int after = uniform(0, 3);
        if (after > 0) {
            EXPECT_TRUE(wait_until([&] { return trial.service().report_attempts() >= reports + after; }, 120s))
                << poller->output();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, after > 0 ? 60 : 300)));
        poller->end_with(SIGKILL);
    }
    trial.settle_and_expect_all_printed_once();
}

TEST(ExactlyOnce, KillsAtChosenMoments) {
    struct Case {
        const char* name;
        LpMode submit;
        LpMode release;
        int signal;  // 0: the stand-in lp kills the poller itself
    };
    const std::vector<Case> cases = {
        {"kill -9 between hold and release", LpMode::kill_caller, LpMode::pass, 0},
        {"kill -9 right after the release", LpMode::pass, LpMode::kill_caller, 0},
        {"kill -9 while a 'done' report is in flight", LpMode::pass, LpMode::pass, SIGKILL},
        {"SIGTERM while a 'done' report is in flight", LpMode::pass, LpMode::pass, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trial trial(c.name, 3);
        auto poller = [&] {
            if (c.signal == 0) {
                set_lp_modes(c.submit, c.release, "#2#", true);
                auto p = trial.start_poller();
                EXPECT_TRUE(ended(*p)) << "the stand-in lp did not end the poller";
                return p;
            }
            trial.service().set_report_fault(ReportFault::stall, 30s);
            auto p = trial.start_poller();
            EXPECT_TRUE(wait_until([&] { return trial.service().report_attempts() > 0; }, 120s)) << p->output();
            p->end_with(c.signal);
            return p;
        }();
        EXPECT_TRUE(WIFSIGNALED(poller->end_with(SIGKILL))) << poller->output();
        trial.settle_and_expect_all_printed_once();
    }
}

// A held job that the next run finds only by its title (its program was
// killed before it noted the request id) is released by that run, which is
// killed too before it notes the print. Once printed, the spooler soon lists
// the job without its title: the run after must still know it printed.
TEST(ExactlyOnce, KilledWhileReleasingAHeldJobFoundByItsTitle) {
    Trial trial("kill -9 right after the hold, then right after the release of the job found by its title", 3);
    set_lp_modes(LpMode::kill_caller, LpMode::pass, "#2#", true);
    auto holder = trial.start_poller();
    EXPECT_TRUE(ended(*holder)) << "the stand-in lp did not end the poller";

    set_lp_modes(LpMode::pass, LpMode::kill_caller, "", true);
    auto releaser = trial.start_poller();
    EXPECT_TRUE(ended(*releaser)) << "the stand-in lp did not end the poller";
    // Printed: nothing of ours still waits in the spooler (the list may show
    // the finished job without its title; its own record still has it).
    EXPECT_TRUE(wait_until(
        [] {
            const auto jobs = printing::list_spooler_jobs(false);
            return jobs && std::none_of(jobs.value().begin(), jobs.value().end(), [](const printing::SpoolerJob& job) {
                       return job.title.starts_with("mirevale-job ");
                   });
        },
        60s));

    trial.settle_and_expect_all_printed_once();
}

// kill -9 leaves the poller's lp running: here it submits its held job only
// after the next run has settled the claim and printed the order itself.
TEST(ExactlyOnce, AnLpThatOutlivesItsKilledPoller) {
    Trial trial("kill -9 while lp submits; the lp submits after the next run printed the order", 3);
    set_lp_modes(LpMode::wait, LpMode::pass, "#2#");
    auto killed = trial.start_poller();
    ASSERT_TRUE(wait_until([&] { return lp_waiting() || !killed->running(); }, 120s)) << killed->output();
    killed->end_with(SIGKILL);

    set_lp_modes(LpMode::pass, LpMode::pass);  // the held-back lp still waits for its cue
    auto next = trial.start_poller();
    EXPECT_TRUE(wait_until([&] { return trial.service().pending_ids().empty(); }, 120s)) << next->output();
    release_lp();
    // The late job is in the spooler once lp has ended; then two whole polls.
    EXPECT_TRUE(wait_until([&] { return held_lp_finished(); }, 60s));
    EXPECT_TRUE(next->wait_for_polls(next->polls_ended() + 2, 120s)) << next->output();
    next->stop();
    trial.count_and_expect_all_printed_once();
}

TEST(ExactlyOnce, AReleaseThatErrorsAfterTakingEffect) {
    Trial trial("the release errors after it took effect", 9);
    set_lp_modes(LpMode::pass, LpMode::fail_after);
    auto poller = trial.start_poller();
    EXPECT_TRUE(poller->wait_for_polls(3, 120s)) << poller->output();
    poller->stop();
    trial.settle_and_expect_all_printed_once();
}

TEST(ExactlyOnce, SpoolerHungAroundTheHoldAndRelease) {
    struct Case {
        const char* name;
        LpMode submit;
        LpMode release;
    };
    const std::vector<Case> cases = {
        {"cupsd stopped between hold and release", LpMode::pass, LpMode::freeze},
        {"cupsd stopped while lp submits", LpMode::freeze, LpMode::pass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trial trial(c.name, 6);
        set_lp_modes(c.submit, c.release, "#3#", true);
        PollerOptions hung;
        hung.print_limit = hung.print_tool_limit = 2s;
        hung.tool_limit = 1s;
        hung.withdrawal_grace = 1s;
        auto poller = trial.start_poller(hung);
        // The poll that met the hung spooler ends, and so does one more while
        // it still hangs; then the spooler comes back under the same poller.
        EXPECT_TRUE(poller->wait_for_polls(2, 120s)) << poller->output();
        thaw_spooler();
        EXPECT_TRUE(poller->wait_for_polls(poller->polls_ended() + 2, 120s)) << poller->output();
        poller->stop();
        trial.settle_and_expect_all_printed_once();
    }
}

TEST(ExactlyOnce, MoreThan300ReportsOwed) {
    constexpr int kOrders = 305;
    Trial trial("every report answered 500 while 305 orders print", kOrders);
    trial.service().set_report_fault(ReportFault::error_500);
    auto poller = trial.start_poller();
    // Every order printed; then polls that are handed all of them again.
    EXPECT_TRUE(wait_until([&] { return trial.service().report_attempts() >= kOrders; }, 900s)) << poller->output();
    EXPECT_TRUE(poller->wait_for_polls(poller->polls_ended() + 3, 120s)) << poller->output();
    poller->stop();
    trial.settle_and_expect_all_printed_once();
}

// The configuration folder and everything in it made immutable: not even root
// may write, create or rename there. Undone when the test ends.
class ImmutableFolder {
public:
    explicit ImmutableFolder(fs::path folder) : folder_(std::move(folder)) {
        // Written back first, as the system does within half a minute: the
        // next change to a memory-mapped page then asks the file system.
        ::sync();
        for (const auto& entry : fs::directory_iterator(folder_)) set(entry.path(), true);
        set(folder_, true);
    }
    ~ImmutableFolder() {
        set(folder_, false);
        for (const auto& entry : fs::directory_iterator(folder_)) set(entry.path(), false);
    }

private:
    void set(const fs::path& path, bool on) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        int flags = 0;
        const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                          (flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL,
                           ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (!done) ADD_FAILURE() << "cannot make " << path << (on ? " immutable: " : " writable: ") << std::strerror(errno);
        if (fd >= 0) ::close(fd);
    }
    fs::path folder_;
};

TEST(ExactlyOnce, WritesRefusedAfterStart) {
    for (const bool full : {false, true}) {
        const char* name = full ? "disk full after start, reports failing" : "config folder read-only after start, reports failing";
        SCOPED_TRACE(name);
        Trial trial(name, 8);
        // On a real ext4 disk: on a tmpfs neither fault reaches the journal
        // (an immutable folder there still takes writes to open files).
        LoopExt4 disk(trial.config_dir(), 8);
        ASSERT_TRUE(disk.mounted());
        write_file(trial.config_dir() / "config.json", kFaultsConfig);
        trial.service().set_report_fault(ReportFault::error_500);
        auto poller = trial.start_poller();
        EXPECT_TRUE(poller->wait_for_polls(1, 120s)) << poller->output();
        {
            std::optional<ImmutableFolder> read_only;
            if (full) {
                disk.fill();
            } else {
                // Right after a print's last commit, while its report
                // stalls, and after the system wrote the journal's pages
                // back: the next claim's first change to a memory-mapped page
                // (WAL's index) then meets the immutable file.
                trial.service().set_report_fault(ReportFault::stall, 3s);
                const int reports = trial.service().report_attempts();
                trial.add_orders(1);
                EXPECT_TRUE(wait_until([&] { return trial.service().report_attempts() > reports; }, 120s))
                    << poller->output();
                ::kill(poller->pid(), SIGSTOP);
                read_only.emplace(trial.config_dir());
                ::kill(poller->pid(), SIGCONT);
                trial.service().set_report_fault(ReportFault::error_500);
            }
            // New orders while nothing can be written, then polls that are
            // handed every order again.
            trial.add_orders(16);
            EXPECT_TRUE(wait_until([&] { return trial.service().report_attempts() >= 24; }, 120s)) << poller->output();
            EXPECT_TRUE(poller->wait_for_polls(poller->polls_ended() + 4, 120s)) << poller->output();
            trial.service().set_report_fault(ReportFault::none);
            EXPECT_TRUE(wait_until([&] { return trial.service().pending_ids().empty(); }, 120s)) << poller->output();
            poller->stop();
        }
        const TrialCounts counts = trial.count_and_expect_all_printed_once();
        EXPECT_EQ(counts.owed, 0);
    }
}

TEST(ExactlyOnce, TwoCopiesOnOneConfiguration) {
    const unsigned seed = trial_seed();
    Trial trial("two copies on one configuration, one killed half-way", 60);
    trial.service().set_report_fault(ReportFault::stall, 1500ms, 0.2, seed);
    auto first = trial.start_poller();
    auto second = trial.start_poller();
    EXPECT_TRUE(wait_until([&] { return trial.service().report_attempts() >= 20; }, 120s)) << first->output();
    first->end_with(SIGKILL);
    EXPECT_TRUE(wait_until([&] { return trial.service().pending_ids().empty(); }, 120s)) << second->output();
    second->stop();
    trial.settle_and_expect_all_printed_once();
}

}  // namespace
}  // namespace mirevale::testing
