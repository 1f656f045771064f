#include "jobs/job_printing.h"

#include <optional>

#include "config/log.h"
#include "jobs/output.h"

namespace mirevale::jobs {

using nlohmann::json;

namespace {

std::string pin_text(const Config& config) { return config.drawerPin.value_or(false) ? "1" : "2"; }

// After a failed print: the printer's or the spooler's absence, asked the way
// validation asks, as the text of a line; nothing when the printer is there.
std::optional<std::string> printer_gone(const PrintEngine& engine, const std::string& printer) {
    Result<bool> available = engine.check_availability(printer);
    if (!available) return "could not be checked (" + available.error() + ")";
    if (!available.value()) return std::string("is not available");
    return std::nullopt;
}

void open_drawer_if_configured(const Config& config, const PrintEngine& engine, const std::string& printer) {
    print_and_log(drawer_decision_line(config));
    if (!config.openDrawerAfterPrint.value_or(false)) {
        print_and_log("💰 Cash drawer opening disabled in configuration");
        return;
    }
    print_and_log("💰 Opening cash drawer after successful print (pin: " + pin_text(config) + ")");
    Status opened = engine.open_drawer(printer, config.drawerPin.value_or(false));
    if (opened) {
        print_and_log("✅ Cash drawer opened successfully");
    } else {
        print_and_log("⚠️ Failed to open cash drawer: " + opened.error());
    }
}

}  // namespace

std::string drawer_decision_line(const Config& config) {
    return std::string("💰 Drawer decision - should_open: ") +
           (config.openDrawerAfterPrint.value_or(false) ? "true" : "false") + ", pin: " + pin_text(config) +
           ", config_value: " + render_flag(config.openDrawerAfterPrint);
}

void print_groups(const std::vector<PrinterGroup>& groups, const Config& config, const PrintEngine& engine,
                  StatusReports& reports, std::chrono::milliseconds print_limit, PollTally& tally) {
    for (const PrinterGroup& group : groups) {
        const std::string& printer = group.printer;
        print_and_log("🖨️ Processing batch of " + std::to_string(group.jobs.size()) +
                      " jobs for printer: " + printer);
        for (const QueuedJob& queued : group.jobs) {
            print_and_log("🖨️ Processing job for printer: " + printer);
            const json id = job_id_of(queued.job);
            StepOutcome outcome = engine.run_print_step(queued.kind, queued.payload, printer, print_limit);
            switch (outcome.kind) {
                case StepOutcome::Kind::timed_out: {
                    const std::string error(kPrintTimeoutText);
                    print_line("⏰ " + error);
                    add_log(error);
                    reports.failed(queued.job, error, "timeout error");
                    tally.results.push_back(job_result_failed(id, error, queued.payload, printer));
                    ++tally.failed;
                    break;
                }
                case StepOutcome::Kind::failed: {
                    print_and_log("❌ Print failed: " + outcome.error);
                    if (std::optional<std::string> gone = printer_gone(engine, printer)) {
                        print_and_log("⚠️ Printer '" + printer + "' " + *gone +
                                      ": job not reported, the next poll tries it again");
                    } else {
                        reports.failed(queued.job, outcome.error, "error");
                    }
                    tally.results.push_back(job_result_failed(id, outcome.error, queued.payload, printer));
                    ++tally.failed;
                    break;
                }
                case StepOutcome::Kind::printed: {
                    print_and_log("✅ Print completed successfully!");
                    open_drawer_if_configured(config, engine, printer);
                    reports.done(queued.job, printer);
                    tally.results.push_back(job_result_done(id, queued.payload, printer));
                    ++tally.successful;
                    break;
                }
            }
        }
    }
}

}  // namespace mirevale::jobs
