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
#include "support/result.h"

namespace mirevale::jobs {

// How one job's limited print step ended.
struct StepOutcome {
    enum class Kind { printed, failed, timed_out };
    Kind kind = Kind::printed;
    std::string error;  // for failed

    static StepOutcome printed() { return {Kind::printed, {}}; }
    static StepOutcome failed(std::string e) { return {Kind::failed, std::move(e)}; }
    static StepOutcome timed_out() { return {Kind::timed_out, {}}; }
};

struct PrintEngine {
    // true/false, or an error text when the check could not run at all.
    std::function<Result<bool>(const std::string& printer)> check_availability;
    // Runs the job's print step on the blocking pool and waits at most `limit`.
    // After the limit the step is told to stop (no download goes on, no print
    // tool starts) and the poll moves on.
    std::function<StepOutcome(PayloadKind kind, const std::string& payload, const std::string& printer,
                              std::chrono::milliseconds limit)>
        run_print_step;
    // The drawer pulse after a good print, called on the poll's own thread.
    std::function<Status(const std::string& printer, bool pin)> open_drawer;
    std::function<Result<std::vector<std::string>>()> list_printers;
};

// The engine backed by the CUPS tools.
PrintEngine real_print_engine();

}  // namespace mirevale::jobs
