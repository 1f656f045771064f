// Windows body of the per-job print step.
#include "platform/windows/print_step.h"
#include "printing/image_print.h"
#include "printing/pdf_print.h"
#include "printing/text_print.h"
#include "support/pools.h"

namespace mirevale::printing {

const char* const kPrintStepTimedOutText = "Print operation timed out after 30 seconds";

namespace {

windows::PrintRoutes system_routes() {
    windows::PrintRoutes routes;
    routes.pdf = &download_and_print_pdf_from_url;
    routes.image = &download_and_print_image_from_url;
    routes.text = &print_text_to_printer;
    routes.submit = [](std::function<Status()> task) { return blocking_pool().submit(std::move(task)); };
    return routes;
}

}  // namespace

Status process_print_job(const std::string& kind, const std::string& payload, const std::string& printer) {
    return windows::run_print_step(kind, payload, printer, system_routes());
}

// The share names no spooler job, so the hooks' title and request id have
// nothing to attach to; the journal's claim is all that guards the job here.
PrintStepResult process_print_job_limited(const std::string& kind, const std::string& payload,
                                          const std::string& printer, std::chrono::milliseconds limit,
                                          const StepJournalHooks& hooks) {
    PrintStepResult result = windows::run_print_step_limited(kind, payload, printer, system_routes(), limit);
    if (hooks.finished) hooks.finished();
    return result;
}

}  // namespace mirevale::printing
