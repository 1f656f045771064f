// What the exactly-once trials share: the test-only poller as a process of its
// own (started, killed and started again), one trial's world (a stand-in
// ordering service, a configuration home, the capture queue E2E), and the
// count at the end of a trial: prints per order (the captured bytes, checked
// exactly), reports per order at the service, and held jobs left in the
// spooler, counted behind a marker job so that nothing can still be on its way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "../cups/capture.h"
#include "common/temp_dir.h"
#include "order_service.h"

namespace mirevale::testing {

// Shorter limits than the program's, so that a trial never waits out the real
// ones where it makes something hang on purpose, yet long enough that a busy
// machine never runs into them by accident.
struct PollerOptions {
    std::chrono::milliseconds every{50};
    std::chrono::milliseconds request_limit{1000};
    std::chrono::milliseconds print_limit{10'000};
    std::chrono::milliseconds tool_limit{5000};
    std::chrono::milliseconds print_tool_limit{10'000};
    std::chrono::milliseconds withdrawal_grace{5000};
    std::chrono::milliseconds claim_margin{30'000};
    // When set, the poller runs with this HOME and without CUPS_SERVER: the
    // CUPS tools, and the program, find the spooler through its
    // .cups/client.conf.
    std::filesystem::path client_home;
    std::chrono::seconds clock_offset{0};  // the poller's wall clock, this far off
    // The service's address as this poller is given it, when not the one the
    // service itself names (the same service, written another way).
    std::string service_url;
    // When set, the poller runs as another user: these are setpriv's options
    // (--reuid=..., --regid=..., --groups=...), and its TMPDIR is the
    // trial's files folder. The test itself runs as root, which may write
    // any file.
    std::vector<std::string> setpriv;
};

// Waits (checking every 10 ms) until `done` holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// One run of the test-only poller program on a configuration home.
class Poller {
public:
    Poller(const std::filesystem::path& config_home, const std::string& service_url,
           const std::filesystem::path& files, const PollerOptions& options);
    ~Poller();  // kills it if it still runs
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    pid_t pid() const { return pid_; }
    // Polls that ended so far, and their outcomes ("poll-end N <outcome>").
    int polls_ended() const;
    std::vector<std::string> poll_outcomes() const;
    bool wait_for_polls(int count, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Sends `sig` and reaps it; the wait status.
    int end_with(int sig);
    // Asks it to end between two polls and waits; true when it ended with 0.
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(120));
    bool running();
    // Its standard output and error, for failure messages.
    std::string output() const;

private:
    std::filesystem::path progress_;
    std::filesystem::path stop_;
    std::filesystem::path output_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// What a trial's end found, in the columns of the trial table.
struct TrialCounts {
    int orders = 0;
    int printed_twice = 0;
    int failed_but_printed = 0;
    int never_printed = 0;
    int held_left = 0;
    int owed = 0;  // printed once, "done" not taken by the service yet
    int drawer_pulses = 0;  // drawer pulses that reached the queue (no order's)
    std::vector<std::string> faults;  // per order, what is wrong with it
    std::vector<int> faulty_orders;
    // Per order, the spooler jobs that printed it: "job 37 titled ...".
    std::map<int, std::vector<std::string>> prints_of;
};

// Orders numbered from 1 for server printer Kitchen, printed on E2E.
class Trial {
public:
    // The configuration home lies in memory (a tmpfs) unless `home_base` names
    // another folder (a real disk, where a commit takes its time).
    Trial(std::string name, int orders, const std::filesystem::path& home_base = {});
    ~Trial();

    OrderService& service() { return service_; }
    const std::filesystem::path& config_home() const { return home_.path(); }
    std::filesystem::path config_dir() const { return home_.path() / "mirevale-printer"; }
    // Where the pollers' progress and output files are.
    const std::filesystem::path& files_dir() const { return files_.path(); }
    int orders() const { return next_order_ - 1; }
    void add_orders(int count);

    std::unique_ptr<Poller> start_poller(const PollerOptions& options = {});

    // The world made whole: reports taken, lp passes, the spooler running. One
    // poller runs until the service has nothing pending and a poll started
    // after that has ended, then stops between two polls.
    void settle(const PollerOptions& options = {});

    // Prints a marker behind everything on E2E, then counts.
    TrialCounts count();
    // The trial's row; then the checks every trial must pass: nothing printed
    // twice, nothing reported "failed" that printed, no held job left, and
    // every order printed once and reported "done", or never printed and
    // reported "failed" (when the spooler said it never will), or still owed.
    void expect_exactly_once(const TrialCounts& counts) const;

    // How most trials end: settle() with `options`, count(), the checks of
    // expect_exactly_once(), and no order left unprinted. A failure inside
    // names the trial and the line that called. The counts, for a trial's
    // checks of its own.
    TrialCounts settle_and_expect_all_printed_once(const PollerOptions& options = {},
                                                   std::source_location where = std::source_location::current());
    // The same without settle(): for a trial whose own pollers must have
    // made the world whole, with no settling poller to help.
    TrialCounts count_and_expect_all_printed_once(std::source_location where = std::source_location::current());

private:
    TrialCounts expect_all_printed_once();
    std::string pollers_on(const TrialCounts& counts) const;

    std::string name_;
    TempDir home_;
    TempDir files_;
    OrderService service_;
    CaptureWatch watch_;
    int next_order_;
};

// A real ext4 file system of its own (a loop-mounted image, no reserved
// blocks) over `folder`, so that a trial reaches what a disk does, which a
// tmpfs does not: a folder made immutable stops writes to files already open,
// and a full disk stops a memory-mapped file's pages. A machine that cannot
// mount one fails the trial: it is never skipped.
class LoopExt4 {
public:
    LoopExt4(std::filesystem::path folder, int megabytes);
    ~LoopExt4();
    LoopExt4(const LoopExt4&) = delete;
    LoopExt4& operator=(const LoopExt4&) = delete;
    bool mounted() const { return mounted_; }
    // Writes a filler file until the disk says it is full.
    void fill();

private:
    std::filesystem::path folder_;
    std::filesystem::path image_;
    bool mounted_ = false;
};

// The ticket bytes a numbered order prints as.
std::string order_ticket_bytes(int order);

}  // namespace mirevale::testing
