/*
 * Runs one print step chosen by its kind: text prints on the calling thread, pdf and image are
 * handed to routes.submit as tasks, and any other kind fails at once. start returns either a
 * finished Status or a BlockingStep holding the task's future, the cancel flag shared with the
 * task and the prefix for task failures. run_print_step waits for the task without a limit;
 * run_print_step_limited waits until a deadline, then sets the cancel flag and reports a timeout
 * without waiting further.
 */
#include "platform/windows/print_step.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "printing/cancel.h"
#include "config/output.h"
#include "support/pools.h"

namespace mirevale::windows {

namespace {

// The cancel flag is shared with the task so it stays valid if the task outlives this step.
struct BlockingStep {
    std::future<Status> future;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::string task_failed_prefix;
};

// One of the three ways, chosen by the exact kind.
struct Started {
    // start sets exactly one of done and blocking.
    std::optional<Status> done;  // text jobs and refused kinds finish at once
    std::optional<BlockingStep> blocking;
};

Started start(const std::string& kind, const std::string& payload, const std::string& printer,
              const PrintRoutes& routes) {
    // Points into routes; the route itself is copied into the task below, so routes need not
    // outlive the task.
    const std::function<Status(const std::string&, const std::string&)>* route = nullptr;
    std::string prefix;
    if (kind == "pdf") {
        print_and_log("🖨️ Printing PDF from URL: " + payload);
        route = &routes.pdf;
        prefix = "PDF printing task failed: ";
    } else if (kind == "image") {
        print_and_log("🖨️ Printing image from URL: " + payload);
        route = &routes.image;
        prefix = "Image printing task failed: ";
    } else if (kind == "text") {
        print_and_log("🖨️ Printing regular text content");
        return {routes.text(printer, payload), std::nullopt};
    } else {
        return {Status(make_error("No valid content found to print")), std::nullopt};
    }

    BlockingStep step;
    step.cancel = std::make_shared<std::atomic<bool>>(false);
    step.task_failed_prefix = std::move(prefix);
    // The task owns copies of everything it reads: it may outlive the step.
    std::function<Status()> task = [fn = *route, printer, payload, cancel = step.cancel]() -> Status {
        // A task that begins only after a timeout set the flag returns the cancelled text without
        // calling the route.
        if (cancel->load()) return make_error(printing::kCancelledText);
        // The route runs with this flag in a CancelScope for the duration of the call, so checks
        // made inside it can see a timeout.
        const printing::CancelScope scope(cancel.get());
        return fn(printer, payload);
    };
    // A submit that throws becomes a failed Status with the kind's prefix instead of propagating.
    try {
        step.future = routes.submit(std::move(task));
    } catch (...) {
        return {Status(make_error(step.task_failed_prefix + describe_task_failure(std::current_exception()))), std::nullopt};
    }
    return {std::nullopt, std::move(step)};
}

Status collect(BlockingStep& step) {
    try {
        // get rethrows an exception thrown by the task, which is turned into an error with the
        // kind's prefix.
        return step.future.get();
    } catch (...) {
        return make_error(step.task_failed_prefix + describe_task_failure(std::current_exception()));
    }
}

// A success maps to printed with an empty text; a failure carries the error text.
printing::PrintStepResult as_step_result(const Status& status) {
    if (status) return {printing::PrintStepOutcome::printed, {}};
    return {printing::PrintStepOutcome::failed, status.error()};
}

}  // namespace

Status run_print_step(const std::string& kind, const std::string& payload, const std::string& printer,
                      const PrintRoutes& routes) {
    Started started = start(kind, payload, printer, routes);
    if (started.done) return std::move(*started.done);
    return collect(*started.blocking);
}

printing::PrintStepResult run_print_step_limited(const std::string& kind, const std::string& payload,
                                                 const std::string& printer, const PrintRoutes& routes,
                                                 std::chrono::milliseconds limit) {
    // Taken before start, so the time spent submitting counts against the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Started started = start(kind, payload, printer, routes);
    // A step that finished in its first run is never judged by the deadline.
    if (started.done) return as_step_result(*started.done);
    BlockingStep& step = *started.blocking;
    // On timeout the task is not stopped: the flag only prevents a task that has not begun and
    // whatever the route itself checks.
    if (step.future.wait_until(deadline) != std::future_status::ready) {
        step.cancel->store(true);
        return {printing::PrintStepOutcome::timed_out, printing::kPrintStepTimedOutText};
    }
    return as_step_result(collect(step));
}

}  // namespace mirevale::windows
