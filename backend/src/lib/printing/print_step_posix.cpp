#include "printing/print_step.h"

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>

#include "printing/cancel.h"
#include "printing/image_print.h"
#include "config/output.h"
#include "printing/pdf_print.h"
#include "printing/text_print.h"
#include "printing/tool_limits.h"
#include "support/pools.h"

namespace mirevale::printing {

const char* const kPrintStepTimedOutText = "Print operation timed out after 30 seconds";
const char* const kPrintStepUnsettledText =
    "Print operation timed out after 30 seconds, and its print tool did not stop; the job may still print";

namespace {

using Route = Status (*)(const std::string&, const std::string&);

struct StartedStep {
    std::future<Status> future;
    std::shared_ptr<StepControl> control;
    std::string task_failed_prefix;
};


// Prints the route's line and hands the route to the blocking pool. An unknown
// kind ends at once with its error and nothing printed.
Result<std::shared_ptr<StartedStep>> start_step(const std::string& kind, const std::string& payload,
                                                const std::string& printer,
                                                std::chrono::steady_clock::time_point deadline,
                                                const StepJournalHooks& hooks) {
    Route route = nullptr;
    std::string prefix;
    if (kind == "image") {
        print_and_log("🖨️ Printing image from URL: " + payload);
        route = &download_and_print_image_from_url;
        prefix = "Image printing task failed: ";
    } else if (kind == "pdf") {
        print_and_log("🖨️ Printing PDF from URL: " + payload);
        route = &download_and_print_pdf_from_url;
        prefix = "PDF printing task failed: ";
    } else if (kind == "text") {
        print_and_log("🖨️ Printing regular text content");
        route = &print_text_to_printer;
        prefix = "Text printing task failed: ";
    } else {
        return make_error("No valid content found to print");
    }
    auto step = std::make_shared<StartedStep>();
    step->control = std::make_shared<StepControl>(deadline, hooks);
    step->task_failed_prefix = std::move(prefix);
    step->future = blocking_pool().submit([route, printer, payload, control = step->control]() -> Status {
        struct Finished {
            const StepControl& control;
            ~Finished() {
                if (control.hooks().finished) control.hooks().finished();
            }
        } finished{*control};
        // A task that starts only after the limit passed does nothing at all.
        if (control->cancel_flag()->load()) return make_error(kCancelledText);
        const StepScope scope(control.get());
        return route(printer, payload);
    });
    return step;
}

Status collect(StartedStep& step) {
    try {
        return step.future.get();
    } catch (...) {
        return make_error(step.task_failed_prefix + describe_task_failure(std::current_exception()));
    }
}

}  // namespace

Status process_print_job(const std::string& kind, const std::string& payload, const std::string& printer) {
    // No limit of the step's own: its print tools keep theirs.
    auto step = start_step(kind, payload, printer, std::chrono::steady_clock::time_point::max(), {});
    if (!step) return make_error(step.error());
    return collect(*step.value());
}

PrintStepResult process_print_job_limited(const std::string& kind, const std::string& payload,
                                          const std::string& printer, std::chrono::milliseconds limit,
                                          const StepJournalHooks& hooks) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto step = start_step(kind, payload, printer, deadline, hooks);
    if (!step) return {PrintStepOutcome::failed, step.error(), {}};
    StartedStep& started = *step.value();
    const StepControl& control = *started.control;
    // A failed print whose job the spooler would not account for may still print.
    auto judge_failure = [&control](const std::string& error) -> PrintStepResult {
        if (control.outcome_unknown()) return {PrintStepOutcome::unsettled, error, control.request_id()};
        // The print tool's own limit is the step's: it may have been ended and
        // its job withdrawn just before the step noticed the limit.
        if (control.withdrawal() == Withdrawal::withdrawn) {
            return {PrintStepOutcome::timed_out, kPrintStepTimedOutText, {}};
        }
        return {PrintStepOutcome::failed, error, {}};
    };
    if (started.future.wait_until(deadline) == std::future_status::ready) {
        Status status = collect(started);
        if (status) return {PrintStepOutcome::printed, {}, {}};
        return judge_failure(status.error());
    }
    // The task keeps its own copy of the control and of everything it reads;
    // abandoning stops its download and keeps it from starting a print tool.
    if (!started.control->abandon()) return {PrintStepOutcome::timed_out, kPrintStepTimedOutText, {}};

    // A print tool was started: it is ended at the limit and its spooler job
    // withdrawn before the step may say that the job did not print. The tool
    // ends at the limit itself; the withdrawal of its job has the tool limit
    // of its own, within this grace.
    if (started.future.wait_for(tool_limits().withdrawal_grace) != std::future_status::ready) {
        return {PrintStepOutcome::unsettled, kPrintStepUnsettledText, control.request_id()};
    }
    Status status = collect(started);
    if (status) return {PrintStepOutcome::printed, {}, {}};
    if (control.withdrawal() == Withdrawal::unknown || control.outcome_unknown()) {
        return {PrintStepOutcome::unsettled, status.error(), control.request_id()};
    }
    return {PrintStepOutcome::timed_out, kPrintStepTimedOutText, {}};
}

}  // namespace mirevale::printing
