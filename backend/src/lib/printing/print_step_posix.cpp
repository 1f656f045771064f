#include "printing/print_step.h"

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>

#include "printing/cancel.h"
#include "printing/image_print.h"
#include "printing/output.h"
#include "printing/pdf_print.h"
#include "printing/text_print.h"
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

// How long a step that was abandoned while its print tool ran waits for the
// tool to be ended and its spooler job withdrawn: the tool ends at the limit
// itself; the cancel of its job has the tool limit of its own.
constexpr std::chrono::milliseconds kWithdrawalGrace{25'000};

// Prints the route's line and hands the route to the blocking pool. An unknown
// kind ends at once with its error and nothing printed.
Result<std::shared_ptr<StartedStep>> start_step(const std::string& kind, const std::string& payload,
                                                const std::string& printer,
                                                std::chrono::steady_clock::time_point deadline) {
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
    step->control = std::make_shared<StepControl>(deadline);
    step->task_failed_prefix = std::move(prefix);
    step->future = blocking_pool().submit([route, printer, payload, control = step->control]() -> Status {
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
    auto step = start_step(kind, payload, printer, std::chrono::steady_clock::time_point::max());
    if (!step) return make_error(step.error());
    return collect(*step.value());
}

PrintStepResult process_print_job_limited(const std::string& kind, const std::string& payload,
                                          const std::string& printer, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto step = start_step(kind, payload, printer, deadline);
    if (!step) return {PrintStepOutcome::failed, step.error()};
    StartedStep& started = *step.value();
    if (started.future.wait_until(deadline) == std::future_status::ready) {
        Status status = collect(started);
        if (status) return {PrintStepOutcome::printed, {}};
        // The print tool's own limit is the step's: it may have been ended and
        // its job withdrawn just before the step noticed the limit.
        if (started.control->withdrawal() == Withdrawal::withdrawn) {
            return {PrintStepOutcome::timed_out, kPrintStepTimedOutText};
        }
        return {PrintStepOutcome::failed, status.error()};
    }
    // The task keeps its own copy of the control and of everything it reads;
    // abandoning stops its download and keeps it from starting a print tool.
    if (!started.control->abandon()) return {PrintStepOutcome::timed_out, kPrintStepTimedOutText};

    // A print tool was started: it is ended at the limit and its spooler job
    // withdrawn before the step may say that the job did not print.
    if (started.future.wait_for(kWithdrawalGrace) != std::future_status::ready) {
        return {PrintStepOutcome::failed, kPrintStepUnsettledText};
    }
    Status status = collect(started);
    if (status) return {PrintStepOutcome::printed, {}};
    if (started.control->withdrawal() == Withdrawal::unknown) return {PrintStepOutcome::failed, status.error()};
    return {PrintStepOutcome::timed_out, kPrintStepTimedOutText};
}

}  // namespace mirevale::printing
