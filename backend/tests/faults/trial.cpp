/*
 * Runs fault trials against a real spooler. A Trial owns a configuration home (in memory where
 * possible), the fake order service and a capture watch, and starts Poller processes. Each Poller
 * talks to the test only through files: a progress file whose "poll-end " lines count finished
 * polls, a stop file it is asked to end by, and an output file. settle() runs one last poller
 * until no order is pending and two more polls have ended. count() then matches captured print
 * data to orders by exact ticket bytes, lists jobs left in the queue and reads the service's
 * reports, and the expect_ methods check each order against these counts.
 */
#include "trial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "../faults_tools/spooler.h"
#include "faults.h"
#include "printing/escpos.h"
#include "printing/text_print.h"
#include "support/process.h"

// The test's own environment, copied to each poller in the Poller constructor so it can drop or
// replace entries.
extern char** environ;

namespace mirevale::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks `done` before the deadline, so a condition that is already true succeeds even with a zero
// limit. False only means the deadline passed while `done` was still false, checked every 10 ms.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The order number sits between two '#' signs, so a "#2#" pattern never matches order 12. count()
// maps captured data back to an order by comparing against exactly these bytes.
std::string order_ticket_bytes(int order) {
    const auto job = printing::build_text_job("Order #" + std::to_string(order) + "#\n1x Soup");
    return std::string(job.begin(), job.end());
}

// ---- the poller ----------------------------------------------------------

namespace {

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One counter for the whole test process, shared by poller file names, ext4 images and kept trial
// folders, so none of them clash within a run.
int unique_number() {
    static int n = 0;
    return ++n;
}

}  // namespace

// Files are named poller-N.progress, .stop and .out; pollers_on() finds runs by the .out name and
// pairs each with its .progress, so these names must stay in step with it.
Poller::Poller(const fs::path& config_home, const std::string& service_url, const fs::path& files,
               const PollerOptions& options) {
    const std::string n = std::to_string(unique_number());
    progress_ = files / ("poller-" + n + ".progress");
    stop_ = files / ("poller-" + n + ".stop");
    output_ = files / ("poller-" + n + ".out");
    // Every limit is passed as a count of milliseconds, e.g. 2s becomes "2000".
    auto ms = [](std::chrono::milliseconds v) { return std::to_string(v.count()); };
    std::vector<std::string> args = {MIREVALE_FAULT_POLLER,
                                     "--config-home", config_home.string(),
                                     "--service", service_url,
                                     "--key", "venue-key",
                                     "--progress", progress_.string(),
                                     "--stop", stop_.string(),
                                     "--every", ms(options.every),
                                     "--request-limit", ms(options.request_limit),
                                     "--print-limit", ms(options.print_limit),
                                     "--tool-limit", ms(options.tool_limit),
                                     "--print-tool-limit", ms(options.print_tool_limit),
                                     "--withdrawal-grace", ms(options.withdrawal_grace),
                                     "--claim-margin", ms(options.claim_margin),
                                     "--clock-offset", std::to_string(options.clock_offset.count())};
    // With setpriv options the command becomes "/usr/bin/setpriv <options> -- <poller> ...", so
    // argv[0] is setpriv and it starts the poller as the given user.
    if (!options.setpriv.empty()) {
        std::vector<std::string> as_user = {"/usr/bin/setpriv"};
        as_user.insert(as_user.end(), options.setpriv.begin(), options.setpriv.end());
        as_user.push_back("--");
        args.insert(args.begin(), as_user.begin(), as_user.end());
    }
    // These pointers point into the strings of `args`, which stays alive until posix_spawn has
    // copied them.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null. stdout is appended to the output file, and stderr is a copy of stdout,
    // so both streams interleave in one file that output() reads.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> env;
    // With a client home, CUPS_SERVER and HOME are dropped and HOME is replaced, so the poller's
    // print tools can find the server only through that home's .cups/client.conf.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!options.client_home.empty() && (entry.starts_with("CUPS_SERVER=") || entry.starts_with("HOME="))) continue;
        env.push_back(entry);
    }
    if (!options.client_home.empty()) env.push_back("HOME=" + options.client_home.string());
    // The suite's temporary folder is root's: another user's print tools
    // write theirs beside the poller's files.
    if (!options.setpriv.empty()) {
        std::erase_if(env, [](const std::string& entry) { return entry.starts_with("TMPDIR="); });
        env.push_back("TMPDIR=" + files.string());
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn, not posix_spawnp, is used, so argv[0] must be a full path. On failure pid_
    // stays -1, so running() reports false and the destructor does nothing.
    const int err = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        pid_ = -1;
        ADD_FAILURE() << "the poller did not start: " << std::strerror(err);
    }
}

