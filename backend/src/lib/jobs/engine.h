// What the print-job service needs from the printing engine, as one small
// seam. The poll and the printer list call the engine only through it, so that
// tests can stand in for a printer that hangs, fails or vanishes on cue; the
// program always uses real_print_engine(), which calls CUPS.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/forms.h"
#include "printing/cancel.h"
#include "printing/spooler.h"
#include "support/result.h"

namespace mirevale::jobs {

// How one job's limited print step ended.
// unsettled: the spooler would not say whether the job prints; it is
// reported neither way and settled with the spooler at a later poll.
struct StepOutcome {
    enum class Kind { printed, failed, timed_out, unsettled };
    Kind kind = Kind::printed;
    std::string error;  // for failed and unsettled

    static StepOutcome printed() { return {Kind::printed, {}}; }
    static StepOutcome failed(std::string e) { return {Kind::failed, std::move(e)}; }
    static StepOutcome timed_out() { return {Kind::timed_out, {}}; }
    static StepOutcome unsettled(std::string e) { return {Kind::unsettled, std::move(e)}; }
};

struct PrintEngine {
    // true/false, or an error text when the check could not run at all.
    std::function<Result<bool>(const std::string& printer)> check_availability;
    // Runs the job's print step on the blocking pool and waits at most `limit`.
    // After the limit the step is told to stop (no download goes on, no print
    // tool starts) and the poll moves on. `hooks` tie the step to the job's
    // journal entry (empty for a job that has none).
    std::function<StepOutcome(PayloadKind kind, const std::string& payload, const std::string& printer,
                              std::chrono::milliseconds limit, const printing::StepJournalHooks& hooks)>
        run_print_step;
    // The drawer pulse after a good print, called on the poll's own thread.
    std::function<Status(const std::string& printer, bool pin)> open_drawer;
    std::function<Result<std::vector<std::string>>()> list_printers;
    // The spooler questions that settle journal entries (printing/spooler.h).
    // Left empty, the spooler cannot be asked.
    std::function<Result<std::vector<printing::SpoolerJob>>(bool finished_too)> spooler_jobs;
    printing::SpoolerRecord spooler_job_record;
    std::function<Status(const std::string& request_id)> release_job;
    std::function<Status(const std::string& request_id)> cancel_job;
    // False where a print names no spooler job (Windows): an entry left open
    // can never be settled, so each is told once, not at every poll.
    bool spooler_names_jobs = true;
};

// The engine backed by the CUPS tools.
PrintEngine real_print_engine();

}  // namespace mirevale::jobs