// A poller still running when its object goes is killed and reaped, so no process outlives its
// trial.
Poller::~Poller() {
    if (pid_ > 0 && !reaped_) end_with(SIGKILL);
}

// Counts the "poll-end " lines the poller has written so far; the file is read anew on every call.
int Poller::polls_ended() const { return static_cast<int>(poll_outcomes().size()); }

std::vector<std::string> Poller::poll_outcomes() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(progress_)) {
        if (line.rfind("poll-end ", 0) == 0) out.push_back(line);
    }
    return out;
}

// Returns early if the poller ends first, but true only when `count` polls have really ended.
bool Poller::wait_for_polls(int count, std::chrono::milliseconds limit) {
    return wait_until([&] { return polls_ended() >= count || !running(); }, limit) && polls_ended() >= count;
}

// A non-blocking waitpid reaps an ended poller once; after that, reaped_ keeps it from being
// waited on again and status_ holds its wait status.
bool Poller::running() {
    if (pid_ <= 0 || reaped_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

// Blocks until the signalled poller is reaped. The return value is the raw wait status, and for a
// poller that had already ended it is the status stored when it was reaped.
int Poller::end_with(int sig) {
    if (running()) {
        ::kill(pid_, sig);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    return status_;
}

// Writing the stop file asks the poller to end between two polls. If it has not ended within
// `limit` it is killed. The stop counts as clean only on an exit with code 0, so an end by signal
// is a failure.
bool Poller::stop(std::chrono::milliseconds limit) {
    if (!running()) {
        ADD_FAILURE() << "the poller had ended before it was asked to stop, status " << status_ << ":\n" << output();
        return false;
    }
    write_file(stop_, "");
    if (!wait_until([&] { return !running(); }, limit)) {
        ADD_FAILURE() << "the poller did not stop between two polls:\n" << output();
        end_with(SIGKILL);
        return false;
    }
    const bool clean = WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    if (!clean) ADD_FAILURE() << "the poller ended with status " << status_ << ":\n" << output();
    return clean;
}

// Keeps only the last 20000 characters, with "..." put in front.
std::string Poller::output() const {
    std::string text = read_file(output_);
    // The end is what matters when a run went wrong.
    if (text.size() > 20000) text = "...\n" + text.substr(text.size() - 20000);
    return text;
}

// ---- a real disk ---------------------------------------------------------------

namespace {

process::Outcome run_tool(const std::string& program, std::vector<std::string> args) {
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    command.timeout = std::chrono::seconds(60);
    return process::run(command);
}

}  // namespace

// Seeking to one byte before the size and writing that byte gives a sparse image of the full size:
// for 8 MB the byte lands at offset 8388607. mkfs -F accepts a regular file and -m 0 reserves no
// blocks for root. The mount needs root and a loop device. On any failure mounted_ stays false and
// the failure is reported.
LoopExt4::LoopExt4(fs::path folder, int megabytes) : folder_(std::move(folder)) {
    // The image lies on the machine's own disk, not in memory.
    image_ = fs::path("/var/tmp") / ("mirevale-ext4-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(unique_number()) + ".img");
    {
        std::ofstream out(image_, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(megabytes) * 1024 * 1024 - 1);
        out.put('\0');
    }
    const process::Outcome made = run_tool("mkfs.ext4", {"-q", "-F", "-m", "0", image_.string()});
    if (!made.success()) {
        ADD_FAILURE() << "cannot make an ext4 image: " << made.stderr_bytes;
        return;
    }
    fs::create_directories(folder_);
    const process::Outcome mount = run_tool("mount", {"-o", "loop", image_.string(), folder_.string()});
    mounted_ = mount.success();
    if (!mounted_) ADD_FAILURE() << "cannot loop-mount an ext4 image (root and a loop device needed): " << mount.stderr_bytes;
    ::chmod(folder_.c_str(), 0700);
}

// umount -l detaches even while files on it are still open. The image is then removed and errors
// are ignored.
LoopExt4::~LoopExt4() {
    if (mounted_) run_tool("umount", {"-l", folder_.string()});
    std::error_code ec;
    fs::remove(image_, ec);
}

// Writes 4 KiB blocks until a write or flush fails, which on this small image means the disk is
// full. The filler file is left in place.
void LoopExt4::fill() {
    std::ofstream filler(folder_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
}

// ---- the trial ---------------------------------------------------------------

namespace {

// The configuration home, journal included, lives in memory where the machine
// has a tmpfs: the trials end processes, not the machine, so the journal's
// fsyncs prove nothing here, and on a busy disk they cost most of a trial's time.
fs::path journal_home_base() {
    // Falls back to the system's temporary folder when /dev/shm is missing or cannot be written.
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
}

}  // namespace

namespace {

// Data counts as a drawer pulse only when it equals the whole pulse for pin 0x00 or for pin 0x01.
bool is_drawer_pulse(const std::string& data) {
    for (const std::uint8_t pin : {0x00, 0x01}) {
        const auto pulse = escpos::drawer_pulse(pin);
        if (data == std::string(pulse.begin(), pulse.end())) return true;
    }
    return false;
}

}  // namespace

// Orders 1..orders are served, and next_order_ starts after them. The lp modes are reset and the
// spooler thawed before the queue is cancelled.
Trial::Trial(std::string name, int orders, const fs::path& home_base)
    : name_(std::move(name)), home_(home_base.empty() ? journal_home_base() : home_base), service_(numbered_orders(1, orders)), next_order_(orders + 1) {
    fs::create_directories(config_dir());
    write_file(config_dir() / "config.json", kFaultsConfig);
    set_lp_modes(LpMode::pass, LpMode::pass);
    // What an earlier trial left in the queue is not this trial's.
    thaw_spooler();
    const process::Outcome cleared = cups_tool("cancel", {"-a", kFaultsQueue});
    if (!cleared.success()) ADD_FAILURE() << "cannot clear " << kFaultsQueue << ": " << cleared.stderr_bytes;
}

Trial::~Trial() {
    set_lp_modes(LpMode::pass, LpMode::pass);
    // A failed trial keeps its pollers' outputs and its journal for reading,
    // in MIREVALE_TRIAL_KEEP when set (the test set-up removes its temporary
    // folder at the end).
    if (::testing::Test::HasFailure()) {
        const char* keep = std::getenv("MIREVALE_TRIAL_KEEP");
        const fs::path kept = (keep != nullptr && *keep != '\0' ? fs::path(keep) : fs::temp_directory_path()) /
                              ("mirevale-trial-" + std::to_string(::getpid()) + "-" + std::to_string(unique_number()));
        std::error_code ec;
        fs::create_directories(kept, ec);
        fs::copy(files_.path(), kept / "files", fs::copy_options::recursive, ec);
        fs::copy(home_.path(), kept / "home", fs::copy_options::recursive, ec);
        std::cout << "trial files kept in " << kept.string() << std::endl;
    }
}

// For example, a trial made with 3 orders then add_orders(2) serves orders 4 and 5, and
// next_order_ becomes 6.
void Trial::add_orders(int count) {
    service_.add_orders(numbered_orders(next_order_, count));
    next_order_ += count;
}

// A non-empty service_url replaces the service's own address, which lets a run reach the same
// service under another spelling of it.
std::unique_ptr<Poller> Trial::start_poller(const PollerOptions& options) {
    return std::make_unique<Poller>(home_.path(), options.service_url.empty() ? service_.base_url() : options.service_url,
                                    files_.path(), options);
}

// Clears every injected fault first: service reports, lp modes and a frozen spooler. Within 900 s
// no order may be pending, and the poller must still be running then, since a poller that ended
// also ends the wait.
void Trial::settle(const PollerOptions& options) {
    service_.set_report_fault(ReportFault::none);
    set_lp_modes(LpMode::pass, LpMode::pass);
    thaw_spooler();
    auto poller = start_poller(options);
    const bool settled = wait_until([&] { return service_.pending_ids().empty() || !poller->running(); }, 900s);
    EXPECT_TRUE(settled && poller->running()) << "orders still pending: " << service_.pending_ids().size() << "\n"
                                              << poller->output();
    // One whole poll after the last order was taken: anything the journal
    // still had to settle with the spooler is settled by then.
    EXPECT_TRUE(poller->wait_for_polls(poller->polls_ended() + 2, 120s)) << poller->output();
    poller->stop();
}

// The queue is read only after a marker job has been printed to it; captured jobs whose data
// starts with the marker text are left out of the counts.
TrialCounts Trial::count() {
    TrialCounts counts;
    counts.orders = orders();
    EXPECT_TRUE(print_marker(kFaultsQueue, "marker behind trial " + name_));

    std::map<std::string, int> order_of_bytes;
    for (int n = 1; n <= counts.orders; ++n) order_of_bytes[order_ticket_bytes(n)] = n;
    std::map<int, int> prints;
    for (const CapturedJob& job : watch_.now(kFaultsQueue)) {
        if (job.data.rfind("marker behind trial ", 0) == 0) continue;
        if (is_drawer_pulse(job.data)) {
            ++counts.drawer_pulses;
            continue;
        }
        // Data that is neither the marker, a drawer pulse nor any order's exact ticket is a fault.
        const auto it = order_of_bytes.find(job.data);
        if (it == order_of_bytes.end()) {
            counts.faults.push_back("job " + std::to_string(job.id) + " printed bytes of no order: " +
                                    std::to_string(job.data.size()) + " bytes");
            continue;
        }
        ++prints[it->second];
        // The backend's third argument is the job's title, which names its claim.
        std::istringstream args(job.args);
        std::string title;
        for (int i = 0; i < 3 && std::getline(args, title); ++i) {
        }
        counts.prints_of[it->second].push_back("job " + std::to_string(job.id) + " titled '" + title + "'");
    }

    // Each non-empty line of lpstat -o is a job still in the queue, counted as held left and
    // reported as a fault.
    const process::Outcome held = cups_tool("lpstat", {"-o", kFaultsQueue});
    std::istringstream listing(held.stdout_bytes);
    for (std::string line; std::getline(listing, line);) {
        if (!line.empty()) {
            ++counts.held_left;
            counts.faults.push_back("left in the spooler: " + line);
        }
    }

    // Every order must fit one case. Printed once with only "done" reports is good; never printed
    // with only "failed" reports is failed for good; printed once with no report yet is owed. For
    // example, printed 1 with reports {"done","failed"} fits none of them, so it becomes a fault
    // and a faulty order.
    const auto accepted = service_.accepted();
    for (int n = 1; n <= counts.orders; ++n) {
        const int printed = prints[n];
        const auto it = accepted.find(std::to_string(n));
        const std::vector<std::string> reports = it == accepted.end() ? std::vector<std::string>{} : it->second;
        int done = 0;
        int failed = 0;
        for (const std::string& status : reports) (status == "done" ? done : failed) += 1;
        if (printed >= 2) ++counts.printed_twice;
        if (printed >= 1 && failed > 0) ++counts.failed_but_printed;
        if (printed == 0) ++counts.never_printed;
        const bool printed_and_done = printed == 1 && done > 0 && failed == 0;
        const bool failed_for_good = printed == 0 && failed > 0 && done == 0;
        const bool owed = printed == 1 && reports.empty();
        if (owed) ++counts.owed;
        if (!printed_and_done && !failed_for_good && !owed) {
            std::string got;
            for (const std::string& status : reports) got += " " + status;
            counts.faults.push_back("order " + std::to_string(n) + ": printed " + std::to_string(printed) +
                                    " times, reported" + (got.empty() ? " nothing" : got));
            counts.faulty_orders.push_back(n);
        }
    }
    return counts;
}

// never_printed is not checked here; expect_all_printed_once() checks it after this.
void Trial::expect_exactly_once(const TrialCounts& counts) const {
    // One line per trial, the table the trials are read by.
    std::cout << "trial | " << name_ << " | orders " << counts.orders << " | printed twice " << counts.printed_twice
              << " | failed but printed " << counts.failed_but_printed << " | never printed " << counts.never_printed
              << " | held left " << counts.held_left << " | owed " << counts.owed << std::endl;
    EXPECT_EQ(counts.printed_twice, 0);
    EXPECT_EQ(counts.failed_but_printed, 0);
    EXPECT_EQ(counts.held_left, 0);
    std::string faults;
    for (const std::string& fault : counts.faults) faults += fault + "\n";
    EXPECT_TRUE(counts.faults.empty()) << faults << pollers_on(counts);
}

// The trace carries the caller's source location, so a failure points at the test line that asked
// for the check.
TrialCounts Trial::settle_and_expect_all_printed_once(const PollerOptions& options, std::source_location where) {
    const ::testing::ScopedTrace called(where.file_name(), static_cast<int>(where.line()), "trial " + name_);
    settle(options);
    return expect_all_printed_once();
}

TrialCounts Trial::count_and_expect_all_printed_once(std::source_location where) {
    const ::testing::ScopedTrace called(where.file_name(), static_cast<int>(where.line()), "trial " + name_);
    return expect_all_printed_once();
}

// `unprinted` keeps every count but lists only the orders with no print, so pollers_on() shows the
// lines about those orders.
TrialCounts Trial::expect_all_printed_once() {
    const TrialCounts counts = count();
    expect_exactly_once(counts);
    // An order never printed may still pass the checks above (reported
    // "failed" for good): say which ones, and what they were told.
    TrialCounts unprinted = counts;
    unprinted.faulty_orders.clear();
    std::string orders;
    const auto accepted = service_.accepted();
    for (int n = 1; n <= counts.orders; ++n) {
        if (counts.prints_of.count(n) != 0) continue;
        unprinted.faulty_orders.push_back(n);
        std::string got;
        if (auto it = accepted.find(std::to_string(n)); it != accepted.end()) {
            for (const std::string& status : it->second) got += " " + status;
        }
        orders += "order " + std::to_string(n) + ": never printed, reported" + (got.empty() ? " nothing" : got) + "\n";
    }
    EXPECT_EQ(counts.never_printed, 0) << orders << pollers_on(unprinted);
    return counts;
}

// What every poller run of the trial said about these orders, for reading a
// failure where only the test's output is kept.
std::string Trial::pollers_on(const TrialCounts& counts) const {
    // Keyed by the number as an int, so poller-10 comes after poller-9 and not after poller-1.
    std::map<int, fs::path> outputs;  // by the poller's number, in the order they ran
    const std::regex name(R"(poller-(\d+)\.out)");
    for (const fs::directory_entry& entry : fs::directory_iterator(files_.path())) {
        std::smatch m;
        const std::string file = entry.path().filename().string();
        if (std::regex_match(file, m, name)) outputs[std::stoi(m[1])] = entry.path();
    }
    std::string out;
    // A claim's token starts with the pid of the poller that made it.
    for (const auto& [run, file] : outputs) {
        // The first line of each run's .progress sibling is shown as that run's header line.
        fs::path progress = file;
        progress.replace_extension(".progress");
        const std::vector<std::string> lines = lines_of(progress);
        if (!lines.empty()) out += "  poller " + std::to_string(run) + " " + lines.front() + "\n";
    }
    std::map<int, std::vector<std::string>> said;
    for (const auto& [run, file] : outputs) said[run] = lines_of(file);
    for (int order : counts.faulty_orders) {
        const std::string n = std::to_string(order);
        if (auto it = counts.prints_of.find(order); it != counts.prints_of.end()) {
            for (const std::string& print : it->second) out += "  order " + n + " printed as " + print + "\n";
        }
        // Matches "Job N" followed by a space or a colon, "/print-jobs/N" at a word end, or "#N#",
        // so lines about order 1 never match order 12.
        const std::regex about("(Job " + n + "[ :]|/print-jobs/" + n + "\\b|#" + n + "#)");
        for (const auto& [run, lines] : said) {
            int line_number = 0;
            for (const std::string& line : lines) {
                ++line_number;
                // Each poll's whole listing names every pending order.
                if (line.rfind("Raw response text", 0) != 0 && std::regex_search(line, about)) {
                    out += "  poller " + std::to_string(run) + ":" + std::to_string(line_number) + ": " + line + "\n";
                }
            }
        }
    }
    return "what the pollers said about these orders:\n" + out;
}

}  // namespace mirevale::testing
